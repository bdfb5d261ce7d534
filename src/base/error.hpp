// Error values and Result<T>.
//
// A failure is a value: an Error carries a kind, which callers test with is(), and a message
// built by wrapping causes with short lower-case contexts ("store: hosts: begin: " + cause).
// Wrapping keeps the kind, so a caller can ask whether an error is, or wraps, "not found"
// however many layers have added their context. Library exceptions never cross a module
// boundary: the layer that calls the library catches them and returns an Error.
//
// Error and Result are plain values, safe to copy and to hand between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrane::base {

// What a failure means to callers. The first five are the store's error values; the API
// answers them with 404, 409, 403, 403 and 400.
enum class ErrKind {
  none,
  not_found,  // "not found"
  conflict,   // "conflict"
  read_only,  // "read-only scope"
  forbidden,  // "forbidden"
  invalid,    // "invalid"
  no_rows,    // a single-row query found no row (mapped to not_found by the store)
  canceled,   // the context was cancelled
  deadline,   // the context's deadline passed
  closed,     // the resource was closed
  other,
};

class Error {
 public:
  Error() = default;
  Error(ErrKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An error of kind other with the given message.
  static Error msg(std::string message) { return Error(ErrKind::other, std::move(message)); }

  // The sentinel errors with their fixed texts.
  static Error NotFound() { return Error(ErrKind::not_found, "not found"); }
  static Error Conflict() { return Error(ErrKind::conflict, "conflict"); }
  static Error ReadOnly() { return Error(ErrKind::read_only, "read-only scope"); }
  static Error Forbidden() { return Error(ErrKind::forbidden, "forbidden"); }
  static Error Invalid() { return Error(ErrKind::invalid, "invalid"); }
  static Error Canceled() { return Error(ErrKind::canceled, "context canceled"); }
  static Error DeadlineExceeded() { return Error(ErrKind::deadline, "context deadline exceeded"); }

  // "context: message", keeping the kind.
  Error wrap(std::string_view context) const;
  // The same kind with the message replaced (for messages that carry the cause in the middle,
  // which the caller builds itself).
  Error with_message(std::string message) const { return Error(kind_, std::move(message)); }

  ErrKind kind() const { return kind_; }
  bool is(ErrKind k) const { return kind_ == k; }
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

 private:
  ErrKind kind_ = ErrKind::other;
  std::string message_;
};

// A value or the Error that stands in its place. A dropped Result is a failure nobody saw, so
// the compiler warns on one; a caller that means to ignore a failure says so with a (void)
// cast and a comment naming why. Result is a std::expected in every other respect.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// The success value of Result<void>.
inline Result<void> ok() { return {}; }

// Shorthand for returning a failure: `return fail(Error::NotFound().wrap("token"));`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(ErrKind k, std::string message) {
  return std::unexpected<Error>(Error(k, std::move(message)));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::msg(std::move(message)));
}

}  // namespace kestrane::base
