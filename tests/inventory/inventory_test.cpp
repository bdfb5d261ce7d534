// The inventory document: read leniently (unknown keys ignored, every key optional, wrong
// types refused with their place), written with the empty fields left out.
#include "inventory/inventory.hpp"

#include <gtest/gtest.h>

namespace kestrane::inventory {
namespace {

using json = nlohmann::json;

// Takes a document through FromJSON, ToJSON and FromJSON again, comparing the text and then the
// value, so a field lost or renamed on the way shows up. The second test feeds FromJSON one wrong
// value at a time and checks the path and the kind of the error. The tests share no state, and
// either can run alone.
TEST(Inventory, ReadsWhatItWritesAndLeavesEmptyFieldsOut) {
  // The keys extra and unknown are dropped on reading, not carried along to the output. The
  // base_domain_id of 0 counts as empty, so it is missing after writing, while the 7 on the second
  // domain is kept.
  const json doc = json::parse(R"({
    "source": "plesk", "collected": "connector", "problems": ["one"], "extra": {"x": 1},
    "clients": [{"id": 3, "login": "bob", "type": "customer", "status": 16,
                 "owner_login": "admin", "domains": [7, 8], "unknown": true}],
    "domains": [{"id": 7, "name": "b\u00e9.test", "ascii_name": "xn--b-9fa.test",
                 "base_domain_id": 0, "client_id": 3, "plan_addons": ["mail"],
                 "addresses": ["192.0.2.1"],
                 "aliases": [{"id": 1, "name": "alias.test", "web": true}]},
                {"id": 8, "name": "sub.b.test", "base_domain_id": 7}]
  })");
  auto inv = FromJSON(doc);
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->Source, "plesk");
  ASSERT_EQ(inv->Clients.size(), 1u);
  EXPECT_EQ(inv->Clients[0].Domains, (std::vector<std::int64_t>{7, 8}));
  ASSERT_EQ(inv->Domains.size(), 2u);
  EXPECT_TRUE(inv->Domains[0].Aliases.at(0).Web);
  EXPECT_EQ(inv->Domains[1].BaseDomainID, 7);

  const auto back = ToJSON(*inv);
  // The whole text is compared, so the order of the keys counts too: source comes before
  // collected.
  EXPECT_EQ(back.dump(),
            R"({"source":"plesk","collected":"connector","problems":["one"],)"
            R"("clients":[{"id":3,"login":"bob","type":"customer","status":16,)"
            R"("owner_login":"admin","domains":[7,8]}],)"
            R"("domains":[{"id":7,"name":"bé.test","ascii_name":"xn--b-9fa.test","client_id":3,)"
            R"("plan_addons":["mail"],"addresses":["192.0.2.1"],)"
            R"("aliases":[{"id":1,"name":"alias.test","web":true}]},)"
            R"({"id":8,"name":"sub.b.test","base_domain_id":7}]})");
  auto again = FromJSON(json::parse(back.dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(ToJSON(*again), back);

  // Source is written even when empty, and a null document reads without an error.
  EXPECT_EQ(ToJSON(Inventory{}).dump(), R"({"source":""})");
  EXPECT_TRUE(FromJSON(nullptr));
}

TEST(Inventory, WrongTypesAreRefusedWithTheirPlace) {
  // A place joins names with dots and counts list entries from 0: domains[1] is named because the
  // empty object before it is valid. 18446744073709551615 is 2^64 - 1, which fits an unsigned
  // 64-bit number but not a signed one.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "inventory: an object is expected, not array"},
      {R"({"source": 1})", "source: a string is expected, not number"},
      {R"({"clients": {}})", "clients: a list is expected, not object"},
      {R"({"clients": [{"id": 1.5}]})",
       "clients[0].id: a whole number within 64 bits is expected, not number"},
      {R"({"clients": [{"id": 18446744073709551615}]})",
       "clients[0].id: a whole number within 64 bits is expected, not number"},
      {R"({"domains": [{}, {"aliases": [{"web": "yes"}]}]})",
       "domains[1].aliases[0].web: a boolean is expected, not string"},
      {R"({"domains": [{"addresses": [1]}]})",
       "domains[0].addresses[0]: a string is expected, not number"},
  };
  for (const auto& [text, want] : cases) {
    auto inv = FromJSON(json::parse(text));
    ASSERT_FALSE(inv) << text;
    EXPECT_EQ(inv.error().message(), want);
    EXPECT_TRUE(inv.error().is(base::ErrKind::invalid));
  }
}

}  // namespace
}  // namespace kestrane::inventory
