#include "base/lanes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/time.hpp"

using namespace kestrane;
using namespace std::chrono_literals;

namespace {

// A gate jobs wait at until the test opens it.
struct LaneGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  int held() {
    std::lock_guard lock(mu);
    return waiting;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Opens the gate when it goes, so that a test that ends early leaves no job waiting at it
// while the lanes stop.
struct Opened {
  LaneGate& gate;
  ~Opened() { gate.release(); }
};

TEST(Lanes, ALaneRunsInOrderAndAStalledOwnerHoldsOnlyItsShare) {
  LaneGate gate;
  std::mutex mu;
  std::vector<std::string> done;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    done.push_back(std::move(s));
  };
  base::Lanes lanes({.threads = 4, .per_owner = 2});
  // Five lanes of one owner stall; only two of them take a thread.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(lanes.push("a" + std::to_string(i), "alpha", [&gate] { gate.wait(); }));
  }
  // Another owner's lane runs beside them, its jobs one after another in order.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lanes.push("b", "beta", [&note, i] { note("b" + std::to_string(i)); }));
  }
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(mu);
    return done.size() == 3 && gate.held() == 2;
  }));
  EXPECT_EQ(done, (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_LE(lanes.threads(), 4u);
  gate.release();
  lanes.wait_idle();
  EXPECT_EQ(gate.held(), 5);
  EXPECT_EQ(lanes.queued(), 0u);
  EXPECT_EQ(lanes.running(), 0u);
}

// Six owners' lanes stall at once and fill every thread: once their jobs have run past the
// stall bound, a spare thread serves an owner that has nothing running.
TEST(Lanes, AWaveOfStalledOwnersLeavesSpareThreadsForOthers) {
  LaneGate gate;
  std::atomic<bool> ran{false};
  base::Lanes lanes({.threads = 6, .per_owner = 1, .last = 2, .slow = 20ms, .spare = 4});
  const Opened opened{gate};
  for (int owner = 0; owner < 6; ++owner) {
    ASSERT_TRUE(lanes.push(fmt::format("{}-0", owner), fmt::format("tree{}", owner),
                           [&gate] { gate.wait(); }));
  }
  for (int owner = 0; owner < 6; ++owner) {
    ASSERT_TRUE(lanes.push(fmt::format("{}-1", owner), fmt::format("tree{}", owner),
                           [&gate] { gate.wait(); }));
  }
  ASSERT_TRUE(support::eventually([&] { return gate.held() == 6; }));
  ASSERT_TRUE(lanes.push("idle", "idle tree", [&ran] { ran = true; }));
  EXPECT_TRUE(support::eventually([&] { return ran.load(); }));
  EXPECT_EQ(gate.held(), 6);
  gate.release();
  lanes.wait_idle();
  EXPECT_EQ(gate.held(), 12);
}

// Owners whose last jobs stalled take one thread each and never the last ones, however many
// they are: another owner's job goes out at once, spare threads or not.
TEST(Lanes, OwnersThatStalledBeforeLeaveTheLastThreads) {
  base::Lanes lanes({.threads = 6, .per_owner = 2, .last = 2, .slow = 1ms});
  for (int owner = 0; owner < 10; ++owner) {
    // Each takes longer than the stall bound, without waiting on anything.
    ASSERT_TRUE(lanes.push(fmt::format("{}-0", owner), fmt::format("tree{}", owner),
                           [] { std::this_thread::sleep_for(5ms); }));
  }
  lanes.wait_idle();
  LaneGate gate;
  const Opened opened{gate};
  std::atomic<bool> ran{false};
  for (int owner = 0; owner < 10; ++owner) {
    for (int lane = 0; lane < 2; ++lane) {
      ASSERT_TRUE(lanes.push(fmt::format("{}-{}", owner, lane), fmt::format("tree{}", owner),
                             [&gate] { gate.wait(); }));
    }
  }
  ASSERT_TRUE(support::eventually([&] { return gate.held() == 4; }));
  ASSERT_TRUE(lanes.push("idle", "idle tree", [&ran] { ran = true; }));
  EXPECT_TRUE(support::eventually([&] { return ran.load(); }));
  EXPECT_EQ(gate.held(), 4);
  gate.release();
  lanes.wait_idle();
  EXPECT_EQ(gate.held(), 20);
}

TEST(Lanes, StopRunsWhatIsQueuedThenRefuses) {
  base::Lanes lanes({.threads = 1, .per_owner = 1});
  int ran = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lanes.push("x", "o", [&ran] { ++ran; }));
  lanes.stop();
  EXPECT_EQ(ran, 3);
  std::function<void()> late = [&ran] { ++ran; };
  EXPECT_FALSE(lanes.push("x", "o", std::move(late)));
  ASSERT_TRUE(late);  // left in the caller's hands
  lanes.reopen();
  EXPECT_TRUE(lanes.push("x", "o", std::move(late)));
  lanes.wait_idle();
  EXPECT_EQ(ran, 4);
}

TEST(Lanes, AFullLaneRefusesMoreAndOthersStillTake) {
  LaneGate gate;
  base::Lanes lanes({.threads = 2, .per_owner = 2, .per_lane = 2});
  int ran = 0;
  // One job runs (held at the gate) and two wait: the lane is full.
  ASSERT_TRUE(lanes.push("x", "o", [&gate] { gate.wait(); }));
  ASSERT_TRUE(support::eventually([&] { return gate.held() == 1; }));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lanes.offer("x", "o", [&ran] { ++ran; }), base::Lanes::Pushed::queued);
  }
  std::function<void()> more = [&ran] { ++ran; };
  EXPECT_EQ(lanes.offer("x", "o", std::move(more)), base::Lanes::Pushed::full);
  ASSERT_TRUE(more);  // left in the caller's hands
  EXPECT_EQ(lanes.offer("y", "o", [&ran] { ++ran; }), base::Lanes::Pushed::queued);
  gate.release();
  lanes.wait_idle();
  EXPECT_EQ(ran, 3);
  lanes.stop();
  EXPECT_EQ(lanes.offer("x", "o", std::move(more)), base::Lanes::Pushed::stopped);
}

// Eight owners whose lanes all stall (their chat service hangs) never take the last threads:
// a ninth owner and the operator's side still have their messages sent.
TEST(Lanes, StalledOwnersNeverTakeTheLastThreads) {
  LaneGate gate;
  base::Lanes lanes({.threads = 32,
                     .per_owner = 4,
                     .per_lane = 0,
                     .keep_for = "operators",
                     .kept = 4,
                     .last = 8});
  for (int o = 0; o < 8; ++o) {
    for (int l = 0; l < 6; ++l) {
      ASSERT_TRUE(lanes.push("o" + std::to_string(o) + "-l" + std::to_string(l),
                             "tree" + std::to_string(o), [&gate] { gate.wait(); }));
    }
  }
  std::atomic<int> ran{0};
  ASSERT_TRUE(lanes.push("ninth", "tree9", [&ran] { ++ran; }));
  ASSERT_TRUE(lanes.push("ops", "operators", [&ran] { ++ran; }));
  EXPECT_TRUE(support::eventually([&] { return ran.load() == 2; }));
  // The stalled owners hold no more than the others' room less the last threads, and one more
  // each for owners that held none.
  EXPECT_LE(gate.held(), 28);
  EXPECT_LE(lanes.running(), 28u);
  // Once the operator's side holds its own share, the last threads are still the operators'.
  for (int l = 0; l < 4; ++l) {
    ASSERT_TRUE(lanes.push("ops" + std::to_string(l), "operators", [&gate] { gate.wait(); }));
  }
  ASSERT_TRUE(lanes.push("ops-late", "operators", [&ran] { ++ran; }));
  gate.release();
  lanes.wait_idle();
  EXPECT_EQ(ran.load(), 3);
}

// On a shared lane each party's messages wait with their own: a burst of one party delays
// another's by one job at most, a party at its bound loses its own and never another's, and
// a party can take back what it tagged.
TEST(Lanes, PartiesTakeTurnsAndAFullPartyLosesOnlyItsOwn) {
  LaneGate gate;
  base::Lanes lanes({.threads = 1, .per_owner = 1, .per_lane = 3});
  std::mutex mu;
  std::vector<std::string> done;
  auto note = [&](std::string s) {
    return [&, s] {
      std::lock_guard lock(mu);
      done.push_back(s);
    };
  };
  ASSERT_TRUE(lanes.push("ch", "operators", [&gate] { gate.wait(); }));
  ASSERT_TRUE(support::eventually([&] { return gate.held() == 1; }));
  using P = base::Lanes::Pushed;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        lanes.offer("ch", "operators", "burst", {note("a" + std::to_string(i)), i == 2 ? 7 : 0}),
        P::queued);
  }
  base::Lanes::Job more{note("a3"), 0};
  EXPECT_EQ(lanes.offer("ch", "operators", "burst", std::move(more)), P::full);
  EXPECT_TRUE(more.run);  // left in the caller's hands
  EXPECT_EQ(lanes.offer("ch", "operators", "other", {note("b0"), 0}), P::queued);
  EXPECT_EQ(lanes.offer("ch", "operators", "other", {note("b1"), 0}), P::queued);
  // Taken back by its tag: the burst's third.
  const auto back = lanes.withdraw("ch", "burst", 7);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].tag, 7);
  EXPECT_TRUE(lanes.withdraw("ch", "other", 7).empty());
  gate.release();
  lanes.wait_idle();
  EXPECT_EQ(done, (std::vector<std::string>{"a0", "b0", "a1", "b1"}));
}

}  // namespace
