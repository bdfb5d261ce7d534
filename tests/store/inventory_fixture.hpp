// A real state directory with the production schemas, a fixed clock and small helpers that
// put rows of neighbouring records (customers, sites, placements, accounts, agents) straight
// into the main file, for the tests of hosts, host groups, targets, monitors and check rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/time.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "support/scope.hpp"
#include "support/store_fixture.hpp"
#include "support/time.hpp"

// Records are built with designated initializers naming only the fields a test cares about;
// the rest take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrane::store::testing {

using support::read_only_global;
using support::scope_of;
using support::utc;

class InventoryTest : public support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_->Now = [this] { return now_; };
  }

  std::int64_t customer(const std::string& name, std::int64_t parent = 0) {
    return seed_customer(name, parent);
  }
  std::int64_t site(const std::string& domain, std::int64_t customer = 0,
                    std::int64_t account = 0) {
    return seed_site(domain, customer, account);
  }
  std::int64_t place(std::int64_t site, std::int64_t host, std::int64_t to_ts = 0) {
    return seed_placement(site, host, to_ts);
  }
  std::int64_t account(std::int64_t host, const std::string& name) {
    return seed_account(host, name);
  }
  std::int64_t agent(std::int64_t host, const std::string& hash) { return seed_agent(host, hash); }

  base::Time now_ = utc(2026, 3, 2, 12, 0, 0);
};

}  // namespace kestrane::store::testing
