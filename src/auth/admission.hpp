// Signins: how the console checks the password of a sign-in that anybody may send, so that a
// flood of anonymous senders from many addresses neither shuts real people out nor learns
// which logins exist.
//
// A sign-in to a login that exists, from an address without recent failures, is "known": its
// hash runs in the known slots (auth/password.hpp), in the order such sign-ins asked, apart from
// the anonymous crowd. A sign-in to a login that exists from an address that failed lately is
// anonymous and shares the anonymous slots. A sign-in to a login that names no usable account
// from an address without recent failures runs no hash at all: it waits as long as a hash takes
// here lately and is refused, so it costs no memory and reads as a wrong password of an existing
// login does; at most kDecoys of them wait at once, and beyond that they are checked against a
// decoy hash in the anonymous slots like the rest. From an address that failed lately an
// unknown login is checked against the decoy hash in the anonymous slots, as an existing login
// from there is.
//
// One login (existing or not, told apart by nothing here) is checked kNameChecks attempts at a
// time; up to kNameWaiting more attempts for it wait at most kKnownWait, and further ones are
// refused as busy at once. So a flood aimed at one login slows that login's sign-ins only.
//
// Safe to use from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.hpp"

namespace kestrane::auth {

class Signins {
 public:
  static constexpr int kDecoys = 16;
  static constexpr int kNameChecks = 2;
  static constexpr int kNameWaiting = 8;

  enum class Verdict { match, mismatch, busy };
  struct Outcome {
    Verdict verdict = Verdict::mismatch;
    // For busy: how long the asker should wait before trying again.
    std::chrono::seconds retry{0};
  };

  // decoy: a hash of a random password, checked where a login names no usable account.
  explicit Signins(std::string decoy) : decoy_(std::move(decoy)) {}
  Signins(const Signins&) = delete;
  Signins& operator=(const Signins&) = delete;

  // Checks a sign-in's password. login: as typed (compared without regard to case); hash: the
  // account's stored hash, none when the login names no usable account; failing: whether the
  // address failed a sign-in lately.
  Outcome Check(std::string_view login, const std::optional<std::string>& hash,
                std::string_view password, bool failing);

  // The wait a busy answer names.
  static std::chrono::seconds BusyRetry();

 private:
  // Takes the login's turn, waiting at most kKnownWait; false when it did not come.
  bool enter(const std::string& name);
  void leave(const std::string& name);

  const std::string decoy_;
  std::mutex mu_;
  std::condition_variable turn_;
  struct Name {
    int checking = 0;
    int waiting = 0;
  };
  std::unordered_map<std::string, Name> names_;  // guarded by mu_: logins being checked
  int decoys_ = 0;                               // guarded by mu_: unknown logins waiting
};

}  // namespace kestrane::auth
