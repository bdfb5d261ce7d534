// Targets and monitors: shared targets, normalisation, scope rules, writes and retargeting.
#include "store/inventory/monitors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "store/frame/schema.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/history/splits.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/targets.hpp"
#include "store/inventory_fixture.hpp"
#include "store/results/results.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

Target http(const std::string& url, std::int64_t owner_host = 0) {
  const std::string params = R"({"url":")" + url + R"("})";
  return Target{.Kind = "http", .Key = "http:" + params, .Params = params, .OwnerHost = owner_host};
}

// Tests go through the inventory calls for monitors and hosts, but reach into the history file
// with plain SQL for incidents, so that an incident's target and end can be set and read apart
// from the code under test.
class MonitorsTest : public InventoryTest {
 protected:
  // A failed creation is reported as a test failure but does not stop the test; the caller then
  // gets an empty monitor. The actor defaults to the global scope, so a test passes one just when
  // the actor's rights matter.
  Monitor create(Monitor m, const Target& t, const Scope& actor = Global()) {
    auto r = CreateMonitor(st(), actor, std::move(m), t, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Monitor{};
  }
  std::int64_t host(const std::string& name) {
    auto r = PutHost(st(), Global(), Host{.Name = name}, now_);
    EXPECT_TRUE(r);
    return r->host.ID;
  }
  // Writes the row straight into the history file and returns its id. A resolved time of 0 leaves
  // the incident open, anything else makes it an ended one; the opening time is fixed at 1 because
  // no test here looks at it.
  std::int64_t incident(std::int64_t target, std::int64_t resolved) {
    auto r = st().history().write([&](Tx& tx) -> base::Result<std::int64_t> {
      auto e = tx.exec("INSERT INTO incidents (target, opened, resolved) VALUES (?, 1, ?)", target,
                       resolved);
      if (!e) return base::fail(e.error());
      return e->last_id;
    });
    EXPECT_TRUE(r);
    return *r;
  }
  // Reads the target past every scope check, so it shows what the file holds and not what an actor
  // may see. The -1 on failure cannot be taken for the id of a target made by these tests.
  std::int64_t incidentTarget(std::int64_t id) {
    auto r = st().history()
                 .db()
                 .query("SELECT target FROM incidents WHERE id = ?", id)
                 .one<std::int64_t>();
    EXPECT_TRUE(r);
    return r ? *r : -1;
  }
};

// Identity lies in the key alone. The second writer brings the same key with other parameters and
// another owner host, joins the existing row and changes nothing in it.
TEST_F(MonitorsTest, EqualKeysShareTheFirstWritersTarget) {
  const std::int64_t h1 = host("h1");
  const std::int64_t h2 = host("h2");
  Target first = http("https://a.example/", h1);
  const Monitor a = create(Monitor{.Name = "one"}, first);
  // Copied before the edits below, so the key stays equal while the parameters and the owner host
  // come to differ.
  Target second = first;
  second.Params = R"({"url":"https://a.example/","other":true})";
  second.OwnerHost = h2;
  const Monitor b = create(Monitor{.Name = "two"}, second);
  EXPECT_EQ(a.Target, b.Target);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM targets"), 1);

  auto t = TargetByID(st(), Global(), a.Target);
  ASSERT_TRUE(t);
  // The parameters and owner host are still the first writer's; the second writer's were dropped
  // without an error.
  EXPECT_EQ(t->Params, first.Params);
  EXPECT_EQ(t->OwnerHost, h1);
  EXPECT_EQ(t->Kind, "http");
  EXPECT_EQ(t->Created, now_);
  auto byKey = TargetByKey(st(), Global(), first.Key);
  ASSERT_TRUE(byKey);
  EXPECT_EQ(byKey->ID, a.Target);

  // The two look-ups name what was asked for in their errors: the key as given, or the id behind a
  // number sign.
  auto missing = TargetByKey(st(), Global(), "http:{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "target http:{}: not found");
  auto missingId = TargetByID(st(), Global(), 999);
  ASSERT_FALSE(missingId);
  EXPECT_EQ(missingId.error().message(), "target #999: not found");
}

// Equal parameters share a target only within one owner: the operators' estate keeps the
// checks' key, a customer's target carries its customer, whoever was first.
TEST_F(MonitorsTest, OwnersNeverShareATarget) {
  const std::int64_t a = customer("a");
  const std::int64_t b = customer("b");
  const Target t = http("http://127.0.0.8:8080/");
  // Five creations with one base key. Three owners occur, the operators, a and b, and two cases
  // repeat an owner: "a by token" reaches a through the actor's scope with the owner left at 0,
  // and "operator again" comes last to show that the customers' targets did not take the plain key
  // over.
  struct Case {
    std::string name;
    std::int64_t owner;
    Scope actor;
    std::string key;
  } cases[] = {
      {"operator", 0, Global(), t.Key},
      {"a", a, Global(), OwnedKey(t.Key, a)},
      {"a by token", 0, Scope{.Kind = "customer", .Refs = {a}, .Write = true}, OwnedKey(t.Key, a)},
      {"b", b, Global(), OwnedKey(t.Key, b)},
      {"operator again", 0, Global(), t.Key},
  };
  std::map<std::string, std::int64_t> byKey;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Monitor m = create(Monitor{.Name = c.name, .Owner = c.owner}, t, c.actor);
    auto got = TargetByID(st(), Global(), m.Target);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Key, c.key);
    // The owner can be read back out of the stored key, and taking it off gives the key the check
    // was made with. For the operators, owner 0, the stored key is the base key itself.
    EXPECT_EQ(KeyOwner(got->Key), m.Owner);
    EXPECT_EQ(BaseKey(got->Key), t.Key);
    // The first case with a key records its target; a later one finds the entry taken, and must
    // then have landed on the same target.
    auto [it, fresh] = byKey.emplace(c.key, m.Target);
    if (!fresh) {
      EXPECT_EQ(it->second, m.Target);
    }
  }
  // Five monitors end up on three keys and three rows: the repeated cases added none.
  EXPECT_EQ(byKey.size(), 3u);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM targets"), 3);

  // A customer sees its own target and no other owner's.
  auto theirs = TargetByID(st(), Scope{.Kind = "customer", .Refs = {b}}, byKey[t.Key]);
  ASSERT_FALSE(theirs);
  // Not found instead of forbidden: the customer is not told that the target exists.
  EXPECT_TRUE(theirs.error().is(ErrKind::not_found));
  EXPECT_TRUE(TargetByID(st(), Scope{.Kind = "customer", .Refs = {b}}, byKey[OwnedKey(t.Key, b)]));
}

// A customer tree's live monitors are bounded as one, whoever makes them: the ones its
// customers own at any depth and the operator's on its sites; archiving one makes room, and
// another tree and the operator's own go on.
TEST_F(MonitorsTest, ACustomerTreesMonitorsStopAtTheSetting) {
  // The bound is a field of the store, lowered here so that four creations fill the tree.
  st().TreeMonitors = 4;
  // One tree three levels deep, top over mid over low, with another root beside it. Counting has
  // to work from any level, since the refusals below come in at top, at low and through low's
  // site.
  const std::int64_t top = customer("top");
  const std::int64_t mid = customer("mid", top);
  const std::int64_t low = customer("low", mid);
  const std::int64_t other = customer("other");
  const std::int64_t lowSite = site("low.test", low);
  const Target t = http("http://127.0.0.8:8080/");
  const Scope lowToken{.Kind = "customer", .Refs = {low}, .Write = true};
  // These four creations fill the tree in four different ways: by its root, by a token of its
  // lowest customer, by a site and by its middle customer. All share one check, so it is monitors
  // that are counted and not targets.
  create(Monitor{.Name = "top's", .Owner = top}, t);
  create(Monitor{.Name = "low's by token"}, t, lowToken);
  // Its owner is 0, the operators, yet it counts towards the tree because the site belongs to low.
  create(Monitor{.Name = "on low's site", .Site = lowSite}, t);
  const Monitor last = create(Monitor{.Name = "mid's", .Owner = mid}, t);
  // Each of these would be the fifth live monitor of the tree, so each is refused whichever way it
  // comes in, even for the global actor.
  struct Case {
    const char* name;
    Monitor m;
    Scope actor;
  } over[] = {
      {"top's", Monitor{.Name = "top's 2", .Owner = top}, Global()},
      {"low's by token", Monitor{.Name = "low's 2"}, lowToken},
      {"the operator's on low's site", Monitor{.Name = "site 2", .Site = lowSite}, Global()},
  };
  for (const Case& c : over) {
    SCOPED_TRACE(c.name);
    auto r = CreateMonitor(st(), c.actor, c.m, t, now_);
    ASSERT_FALSE(r);
    // A full tree is a conflict, not a lack of rights: the same actor succeeds once there is room.
    EXPECT_TRUE(r.error().is(ErrKind::conflict));
    EXPECT_EQ(r.error().message(), "monitor " + c.m.Name +
                                       ": at most 4 live monitors in one customer tree (setting "
                                       "customers.tree_monitors); archive one first");
  }
  // Both creations happen while the first tree is full, so they show that neither another tree nor
  // an operators' monitor without a site is held to its count.
  create(Monitor{.Name = "other's", .Owner = other}, t);
  Monitor handed = create(Monitor{.Name = "the operator's"}, t);
  // Handing the operator's monitor to the full tree is refused the same way.
  handed.Owner = mid;
  // An update that brings a monitor into a tree has to count as a creation does, or the bound
  // could be passed by creating for the operators and handing over afterwards.
  EXPECT_FALSE(UpdateMonitor(st(), Global(), handed, now_));
  // Archiving takes the count from four to three, and the creation refused above under the same
  // name now goes through.
  ASSERT_TRUE(ArchiveMonitor(st(), Global(), last.ID, now_));
  create(Monitor{.Name = "top's 2", .Owner = top}, t);
}

// A monitor handed to another owner moves to that owner's target of the same check; the
// target it leaves keeps its state for the owner it was made for.
TEST_F(MonitorsTest, AMonitorHandedToAnotherOwnerMovesToThatOwnersTarget) {
  const std::int64_t a = customer("a");
  const Target t = http("https://shared.example/");
  const Monitor op = create(Monitor{.Name = "operator's"}, t);
  Monitor moved = create(Monitor{.Name = "to be a's"}, t);
  // Both monitors belong to the operators and have equal keys, so they start on one target.
  // Without this the rest of the test would prove nothing about leaving a shared one.
  ASSERT_EQ(op.Target, moved.Target);
  // State is written straight into the row to give the old target something that must stay behind.
  // The incident number 9 stands for no real incident; just its presence in the row matters.
  insert("UPDATE checks SET state = 'down', failures = 4, incident = 9 WHERE target = ?",
         op.Target);

  moved.Owner = a;
  auto up = UpdateMonitor(st(), Global(), moved, now_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_NE(up->Target, op.Target);
  auto owned = TargetByID(st(), Global(), up->Target);
  ASSERT_TRUE(owned);
  // The move keeps the check and changes the owner part of the key.
  EXPECT_EQ(owned->Key, OwnedKey(t.Key, a));
  auto fresh = CheckOf(st(), Global(), up->Target);
  ASSERT_TRUE(fresh);
  // The new owner's row starts afresh: the state and incident learnt for the operators are not
  // shown to the customer. It is enabled, because a live monitor now watches it.
  EXPECT_EQ(fresh->State, "unknown");
  EXPECT_EQ(fresh->Incident, 0);
  EXPECT_TRUE(fresh->Enabled);
  auto kept = CheckOf(st(), Global(), op.Target);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->State, "down");
  EXPECT_EQ(kept->Incident, 9);

  // Back to the operators: the operators' target again, not a third one.
  Monitor back = *up;
  // Starts from the monitor the update returned, which already carries the customer's target, so
  // the second move is a real one back.
  back.Owner = 0;
  auto returned = UpdateMonitor(st(), Global(), back, now_);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->Target, op.Target);
  // Two rows although both monitors are on the operators' target again: the customer's target
  // stays in the table after its last monitor has left.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM targets"), 2);
}

// Intervals and timeouts are corrected, not refused. Each row gives what is asked for and what
// must be stored; the target's key also serves as the name when none is given.
TEST_F(MonitorsTest, CreationNormalisesByKind) {
  struct Case {
    std::string kind;
    int interval, timeout;
    int want_interval, want_timeout;
  };
  // Rules the rows pin down: a positive interval is raised to its kind's floor (http 5 and dns 19
  // become 20, ping 1 stays), and a negative one becomes 0. A timeout of 0 or less becomes 30. The
  // timeout is then cut to a positive interval: ping 1/0 gives 30, then 1, and http 60/90 gives
  // 60. With interval 0 there is no cut, so http 0/90 keeps 90.
  const std::vector<Case> cases = {
      {"ping", 1, 0, 1, 1},     {"ping", 0, 0, 0, 30},      {"http", 5, 10, 20, 10},
      {"dns", 19, 10, 20, 10},  {"http", 0, 90, 0, 90},     {"http", -10, 5, 0, 5},
      {"http", 60, 90, 60, 60}, {"port", 300, -1, 300, 30}, {"ping", 5, 10, 5, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.interval) + "/" + std::to_string(c.timeout));
    // The counter makes every key different, such as ping:0 and ping:1, so no case shares a target
    // with an earlier one.
    const Target t{.Kind = c.kind, .Key = c.kind + ":" + std::to_string(n++)};
    const Monitor m = create(Monitor{.Interval = c.interval, .Timeout = c.timeout}, t);
    EXPECT_EQ(m.Interval, c.want_interval);
    EXPECT_EQ(m.Timeout, c.want_timeout);
    EXPECT_EQ(m.Name, t.Key);  // an empty name becomes the key
    EXPECT_EQ(m.Visibility, "owner");
    EXPECT_EQ(m.Source, "manual");
    EXPECT_TRUE(m.Enabled);
    EXPECT_TRUE(m.Channels.empty());
    EXPECT_EQ(m.Thresholds, "{}");
  }
}

TEST_F(MonitorsTest, ReadOnlyAndMissingTargetAreRefused) {
  auto ro = CreateMonitor(st(), read_only_global(), Monitor{}, http("https://a/"), now_);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message(), "read-only scope");
  // One target lacks its key and the other its kind; either gap is enough for a refusal, with the
  // same message.
  for (const Target& t : {Target{.Kind = "http"}, Target{.Key = "http:{}"}}) {
    auto r = CreateMonitor(st(), Global(), Monitor{}, t, now_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "monitor: a target kind and key are required");
    EXPECT_EQ(r.error().kind(), ErrKind::invalid);
  }
  // The thresholds are well-formed JSON but an array, and are refused as invalid. The default seen
  // in the normalising test is an empty object.
  auto bad = CreateMonitor(st(), Global(), Monitor{.Name = "x", .Thresholds = "[1]"},
                           http("https://a/"), now_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrKind::invalid));
}

// What a scope may create depends on the owner, host and site named in the monitor and on the
// owner host named in the target. The table tries each of them against host, customer, site and
// group scopes.
TEST_F(MonitorsTest, CreationScopeRules) {
  const std::int64_t hostA = host("a.example");
  const std::int64_t hostB = host("b.example");
  const std::int64_t reseller = customer("reseller");
  const std::int64_t child = customer("child", reseller);
  const std::int64_t stranger = customer("stranger");
  // The reseller's site stands on hostA and the stranger's on hostB. That placement is what lets
  // the hostA scope pin a monitor to one site and not to the other.
  const std::int64_t onA = site("shop.example", reseller);
  const std::int64_t elsewhere = site("far.example", stranger);
  place(onA, hostA);
  place(elsewhere, hostB);

  // An empty error means the creation is accepted, and then the owner is checked too. The owner
  // defaults to 0, which is what accepted monitors of a host scope get.
  struct Case {
    std::string label;
    Scope actor;
    Monitor m;
    Target t;
    std::string error;  // empty: accepted
    std::int64_t owner = 0;
  };
  const Scope hostScope = scope_of("host", {hostA});
  const Scope customerScope = scope_of("customer", {reseller});
  // Each case has a url of its own, so a target left by an accepted case cannot be mistaken for
  // one left by a refused case.
  const std::vector<Case> cases = {
      {"host scope without pins", hostScope, Monitor{}, http("https://1/"),
       "monitor: a host scope pins its monitors to a host or a site: forbidden"},
      {"host scope pinned to its host", hostScope, Monitor{.Host = hostA}, http("https://2/"), ""},
      {"host scope on a site standing on its host", hostScope, Monitor{.Site = onA},
       http("https://3/"), ""},
      {"host scope with an owner", hostScope, Monitor{.Owner = reseller, .Host = hostA},
       http("https://4/"), "monitor: owner: forbidden"},
      {"host scope on another host", hostScope, Monitor{.Host = hostB}, http("https://5/"),
       "monitor: host #" + std::to_string(hostB) + ": forbidden"},
      {"host scope on a site elsewhere", hostScope, Monitor{.Site = elsewhere}, http("https://6/"),
       "monitor: site #" + std::to_string(elsewhere) + ": forbidden"},
      {"customer scope takes its first customer", customerScope, Monitor{}, http("https://7/"), "",
       reseller},
      {"customer scope, child customer", customerScope, Monitor{.Owner = child}, http("https://8/"),
       "", child},
      {"customer scope, stranger", customerScope, Monitor{.Owner = stranger}, http("https://9/"),
       "monitor: owner #" + std::to_string(stranger) + ": forbidden"},
      {"customer scope pinning a host", customerScope, Monitor{.Host = hostA}, http("https://10/"),
       "monitor: host #" + std::to_string(hostA) + ": forbidden"},
      {"site scope", scope_of("site", {onA}), Monitor{.Site = onA}, http("https://11/"),
       "forbidden"},
      {"unknown scope kind", scope_of("group", {1}), Monitor{.Site = onA}, http("https://12/"),
       "forbidden"},
      {"owner host other than the pin", hostScope, Monitor{.Host = hostA},
       http("https://13/", hostB), "monitor: host #" + std::to_string(hostB) + ": forbidden"},
      {"owner host equal to the pin", hostScope, Monitor{.Host = hostA}, http("https://14/", hostA),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = CreateMonitor(st(), c.actor, c.m, c.t, now_);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // For a customer scope this shows where an unnamed owner comes from: the monitor says 0 and
      // the stored one says the scope's first customer. A child customer named outright is kept as
      // named.
      EXPECT_EQ(r->Owner, c.owner);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrKind::forbidden));
    EXPECT_EQ(r.error().message(), c.error);
    // A refused creation leaves no target behind.
    EXPECT_FALSE(TargetByKey(st(), Global(), c.t.Key));
  }
}

// Fields the actor may not change are put back to their stored values and the update still
// succeeds; it is not refused because of them. The caller therefore has to read the returned
// monitor to learn what was kept.
TEST_F(MonitorsTest, UpdateKeepsTargetSourceAndOwnerForNonGlobalActors) {
  const std::int64_t mine = customer("mine");
  const std::int64_t other = customer("other");
  const Scope actor = scope_of("customer", {mine});
  // Created by the customer itself with no owner named, so the owner is filled in from the scope.
  const Monitor m = create(Monitor{.Name = "m", .Source = "api"}, http("https://a/"), actor);
  ASSERT_EQ(m.Owner, mine);

  // One edit mixes changes that must take effect (name, interval, tags, thresholds) with changes
  // that must not (owner, source), so that a kept field cannot hide behind a rejected update.
  Monitor edit = m;
  edit.Name = "renamed";
  edit.Owner = other;
  edit.Interval = 7;  // below the http floor
  edit.Tags = {"x"};
  edit.Source = "file";
  edit.Thresholds = R"({"failures":3})";
  auto r = UpdateMonitor(st(), actor, edit, now_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "renamed");
  EXPECT_EQ(r->Owner, mine);
  // The floors hold on update as on creation: 7 asked for, 20 stored.
  EXPECT_EQ(r->Interval, 20);
  EXPECT_EQ(r->Source, "api");
  EXPECT_EQ(r->Target, m.Target);
  EXPECT_EQ(r->Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r->Thresholds, R"({"failures":3})");
  EXPECT_EQ(r->Created, m.Created);

  // A global actor may hand the monitor to another owner.
  edit.Owner = other;
  auto g = UpdateMonitor(st(), Global(), edit, now_);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Owner, other);
  // ...after which the customer no longer sees it.
  auto hidden = UpdateMonitor(st(), actor, edit, now_);
  // The monitor now belongs to someone else, and the former owner gets the same answer as for an
  // id that does not exist.
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "monitor #" + std::to_string(m.ID) + ": not found");
  EXPECT_EQ(MonitorByID(st(), actor, m.ID).error().kind(), ErrKind::not_found);
  EXPECT_EQ(UpdateMonitor(st(), read_only_global(), edit, now_).error().kind(), ErrKind::read_only);
}

TEST_F(MonitorsTest, EnableDisableAndArchive) {
  const Monitor m = create(Monitor{.Name = "m"}, http("https://a/"));
  ASSERT_TRUE(SetMonitorEnabled(st(), Global(), m.ID, false, now_));
  EXPECT_FALSE(MonitorByID(st(), Global(), m.ID)->Enabled);
  // The check row follows its monitors: with its one monitor paused nobody needs it to run, and
  // resuming the monitor turns it on again.
  EXPECT_FALSE(CheckOf(st(), Global(), m.Target)->Enabled);
  ASSERT_TRUE(SetMonitorEnabled(st(), Global(), m.ID, true, now_));
  EXPECT_TRUE(CheckOf(st(), Global(), m.Target)->Enabled);

  const base::Time first = now_;
  ASSERT_TRUE(ArchiveMonitor(st(), Global(), m.ID, first));
  // Archiving twice is no error, but the second call, an hour later, must leave the first time in
  // place.
  ASSERT_TRUE(ArchiveMonitor(st(), Global(), m.ID, first + std::chrono::hours(1)));
  auto read = MonitorByID(st(), Global(), m.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Archived, first);
  // Archiving also switches the monitor off, and with it the check that no other monitor watches.
  EXPECT_FALSE(read->Enabled);
  EXPECT_FALSE(CheckOf(st(), Global(), m.Target)->Enabled);

  auto missing = SetMonitorEnabled(st(), Global(), 999, true, now_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "monitor #999: not found");
  EXPECT_EQ(ArchiveMonitor(st(), read_only_global(), m.ID, now_).error().kind(),
            ErrKind::read_only);
}

// Pausing, resuming, archiving, retargeting and the on-demand run's look-up hold the rule of
// an update: seeing a monitor (a network check pinned to a host one's sites share) is not
// reaching its owner or its host. A refusal writes nothing.
TEST_F(MonitorsTest, EveryWriteHoldsTheUpdatesRule) {
  // One host carries the sites of two customers. Two monitors are pinned to it, one owned by the
  // other customer and one by the operators, so that seeing the host and being allowed to change
  // its monitors come apart.
  const std::int64_t shared = host("shared.example");
  const std::int64_t mine = customer("mine");
  const std::int64_t other = customer("other");
  const std::int64_t mySite = site("mine.example", mine);
  place(mySite, shared);
  place(site("other.example", other), shared);
  const Monitor theirs =
      create(Monitor{.Name = "theirs", .Owner = other, .Host = shared}, http("https://other/"));
  const Monitor ops = create(Monitor{.Name = "ops", .Host = shared}, http("https://ops/"));

  const Scope customerScope = scope_of("customer", {mine});
  const Scope siteScope = scope_of("site", {mySite});
  const Scope hostScope = scope_of("host", {shared});
  const std::string opsHost = "monitor: host #" + std::to_string(shared) + ": forbidden";
  // The kind defaults to forbidden, meaning the actor sees the monitor but may not change it. The
  // cases where it is not seen at all say not_found.
  struct Case {
    std::string label;
    Scope actor;
    Monitor m;
    std::string error;
    ErrKind kind = ErrKind::forbidden;
  };
  // Another customer's check of the host is not seen from a site on it at all.
  const std::string theirsUnseen = "monitor #" + std::to_string(theirs.ID) + ": not found";
  // The wording tells which limit was hit: the operators' ownership for a customer scope, the host
  // pin for a site scope, and a customer's ownership for a host scope.
  const std::vector<Case> cases = {
      {"customer on another customer's", customerScope, theirs, theirsUnseen, ErrKind::not_found},
      // Seen on a host its site shares, but the operators' to change.
      {"customer on the operators'", customerScope, ops,
       "monitor #" + std::to_string(ops.ID) + ": the operators': forbidden"},
      {"site on another customer's", siteScope, theirs, theirsUnseen, ErrKind::not_found},
      {"site on the operators'", siteScope, ops, opsHost},
      {"host on a customer's", hostScope, theirs, "monitor: owner: forbidden"},
  };
  using Write = std::function<base::Result<void>(const Scope&, std::int64_t)>;
  // The five calls return different things, so each is wrapped to give just success or the error.
  // That lets every case run through every write with one set of checks.
  const std::vector<std::pair<std::string, Write>> writes = {
      {"pause", [&](const Scope& a,
                    std::int64_t id) { return SetMonitorEnabled(st(), a, id, false, now_); }},
      {"resume",
       [&](const Scope& a, std::int64_t id) { return SetMonitorEnabled(st(), a, id, true, now_); }},
      {"archive",
       [&](const Scope& a, std::int64_t id) { return ArchiveMonitor(st(), a, id, now_); }},
      {"retarget",
       [&](const Scope& a, std::int64_t id) -> base::Result<void> {
         auto r = RetargetMonitor(st(), a, id, http("https://elsewhere/"), now_);
         if (!r) return base::fail(r.error());
         return {};
       }},
      {"run now",
       [&](const Scope& a, std::int64_t id) -> base::Result<void> {
         // Changes nothing itself: it is the look-up that decides whether the actor may run the
         // monitor's check, and it must refuse with the same message and kind as the writes.
         auto r = ChangeableMonitor(st(), a, id);
         if (!r) return base::fail(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    // Seen, not reachable; or not seen at all.
    EXPECT_EQ(static_cast<bool>(MonitorByID(st(), c.actor, c.m.ID)), c.kind == ErrKind::forbidden)
        << c.label;
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(c.label + ": " + name);
      auto r = write(c.actor, c.m.ID);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), c.kind);
      // Read back with the global scope, since some of the actors cannot see the monitor. It
      // started enabled, not archived and on its first target, so a pause, an archiving or a
      // retarget that slipped through would show below.
      auto after = MonitorByID(st(), Global(), c.m.ID);
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->Enabled);
      EXPECT_TRUE(base::is_zero(after->Archived));
      EXPECT_EQ(after->Target, c.m.Target);
      EXPECT_TRUE(CheckOf(st(), Global(), c.m.Target)->Enabled);
    }
  }
  // The scope that may edit the monitor may do all of it.
  for (const auto& [name, write] : writes) {
    // The calls run in table order on one monitor, so the retarget and the look-up for a run meet
    // a monitor that the step before has archived. Both still succeed. Keep that in mind when
    // reordering the table.
    EXPECT_TRUE(write(hostScope, ops.ID)) << name;
  }
}

// Retargeting onto a target that another monitor already watches: the moving monitor's state wins
// over what that target had.
TEST_F(MonitorsTest, RetargetCarriesRunStateAndOpenIncidents) {
  const Monitor moving = create(Monitor{.Name = "moving"}, http("https://old/"));
  // Makes the new target beforehand and keeps it watched, so the move has to join an existing row
  // instead of making one.
  const Monitor staying = create(Monitor{.Name = "staying"}, http("https://new/"));
  const std::int64_t oldTarget = moving.Target;
  const std::int64_t newTarget = staying.Target;
  // One open incident and one ended at 99 on the same target; just the open one may move.
  const std::int64_t open = incident(oldTarget, 0);
  const std::int64_t closed = incident(oldTarget, 99);
  // Fills the old row with values unlike those of a new row, so each one found on the new target
  // must have been carried over.
  CheckUpdate run{.Target = oldTarget,
                  .State = "down",
                  .Failures = 4,
                  .Incident = open,
                  .LastStatus = "down",
                  .LastError = "timeout",
                  .Problems = {"slow"}};
  ASSERT_TRUE(UpdateCheck(st(), run, now_));

  // The monitor's own key changes nothing.
  auto same = RetargetMonitor(st(), Global(), moving.ID, http("https://old/"), now_);
  // A retarget to the key the monitor already has succeeds and leaves the open incident where it
  // is.
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Target, oldTarget);
  EXPECT_EQ(incidentTarget(open), oldTarget);

  now_ += std::chrono::minutes(5);
  auto moved = RetargetMonitor(st(), Global(), moving.ID, http("https://new/"), now_);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Target, newTarget);
  // The open incident follows the monitor, because the check that will one day end it now runs
  // under the new target. The ended one stays as part of the old target's history.
  EXPECT_EQ(incidentTarget(open), newTarget);
  EXPECT_EQ(incidentTarget(closed), oldTarget);

  auto after = CheckOf(st(), Global(), newTarget);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "down");
  EXPECT_EQ(after->Failures, 4);
  // The row and the history file have to agree: the row names the incident whose target was just
  // changed to this one.
  EXPECT_EQ(after->Incident, open);
  EXPECT_EQ(after->LastError, "timeout");
  EXPECT_EQ(after->Problems, std::vector<std::string>{"slow"});
  EXPECT_TRUE(after->Enabled);
  auto old = CheckOf(st(), Global(), oldTarget);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->Enabled);   // no monitor watches it any more
  EXPECT_EQ(old->Incident, 0);  // its incident went with the state

  auto empty = RetargetMonitor(st(), Global(), moving.ID, Target{.Kind = "http"}, now_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "monitor: a target kind and key are required");
}

// A row naming an incident that already ended (a crash between the files' writes) hands it to
// nobody: the new target would otherwise carry another target's closed incident and never open
// its own.
TEST_F(MonitorsTest, RetargetDoesNotCarryAnEndedIncident) {
  const Monitor moving = create(Monitor{.Name = "moving"}, http("https://old/"));
  const std::int64_t closed = incident(moving.Target, 99);
  // The row says the check is down with an incident that has already ended, the state the retarget
  // has to recognise by looking into the history file.
  CheckUpdate run{.Target = moving.Target, .State = "down", .Failures = 4, .Incident = closed};
  ASSERT_TRUE(UpdateCheck(st(), run, now_));
  auto moved = RetargetMonitor(st(), Global(), moving.ID, http("https://elsewhere/"), now_);
  ASSERT_TRUE(moved) << moved.error().message();
  // The number is dropped on both sides, not just left out of the new row, and the ended incident
  // keeps its own target.
  EXPECT_EQ(CheckOf(st(), Global(), moved->Target)->Incident, 0);
  EXPECT_EQ(CheckOf(st(), Global(), moving.Target)->Incident, 0);
  EXPECT_EQ(incidentTarget(closed), moving.Target);
}

// No monitor has used the second key before, so the retarget has to make both the target and its
// check row.
TEST_F(MonitorsTest, RetargetOntoANewKeyMakesTheTarget) {
  const Monitor m = create(Monitor{.Name = "m", .Interval = 60}, http("https://a/"));
  auto moved = RetargetMonitor(st(), Global(), m.ID, http("https://b/"), now_);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->Target, m.Target);
  auto row = CheckOf(st(), Global(), moved->Target);
  ASSERT_TRUE(row);
  // The new row takes its interval from the monitor that moved. Its state is unknown, as no run
  // has been recorded on either target.
  EXPECT_EQ(row->Interval, 60);
  EXPECT_EQ(row->State, "unknown");
}

// The monitors differ in owner, site, host, tags, pause and archive, so each filter picks out its
// own subset. Two of them share the name "a" to settle how ties are ordered.
TEST_F(MonitorsTest, ListingFilters) {
  const std::int64_t h = host("h.example");
  const std::int64_t c = customer("c");
  const std::int64_t s1 = site("s1.example");
  place(s1, h);
  const Monitor b =
      create(Monitor{.Name = "b", .Owner = c, .Tags = {"web", "prod"}}, http("https://b/"));
  const Monitor a = create(Monitor{.Name = "a", .Site = s1}, http("https://a/"));
  const Monitor a2 = create(Monitor{.Name = "a", .Host = h, .Tags = {"prod"}}, http("https://c/"));
  const Monitor z = create(Monitor{.Name = "z"}, http("https://z/"));
  ASSERT_TRUE(ArchiveMonitor(st(), Global(), z.ID, now_));
  ASSERT_TRUE(SetMonitorEnabled(st(), Global(), a2.ID, false, now_));

  // Returns ids in listing order, so the comparisons below check the order as well as the
  // contents.
  auto ids = [&](const MonitorFilter& f, const Scope& actor = Global()) {
    auto r = Monitors(st(), actor, f);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::int64_t> out;
    if (r) {
      for (const Monitor& m : *r) out.push_back(m.ID);
    }
    return out;
  };
  using V = std::vector<std::int64_t>;
  // Sorted by name, and for the two named "a" the one created first leads. The paused a2 is
  // listed, the archived z is not.
  EXPECT_EQ(ids({}), (V{a.ID, a2.ID, b.ID}));
  // Asking for archived monitors adds them to the live ones; it does not list them alone.
  EXPECT_EQ(ids({.Archived = true}), (V{a.ID, a2.ID, b.ID, z.ID}));
  // An owner of -1 asks for the operators' monitors, those stored with owner 0. A filter left at
  // its default does not look at the owner at all, as b in the first listing shows.
  EXPECT_EQ(ids({.Owner = -1}), (V{a.ID, a2.ID}));
  EXPECT_EQ(ids({.Owner = c}), (V{b.ID}));
  EXPECT_EQ(ids({.Tag = "prod"}), (V{a2.ID, b.ID}));
  // Tags are compared with their case, so "Prod" finds nothing.
  EXPECT_EQ(ids({.Tag = "Prod"}), V{});
  // False is a choice of its own and differs from leaving the field unset, which lists both paused
  // and running monitors.
  EXPECT_EQ(ids({.Enabled = false}), (V{a2.ID}));
  EXPECT_EQ(ids({.Enabled = true}), (V{a.ID, b.ID}));
  EXPECT_EQ(ids({.Site = s1}), (V{a.ID}));
  // Finds monitors through the placement of their site on the host. The one pinned to the host
  // itself is not among them; the next filter finds that one and not the site's.
  EXPECT_EQ(ids({.SitesOn = h}), (V{a.ID}));
  EXPECT_EQ(ids({.Host = h}), (V{a2.ID}));
  EXPECT_EQ(ids({.Target = b.Target}), (V{b.ID}));
  // A site scope sees its site's monitor and the network checks pinned to its host.
  EXPECT_EQ(ids({}, scope_of("site", {s1}, false)), (V{a.ID, a2.ID}));
  EXPECT_EQ(ids({}, scope_of("customer", {c}, false)), (V{b.ID}));

  // The plan's one read gives each target what the per-target listing does, in its order; an
  // archived monitor's target has no group.
  const Monitor a3 = create(Monitor{.Name = "0 first"}, http("https://a/"));
  auto grouped = LiveMonitorsByTarget(st());
  ASSERT_TRUE(grouped) << grouped.error().message();
  // Three groups: the two monitors on a's url together, the paused a2 and b. Paused monitors keep
  // their group; archiving is what takes one away.
  EXPECT_EQ(grouped->size(), 3u);
  EXPECT_FALSE(grouped->contains(z.Target));
  for (const auto& [target, list] : *grouped) {
    V got;
    for (const Monitor& m : list) got.push_back(m.ID);
    EXPECT_EQ(got, ids({.Target = target})) << target;
  }
  ASSERT_TRUE(grouped->contains(a.Target));
  EXPECT_EQ(grouped->at(a.Target).size(), 2u);
  // Created last but first by name, so the order inside a group comes from the name and not from
  // the id.
  EXPECT_EQ(grouped->at(a.Target).front().ID, a3.ID);
}

TEST_F(MonitorsTest, UpdateTargetParamsIsGlobalOnly) {
  const Monitor m = create(Monitor{.Name = "m"}, http("https://a/"));
  EXPECT_EQ(UpdateTargetParams(st(), read_only_global(), m.Target, "{}").error().kind(),
            ErrKind::read_only);
  EXPECT_EQ(UpdateTargetParams(st(), scope_of("host", {1}), m.Target, "{}").error().kind(),
            ErrKind::forbidden);
  // Parameters may come to hold more than the key does. The key must not follow them, or monitors
  // made with the old key would no longer find this target.
  ASSERT_TRUE(UpdateTargetParams(st(), Global(), m.Target, R"({"url":"https://a/","k":"s"})"));
  auto t = TargetByID(st(), Global(), m.Target);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Params, R"({"url":"https://a/","k":"s"})");
  EXPECT_EQ(t->Key, R"(http:{"url":"https://a/"})");
  // An id without a row is no error: there is simply nothing to change.
  EXPECT_TRUE(UpdateTargetParams(st(), Global(), 999, "{}"));
}

// Eight writers race to make the same target. Whoever comes first makes it and the others have to
// join it, with no failed creation among them.
TEST_F(MonitorsTest, ConcurrentCreatesWithOneKeyShareOneTarget) {
  constexpr int kWriters = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::int64_t> targets(kWriters);
  {
    // The threads join when this vector goes out of scope, which is why it has a block of its own:
    // the results are read after the block.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Intervals run from 60 to 480, a different one for each writer, so the row's final
        // interval tells whose was used.
        auto r = CreateMonitor(st(), Global(), Monitor{.Interval = 60 * (i + 1)},
                               http("https://race/"), now_);
        ASSERT_TRUE(r) << r.error().message();
        targets[static_cast<std::size_t>(i)] = r->Target;
      });
    }
  }
  for (std::int64_t t : targets) EXPECT_EQ(t, targets[0]);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM targets"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM monitors"), kWriters);
  // The shared row runs at the shortest interval of its monitors, whatever order the writers came
  // in.
  EXPECT_EQ(CheckOf(st(), Global(), targets[0])->Interval, 60);
}

// A state directory of the release before, with a target that the operators and two
// customers share and its results, incident and evidence, is carried over at start-up: the
// target stays with the owner of its oldest monitor, with everything it learnt; each other
// owner reads a target of its own and nothing of the shared one's past.
TEST(OwnersUpgrade, ASharedTargetIsSplitAndLosesNothing) {
  support::TempDir tmp("owners");
  const auto dir = tmp.path() / "state";
  // The main file's schema up to version 35, the state before the split. The store is opened with
  // a span over this vector, so it has to outlive that opening.
  std::vector<Migration> before;
  for (const Migration& m : migrations("kestrane")) {
    if (m.version <= 35) before.push_back(m);
  }
  const base::Time t0 = base::from_unix(1'800'000'000);
  std::int64_t incident = 0;
  {
    // Just the main file is held back to the older schema; the other files are made with their
    // full set of migrations.
    auto old = support::open_store(dir, [&](std::string_view kind) {
      return kind == "kestrane" ? std::span<const Migration>(before) : migrations(kind);
    });
    ASSERT_TRUE(old) << old.error().message();
    Store& s = **old;
    // Plain SQL gives fixed ids and creation times. Customer 8's monitor dates from 10, the
    // operators' from 20 and customer 7's from 30, which makes 8 the owner that keeps target 1.
    auto seeded = s.main().write([&](Tx& tx) -> base::Result<void> {
      auto r = tx.script(R"sql(
        INSERT INTO customers (id, kind, name, created)
          VALUES (7, 'customer', 'seven', 1), (8, 'customer', 'eight', 1);
        INSERT INTO targets (id, kind, key, params, created)
          VALUES (1, 'http', 'http:{"url":"http://s"}', '{"url":"http://s"}', 1);
        INSERT INTO checks (target, interval, timeout, state, incident)
          VALUES (1, 60, 10, 'down', 0);
        INSERT INTO monitors (id, name, owner, target, interval, timeout, created) VALUES
          (1, 'by eight', 8, 1, 60, 10, 10), (2, 'by the operators', 0, 1, 60, 10, 20),
          (3, 'by seven', 7, 1, 60, 10, 30);
      )sql");
      if (!r) return base::fail(r.error());
      return base::ok();
    });
    ASSERT_TRUE(seeded) << seeded.error().message();
    std::vector<checks::Result> rows;
    // Three results a minute apart, at t0, t0 + 1 and t0 + 2 minutes, all inside the hour either
    // side that is read back later.
    for (int i = 0; i < 3; ++i) {
      checks::Result r;
      r.Target = 1;
      r.TS = t0 + std::chrono::minutes(i);
      r.Family = 4;
      r.Pair = "single";
      r.Status = "down";
      rows.push_back(r);
    }
    ASSERT_TRUE(AddResults(s, rows));
    auto inc = OpenIncident(s, 1, t0, "critical", "connect", "down", "");
    ASSERT_TRUE(inc) << inc.error().message();
    incident = inc->ID;
    Evidence e{.Incident = incident,
               .ResultTS = t0,
               .Family = 4,
               .Kind = "http",
               .Encoding = "none",
               .Size = 4};
    e.Blob = {'b', 'o', 'd', 'y'};
    ASSERT_TRUE(AddEvidence(s, e));
    // The store has to be closed before the same directory is opened again below.
    ASSERT_TRUE(s.Close());
  }

  // Opened without a choice of migrations, so the remaining ones are applied to the seeded
  // directory and the split is carried out on the way.
  auto upgraded = support::open_store(dir);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  Store& s = **upgraded;
  const Scope seven{.Kind = "customer", .Refs = {7}};
  const Scope eight{.Kind = "customer", .Refs = {8}};
  const ResultFilter f{
      .Target = 1, .From = t0 - std::chrono::hours(1), .To = t0 + std::chrono::hours(1)};
  // The oldest monitor's owner keeps the target with every result, its incident and evidence.
  auto kept = Results(s, eight, f, t0);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->size(), 3u);
  EXPECT_TRUE(IncidentByID(s, eight, incident));
  auto evidence = IncidentEvidence(s, eight, incident);
  ASSERT_TRUE(evidence) << evidence.error().message();
  EXPECT_EQ(evidence->size(), 1u);

  std::map<std::int64_t, std::int64_t> targetOf;  // monitor -> target
  auto monitors = Monitors(s, Global(), MonitorFilter{});
  ASSERT_TRUE(monitors) << monitors.error().message();
  for (const auto& m : *monitors) targetOf[m.ID] = m.Target;
  // The first monitor stays on target 1, and the other two get new targets that differ from each
  // other as well.
  EXPECT_EQ(targetOf[1], 1);
  EXPECT_NE(targetOf[2], 1);
  EXPECT_NE(targetOf[3], 1);
  EXPECT_NE(targetOf[2], targetOf[3]);
  // The kept target's key is rewritten to carry customer 8. That frees the plain key for the
  // operators' new target, as the next line shows.
  EXPECT_EQ(TargetByID(s, Global(), 1)->Key, OwnedKey(R"(http:{"url":"http://s"})", 8));
  EXPECT_EQ(TargetByID(s, Global(), targetOf[2])->Key, R"(http:{"url":"http://s"})");
  EXPECT_EQ(TargetByID(s, Global(), targetOf[3])->Key, OwnedKey(R"(http:{"url":"http://s"})", 7));
  // The others read nothing of it.
  EXPECT_FALSE(Results(s, seven, f, t0));
  EXPECT_FALSE(IncidentByID(s, seven, incident));
  EXPECT_FALSE(IncidentEvidence(s, seven, incident));
  EXPECT_TRUE(TargetByID(s, seven, targetOf[3]));
  EXPECT_FALSE(TargetByID(s, seven, targetOf[2]));
  // A new monitor of customer 7 with the same parameters joins 7's own target.
  const Target again{
      .Kind = "http", .Key = R"(http:{"url":"http://s"})", .Params = R"({"url":"http://s"})"};
  auto made = CreateMonitor(s, Scope{.Kind = "customer", .Refs = {7}, .Write = true},
                            Monitor{.Name = "seven's second"}, again, t0);
  ASSERT_TRUE(made) << made.error().message();
  // The plain key is turned into customer 7's own before the look-up, so the monitor lands on the
  // target the upgrade made and not on the operators'.
  EXPECT_EQ(made->Target, targetOf[3]);
  ASSERT_TRUE(s.Close());
}

// The operators and customers 7 and 8 share a failing check whose incident is open and
// confirmed, each told through its own monitor and channel; customer 7 acknowledged it. After
// the upgrade each owner that moves has its own open incident with the true times, its own
// alert records and its own acknowledgement; the kept incident keeps only its owner's; a link
// to the old incident leads customer 7 to its own. A carry stopped half-way is resumed
// without a second incident.
TEST(OwnersUpgrade, AnOpenIncidentIsCarriedToEveryOwnerThatMoves) {
  support::TempDir tmp("owners");
  const auto dir = tmp.path() / "state";
  std::vector<Migration> before;
  for (const Migration& m : migrations("kestrane")) {
    if (m.version <= 35) before.push_back(m);
  }
  const base::Time t0 = base::from_unix(1'800'000'000);
  const Scope seven{.Kind = "customer", .Refs = {7}, .Write = true};
  const Scope eight{.Kind = "customer", .Refs = {8}, .Write = true};
  std::int64_t old = 0;
  {
    auto opened = support::open_store(dir, [&](std::string_view kind) {
      return kind == "kestrane" ? std::span<const Migration>(before) : migrations(kind);
    });
    ASSERT_TRUE(opened) << opened.error().message();
    Store& s = **opened;
    // Opened before the main file is seeded, because the check row below has to name this
    // incident's id. It refers to target 1, whose row is written a few steps later.
    auto inc = OpenIncident(s, 1, t0, "critical", "connect", "down", "");
    ASSERT_TRUE(inc) << inc.error().message();
    old = inc->ID;
    ASSERT_TRUE(ConfirmIncident(s, old, t0 + std::chrono::minutes(1), 0));
    auto seeded = s.main().write([&](Tx& tx) -> base::Result<void> {
      auto r = tx.script(R"sql(
        INSERT INTO customers (id, kind, name, created)
          VALUES (7, 'customer', 'seven', 1), (8, 'customer', 'eight', 1);
        INSERT INTO targets (id, kind, key, params, created)
          VALUES (1, 'http', 'http:{"url":"http://s"}', '{"url":"http://s"}', 1);
        INSERT INTO monitors (id, name, owner, target, interval, timeout, created) VALUES
          (1, 'by eight', 8, 1, 60, 10, 10), (2, 'by the operators', 0, 1, 60, 10, 20),
          (3, 'by seven', 7, 1, 60, 10, 30);
      )sql");
      if (!r) return base::fail(r.error());
      // Kept apart from the script because it binds values: the times and the incident's id. The
      // row is down since t0, last ran two minutes later and has failed three times, all of which
      // the carried rows are compared with.
      auto c = tx.exec(
          "INSERT INTO checks (target, interval, timeout, state, state_since, last_run, "
          "failures, incident, last_status, last_error) VALUES (1, 60, 10, 'down', ?, ?, 3, ?, "
          "'down', 'connection refused')",
          base::to_unix(t0), base::to_unix(t0 + std::chrono::minutes(2)), old);
      if (!c) return base::fail(c.error());
      return base::ok();
    });
    ASSERT_TRUE(seeded) << seeded.error().message();
    // One alert for each monitor, through channels 11, 12 and 13, all on the one shared incident.
    // After the split each has to hang on its own owner's incident.
    for (std::int64_t m : {1, 2, 3}) {
      ASSERT_TRUE(AddAlert(s, Alert{.TS = t0 + std::chrono::minutes(1),
                                    .Incident = old,
                                    .Monitor = m,
                                    .Channel = 10 + m,
                                    .Kind = "open",
                                    .Outcome = "sent"}));
    }
    // Customer 7 can still reach the incident here, since its monitor shares the target. After the
    // upgrade the same id is closed to it.
    ASSERT_TRUE(AckIncident(s, seven, old, "bee", "on it", t0 + std::chrono::minutes(3)));
    ASSERT_TRUE(s.Close());
  }

  // Both maps outlive the first reopening, so the second one can be compared with the very same
  // ids.
  std::map<std::int64_t, std::int64_t> targetOf;    // monitor -> target
  std::map<std::int64_t, std::int64_t> incidentOf;  // monitor -> its check's incident
  {
    auto upgraded = support::open_store(dir);
    ASSERT_TRUE(upgraded) << upgraded.error().message();
    Store& s = **upgraded;
    auto monitors = Monitors(s, Global(), MonitorFilter{});
    ASSERT_TRUE(monitors) << monitors.error().message();
    for (const auto& m : *monitors) {
      targetOf[m.ID] = m.Target;
      incidentOf[m.ID] = CheckOf(s, Global(), m.Target)->Incident;
    }
    EXPECT_EQ(incidentOf[1], old);
    EXPECT_NE(incidentOf[2], old);
    EXPECT_NE(incidentOf[3], old);
    EXPECT_NE(incidentOf[2], incidentOf[3]);
    for (std::int64_t m : {1, 2, 3}) {
      SCOPED_TRACE(m);
      auto check = CheckOf(s, Global(), targetOf[m]);
      EXPECT_EQ(check->State, "down");
      // The moved owners' rows continue the failure where it stood, with the state and the count
      // of 3, instead of starting from unknown.
      EXPECT_EQ(check->Failures, 3);
      auto inc = IncidentByID(s, Global(), incidentOf[m]);
      ASSERT_TRUE(inc) << inc.error().message();
      EXPECT_EQ(inc->Target, targetOf[m]);
      EXPECT_TRUE(inc->open());
      // The times are those of the shared incident and not of the upgrade, so the outage does not
      // look shorter to an owner that moved.
      EXPECT_EQ(inc->Opened, t0);
      EXPECT_EQ(inc->Confirmed, t0 + std::chrono::minutes(1));
      // Each owner's records of what it was told hang on its own incident alone.
      auto told = Alerts(s, Global(), incidentOf[m]);
      ASSERT_TRUE(told) << told.error().message();
      ASSERT_EQ(told->size(), 1u);
      EXPECT_EQ(told->front().Monitor, m);
    }
    // Seven reads its own incident acknowledged with its note; the kept one keeps none.
    auto mine = IncidentByID(s, seven, incidentOf[3]);
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ(mine->AckedBy, "bee");
    EXPECT_EQ(mine->AckNote, "on it");
    // The acknowledgement moved with customer 7 and was not copied: neither the kept incident nor
    // the operators' shows it.
    EXPECT_EQ(IncidentByID(s, Global(), old)->AckedBy, "");
    EXPECT_EQ(IncidentByID(s, Global(), incidentOf[2])->AckedBy, "");
    EXPECT_TRUE(IncidentByID(s, eight, old));
    // The link of seven's opening message leads seven to its own incident.
    EXPECT_FALSE(IncidentByID(s, seven, old));
    // A failed look-up turns into 0 and so shows up as a mismatch. An id that belongs to no
    // incident is answered with not_found.
    EXPECT_EQ(CarriedIncident(s, seven, old).value_or(0), incidentOf[3]);
    EXPECT_EQ(CarriedIncident(s, eight, 999).error().kind(), ErrKind::not_found);

    // As if the service had stopped between the history write and the main one.
    auto undone = s.main().write([&](Tx& tx) -> base::Result<void> {
      auto r = tx.script(
          "UPDATE target_splits SET carried = 0, reported = 0; "
          "UPDATE checks SET incident = 0, last_run = 0, state = 'unknown' WHERE target <> 1;");
      if (!r) return base::fail(r.error());
      return base::ok();
    });
    ASSERT_TRUE(undone) << undone.error().message();
    ASSERT_TRUE(s.Close());
  }
  auto again = support::open_store(dir);
  ASSERT_TRUE(again) << again.error().message();
  Store& s = **again;
  // Resuming has to find the incidents already made and name them in the rows again, so the ids
  // equal those of the first run.
  for (std::int64_t m : {2, 3}) {
    EXPECT_EQ(CheckOf(s, Global(), targetOf[m])->Incident, incidentOf[m]) << m;
  }
  IncidentFilter open;
  open.OpenOnly = true;
  // The kept incident and one for each of the two owners that moved. A resumed carry that opened
  // new ones would bring the number above three.
  EXPECT_EQ(Incidents(s, Global(), open)->size(), 3u);
  ASSERT_TRUE(s.Close());
}

}  // namespace
}  // namespace kestrane::store::testing
