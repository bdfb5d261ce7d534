// A fresh state directory with the real schema for the inventory record tests (customers,
// agents, connectors, sites, placements, accounts, domains), with helpers that seed rows the
// tests do not exercise themselves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/time.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store::testing {

inline base::Time At(std::int64_t unix_seconds) { return base::from_unix(unix_seconds); }

inline Scope ScopeOf(std::string kind, std::vector<std::int64_t> refs, bool write = true) {
  return Scope{std::move(kind), std::move(refs), write};
}

class InventoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrane-inv-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    auto s = Open(dir_);
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
    s_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs a script on the main file in one write.
  void exec(const std::string& sql) {
    auto r = s_->main().write([&](Tx& tx) -> base::Result<void> { return tx.script(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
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
  void host(std::int64_t id, const std::string& name) {
    exec("INSERT INTO hosts (id, name, created) VALUES (" + std::to_string(id) + ", '" + name +
         "', 1)");
  }
  void customer(std::int64_t id, std::int64_t parent = 0, const std::string& kind = "customer") {
    exec("INSERT INTO customers (id, kind, parent, name, created) VALUES (" + std::to_string(id) +
         ", '" + kind + "', " + (parent ? std::to_string(parent) : std::string("NULL")) + ", 'c" +
         std::to_string(id) + "', 1)");
  }
  void account(std::int64_t id, std::int64_t host_id, std::int64_t customer_id = 0) {
    exec("INSERT INTO accounts (id, host, customer, name, created) VALUES (" + std::to_string(id) +
         ", " + std::to_string(host_id) + ", " +
         (customer_id ? std::to_string(customer_id) : std::string("NULL")) + ", 'a" +
         std::to_string(id) + "', 1)");
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> s_;
};

}  // namespace kestrane::store::testing
