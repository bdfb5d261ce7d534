// Runs the built kestrane executable (KESTRANE_BIN) and collects what it wrote and its exit
// status, for black-box tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrane::cmd::testing {

struct Ran {
  int status = -1;  // exit status, -1 when the process did not exit normally
  std::string out;
  std::string err;
};

inline std::string binary_path() {
  const char* env = std::getenv("KESTRANE_BIN");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(KESTRANE_BINARY);
}

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the executable with args; input, when given, is written to its standard input.
// Extra environment entries ("NAME=value") are added to the inherited environment.
inline Ran run(const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::string>& env = {}) {
  std::string bin = binary_path();
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) {
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(in[1]);
  // Small outputs only: read stderr after stdout, which is fine below the pipe buffer size.
  Ran r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

}  // namespace kestrane::cmd::testing
