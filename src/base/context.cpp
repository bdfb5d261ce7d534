/*
 * Implements contexts as shared handles to a State that holds a stop source and an optional
 * deadline. Cancellation travels from parent to child through stop callbacks, whereas a deadline
 * is copied when the child is made and compared with the steady clock on each query. done() and
 * sleep_for() both take their answer from err().
 */
#include "base/context.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace kestrane::base {

struct Context::State {
  std::stop_source source;
  // Set only while a context is being made, before its handle is returned, which is why it is read
  // without a lock.
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive while a child exists
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_parent_stop;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::with_cancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  std::weak_ptr<State> weak = s;
  // The child's state owns this callback, so capturing a strong pointer would form a cycle and the
  // state would never be freed. If the parent is already stopped, the callback runs during
  // construction and the child starts out cancelled.
  s->on_parent_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->source.get_token(), std::function<void()>([weak] {
        if (auto c = weak.lock()) c->source.request_stop();
      }));
  return Context(std::move(s));
}

Context Context::with_deadline(SteadyTime at) const {
  Context c = with_cancel();
  if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
  return c;
}

Context Context::with_timeout(std::chrono::nanoseconds d) const {
  return with_deadline(std::chrono::steady_clock::now() + d);
}

void Context::cancel() const { s_->source.request_stop(); }

bool Context::done() const { return !err().is(ErrKind::none); }

Error Context::err() const {
  // Tested before the deadline, so a context that is both cancelled and expired reports Canceled.
  if (s_->source.stop_requested()) return Error::Canceled();
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline)
    return Error::DeadlineExceeded();
  return Error(ErrKind::none, "");
}

std::optional<Context::SteadyTime> Context::deadline() const { return s_->deadline; }

std::chrono::nanoseconds Context::remaining() const {
  if (!s_->deadline) return std::chrono::hours(24 * 365);
  auto left = *s_->deadline - std::chrono::steady_clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                          : std::chrono::nanoseconds(0);
}

std::stop_token Context::token() const { return s_->source.get_token(); }

bool Context::sleep_for(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local variable, and the false predicate sends spurious wakeups back to
  // waiting; only a stop request or the time limit ends the wait.
  cv.wait_until(lock, s_->source.get_token(), until, [] { return false; });
  return done();
}

}  // namespace kestrane::base
