// A fresh state directory with the real schema for the inventory record tests (customers,
// agents, connectors, sites, placements, accounts, domains), with helpers that seed rows the
// tests do not exercise themselves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "support/scope.hpp"
#include "support/store_fixture.hpp"
#include "support/time.hpp"

namespace kestrane::store::testing {

using support::scope_of;
using support::unix_time;

class InventoryStore : public support::StoreTest {
 protected:
  // One integer from the main file.
  std::int64_t num(const std::string& sql) {
    auto r = s_->main().db().query(sql).one<std::int64_t>();
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r.value_or(-1);
  }
  std::string text(const std::string& sql) {
    auto r = s_->main().db().query(sql).one<std::string>();
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r.value_or("<error>");
  }
  // A live host with that id and name.
  void host(std::int64_t id, const std::string& name) { seed_host(name, id); }
  void customer(std::int64_t id, std::int64_t parent = 0, const std::string& kind = "customer") {
    seed_customer("c" + std::to_string(id), parent, kind, id);
  }
  void account(std::int64_t id, std::int64_t host_id, std::int64_t customer_id = 0) {
    seed_account(host_id, "a" + std::to_string(id), customer_id, id);
  }

  // The suites' name for the store.
  std::unique_ptr<Store>& s_ = store_;
};

}  // namespace kestrane::store::testing
