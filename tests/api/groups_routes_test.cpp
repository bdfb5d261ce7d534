// The host group routes over a real store: put, rename, archive and membership with what each
// leaves behind, and every kind of actor against every group route.
#include <array>

#include "api/fleet_fixture.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::api::testing {
namespace {

class GroupRoutes : public FleetTest {
 protected:
  store::HostGroup group(const std::string& name) {
    auto g = store::HostGroupByName(*st, store::Global(), name);
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : store::HostGroup{};
  }
  std::int64_t groupOf(const std::string& host) {
    auto h = store::HostByName(*st, store::Global(), host);
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->Group : -1;
  }
  // The names of the audit events so far, oldest first.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : audits()) out.insert(out.begin(), e.Summary);
    return out;
  }
};

TEST_F(GroupRoutes, PutRenameAndDelete) {
  struct Step {
    std::string method, path, body;
    int code;
    std::string name;  // the group the answer carries; "" when it carries none
    int rank = 0;
    bool reload = true;
  };
  const std::vector<Step> steps = {
      {"PUT", "/groups/web", R"({"rank":0,"note":"front","pack":"linux"})", 201, "web", 100},
      {"PUT", "/groups/web", R"({"rank":5,"redundant":true})", 200, "web", 5},
      // Renamed, then the body's values replace the old ones under the new name.
      {"PUT", "/groups/web", R"({"rename":"front","rank":7,"note":"n"})", 200, "front", 7},
      {"PUT", "/groups/old", R"({"rename":"x"})", 404, "", 0, false},
      {"PUT", "/groups/db", "", 400, "", 0, false},
      {"PUT", "/groups/db", R"({"rank":"high"})", 400, "", 0, false},
      {"PUT", "/groups/db", R"({"colour":"red"})", 400, "", 0, false},
      {"PUT", "/groups/db", R"({})", 201, "db", 100},
      // Renaming onto a taken name is the store's conflict.
      {"PUT", "/groups/db", R"({"rename":"front"})", 409, "", 0, false},
      {"DELETE", "/groups/nosuch", "", 404, "", 0, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    (void)core().takeReload();
    Reply r = as_admin(s.method, s.path, s.body);
    ASSERT_EQ(r.code, s.code) << r.body;
    EXPECT_EQ(core().takeReload(), s.reload);
    if (s.name.empty()) continue;
    json v = r.value();
    EXPECT_EQ(v["group"]["name"], s.name);
    EXPECT_EQ(v["group"]["rank"], s.rank);
    EXPECT_EQ(v["created"], s.code == 201);
  }
  store::HostGroup front = group("front");
  EXPECT_EQ(front.Note, "n");
  EXPECT_EQ(front.Pack, "");  // a put replaces every value, absent ones with nothing
  EXPECT_FALSE(front.Redundant);
  EXPECT_FALSE(store::HostGroupByName(*st, store::Global(), "web"));
  EXPECT_FALSE(store::HostGroupByName(*st, store::Global(), "x"));

  // The rename's audit event names both names, before the put's.
  auto evs = audits();
  bool seen = false;
  for (const auto& e : evs) {
    if (e.Summary != "group.rename") continue;
    seen = true;
    EXPECT_EQ(json::parse(e.Data), json({{"from", "web"}, {"to", "front"}}));
    EXPECT_EQ(e.SubjectID, front.ID);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(actions(), (std::vector<std::string>{"group.put", "group.put", "group.rename",
                                                 "group.put", "group.put"}));

  // Deleting empties the group and drops it from the list.
  hostID("web1");
  ASSERT_EQ(as_admin("PUT", "/hosts/web1/group", R"({"group":"front"})").code, 200);
  EXPECT_EQ(groupOf("web1"), front.ID);
  (void)core().takeReload();
  Reply r = as_admin("DELETE", "/groups/front");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value(), json({{"ok", true}}));
  EXPECT_TRUE(core().takeReload());
  EXPECT_EQ(groupOf("web1"), 0);
  r = as_admin("GET", "/groups");
  ASSERT_EQ(r.code, 200);
  ASSERT_EQ(r.value()["groups"].size(), 1u);
  EXPECT_EQ(r.value()["groups"][0]["name"], "db");
  EXPECT_EQ(audits()[0].Summary, "group.delete");
  EXPECT_EQ(json::parse(audits()[0].Data), json({{"name", "front"}}));

  // Putting an archived group's name brings it back with its id.
  r = as_admin("PUT", "/groups/front", R"({"rank":3})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["group"]["id"], front.ID);
}

// A rename that succeeds stays when the put after it is refused.
TEST_F(GroupRoutes, RenameStandsWhenThePutFails) {
  ASSERT_EQ(as_admin("PUT", "/groups/web", R"({"note":"kept","rank":4})").code, 201);
  // The database refuses the put's rewrite of the values, not the rename's of the name.
  ASSERT_TRUE(
      st->main().writeOne("CREATE TRIGGER refuse_values BEFORE UPDATE OF note ON host_groups BEGIN "
                          "SELECT RAISE(ABORT, 'refused'); END"));
  Reply r = as_admin("PUT", "/groups/web", R"({"rename":"front","note":"new","rank":9})");
  EXPECT_EQ(r.code, 500) << r.body;
  EXPECT_TRUE(logged("api"));
  EXPECT_FALSE(store::HostGroupByName(*st, store::Global(), "web"));
  store::HostGroup front = group("front");
  EXPECT_EQ(front.Note, "kept");
  EXPECT_EQ(front.Rank, 4);
  EXPECT_EQ(actions(), (std::vector<std::string>{"group.put", "group.rename"}));
}

TEST_F(GroupRoutes, Membership) {
  hostID("web1");
  ASSERT_EQ(as_admin("PUT", "/groups/web", "{}").code, 201);
  ASSERT_EQ(as_admin("PUT", "/groups/gone", "{}").code, 201);
  ASSERT_EQ(as_admin("DELETE", "/groups/gone").code, 200);
  const std::int64_t web = group("web").ID;
  struct Step {
    std::string path, body;
    int code;
    std::int64_t after;  // web1's group after the step
  };
  const std::vector<Step> steps = {
      {"/hosts/web1/group", R"({"group":"web"})", 200, web},
      {"/hosts/web1/group", R"({"group":"nosuch"})", 404, web},
      // An archived group takes no members.
      {"/hosts/web1/group", R"({"group":"gone"})", 404, web},
      {"/hosts/web1/group", R"({"group":7})", 400, web},
      {"/hosts/web1/group", R"({"group":""})", 200, 0},
      {"/hosts/web1/group", R"({"group":"web"})", 200, web},
      {"/hosts/web1/group", "{}", 200, 0},
      // The host is looked up before the body is read.
      {"/hosts/unknown-host/group", "{not json", 404, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path + " " + s.body);
    (void)core().takeReload();
    Reply r = as_admin("PUT", s.path, s.body);
    ASSERT_EQ(r.code, s.code) << r.body;
    EXPECT_EQ(groupOf("web1"), s.after);
    EXPECT_EQ(core().takeReload(), s.code == 200);
    if (s.code != 200) continue;
    std::string given = json::parse(s.body).value("group", "");
    EXPECT_EQ(r.value(), json({{"ok", true}, {"host", "web1"}, {"group", given}}));
    EXPECT_EQ(audits()[0].Summary, "host.group");
    EXPECT_EQ(json::parse(audits()[0].Data), json({{"group", given}}));
  }
  Reply r = as_admin("GET", "/groups");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.value()["groups"][0]["hosts"], 0);
}

// Every kind of actor against every group route: only a global writer changes anything, and
// a limited scope sees only its own hosts' groups, without their notes.
TEST_F(GroupRoutes, ScopeMatrix) {
  const std::int64_t hostA = hostID("host-a");
  hostID("host-b");
  store::Customer c;
  c.Name = "acme";
  auto cust = store::CreateCustomer(*st, store::Global(), c, now);
  ASSERT_TRUE(cust);
  store::Site s;
  s.Domain = "a.example";
  s.Customer = cust->ID;
  auto site = store::PutSite(*st, store::Global(), s, "host-a", "manual", now);
  ASSERT_TRUE(site);
  ASSERT_EQ(as_admin("PUT", "/groups/seen", R"({"note":"NOTE-seen"})").code, 201);
  ASSERT_EQ(as_admin("PUT", "/groups/hidden", R"({"note":"NOTE-hidden","rank":1})").code, 201);
  ASSERT_EQ(as_admin("PUT", "/hosts/host-a/group", R"({"group":"seen"})").code, 200);
  ASSERT_EQ(as_admin("PUT", "/hosts/host-b/group", R"({"group":"hidden"})").code, 200);
  const auto before = audits().size();

  struct Who {
    std::string name;
    store::Scope scope;
  };
  const std::vector<Who> limited = {
      {"global read-only", scope_of("global", {}, false)},
      {"customer", scope_of("customer", {cust->ID})},
      {"host", scope_of("host", {hostA})},
      {"site", scope_of("site", {site->site.ID})},
  };
  // Administrators read every group with its note.
  for (const auto& tok : {admin, reader}) {
    Reply r = ask(tok, "GET", "/groups");
    ASSERT_EQ(r.code, 200) << r.body;
    ASSERT_EQ(r.value()["groups"].size(), 2u) << r.body;
    EXPECT_EQ(r.value()["groups"][0]["note"], "NOTE-hidden");
  }
  const std::array<std::array<std::string, 3>, 7> writes = {{
      {"PUT", "/groups/seen", R"({"rank":9})"},
      {"PUT", "/groups/hidden", R"({"rename":"mine"})"},
      {"PUT", "/groups/new", "{}"},
      {"DELETE", "/groups/hidden", ""},
      {"DELETE", "/groups/seen", ""},
      {"PUT", "/hosts/host-b/group", R"({"group":"seen"})"},
      {"PUT", "/hosts/host-a/group", R"({"group":""})"},
  }};
  for (const auto& who : limited) {
    SCOPED_TRACE(who.name);
    const std::string tok = token(who.scope, who.name);
    const bool global = who.scope.IsGlobal();
    Reply r = ask(tok, "GET", "/groups");
    ASSERT_EQ(r.code, 200) << r.body;
    if (!global) {
      // A limited scope sees the group of its own host, without its note, and nothing else.
      ASSERT_EQ(r.value()["groups"].size(), 1u) << r.body;
      EXPECT_EQ(r.value()["groups"][0]["name"], "seen");
      EXPECT_EQ(r.body.find("hidden"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("NOTE-"), std::string::npos) << r.body;
    }
    for (const auto& [method, path, body] : writes) {
      SCOPED_TRACE(method + " " + path);
      r = ask(tok, method, path, body);
      // Refused outright, or the host is not there for this scope.
      EXPECT_TRUE(r.code == 403 || (r.code == 404 && path.starts_with("/hosts/host-b")))
          << r.code << " " << r.body;
      if (!global) {
        EXPECT_EQ(r.body.find("hidden"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("NOTE-"), std::string::npos) << r.body;
      }
    }
  }
  // Nothing changed, nothing was audited.
  EXPECT_EQ(audits().size(), before);
  EXPECT_EQ(groupOf("host-a"), group("seen").ID);
  EXPECT_EQ(groupOf("host-b"), group("hidden").ID);
  EXPECT_EQ(group("seen").Note, "NOTE-seen");
  EXPECT_EQ(group("hidden").Rank, 1);
  EXPECT_TRUE(base::is_zero(group("hidden").Archived));
  EXPECT_FALSE(store::HostGroupByName(*st, store::Global(), "new"));
  EXPECT_FALSE(store::HostGroupByName(*st, store::Global(), "mine"));
}

}  // namespace
}  // namespace kestrane::api::testing
