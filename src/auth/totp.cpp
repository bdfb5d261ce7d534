/*
 * Makes and checks time-based one-time codes. A check runs from TOTPAccept to TOTPStep, which
 * decodes the secret and compares the code with totp's output for three neighbouring steps, and
 * then to StepLedger::Claim, which turns down a step the account has already reached. The ledger
 * holds the state kept between calls, under its mutex; the current time comes in as an argument.
 */
#include "auth/totp.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/headers.hpp"

namespace kestrane::auth {

namespace {

constexpr std::int64_t kPeriod = 30;
constexpr std::size_t kSecretBytes = 20;

// 59 s falls in step 1. For -1 s the result is -((1 + 29) / 30) = -1; plain division would round
// to 0 and merge it with the first step.
std::int64_t step_of(base::Time now) {
  const std::int64_t secs = base::to_unix(now);
  // Floor division, so times before the epoch still land on a step.
  return secs >= 0 ? secs / kPeriod : -((-secs + kPeriod - 1) / kPeriod);
}

// Padding is cut and ASCII letters are raised to upper case first, because the raw decoder is
// handed the unpadded standard alphabet.
std::optional<std::string> decode_secret(std::string_view secret) {
  while (!secret.empty() && secret.back() == '=') secret.remove_suffix(1);
  std::string upper(secret);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return platform::base32_std_raw_decode(upper);
}

}  // namespace

base::Result<std::string> NewTOTPSecret() {
  auto raw = platform::random_bytes(kSecretBytes);
  if (!raw) return base::fail(raw.error());
  return platform::base32_std_raw(*raw);
}

std::string TOTPURI(std::string_view secret, std::string_view account, std::string_view issuer) {
  using platform::http::escape_path_segment;
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period=30",
                     escape_path_segment(issuer), escape_path_segment(account), secret,
                     platform::http::escape_query(issuer));
}

std::string totp(std::string_view key, std::uint64_t step) {
  std::array<char, 8> counter{};
  for (int i = 7; i >= 0; --i) {
    // Filled from the last byte backwards, since HOTP hashes the counter big-endian: step 258 ends
    // in the bytes 1, 2.
    counter[static_cast<std::size_t>(i)] = static_cast<char>(step & 0xFF);
    step >>= 8;
  }
  const std::string mac =
      platform::hmac_sha1(key, std::string_view(counter.data(), counter.size()));
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(mac[i]));
  };
  // The low four bits of the last byte choose an offset of 0 to 15, so off + 3 is at most 18 and
  // stays inside the 20-byte MAC.
  const std::size_t off = byte(mac.size() - 1) & 0x0F;
  const std::uint32_t bin =
      (byte(off) & 0x7F) << 24 | byte(off + 1) << 16 | byte(off + 2) << 8 | byte(off + 3);
  // Leading zeros are kept: a bin of 1000042 gives "000042".
  return fmt::format("{:06d}", bin % 1000000);
}

std::optional<std::int64_t> TOTPStep(std::string_view secret, std::string_view code,
                                     base::Time now) {
  code = base::trim(code);
  if (code.size() != 6) return std::nullopt;
  auto key = decode_secret(secret);
  if (!key) return std::nullopt;
  const std::int64_t current = step_of(now);
  for (std::int64_t step : {current, current - 1, current + 1}) {
    if (platform::constant_time_equal(totp(*key, static_cast<std::uint64_t>(step)), code)) {
      return step;
    }
  }
  return std::nullopt;
}

bool StepLedger::Claim(std::int64_t account, std::int64_t step, base::Time now) {
  std::lock_guard lock(mu_);
  const std::int64_t oldest_useful = step_of(now) - 1;
  // The threshold doubles with what survived the last sweep, so a full scan stays rare: the first
  // comes at 64 entries, and if 40 remain the next waits for 144.
  if (last_.size() >= 2 * size_at_sweep_ + 64) {
    std::erase_if(last_, [&](const auto& e) { return e.second < oldest_useful; });
    size_at_sweep_ = last_.size();
  }
  auto it = last_.find(account);
  // Earlier steps are refused too: once 101 is recorded, a code for 100 fails although TOTPStep
  // still matches it.
  if (it != last_.end() && it->second >= step) return false;
  last_[account] = step;
  return true;
}

std::size_t StepLedger::Tracked() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

std::optional<std::int64_t> TOTPAccept(StepLedger& ledger, std::int64_t account,
                                       std::string_view secret, std::string_view code,
                                       base::Time now) {
  auto step = TOTPStep(secret, code, now);
  // Claim runs only after a match, so a wrong code never uses up a step.
  if (!step || !ledger.Claim(account, *step, now)) return std::nullopt;
  return step;
}

}  // namespace kestrane::auth
