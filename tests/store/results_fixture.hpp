// A fresh state directory for the results tests, with small helpers to seed the main file's
// inventory rows and to look into month files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/time.hpp"
#include "checks/result.hpp"
#include "store/frame/store.hpp"
#include "store/results/results.hpp"

namespace kestrane::store::testing {

inline base::Time T(const char* rfc3339) {
  auto t = base::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(base::Time{});
}

inline checks::Result R(std::int64_t target, base::Time ts, std::string status = "ok") {
  checks::Result r;
  r.Target = target;
  r.TS = ts;
  r.Status = std::move(status);
  return r;
}

class ResultsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrane-results-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    auto s = Open(dir_);
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
    s_.reset();
    // KESTRANE_KEEP_TEST_DIRS=1 keeps the state directory for a look with the sqlite3 shell.
    if (const char* keep = std::getenv("KESTRANE_KEEP_TEST_DIRS"); keep && *keep == '1') {
      std::printf("kept %s\n", dir_.c_str());
      return;
    }
    std::filesystem::remove_all(dir_);
  }

  // Runs one statement on the main file.
  void mainExec(const std::string& sql) {
    auto r = s_->main().write([&](Tx& tx) -> base::Result<void> {
      if (auto e = tx.script(sql); !e) return e;
      return base::ok();
    });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  void addHost(std::int64_t id) {
    mainExec("INSERT INTO hosts (id, name, created) VALUES (" + std::to_string(id) + ", 'h" +
             std::to_string(id) + "', 1)");
  }
  void addSite(std::int64_t id) {
    mainExec("INSERT INTO sites (id, domain, created) VALUES (" + std::to_string(id) + ", 's" +
             std::to_string(id) + ".example', 1)");
  }
  void addTarget(std::int64_t id) {
    mainExec("INSERT INTO targets (id, kind, key, created) VALUES (" + std::to_string(id) +
             ", 'http', 'http:" + std::to_string(id) + "', 1)");
  }
  // A monitor of the target on a host and/or site (0 for none).
  void addMonitor(std::int64_t target, std::int64_t host, std::int64_t site) {
    auto null = [](std::int64_t v) { return v == 0 ? std::string("NULL") : std::to_string(v); };
    mainExec(
        "INSERT INTO monitors (name, site, host, target, interval, timeout, created) "
        "VALUES ('m', " +
        null(site) + ", " + null(host) + ", " + std::to_string(target) + ", 60, 10, 1)");
  }
  void addPlacement(std::int64_t site, std::int64_t host, std::int64_t to_ts = 0) {
    mainExec("INSERT INTO placements (site, host, from_ts, to_ts) VALUES (" + std::to_string(site) +
             ", " + std::to_string(host) + ", 1, " + std::to_string(to_ts) + ")");
  }

  void add(std::vector<checks::Result> batch) {
    auto r = AddResults(*s_, batch);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::shared_ptr<file> monthFile(std::int64_t host, const std::string& month,
                                  std::string_view kind = "results") {
    auto f = s_->month(host, month, kind, false);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : nullptr;
  }
  std::int64_t count(std::int64_t host, const std::string& month, const std::string& sql) {
    auto f = monthFile(host, month);
    if (!f) return -1;
    auto n = f->db().query(sql).one<std::int64_t>();
    EXPECT_TRUE(n) << sql << ": " << n.error().message();
    return n.value_or(-1);
  }
  std::string path(std::int64_t host, const std::string& month, std::string_view kind = "results") {
    return s_->monthPath(host, month, kind);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> s_;
};

}  // namespace kestrane::store::testing
