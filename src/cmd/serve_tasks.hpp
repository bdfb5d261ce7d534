// The service's lifetime helpers: a stack of clean-up steps run in reverse, and the signal
// watch that ends the shutdown context (the group of long-running tasks is base::TaskGroup).
//
// Neither is copyable. SignalWatch may be used from several threads; Cleanup belongs to the
// thread that runs the start-up.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"

namespace kestrane::cmd {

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
// Whether a stop signal (SIGINT, SIGTERM) is pending, not yet taken by the signal watch: a
// wait before the watch starts ends on it, and the watch then stops the service.
bool stop_pending();

// Cancels a context when SIGINT or SIGTERM arrives (the signals must be blocked, see above).
// SIGHUP, which log-rotation scripts send, is ignored with an info record on log (when given).
// Watching ends with stop() or the destructor; later signals stay pending and are ignored.
//
// Test builds only (KESTRANE_TEST_HOOKS, defined where the tests are built): SIGUSR1 is
// blocked and watched too, and calls `housekeep`, so that end-to-end runs start the minute's
// housekeeping pass when they are ready for it instead of waiting for the minute. Elsewhere
// SIGUSR1 keeps its default action.
class SignalWatch {
 public:
  explicit SignalWatch(base::Context target, base::Logger* log = nullptr,
                       std::function<void()> housekeep = {});
  ~SignalWatch() { stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void stop();

 private:
  std::jthread thread_;
};

}  // namespace kestrane::cmd
