// A small estate for the history records' tests: two customers, each with a site on its own
// host and a monitor on its own target, plus a target no monitor names, and helpers that put
// rows straight into the history file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {

class HistoryTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (HasFatalFailure()) return;
    custA = customer("Alpha");
    custB = customer("Beta");
    host1 = seed_host("web1");
    host2 = seed_host("web2");
    siteA = site("a.example", custA);
    siteB = site("b.example", custB);
    place(siteA, host1);
    place(siteB, host2);
    targetA = target("https://a.example/");
    targetB = target("https://b.example/");
    targetX = target("https://x.example/");
    monA = monitor(targetA, siteA);
    monB = monitor(targetB, siteB);
  }

  std::int64_t target(const std::string& key) { return seed_target(key); }
  std::int64_t monitor(std::int64_t target, std::int64_t site) {
    return seed_monitor(target, site, 0, 60, 30);
  }

  // Runs one statement in its own history-file write and answers the new row id.
  template <class... A>
  std::int64_t hinsert(std::string_view sql, const A&... args) {
    auto r = st().history().write([&](Tx& tx) -> base::Result<std::int64_t> {
      auto e = tx.exec(sql, args...);
      if (!e) return base::fail(e.error());
      return e->last_id;
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : 0;
  }
  // The first column of a one-row query on the history file.
  template <class T, class... A>
  T hvalue(std::string_view sql, const A&... args) {
    auto r = st().history().db().query(sql, args...).template one<T>();
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : T{};
  }
  std::int64_t count(std::string_view table) {
    return hvalue<std::int64_t>("SELECT count(*) FROM " + std::string(table));
  }
  // An incident row as the tests want it, bypassing OpenIncident.
  std::int64_t incident(std::int64_t target, std::int64_t opened, std::int64_t resolved = 0,
                        std::int64_t parent = 0, std::int64_t confirmed = 0) {
    return hinsert(
        "INSERT INTO incidents (target, opened, resolved, parent, confirmed, summary) "
        "VALUES (?, ?, ?, ?, ?, 'down')",
        target, opened, resolved, parent, confirmed);
  }

  std::int64_t custA = 0, custB = 0, host1 = 0, host2 = 0, siteA = 0, siteB = 0;
  std::int64_t targetA = 0, targetB = 0, targetX = 0, monA = 0, monB = 0;
};

}  // namespace kestrane::store::testing
