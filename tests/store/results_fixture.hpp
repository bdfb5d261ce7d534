// A fresh state directory for the results tests, with small helpers to seed the main file's
// inventory rows and to look into month files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "store/frame/store.hpp"
#include "store/results/results.hpp"
#include "support/store_fixture.hpp"
#include "support/time.hpp"

namespace kestrane::store::testing {

using support::rfc3339;

// The context of the reads whose test is not about cancellation.
inline const base::Context bg = base::Context::background();

inline checks::Result R(std::int64_t target, base::Time ts, std::string status = "ok") {
  checks::Result r;
  r.Target = target;
  r.TS = ts;
  r.Status = std::move(status);
  return r;
}

class ResultsStore : public support::StoreTest {
 protected:
  // Runs one statement on the main file.
  void mainExec(const std::string& sql) { exec(sql); }
  void addHost(std::int64_t id) { seed_host("h" + std::to_string(id), id); }
  void addSite(std::int64_t id) { seed_site("s" + std::to_string(id) + ".example", 0, 0, id); }
  void addTarget(std::int64_t id) { seed_target("http:" + std::to_string(id), "http", id); }
  // A monitor of the target on a host and/or site (0 for none).
  void addMonitor(std::int64_t target, std::int64_t host, std::int64_t site) {
    seed_monitor(target, site, host, 60, 10);
  }
  void addPlacement(std::int64_t site, std::int64_t host, std::int64_t to_ts = 0) {
    seed_placement(site, host, to_ts);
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

  // The suites' name for the store; a test may reopen it.
  std::unique_ptr<Store>& s_ = store_;
};

}  // namespace kestrane::store::testing
