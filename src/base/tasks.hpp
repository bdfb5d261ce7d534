// Background work: a group of long-running tasks, and a bounded pool of worker threads.
//
// Neither starts a detached thread: every thread they make is joined by their owner, at the
// latest in the destructor, so no task outlives the objects it was handed. Both are safe to
// use from several threads, and neither is copyable.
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

}  // namespace kestrane::base
