// Host groups: put by exact name, listing per actor, rename, archive and membership.
#include "store/inventory/host_groups.hpp"

#include <gtest/gtest.h>

#include "store/inventory/hosts.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Drives the host group calls against the fixture's store and checks the records they return,
// going to the hosts and alert_rules tables where a call does not show the effect. The helpers
// create groups and hosts as Global(), so a test brings in a narrower actor only for the call it
// is about. Groups are matched by exact name after trimming, and membership is a group id kept on
// the host row, which is why archiving a group has to be checked on the hosts as well.
class HostGroupsTest : public InventoryTest {
 protected:
  // A failed put is reported but does not stop the test; the caller then gets an empty group. The
  // message is evaluated only on failure, so error() is not touched on a good result.
  HostGroup group(const std::string& name, int rank = 0, const std::string& note = "") {
    auto r =
        PutHostGroup(st(), Global(), HostGroup{.Name = name, .Note = note, .Rank = rank}, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->group : HostGroup{};
  }
  // Membership takes a second call after the put; group 0 skips it and leaves the host in no
  // group.
  std::int64_t host(const std::string& name, std::int64_t group = 0) {
    auto r = PutHost(st(), Global(), Host{.Name = name}, now_);
    EXPECT_TRUE(r) << r.error().message();
    if (group != 0) {
      EXPECT_TRUE(SetHostGroup(st(), Global(), r->host.ID, group));
    }
    return r->host.ID;
  }
};

TEST_F(HostGroupsTest, PutByExactNameWithDefaultRank) {
  // A rank of 0 counts as not given and is stored as 100. The -5 below is kept, so only zero is
  // replaced, not every value below one.
  const HostGroup a = group("  Edge ", 0, "front");
  EXPECT_EQ(a.Name, "Edge");
  EXPECT_EQ(a.Rank, 100);
  EXPECT_EQ(a.Hosts, 0);
  EXPECT_EQ(a.Created, now_);
  const HostGroup neg = group("low", -5);
  EXPECT_EQ(neg.Rank, -5);

  const HostGroup lower = group("edge");
  EXPECT_NE(lower.ID, a.ID);  // names differ by case: two groups

  // A put on an existing name overwrites the whole record: the empty note erases "front" and the
  // rank goes from 100 to 7.
  auto upd = PutHostGroup(
      st(), Global(),
      HostGroup{.Name = "Edge", .Note = "", .Rank = 7, .Pack = "web", .Redundant = true}, now_);
  ASSERT_TRUE(upd);
  EXPECT_FALSE(upd->created);
  EXPECT_EQ(upd->group.ID, a.ID);
  EXPECT_EQ(upd->group.Note, "");
  EXPECT_EQ(upd->group.Rank, 7);
  EXPECT_EQ(upd->group.Pack, "web");
  EXPECT_TRUE(upd->group.Redundant);

  // This actor is limited to host 1, which belongs to no group here, and still finds the group by
  // name. The narrowing by actor tested in ListingPerActor does not apply to this lookup.
  auto byName = HostGroupByName(st(), scope_of("host", {1}, false), " Edge ");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->ID, a.ID);
  auto byLower = HostGroupByName(st(), Global(), "edge");
  ASSERT_TRUE(byLower);
  EXPECT_EQ(byLower->ID, lower.ID);
  // Neither "Edge" nor "edge" may answer for "EDGE", and the error repeats the name that was asked
  // for.
  auto none = HostGroupByName(st(), Global(), "EDGE");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "host group EDGE: not found");
  auto noId = HostGroupByID(st(), Global(), 999);
  ASSERT_FALSE(noId);
  EXPECT_TRUE(noId.error().is(ErrKind::not_found));
  EXPECT_EQ(noId.error().message(), "host group 999: not found");
}

TEST_F(HostGroupsTest, GuardsReportForbiddenBeforeReadOnly) {
  const HostGroup g = group("edge");
  struct Case {
    std::string label;
    Scope actor;
    ErrKind kind;
  };
  // The first row breaks both rules at once, a narrow scope and no write access, and must report
  // forbidden; that is what fixes the order of the two checks.
  const std::vector<Case> cases = {
      {"read-only host scope", scope_of("host", {1}, false), ErrKind::forbidden},
      {"writable host scope", scope_of("host", {1}, true), ErrKind::forbidden},
      {"read-only global", read_only_global(), ErrKind::read_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PutHostGroup(st(), c.actor, HostGroup{.Name = "x"}, now_).error().kind(), c.kind);
    EXPECT_EQ(RenameHostGroup(st(), c.actor, g.ID, "y").error().kind(), c.kind);
    EXPECT_EQ(ArchiveHostGroup(st(), c.actor, g.ID, now_).error().kind(), c.kind);
    // No host 1 has been created in this test, so the refusal has to come from the actor and not
    // from a missing host.
    EXPECT_EQ(SetHostGroup(st(), c.actor, 1, g.ID).error().kind(), c.kind);
  }
  // A name of one space is trimmed to nothing and is refused just like the empty one below.
  EXPECT_EQ(PutHostGroup(st(), Global(), HostGroup{.Name = " "}, now_).error().message(),
            "host group: a name is required");
  EXPECT_EQ(RenameHostGroup(st(), Global(), g.ID, "").error().message(),
            "host group: a name is required");
}

TEST_F(HostGroupsTest, ListingPerActor) {
  // Created in descending rank, so a listing ordered by id would come out reversed and fail the
  // checks below.
  const HostGroup edge = group("edge", 20, "secret plans");
  const HostGroup core = group("core", 10);
  const HostGroup idle = group("idle", 5);
  const std::int64_t h1 = host("h1", edge.ID);
  const std::int64_t h2 = host("h2", edge.ID);
  host("h3", core.ID);
  // Archived while still assigned to edge: three hosts were put in that group, but its count must
  // be 2.
  const std::int64_t gone = host("h4", edge.ID);
  ASSERT_TRUE(ArchiveHost(st(), Global(), "h4", now_));
  const std::int64_t loose = host("h5");
  (void)h2;
  (void)gone;

  auto all = HostGroups(st(), Global());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, idle.ID);
  EXPECT_EQ((*all)[1].ID, core.ID);
  EXPECT_EQ((*all)[2].ID, edge.ID);
  EXPECT_EQ((*all)[2].Hosts, 2);  // live members only
  EXPECT_EQ((*all)[2].Note, "secret plans");

  // A host-scoped actor sees only the group its host is in, with the note blanked. The count stays
  // 2, so it includes h2, which lies outside the actor's own set.
  auto mine = HostGroups(st(), scope_of("host", {h1}, false));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].ID, edge.ID);
  EXPECT_EQ((*mine)[0].Note, "");
  EXPECT_EQ((*mine)[0].Hosts, 2);

  // A host without a group gives an empty list, not an error.
  auto lonely = HostGroups(st(), scope_of("host", {loose}, false));
  ASSERT_TRUE(lonely);
  EXPECT_TRUE(lonely->empty());
}

TEST_F(HostGroupsTest, ArchiveReleasesMembersAndRuleAndPutRevivesEmpty) {
  const HostGroup g = group("edge", 0, "first");
  const HostGroup other = group("core");
  const std::int64_t live = host("h1", g.ID);
  const std::int64_t archived = host("h2", g.ID);
  ASSERT_TRUE(ArchiveHost(st(), Global(), "h2", now_));
  const std::int64_t outsider = host("h3", other.ID);
  // Three rules that differ in one respect each: the group's own rule, a host rule with the same
  // number, and another group's rule. Only the first may go, so matching on scope_ref alone would
  // delete too much.
  insert("INSERT INTO alert_rules (scope_kind, scope_ref, updated) VALUES ('group', ?, 1)", g.ID);
  insert("INSERT INTO alert_rules (scope_kind, scope_ref, updated) VALUES ('host', ?, 1)", g.ID);
  insert("INSERT INTO alert_rules (scope_kind, scope_ref, updated) VALUES ('group', ?, 1)",
         other.ID);

  ASSERT_TRUE(ArchiveHostGroup(st(), Global(), g.ID, now_));
  // The archived host is released as well as the live one, so no host row keeps pointing at the
  // archived group.
  for (std::int64_t h : {live, archived}) {
    EXPECT_EQ(value<std::int64_t>("SELECT host_group FROM hosts WHERE id = ?", h), 0);
  }
  EXPECT_EQ(value<std::int64_t>("SELECT host_group FROM hosts WHERE id = ?", outsider), other.ID);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM alert_rules WHERE scope_kind = 'group' "
                                "AND scope_ref = ?",
                                g.ID),
            0);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM alert_rules"), 2);

  auto list = HostGroups(st(), Global());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, other.ID);
  // An archived group leaves the listing but can still be read by its id.
  auto byId = HostGroupByID(st(), Global(), g.ID);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Archived, now_);

  // Archiving again replaces the time; an unknown id is no error and touches nothing.
  const base::Time later = now_ + std::chrono::hours(2);
  ASSERT_TRUE(ArchiveHostGroup(st(), Global(), g.ID, later));
  EXPECT_EQ(HostGroupByID(st(), Global(), g.ID)->Archived, later);
  // No group 777 exists, yet the host accepts the id. That gives the archive call below a member
  // it could wrongly release.
  ASSERT_TRUE(SetHostGroup(st(), Global(), outsider, 777));
  insert("INSERT INTO alert_rules (scope_kind, scope_ref, updated) VALUES ('group', 777, 1)");
  ASSERT_TRUE(ArchiveHostGroup(st(), Global(), 777, now_));
  EXPECT_EQ(value<std::int64_t>("SELECT host_group FROM hosts WHERE id = ?", outsider), 777);

  // A put under an archived group's name brings back the same row: same id, created false, archive
  // time cleared and the new fields applied.
  auto revived =
      PutHostGroup(st(), Global(),
                   HostGroup{.Name = "edge", .Note = "again", .Rank = 3, .Redundant = true}, now_);
  ASSERT_TRUE(revived);
  EXPECT_FALSE(revived->created);
  EXPECT_EQ(revived->group.ID, g.ID);
  EXPECT_TRUE(base::is_zero(revived->group.Archived));
  EXPECT_EQ(revived->group.Note, "again");
  EXPECT_EQ(revived->group.Rank, 3);
  EXPECT_TRUE(revived->group.Redundant);
  auto relisted = HostGroups(st(), Global());
  ASSERT_TRUE(relisted);
  // Reviving does not bring the released hosts back, so the count starts again from 0.
  for (const HostGroup& x : *relisted) {
    if (x.ID == g.ID) {
      EXPECT_EQ(x.Hosts, 0);
    }
  }
}

TEST_F(HostGroupsTest, RenameConflictLeavesBothNames) {
  const HostGroup a = group("alpha");
  const HostGroup b = group("beta");
  // The new name is trimmed before it is compared, so it collides with alpha, and the message
  // carries the trimmed form.
  auto r = RenameHostGroup(st(), Global(), b.ID, " alpha ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::conflict));
  EXPECT_EQ(r.error().message(), "host group alpha: conflict");
  EXPECT_EQ(HostGroupByID(st(), Global(), a.ID)->Name, "alpha");
  EXPECT_EQ(HostGroupByID(st(), Global(), b.ID)->Name, "beta");

  ASSERT_TRUE(RenameHostGroup(st(), Global(), b.ID, " gamma "));
  EXPECT_EQ(HostGroupByID(st(), Global(), b.ID)->Name, "gamma");
  // Renaming an id that does not exist succeeds, so success alone does not prove that a group was
  // renamed.
  EXPECT_TRUE(RenameHostGroup(st(), Global(), 999, "delta"));
}

TEST_F(HostGroupsTest, SetHostGroupStoresAnyIdAndLeavesUnknownHostsAlone) {
  const HostGroup g = group("edge");
  const std::int64_t h = host("h1");
  ASSERT_TRUE(SetHostGroup(st(), Global(), h, g.ID));
  EXPECT_EQ(HostByID(st(), Global(), h)->Group, g.ID);
  // Group 0 detaches the host, and its group name then reads back empty.
  ASSERT_TRUE(SetHostGroup(st(), Global(), h, 0));
  EXPECT_EQ(HostByID(st(), Global(), h)->Group, 0);
  EXPECT_EQ(HostByID(st(), Global(), h)->GroupName, "");
  // An unknown host is not an error either; callers who need to know must look the host up
  // themselves.
  ASSERT_TRUE(SetHostGroup(st(), Global(), 999, g.ID));
}

}  // namespace
}  // namespace kestrane::store::testing
