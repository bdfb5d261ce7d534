/*
 * Carries HTTP/1.1 exchanges over a blocking TCP socket. Received bytes collect in one buffer that
 * only fill() adds to; the readers take their part from its front and leave the rest, so they must
 * be called in wire order, the head before its body. request() finds the end of an answer from its
 * framing, while exchange() reads until the peer closes and then parses the whole text. Failures
 * come back as false or nullopt, and the time limit applies to each wait for bytes, not to an
 * answer as a whole.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace kestrane::support {

namespace {

// Stored field names and looked-up names both pass through here, which makes header() ignore case.
// The cast matters because tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the header fields of a head ("name: value" lines after the status line).
void read_fields(HttpAnswer& a) {
  // Here at stands on the CRLF before the next field. For "X\r\nA: 1\r\n" it goes from 1 to 7,
  // where at + 2 equals the size of 9 and the loop ends.
  size_t at = a.head.find("\r\n");
  while (at != std::string::npos && at + 2 < a.head.size()) {
    const size_t start = at + 2;
    const size_t end = a.head.find("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = a.head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers[lower(line.substr(0, colon))] = value;
    }
    at = end;
  }
  // Indexing adds an empty entry when the field is absent, so finding this name in headers does
  // not prove that the server sent it.
  a.chunked = a.headers["transfer-encoding"] == "chunked";
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Never reports failure by itself: callers must ask connected(). The address has to be numeric
// IPv4, since inet_pton resolves no host names.
RawClient::RawClient(const std::string& addr, std::chrono::milliseconds wait) : wait_(wait) {
  const auto colon = addr.rfind(':');
  const std::string ip = addr.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ >= 0 && ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1) {
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The kernel may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A time-out returns false and leaves closed_ unset, while an end of input or a receive error sets
// it. exchange() and closed_by_peer() depend on that difference.
bool RawClient::fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait_.count())) <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

bool RawClient::closed_by_peer() {
  // Bytes that arrive meanwhile stay in the buffer for later reads, and each arrival starts a new
  // wait.
  while (!closed_) {
    if (!fill()) break;
  }
  return closed_;
}

std::optional<std::string> RawClient::read_line() {
  for (;;) {
    // The buffer is searched first, so a line already received costs no wait. On failure a partial
    // line stays buffered.
    const auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

void RawClient::half_close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> RawClient::read_n(size_t n) {
  while (buf_.size() < n) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<HttpAnswer> RawClient::read_head() {
  HttpAnswer r;
  auto status = read_line();
  // "HTTP/1.1 200" is 12 characters long, with the code at positions 9 to 11.
  if (!status || status->size() < 12) return std::nullopt;
  r.status = std::atoi(status->substr(9, 3).c_str());
  // read_line() drops each CRLF; they are put back because read_fields() finds the fields by them.
  r.head = *status + "\r\n";
  for (;;) {
    auto line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    r.head += *line + "\r\n";
  }
  read_fields(r);
  return r;
}

std::optional<std::string> RawClient::read_chunk() {
  auto size_line = read_line();
  if (!size_line) return std::nullopt;
  // The size is hexadecimal: "1a" means 26 bytes, and 28 are read to take in the closing CRLF.
  // Parsing stops at a ";", so chunk extensions are ignored.
  const size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
  auto data = read_n(size + 2);
  if (!data) return std::nullopt;
  return data->substr(0, size);
}

std::optional<HttpAnswer> RawClient::read_response(bool head_request) {
  auto r = read_head();
  if (!r) return std::nullopt;
  // These answers carry no body even when they state a length, so reading one would only wait for
  // bytes that never come.
  if (head_request || r->status == 204 || r->status == 304) return r;
  if (r->chunked) {
    for (;;) {
      auto c = read_chunk();
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r->body += *c;
    }
  } else if (r->headers.count("content-length")) {
    auto body = read_n(std::strtoul(r->headers["content-length"].c_str(), nullptr, 10));
    if (!body) return std::nullopt;
    r->body = *body;
  } else {
    // A time-out also ends this read; closed() tells whether the body really ran to the peer's
    // close.
    r->body = read_to_close();
  }
  return r;
}

std::optional<HttpAnswer> RawClient::request(const std::string& method, const std::string& target,
                                             const std::string& extra_headers,
                                             const std::string& body) {
  // extra_headers is pasted in as it is, so each field in it must bring its own CRLF.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers;
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (!send(req)) return std::nullopt;
  return read_response(method == "HEAD");
}

std::string RawClient::read_to_close() {
  while (fill()) {
  }
  // A moved-from string has unspecified contents, hence the clear() after it.
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::optional<HttpAnswer> parse_answer(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos || !raw.starts_with("HTTP/")) {
    return std::nullopt;
  }
  HttpAnswer a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  // Keeping two bytes past the match retains the last field's CRLF, without which read_fields()
  // would drop that field.
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  read_fields(a);
  return a;
}

std::optional<HttpAnswer> exchange(const std::string& addr, std::string_view bytes,
                                   std::chrono::milliseconds wait) {
  RawClient c(addr, wait);
  if (!c.connected() || !c.send(bytes)) return std::nullopt;
  const std::string raw = c.read_to_close();
  // A time-out leaves the answer cut short: only a close by the peer ends a whole one.
  if (!c.closed()) return std::nullopt;
  return parse_answer(raw);
}

std::optional<HttpAnswer> get(const std::string& addr, const std::string& target,
                              std::chrono::milliseconds wait) {
  return exchange(
      addr, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", wait);
}

}  // namespace kestrane::support
