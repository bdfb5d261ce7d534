// Nginx: a real nginx started by a test on a loopback address with a configuration the test
// writes, stopped (SIGTERM, then waited for) when the value goes.
//
// The test gives the server blocks; the launcher supplies the rest of the configuration
// (foreground, no master, logs and temp paths under its own temp directory). port() gives a
// free port chosen before start; start() waits until nginx accepts connections there. The
// server is killed with the test process if that dies first.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/temp_dir.hpp"

extern char** environ;

namespace kestrane::peers {

// A TCP port that was free on addr a moment ago.
inline int free_port(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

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
  const TempDir& dir() const { return dir_; }
  // A fresh free port on the address, for a listen directive.
  int new_port() { return ports_.emplace_back(free_port(addr_)); }

  // Starts nginx with the given server blocks (inside http {}); throws when it does not come up.
  void start(const std::string& servers) {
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
      if (all) return;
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
  std::string addr_;
  TempDir dir_;
  std::vector<int> ports_;
  pid_t pid_ = 0;
};

}  // namespace kestrane::peers
