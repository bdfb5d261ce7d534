// A raw HTTP/1.1 client for tests that drive a server byte by byte: it sends exactly the bytes
// a test writes (malformed ones included) to a loopback address and reads the answer with a
// time limit on every wait, so a server that never answers fails the test instead of hanging
// the run.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::support {

struct HttpAnswer {
  int status = 0;
  std::string head;                            // status line and header fields, CRLF each
  std::map<std::string, std::string> headers;  // lower-case names, the last one of a name
  std::string body;
  bool chunked = false;
  // The value of a header field (any letter case), "" when absent.
  std::string header(std::string_view name) const;
};

class RawClient {
 public:
  // Connects to "ip:port"; every later wait for bytes lasts at most wait.
  explicit RawClient(const std::string& addr,
                     std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Whether a read has met the peer's close (or a reset).
  bool closed() const { return closed_; }
  // Sends every byte; false when the connection is gone.
  bool send(std::string_view data);
  // Shuts the sending side (the peer reads an end of input) and goes on reading.
  void half_close();
  // Reads more bytes into the buffer; false on close, error or time-out.
  bool fill();
  // Whether the peer closed the connection (waiting at most the client's wait).
  bool closed_by_peer();
  // A line without its CRLF.
  std::optional<std::string> read_line();
  std::optional<std::string> read_n(size_t n);
  // Reads a status line and header fields only.
  std::optional<HttpAnswer> read_head();
  // One chunk of a chunked body; "" for the last chunk, nullopt on failure.
  std::optional<std::string> read_chunk();
  // A whole answer: by its length, its chunks, or (neither) up to the peer's close.
  std::optional<HttpAnswer> read_response(bool head_request = false);
  // Sends one request (Host: test, a Content-Length for a body or a POST) and reads its answer.
  std::optional<HttpAnswer> request(const std::string& method, const std::string& target,
                                    const std::string& extra_headers = "",
                                    const std::string& body = "");
  // Everything up to the peer's close, unparsed (what is left in the buffer included).
  std::string read_to_close();

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
  std::chrono::milliseconds wait_;
};

// Splits a whole answer as read off the wire into status, head and body (the body as sent,
// not de-chunked); nullopt when it does not start with a status line and a blank line.
std::optional<HttpAnswer> parse_answer(const std::string& raw);

// Connects to addr ("127.0.0.1:8080"), sends bytes as they are and reads until the peer
// closes, each wait for bytes lasting at most wait; nullopt when it cannot connect or send,
// when a wait runs out before the close, or when the answer is not HTTP.
std::optional<HttpAnswer> exchange(const std::string& addr, std::string_view bytes,
                                   std::chrono::milliseconds wait = std::chrono::seconds(60));
// One GET of target on addr with Connection: close.
std::optional<HttpAnswer> get(const std::string& addr, const std::string& target,
                              std::chrono::milliseconds wait = std::chrono::seconds(60));

}  // namespace kestrane::support
