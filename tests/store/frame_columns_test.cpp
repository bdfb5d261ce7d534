/*
 * Checks the store frame's pure helpers against tables of inputs and exact outputs: lists and maps
 * written as JSON column text and read back, database errors turned into store errors, names
 * matched against patterns, and times converted. No database is opened; the errors are built by
 * hand from message texts. The checks in the loops use EXPECT, so a bad row is reported and the
 * rows after it still run.
 */
#include <gtest/gtest.h>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/patterns.hpp"

namespace kestrane::store {
namespace {

using base::ErrKind;
using base::Error;
using Strings = std::vector<std::string>;
using Ints = std::vector<std::int64_t>;

TEST(Columns, JsonText) {
  EXPECT_EQ(jsonText(Strings{}), "[]");
  EXPECT_EQ(jsonText(Ints{}), "[]");
  EXPECT_EQ(jsonText(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(jsonText(RawJSON{""}), "{}");
  // Non-empty raw JSON passes through byte for byte: the space stays and "b" stays ahead of "a".
  // Only the empty value is replaced, by an empty object.
  EXPECT_EQ(jsonText(RawJSON{R"({"b":1, "a":2})"}), R"({"b":1, "a":2})");
  EXPECT_EQ(jsonText(Strings{"a", "b\"c"}), R"(["a","b\"c"])");
  EXPECT_EQ(jsonText(Ints{3, -7}), "[3,-7]");
  EXPECT_EQ(jsonText(std::map<std::string, std::int64_t>{{"x", 1}}), R"({"x":1})");
  // Bytes that are not UTF-8 do not make the value unencodable.
  EXPECT_EQ(jsonText(Strings{"\xff"}), "[\"\xEF\xBF\xBD\"]");
  // An empty tag list is stored as empty text, where jsonText gives "[]".
  EXPECT_EQ(tagList(Strings{}), "");
  EXPECT_EQ(tagList(Strings{"web"}), R"(["web"])");
}

TEST(Columns, DecodingNeverFails) {
  struct Case {
    const char* text;
    Strings strings;
    Ints ints;
  };
  // Text that is not an array decodes to an empty list. Inside an array the length is kept and an
  // element of the wrong type becomes "" or 0, so ["a", 1] gives {"a", ""} and {0, 1}. The number
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading integers through a double
  // would fail here.
  const Case cases[] = {
      {"", {}, {}},
      {"[]", {}, {}},
      {"null", {}, {}},
      {"not json", {}, {}},
      {"{\"a\":1}", {}, {}},
      {R"(["a","b"])", {"a", "b"}, {0, 0}},
      {"[1, 2, 9007199254740993]", {"", "", ""}, {1, 2, 9007199254740993}},
      {R"(["a", 1])", {"a", ""}, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strings_(c.text), c.strings) << c.text;
    EXPECT_EQ(ints_(c.text), c.ints) << c.text;
  }
  EXPECT_EQ(lower("  Web-01.Example.COM \n"), "web-01.example.com");
}

TEST(Errors, MapErr) {
  struct Case {
    Error in;
    ErrKind kind;
    std::string text;
  };
  // Missing rows and broken foreign keys both end as not_found, but with different texts. A closed
  // database keeps its kind, so callers can still tell it apart.
  const Case cases[] = {
      {Error(ErrKind::no_rows, "sql: no rows in result set"), ErrKind::not_found,
       "token: not found"},
      {Error::msg("UNIQUE constraint failed: tokens.hash"), ErrKind::conflict, "token: conflict"},
      {Error::msg("FOREIGN KEY constraint failed"), ErrKind::not_found,
       "token: references something that does not exist: not found"},
      {Error::msg("database is locked"), ErrKind::other, "token: database is locked"},
      {Error(ErrKind::closed, "sql: database is closed"), ErrKind::closed,
       "token: sql: database is closed"},
  };
  for (const Case& c : cases) {
    Error out = mapErr("token", c.in);
    EXPECT_EQ(out.kind(), c.kind) << c.in.message();
    EXPECT_EQ(out.message(), c.text);
  }
  EXPECT_TRUE(isUnique(Error::msg("x: UNIQUE constraint failed: a.b")));
  EXPECT_FALSE(isUnique(Error::msg("FOREIGN KEY constraint failed")));
  EXPECT_TRUE(isFK(Error::msg("FOREIGN KEY constraint failed")));

  base::Result<int> fine = 3;
  EXPECT_EQ(*mapErr("user #3", fine), 3);
  base::Result<int> missing = base::fail(Error(ErrKind::no_rows, "no rows"));
  EXPECT_EQ(mapErr("user #3", missing).error().message(), "user #3: not found");
}

TEST(Patterns, Accepts) {
  struct Case {
    const char* text;
    bool key_path, domain, slug;
  };
  const Case cases[] = {
      {"disk", true, false, true},
      {"disk.root_fs", true, true, false},
      {"disk..root", false, false, false},
      {"Disk.root", false, false, false},
      {"example.com", true, true, false},
      {"_dmarc.example.com", false, true, false},
      {"a-b.example-1.com", false, true, false},
      {"-a.example.com", false, false, false},
      {"a-.example.com", false, false, false},
      {"status-page-2", false, false, true},
      {"status--page", false, false, false},
      {"example.com\n", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isKeyPath(c.text), c.key_path) << c.text;
    EXPECT_EQ(isDomain(c.text), c.domain) << c.text;
    EXPECT_EQ(isSlug(c.text), c.slug) << c.text;
  }
}

TEST(Times, ZeroTimeIsZero) {
  // A default Time and Unix second 0 count as the same zero time, so a column holding 0 reads back
  // as a time that is_zero accepts.
  EXPECT_EQ(base::to_unix(base::Time{}), 0);
  EXPECT_TRUE(base::is_zero(base::from_unix(0)));
  EXPECT_EQ(base::to_millis(base::from_millis(1700000000123)), 1700000000123);
}

}  // namespace
}  // namespace kestrane::store
