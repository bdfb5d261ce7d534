// Background work: a group of long-running tasks, a bounded pool of worker threads, and a lock
// waited for with a deadline.
//
// Neither the group nor the pool starts a detached thread: every thread they make is joined by
// their owner, at the latest in the destructor, so no task outlives the objects it was handed.
// Both are safe to use from several threads, and neither is copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.hpp"

namespace kestrane::base {

// Tasks that run until their own context ends (the engine loop, the status-page keeper). The
// owner waits for them with a limit before closing what they use; the destructor joins them.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. fn must not throw.
  void start(std::function<void()> fn);
  // Waits until every task has returned or the deadline has passed; true when none runs.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Tasks that have not returned yet.
  std::size_t running() const;
  // Waits for every task without a limit.
  void join();

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::size_t running_ = 0;            // guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
};

// Caps the C library's allocator arenas at the cores this process may run on (at least two).
// glibc keeps up to eight per core of the machine, and a pool of a thousand threads spreads
// over all of them, each grown to a few MB: tens of MB resident that the cores the process may
// use cannot turn into speed. Call it before the threads start; it changes nothing under an
// allocator that is not glibc's.
void CapAllocatorArenas();

// Short jobs run on at most `threads` threads. Threads are made only when a job finds none
// idle, so a quiet pool holds few; a thread idle for `idle` ends (never, by default). Jobs
// wait in a queue of at most `queue` entries while every thread is busy.
//
// A job the pool accepts always runs, stop() included: stop() refuses new jobs, lets the
// queued ones finish and joins every thread. A job must not throw, and must not call stop().
class WorkerPool {
 public:
  struct Options {
    std::size_t threads = 1;  // the most threads at once; at least one
    std::size_t queue = std::numeric_limits<std::size_t>::max();  // the most waiting jobs
    Duration idle = Duration::max();  // how long a thread waits for work before it ends
  };

  explicit WorkerPool(Options o);
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job for a thread. False, with job left untouched in the caller's hands, when the
  // pool is stopped or its queue is full.
  [[nodiscard]] bool submit(std::function<void()>&& job);
  // Refuses further jobs, waits for the queued and running ones and joins every thread. Safe
  // to call more than once.
  void stop();
  // Takes jobs again after stop().
  void reopen();

  // Threads alive (busy or idle), threads waiting for a job, and jobs waiting for a thread.
  std::size_t threads() const;
  std::size_t idle() const;
  std::size_t queued() const;

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;  // guarded by mu_: the thread has left its loop
  };
  void work(Worker* self);
  // Joins the threads that have ended; under mu_.
  void reap();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<Worker> workers_;               // guarded by mu_; a list keeps records in place
  std::size_t alive_ = 0;                   // guarded by mu_: workers not yet done
  std::size_t idle_ = 0;                    // guarded by mu_: workers waiting for a job
  bool stopped_ = false;                    // guarded by mu_
};

// A lock that can be waited for with a deadline, for std::unique_lock and std::lock_guard like
// std::timed_mutex. It is built from a mutex and a condition variable because the timed lock
// call std::timed_mutex makes is not seen by every thread checker, which then reports each
// unlock as an unlock of an unlocked mutex. Not recursive: a thread waiting for a lock it holds
// waits until its deadline.
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    std::unique_lock lock(mu_);
    ++waiting_;
    freed_.wait(lock, [this] { return !held_; });
    --waiting_;
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // A wait of zero or less only tries; a wait too long for the clock waits without a limit.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    using Steady = std::chrono::steady_clock;
    const auto now = Steady::now();
    const std::chrono::duration<double, std::nano> room(Steady::time_point::max() - now);
    if (std::chrono::duration<double, std::nano>(wait) >= room) {
      return try_lock_until(Steady::time_point::max());
    }
    return try_lock_until(now + std::chrono::ceil<Steady::duration>(wait));
  }
  template <class C, class D>
  bool try_lock_until(const std::chrono::time_point<C, D>& deadline) {
    std::unique_lock lock(mu_);
    ++waiting_;
    const bool got = freed_.wait_until(lock, deadline, [this] { return !held_; });
    --waiting_;
    if (!got) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    freed_.notify_one();
  }
  // Whether a thread is waiting for the lock. The lock is not fair: a holder that lets go and
  // at once asks again usually gets it back before a woken waiter runs, so a long run of short
  // holds (a removal in batches) asks this and gives the waiters their turn first.
  bool has_waiters() const {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable freed_;  // signalled when the lock is let go
  bool held_ = false;              // guarded by mu_
  int waiting_ = 0;                // guarded by mu_: threads inside lock() or a timed lock
};

}  // namespace kestrane::base
