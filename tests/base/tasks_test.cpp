/*
 * Drives the worker pool, the task group and the timed mutex with real threads, and checks the
 * counts and states they report. Several tests park jobs at a closed gate, look at the pool or
 * group while nothing can finish, then open the gate and check the totals. States that depend on
 * scheduling are polled through one helper with a shared time limit, not asserted at once. The
 * mutex tests hold the lock in the test thread while others try for it, then let go.
 */
#include "base/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestrane::base;
using namespace std::chrono_literals;

namespace {

// Limit for waits that are meant to succeed. Polling returns as soon as its condition holds, so a
// large value only delays a failure.
constexpr auto kPatience = 10s;

// Holds jobs until opened.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot test it and then miss the notification.
  // The gate stays open, and later waits return at once.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups as well as a gate opened before this thread arrived.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until pred holds or the patience runs out.
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  // The condition is tested before the deadline, so it is evaluated at least once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, RunsEveryAcceptedJobOnAtMostItsThreads) {
  WorkerPool pool({.threads = 3});
  std::atomic<int> ran{0}, busy{0}, most{0};
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      // fetch_add returns the count before this job: with two others busy it gives 2, and now is
      // 3.
      int now = busy.fetch_add(1) + 1;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // this value is stored or another job has recorded one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(200us);
      busy.fetch_sub(1);
      ran.fetch_add(1);
    }));
    EXPECT_LE(pool.threads(), 3u);
  }
  pool.stop();
  EXPECT_EQ(ran.load(), 60);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkerPool, GrowsOnlyWhenNoThreadIsIdle) {
  WorkerPool pool({.threads = 4});
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.submit([&] { done = true; }));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // The thread that ran the job is idle again before the next one is queued.
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  }
  // Five jobs run one after another reuse a single thread, though four are allowed.
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, StopFinishesQueuedJobsThenRefusesUntilReopened) {
  WorkerPool pool({.threads = 1});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    gate.wait();
    ran.fetch_add(1);
  }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
  // stop() waits for the job held at the gate, so it needs a thread of its own while the test goes
  // on.
  std::jthread stopper([&] { pool.stop(); });
  // Submissions may still be accepted until stop() takes hold. These probes are empty jobs, so
  // they leave ran unchanged.
  ASSERT_TRUE(eventually([&] { return !pool.submit([] {}); }));
  gate.open();
  stopper.join();
  EXPECT_EQ(ran.load(), 5);  // every accepted job ran, stop() or not

  // A refused job stays with the caller, who may still run it.
  std::function<void()> late = [&] { ran.fetch_add(10); };
  EXPECT_FALSE(pool.submit(std::move(late)));
  ASSERT_TRUE(late);
  late();
  EXPECT_EQ(ran.load(), 15);

  pool.reopen();
  std::atomic<bool> again{false};
  ASSERT_TRUE(pool.submit([&] { again = true; }));
  pool.stop();
  EXPECT_TRUE(again.load());
}

TEST(WorkerPool, FullQueueRefuses) {
  WorkerPool pool({.threads = 1, .queue = 2});
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    started = true;
    gate.wait();
  }));
  // The first job must have left the queue, or it would fill one of the two places and a later
  // submit would be refused too early.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
  EXPECT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
  std::function<void()> third = [&] { ran.fetch_add(1); };
  EXPECT_FALSE(pool.submit(std::move(third)));
  EXPECT_TRUE(third);
  EXPECT_EQ(pool.queued(), 2u);
  gate.open();
  pool.stop();
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, IdleThreadsEnd) {
  WorkerPool pool({.threads = 2, .idle = 20ms});
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      gate.wait();
      ran.fetch_add(1);
    }));
  }
  // Both jobs block at the gate, so the second one forces a second thread.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 2; }));
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(ran.load(), 2);
  // A pool whose threads have all ended makes a new one for the next job.
  std::atomic<bool> done{false};
  ASSERT_TRUE(pool.submit([&] { done = true; }));
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(TaskGroup, WaitIsBoundedAndJoinWaitsForEveryTask) {
  TaskGroup group;
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    group.start([&] {
      gate.wait();
      ran.fetch_add(1);
    });
  }
  EXPECT_FALSE(group.wait_until(std::chrono::steady_clock::now() + 10ms));
  EXPECT_EQ(group.running(), 3u);
  gate.open();
  EXPECT_TRUE(group.wait_until(std::chrono::steady_clock::now() + kPatience));
  group.join();
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace

TEST(TimedMutex, WaitEndsAtItsDeadlineWhileHeld) {
  TimedMutex mu;
  std::unique_lock held(mu);
  // Starts true, so a false afterwards shows that the attempt ran and timed out.
  std::atomic<bool> got{true};
  std::jthread other([&] {
    got = mu.try_lock_for(30ms);
    if (got) mu.unlock();
  });
  other.join();
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(mu.try_lock());
  held.unlock();
  EXPECT_TRUE(mu.try_lock_for(0ms));
  mu.unlock();
}

TEST(TimedMutex, WaiterTakesTheLockWhenLetGoAndExcludesOthers) {
  TimedMutex mu;
  std::unique_lock held(mu);
  std::atomic<bool> waiting{false};
  int count = 0;  // guarded by mu: a thread checker flags it if exclusion fails
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      waiting = true;
      for (int i = 0; i < 200; ++i) {
        std::unique_lock lock(mu, std::defer_lock);
        ASSERT_TRUE(lock.try_lock_for(kPatience));
        ++count;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  held.unlock();
  // Destroying the jthreads joins them, so count is final before it is read.
  threads.clear();
  std::unique_lock again(mu, std::defer_lock);
  ASSERT_TRUE(again.try_lock_until(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(count, 800);
}

TEST(TimedMutex, SaysWhetherAThreadWaitsForIt) {
  TimedMutex mu;
  EXPECT_FALSE(mu.has_waiters());
  std::unique_lock held(mu);
  EXPECT_FALSE(mu.has_waiters());  // the holder is no waiter
  std::atomic<bool> got{false};
  std::jthread timed([&] {
    got = mu.try_lock_for(kPatience);
    if (got) mu.unlock();
  });
  std::jthread plain([&] { std::lock_guard lock(mu); });
  ASSERT_TRUE(eventually([&] { return mu.has_waiters(); }));
  held.unlock();
  timed.join();
  plain.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(mu.has_waiters());
  // A wait that ends at its deadline stops counting too.
  held.lock();
  EXPECT_FALSE(mu.try_lock_for(5ms));
  EXPECT_FALSE(mu.has_waiters());
}

TEST(TimedMutex, WaitTooLongForTheClockStillTakesAFreeLock) {
  TimedMutex mu;
  // The largest millisecond count added to the current time would overflow a finer clock, so a
  // free lock must be taken without relying on that sum.
  EXPECT_TRUE(mu.try_lock_for(std::chrono::milliseconds::max()));
  mu.unlock();
  std::lock_guard lock(mu);
}
