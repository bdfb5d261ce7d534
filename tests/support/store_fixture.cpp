/*
 * Opens stores through store::Open and puts rows into them for tests. SetUp leaves the open store
 * in store_, and exec and the seeding helpers reach it through st(), so they work only between a
 * successful SetUp and TearDown. A seeding helper is a single insert() in a write of its own, so
 * rows seeded before a later failure stay.
 */
#include "support/store_fixture.hpp"

namespace kestrane::support {

namespace {

// NULL for an unset reference.
std::optional<std::int64_t> ref(std::int64_t id) {
  // NULL bound to an INTEGER PRIMARY KEY makes SQLite assign the id, while in a reference column
  // it stays NULL. seed_customer("a", 7) thus binds NULL for id and 7 for parent.
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace

base::Result<std::unique_ptr<store::Store>> open_store(const std::filesystem::path& dir) {
  return store::Open(dir);
}

base::Result<std::unique_ptr<store::Store>> open_store(const std::filesystem::path& dir,
                                                       base::Logger& log) {
  return store::Open(dir, log);
}

base::Result<std::unique_ptr<store::Store>> open_store(const std::filesystem::path& dir,
                                                       store::StepsFor steps) {
  return store::Open(dir, std::move(steps));
}

void StoreTest::SetUp() {
  auto s = open_store(dir_);
  // A failure returns from here with store_ still null; GoogleTest then skips the test body but
  // still runs TearDown.
  ASSERT_TRUE(s) << s.error().message();
  store_ = std::move(*s);
}

void StoreTest::TearDown() {
  // store_ is null when SetUp failed.
  if (store_) (void)store_->Close();
  store_.reset();
}

void StoreTest::exec(const std::string& sql) {
  auto r = st().main().write([&](store::Tx& tx) -> base::Result<void> { return tx.script(sql); });
  // ASSERT_TRUE returns from exec only, so the calling test runs on after a failed script.
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

std::int64_t StoreTest::seed_host(const std::string& name, std::int64_t id) {
  return insert("INSERT INTO hosts (id, name, created) VALUES (?, ?, 1)", ref(id), name);
}

std::int64_t StoreTest::seed_customer(const std::string& name, std::int64_t parent,
                                      const std::string& kind, std::int64_t id) {
  return insert("INSERT INTO customers (id, kind, parent, name, created) VALUES (?, ?, ?, ?, 1)",
                ref(id), kind, ref(parent), name);
}

std::int64_t StoreTest::seed_site(const std::string& domain, std::int64_t customer,
                                  std::int64_t account, std::int64_t id) {
  return insert("INSERT INTO sites (id, domain, customer, account, created) VALUES (?, ?, ?, ?, 1)",
                ref(id), domain, ref(customer), ref(account));
}

std::int64_t StoreTest::seed_account(std::int64_t host, const std::string& name,
                                     std::int64_t customer, std::int64_t id) {
  // host is bound as given, not through ref(), so a 0 here is stored as 0 and not as NULL.
  return insert("INSERT INTO accounts (id, host, customer, name, created) VALUES (?, ?, ?, ?, 1)",
                ref(id), host, ref(customer), name);
}

std::int64_t StoreTest::seed_agent(std::int64_t host, const std::string& token_hash) {
  return insert("INSERT INTO agents (host, token_hash, enrolled) VALUES (?, ?, 1)", host,
                token_hash);
}

std::int64_t StoreTest::seed_placement(std::int64_t site, std::int64_t host, std::int64_t to_ts) {
  // to_ts skips ref() on purpose: 0 is the stored value for a placement that has not ended.
  return insert("INSERT INTO placements (site, host, from_ts, to_ts) VALUES (?, ?, 1, ?)", site,
                host, to_ts);
}

std::int64_t StoreTest::seed_target(const std::string& key, const std::string& kind,
                                    std::int64_t id) {
  return insert("INSERT INTO targets (id, kind, key, created) VALUES (?, ?, ?, 1)", ref(id), kind,
                key);
}

std::int64_t StoreTest::seed_monitor(std::int64_t target, std::int64_t site, std::int64_t host,
                                     int interval, int timeout) {
  // A site or host of 0 becomes NULL, which is how a monitor gets only one of them; target is
  // bound as it is.
  return insert(
      "INSERT INTO monitors (name, site, host, target, interval, timeout, created) "
      "VALUES ('m', ?, ?, ?, ?, ?, 1)",
      ref(site), ref(host), target, interval, timeout);
}

}  // namespace kestrane::support
