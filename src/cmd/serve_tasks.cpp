/*
 * Runs clean-up steps last-in, first-out, and turns a stop signal into the cancellation of a
 * context. Blocking, peeking and watching share one pending set: block_stop_signals keeps the
 * signals pending, stop_pending looks without taking them, and SignalWatch's thread takes them one
 * at a time. Blocking therefore has to come first.
 */
#include "cmd/serve_tasks.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace kestrane::cmd {

void Cleanup::run() {
  // Each step is taken off before it runs, so a step that fails start-up twice cannot run it
  // again.
  while (!steps_.empty()) {
    auto step = std::move(steps_.back());
    steps_.pop_back();
    if (step) step();
  }
}

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
#ifdef KESTRANE_TEST_HOOKS
  sigaddset(&set, SIGUSR1);
#endif
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  // A failed query counts as nothing pending, so the caller goes on and the watch still takes the
  // signal later.
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

SignalWatch::SignalWatch(base::Context target, base::Logger* log, std::function<void()> housekeep) {
  thread_ = std::jthread(
      [target = std::move(target), log, housekeep = std::move(housekeep)](std::stop_token stop) {
        const sigset_t set = stop_signals();
        // A short wait keeps stop() prompt without a second wake-up channel.
        const timespec tick{0, 100'000'000};
        while (!stop.stop_requested()) {
          // A timeout returns -1, which matches no case below; the loop then tests the stop flag
          // again, about every 100 ms.
          int sig = sigtimedwait(&set, nullptr, &tick);
          if (sig == SIGINT || sig == SIGTERM) {
            target.cancel();
            return;
          }
          if (sig == SIGHUP && log != nullptr) log->info("hangup signal ignored");
#ifdef KESTRANE_TEST_HOOKS
          if (sig == SIGUSR1 && housekeep) housekeep();
#endif
        }
      });
}

void SignalWatch::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace kestrane::cmd
