// Context: cancellation plus an optional deadline, passed to every call that may block.
//
// A context is a cheap shared handle. Children made with with_cancel / with_deadline end when
// their parent ends, or earlier by their own cancel() or deadline; ending a child never ends
// its parent. Every method is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace kestrane::base {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that never ends by itself.
  static Context background();

  // A child that ends when cancel() is called on it (or on any of its ancestors).
  Context with_cancel() const;
  // A child whose deadline is the earlier of at and the parent's.
  Context with_deadline(SteadyTime at) const;
  Context with_timeout(std::chrono::nanoseconds d) const;

  // Ends this context and its children. Idempotent.
  void cancel() const;
  // Whether the context has been cancelled or its deadline has passed.
  bool done() const;
  // Canceled or DeadlineExceeded once done; an empty Error kind none before.
  Error err() const;
  std::optional<SteadyTime> deadline() const;
  // Time left until the deadline (a large value when there is none; zero once passed).
  std::chrono::nanoseconds remaining() const;
  // A token that is stopped when cancel() reaches this context (not at the deadline).
  std::stop_token token() const;
  // Sleeps for d or until the context ends; returns true when the context ended.
  bool sleep_for(std::chrono::nanoseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kestrane::base
