// MariaDB: a real mariadbd started by a test on a loopback address, with its own data
// directory, socket and port in a temp directory (never the system's service), stopped
// (SIGTERM, then waited for) when the value goes.
//
// start() makes the data directory with mariadb-install-db, starts the server on a free port
// and waits until it accepts connections; sql() runs statements as the server's root account
// over its socket. The server is killed with the test process if that dies first.
//
// Every server, the installing one included, keeps its temporary files in its own directory:
// a starting mariadbd deletes every "#sql…" file it finds in its temporary directory, so
// servers sharing /tmp (tests run side by side) delete each other's temporary tables and the
// install fails.
//
// A suite shares one server through SuitePeer: a server that cannot start is kept as the
// reason, with the excerpt of its log, and every test of the suite fails with it (a failure
// inside SetUpTestSuite would only have them reported as skipped).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/nginx.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::peers {

class MariaDB {
 public:
  explicit MariaDB(std::string addr = "127.0.0.2") : addr_(std::move(addr)) {}
  ~MariaDB() { stop(); }
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

  // The installing program, replaceable so that a test can make the install fail.
  std::string install_program = "/usr/bin/mariadb-install-db";

  // Throws std::runtime_error naming the failed step with the tail of its log.
  void start() {
    std::string d = dir_.path().string();
    std::filesystem::create_directories(tmpdir());
    if (run({install_program, "--no-defaults", "--datadir=" + d + "/data", "--user=root",
             "--skip-test-db", "--auth-root-authentication-method=socket", "--tmpdir=" + tmpdir(),
             // Small files: many installs may run at once on a busy machine.
             "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M"},
            d + "/install.log") != 0) {
      throw std::runtime_error("mariadb-install-db failed:\n" + excerpt(d + "/install.log"));
    }
    // mariadbd binds its port itself: a port free a moment ago may be taken by the time it
    // does, so a start that fails to bind is tried again on another one.
    for (int attempt = 0;; ++attempt) {
      port_ = ClosedPort(addr_).port();
      if (launch(d)) return;
      if (attempt == 4 || !bind_failed(d)) {
        throw std::runtime_error("mariadbd did not come up:\n" + excerpt(d + "/error.log"));
      }
    }
  }

  // Runs SQL as root over the server's socket; throws when the client fails.
  void sql(const std::string& statements) {
    std::string d = dir_.path().string();
    if (run({"/usr/bin/mariadb", "--no-defaults", "--socket=" + socket(), "--user=root",
             "--execute=" + statements},
            d + "/client.log") != 0) {
      throw std::runtime_error("mariadb client failed:\n" + excerpt(d + "/client.log"));
    }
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
  std::string socket() const { return dir_.path().string() + "/mariadbd.sock"; }
  std::string tmpdir() const { return dir_.path().string() + "/tmp"; }

  // The last lines of a log (at most about 4 KiB), for a failure message.
  static std::string excerpt(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    if (all.empty()) return "(" + path + " is empty)";
    constexpr size_t kMax = 4096;
    if (all.size() > kMax) all = "…" + all.substr(all.find('\n', all.size() - kMax) + 1);
    return all;
  }

  // Starts mariadbd on port_; true once it accepts connections, false when it exited.
  bool launch(const std::string& d) {
    std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                     "--no-defaults",
                                     "--user=root",
                                     "--datadir=" + d + "/data",
                                     "--socket=" + socket(),
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=" + addr_,
                                     "--pid-file=" + d + "/mariadbd.pid",
                                     "--log-error=" + d + "/error.log",
                                     "--tmpdir=" + tmpdir(),
                                     "--skip-log-bin",
                                     "--skip-name-resolve",
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-log-file-size=8M"};
    pid_ = spawn(args, "/dev/null");
    // Up to 60 s: a server starting beside a build can be slow.
    for (int i = 0; i < 3000; ++i) {
      if (accepting(addr_, port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
  }

  // Whether the error log says the port was taken.
  static bool bind_failed(const std::string& d) {
    std::ifstream in(d + "/error.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("Address already in use") != std::string::npos;
  }

  static pid_t spawn(std::vector<std::string> args, const std::string& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      int null = ::open("/dev/null", O_RDONLY);
      int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static int run(std::vector<std::string> args, const std::string& out) {
    pid_t pid = spawn(std::move(args), out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string addr_;
  support::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// One server for a test suite: start it in SetUpTestSuite, check it in SetUp.
struct SuitePeer {
  std::unique_ptr<MariaDB> db;
  std::string failure;  // why the server could not start; empty once it runs

  // Starts a server on addr and runs setup_sql on it; on failure keeps the reason. install
  // replaces the installing program when given.
  void start(const std::string& addr, const std::string& setup_sql,
             const std::string& install = "") {
    failure.clear();
    try {
      db = std::make_unique<MariaDB>(addr);
      if (!install.empty()) db->install_program = install;
      db->start();
      if (!setup_sql.empty()) db->sql(setup_sql);
    } catch (const std::exception& e) {
      failure = std::string("the MariaDB peer did not start: ") + e.what();
      db.reset();
    }
  }
  void stop() { db.reset(); }
};

}  // namespace kestrane::peers
