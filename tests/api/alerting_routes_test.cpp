// The alert rule routes: how the path names a subject, how importance is read, that the
// engine follows a change at once, and that a scoped actor learns nothing from the path.
#include <nlohmann/json.hpp>

#include "api/alerting_admin.hpp"
#include "api/alerting_admin_fixture.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/inventory/host_groups.hpp"

namespace kestrane::api::testing {
namespace {

// Checks how an importance value is read, then drives the alert rule routes and compares the
// replies with the stored rules and the engine's own copy. The reading table needs no store, while
// the route tests run on the sealed-key fixture. There a rule is put through the path, looked up
// with core().rule, listed with GET /alerting and removed again. The later tests send malformed or
// foreign paths and pin the exact refusal, for an administrator and for scoped actors.
TEST(ReadImportance, Readings) {
  struct Case {
    std::string raw;  // empty: absent
    bool ok;
    std::map<std::string, std::int64_t> want;
  };
  // A bare whole number becomes the shift for "all", so 1 reads as {"all":1}, while null and {}
  // give an empty map. Notation counts as well as value: 1.0 and 1e0 are refused although they
  // equal 1.
  const std::vector<Case> cases = {
      {"", true, {}},
      {"null", true, {}},
      {"{}", true, {}},
      {"1", true, {{"all", 1}}},
      {"-2", true, {{"all", -2}}},
      {R"({"site":2,"core":-1})", true, {{"core", -1}, {"site", 2}}},
      {"1.5", false, {}},
      {"1e0", false, {}},
      {"1.0", false, {}},
      {R"("loud")", false, {}},
      {"[1]", false, {}},
      {R"({"site":1.5})", false, {}},
      {R"({"site":"1"})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // An absent field is passed as a null pointer and a literal null as a pointer to a null value,
    // so both ways of saying nothing are exercised.
    json v = c.raw.empty() ? json() : json::parse(c.raw);
    auto got = readImportance(c.raw.empty() ? nullptr : &v);
    // This must be fatal, because the next lines read either the value or the error, and reading
    // the wrong one is invalid.
    ASSERT_EQ(bool(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "importance: a shift, or a shift per kind of monitoring");
    }
  }
}

class AlertRuleRoutes : public AlertAdminTest {};

TEST_F(AlertRuleRoutes, PutReadAndDelete) {
  const std::int64_t web1 = hostID("web1");
  // The engine holds its copy of the rules; a put must reach the next look-up at once.
  EXPECT_FALSE(core().rule("host", web1));
  Reply r = as_admin("PUT", "/alerting/host/web1", R"({"importance":1})");
  ASSERT_EQ(r.code, 200) << r.body;
  // The whole reply is compared: the bare 1 comes back as {"all":1}, and channels is null because
  // the body did not mention them.
  EXPECT_EQ(r.value(),
            json::parse(R"({"ok":true,"rule":{"scope_kind":"host","scope_ref":)" +
                        std::to_string(web1) + R"(,"channels":null,"importance":{"all":1}}})"));
  auto cached = core().rule("host", web1);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Importance.at("all"), 1);

  const std::int64_t ops = channel("ops", R"({"url":"http://127.0.0.2:9/o"})").ID;
  // The last path segment is not used for the global scope: "anything" here and "x" further down
  // address the same rule.
  ASSERT_EQ(as_admin("PUT", "/alerting/global/anything",
                     R"({"channels":[],"importance":null,"note":"quiet"})")
                .code,
            200);
  // The host is named by its id this time and still hits the rule put under "web1". A put replaces
  // the whole rule, so the importance set earlier is gone and reads null below.
  ASSERT_EQ(as_admin("PUT", "/alerting/host/" + std::to_string(web1),
                     R"({"channels":[)" + std::to_string(ops) + "]}")
                .code,
            200);
  r = as_admin("GET", "/alerting");
  ASSERT_EQ(r.code, 200);
  json rules = r.value()["rules"];
  // Three puts leave two rules, since two of them were for the same host. The check is fatal
  // because the entries are indexed next.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["subject"], "every alert");
  // An empty list is kept apart from null: this rule does set its channels, to none.
  EXPECT_EQ(rules[0]["channels"], json::array());
  EXPECT_EQ(rules[1]["subject"], "web1");
  EXPECT_EQ(rules[1]["importance"], nullptr);
  EXPECT_EQ(rules[1]["note"], "");
  EXPECT_EQ(r.value()["scopes"], json({"monitor", "site", "host", "group", "global"}));
  EXPECT_EQ(r.value()["channels"].size(), 1u);

  // A rule whose host went away keeps a label.
  ASSERT_TRUE(store::PurgeHost(*st, store::Global(), "web1"));
  EXPECT_EQ(as_admin("GET", "/alerting").value()["rules"][1]["subject"],
            "host #" + std::to_string(web1));

  // An empty rule removes the subject's rule; delete does it too, and the engine follows.
  EXPECT_EQ(as_admin("PUT", "/alerting/global/x", "{}").code, 200);
  EXPECT_EQ(as_admin("GET", "/alerting").value()["rules"].size(), 1u);
  // The look-up is empty beforehand, so the rule found after the put can only come from that put.
  ASSERT_TRUE(core().rule("group", 7) == std::nullopt);
  ASSERT_EQ(as_admin("PUT", "/alerting/group/7", R"({"importance":-1})").code, 200);
  ASSERT_TRUE(core().rule("group", 7));
  r = as_admin("DELETE", "/alerting/group/7");
  EXPECT_EQ(r.value(), json({{"ok", true}}));
  EXPECT_FALSE(core().rule("group", 7));
  // The newest audit event is at the front, so this is the delete just made.
  EXPECT_EQ(audits().front().Summary, "alerting.delete");
}

TEST_F(AlertRuleRoutes, PathAndBodyRefusals) {
  // Only the effect matters here: with a host called web1 known, "site/web1" must still fail, as
  // names are looked up within their own kind.
  hostID("web1");
  store::HostGroup g;
  g.Name = "edge";
  ASSERT_TRUE(store::PutHostGroup(*st, store::Global(), g, now));
  struct Case {
    std::string path, body;
    int code;
    // Left empty where only the status is checked.
    std::string error;
  };
  // An unknown name is a 400 that repeats the name, while an unknown id is a bare 404. The number
  // 9223372036854775808 is one past the largest signed 64-bit value and must be refused as out of
  // range, not wrap to a negative shift.
  const std::vector<Case> cases = {
      {"/alerting/site/web1", R"({"importance":1})", 400, R"(site "web1": no such site)"},
      {"/alerting/host/nope", R"({"importance":1})", 400, R"(host "nope": no such host)"},
      {"/alerting/host/42", R"({"importance":1})", 404, ""},
      {"/alerting/group/nope", R"({"importance":1})", 400, R"(group "nope": no such group)"},
      {"/alerting/group/edge", R"({"importance":1})", 200, ""},
      {"/alerting/monitor/web", R"({"importance":1})", 400, "monitor: an id"},
      {"/alerting/monitor/99", R"({"importance":1})", 404, ""},
      {"/alerting/planet/x", R"({"importance":1})", 400,
       R"("planet" is not a scope (global, group, host, site, monitor))"},
      {"/alerting/global/x", R"({"importance":{"site":3}})", 400,
       "importance: site: a shift from -2 (two levels quieter) to 2"},
      {"/alerting/global/x", R"({"importance":{"sites":1}})", 400,
       R"(importance: "sites" is not a kind of monitoring (all, core, host, site))"},
      {"/alerting/global/x", R"({"importance":9223372036854775808})", 400,
       "importance: all: a shift from -2 (two levels quieter) to 2"},
      {"/alerting/global/x", R"({"importance":"loud"})", 400,
       "importance: a shift, or a shift per kind of monitoring"},
      {"/alerting/global/x", R"({"channels":[12345]})", 400, "channel #12345: no such channel"},
      {"/alerting/global/x", R"({"channel":[]})", 400, "body: unknown field \"channel\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply r = as_admin("PUT", c.path, c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value()["error"], c.error);
    }
  }
}

TEST_F(AlertRuleRoutes, ScopedActorsLearnNothingFromThePath) {
  store::HostGroup g;
  g.Name = "edge";
  ASSERT_TRUE(store::PutHostGroup(*st, store::Global(), g, now));
  const std::int64_t acme = customer("acme");
  // Both actors may write, so the refusals below come from their scope and not from a read-only
  // flag.
  const std::string writer = token(scope_of("customer", {acme}, true));
  Account ann = account("ann", scope_of("customer", {acme}, true));
  // The same answer whether the group exists or not, the path well formed or not.
  for (const std::string path : {"/alerting/group/edge", "/alerting/group/x", "/alerting/planet/x",
                                 "/alerting/monitor/web"}) {
    for (const std::string method : {"PUT", "DELETE"}) {
      SCOPED_TRACE(method + " " + path);
      for (const Reply& r : {ask(writer, method, path, R"({"importance":1})"),
                             as(ann, method, path, R"({"importance":1})")}) {
        EXPECT_EQ(r.code, 403);
        EXPECT_EQ(r.value()["error"], "forbidden");
      }
    }
  }
  EXPECT_EQ(ask(writer, "GET", "/alerting").value()["error"], "forbidden");
  // A read-only token is told so in different words, even for a global path and an empty body.
  EXPECT_EQ(ask(reader, "PUT", "/alerting/global/x", "{}").value()["error"], "read-only scope");
}

}  // namespace
}  // namespace kestrane::api::testing
