// The store as tests meet it: open_store is the one place a test opens a state directory, and
// StoreTest is a fresh store in a temporary directory with the seeding helpers the suites
// share (rows of hosts, sites, customers, accounts, targets, monitors, placements and agents
// put straight into the main file, so a test seeds what it does not exercise itself).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/frame/store.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::support {

// Opens (creating and migrating) the state directory with the production schemas.
base::Result<std::unique_ptr<store::Store>> open_store(const std::filesystem::path& dir);
// The same with a logger of the test's, which must outlive the store.
base::Result<std::unique_ptr<store::Store>> open_store(const std::filesystem::path& dir,
                                                       base::Logger& log);
// The same with the given migration steps per file kind.
base::Result<std::unique_ptr<store::Store>> open_store(const std::filesystem::path& dir,
                                                       store::StepsFor steps);

// A fresh store at dir_ (a state directory not there before SetUp) in its own temporary
// directory; closed and removed after the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  store::Store& st() { return *store_; }
  // A path under the test's temporary directory (beside the state directory).
  std::string path(const std::string& rel) const { return tmp_.file(rel); }

  // Runs a script on the main file in one write.
  void exec(const std::string& sql);
  // Runs one statement in its own main-file write and answers the new row id.
  template <class... A>
  std::int64_t insert(std::string_view sql, const A&... args) {
    auto r = st().main().write([&](store::Tx& tx) -> base::Result<std::int64_t> {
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

  // Seeding. An id of 0 lets SQLite pick one; every helper answers the row's id. Other
  // references of 0 are left NULL.
  std::int64_t seed_host(const std::string& name, std::int64_t id = 0);
  std::int64_t seed_customer(const std::string& name, std::int64_t parent = 0,
                             const std::string& kind = "customer", std::int64_t id = 0);
  std::int64_t seed_site(const std::string& domain, std::int64_t customer = 0,
                         std::int64_t account = 0, std::int64_t id = 0);
  std::int64_t seed_account(std::int64_t host, const std::string& name, std::int64_t customer = 0,
                            std::int64_t id = 0);
  std::int64_t seed_agent(std::int64_t host, const std::string& token_hash);
  // A placement of the site on the host from 1 until to_ts (0: still there).
  std::int64_t seed_placement(std::int64_t site, std::int64_t host, std::int64_t to_ts = 0);
  std::int64_t seed_target(const std::string& key, const std::string& kind = "http",
                           std::int64_t id = 0);
  // A monitor named "m" of the target on a site and/or host.
  std::int64_t seed_monitor(std::int64_t target, std::int64_t site, std::int64_t host, int interval,
                            int timeout);

  TempDir tmp_{"store"};
  std::filesystem::path dir_ = tmp_.path() / "state";
  std::unique_ptr<store::Store> store_;
};

}  // namespace kestrane::support
