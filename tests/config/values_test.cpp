// The value types' text forms and the shared readers.
#include "config/values.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kestrane::config {
namespace {

using namespace std::chrono_literals;

// The written form is settled by the rate per second, not by the unit typed: one or more per
// second is written in /s, less than that in /m. So 120/m becomes 2/s, while 0.5 and 30/m are the
// same rate and both become 30/m. A number with no unit counts per second.
TEST(Rate, ReadsAndWritesItsTextForms) {
  struct Case {
    const char* in;
    const char* written;
  };
  for (auto c : std::initializer_list<Case>{{"50/s", "50/s"},
                                            {"50", "50/s"},
                                            {"120/m", "2/s"},
                                            {"30/m", "30/m"},
                                            {"1.5", "1.5/s"},
                                            {" 90 / min ", "1.5/s"},
                                            {"3/second", "3/s"},
                                            {"6/minute", "6/m"},
                                            {"1/sec", "1/s"},
                                            {"0.5", "30/m"}}) {
    SCOPED_TRACE(c.in);
    auto r = ParseRate(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->String(), c.written);
    // The written form must read back and be written the same again, or a value would change its
    // text each time it is loaded and saved.
    auto again = ParseRate(r->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->String(), c.written);
  }
}

// Two messages, one for each half of the text: a bad number gets the general one, and a bad unit
// is named after trimming but in its own case, so "5/ hour " reports /hour and "5/S" reports /S. A
// slash with nothing after it is refused, although a number with no slash is fine.
TEST(Rate, RefusesWithTheRightMessage) {
  const std::string number = "a rate is a positive number per second or minute, like 50/s or 120/m";
  struct Case {
    const char* in;
    std::string want;
  };
  // nan and inf are here because common number readers accept both words, and infinity would pass
  // a plain greater-than-zero test.
  for (const auto& c :
       std::initializer_list<Case>{{"0/s", number},
                                   {"-1", number},
                                   {"fast", number},
                                   {"nan", number},
                                   {"inf/s", number},
                                   {"5/h", "a rate's unit is /s or /m, not /h"},
                                   {"5/S", "a rate's unit is /s or /m, not /S"},
                                   {"5/ hour ", "a rate's unit is /s or /m, not /hour"},
                                   {"5/", "a rate's unit is /s or /m, not /"}}) {
    SCOPED_TRACE(c.in);
    auto r = ParseRate(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Spans use the longest calendar units, 31 days to a month and 366 to a year. Writing picks the
// largest of years, months and days that divides the count evenly: 62 is 2 x 31, so "2 months",
// but 400 divides by neither and stays in days. Weeks are read but not written, and 0 divides by
// everything, hence "0 years".
TEST(Span, ReadsAndWritesItsTextForms) {
  struct Case {
    const char* in;
    int64_t days;
    const char* written;
  };
  for (auto c : std::initializer_list<Case>{{"2 years", 732, "2 years"},
                                            {"400 days", 400, "400 days"},
                                            {"62 days", 62, "2 months"},
                                            {"13 Months", 403, "13 months"},
                                            {"1y", 366, "1 years"},
                                            {"  3w ", 21, "21 days"},
                                            {"90d", 90, "90 days"},
                                            {"0 days", 0, "0 years"},
                                            {"1 week", 7, "7 days"}}) {
    SCOPED_TRACE(c.in);
    auto s = ParseSpanDays(c.in);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->days, c.days);
    EXPECT_EQ(s->String(), c.written);
    // Only the day count has to survive the round trip; the text may change, as "3w" does to "21
    // days".
    EXPECT_EQ(ParseSpanDays(s->String())->days, c.days);
  }
  // A span needs a whole, unsigned number and a known unit with nothing after it. Unlike a rate, a
  // number alone has no default unit.
  for (const char* bad : {"", "days", "5", "5 fortnights", "-5 days", "5 days ago", "1.5 years"}) {
    EXPECT_FALSE(ParseSpanDays(bad)) << bad;
  }
  EXPECT_EQ(ParseSpan("1 month").value(), 31 * 24h);
  EXPECT_EQ(ParseSpan("soon").error().message(), "a span is like 90 days, 3 months or 1 year");
}

// 1000 years is 366000 days, about 3.2e19 nanoseconds, while a signed 64-bit count ends near
// 9.2e18, some 292 years. A plain multiplication at that resolution would overflow.
TEST(Span, AVeryLongSpanNeverWrapsToANegativeDuration) {
  auto s = ParseSpanDays("1000 years");
  ASSERT_TRUE(s);
  EXPECT_GT(s->Duration(), base::Duration(0));
  // The bound of 200 years also rules out a small positive result, and at about 6.3e18 nanoseconds
  // it still fits in 64 bits itself.
  EXPECT_GT(ParseSpan("1000 years").value(), 200 * 366 * 24h);
}

// Zero and negative durations are read without complaint here, so a caller that needs a positive
// one has to check for itself.
TEST(Duration, ParseEveryTakesWordsAndDays) {
  struct Case {
    const char* in;
    base::Duration want;
  };
  for (auto c : std::initializer_list<Case>{{"30s", 30s},
                                            {" 5 Minutes ", 5min},
                                            {"2 hours", 2h},
                                            {"1 hr 30 mins", 90min},
                                            {"2d", 48h},
                                            {"1.5 days", 36h},
                                            {"10 seconds", 10s},
                                            {"0", 0s},
                                            {"-5m", -5min}}) {
    SCOPED_TRACE(c.in);
    auto d = ParseEvery(c.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
  // The refusal quotes the text as given, leading space included; the hint with examples is not
  // added for "xd".
  EXPECT_EQ(ParseEvery("xd").error().message(), "\"xd\" is not a duration");
  EXPECT_EQ(ParseEvery(" soon").error().message(),
            "\" soon\" is not a duration (try 30s, 5m, 1h, 2d)");
}

// Uses the largest unit that gives a whole number, so 36h is not written as 1.5d nor 90m as 1.5h.
// Fractions appear only in seconds, from one second up. Zero and negative values give an empty
// string, so their value is lost in writing.
TEST(Duration, EveryWritesForPeople) {
  struct Case {
    base::Duration in;
    const char* want;
  };
  for (auto c : std::initializer_list<Case>{{0s, ""},
                                            {-5s, ""},
                                            {48h, "2d"},
                                            {36h, "36h"},
                                            {90min, "90m"},
                                            {45s, "45s"},
                                            {1500ms, "1.5s"},
                                            {500ms, "500ms"}}) {
    EXPECT_EQ(Every(c.in), c.want);
  }
  EXPECT_EQ(ParseEvery(Every(36h)).value(), 36h);
}

// A bare number is a count of seconds and may be negative, but a negative duration with a unit is
// refused. Writing keeps the smaller units once a larger one is used, so 90 minutes is "1h30m0s".
TEST(Duration, FileFormCountsSecondsAndRefusesNegativeText) {
  EXPECT_EQ(ParseFileDuration("90").value().D(), 90s);
  EXPECT_EQ(ParseFileDuration("-5").value().D(), -5s);
  EXPECT_EQ(ParseFileDuration("2 minutes").value().D(), 2min);
  EXPECT_EQ(ParseFileDuration("2m0s").value().String(), "2m0s");
  EXPECT_FALSE(ParseFileDuration("-5m"));
  EXPECT_FALSE(ParseFileDuration("later"));
  EXPECT_EQ(Duration{20s}.String(), "20s");
  EXPECT_EQ(Duration{90min}.String(), "1h30m0s");
  EXPECT_EQ(Duration{0s}.String(), "0s");
}

// The second argument is used only when the text brings no port of its own. Text with several
// colons and no brackets is taken as a bare IPv6 host, even "a:b:c", and gets brackets; real
// addresses are also put in their shortest lower-case form. An empty host is accepted only with a
// port, as in ":25".
TEST(HostPort, Normalises) {
  struct Case {
    const char* in;
    const char* port;
    const char* want;  // nullptr: refused
  };
  for (auto c : std::initializer_list<Case>{{"mail.example.com", "587", "mail.example.com:587"},
                                            {"192.0.2.1", "53", "192.0.2.1:53"},
                                            {"2001:db8::1", "53", "[2001:db8::1]:53"},
                                            {"2001:DB8:0::1", "53", "[2001:db8::1]:53"},
                                            {"192.0.2.1:5353", "53", "192.0.2.1:5353"},
                                            {"[2001:db8::1]:853", "53", "[2001:db8::1]:853"},
                                            {":25", "587", ":25"},
                                            {"a:b:c", "53", "[a:b:c]:53"},
                                            {"", "53", nullptr},
                                            {"bad host", "53", nullptr},
                                            {"a/b", "53", nullptr}}) {
    SCOPED_TRACE(c.in);
    auto hp = hostPort(c.in, c.port);
    if (c.want == nullptr) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), base::quote(c.in) + " is not a host or host:port");
    } else {
      ASSERT_TRUE(hp) << hp.error().message();
      EXPECT_EQ(*hp, c.want);
    }
  }
}

TEST(Prefix, RefusalsNameTheEntry) {
  for (const char* in : {"10.0.0.0/33", "fe80::1%eth0/64", "host.example", ""}) {
    auto p = parsePrefix(in);
    ASSERT_FALSE(p) << in;
    EXPECT_EQ(p.error().message(), base::quote(in) + " is not an address or a prefix");
  }
  // Bits beyond the prefix length are cleared: /24 keeps three bytes, so the final 77 becomes 0.
  EXPECT_EQ(parsePrefix("192.0.2.77/24")->text(), "192.0.2.0/24");
}

TEST(Lists, SplitListAndCleanSuffix) {
  EXPECT_EQ(splitList(" a, b;c\td\n\n e ,, "), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(splitList("  ").empty());

  struct Case {
    std::string in;
    std::string want;
  };
  // Control characters count as spaces, runs of spaces shrink to one, and an invalid byte becomes
  // U+FFFD. The limit is 60 bytes: 59 letters and a two-byte character make 61, so the whole
  // character goes and 59 remain. The "\xff" literal is split because the b of "byte" would
  // otherwise be read as another hex digit.
  for (const auto& c : std::initializer_list<Case>{
           {"acme   ops", "acme ops"},
           {"  tab\there\r\n", "tab here"},
           {"ops\x7f"
            "team",
            "ops team"},
           {"bad\xff"
            "byte",
            "bad\xEF\xBF\xBD"
            "byte"},
           {"knowledge base", ""},  // contains "edge"
           {"MyBot/1.0", ""},
           {std::string(70, 'a'), std::string(60, 'a')},
           {std::string(59, 'a') + "\xC3\xA9xyz", std::string(59, 'a')},  // never cut a character
           {"   ", ""}}) {
    EXPECT_EQ(cleanSuffix(c.in), c.want) << c.in;
  }
}

// A malformed pattern is an error, distinct from a plain mismatch, so a mistyped pattern cannot
// pass for one that matches nothing. The pattern is checked to its end: "x[" is an error against
// "a" although the x already fails.
TEST(Glob, MatchesLikeAShellWithoutCrossingSlashes) {
  struct Case {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 malformed
  };
  for (auto c : std::initializer_list<Case>{{"backup*", "backup-01", 1},
                                            {"backup*", "backup/01", 0},
                                            {"*test*", "my-test-site", 1},
                                            {"?b", "ab", 1},
                                            {"?b", "/b", 0},
                                            {"[a-c]x", "bx", 1},
                                            {"[^a-c]x", "bx", 0},
                                            {"\\*", "*", 1},
                                            {"a[", "a", -1},
                                            {"x[", "a", -1},  // malformed even when it fails early
                                            {"[]a]", "a", -1},
                                            {"a\\", "a", -1},
                                            {"*", "", 1},
                                            {"", "", 1},
                                            {"", "a", 0}}) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    auto m = globMatch(c.pattern, c.name);
    if (c.want < 0) {
      EXPECT_FALSE(m);
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, c.want == 1);
    }
  }
}

}  // namespace
}  // namespace kestrane::config
