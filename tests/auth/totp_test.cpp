// One-time codes: RFC 4226 and RFC 6238 vectors, step matching, the authenticator URI and
// the ledger that refuses a step used twice.
#include "auth/totp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/crypto/crypto.hpp"

namespace kestrane::auth {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "12345678901234567890";
// kKey in base32.
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

base::Time at(std::int64_t unix_seconds) { return base::from_unix(unix_seconds); }

TEST(TOTP, HOTPVectorsOfRFC4226) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(totp(kKey, i), want[i]) << i;
}

TEST(TOTP, VectorsOfRFC6238) {
  // The RFC's SHA-1 values are 8 digits; 6-digit codes are their last six. Its last vector
  // (year 2603) lies beyond the range of a nanosecond system clock, so it is checked on the
  // counter directly.
  const struct {
    std::int64_t time;
    std::string code;
  } cases[] = {{59, "287082"},
               {1111111109, "081804"},
               {1111111111, "050471"},
               {1234567890, "005924"},
               {2000000000, "279037"}};
  EXPECT_EQ(totp(kKey, 20000000000 / 30), "353130");
  ASSERT_EQ(platform::base32_std_raw(kKey), kSecret);
  for (const auto& c : cases) {
    auto step = TOTPStep(kSecret, c.code, at(c.time));
    ASSERT_TRUE(step) << c.time;
    EXPECT_EQ(*step, c.time / 30);
  }
}

TEST(TOTP, StepMatching) {
  const base::Time now = at(1234567890);  // step 41152263
  const std::int64_t cur = 1234567890 / 30;
  auto code = [&](std::int64_t step) { return totp(kKey, static_cast<std::uint64_t>(step)); };

  const struct {
    std::string secret;
    std::string code;
    std::optional<std::int64_t> step;
  } cases[] = {
      {kSecret, code(cur), cur},
      {kSecret, code(cur - 1), cur - 1},
      {kSecret, code(cur + 1), cur + 1},
      {kSecret, code(cur - 2), std::nullopt},
      {kSecret, code(cur + 2), std::nullopt},
      {kSecret, "  " + code(cur) + "\n", cur},
      {kSecret, code(cur).substr(1), std::nullopt},
      {kSecret, code(cur) + "0", std::nullopt},
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", code(cur), cur},
      {kSecret + "====", code(cur), cur},
      {"GEZDGNBVGY3TQOJ1", code(cur), std::nullopt},  // "1" is not base32
      {"", code(cur), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TOTPStep(c.secret, c.code, now), c.step) << c.secret << " " << c.code;
  }
}

TEST(TOTP, NewSecretsAreTwentyRandomBytes) {
  auto a = NewTOTPSecret();
  auto b = NewTOTPSecret();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto raw = platform::base32_std_raw_decode(*a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 20u);
  EXPECT_TRUE(TOTPStep(*a, totp(*raw, 1234567890 / 30), at(1234567890)));
}

TEST(TOTP, URIEscapesLabelAndIssuer) {
  EXPECT_EQ(TOTPURI("ABC", "alice", "Kestrane"),
            "otpauth://totp/Kestrane:alice?secret=ABC&issuer=Kestrane&algorithm=SHA1&digits=6&"
            "period=30");
  EXPECT_EQ(TOTPURI("ABC", "a b/c?d", "K&Co"),
            "otpauth://totp/K&Co:a%20b%2Fc%3Fd?secret=ABC&issuer=K%26Co&algorithm=SHA1&digits=6&"
            "period=30");
}

TEST(TOTP, AStepIsAcceptedOnlyOnce) {
  StepLedger ledger;
  const base::Time now = at(1234567890);
  const std::int64_t cur = 1234567890 / 30;
  const std::string code = totp(kKey, static_cast<std::uint64_t>(cur));
  EXPECT_EQ(TOTPAccept(ledger, 1, kSecret, code, now), cur);
  EXPECT_EQ(TOTPAccept(ledger, 1, kSecret, code, now + 10s), std::nullopt);
  // An older step is refused once a newer one was used; another account is not affected.
  EXPECT_EQ(TOTPAccept(ledger, 1, kSecret, totp(kKey, static_cast<std::uint64_t>(cur - 1)), now),
            std::nullopt);
  EXPECT_EQ(TOTPAccept(ledger, 2, kSecret, code, now), cur);
  EXPECT_EQ(
      TOTPAccept(ledger, 1, kSecret, totp(kKey, static_cast<std::uint64_t>(cur + 1)), now + 30s),
      cur + 1);
}

TEST(TOTP, LedgerForgetsAccountsWhoseStepsCannotMatchAnyMore) {
  StepLedger ledger;
  const base::Time t0 = at(1234567890);
  const std::int64_t cur = 1234567890 / 30;
  for (std::int64_t a = 0; a < 1000; ++a) ASSERT_TRUE(ledger.Claim(a, cur, t0));
  EXPECT_EQ(ledger.Tracked(), 1000u);
  // Two minutes later every remembered step is out of reach; new claims sweep them out.
  for (std::int64_t a = 5000; a < 6100; ++a) ASSERT_TRUE(ledger.Claim(a, cur + 4, t0 + 2min));
  EXPECT_LT(ledger.Tracked(), 1200u);
  EXPECT_TRUE(ledger.Claim(0, cur + 4, t0 + 2min));
}

}  // namespace
}  // namespace kestrane::auth
