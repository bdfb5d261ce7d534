// Time helpers for tests: fixed instants written the way a reader checks them, a clock a test
// moves by hand, and a bounded wait for something another thread or process does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "base/time.hpp"

namespace kestrane::support {

// A UTC time from its calendar fields.
base::Time utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0);
// The time of n seconds since the epoch.
base::Time unix_time(std::int64_t n);
// An RFC 3339 time; a text that does not parse fails the current test and gives the zero time.
inline base::Time rfc3339(const char* text) {
  auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(base::Time{});
}

// Sets TZ (the process's time zone) for one test and puts back what was there.
class ZoneFor {
 public:
  explicit ZoneFor(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();  // for the C library's own local-time readers
  }
  ~ZoneFor() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneFor(const ZoneFor&) = delete;
  ZoneFor& operator=(const ZoneFor&) = delete;

 private:
  std::optional<std::string> old_;
};

// A clock a test sets and moves; safe to read from the threads of the code under test.
class TestClock {
 public:
  explicit TestClock(base::Time start = base::Time{}) { set(start); }
  base::Time now() const { return base::Time(base::Duration(ns_.load())); }
  void set(base::Time t) { ns_.store(t.time_since_epoch().count()); }
  void advance(base::Duration d) { ns_.fetch_add(d.count()); }
  // The clock as the code under test takes one.
  base::Clock clock() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// Polls cond until it holds or limit passes (steady time); gives cond's last answer. For
// waiting on another thread or process: never a fixed sleep standing in for "long enough".
template <class F>
bool eventually(F cond, base::Duration limit = std::chrono::seconds(10),
                base::Duration step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace kestrane::support
