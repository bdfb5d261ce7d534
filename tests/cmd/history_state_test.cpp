// The history records on a state directory that the kestrane executable created: concurrent
// opens give one incident, a customer cannot read another customer's incident, and the
// audit trail cannot be cleared, as the sqlite3 shell sees the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/run_binary.hpp"
#include "store/access/audit.hpp"
#include "store/frame/store.hpp"
#include "store/history/history.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

// Records are built with designated initializers naming only the fields the test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrane::cmd {
namespace {

namespace fs = std::filesystem;

// What the sqlite3 shell prints for one query on a file, without the line break.
std::string sqlite3(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class HistoryState : public ::testing::Test {
 protected:
  support::TempDir tmp_{"history"};
  fs::path dir_ = tmp_.path(), state_ = dir_ / "state";
};

TEST_F(HistoryState, OneIncidentPerTargetScopedReadsAndAnUnclearableAuditTrail) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  // The executable makes the state directory (and leaves one audit event behind).
  auto made = testing::run({"token", "init", "-state", state_.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path history = state_ / "history.db";
  const std::string audits = "select count(*) from events where kind='audit'";
  ASSERT_EQ(sqlite3(history, audits), "1");

  auto opened = support::open_store(state_);
  ASSERT_TRUE(opened) << opened.error().message();
  store::Store& st = **opened;
  const auto now = base::now();
  const store::Scope global = store::Global();

  std::vector<std::int64_t> targets;
  std::vector<std::int64_t> customers;
  for (const std::string name : {"alpha", "beta"}) {
    auto c = store::CreateCustomer(st, global, store::Customer{.Name = name}, now);
    ASSERT_TRUE(c) << c.error().message();
    customers.push_back(c->ID);
    auto site = store::PutSite(
        st, global, store::Site{.Domain = name + ".example", .Customer = c->ID}, "", "", now);
    ASSERT_TRUE(site) << site.error().message();
    auto m = store::CreateMonitor(
        st, global, store::Monitor{.Site = site->site.ID},
        store::Target{.Kind = "http", .Key = "https://" + name + ".example/"}, now);
    ASSERT_TRUE(m) << m.error().message();
    targets.push_back(m->Target);
  }

  // Two concurrent opens for one target.
  base::Result<store::Incident> first = base::fail("not run"), second = base::fail("not run");
  {
    std::jthread a(
        [&] { first = store::OpenIncident(st, targets[1], now, "", "timeout", "a", ""); });
    std::jthread b(
        [&] { second = store::OpenIncident(st, targets[1], now, "", "refused", "b", ""); });
  }
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->ID, second->ID);

  // Alpha's customer scope reading beta's incident.
  const store::Scope alpha{"customer", {customers[0]}, false};
  auto other = store::IncidentByID(st, alpha, first->ID);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "incident #" + std::to_string(first->ID) + ": not found");
  EXPECT_TRUE(other.error().is(base::ErrKind::not_found));
  const store::Scope beta{"customer", {customers[1]}, false};
  EXPECT_TRUE(store::IncidentByID(st, beta, first->ID));

  ASSERT_TRUE(store::Audit(st, "ops", "incident.ack", "target", targets[1], nullptr, now));
  auto dropped = store::DropEventsOfKind(st, global, "audit", "", {});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is(base::ErrKind::invalid));
  ASSERT_TRUE(st.Close());
  opened->reset();

  EXPECT_EQ(sqlite3(history, "select count(*) from incidents"), "1");
  EXPECT_EQ(sqlite3(history, audits), "2");
}

}  // namespace
}  // namespace kestrane::cmd
