// A fresh state directory with host 1 for the agent-sample tests, a clock the test moves, and
// helpers to push samples and to look into metrics month files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "results_fixture.hpp"
#include "store/frame/scope.hpp"
#include "store/results/sample_readers.hpp"
#include "store/results/samples.hpp"

namespace kestrane::store::testing {

// A time in unix milliseconds, the form month files store times in.
inline std::int64_t ms(base::Time t) { return base::to_millis(t); }

// A sample at ts with a CPU reading and an extra object.
inline Sample Smp(base::Time ts, std::string extra = "", std::int64_t cpu = 0) {
  Sample s;
  s.TS = ts;
  s.CPU = cpu;
  s.Extra = std::move(extra);
  return s;
}

class SamplesStore : public ResultsStore {
 protected:
  void SetUp() override {
    ResultsStore::SetUp();
    addHost(1);
    s_->Now = clock_.clock();
  }

  void push(std::vector<Sample> batch, std::int64_t host = 1) {
    auto r = AddSamples(*s_, host, batch);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::shared_ptr<file> metrics(const std::string& month, std::int64_t host = 1) {
    return monthFile(host, month, "metrics");
  }
  std::int64_t mcount(const std::string& month, const std::string& sql) {
    auto f = metrics(month);
    if (!f) return -1;
    auto n = f->db().query(sql).one<std::int64_t>();
    EXPECT_TRUE(n) << sql << ": " << n.error().message();
    return n.value_or(-1);
  }
  // The times of one key's extra_state rows, ascending.
  std::vector<std::int64_t> stateTimes(const std::string& month, const std::string& key) {
    auto f = metrics(month);
    if (!f) return {};
    auto ts = f->db()
                  .query("SELECT ts FROM extra_state WHERE key = ? ORDER BY ts", key)
                  .all<std::int64_t>();
    EXPECT_TRUE(ts) << ts.error().message();
    return ts.value_or(std::vector<std::int64_t>{});
  }

  support::TestClock clock_{support::utc(2026, 3, 10, 12)};
};

}  // namespace kestrane::store::testing
