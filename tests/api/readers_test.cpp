// How handlers read bodies, query parameters and ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/time.hpp"

namespace kestrane::api {
namespace {

using namespace std::chrono_literals;

// Calls the request readers directly on requests built in memory, with no server or router
// between, and compares what they return. They fail in two ways: decode and queryTime return an
// error of kind invalid, while queryBool, queryInt64, sinceParam and queryID fall back to false, 0
// or nullopt and report nothing. Most checks are rows of a table, traced by their input, so a new
// edge case is usually one more row.
http::Request withBody(std::string body) {
  http::Request r("POST", "/api/v1/x");
  r.set_body(std::move(body));
  return r;
}

// The list decode checks a body against: a name outside it is refused, and so is a value of
// another type. A field may be left out, and null passes for the string field.
const Field kFields[] = {
    {"name", Field::Type::string},
    {"n", Field::Type::integer},
    {"on", Field::Type::boolean},
    {"tags", Field::Type::array},
};

TEST(Decode, Table) {
  struct Case {
    std::string body;
    std::string error;  // prefix of the 400 message; "" = accepted
  };
  // The body that is a lone quoted 0xFF byte must fail as a parse error, not as "a JSON object is
  // expected": invalid UTF-8 is caught before the type of the value is looked at.
  const std::vector<Case> cases = {
      {R"({"name":"a","n":3,"on":true,"tags":["x"]})", ""},
      {R"({"name":null})", ""},
      {R"({"name":"a"} trailing words are not read)", ""},
      {"", "body: parse error"},
      {"   ", "body: parse error"},
      {R"({"name":)", "body: parse error"},
      {R"({"nam":"a"})", "body: unknown field \"nam\""},
      {R"({"n":"3"})", "body: field \"n\": a integer is expected, not string"},
      {R"({"n":1.5})", "body: field \"n\": a integer is expected"},
      {R"(["name"])", "body: a JSON object is expected, not array"},
      {"\"\xff\"", "body: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode(withBody(c.body), kFields);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrKind::invalid));
    // Cut to the expected length, so a row can stop at "parse error" and leave out the details
    // that follow.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
  }
  // A refusal never quotes what the body carried: a secret before the fault stays unsaid.
  for (const std::string body :
       {"{\"name\":\"s3cret\x01\"}", "{\"name\":\"s3cret", "{\"name\":s3cret}"}) {
    SCOPED_TRACE(body);
    // These bodies break after the secret has begun: a raw control character, a missing closing
    // quote, a bare word. The JSON library's own messages quote the last text read, so passing
    // them on unchanged would leak it.
    auto r = decode(withBody(body), kFields);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  }
}

TEST(Decode, SizeLimitAndDepth) {
  std::string big = "{\"name\":\"" + std::string(kBodyLimit, 'a') + "\"}";
  // Two quotes and kBodyLimit - 2 letters make exactly kBodyLimit bytes. It is a bare string,
  // which passes here because an empty field list does not demand an object.
  std::string at_limit = "\"" + std::string(kBodyLimit - 2, 'a') + "\"";
  EXPECT_TRUE(decode(withBody(at_limit), {}));
  // The extra byte is a trailing blank, harmless to the parser, so the size alone can cause this
  // refusal.
  std::string over = at_limit + " ";
  auto r = decode(withBody(over), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("body: "));
  // Well formed and with a known field, but 11 bytes over the limit: 9 before the letters and 2
  // after.
  EXPECT_FALSE(decode(withBody(big), kFields));

  // Nesting thousands deep is refused before it is parsed, at the top or inside a field of
  // the right type (where it used to pass and end the process when the value was printed);
  // 256 levels are read, and what follows the first value is not looked at.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string body;
    std::string error;  // "" = accepted
  };
  // The outer object counts as a level: 255 arrays inside "tags" make 256 and pass, 256 make 257
  // and are refused. Brackets inside a string do not count.
  const std::vector<Case> cases = {
      {nested(200000), "body: nested deeper than 256 levels"},
      {R"({"tags":)" + nested(1000000) + "}", "body: nested deeper than 256 levels"},
      {R"({"tags":)" + nested(256) + "}", "body: nested deeper than 256 levels"},
      {R"({"tags":)" + nested(255) + "}", ""},
      {R"({"name":")" + std::string(100000, '[') + R"("})", ""},
      {R"({"name":"a"} )" + std::string(100000, '['), ""},
  };
  for (const auto& c : cases) {
    // The longest body is over two million characters, so the trace shows just its start.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto d = decode(withBody(c.body), kFields);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << d.error().message();
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(base::ErrKind::invalid));
    EXPECT_EQ(d.error().message(), c.error);
  }
}

// The query goes in as written, so callers encode special characters themselves: %20 for a blank,
// %2B for a plus.
http::Request withQuery(std::string q) { return http::Request("GET", "/api/v1/x?" + q); }

TEST(QueryTime, Table) {
  // A fixed clock makes relative values exact: -1h30m is 1'750'000'000 - 5'400 = 1'749'994'600.
  const base::Time now = base::from_unix(1'750'000'000);
  struct Case {
    std::string value;
    std::optional<base::Time> want;  // nullopt: refused
  };
  // An empty or blank value is accepted and gives the zero Time, which is not the same as nullopt.
  // Plain numbers above 10^12 are milliseconds. The range is checked after the offset is applied:
  // 23:30 at -01:00 on the last day of 2261 is already 2262 in UTC. -2562047h is the longest
  // whole-hour span that fits 64-bit nanoseconds, and it lands in 1733.
  const std::vector<Case> cases = {
      {"", base::Time{}},
      {"%20%20", base::Time{}},
      {"2024-05-01", base::from_unix(1'714'521'600)},
      {"2024-02-30", std::nullopt},
      {"2024-05-01T10:00:00Z", base::from_unix(1'714'557'600)},
      {"2024-05-01T12:00:00.5%2B02:00", base::from_unix(1'714'557'600) + 500ms},
      {"2024-05-01T10:00Z", std::nullopt},
      {"1714557600", base::from_unix(1'714'557'600)},
      {"1714557600000", base::from_unix(1'714'557'600)},
      // 10^12 itself is seconds, beyond what the clock holds (the year 2262): refused.
      {"1000000000000", std::nullopt},
      {"1000000000001", base::from_millis(1'000'000'000'001)},
      {"-60", base::from_unix(-60)},
      {"-24h", now - 24h},
      {"-1h30m", now - 90min},
      {"%20-90s%20", now - 90s},
      {"-1d", std::nullopt},
      {"yesterday", std::nullopt},
      {"99999999999999999", std::nullopt},
      // Only the whole years the nanosecond clock holds, in every form: nothing wraps.
      {"1678-01-01T00:00:00Z", base::from_unix(-9'214'560'000)},
      {"2261-12-31T23:59:59Z", base::from_unix(9'214'646'399)},
      {"2261-12-31", base::from_unix(9'214'560'000)},
      {"9999-01-01T00:00:00Z", std::nullopt},
      {"9999-01-01", std::nullopt},
      {"2262-04-11T23:00:00Z", std::nullopt},
      {"2261-12-31T23:30:00-01:00", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"-9214560001", std::nullopt},
      {"9214646400", std::nullopt},
      {"9214646400000", std::nullopt},
      {"-2562047h", now - 2562047h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto t = queryTime(withQuery("since=" + c.value), "since", now);
    if (!c.want) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().is(base::ErrKind::invalid));
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, *c.want);
  }
  // Two different refusals, both opening with the parameter's name: text that has no known form,
  // and a readable date out of range. Days are not a unit here, though sinceParam takes them.
  auto refused = queryTime(withQuery("since=-1d"), "since", now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "since: \"-1d\" is not a time (RFC 3339, a date, a unix time or -24h)");
  auto far = queryTime(withQuery("until=9999-01-01"), "until", now);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "until: \"9999-01-01\" is outside the years 1678 to 2261");
}

TEST(QueryReaders, BoolsIntsSinceAndIDs) {
  for (const char* yes : {"1", "true", "TRUE", "Yes"}) {
    EXPECT_TRUE(queryBool(withQuery(std::string("b=") + yes), "b")) << yes;
  }
  // The words match in any case but are not trimmed, so an encoded blank before "true" makes it
  // false.
  for (const char* no : {"0", "on", "%20true", "", "no"}) {
    EXPECT_FALSE(queryBool(withQuery(std::string("b=") + no), "b")) << no;
  }
  EXPECT_FALSE(queryBool(withQuery("x=1"), "b"));
  // With a repeated parameter the first value counts.
  EXPECT_TRUE(queryBool(withQuery("b=yes&b=no"), "b"));

  EXPECT_EQ(queryInt64(withQuery("n=42"), "n"), 42);
  EXPECT_EQ(queryInt64(withQuery("n=-7"), "n"), -7);
  EXPECT_EQ(queryInt64(withQuery("n=%2B7"), "n"), 7);
  // The whole value must be a number: "7x" gives 0, not 7. A number too large is clamped to the
  // nearest 64-bit limit instead of becoming 0.
  EXPECT_EQ(queryInt64(withQuery("n=7x"), "n"), 0);
  EXPECT_EQ(queryInt64(withQuery("n="), "n"), 0);
  EXPECT_EQ(queryInt64(withQuery("n=-"), "n"), 0);
  EXPECT_EQ(queryInt64(withQuery("n=99999999999999999999"), "n"), INT64_MAX);
  EXPECT_EQ(queryInt64(withQuery("n=-99999999999999999999"), "n"), INT64_MIN);

  struct SinceCase {
    std::string v;
    std::optional<base::Duration> want;
  };
  // One leading minus is dropped, so -6h and 6h mean the same span, and a day is 24 hours. A zero
  // span gives nullopt, just like unreadable text.
  const std::vector<SinceCase> since = {
      {"-6h", 6h}, {"6h", 6h},  {"90m", 90min}, {"7d", 7 * 24h}, {"-7d", 7 * 24h},
      {"0d", {}},  {"-0s", {}}, {"1w", {}},     {"", {}},        {"d", {}},
      {"-", {}},   {"x7d", {}}, {"--6h", {}},
  };
  for (const auto& c : since) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(sinceParam(withQuery("since=" + c.v)), c.want);
  }

  // Sets the path value by hand, as no router has matched the request.
  auto id = [](std::string v) {
    http::Request r("GET", "/x");
    r.set_path_value("id", std::move(v));
    return queryID(r);
  };
  // Digits alone are accepted, so signs and blanks give 0, while leading zeros are harmless.
  // Overflow also gives 0 here, where queryInt64 clamps: a clamped id would name a record nobody
  // asked for.
  EXPECT_EQ(id("42"), 42);
  EXPECT_EQ(id("007"), 7);
  EXPECT_EQ(id(""), 0);
  EXPECT_EQ(id("+4"), 0);
  EXPECT_EQ(id("-4"), 0);
  EXPECT_EQ(id("4 "), 0);
  EXPECT_EQ(id("4a"), 0);
  EXPECT_EQ(id("\xd9\xa4"), 0);  // an Arabic-Indic digit
  EXPECT_EQ(id("99999999999999999999"), 0);
}

}  // namespace
}  // namespace kestrane::api
