// Input that does not read is refused with 400 naming the field, never taken as a default:
// query parameters of every route family, the values of the write routes' bodies, and the
// names people choose. Names stored before the rule stay reachable.
#include <nlohmann/json.hpp>

#include "api/alerting_admin_fixture.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/alerting/channels.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/history/splits.hpp"
#include "store/inventory/host_groups.hpp"

namespace kestrane::api::testing {
namespace {

class BadInput : public AlertAdminTest {
 protected:
  // The answer is a 400 whose words start with the field's name (or name it as the body
  // readers do: body: field "x": …).
  void refused(const Reply& r, const std::string& field) {
    EXPECT_EQ(r.code, 400) << r.body;
    const std::string words = r.value().value("error", "");
    EXPECT_TRUE(words.rfind(field + ":", 0) == 0 ||
                words.rfind("body: field \"" + field + "\"", 0) == 0)
        << words;
  }
};

TEST_F(BadInput, AQueryValueThatDoesNotReadIsRefusedNamingIt) {
  struct Case {
    std::string target;  // below /api/v1
    std::string field;
  };
  const std::vector<Case> cases = {
      // Pages and cursors.
      {"/incidents?limit=abc", "limit"},
      {"/incidents?limit=0", "limit"},
      {"/incidents?limit=-1", "limit"},
      {"/incidents?before=abc", "before"},
      {"/incidents?before=-4", "before"},
      {"/incidents?target=x", "target"},
      {"/incidents?open=maybe", "open"},
      {"/events?limit=1.5", "limit"},
      {"/events?subject_id=abc", "subject_id"},
      {"/events?audit=yes", "audit"},
      {"/windows?limit=abc", "limit"},
      {"/windows?after=abc", "after"},
      {"/windows?open=2", "open"},
      {"/channels?before=abc", "before"},
      {"/published?limit=abc", "limit"},
      {"/targets/1/results?limit=abc", "limit"},
      {"/targets/1/results?family=5", "family"},
      {"/targets/1/results?desc=abc", "desc"},
      // Charts: the window, the bucket and the blocks.
      {"/targets/1/series?since=abc", "since"},
      {"/targets/1/series?since=-5m&bucket=0", "bucket"},
      {"/targets/1/series?from=abc", "from"},
      {"/targets/1/series?to=soon", "to"},
      {"/targets/1/series?only=all", "only"},
      {"/hosts/web1/metrics?step=1&bucket=abc", "bucket"},
      {"/hosts/web1/metrics?ubucket=0", "ubucket"},
      {"/hosts/web1/metrics?points=0", "points"},
      {"/hosts/web1/metrics?pulse=soon", "pulse"},
      {"/hosts/web1/metrics?temps=on", "temps"},
      {"/hosts/web1/metrics/users?since=0h", "since"},
      {"/sites/a.example/metrics?from=1e9", "from"},
      // Filters and switches of the other lists.
      {"/sites?min_ms=-1", "min_ms"},
      {"/sites?customer=acme", "customer"},
      {"/sites?sort=size", "sort"},
      {"/hosts?archived=perhaps", "archived"},
      {"/monitors?enabled=2", "enabled"},
      {"/customers?parent=x", "parent"},
      {"/tokens?revoked=x", "revoked"},
      {"/subscriptions?user=me", "user"},
      {"/schedule?window=0", "window"},
      {"/schedule?window=90001", "window"},
      // Times were read strictly before; they stay so.
      {"/incidents?since=abc", "since"},
      {"/targets/1/results?before=abc", "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    refused(as_admin("GET", c.target), c.field);
  }
  // A repeated parameter is read whole: a bad second value is no more taken than a first.
  refused(as_admin("GET", "/incidents?limit=5&limit=abc"), "limit");
  // A refused DELETE changes nothing.
  hostID("web1");
  refused(as_admin("DELETE", "/hosts/web1?purge=sure"), "purge");
  EXPECT_EQ(as_admin("GET", "/hosts/web1").code, 200);

  // Absent or empty values keep their defaults; values that read are taken.
  for (const std::string target :
       {"/incidents", "/incidents?limit=&before=", "/incidents?limit=5&open=0&before=0",
        "/events?audit=0", "/windows?open=true", "/channels?limit=", "/schedule?window=60",
        "/sites?sort=response&min_ms=0", "/hosts?archived=no", "/incidents?limit=99999",
        "/incidents?limit=99999999999999999999"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(as_admin("GET", target).code, 200) << as_admin("GET", target).body;
  }
  // The words name what the field may hold.
  EXPECT_EQ(as_admin("GET", "/schedule?window=x").value()["error"],
            "window: must be a whole number from 1 to 90000 (seconds)");
  EXPECT_EQ(as_admin("GET", "/incidents?open=x").value()["error"],
            "open: must be 1, true, yes, 0, false or no");
}

TEST_F(BadInput, ABodyValueOutsideItsFieldIsRefusedNamingIt) {
  hostID("web1");
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"POST", "/windows", R"({"all":true,"duration":"-1h"})", "duration"},
      {"POST", "/windows", R"({"all":true,"duration":"0s"})", "duration"},
      {"POST", "/windows", R"({"all":true,"duration":"1h","mode":"party"})", "mode"},
      {"POST", "/windows",
       R"({"all":true,"from":"2025-06-15T12:00:00Z","to":"2025-06-15T11:00:00Z"})", "to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    refused(as_admin(c.method, c.path, c.body), c.field);
  }
  // Nothing was stored by the refusals; the modes the schema names are taken.
  EXPECT_EQ(as_admin("GET", "/windows").value()["windows"].size(), 0u);
  for (const std::string mode : {"hold", "relax", ""}) {
    EXPECT_EQ(
        as_admin("POST", "/windows", R"({"all":true,"duration":"1h","mode":")" + mode + R"("})")
            .code,
        201);
  }
}

TEST_F(BadInput, ANameThatCannotBeShownOrReachedIsRefusedOnCreationAndRename) {
  hostID("web1");
  const std::string hook = R"({"kind":"webhook","config":{"url":"https://hooks.example/x"}})";
  struct Case {
    std::string name;  // percent-encoded, as it stands in the path
    bool taken;
  };
  const std::vector<Case> cases = {
      {"plain", true},  {"caf%C3%A9%20ops", true},  // UTF-8 and a blank
      {"a..b", true},   {"a%00b", false},          {"a%0Ab", false},
      {"a%09b", false}, {"a%7Fb", false},          {"a%C2%85b", false},  // a C1 control
      {"a%FFb", false},                                                  // not UTF-8
      {"%C3", false},                                                    // a cut character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply ch = as_admin("PUT", "/channels/" + c.name, hook);
    const Reply gr = as_admin("PUT", "/groups/" + c.name, "{}");
    if (c.taken) {
      EXPECT_EQ(ch.code, 201) << ch.body;
      EXPECT_EQ(gr.code, 201) << gr.body;
    } else {
      refused(ch, "name");
      refused(gr, "name");
    }
  }
  // A rename is held to the same rule, "/" included, and the refused one changes nothing.
  for (const std::string to : {"a/b", "x\ny", ".."}) {
    SCOPED_TRACE(to);
    refused(as_admin("PUT", "/channels/plain", json{{"rename", to}}.dump()), "rename");
    refused(as_admin("PUT", "/groups/plain", json{{"rename", to}}.dump()), "rename");
  }
  EXPECT_EQ(as_admin("PUT", "/channels/plain", R"({"rename":"plain2"})").code, 200);
  // Names that are no address: a token's label and a customer's name.
  refused(as_admin("POST", "/tokens", R"({"label":"ci\u0000"})"), "label");
  refused(as_admin("POST", "/customers", R"({"name":"Acme\nInc"})"), "name");
  EXPECT_EQ(as_admin("POST", "/customers", R"({"name":"Acme/Inc"})").code, 201);
  // A monitor's name is shown on every page and in every alert: held to the same rule.
  const std::string target = R"("target":{"kind":"http","params":{"url":"https://a.example/"}})";
  for (const std::string bad : {R"("x\u0000y")", R"("x\ny")"}) {
    SCOPED_TRACE(bad);
    refused(as_admin("POST", "/monitors", "{\"name\":" + bad + "," + target + "}"), "name");
  }
  const Reply made = as_admin("POST", "/monitors", "{\"name\":\"fine\"," + target + "}");
  ASSERT_EQ(made.code, 201) << made.body;
  const std::string id = std::to_string(json::parse(made.body).at("monitor").at("id").get<std::int64_t>());
  refused(as_admin("PUT", "/monitors/" + id, R"({"name":"x\ty"})"), "name");
}

TEST_F(BadInput, ANameStoredBeforeTheRuleStillListsChangesAndGoes) {
  // Written past the API, as an older version could.
  channel("old\nname", R"({"url":"https://hooks.example/x"})");
  store::HostGroup g;
  g.Name = "old\tgroup";
  ASSERT_TRUE(store::PutHostGroup(*st, store::Global(), g, now));

  const Reply list = as_admin("GET", "/channels");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(list.value()["channels"][0]["name"], "old\nname");
  EXPECT_EQ(as_admin("GET", "/groups").value()["groups"][0]["name"], "old\tgroup");
  // Changed under its own name (the rule holds new names only), then removed.
  EXPECT_EQ(as_admin("PUT", "/channels/old%0Aname", R"({"enabled":false})").code, 200);
  EXPECT_EQ(as_admin("PUT", "/groups/old%09group", R"({"rank":3})").code, 200);
  EXPECT_EQ(as_admin("DELETE", "/channels/old%0Aname").code, 200);
  EXPECT_EQ(as_admin("DELETE", "/groups/old%09group").code, 200);
  // A "/" keeps a name out of every path: such a record is named "#<id>" there instead,
  // keeps its name through a change, and is renamed or removed that way.
  const store::Channel slash = channel("ops/team", R"({"url":"https://hooks.example/x"})");
  g.Name = "a/b";
  auto group = store::PutHostGroup(*st, store::Global(), g, now);
  ASSERT_TRUE(group);
  const std::string chan = "/channels/%23" + std::to_string(slash.ID);
  const std::string grp = "/groups/%23" + std::to_string(group->group.ID);
  const Reply kept = as_admin("PUT", chan, R"({"enabled":false})");
  ASSERT_EQ(kept.code, 200) << kept.body;
  EXPECT_EQ(kept.value()["channel"]["name"], "ops/team");
  EXPECT_EQ(as_admin("PUT", grp, R"({"rank":2})").value()["group"]["name"], "a/b");
  EXPECT_EQ(as_admin("PUT", grp, R"({"rename":"a-b"})").code, 200);
  EXPECT_EQ(as_admin("DELETE", "/groups/a-b").code, 200);
  EXPECT_EQ(as_admin("DELETE", chan).code, 200);
  // The form reaches no channel whose name a path carries: that one is named by its name.
  const store::Channel fine = channel("fine", R"({"url":"https://hooks.example/x"})");
  EXPECT_EQ(as_admin("DELETE", "/channels/%23" + std::to_string(fine.ID)).code, 404);
  // Or renamed to a good name first.
  channel("older\x01", R"({"url":"https://hooks.example/x"})");
  EXPECT_EQ(as_admin("PUT", "/channels/older%01", R"({"rename":"older"})").code, 200);
  EXPECT_EQ(as_admin("DELETE", "/channels/older").code, 200);
}

TEST_F(BadInput, AnIncidentSplitOffLeadsItsReaderToTheCarriedOneAsOnTheConsole) {
  const std::int64_t acme = customerID("acme");
  hostID("web1");
  const std::int64_t site = customerSite("acme.example", acme, "web1");
  store::Target shared;
  shared.Kind = "http";
  shared.Key = "http:shared";
  shared.Params = "{}";
  store::Monitor op;
  op.Name = "op";
  auto first = store::CreateMonitor(*st, store::Global(), op, shared, now);
  ASSERT_TRUE(first) << first.error().message();
  store::Target own = shared;
  own.Key = "http:acme";
  store::Monitor mine;
  mine.Name = "mine";
  mine.Site = site;
  auto second = store::CreateMonitor(*st, store::Global(), mine, own, now);
  ASSERT_TRUE(second) << second.error().message();
  auto old = store::OpenIncident(*st, first->Target, now, "critical", "http", "broke", "");
  auto carried = store::OpenIncident(*st, second->Target, now, "critical", "http", "broke", "");
  ASSERT_TRUE(old && carried);
  auto noted = st->history().write([&](platform::sqlite::Tx& tx) -> base::Result<void> {
    auto r = tx.exec(
        "INSERT INTO incident_carries (old_incident, new_target, incident) VALUES (?, ?, ?)",
        old->ID, second->Target, carried->ID);
    if (!r) return base::fail(r.error());
    return base::ok();
  });
  ASSERT_TRUE(noted) << noted.error().message();

  const std::string tok = token(scope_of("customer", {acme}, false), "acme");
  const Reply r = ask(tok, "GET", "/incidents/" + std::to_string(old->ID));
  EXPECT_EQ(r.code, 302) << r.body;
  EXPECT_EQ(r.headers.get("Location"), "/api/v1/incidents/" + std::to_string(carried->ID));
  EXPECT_EQ(r.value()["carried_to"], carried->ID);
  // The shared function the console redirects by says the same.
  EXPECT_EQ(store::CarriedInstead(*st, scope_of("customer", {acme}, false), old->ID,
                                  store::IncidentByID(*st, store::Global(), 999'999)),
            carried->ID);
  // Who reads the old incident reads it; an id nothing was carried from stays not found.
  EXPECT_EQ(as_admin("GET", "/incidents/" + std::to_string(old->ID)).code, 200);
  EXPECT_EQ(ask(tok, "GET", "/incidents/999999").code, 404);
}

}  // namespace
}  // namespace kestrane::api::testing
