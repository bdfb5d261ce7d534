// Month files under eviction and removal while other threads write and read them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "results_fixture.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store::testing {

using namespace std::chrono_literals;

class ResultsCache : public ResultsStore {
 protected:
  // Reads a host's March or January rows back the way readers do: through the cache, with
  // packed extras restored. A month with no file (just dropped) reads as empty.
  bool readBack(std::int64_t host) {
    for (const char* month : {"2026-01", "2026-03"}) {
      auto f = s_->month(host, month, "results", false);
      if (!f) {
        ADD_FAILURE() << f.error().message();
        return false;
      }
      if (!*f) continue;
      auto rows =
          (*f)->db().query("SELECT " + resultColumns() + " FROM results").all(scanResultRow);
      if (!rows) {
        ADD_FAILURE() << rows.error().message();
        return false;
      }
      std::vector<checks::Result> out;
      if (auto e = finishResults(**f, *rows, out); !e) {
        ADD_FAILURE() << e.error().message();
        return false;
      }
    }
    return true;
  }
};

// More hosts than the cache holds, written by several threads at once: every batch is kept,
// and a file held across its eviction stays usable and is the one later writers get.
TEST_F(ResultsCache, EvictionUnderConcurrentWriters) {
  constexpr int kHosts = 300;
  constexpr int kThreads = 6;
  constexpr int kBatchesPerThread = 60;  // every host once, then 60 again after eviction
  const auto t0 = rfc3339("2026-03-01T00:00:00Z");

  auto held = s_->month(1, "2026-03", "results", true);
  ASSERT_TRUE(held && *held);

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kThreads; ++w) {
      writers.emplace_back([&, w] {
        for (int b = 0; b < kBatchesPerThread; ++b) {
          const int host = 1 + (w + kThreads * b) % kHosts;
          std::vector<checks::Result> batch;
          for (int i = 0; i < 3; ++i) {
            checks::Result r = R(host, t0 + std::chrono::milliseconds((w * 1000 + b) * 10 + i));
            r.Host = host;
            r.Extra = "{\"w\":" + std::to_string(w) + ",\"ms\":1." + std::to_string(b) + "}";
            batch.push_back(r);
          }
          if (!AddResults(*s_, batch)) ++failures;
          if (b % 4 == 0 && !readBack(host)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(s_->openMonths(), kMaxOpenMonths);

  std::int64_t rows = 0;
  for (int host = 1; host <= kHosts; ++host) {
    auto f = s_->month(host, "2026-03", "results", false);
    ASSERT_TRUE(f);
    if (!*f) continue;
    rows += (*f)->db().query("SELECT COUNT(*) FROM results").one<std::int64_t>().value_or(0);
  }
  EXPECT_EQ(rows, kThreads * kBatchesPerThread * 3);

  // The held file survived its eviction and is the one handed out again.
  auto again = s_->month(1, "2026-03", "results", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), held->get());
  EXPECT_TRUE((*held)->db().query("SELECT COUNT(*) FROM results").one<std::int64_t>());
}

// DropMonth racing writers and readers of the same month: nothing fails, and after the last
// drop a new batch lands in a new file that a fresh open of the store sees.
TEST_F(ResultsCache, DropUnderConcurrentWriters) {
  constexpr int kHosts = 4;
  const auto t0 = rfc3339("2026-01-05T00:00:00Z");
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&, w] {
        for (int b = 0; b < 150; ++b) {
          const int host = 1 + (w + b) % kHosts;
          checks::Result r = R(host, t0 + std::chrono::milliseconds(w * 100000 + b));
          r.Host = host;
          r.Extra = "{\"b\":" + std::to_string(b) + "}";
          if (auto e = AddResults(*s_, std::vector<checks::Result>{r}); !e) {
            ADD_FAILURE() << e.error().message();
            ++failures;
          }
          if (!readBack(host)) ++failures;
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 40 && !stop; ++i) {
        if (auto e = DropMonth(*s_, base::Context::background(), "2026-01"); !e) {
          ADD_FAILURE() << e.error().message();
          ++failures;
        }
        std::this_thread::yield();
      }
    });
  }
  EXPECT_EQ(failures, 0);

  ASSERT_TRUE(DropMonth(*s_, base::Context::background(), "2026-01"));
  std::vector<checks::Result> last;
  for (int host = 1; host <= kHosts; ++host) {
    checks::Result r = R(999, t0 + 2h);
    r.Host = host;
    last.push_back(r);
  }
  add(last);
  ASSERT_TRUE(s_->Close());
  auto reopened = support::open_store(dir_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  s_ = std::move(*reopened);
  for (int host = 1; host <= kHosts; ++host) {
    EXPECT_EQ(count(host, "2026-01", "SELECT COUNT(*) FROM results"), 1) << host;
  }
}

}  // namespace kestrane::store::testing
