// A seeded random walk over every scheduler operation, checked against a small model of what
// must hold whatever the order of calls: no destination above its in-flight limit or its rate,
// no two runs of one check at once, every one-shot handed out exactly once, and no in-flight
// count left behind once every run is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scheduler/scheduler.hpp"

namespace kestrane::scheduler {
namespace {

using namespace std::chrono_literals;

// With this rate the global bucket holds six takes, so a burst of six in one tick fits and a
// seventh must wait for the refill.
constexpr double kGlobal = 6;
constexpr double kPerHost = 1;
// Ids run from 1 to 60. So small a pool makes the random operations meet checks that are already
// registered, scheduled or running.
constexpr int kChecks = 60;
// The empty name stands for a check without a destination: dispatch records no destination take
// for it and check_counts skips it.
const std::vector<std::string> kDests = {"", "a", "b", "c", "d", "e", "f"};
const std::vector<std::string> kKinds = {"", "http", "dns", "ping"};
const std::map<std::string, double> kKindRates = {{"ping", 2}, {"dns", 0.5}};

// One expected one-shot, recognised by time and reason together. The reason is unique within a
// walk, so two shots due at the same instant stay distinct.
struct Shot {
  Time at;
  std::string reason;
};

// Drives the scheduler and the model side by side on a simulated clock. Each operation that
// changes what may run must update entries_ or shots_ in the same step, because dispatch judges
// every run handed out against them.
class Walk {
 public:
  explicit Walk(uint64_t seed) : rng_(seed), s_(kGlobal, kPerHost, 0.5) {
    s_.SetKindRates(kKindRates);
  }

  void run(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      now_ += 250ms;
      const int ops = pick(0, 4);
      for (int k = 0; k < ops; ++k) op();
      // Runs end before the next dispatch, so the places they free can be taken again in the same
      // tick.
      finish_some();
      dispatch(pick(0, 6));
      check_counts();
      // A failed ASSERT in a helper returns from that helper alone, so the loop has to look for
      // the failure itself and stop.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Ends every run, lifts the budgets and lets everything due run.
  void drain() {
    // The loop goes over a copy because done erases from running_, which would invalidate the
    // iterator in use.
    for (auto [id, dest] : std::map(running_)) done(id);
    s_.SetBudget(1e6, 1e6, 1);
    s_.SetKindRates({});
    // 400 steps of 250 ms move the clock by 100 s, past the furthest one-shot (30 s ahead) and the
    // furthest time given to Defer or SetNext (60 s ahead).
    for (int i = 0; i < 400; ++i) {
      now_ += 250ms;
      dispatch(1000);
      for (auto [id, dest] : std::map(running_)) done(id);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (const auto& [id, shots] : shots_) EXPECT_TRUE(shots.empty()) << "one-shot lost, #" << id;
    for (const auto& row : s_.UpcomingRuns(now_, 1h, 0)) EXPECT_FALSE(row.OneShot);
    const auto st = s_.Stats(now_);
    EXPECT_EQ(st.Running, 0);
    EXPECT_EQ(st.Pending, 0);
    for (const auto& d : kDests) EXPECT_EQ(s_.InFlight(d), 0) << "count leaked at " << d;
  }

  // Any span of takes on one bucket fits in its capacity plus what its rate refilled.
  void check_rates() {
    // At rate 0.5 the capacity is 1, so two takes need 1 + 0.5 * span >= 2, a span of at least 2
    // s. At rate 6, six takes may share one instant. The 1e-9 absorbs rounding.
    auto bounded = [](const std::vector<Time>& takes, double rate, const std::string& what) {
      const double cap = std::max(rate, 1.0);
      for (size_t i = 0; i < takes.size(); ++i) {
        // Windows stop at 64 takes, which keeps the work linear in the number of takes instead of
        // quadratic.
        for (size_t j = i; j < takes.size() && j < i + 64; ++j) {
          const double span = std::chrono::duration<double>(takes[j] - takes[i]).count();
          ASSERT_LE(static_cast<double>(j - i + 1), cap + rate * span + 1e-9)
              << what << " over its rate at take " << j;
        }
      }
    };
    bounded(global_takes_, kGlobal, "global");
    for (const auto& [dest, takes] : dest_takes_) bounded(takes, kPerHost, "destination " + dest);
    // The at() call would throw for a kind without a rate; dispatch records takes just for kinds
    // found in kKindRates.
    for (const auto& [kind, takes] : kind_takes_) bounded(takes, kKindRates.at(kind), kind);
  }

  int64_t runs() const { return static_cast<int64_t>(global_takes_.size()); }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& any(const std::vector<T>& v) {
    // The vector must not be empty, or pick would get an upper bound of -1, below its lower one.
    return v[static_cast<size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }
  int64_t any_id() { return pick(1, kChecks); }

  Entry random_entry() {
    static const std::vector<Duration> intervals = {0s, 5s, 20s, 60s, 300s};
    Entry e;
    e.ID = any_id();
    e.Interval = any(intervals);
    e.Bucket = any(kDests);
    e.Priority = pick(0, 2);
    e.Kind = any(kKinds);
    e.Owner = pick(0, 2);
    return e;
  }

  void op() {
    switch (pick(0, 9)) {
      case 0:
      case 1: {
        Entry e = random_entry();
        // Pending shots stay in the model when an entry is replaced, so the scheduler is expected
        // to keep them across Set and SetAt.
        entries_[e.ID] = e;
        s_.Set(e, now_);
        break;
      }
      case 2: {
        Entry e = random_entry();
        entries_[e.ID] = e;
        s_.SetAt(e, now_ + std::chrono::seconds(pick(-30, 120)));
        break;
      }
      case 3: {
        const int64_t id = any_id();
        // Removal drops the expected shots but leaves running_ alone: a run already handed out
        // holds its destination until done is called.
        s_.Remove(id);
        entries_.erase(id);
        shots_.erase(id);
        break;
      }
      case 4:
      case 5: {
        const int64_t id = any_id();
        const Time at = now_ + std::chrono::seconds(pick(-10, 30));
        const std::string reason = "r" + std::to_string(++reasons_);
        s_.Schedule(id, at, pick(0, 3) == 0 ? 2 : -1, reason);
        // For an unregistered id nothing is recorded, so a run resulting from such a call would
        // fail in dispatch.
        if (entries_.contains(id)) shots_[id].push_back(Shot{at, reason});
        break;
      }
      case 6:
        // The model records nothing here or in the next two cases, so a pending one-shot must
        // still come out with the due time it was scheduled for.
        s_.Defer(any_id(), now_ + std::chrono::seconds(pick(-60, 60)));
        break;
      case 7:
        s_.SetNext(any_id(), now_ + std::chrono::seconds(pick(-60, 60)));
        break;
      case 8:
        s_.Postpone(any_id(), now_);
        break;
      case 9:
        s_.SetIncident(any(kDests), pick(0, 1) == 1);
        break;
    }
  }

  void done(int64_t id) {
    s_.Done(id);
    running_.erase(id);
  }

  void finish_some() {
    for (auto [id, dest] : std::map(running_)) {
      if (pick(0, 3) == 0) done(id);
    }
    // A Done for a check with nothing in flight must change nothing.
    const int64_t stray = any_id();
    if (!running_.contains(stray)) s_.Done(stray);
  }

  void dispatch(int max) {
    const auto runs = s_.Next(now_, max);
    ASSERT_LE(static_cast<int>(runs.size()), std::max(max, 0));
    for (const Run& r : runs) {
      ASSERT_TRUE(entries_.contains(r.ID)) << "run of an unknown check #" << r.ID;
      ASSERT_FALSE(running_.contains(r.ID)) << "second run of #" << r.ID << " in flight";
      ASSERT_LE(r.Due, now_);
      ASSERT_EQ(r.Slide, now_ - r.Due);
      const Entry& e = entries_.at(r.ID);
      if (r.OneShot) {
        // Indexing may create an empty list, which does no harm: the search then fails as it
        // should, and drain accepts empty lists.
        auto& shots = shots_[r.ID];
        auto it = std::find_if(shots.begin(), shots.end(), [&](const Shot& s) {
          return s.at == r.Due && s.reason == r.Reason;
        });
        ASSERT_NE(it, shots.end()) << "one-shot handed out twice or never scheduled: " << r.Reason;
        shots.erase(it);
      } else {
        ASSERT_EQ(r.Priority, e.Priority);
      }
      // The destination is stored as it was at hand-out. If a later Set moves the check to another
      // bucket, the count is still expected at the old one.
      running_[r.ID] = e.Bucket;
      global_takes_.push_back(now_);
      if (!e.Bucket.empty()) dest_takes_[e.Bucket].push_back(now_);
      if (kKindRates.contains(e.Kind)) kind_takes_[e.Kind].push_back(now_);
    }
  }

  void check_counts() {
    std::map<std::string, int> want;
    int registered_running = 0;
    for (const auto& [id, dest] : running_) {
      if (!dest.empty()) ++want[dest];
      if (entries_.contains(id)) ++registered_running;
    }
    // Each named destination is checked, not just those in use: want[d] yields 0 for an idle one,
    // so a leaked count shows up there too.
    for (const auto& d : kDests) {
      if (d.empty()) continue;
      ASSERT_EQ(s_.InFlight(d), want[d]) << "in-flight count of " << d;
      ASSERT_LE(want[d], s_.PerDestination()) << d;
    }
    // Runs of removed checks are left out of this total although they still count at their
    // destination.
    ASSERT_EQ(s_.Stats(now_).Running, registered_running);
  }

  std::mt19937_64 rng_;
  Scheduler s_;
  Time now_ = base::from_unix(1'700'000'000);
  std::map<int64_t, Entry> entries_;
  std::map<int64_t, std::vector<Shot>> shots_;
  // Runs handed out and not yet done, with the destination each holds.
  std::map<int64_t, std::string> running_;
  int reasons_ = 0;
  std::vector<Time> global_takes_;
  std::map<std::string, std::vector<Time>> dest_takes_;
  std::map<std::string, std::vector<Time>> kind_takes_;
};

TEST(Simulation, InvariantsHoldOverRandomWalks) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Walk w(seed);
    w.run(3000);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Rates must be checked before drain, which lifts the budgets and appends its own takes to the
    // same lists.
    w.check_rates();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GT(w.runs(), 500);  // the walk did exercise the buckets
    w.drain();
  }
}

}  // namespace
}  // namespace kestrane::scheduler
