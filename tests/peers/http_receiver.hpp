// HttpReceiver: a small HTTP/1.1 server on a loopback address that records every request it
// gets (method, target, headers, the exact body bytes, when it came) and answers each with a
// status chosen by the test, after an optional delay, or with what a responder function makes
// of it. For tests of what a sender puts on the wire.
#pragma once

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "peers/tcp_server.hpp"

namespace kestrane::peers {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::chrono::steady_clock::time_point at{};  // when the whole request had come

  // The first value of a header (name in any case); "" when absent.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// A scripted answer; Content-Length and Connection: close are added.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using Responder = std::function<Reply(const ReceivedRequest&)>;

class HttpReceiver {
 public:
  explicit HttpReceiver(std::string addr = "127.0.0.2")
      : server_(std::move(addr), [this](int fd, std::stop_token stop) { serve(fd, stop); }) {}

  int port() const { return server_.port(); }
  // "http://127.0.0.2:<port>" followed by path.
  std::string url(const std::string& path = "/") const {
    return "http://" + server_.addr() + ":" + std::to_string(port()) + path;
  }
  void set_status(int s) {
    std::lock_guard l(mu_);
    status_ = s;
  }
  // Answers every later request with what respond makes of it.
  void set_responder(Responder respond) {
    std::lock_guard l(mu_);
    respond_ = std::move(respond);
  }
  void set_delay(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    delay_ = d;
  }
  // Answers with the status line and headers only, as a keep-alive server that frames no body
  // (no length, no chunks, no "Connection: close"), and then holds the connection until the
  // sender closes it: a sender that waits for the end of such an answer waits for its own
  // time-out. Connections are served one at a time, so the next request waits meanwhile.
  void set_keep_open(bool on) {
    std::lock_guard l(mu_);
    keep_open_ = on;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void serve(int fd, std::stop_token stop) {
    std::string data = TcpServer::read_until(fd, "\r\n\r\n");
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return;
    ReceivedRequest r;
    std::string head = data.substr(0, end);
    std::string body = data.substr(end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
        r.headers.emplace_back(name, value);
      }
      pos = e + 2;
    }
    while (body.size() < length) {
      std::string more = TcpServer::read_some(fd);
      if (more.empty()) break;
      body += more;
    }
    r.body = body;
    r.at = std::chrono::steady_clock::now();
    int status;
    std::chrono::milliseconds delay;
    Responder respond;
    bool keep_open;
    {
      std::lock_guard l(mu_);
      got_.push_back(r);
      status = status_;
      delay = delay_;
      respond = respond_;
      keep_open = keep_open_;
    }
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (keep_open) {
      TcpServer::send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Answer\r\n\r\n");
      // Held until the sender closes its end (a read gives nothing) or the receiver stops.
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 0) continue;
        char byte;
        if (::recv(fd, &byte, 1, 0) <= 0) break;
      }
      return;
    }
    Reply reply{status, {}, "ok"};
    if (respond) reply = respond(r);
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n";
    for (const auto& [k, v] : reply.headers) answer += k + ": " + v + "\r\n";
    answer += "Content-Length: " + std::to_string(reply.body.size()) +
              "\r\nConnection: close\r\n\r\n" + reply.body;
    TcpServer::send_all(fd, answer);
  }

  mutable std::mutex mu_;
  int status_ = 200;                    // guarded by mu_
  std::chrono::milliseconds delay_{0};  // guarded by mu_
  Responder respond_;                   // guarded by mu_
  bool keep_open_ = false;              // guarded by mu_
  std::vector<ReceivedRequest> got_;    // guarded by mu_
  TcpServer server_;                    // last: its thread stops before the fields go
};

}  // namespace kestrane::peers
