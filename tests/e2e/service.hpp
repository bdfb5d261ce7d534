// The built service as a child process for end-to-end runs: a state directory of its own filled
// by the seeding tool, the service started and stopped with a signal, its log read, and the
// state files read back through SQLite while it runs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous limits for a loaded machine; they only keep a broken build from hanging the run.
constexpr auto kPatience = 90s;

inline std::string kestrane() {
  const char* env = std::getenv("KESTRANE_BIN");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(KESTRANE_BINARY);
}

template <class F>
inline bool eventually(F cond, Clock::duration limit = kPatience) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The rows a query gives, each row's columns joined with "|" as the sqlite3 shell prints them;
// none when the file cannot be read right now (the service may hold a write lock).
inline std::optional<std::vector<std::string>> query(const std::string& file,
                                                     const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::vector<std::string>> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    rows.emplace();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(stmt, i);
        if (text != nullptr) row += reinterpret_cast<const char*>(text);
      }
      rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) rows.reset();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrane-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the seeding tool on the spec; gives what it printed.
  std::string seed(const json& spec) {
    std::ofstream(path("spec.json")) << spec.dump();
    const std::string cmd =
        std::string(SEED_BINARY) + " '" + path("db") + "' '" + path("spec.json") + "' 2>&1";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    EXPECT_EQ(::pclose(f), 0) << out;
    return out;
  }

  // What a command printed on its standard output (its errors go along).
  std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    EXPECT_EQ(::pclose(f), 0) << cmd << ": " << out;
    return out;
  }

  // Starts `kestrane serve` on the configuration; its standard error goes to serve-<n>.log.
  void start(const std::string& config) {
    std::ofstream(path("kestrane.yaml")) << config;
    ++starts_;
    const std::string bin = kestrane(), cfg = path("kestrane.yaml"), db = path("db"),
                      log = path("serve-" + std::to_string(starts_) + ".log");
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
  // What the current (or last) run of the service logged.
  std::string logged() const {
    std::ifstream in(path("serve-" + std::to_string(starts_) + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool wait_for(const std::string& text) {
    return eventually([&] { return logged().find(text) != std::string::npos; });
  }
  // Sends SIGTERM and waits at most `limit` for the end; gives the exit status (-1 when the
  // service did not exit by itself in time).
  int stop(Clock::duration limit = kPatience) {
    ::kill(pid_, SIGTERM);
    int ws = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &ws, WNOHANG) == pid_; }, limit);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &ws, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

  // Starts a housekeeping pass now rather than at the minute: the hook of the test builds,
  // which the service under test is.
  void housekeep() { ASSERT_EQ(::kill(pid_, SIGUSR1), 0); }

  // The address the API listens on, once the service said so.
  std::string address() {
    const std::string mark = "msg=listening addr=";
    if (!wait_for(mark)) return "";
    const std::string log = logged();
    const auto at = log.find(mark) + mark.size();
    return log.substr(at, log.find_first_of(" \n", at) - at);
  }

  std::vector<std::string> rows(const std::string& file, const std::string& sql) {
    std::optional<std::vector<std::string>> got;
    eventually([&] { return (got = query(path("db/" + file), sql)).has_value(); }, 10s);
    EXPECT_TRUE(got) << file << ": " << sql;
    return got.value_or(std::vector<std::string>{});
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

}  // namespace kestrane::e2e
