// The one reader and printer of numbers and durations.
#include "base/number.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace kestrane::base;
using namespace std::chrono_literals;

TEST(Number, DurationStandardSyntax) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Terms add up and one leading sign covers them all: 1h2m3.5s is 3600 + 120 + 3.5 seconds, or
  // 3723500 ms. Zero may stand without a unit, whereas "1" below may not.
  for (auto c : std::initializer_list<Case>{{"0", 0s},
                                            {"30s", 30s},
                                            {"1h30m", 90min},
                                            {"1.5s", 1500ms},
                                            {"-2m", -2min},
                                            {"+5ms", 5ms},
                                            {"250us", 250us},
                                            {"3\xC2\xB5s", 3us},
                                            {".5h", 30min},
                                            {"1h2m3.5s", 3723500ms}}) {
    SCOPED_TRACE(c.in);
    auto d = parse_duration(c.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
    // What the printer writes reads back the same.
    EXPECT_EQ(parse_duration(duration_text(*d)).value(), c.want);
  }
  // Units are case-sensitive and there is none for days. The long row of nines has a valid form
  // but overflows: about 10^13 hours is some 3.6 x 10^25 ns, far past 64 bits.
  for (const char* bad : {"", "1", "1d", "s", ".s", "1 s", "1S", "9999999999999h", "-"}) {
    EXPECT_FALSE(parse_duration(bad)) << bad;
  }
  EXPECT_EQ(parse_duration("5x").error().message(), "time: unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(parse_duration("1").error().message(), "time: missing unit in duration \"1\"");
}

// The whole-number reader that parse_int and the configuration's readers both use now.
TEST(Number, WholeNumbers) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // Both ends of the 64-bit range are read, and one past the top is refused rather than wrapped. A
  // single sign is allowed, but the whole text must be the number, with no space before it or
  // letter after it.
  for (const auto& c : std::initializer_list<Case>{{"-42", -42},
                                                   {"+5", 5},
                                                   {"0", 0},
                                                   {"9223372036854775807", INT64_MAX},
                                                   {"-9223372036854775808", INT64_MIN},
                                                   {"9223372036854775808", std::nullopt},
                                                   {"+-5", std::nullopt},
                                                   {"4x", std::nullopt},
                                                   {" 4", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"-", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_whole(c.in), c.want);
    int64_t v = 0;
    EXPECT_EQ(parse_int(c.in, &v), c.want.has_value());
    // On refusal only the return value is checked; what v then holds is left open.
    if (c.want) {
      EXPECT_EQ(v, *c.want);
    }
  }
}

TEST(Number, RealsAndTheirText) {
  // These values are exact in binary, so plain equality is enough.
  EXPECT_EQ(parse_real("1.5"), 1.5);
  EXPECT_EQ(parse_real("-.5"), -0.5);
  EXPECT_EQ(parse_real("+2e3"), 2000);
  // The words inf and nan and hexadecimal, which C's strtod would take, are refused here, and so
  // is 1e999, which is too large for a double.
  for (const char* bad : {"", ".", "e3", "1e", "inf", "nan", "0x10", "1e999", "+-1", "1 "}) {
    EXPECT_FALSE(parse_real(bad)) << bad;
  }
  EXPECT_EQ(decimal_text(0.5), "0.5");
  EXPECT_EQ(decimal_text(1500), "1500");
  EXPECT_EQ(decimal_text(36), "36");
}

// The general form switches to an exponent below 1e-4 and from 1e6 on, as agents' facts are
// written in change notes.
TEST(Number, GeneralText) {
  // The rows sit on both sides of each switch: 0.0001 stays plain and 0.00001 does not, 123456
  // stays plain and 1e6 does not. 1234567 keeps all seven digits, where printf's %g would round to
  // six. The exponent has a sign and at least two digits.
  const std::pair<double, const char*> cases[] = {
      {8, "8"},
      {16, "16"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {0, "0"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(general_text(v), want) << want;
}
