// Hosts: create-or-update by name, scope rules, archive, purge and status.
#include "store/inventory/hosts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Runs the host calls against the fixture's store, following a host from its first put through
// updates, archive, revival and purge. Names are trimmed and lowercased before use, so differently
// written puts must meet in one row. Scope decides who may write and which hosts a read reveals.
// Where a call touches placements, accounts, agents or sites, the tests read those tables
// directly, since the returned host does not show them. Tests that depend on times use the
// fixture's now_ and move it themselves.
class HostsTest : public InventoryTest {
 protected:
  // Passes the time held in now_ at the moment of the call. On failure the test goes on with an
  // empty host, whose id matches no stored row.
  Host put(const std::string& name, std::vector<std::string> tags = {}) {
    Host h;
    h.Name = name;
    h.Tags = std::move(tags);
    auto r = PutHost(st(), Global(), h, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->host : Host{};
  }
};

TEST_F(HostsTest, PutStoresTheTrimmedLowerNameAndUpdatesUnderAnyCapitals) {
  Host h;
  // Both the outer spaces and the capitals must be gone from the stored name.
  h.Name = "  Web1.Example.COM ";
  h.Addresses = {"192.0.2.7", "2001:db8::7"};
  h.Note = "rack 4";
  auto first = PutHost(st(), Global(), h, now_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->host.Name, "web1.example.com");
  EXPECT_EQ(first->host.Provider, "manual");
  EXPECT_EQ(first->host.Status, "unknown");
  EXPECT_TRUE(first->host.Tags.empty());
  EXPECT_EQ(first->host.Addresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  EXPECT_EQ(first->host.Created, now_);
  // No tags are stored as an empty JSON array, not as NULL or an empty text.
  EXPECT_EQ(value<std::string>("SELECT tags FROM hosts WHERE id = ?", first->host.ID), "[]");

  // Status and group are not the put's business; an update keeps them and the creation time.
  ASSERT_TRUE(SetHostStatus(st(), first->host.ID, "ok", now_));
  auto g = PutHostGroup(st(), Global(), HostGroup{.Name = "edge"}, now_);
  ASSERT_TRUE(g);
  ASSERT_TRUE(SetHostGroup(st(), Global(), first->host.ID, g->group.ID));

  // Carries no note and no addresses, and the put replaces those fields instead of merging them,
  // so both must come back empty.
  Host again;
  again.Name = "WEB1.example.com";
  again.Tags = {"prod"};
  again.Provider = "file";
  // Moving the clock makes the Created check below meaningful: with an unchanged time, an update
  // that overwrote the creation time would go unnoticed.
  now_ += std::chrono::hours(1);
  auto second = PutHost(st(), Global(), again, now_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->host.ID, first->host.ID);
  EXPECT_EQ(second->host.Note, "");  // an empty note clears it
  EXPECT_TRUE(second->host.Addresses.empty());
  EXPECT_EQ(second->host.Tags, std::vector<std::string>{"prod"});
  EXPECT_EQ(second->host.Provider, "file");
  EXPECT_EQ(second->host.Status, "ok");
  EXPECT_EQ(second->host.Group, g->group.ID);
  EXPECT_EQ(second->host.GroupName, "edge");
  EXPECT_EQ(second->host.Created, first->host.Created);

  // Lookup by name applies the same trimming and lowercasing as the put.
  auto found = HostByName(st(), Global(), " Web1.EXAMPLE.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, first->host.ID);
}

TEST_F(HostsTest, GuardsAndScopes) {
  const Host a = put("a.example");
  const Host b = put("b.example");
  struct Case {
    std::string label;
    Scope actor;
    std::string name;
    ErrKind kind;
    std::string message;
  };
  // The first row has both a read-only actor and a blank name, so it fixes that the actor is
  // checked before the name. The refused names appear in lowercase in the messages, as in
  // "New.example" giving "host new.example: forbidden".
  const std::vector<Case> cases = {
      {"read-only before the name", read_only_global(), " ", ErrKind::read_only, "read-only scope"},
      {"empty name", Global(), "  ", ErrKind::invalid, "host: a name is required"},
      {"host scope updates its host", scope_of("host", {a.ID}), "A.example", ErrKind::none, ""},
      {"host scope, other host", scope_of("host", {a.ID}), "b.example", ErrKind::forbidden,
       "host b.example: forbidden"},
      {"host scope cannot create", scope_of("host", {a.ID}), "New.example", ErrKind::forbidden,
       "host new.example: forbidden"},
      {"site scope cannot update", scope_of("site", {1}), "a.example", ErrKind::forbidden,
       "host a.example: forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Host h;
    h.Name = c.name;
    auto r = PutHost(st(), c.actor, h, now_);
    // ErrKind::none marks the row that must succeed, and succeed as an update of the host the
    // scope names.
    if (c.kind == ErrKind::none) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->created);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A refused create must leave no row behind.
  EXPECT_FALSE(HostByName(st(), Global(), "new.example"));
  (void)b;
}

// A new host's name is a machine's name; a host stored under another name before the rule
// still takes updates.
TEST_F(HostsTest, NewNamesFollowTheHostNameRule) {
  // The longest label allowed. Three of them with their dots take 3 * 63 + 3 = 192 characters, so
  // a last label of 61 reaches 253 and passes, while 62 reaches 254 and fails.
  const std::string label63(63, 'a');
  // The name with a zero byte needs its explicit length of 5, or the string would end after "web".
  // Its literal is split in two because "\01" would be read as one octal escape.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"web1", true},
      {"Web-1.Example.NET", true},
      {"ip-10-0-0-1.ec2.internal", true},
      {"_svc.web1", true},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},   // 253
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false},  // 254
      {std::string(300, 'a'), false},
      {std::string(64, 'a'), false},
      {"web 1", false},
      {"web/1", false},
      {"../web1", false},
      {std::string("web\0"
                   "1",
                   5),
       false},
      {"web1.", false},
      {".web1", false},
      {"web..1", false},
      {"-web1", false},
      {"web1-", false},
      {"web1:22", false},
      {"wéb1", false},
      {"<b>", false},
  };
  for (const auto& c : cases) {
    // Quoted, so that spaces and control characters in a name stay visible in the failure output.
    SCOPED_TRACE(base::quote(c.name));
    Host h;
    h.Name = c.name;
    auto r = PutHost(st(), Global(), h, now_);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrKind::invalid);
      EXPECT_TRUE(r.error().message().starts_with("host name \"")) << r.error().message();
      // One of the names is 300 characters long, so the message cannot be repeating it in full.
      EXPECT_LT(r.error().message().size(), 200u);
    }
  }
  // Exactly the five accepted rows are stored; the refused ones left nothing.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM hosts"), 5);

  // Inserted by SQL because the put would refuse a new name with a space in it. "Old Box" then
  // lowers to this stored name and takes the update path, where the rule for new names is not
  // applied.
  const std::int64_t old =
      insert("INSERT INTO hosts (name, created) VALUES (?, ?)", "old box", base::to_unix(now_));
  Host again;
  again.Name = "Old Box";
  again.Note = "kept";
  auto r = PutHost(st(), Global(), again, now_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->host.ID, old);
  EXPECT_EQ(r->host.Note, "kept");
}

TEST_F(HostsTest, ReadsFollowTheActorsHostSet) {
  const Host a = put("a.example", {"prod", "web"});
  const Host b = put("b.example", {"prod"});
  // The capital P is deliberate: tags are compared case-sensitively, so this host must not match
  // "prod".
  const Host c = put("c.example", {"Prod"});
  const std::int64_t s1 = site("shop.example");
  place(s1, b.ID);
  place(s1, c.ID, 100);  // an ended placement does not count

  auto byTag = Hosts(st(), Global(), "prod", "", false);
  ASSERT_TRUE(byTag);
  ASSERT_EQ(byTag->size(), 2u);
  EXPECT_EQ((*byTag)[0].Name, "a.example");
  EXPECT_EQ((*byTag)[1].Name, "b.example");

  ASSERT_TRUE(SetHostStatus(st(), c.ID, "down", now_));
  auto byStatus = Hosts(st(), Global(), "", "down", false);
  ASSERT_TRUE(byStatus);
  ASSERT_EQ(byStatus->size(), 1u);
  EXPECT_EQ((*byStatus)[0].ID, c.ID);

  // A site scope reaches hosts through the open placements of its sites. Only b qualifies: a was
  // never placed and c's placement has ended.
  const Scope siteScope = scope_of("site", {s1}, false);
  auto seen = Hosts(st(), siteScope, "", "", false);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].ID, b.ID);

  // A host outside the actor's set is reported as not found instead of forbidden, so the answer
  // does not reveal that it exists.
  auto hidden = HostByID(st(), siteScope, a.ID);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().is(ErrKind::not_found));
  EXPECT_EQ(hidden.error().message(), "host #" + std::to_string(a.ID) + ": not found");

  // This error repeats the name as the caller typed it, unlike the refusals from PutHost, which
  // show the lowercased form.
  auto hiddenByName = HostByName(st(), scope_of("host", {b.ID}), "A.Example");
  ASSERT_FALSE(hiddenByName);
  EXPECT_EQ(hiddenByName.error().message(), "host A.Example: not found");
  EXPECT_TRUE(HostByName(st(), scope_of("host", {b.ID}), "b.example"));
}

TEST_F(HostsTest, ArchiveEndsPlacementsAndPutRevives) {
  const Host h = put("web.example");
  const std::int64_t s1 = site("shop.example");
  // One open and one ended placement, so the archive can be seen to close the first without moving
  // the end time of the second.
  const std::int64_t open = place(s1, h.ID);
  const std::int64_t ended = place(s1, h.ID, 50);

  EXPECT_EQ(ArchiveHost(st(), read_only_global(), "web.example", now_).error().kind(),
            ErrKind::read_only);
  // Even the host's own scope may not archive it, though it may update it; this message is the
  // bare word without the host's name.
  EXPECT_EQ(ArchiveHost(st(), scope_of("host", {h.ID}), "web.example", now_).error().message(),
            "forbidden");

  ASSERT_TRUE(ArchiveHost(st(), Global(), "Web.Example", now_));
  EXPECT_EQ(value<std::int64_t>("SELECT to_ts FROM placements WHERE id = ?", open),
            base::to_unix(now_));
  EXPECT_EQ(value<std::int64_t>("SELECT to_ts FROM placements WHERE id = ?", ended), 50);

  // Archiving looks for a live host, so a second call finds none. Archiving a group twice, by
  // contrast, succeeds.
  auto twice = ArchiveHost(st(), Global(), "Web.Example", now_);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrKind::not_found));
  EXPECT_EQ(twice.error().message(), "host Web.Example: not found");

  auto live = Hosts(st(), Global(), "", "", false);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
  // The last argument asks for archived hosts too, which the listing above left out.
  auto all = Hosts(st(), Global(), "", "", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  auto byId = HostByID(st(), Global(), h.ID);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Archived, now_);

  // A put under an archived name revives the same row instead of creating a second one.
  auto revived = PutHost(st(), Global(), Host{.Name = "web.example"}, now_);
  ASSERT_TRUE(revived);
  EXPECT_FALSE(revived->created);
  EXPECT_EQ(revived->host.ID, h.ID);
  EXPECT_TRUE(base::is_zero(revived->host.Archived));
  // The placements its archiving closed stay closed.
  EXPECT_EQ(value<std::int64_t>("SELECT to_ts FROM placements WHERE id = ?", open),
            base::to_unix(now_));
}

TEST_F(HostsTest, PurgeDetachesEverythingAndRetiresTheAgent) {
  const Host h = put("web.example");
  const Host other = put("db.example");
  // Gives the host one of each thing that can refer to it: an account used by a site, an open and
  // an ended placement, an agent and a monitor. The second host's agent is the control.
  const std::int64_t acct = account(h.ID, "shop");
  const std::int64_t s1 = site("shop.example", 0, acct);
  place(s1, h.ID);
  place(s1, h.ID, 10);
  const std::int64_t agentRow = agent(h.ID, "aa");
  const std::int64_t otherAgent = agent(other.ID, "bb");
  Monitor m;
  m.Host = h.ID;
  auto mon = CreateMonitor(st(), Global(), m, Target{.Kind = "ping", .Key = "ping:{}"}, now_);
  ASSERT_TRUE(mon) << mon.error().message();

  // Both refusals are tried while the host still exists, so they can only come from the actor.
  EXPECT_EQ(PurgeHost(st(), read_only_global(), "web.example").error().kind(), ErrKind::read_only);
  EXPECT_EQ(PurgeHost(st(), scope_of("host", {h.ID}), "web.example").error().kind(),
            ErrKind::forbidden);
  auto missing = PurgeHost(st(), Global(), "Nope.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "host Nope.example: not found");

  // The call takes no time, yet the agent's archive time below must equal now_, so the store's own
  // clock has to agree with the fixture's.
  ASSERT_TRUE(PurgeHost(st(), Global(), " WEB.example"));
  EXPECT_FALSE(HostByID(st(), Global(), h.ID));
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM placements WHERE host = ?", h.ID), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM accounts WHERE host = ?", h.ID), 0);
  // COALESCE turns NULL into 0, so the check holds whether the site's account is cleared to NULL
  // or to 0.
  EXPECT_EQ(value<std::int64_t>("SELECT COALESCE(account, 0) FROM sites WHERE id = ?", s1), 0);
  // The monitor outlives its host and is only detached from it.
  auto kept = MonitorByID(st(), Global(), mon->ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Host, 0);
  // The purged host's agent no longer counts as live; another host's agent is untouched.
  EXPECT_EQ(value<std::int64_t>("SELECT archived FROM agents WHERE id = ?", agentRow),
            base::to_unix(now_));
  // Zero is the value of an agent that has not been archived.
  EXPECT_EQ(value<std::int64_t>("SELECT archived FROM agents WHERE id = ?", otherAgent), 0);
}

// Purging finds a host by name even after it was archived, whereas ArchiveHost reports such a host
// as not found.
TEST_F(HostsTest, PurgeOfAnArchivedHost) {
  const Host h = put("old.example");
  ASSERT_TRUE(ArchiveHost(st(), Global(), "old.example", now_));
  ASSERT_TRUE(PurgeHost(st(), Global(), "old.example"));
  EXPECT_FALSE(HostByID(st(), Global(), h.ID));
}

TEST_F(HostsTest, SetHostStatusReportsRealChangesOnly) {
  const Host h = put("web.example");
  const base::Time first = utc(2026, 3, 1, 10);
  auto changed = SetHostStatus(st(), h.ID, "down", first);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // The same status an hour later is no change: the answer is false, and StatusSince must still
  // read 10:00, not 11:00.
  auto same = SetHostStatus(st(), h.ID, "down", utc(2026, 3, 1, 11));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto read = HostByID(st(), Global(), h.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Status, "down");
  EXPECT_EQ(read->StatusSince, first);
  // An unknown host also answers false without an error, so false does not tell it apart from an
  // unchanged status.
  auto unknown = SetHostStatus(st(), 999, "ok", first);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(HostsTest, ConcurrentPutsOfOneNewNameMakeOneHost) {
  constexpr int kWriters = 8;
  std::atomic<int> created{0};
  // Sized before the threads start, so each writer stores into its own element and needs no lock.
  std::vector<std::int64_t> ids(kWriters);
  {
    // Leaving this block joins the jthreads, so every write to created and ids is finished before
    // the checks read them.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop keeps changing i while the threads run.
      writers.emplace_back([&, i] {
        // Odd writers use a capital and even ones a trailing space; both forms reduce to
        // race.example, so all eight compete for one new row.
        auto r =
            PutHost(st(), Global(), Host{.Name = i % 2 ? "Race.example" : "race.example "}, now_);
        // A failed ASSERT here leaves only this lambda, so its slot stays 0 and the other writers
        // carry on.
        ASSERT_TRUE(r) << r.error().message();
        if (r->created) ++created;
        ids[static_cast<std::size_t>(i)] = r->host.ID;
      });
    }
  }
  // One put may create the host; the seven others must find its row and return the same id.
  EXPECT_EQ(created.load(), 1);
  for (std::int64_t id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM hosts"), 1);
}

}  // namespace
}  // namespace kestrane::store::testing
