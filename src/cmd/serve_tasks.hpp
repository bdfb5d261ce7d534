// The service's lifetime helpers: a group of long-running tasks that can be waited for with a
// limit, a stack of clean-up steps run in reverse, and the signal watch that ends the
// shutdown context.
//
// None of these is copyable. TaskGroup and SignalWatch may be used from several threads;
// Cleanup belongs to the thread that runs the start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"

namespace kestrane::cmd {

// Tasks that run until their own context ends (the engine loop, the status-page keeper). The
// owner waits for them with a limit before closing what they use; the destructor joins them,
// so a task never outlives the objects it was handed.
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

// Clean-up steps, run in reverse order of registration, once: by run() or the destructor.
class Cleanup {
 public:
  Cleanup() = default;
  ~Cleanup() { run(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void run();

 private:
  std::vector<std::function<void()>> steps_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it starts
// later, and ignores SIGPIPE for the whole process (a write to a closed socket or pipe is an
// error to handle, never the end of the service). Call it before any thread exists: a thread
// that leaves the signals unblocked would let the default action end the process in the
// middle of a shutdown.
void block_stop_signals();

// Cancels a context when SIGINT or SIGTERM arrives (the signals must be blocked, see above).
// SIGHUP, which log-rotation scripts send, is ignored with an info record on log (when given).
// Watching ends with stop() or the destructor; later signals stay pending and are ignored.
class SignalWatch {
 public:
  explicit SignalWatch(base::Context target, base::Logger* log = nullptr);
  ~SignalWatch() { stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void stop();

 private:
  std::jthread thread_;
};

}  // namespace kestrane::cmd
