// Nginx: a real nginx started by a test on a loopback address with a configuration the test
// writes, stopped (SIGTERM, then waited for) when the value goes.
//
// The test gives the server blocks; the launcher supplies the rest of the configuration
// (foreground, no master, logs and temp paths under its own temp directory). new_port()
// reserves a port on the address: a socket binds port 0, reads back what it got and keeps it
// (never listening) with SO_REUSEPORT, and start() adds "reuseport" to the first listen
// directive of each reserved port, so nginx binds it beside the reservation and no other
// process can take it in between. start() waits until nginx accepts connections on every
// reserved port, then lets the reservations go. The server is killed with the test process if
// that dies first.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace kestrane::peers {

// A TCP port bound (port 0, read back) on addr and held while the value lives, with nothing
// listening on it: a connection there is refused, and no other socket can take the port.
class ClosedPort {
 public:
  explicit ClosedPort(const std::string& addr, bool share = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (share) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind a port on " + addr);
    }
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(ClosedPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ClosedPort& operator=(ClosedPort&&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether something accepts TCP connections on addr:port right now.
inline bool accepting(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Nginx {
 public:
  explicit Nginx(std::string addr = "127.0.0.2") : addr_(std::move(addr)) {}
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::string& addr() const { return addr_; }
  const support::TempDir& dir() const { return dir_; }
  // A port reserved on the address, for a listen directive.
  int new_port() {
    reserved_.emplace_back(addr_, true);
    return ports_.emplace_back(reserved_.back().port());
  }

  // Starts nginx with the given server blocks (inside http {}); throws when it does not come up.
  void start(std::string servers) {
    // nginx binds a reserved port only beside the reservation, which takes "reuseport"; nginx
    // accepts the option once for each address and port.
    for (int p : ports_) {
      auto [from, to] = first_listen(servers, addr_ + ":" + std::to_string(p));
      if (from != std::string::npos &&
          servers.substr(from, to - from).find("reuseport") == std::string::npos) {
        servers.insert(to, " reuseport");
      }
    }
    std::string d = dir_.path().string();
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                       "/nginx.pid;\n"
                       "error_log " +
                       d +
                       "/error.log warn;\nevents { worker_connections 256; }\n"
                       "http {\n  access_log off;\n  client_body_temp_path " +
                       d +
                       "/body;\n"
                       "  proxy_temp_path " +
                       d + "/proxy;\n  fastcgi_temp_path " + d +
                       "/fastcgi;\n"
                       "  uwsgi_temp_path " +
                       d + "/uwsgi;\n  scgi_temp_path " + d +
                       "/scgi;\n"
                       "  default_type text/plain;\n" +
                       servers + "\n}\n";
    std::string path = dir_.write("nginx.conf", conf);
    std::vector<std::string> args = {"/usr/sbin/nginx", "-c", path, "-p", d, "-e",
                                     d + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("nginx: cannot start");
    if (pid_ == 0) {
      // The server must not outlive a test that dies, nor hold the test's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      bool all = true;
      for (int p : ports_) all = all && accepting(addr_, p);
      if (all) {
        reserved_.clear();
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        throw std::runtime_error("nginx exited: see " + d + "/error.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nginx did not come up");
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

 private:
  // The first "listen <target>" directive whose port is not merely a prefix of a longer one:
  // from "listen" to the end of its parameters (its ';', or the end of the text), or npos.
  static std::pair<size_t, size_t> first_listen(const std::string& s, const std::string& target) {
    constexpr std::string_view kw = "listen";
    for (size_t at = s.find(kw); at != std::string::npos; at = s.find(kw, at + 1)) {
      size_t i = at + kw.size();
      const size_t words = i;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i == words || s.compare(i, target.size(), target) != 0) continue;
      i += target.size();
      if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) continue;
      return {at, std::min(s.find(';', i), s.size())};
    }
    return {std::string::npos, std::string::npos};
  }

  std::string addr_;
  support::TempDir dir_;
  std::vector<int> ports_;
  std::vector<ClosedPort> reserved_;
  pid_t pid_ = 0;
};

}  // namespace kestrane::peers
