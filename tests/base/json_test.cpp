#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kestrane::base;

namespace {

std::string open(int n, char c = '[') { return std::string(static_cast<size_t>(n), c); }

}  // namespace

// The counter bounds what a reader of the same text could build: it counts brackets outside
// strings, within the first value only, and gives up as soon as the limit is passed.
TEST(JsonDepth, CountsTheFirstValueOutsideStrings) {
  struct {
    std::string name, text;
    int want;
  } cases[] = {
      {"empty", "", 0},
      {"scalar", "42", 0},
      {"literal then brackets", "true" + open(300), 0},
      {"string then brackets", "\"a\"" + open(300), 0},
      {"flat object", R"({"a":1,"b":"x"})", 1},
      {"nested", R"({"a":[{"b":[1]}]})", 4},
      {"brackets in a string", R"({"a":"[[[[{{{{"})", 1},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1},
      {"escaped backslash closes it", R"(["\\", [[1]]])", 3},
      {"leading white space", " \t\r\n[[1]]", 2},
      {"byte order mark", "\xEF\xBB\xBF" + open(5), 5},
      {"what follows the first value", "[1] " + open(300), 1},
      {"never closed", open(40), 40},
      {"stray closer", "]" + open(300), 0},
      {"exactly the limit", open(256) + std::string(256, ']'), 256},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth(c.text), c.want) << c.name;

  // Past the limit the count stops at limit + 1 without reading the rest.
  EXPECT_EQ(json_depth(open(1'000'000), 256), 257);
  EXPECT_EQ(json_depth(open(257, '{'), kMaxJSONDepth), kMaxJSONDepth + 1);
  EXPECT_EQ(json_depth(open(10), 3), 4);
}

// The raw views give each member's and element's text exactly as written, so a reader can keep
// a value byte for byte.
TEST(JsonRaw, MembersAndElementsAsWritten) {
  const std::string text = R"( {"a" : [1, {"x":"]}"}] ,"b\u00e9":"s\"q", "a":{ "k" : 1.50 }} tail)";
  auto m = json_members(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), "{ \"k\" : 1.50 }");  // the later duplicate wins
  EXPECT_EQ(m->at("b\xc3\xa9"), R"("s\"q")");
  EXPECT_EQ(json_value_end(text), text.size() - 5);

  auto e = json_elements(R"([ 1, "a,b" , {"x":[2,3]}, null, true ])");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<std::string_view>{"1", R"("a,b")", R"({"x":[2,3]})", "null", "true"}));
  EXPECT_TRUE(json_elements("[]")->empty());
  EXPECT_FALSE(json_elements("{}"));
  EXPECT_FALSE(json_members("[1]"));

  EXPECT_EQ(json_unquote(R"("a\n\u00e9\ud83d\ude00\/")"), "a\n\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(json_unquote(R"("\ud800")"), "\xef\xbf\xbd");
  EXPECT_FALSE(json_unquote(R"("\x")"));
  EXPECT_FALSE(json_unquote("abc"));
}
