// Packed extras and packed walks: byte-exact forms and round trips.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "store/results/extras.hpp"

namespace kestrane::store {

namespace {

// Takes ints so that bytes above 0x7F can be written without a narrowing error, and appends them
// singly so that 0x00 is kept, where a plain literal would end at it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

}  // namespace

TEST(ResultsExtras, WorkedExampleExtra) {
  auto p = packJSON(R"({"port":443,"ms":12.50,"name":"tcp"})");
  ASSERT_TRUE(p);
  // In the template 0x00 stands where an integer was, and 0x01 plus a byte with the count of
  // decimals where a fraction was. 12.50 leaves 0x01 0x02 and the number 1250, so its trailing
  // zero comes back.
  EXPECT_EQ(p->tpl, std::string("{\"port\":") + '\x00' + ",\"ms\":" + '\x01' + '\x02' +
                        ",\"name\":\"tcp\"}");
  EXPECT_EQ(p->nums, (std::vector<int64_t>{443, 1250}));
  std::string blob;
  putUvarint(blob, 5);
  blob += packNums(p->nums);
  // The numbers are zigzag varints: 443 doubles to 886, written 0xF6 0x06, and 1250 to 2500,
  // written 0xC4 0x13. The leading 5 is an unsigned varint and is not doubled; unpackJSON takes
  // the numbers alone, hence the substr(1).
  EXPECT_EQ(blob, bytes({0x05, 0xF6, 0x06, 0xC4, 0x13}));
  auto back = unpackJSON(p->tpl, blob.substr(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, R"({"port":443,"ms":12.50,"name":"tcp"})");
}

TEST(ResultsExtras, WorkedExampleWalk) {
  std::vector<walkUser> users = {{3, 120, 2, 8192, 10000}, {7, 0, 1, 4097, 0}};
  auto w = packWalk(users);
  ASSERT_TRUE(w);
  // After the leading 0x01 a user is written as the step from the previous id, then its second,
  // fourth, fifth and third values. The fourth and fifth become twice the count of 4096 blocks if
  // they divide evenly, else twice the value plus one: 8192 gives 4, 4097 gives 8195 (0x83 0x40),
  // 10000 gives 20001 (0xA1 0x9C 0x01).
  EXPECT_EQ(*w, bytes({0x01, 0x03, 0x78, 0x04, 0xA1, 0x9C, 0x01, 0x02, 0x04, 0x00, 0x83, 0x40, 0x00,
                       0x01}));
  auto back = unpackWalk(*w);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, users);
}

// Texts that pack, with their expected template and numbers, and that unpack to themselves.
TEST(ResultsExtras, PackRoundTrips) {
  // Eighteen decimals (0x12) still pack; the token with nineteen stays in the template although
  // its digits would fit an int64_t.
  struct Case {
    std::string text;
    std::string tpl;
    std::vector<int64_t> nums;
  } cases[] = {
      {R"({"ms":1.0})", std::string("{\"ms\":") + '\x01' + '\x01' + "}", {10}},
      {R"({"ms":-0.5})", std::string("{\"ms\":") + '\x01' + '\x01' + "}", {-5}},
      {R"({"ms":9223372036854775807})",
       std::string("{\"ms\":") + '\x00' + "}",
       {std::numeric_limits<int64_t>::max()}},
      {R"({"ms":-9223372036854775808})",
       std::string("{\"ms\":") + '\x00' + "}",
       {std::numeric_limits<int64_t>::min()}},
      {R"({"f":0.000000000000000001})", std::string("{\"f\":") + '\x01' + '\x12' + "}", {1}},
      // Numbers inside strings (and escaped quotes before them) are left alone.
      {R"({"a":"x\"12","b":[1,-2,0.25],"c":true})",
       std::string(R"({"a":"x\"12","b":[)") + '\x00' + ',' + '\x00' + ',' + '\x01' + '\x02' +
           "],\"c\":true}",
       {1, -2, 25}},
      {R"({"a":"\\","n":7})", std::string(R"({"a":"\\","n":)") + '\x00' + "}", {7}},
      // A token that is neither integer nor plain fraction is kept beside packed ones.
      {R"({"a":1e5,"b":3,"c":007,"d":-0})",
       std::string("{\"a\":1e5,\"b\":") + '\x00' + ",\"c\":007,\"d\":-0}",
       {3}},
      {R"({"x":0.1234567890123456789,"y":2})",
       std::string("{\"x\":0.1234567890123456789,\"y\":") + '\x00' + "}",
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = packJSON(c.text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tpl, c.tpl);
    EXPECT_EQ(p->nums, c.nums);
    auto back = unpackJSON(p->tpl, packNums(p->nums));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.text);
  }
}

TEST(ResultsExtras, TextsThatStayText) {
  for (std::string text : std::vector<std::string>{
           R"({"ms":-0.0})", R"({"ms":1e3})", R"({"name":"a1 2.5"})",
           R"({"n":9223372036854775808})", R"({"n":01.5})", R"({})",
           std::string("{\"a\":\"") + '\x01' + "\",\"n\":5}", std::string("{\"n\":5}") + '\x00'}) {
    // The last two texts hold a 5 that could be packed, but also a raw 0x01 or 0x00 that unpacking
    // would take for a marker. -0.0 stays because the number 0 would lose its sign.
    EXPECT_FALSE(packJSON(text)) << text;
  }
}

TEST(ResultsExtras, Fractions) {
  struct Case {
    std::string token;
    bool ok;
    int64_t value;
    int decimals;
  } cases[] = {
      {"12.50", true, 1250, 2}, {"0.005", true, 5, 3},  {"-0.5", true, -5, 1},
      {"-0.0", false, 0, 0},    {"01.5", false, 0, 0},  {"1.", false, 0, 0},
      {".5", false, 0, 0},      {"1.5e3", false, 0, 0}, {"12", false, 0, 0},
      {"--1.5", false, 0, 0},   {"1.2.3", false, 0, 0}, {"99999999999999999999.1", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // The value is the token's digits without the point, so 0.005 is 5 with 3 decimals and
    // printing has to put the zeros back.
    auto f = plainFraction(c.token);
    ASSERT_EQ(f.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f->value, c.value);
    EXPECT_EQ(f->decimals, c.decimals);
    EXPECT_EQ(printFraction(f->value, f->decimals), c.token);
  }
  // The minimum has no positive counterpart in int64_t, so printing cannot simply negate the value
  // first.
  EXPECT_EQ(printFraction(std::numeric_limits<int64_t>::min(), 18), "-9.223372036854775808");
}

TEST(ResultsExtras, UnpackRefusesMismatch) {
  std::string tpl = std::string("{\"n\":") + '\x00' + "}";
  std::string one = packNums({5});
  EXPECT_TRUE(unpackJSON(tpl, one));
  struct Case {
    std::string tpl, packed;
  } bad[] = {
      {tpl, one + packNums({1})},              // a number too many
      {tpl, ""},                               // a number missing
      {std::string("{\"n\":") + '\x01', one},  // 0x01 at the very end
      {tpl, bytes({0x80})},                    // truncated varint
      {tpl, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},  // overflow
  };
  // Template and numbers must use each other up exactly. In the overflow case nine 0xFF bytes
  // already give 63 bits, so a tenth byte of 0x02 would set bit 64.
  for (const auto& c : bad) {
    auto r = unpackJSON(c.tpl, c.packed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "packed extra does not fit its template");
    // The error must stay recognisable after a caller has wrapped it with context.
    EXPECT_TRUE(isPackedExtra(r.error().wrap("results 2026-01")));
  }
}

TEST(ResultsExtras, DNSViews) {
  struct Case {
    std::string text;
    bool views;
  } cases[] = {
      {R"({"resolver":{"a":["1.2.3.4"]},"ms":3})", true},
      {R"({"authoritative":{},"n":1})", true},
      {R"({"delegation":{"ns":[]}})", true},
      {R"({"resolver":"8.8.8.8","ms":3})", false},
      {R"( {"resolver":{}})", false},  // a leading blank is not an object start
      {R"({"resolver":{)", false},     // not JSON
      {R"([{"resolver":{}}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(carriesDNSViews(c.text), c.views) << c.text;
}

TEST(ResultsExtras, Walks) {
  EXPECT_EQ(packWalk({}), std::string(1, '\x01'));
  // Ids are stored as steps, so they may repeat but not fall. Negative values are refused too,
  // even -4096, which divides evenly by 4096.
  EXPECT_FALSE(packWalk({{5, 0, 0, 0, 0}, {4, 0, 0, 0, 0}}));
  EXPECT_FALSE(packWalk({{5, -1, 0, 0, 0}}));
  EXPECT_FALSE(packWalk({{5, 0, 0, -4096, 0}}));

  std::vector<walkUser> users = {
      {1, 5, 3, 0, 4096}, {1, 0, 0, 1, 2}, {90000, 1000000, 70000, int64_t{1} << 40, 123456789}};
  auto w = packWalk(users);
  ASSERT_TRUE(w);
  auto back = unpackWalk(*w);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, users);

  auto empty = unpackWalk(std::string(1, '\x01'));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (std::string bad :
       std::vector<std::string>{std::string(), std::string(1, '\x02'), w->substr(0, w->size() - 1),
                                std::string("\x01\x01\x80", 3)}) {
    auto r = unpackWalk(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "packed walk is malformed");
  }
}

TEST(ResultsExtras, Varints) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{-2}, int64_t{63}, int64_t{-64},
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    std::string s;
    putVarint(s, v);
    size_t pos = 0;
    EXPECT_EQ(readVarint(s, &pos), v);
    EXPECT_EQ(pos, s.size());
  }
  std::string z;
  for (int64_t v : {0, -1, 1, -2, 2}) putVarint(z, v);
  // Zigzag interleaves the signs, so small negatives stay short: 63 and -64 are the last values
  // that fit in one byte.
  EXPECT_EQ(z, bytes({0, 1, 2, 3, 4}));
  std::string max;
  putUvarint(max, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(max.size(), 10u);
}

}  // namespace kestrane::store
