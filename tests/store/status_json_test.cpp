// The JSON forms of status pages and publications: optional keys left out, and the readers'
// strict and lenient ways with unknown keys and wrong types.
#include "store/json/status_json.hpp"

#include <gtest/gtest.h>

namespace kestrane::store {
namespace {

using nlohmann::json;

TEST(StatusJSON, OptionalKeysAreLeftOut) {
  StatusComponent bare;
  bare.Kind = "host";
  bare.Ref = 3;
  // Writing the value out and parsing it again compares the content of the text, whatever the
  // order of its keys.
  EXPECT_EQ(json::parse(to_json(bare).dump()), json({{"kind", "host"}, {"ref", 3}}));

  StatusPage p;
  p.ID = 1;
  p.Slug = "main";
  p.Title = "Status";
  p.Sections.push_back(StatusSection{.Title = "", .Description = "", .Items = {bare}});
  const json page = json::parse(to_json(p).dump());
  EXPECT_FALSE(page.contains("description"));
  EXPECT_FALSE(page.contains("owner"));
  // An empty title is still written, while an empty description is left out.
  EXPECT_EQ(page["sections"], json::parse(R"([{"title":"","items":[{"kind":"host","ref":3}]}])"));
  // A time that was not set is written as the first day of year one, not left out.
  EXPECT_EQ(page["created"], "0001-01-01T00:00:00Z");

  PublishedIncident pub;
  pub.ID = 4;
  pub.Title = "t";
  const json pj = json::parse(to_json(pub).dump());
  for (const char* key : {"incident", "show_names", "resolved", "created_by", "updates"}) {
    EXPECT_FALSE(pj.contains(key)) << key;
  }
  // Unlike the optional keys above, an empty list of affected items and a page of 0 are still
  // written.
  EXPECT_EQ(pj["affected"], json::array());
  EXPECT_EQ(pj["page"], 0);
}

TEST(StatusJSON, ReadersStrictAndLenient) {
  struct Case {
    std::string text;
    std::string strict_error;  // empty: reads
    // Applies to the same text read without strictness.
    bool lenient_reads;
  };
  // Unknown keys fail only the strict reader, even when their value is null, while wrong types
  // fail both. The error gives the path to the element, so the second item of the first section is
  // "[0].items[1]". The large number is the highest unsigned 64-bit value and does not fit a
  // signed one. A null title or list is read without error.
  const std::vector<Case> cases = {
      {R"([{"title":"A","items":[{"kind":"host","ref":1,"hide":["ftp"]}]}])", "", true},
      {R"([{"title":"A","extra":1}])", "[0]: unknown field \"extra\"", true},
      {R"([{"items":[{"kind":"host","ref":1},{"kind":"host","ref":1,"x":null}]}])",
       "[0].items[1]: unknown field \"x\"", true},
      {R"([{"items":[{"kind":"host","ref":1.5}]}])",
       "[0].items[0]: field \"ref\": an integer is expected", false},
      {R"([{"items":[{"kind":"host","ref":18446744073709551615}]}])",
       "[0].items[0]: field \"ref\": an integer is expected", false},
      {R"([{"items":{"kind":"host"}}])", "[0].items: a list is expected, not object", false},
      {R"([{"title":null,"items":null}])", "", true},
      {R"([7])", "[0]: an object is expected, not number", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json v = json::parse(c.text);
    auto strict = sectionsFromJSON(v, true);
    if (c.strict_error.empty()) {
      EXPECT_TRUE(strict) << strict.error().message();
    } else {
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().message(), c.strict_error);
      EXPECT_TRUE(strict.error().is(base::ErrKind::invalid));
    }
    // The lenient reader is checked for success alone, not for its message.
    EXPECT_EQ(sectionsFromJSON(v, false).has_value(), c.lenient_reads);
  }
  auto a = affectedFromJSON(json::parse(R"([{"kind":"site","ref":2}])"), true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at(0).Kind, "site");
  EXPECT_EQ(a->at(0).Ref, 2);
}

}  // namespace
}  // namespace kestrane::store
