// One-time codes for accounts with a second factor: TOTP (RFC 6238) over HOTP (RFC 4226) with
// HMAC-SHA-1, 6 digits and 30-second steps.
//
// A secret is 20 random bytes written in base32 (standard alphabet, no padding): 32
// characters. It is stored sealed with the service's Key; these functions see only the plain
// base32 text, opened by their caller.
//
// A code stays valid for the step before and after its own, so a code seen once could be
// replayed for up to 90 seconds. StepLedger remembers the last step each account used so that
// a step is accepted only once. The functions are pure; StepLedger is safe to share between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::auth {

// A fresh secret: 20 random bytes in base32, 32 characters.
base::Result<std::string> NewTOTPSecret();

// The URI authenticator apps read:
// "otpauth://totp/<issuer>:<account>?secret=<secret>&issuer=<issuer>&algorithm=SHA1&digits=6&
// period=30", the issuer and account escaped as URL path segments in the label and the issuer
// escaped as a query value after it.
std::string TOTPURI(std::string_view secret, std::string_view account, std::string_view issuer);

// The 30-second step (counted from the Unix epoch) whose code the given one is, trying the
// current step, then the one before, then the one after; none when the code, trimmed, is not
// exactly 6 characters, when the secret (any case, "=" padding allowed) does not decode, or
// when no step matches. Codes are compared in constant time.
std::optional<std::int64_t> TOTPStep(std::string_view secret, std::string_view code,
                                     base::Time now);

// The 6-digit code of a raw key at a step (HOTP of RFC 4226 with the step as counter).
std::string totp(std::string_view key, std::uint64_t step);

// The last accepted step of each account, so that a code is never accepted twice.
class StepLedger {
 public:
  StepLedger() = default;
  StepLedger(const StepLedger&) = delete;
  StepLedger& operator=(const StepLedger&) = delete;

  // Records that the account used step at now; false when it already used this step or a
  // later one (the code must then be refused).
  bool Claim(std::int64_t account, std::int64_t step, base::Time now);

  // How many accounts are remembered (tests).
  std::size_t Tracked() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_: account id -> last accepted step. Entries two or more steps old can no
  // longer block any code that TOTPStep would match, and are dropped.
  std::unordered_map<std::int64_t, std::int64_t> last_;
  std::size_t size_at_sweep_ = 0;
};

// TOTPStep followed by StepLedger::Claim for the account: the matched step, or none when the
// code does not match or its step was already used.
std::optional<std::int64_t> TOTPAccept(StepLedger& ledger, std::int64_t account,
                                       std::string_view secret, std::string_view code,
                                       base::Time now);

}  // namespace kestrane::auth
