/*
 * Pins down the exact results of the base helpers: wrapping errors, quoting, cutting and replacing
 * text, printing durations, converting times, ending contexts and formatting log lines. Where many
 * inputs matter they are rows of a table run through one loop, so a new case is a new row. The
 * tests share no state and can run in any order. The context tests wait in real time, and one of
 * them ends its context from a second thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

using namespace kestrane::base;
using namespace std::chrono_literals;

// A wrap goes in front of the text so far, so the last one added reads first, while the kind stays
// as it was created.
TEST(Error, WrapKeepsKind) {
  Error e = Error::NotFound().wrap("token").wrap("api");
  EXPECT_TRUE(e.is(ErrKind::not_found));
  EXPECT_EQ(e.message(), "api: token: not found");
  Result<int> r = fail(Error::Conflict().wrap("host \"a\""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host \"a\": conflict");
}

TEST(Text, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", "\"\\xff\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Below a second one unit carries the whole value, with a fraction if needed. From a minute up the
// smaller units follow even when zero, so 1h gives 1h0m0s, and 123500ms is 123.5 seconds, hence
// 2m3.5s.
TEST(Text, DurationText) {
  struct {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {1234ms, "1.234s"},
      {123500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-250ms, "-250ms"},
      {30s, "30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want);
}

TEST(Text, LowerTrimSplit) {
  EXPECT_EQ(lower("  Web-01.Example.COM \n"), "web-01.example.com");
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Left without a value, so it may be read only after a parse that reported success.
  int64_t v;
  EXPECT_TRUE(parse_int("-42", &v));
  EXPECT_EQ(v, -42);
  EXPECT_FALSE(parse_int("4x", &v));
  EXPECT_FALSE(parse_int("", &v));
}

// The zero Time is the Unix epoch itself, so is_zero cannot tell 1970-01-01T00:00:00Z from a time
// that was not set.
TEST(Time, UnixAndMillis) {
  EXPECT_EQ(to_unix(Time{}), 0);
  EXPECT_TRUE(is_zero(from_unix(0)));
  EXPECT_EQ(to_unix(from_unix(1700000000)), 1700000000);
  EXPECT_EQ(to_millis(from_millis(1700000000123)), 1700000000123);
  EXPECT_EQ(rfc3339(from_unix(0) + 1h), "1970-01-01T01:00:00Z");
  EXPECT_EQ(rfc3339(from_millis(1700000000120), true), "2023-11-14T22:13:20.12Z");
  // The offset is taken off: 23:13:20.5 at +01:00 is 22:13:20.5 in UTC, which is 1700000000500 ms.
  auto t = parse_rfc3339("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(to_millis(*t), 1700000000500);
  EXPECT_FALSE(parse_rfc3339("2023-11-14 23:13:20Z"));
  EXPECT_FALSE(parse_rfc3339("2023-02-30T00:00:00Z"));
}

TEST(Time, CalendarTimesBeyondTheClock) {
  // A person's time outside the whole years the clock holds is refused; a peer's is held at
  // the nearer end. Before, these wrapped: 9999 read as 1816, 1600 as 2184.
  const Time first = from_unix(-9'214'560'000);                              // 1678-01-01
  const Time last = from_unix(9'214'646'400) - std::chrono::nanoseconds(1);  // end of 2261
  struct Case {
    std::string text;
    // Wanted results of the call without a mode and of the call with Beyond::hold; they agree
    // inside the range.
    std::optional<Time> refused, held;
  };
  // The bounds are whole years, so 2262-04-11T23:47:16Z is out of range although a 64-bit
  // nanosecond count still reaches it. The range is checked after the offset: 00:30 at +01:00 on
  // 1678-01-01 is 23:30 UTC on the last day of 1677.
  const std::vector<Case> cases = {
      {"1678-01-01T00:00:00Z", first, first},
      {"2261-12-31T23:59:59.999999999Z", last, last},
      {"2262-01-01T00:00:00Z", std::nullopt, last},
      {"2262-04-11T23:47:16Z", std::nullopt, last},
      {"9999-12-31T23:59:59Z", std::nullopt, last},
      {"1677-12-31T23:59:59Z", std::nullopt, first},
      {"0001-01-01T00:00:00Z", std::nullopt, first},
      {"1678-01-01T00:30:00+01:00", std::nullopt, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.refused);
    EXPECT_EQ(parse_rfc3339(c.text, Beyond::hold), c.held);
  }
  // tm counts years from 1900 and months from 0, so month 11 is December.
  std::tm tm{};
  tm.tm_year = 9999 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  EXPECT_EQ(civil_time(tm, Beyond::hold), last);
  EXPECT_FALSE(civil_time(tm, Beyond::refuse));
  tm.tm_year = 2024 - 1900;
  EXPECT_EQ(civil_time(tm, Beyond::refuse), parse_rfc3339("2024-12-31T00:00:00Z"));
  // The nanoseconds may be negative and exceed a second: 1 s less 1.5 s is -500 ms.
  EXPECT_EQ(time_of(1, -1'500'000'000, Beyond::refuse), from_millis(-500));
}

TEST(Text, CutText) {
  EXPECT_EQ(cut_text("short"), "short");
  EXPECT_EQ(cut_text(std::string(300, 'a')), std::string(300, 'a'));
  const std::string cut = cut_text(std::string(4 << 20, 'a'));
  EXPECT_EQ(cut.size(), kPeerTextMax);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  // Never through a character: "é" is two bytes, and the cut falls inside one.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  // The mark counts towards the limit: its 3 bytes leave 7 of the 10, which hold three two-byte
  // characters, and the result is 9 bytes long.
  const std::string c2 = cut_text(accents, 10);
  EXPECT_EQ(c2, "\u00e9\u00e9\u00e9\u2026");
}

// What is put in is never read again: a mark that holds the text it replaces ("k" scrubbed to
// "<key>") ends, and so does one that is the text itself or grows it.
TEST(Text, ReplaceAllReadsEachByteOnce) {
  struct Case {
    std::string text, what, with, want;
  };
  // Matches are taken from the left without overlap, so "aaa" with "aa" gives "ba", and an empty
  // search text changes nothing. In the "key>" row the inserted "<key>" itself ends in the
  // searched text, which a second look would match again.
  const Case cases[] = {
      {"plesk: bad key k", "k", "<key>", "ples<key>: bad <key>ey <key>"},
      {"<key> and <key>", "<key>", "<key>", "<key> and <key>"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "x", "abc"},
      {"", "k", "<key>", ""},
      {"ab", "abc", "x", "ab"},
      {"whole", "whole", "", ""},
      {std::string("a\0b\xff", 4) + "a", std::string("\0b\xff", 3), "<key>", "a<key>a"},
      {"key>key>", "key>", "<key>", "<key><key>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.text) + " " + quote(c.what));
    EXPECT_EQ(replace_all(c.text, c.what, c.with), c.want);
  }
  const std::string many(1 << 16, 'k');
  const std::string out = replace_all(many, "k", "<key>");
  EXPECT_EQ(out.size(), many.size() * 5);
  EXPECT_TRUE(out.starts_with("<key><key>"));
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto root = Context::background();
  auto child = root.with_cancel();
  // An hour is far beyond the test's run, so the grandchild can end only through its parent, and
  // its error must be canceled, not deadline.
  auto grandchild = child.with_timeout(1h);
  EXPECT_FALSE(grandchild.done());
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(ErrKind::canceled));
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineAndSleep) {
  auto c = Context::background().with_timeout(20ms);
  EXPECT_TRUE(c.sleep_for(10s));
  EXPECT_TRUE(c.err().is(ErrKind::deadline));
  auto d = Context::background().with_cancel();
  // Declared after d, so it is joined before the context it refers to goes away.
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    d.cancel();
  });
  EXPECT_TRUE(d.sleep_for(10s));
}

TEST(Log, Format) {
  std::string line = Logger::format(
      from_unix(0), Level::warn, "listening",
      {{"addr", "127.0.0.1:17460"}, {"err", ""}, {"n", 3}, {"note", "a b"}, {"eq", "x=y"}});
  // Compared from the level on, because the epoch falls in 1969 or 1970 depending on the time
  // zone; the time is checked only for its leading 19.
  auto pos = line.find(" level=");
  ASSERT_NE(pos, std::string::npos);
  EXPECT_EQ(line.substr(pos),
            " level=WARN msg=listening addr=127.0.0.1:17460 err=\"\" n=3 note=\"a b\" eq=\"x=y\"");
  EXPECT_TRUE(line.starts_with("time=19"));
  std::vector<std::string> got;
  // The sink gets a view, so the line is copied into got, which is declared first and outlives the
  // logger.
  Logger l([&](std::string_view s) { got.emplace_back(s); });
  l.debug("hidden");
  l.info("shown");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("msg=shown"), std::string::npos);
}
