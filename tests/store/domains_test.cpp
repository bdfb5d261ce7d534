/*
 * Checks that a domain name leads to one row with one lasting id, however the name is spelled and
 * however many callers ask for it at once. EnsureDomain makes or finds the row, and DomainByName
 * and DomainByID read it back. Sites are written with plain SQL around these calls, because
 * whether a site exists before or after the domain's row decides if the two are linked.
 */
#include "store/inventory/domains.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

class Domains_ : public InventoryStore {};

TEST_F(Domains_, EnsureFindsOrMakesOneRow) {
  exec("INSERT INTO sites (id, domain, created) VALUES (4, 'shop.example', 1)");
  auto linked = EnsureDomain(*s_, " Shop.Example ", unix_time(10));
  ASSERT_TRUE(linked) << linked.error().message();
  // Another spelling finds the same row, and the creation time checked below stays at 10 from the
  // first call.
  EXPECT_EQ(*EnsureDomain(*s_, "SHOP.EXAMPLE", unix_time(20)), *linked);
  EXPECT_EQ(num("SELECT COUNT(*) FROM domains"), 1);

  auto d = DomainByName(*s_, "Shop.Example");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "shop.example");
  EXPECT_EQ(d->Site, 4);
  EXPECT_EQ(d->Created, unix_time(10));
  EXPECT_TRUE(d->Registrar.empty());
  EXPECT_TRUE(base::is_zero(d->Expires));
  EXPECT_TRUE(d->Nameservers.empty());
  EXPECT_FALSE(d->DNSSEC);
  EXPECT_TRUE(base::is_zero(d->LastRDAP));

  // A name without a site stays without one when the site comes later.
  auto bare = EnsureDomain(*s_, "later.example", unix_time(10));
  ASSERT_TRUE(bare);
  exec("INSERT INTO sites (domain, created) VALUES ('later.example', 1)");
  EXPECT_EQ(DomainByID(*s_, *bare)->Site, 0);

  // Purging the site empties the link but keeps the id.
  exec("DELETE FROM sites WHERE id = 4");
  EXPECT_EQ(DomainByID(*s_, *linked)->Site, 0);

  EXPECT_EQ(DomainByID(*s_, 999).error().message(), "domain #999: not found");
  // The message repeats the name as the caller wrote it, not the lower-case form used for stored
  // names.
  EXPECT_EQ(DomainByName(*s_, "Nope.Example").error().message(), "domain Nope.Example: not found");
}

TEST_F(Domains_, ConcurrentEnsureGivesOneId) {
  constexpr int kCallers = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race" + std::to_string(round) + ".example";
    // Each thread writes only its own element, so no lock is needed. A failed call leaves -1.
    std::vector<std::int64_t> ids(kCallers, -1);
    {
      // The jthreads join when this vector goes out of scope, so ids is read only after every
      // caller has finished.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          auto r = EnsureDomain(*s_, name, unix_time(1));
          ids[static_cast<std::size_t>(i)] = r ? *r : -1;
        });
      }
    }
    for (std::int64_t id : ids) EXPECT_EQ(id, ids.front());
    // Without this check, eight failures would pass as equal, all being -1.
    EXPECT_GT(ids.front(), 0);
    EXPECT_EQ(num("SELECT COUNT(*) FROM domains WHERE name = '" + name + "'"), 1);
  }
}

}  // namespace
}  // namespace kestrane::store::testing
