// A small blocking HTTP/1.1 client over a raw socket, for driving the server byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kestrane::testing {

// read_head fills in everything but body, which read_response adds.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool chunked = false;
};

// fill appends to buf_ and the read functions take from its front. Bytes that arrive behind one
// answer therefore stay for the next read, and several answers can be read from one connection in
// order.
class RawClient {
 public:
  // Connects to "ip:port"; every read waits at most wait.
  explicit RawClient(const std::string& addr,
                     std::chrono::milliseconds wait = std::chrono::seconds(10))
      : wait_(wait) {
    auto colon = addr.rfind(':');
    std::string ip = addr.substr(0, colon);
    int port = std::stoi(addr.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    // A failed connect doesn't throw; the caller finds out through connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL makes a write to a
      // closed connection return an error instead of killing the test with SIGPIPE.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads more bytes into the buffer; false on close, error or time-out.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // A time-out leaves closed_ false, which lets closed_by_peer tell a silent server from one
    // that has gone. The wait starts anew with each call, so an answer in three pieces may take
    // nearly three waits.
    if (::poll(&p, 1, static_cast<int>(wait_.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is the peer's orderly close and a negative count an error; both count as closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Whether the server closed the connection (waiting at most the client's wait).
  bool closed_by_peer() {
    while (!closed_) {
      if (!fill()) break;
    }
    return closed_;
  }

  // Returns the line without its CRLF. On failure a partial line stays in the buffer.
  std::optional<std::string> read_line() {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> read_n(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Reads a status line and headers only.
  std::optional<RawResponse> read_head() {
    RawResponse r;
    auto status = read_line();
    // In "HTTP/1.1 200" the code starts at index 9 and ends at 12, the shortest length accepted.
    if (!status || status->size() < 12) return std::nullopt;
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto line = read_line();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      std::string name = line->substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps only its last value.
      r.headers[name] = value;
    }
    // Looking the name up with [] adds an empty entry when the header is absent.
    r.chunked = r.headers["transfer-encoding"] == "chunked";
    return r;
  }

  // One chunk of a chunked body; "" for the last chunk, nullopt on failure.
  std::optional<std::string> read_chunk() {
    auto size_line = read_line();
    if (!size_line) return std::nullopt;
    // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first other character,
    // which skips a chunk extension after ";".
    size_t size = std::stoul(*size_line, nullptr, 16);
    // The two extra bytes are the CRLF after the data. For the last chunk they are the blank line
    // that ends the body, so trailer fields are not read.
    auto data = read_n(size + 2);
    if (!data) return std::nullopt;
    return data->substr(0, size);
  }

  std::optional<RawResponse> read_response(bool head_request = false) {
    auto r = read_head();
    if (!r) return std::nullopt;
    // These answers have no body even when they carry a Content-Length; waiting for one would run
    // into the time-out.
    if (head_request || r->status == 204 || r->status == 304) return r;
    if (r->chunked) {
      for (;;) {
        auto c = read_chunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r->body += *c;
      }
    } else if (r->headers.count("content-length")) {
      auto body = read_n(std::stoul(r->headers["content-length"]));
      if (!body) return std::nullopt;
      r->body = *body;
    } else {
      // With neither framing header the body runs until the connection closes. A time-out ends the
      // loop too, and what came by then is the body.
      while (fill()) {
      }
      r->body = buf_;
      buf_.clear();
    }
    return r;
  }

  std::optional<RawResponse> request(const std::string& method, const std::string& target,
                                     const std::string& extra_headers = "",
                                     const std::string& body = "") {
    // extra_headers goes in as it is, so each line in it must end with its own CRLF.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers;
    // A POST with an empty body still states Content-Length: 0.
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!send(req)) return std::nullopt;
    return read_response(method == "HEAD");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
  std::chrono::milliseconds wait_;
};

}  // namespace kestrane::testing
