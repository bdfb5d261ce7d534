/*
 * Builds the text of an HTTP/1.x answer head and the size-prefixed chunks of a streamed body by
 * appending to a string the caller owns. head() chains the steps in wire order: status line, one
 * append_field per field, then the blank line. append_field is where names and values are checked,
 * so a field line written around it would skip those checks. Threads share nothing that changes:
 * the token table is constant and the date cache belongs to each thread.
 */
#include "platform/http/framing.hpp"

#include <array>
#include <ctime>

namespace kestrane::platform::http::framing {

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// A status of 0 counts as bodyless here, so a caller that uses 0 for "not set yet" has to turn it
// into 200 before asking.
bool body_allowed(int status) { return !(status < 200 || status == 204 || status == 304); }

namespace {

// The bytes of a token, as a table: a header name is checked for every field of every answer.
constexpr std::array<bool, 256> kTokenByteTable = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast matters: where char is signed, a byte from 0x80 up would index before the table.
    if (!kTokenByteTable[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// An unlisted 299 gives "HTTP/1.1 299 status code 299"; 1000 is sent as "500 Internal Server
// Error".
void append_status_line(std::string& out, int status, bool http10) {
  // Three digits always: a status outside 100..999 would make an unreadable line.
  if (status < 100 || status > 999) status = 500;
  out.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  std::string_view text = reason(status);
  if (text.empty()) {
    out.append("status code ");
    out.append(std::to_string(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  if (!valid_name(name)) return;
  out.append(name);
  out.append(": ");
  // Only the value just appended is scanned, which leaves the CRLFs of earlier lines in out alone.
  // Replacing byte for byte keeps the length: "a\r\nb" becomes "a", two blanks, "b", still on one
  // line.
  const std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
  out.append("\r\n");
}

std::string head(int status, bool http10, const std::vector<Field>& fields) {
  // An estimate to avoid regrowth: 64 for the status line and the final blank line, 4 per field
  // for ": " and CRLF. A dropped field merely leaves room unused.
  std::size_t size = 64;
  for (const auto& [k, v] : fields) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  append_status_line(out, status, http10);
  for (const auto& [k, v] : fields) append_field(out, k, v);
  out.append("\r\n");
  return out;
}

void append_chunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  static constexpr char digits[] = "0123456789abcdef";
  // Two hex digits per byte hold the largest size_t. The lowest digit comes out first, so the
  // buffer fills from its end: 26 stores 'a' in the last place, then '1' before it, and the last
  // len = 2 characters read "1a".
  char size[2 * sizeof(std::size_t)];
  std::size_t n = data.size();
  std::size_t len = 0;
  do {
    size[sizeof size - 1 - len++] = digits[n & 0xf];
    n >>= 4;
  } while (n != 0);
  out.append(size + sizeof size - len, len);
  out.append("\r\n");
  out.append(data);
  out.append("\r\n");
}

// The reference is to this thread's own string, which a later call on the same thread may rewrite;
// copy it to keep it.
const std::string& http_date() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // Testing for a different second, not a later one, also refreshes the text after the clock is
  // set back.
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

}  // namespace kestrane::platform::http::framing
