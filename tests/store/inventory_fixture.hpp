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
#include "store/frame_fixture.hpp"

// Records are built with designated initializers naming only the fields a test cares about;
// the rest take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrane::store::testing {

// A UTC time from its calendar fields.
inline base::Time utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                      int ms = 0) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return base::Time{day} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

inline Scope readOnlyGlobal() { return Scope{"global", {}, false}; }
inline Scope scopeOf(std::string kind, std::vector<std::int64_t> refs, bool write = true) {
  return Scope{std::move(kind), std::move(refs), write};
}

class InventoryTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    auto s = Open(dir_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    store_->Now = [this] { return now_; };
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
    TempDir::TearDown();
  }

  Store& st() { return *store_; }

  // Runs one statement in its own main-file write and answers the new row id.
  template <class... A>
  std::int64_t insert(std::string_view sql, const A&... args) {
    auto r = st().main().write([&](Tx& tx) -> base::Result<std::int64_t> {
      auto e = tx.exec(sql, args...);
      if (!e) return base::fail(e.error());
      return e->last_id;
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : 0;
  }

  // The first column of a one-row query on the main file.
  template <class T, class... A>
  T value(std::string_view sql, const A&... args) {
    auto r = st().main().db().query(sql, args...).template one<T>();
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : T{};
  }

  std::int64_t customer(const std::string& name, std::int64_t parent = 0) {
    if (parent == 0) {
      return insert("INSERT INTO customers (kind, name, created) VALUES ('customer', ?, 1)", name);
    }
    return insert(
        "INSERT INTO customers (kind, name, parent, created) VALUES ('customer', ?, ?, 1)", name,
        parent);
  }
  std::int64_t site(const std::string& domain, std::int64_t customer = 0,
                    std::int64_t account = 0) {
    std::optional<std::int64_t> c, a;
    if (customer != 0) c = customer;
    if (account != 0) a = account;
    return insert("INSERT INTO sites (domain, customer, account, created) VALUES (?, ?, ?, 1)",
                  domain, c, a);
  }
  std::int64_t place(std::int64_t site, std::int64_t host, std::int64_t to_ts = 0) {
    return insert("INSERT INTO placements (site, host, from_ts, to_ts) VALUES (?, ?, 1, ?)", site,
                  host, to_ts);
  }
  std::int64_t account(std::int64_t host, const std::string& name) {
    return insert("INSERT INTO accounts (host, name, created) VALUES (?, ?, 1)", host, name);
  }
  std::int64_t agent(std::int64_t host, const std::string& hash) {
    return insert("INSERT INTO agents (host, token_hash, enrolled) VALUES (?, ?, 1)", host, hash);
  }

  std::unique_ptr<Store> store_;
  base::Time now_ = utc(2026, 3, 2, 12, 0, 0);
};

}  // namespace kestrane::store::testing
