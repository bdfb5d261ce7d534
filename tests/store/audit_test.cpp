// The audit writer: one "audit" row in the history file's events per call.
#include "store/access/audit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

// Reads the history file back with plain SQL, so the tests judge the stored columns themselves and
// not what a reader of the store would make of them.
class AuditTest : public InventoryTest {
 protected:
  struct Row {
    std::int64_t ts = 0;
    std::string kind, subject_kind;
    std::int64_t subject_id = 0;
    std::string severity, summary, data, actor;
    std::int64_t notified = 0;
  };
  // Orders by id, so got[0] is the first event written in the test and got[1] the second. A failed
  // query is only a non-fatal failure and gives an empty list, which is why callers assert the
  // size before they index.
  std::vector<Row> rows() {
    auto r = st().history()
                 .db()
                 .query(
                     "SELECT ts, kind, subject_kind, subject_id, severity, summary, data, "
                     "actor, notified FROM events ORDER BY id")
                 .all([](const sql::Row& x) {
                   Row o;
                   // Columns are matched by position, so this list has to keep the order of the
                   // SELECT above.
                   x.scan(o.ts, o.kind, o.subject_kind, o.subject_id, o.severity, o.summary, o.data,
                          o.actor, o.notified);
                   return o;
                 });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Row>{};
  }
};

TEST_F(AuditTest, WritesOneAuditEvent) {
  ASSERT_TRUE(Audit(st(), "kestrane user add", "user.create", "user", 7,
                    nlohmann::json{{"login", "alice"}}, now_));
  // JSON null is kept as the text "null"; it is not turned into the "{}" that an event without
  // data gets.
  ASSERT_TRUE(Audit(st(), "ops", "token.revoke", "token", 3, nullptr, now_));
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ts, base::to_unix(now_));
  EXPECT_EQ(got[0].kind, "audit");
  EXPECT_EQ(got[0].subject_kind, "user");
  EXPECT_EQ(got[0].subject_id, 7);
  EXPECT_EQ(got[0].severity, "info");
  EXPECT_EQ(got[0].summary, "user.create");
  EXPECT_EQ(got[0].data, R"({"login":"alice"})");
  EXPECT_EQ(got[0].actor, "kestrane user add");
  EXPECT_EQ(got[0].notified, 0);
  EXPECT_EQ(got[1].data, "null");
}

TEST_F(AuditTest, AddEventDefaultsAndRefusals) {
  // The event is refused before anything is stored, as the empty table below shows.
  auto zero = AddEvent(st(), Event{.Kind = "site.status"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "event: a time is required");
  EXPECT_TRUE(rows().empty());

  // Severity and data are left out here, and the row gets "info" and "{}" in their place.
  auto id = AddEvent(st(), Event{.TS = now_, .Kind = "site.status", .Notified = true});
  ASSERT_TRUE(id);
  EXPECT_GT(*id, 0);
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].severity, "info");
  EXPECT_EQ(got[0].data, "{}");
  EXPECT_EQ(got[0].notified, 1);
}

// A flag or a null under a secret's name says only whether one was given, and stays.
TEST_F(AuditTest, SecretsAreMaskedAtAnyDepth) {
  // Covers a secret at the top, inside nested objects and inside a list. An object or list under
  // such a name is replaced whole by one "***", so neither its keys nor its length remain.
  // "tokens" is close to "token" but keeps its number.
  const auto data = nlohmann::json::parse(R"({
    "login": "alice",
    "password": "hunter2",
    "channel": {"name": "ops", "config": {"api_key": "k1", "url": "https://x"}},
    "targets": [{"db_password": "p", "port": 3306}, {"secret": {"nested": "s"}}],
    "credential": ["a", "b"],
    "token": null,
    "api_key": false,
    "tokens": 3
  })");
  ASSERT_TRUE(Audit(st(), "ops", "channel.create", "channel", 4, data, now_));
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
  const auto stored = nlohmann::json::parse(got[0].data);
  const auto want = nlohmann::json::parse(R"({
    "login": "alice",
    "password": "***",
    "channel": {"name": "ops", "config": {"api_key": "***", "url": "https://x"}},
    "targets": [{"db_password": "***", "port": 3306}, {"secret": "***"}],
    "credential": "***",
    "token": null,
    "api_key": false,
    "tokens": 3
  })");
  EXPECT_EQ(stored, want);
  EXPECT_EQ(got[0].data.find("hunter2"), std::string::npos);

  // A bare value or a list of texts has no keys to mask.
  ASSERT_TRUE(Audit(st(), "ops", "x.y", "", 0, nlohmann::json::array({"password"}), now_));
  // Index 1, because the row of the first call is still in the table.
  EXPECT_EQ(rows()[1].data, R"(["password"])");
}

}  // namespace
}  // namespace kestrane::store::testing
