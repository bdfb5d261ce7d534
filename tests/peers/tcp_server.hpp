// TcpServer: a small in-test server on a loopback address that hands each accepted connection
// to a handler, one at a time, on its own thread. For peers whose misbehaviour is the point
// (stalled, malformed, endless answers) and for protocol dialogues such as STARTTLS.
//
// The handler gets the connected socket and a stop token; a handler that stalls must wait on
// the token (wait_until_stopped) so that the destructor can end it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

namespace kestrane::peers {

class TcpServer {
 public:
  using Handler = std::function<void(int fd, std::stop_token stop)>;

  TcpServer(std::string addr, Handler handler)
      : addr_(std::move(addr)), handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("tcp server: cannot listen on " + addr_);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~TcpServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  int port() const { return port_; }
  const std::string& addr() const { return addr_; }

  // Keeps SIGPIPE away from this server thread, for handlers that write through OpenSSL
  // (which does not ask the kernel to spare the signal).
  static void hold_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  }
  // Blocks until stop is requested (a stalled peer).
  static void wait_until_stopped(std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reads what is available (waits up to a second for something); "" on end or error.
  static std::string read_some(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return "";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Reads until the text contains marker (or the peer goes quiet).
  static std::string read_until(int fd, const std::string& marker) {
    std::string all;
    while (all.find(marker) == std::string::npos) {
      std::string got = read_some(fd);
      if (got.empty()) break;
      all += got;
    }
    return all;
  }
  static bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handler_(c, stop);
      ::close(c);
    }
  }

  std::string addr_;
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace kestrane::peers
