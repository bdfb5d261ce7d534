// The built service as a child process on a state directory of its own: start and stop it,
// read its log, and send it requests over loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/fixture.hpp"
#include "support/raw_http.hpp"

namespace kestrane::api::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrane::support::RawClient;

inline std::string kestrane() {
  const char* env = std::getenv("KESTRANE_BIN");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(KESTRANE_BINARY);
}

// Runs a program to its end; its standard output, or nullopt when it failed.
inline std::optional<std::string> output(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return std::nullopt;
  return text;
}

template <class F>
inline bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrane-serve-reads-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string logged() const {
    std::ifstream in(path("serve.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void start(const std::string& cfg) {
    const std::string bin = kestrane(), db = path("db"), log = path("serve.log");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::close(fd);
      ::execl(bin.c_str(), bin.c_str(), "serve", "-config", cfg.c_str(), "-state", db.c_str(),
              nullptr);
      ::_exit(127);
    }
  }
  // Mints the first token with `token init`, starts the service and waits for its address.
  void launch(const std::string& cfg) {
    auto init = output({kestrane(), "token", "init", "-config", cfg, "-state", path("db")});
    ASSERT_TRUE(init);
    token_ = init->substr(0, init->find('\n'));
    ASSERT_TRUE(token_.starts_with("kt_")) << *init;
    start(cfg);
    const std::string mark = "msg=listening addr=";
    ASSERT_TRUE(eventually([&] { return logged().find(mark) != std::string::npos; }, 90s))
        << logged();
    const std::string log = logged();
    const auto at = log.find(mark) + mark.size();
    addr_ = log.substr(at, log.find_first_of(" \n", at) - at);
  }
  int stop() {
    ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  // One request on a fresh connection, with the token unless other credentials are given;
  // the parsed JSON body (discarded when not JSON).
  std::pair<int, json> ask(const std::string& method, const std::string& target,
                           const std::string& body = "", std::string headers = "") {
    // A loaded machine may take the sanitized service many seconds to answer (a password
    // hashed beside a flood); a request given up on may still be carried out.
    RawClient c(addr_, std::chrono::seconds(60));
    if (headers.empty()) headers = "Authorization: Bearer " + token_ + "\r\n";
    auto r = c.request(method, target, headers, body);
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::string addr_;
  std::string token_;
};

}  // namespace kestrane::api::testing
