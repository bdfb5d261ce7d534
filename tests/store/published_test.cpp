// Publications on real files: validation, the first update's defaults, one publication per
// measured incident, the status settling on the newest update whatever order updates come in,
// edits and removals, the list's filters, and who may write.
#include "store/status/published.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "store/history_fixture.hpp"
#include "store/status/status_pages.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;
using std::chrono::hours;
using std::chrono::minutes;

// Fixes the Global() actor and the fixture's clock now_ for the store calls under test, so a test
// spells out just what it varies. publish and post hand the Result back, because refusals are
// checked as often as successes. made, read and page report a failure without stopping the test
// and then return an empty record or 0, so a later mismatch may be a mere follow-up of the first
// reported error.
class PublishedTest : public HistoryTest {
 protected:
  // Leaving first out sends an empty update; PublishIncident then fills in its status and time.
  base::Result<PublishedIncident> publish(PublishedIncident p, IncidentUpdate first = {}) {
    return PublishIncident(st(), Global(), std::move(p), std::move(first), now_);
  }
  // Page 0 publishes for every page. On failure the returned record has ID 0, which a caller can
  // test for.
  PublishedIncident made(const std::string& title, std::int64_t page = 0) {
    PublishedIncident p;
    p.Title = title;
    p.Page = page;
    auto r = publish(p);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PublishedIncident{};
  }
  // The update's own time at and the time of writing, now_, are passed separately, so a test can
  // add an update in the past and still tell which of the two ended up in Updated.
  base::Result<PublishedIncident> post(std::int64_t pub, const std::string& status, base::Time at) {
    IncidentUpdate u;
    u.Incident = pub;
    u.Status = status;
    u.TS = at;
    return AddIncidentUpdate(st(), Global(), u, now_);
  }
  // Goes back to the store instead of relying on the record a write returned, and brings the
  // timeline along.
  PublishedIncident read(std::int64_t id) {
    auto r = PublishedIncidentByID(st(), id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PublishedIncident{};
  }
  // The slug serves as title too. A failed call gives 0, which as a publication's Page would mean
  // every page.
  std::int64_t page(const std::string& slug) {
    StatusPage p;
    p.Slug = slug;
    p.Title = slug;
    auto r = PutStatusPage(st(), Global(), p, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->page.ID : 0;
  }
};

TEST_F(PublishedTest, PublishingDefaults) {
  // The blanks around the title are there to be trimmed; nothing else is set, so the checks that
  // follow see the defaults.
  const PublishedIncident p = made("  Slow mail ");
  EXPECT_EQ(p.Title, "Slow mail");
  EXPECT_EQ(p.Impact, "outage");
  EXPECT_EQ(p.Status, "investigating");
  EXPECT_EQ(p.Opened, now_);
  EXPECT_EQ(p.Updated, now_);
  EXPECT_TRUE(base::is_zero(p.Resolved));
  EXPECT_TRUE(p.Affected.empty());
  ASSERT_EQ(p.Updates.size(), 1u);
  EXPECT_EQ(p.Updates[0].TS, now_);
  EXPECT_EQ(p.Updates[0].Status, "investigating");
  // The caller's update named no publication; the store gives it the new ID.
  EXPECT_EQ(p.Updates[0].Incident, p.ID);

  // A first "resolved" resolves at the update's time; another status stays open whatever the
  // publication said.
  PublishedIncident done;
  done.Title = "Done";
  // An opening left at zero would become now_ and so lie after a resolution one hour old; two
  // hours ago keeps the order valid.
  done.Opened = now_ - hours(2);
  auto r = publish(
      done, IncidentUpdate{.TS = now_ - hours(1), .Status = "resolved", .Text = "  all good \n"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "resolved");
  EXPECT_EQ(r->Resolved, now_ - hours(1));
  // Updated takes the first update's time here, while an update added later with AddIncidentUpdate
  // sets it to the time of writing.
  EXPECT_EQ(r->Updated, now_ - hours(1));
  EXPECT_EQ(r->Updates.at(0).Text, "all good");

  PublishedIncident open;
  open.Title = "Open";
  // A resolution sent along with a first update that isn't "resolved" must be dropped. The check
  // reads the record back, so it covers what was stored and not just what was returned.
  open.Resolved = now_;
  r = publish(open, IncidentUpdate{.Status = "monitoring"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "monitoring");
  EXPECT_TRUE(base::is_zero(read(r->ID).Resolved));
}

TEST_F(PublishedTest, RefusalsWriteNothing) {
  const std::int64_t live = page("live");
  const std::int64_t gone = page("gone");
  // The ID in gone stays known after the removal, so the case below can show that an archived page
  // is refused in the same words as one that never existed.
  ASSERT_TRUE(DeleteStatusPage(st(), Global(), "gone", now_));
  struct Case {
    std::string name;
    PublishedIncident p;
    IncidentUpdate first;
    std::string message;
    ErrKind kind;
  };
  // Each case breaks one rule and keeps the other fields acceptable, so the message can be tied to
  // that rule. In "resolved before opened" the first update has no time of its own: had now_ been
  // used as the resolution, it would equal Opened and pass, so the refusal comes from the
  // publication's own Resolved, one minute earlier.
  const std::vector<Case> cases = {
      {"blank title",
       {.Title = " "},
       {},
       "published incident: a title is required — it is what the visitor reads: invalid",
       ErrKind::invalid},
      {"impact in capitals",
       {.Title = "t", .Impact = "Outage"},
       {},
       "published incident: impact is one of outage, degraded, notice: invalid",
       ErrKind::invalid},
      {"affected customer",
       {.Title = "t", .Affected = {{"host", 1}, {"customer", 2}}},
       {},
       "published incident: affected kind \"customer\" is not group, host or site: invalid",
       ErrKind::invalid},
      {"affected without ref",
       {.Title = "t", .Affected = {{"site", 0}}},
       {},
       "published incident: an affected site names nothing: invalid",
       ErrKind::invalid},
      {"archived page",
       {.Page = gone, .Title = "t"},
       {},
       "status page " + std::to_string(gone) + ": not found",
       ErrKind::not_found},
      {"no such page",
       {.Page = 999, .Title = "t"},
       {},
       "status page 999: not found",
       ErrKind::not_found},
      {"resolved before opened",
       {.Title = "t", .Opened = now_, .Resolved = now_ - minutes(1)},
       {.Status = "resolved"},
       "published incident: resolved before it opened: invalid",
       ErrKind::invalid},
      {"first status",
       {.Title = "t"},
       {.Status = "Resolved"},
       "published incident: status is one of investigating, identified, monitoring, resolved: "
       "invalid",
       ErrKind::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = publish(c.p, c.first);
    // Stops at the first case that is accepted, since there would be no error to read in the lines
    // after it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().is(c.kind));
  }
  // Counted once after all the cases: a row left by a single one of them, in either table, is
  // enough to fail.
  EXPECT_EQ(count("published_incidents"), 0);
  EXPECT_EQ(count("published_updates"), 0);
  // The live page and every page need nothing more.
  EXPECT_NE(made("on live", live).ID, 0);
  EXPECT_NE(made("everywhere").ID, 0);
}

TEST_F(PublishedTest, AMeasuredIncidentIsPublishedOnce) {
  const std::int64_t inc = incident(targetA, 100);
  EXPECT_FALSE(PublishedOf(st(), inc));
  // Nothing is published yet, so neither the measured incident nor 0, the value of a publication
  // tied to none, may find a record.
  EXPECT_FALSE(PublishedOf(st(), 0));
  PublishedIncident p;
  p.Title = "Down";
  p.Incident = inc;
  auto first = publish(p);
  ASSERT_TRUE(first) << first.error().message();
  // publish takes its argument by value, so p is unchanged and this is exactly the same request a
  // second time.
  auto again = publish(p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrKind::conflict));
  EXPECT_EQ(again.error().message(),
            "incident " + std::to_string(inc) + " is already published: conflict");
  auto of = PublishedOf(st(), inc);
  ASSERT_TRUE(of);
  EXPECT_EQ(of->ID, first->ID);
  // The lookup by measured incident returns the publication without its timeline, although one
  // update is stored. Code that needs the updates has to read by ID.
  EXPECT_TRUE(of->Updates.empty());
  EXPECT_EQ(count("published_incidents"), 1);
}

// The rule of one publication per incident has to hold between threads as well. An error other
// than conflict is counted in neither counter, so it shows up as refused falling short of five.
TEST_F(PublishedTest, PublicationsOfOneIncidentRacingGiveOne) {
  const std::int64_t inc = incident(targetA, 100);
  constexpr int kRacers = 6;
  // Holds the racers until the sixth has arrived, so that their calls overlap instead of running
  // one after another as the threads start.
  std::latch start(kRacers);
  std::atomic<int> made{0}, refused{0};
  std::vector<std::jthread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&] {
      PublishedIncident p;
      p.Title = "Down";
      p.Incident = inc;
      start.arrive_and_wait();
      auto r = publish(p);
      if (r) {
        ++made;
      } else if (r.error().is(ErrKind::conflict)) {
        ++refused;
      }
    });
  }
  // Destroying a jthread joins it, so both counters are final from here on. Reading them earlier
  // would race with the threads.
  racers.clear();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
  EXPECT_EQ(count("published_incidents"), 1);
}

TEST_F(PublishedTest, StatusFollowsTheNewestUpdate) {
  PublishedIncident p;
  p.Title = "Mail";
  p.Opened = now_ - hours(5);
  // Sent without a status, so it becomes "investigating". At four hours ago it stays the oldest
  // entry of the timeline, the one back() finds at the end of the test.
  auto pub = publish(p, IncidentUpdate{.TS = now_ - hours(4)});
  ASSERT_TRUE(pub);
  const std::int64_t id = pub->ID;
  // The number is the hours before now_, so t1 is the newest of the three.
  const base::Time t3 = now_ - hours(3), t2 = now_ - hours(2), t1 = now_ - hours(1);

  struct Step {
    std::string status;
    base::Time at;
    std::string want_status;
    base::Time want_resolved;  // zero: open
  };
  // The steps build on one another and can't be reordered. Together with the first update they
  // leave, newest first: resolved at t1, monitoring at t2, resolved at t2, identified at t3,
  // investigating four hours ago.
  const std::vector<Step> steps = {
      {"resolved", t2, "resolved", t2},
      // Older than the newest: nothing moves.
      {"identified", t3, "resolved", t2},
      // Same time as the newest: the higher id decides.
      {"monitoring", t2, "monitoring", {}},
      {"resolved", t1, "resolved", t1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.status);
    auto r = post(id, s.status, s.at);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, s.want_status);
    EXPECT_EQ(r->Resolved, s.want_resolved);
    // Adding an update counts as a change at the time of writing, even when the update itself is
    // dated back and moves no status.
    EXPECT_EQ(r->Updated, now_);
  }
  PublishedIncident cur = read(id);
  ASSERT_EQ(cur.Updates.size(), 5u);
  EXPECT_EQ(cur.Updates[0].TS, t1);  // newest first
  // Entries 1 and 2 share the time t2. The one posted later has the higher id and is listed first,
  // the same tie rule that decides the status.
  EXPECT_EQ(cur.Updates[1].Status, "monitoring");
  EXPECT_EQ(cur.Updates[2].Status, "resolved");

  // Rewriting the newest reopens; its time stays.
  const std::int64_t newest = cur.Updates[0].ID;
  ASSERT_TRUE(EditIncidentUpdate(
      st(), Global(),
      IncidentUpdate{.ID = newest, .Incident = id, .Status = "monitoring", .Text = " still "},
      now_));
  // The removals below take their IDs from this reading, so entry 1 still means "monitoring" at t2
  // after the newest is gone.
  cur = read(id);
  EXPECT_EQ(cur.Status, "monitoring");
  EXPECT_TRUE(base::is_zero(cur.Resolved));
  EXPECT_EQ(cur.Updates[0].TS, t1);
  EXPECT_EQ(cur.Updates[0].Text, "still");

  // Removing it leaves the tie at t2, which the higher id ("monitoring") wins.
  ASSERT_TRUE(DeleteIncidentUpdate(st(), Global(), id, newest, now_));
  EXPECT_EQ(read(id).Status, "monitoring");
  // Removing that one leaves the older "resolved" at t2 in charge.
  ASSERT_TRUE(DeleteIncidentUpdate(st(), Global(), id, cur.Updates[1].ID, now_));
  // Read again before back() is used. Three updates are left at this point: resolved at t2,
  // identified at t3 and the first one.
  cur = read(id);
  EXPECT_EQ(cur.Status, "resolved");
  EXPECT_EQ(cur.Resolved, t2);
  // The oldest may go too, while another remains.
  ASSERT_TRUE(DeleteIncidentUpdate(st(), Global(), id, cur.Updates.back().ID, now_));
  EXPECT_EQ(read(id).Updates.size(), 2u);
}

TEST_F(PublishedTest, TimelineRefusals) {
  PublishedIncident p;
  p.Title = "Mail";
  p.Opened = now_ - hours(1);
  // The publication starts with a single update, which makes it the case where removing an update
  // is refused.
  auto pub = publish(p);
  ASSERT_TRUE(pub);
  const std::int64_t id = pub->ID;
  const std::int64_t only = pub->Updates.at(0).ID;
  const std::string statuses = "investigating, identified, monitoring, resolved";

  // Holds results, not calls: the calls run in list order while the vector is built, and the loop
  // merely compares. This works because a refused call changes nothing, so the update in only is
  // still the sole one for every case.
  struct Case {
    std::string name;
    base::Result<void> got;
    std::string message;
    ErrKind kind;
  };
  // Drops the record from a post, so that its result fits the same column as the edits and
  // removals, which return no value.
  auto as_void = [](const base::Result<PublishedIncident>& r) -> base::Result<void> {
    if (!r) return base::fail(r.error());
    return base::ok();
  };
  // Two cases are less obvious. Trimming publication 999, which has no updates, gets the same
  // refusal as trimming the last one: the number of updates is judged before the update is looked
  // for. Editing an existing update under id + 1 reports it as not found, so an edit must match
  // both the update and its publication.
  const std::vector<Case> cases = {
      {"empty status", as_void(post(id, "", now_)),
       "update: status is one of " + statuses + ": invalid", ErrKind::invalid},
      {"before opening", as_void(post(id, "monitoring", now_ - hours(2))),
       "update: before the incident opened: invalid", ErrKind::invalid},
      {"no publication", as_void(post(999, "monitoring", now_)),
       "published incident 999: not found", ErrKind::not_found},
      {"only update", DeleteIncidentUpdate(st(), Global(), id, only, now_),
       "update: the first update is the incident's beginning — remove the incident instead: "
       "invalid",
       ErrKind::invalid},
      {"no publication to trim", DeleteIncidentUpdate(st(), Global(), 999, 1, now_),
       "update: the first update is the incident's beginning — remove the incident instead: "
       "invalid",
       ErrKind::invalid},
      {"edit unknown",
       EditIncidentUpdate(st(), Global(),
                          IncidentUpdate{.ID = 999, .Incident = id, .Status = "monitoring"}, now_),
       "update: update 999: not found", ErrKind::not_found},
      {"edit of another's",
       EditIncidentUpdate(st(), Global(),
                          IncidentUpdate{.ID = only, .Incident = id + 1, .Status = "monitoring"},
                          now_),
       "update: update " + std::to_string(only) + ": not found", ErrKind::not_found},
      {"edit status",
       EditIncidentUpdate(st(), Global(), IncidentUpdate{.ID = only, .Incident = id, .Status = ""},
                          now_),
       "update: status is one of " + statuses + ": invalid", ErrKind::invalid},
      {"remove missing", DeletePublishedIncident(st(), Global(), 999),
       "published incident: published incident 999: not found", ErrKind::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.message);
    EXPECT_TRUE(c.got.error().is(c.kind));
  }
  // A second update lifts the rule about the last one. Without it, removing update 999 would get
  // that refusal instead of "not found".
  ASSERT_TRUE(post(id, "monitoring", now_));
  auto missing = DeleteIncidentUpdate(st(), Global(), id, 999, now_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "update: update 999: not found");
  EXPECT_EQ(read(id).Updates.size(), 2u);

  // Removing the publication takes both of its updates with it; this is the way out when a single
  // update is left.
  ASSERT_TRUE(DeletePublishedIncident(st(), Global(), id));
  EXPECT_EQ(count("published_incidents"), 0);
  EXPECT_EQ(count("published_updates"), 0);
}

TEST_F(PublishedTest, EditingKeepsTheTimelinesWord) {
  const std::int64_t pg = page("main");
  PublishedIncident p;
  p.Title = "Mail";
  p.Incident = incident(targetA, 100);
  p.CreatedBy = "ann";
  p.Opened = now_ - hours(3);
  auto pub = publish(p, IncidentUpdate{.TS = now_ - hours(2), .Status = "resolved"});
  ASSERT_TRUE(pub);

  // Besides the editable fields, e carries a Status, an Incident and a CreatedBy that differ from
  // the stored ones. An edit must ignore these three: the status belongs to the timeline, and the
  // other two are fixed at publication.
  PublishedIncident e;
  e.ID = pub->ID;
  e.Title = " New ";
  e.Page = pg;
  e.Impact = "notice";
  e.Affected = {{"host", host1}};
  e.ShowNames = true;
  e.Status = "investigating";
  e.Incident = 0;
  e.CreatedBy = "bob";
  e.Opened = now_ - hours(3);
  // One hour after the publication was written, so Updated shows which of the two calls set it.
  const base::Time later = now_ + hours(1);
  auto r = EditPublishedIncident(st(), Global(), e, later);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title, "New");
  EXPECT_EQ(r->Page, pg);
  EXPECT_EQ(r->Impact, "notice");
  ASSERT_EQ(r->Affected.size(), 1u);
  EXPECT_EQ(r->Affected[0].Ref, host1);
  EXPECT_TRUE(r->ShowNames);
  EXPECT_EQ(r->Status, "resolved");
  // Still the time of the "resolved" update, though e sent no resolution at all.
  EXPECT_EQ(r->Resolved, now_ - hours(2));
  EXPECT_EQ(r->Incident, p.Incident);
  EXPECT_EQ(r->CreatedBy, "ann");
  EXPECT_EQ(r->Updated, later);
  // An edit of the publication adds no entry to the timeline.
  EXPECT_EQ(r->Updates.size(), 1u);

  // An opening after the stored resolution is refused; a zero one becomes now, which here
  // lies after it too.
  for (base::Time opened : {now_ - hours(1), base::Time{}}) {
    // The resolution is stored at two hours ago. One hour ago is later than that, and so is the
    // zero opening, which turns into the time passed in, one hour ahead of now_.
    e.Opened = opened;
    auto late = EditPublishedIncident(st(), Global(), e, later);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "published incident: resolved before it opened: invalid");
  }
  const PublishedIncident open = made("Open");
  // With no resolution to collide with, a zero opening is accepted and replaces the stored one. A
  // caller who wants to keep the opening has to send it again.
  auto zero =
      EditPublishedIncident(st(), Global(), PublishedIncident{.ID = open.ID, .Title = "x"}, later);
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->Opened, later);
  EXPECT_EQ(zero->Status, "investigating");

  e.ID = 999;
  auto none = EditPublishedIncident(st(), Global(), e, later);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "published incident 999: not found");
}

TEST_F(PublishedTest, ListFilters) {
  const std::int64_t one = page("one");
  const std::int64_t two = page("two");
  struct Seed {
    std::string title;
    std::int64_t page;
    int opened_h;    // hours before now
    int resolved_h;  // hours before now; -1: open
  };
  // The openings lie 1, 5, 10, 20, 30 and 50 hours back, which is the order the lists are expected
  // in. Each page value has one open and one resolved publication.
  const std::vector<Seed> seeds = {
      {"all-open", 0, 10, -1}, {"one-open", one, 5, -1},   {"two-open", two, 1, -1},
      {"all-old", 0, 50, 40},  {"one-recent", one, 20, 2}, {"two-recent", two, 30, 3},
  };
  for (const auto& s : seeds) {
    PublishedIncident p;
    p.Title = s.title;
    p.Page = s.page;
    p.Opened = now_ - hours(s.opened_h);
    IncidentUpdate u;
    // An open seed gets its first update at the opening. For a resolved one the time is replaced
    // below, because the update's time becomes the resolution.
    u.TS = p.Opened;
    if (s.resolved_h >= 0) {
      u.Status = "resolved";
      u.TS = now_ - hours(s.resolved_h);
    }
    ASSERT_TRUE(publish(p, u)) << s.title;
  }
  // A page of -1 means no page filter, 0 means just the publications for every page, and a real
  // page gets its own plus those for every page.
  auto titles = [&](std::int64_t pg, bool open, base::Time since, std::int64_t limit) {
    auto r = PublishedIncidents(st(), pg, open, since, limit);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& p : *r) {
        // The list leaves the timelines out, like the lookup by measured incident.
        EXPECT_TRUE(p.Updates.empty());
        out.push_back(p.Title);
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles(-1, false, {}, 0),
            (V{"two-open", "one-open", "all-open", "one-recent", "two-recent", "all-old"}));
  EXPECT_EQ(titles(0, false, {}, 0), (V{"all-open", "all-old"}));
  EXPECT_EQ(titles(one, false, {}, 0), (V{"one-open", "all-open", "one-recent", "all-old"}));
  // The time bound of 100 hours would let all six through; the three resolved ones are dropped by
  // the open flag alone.
  EXPECT_EQ(titles(-1, true, now_ - hours(100), 0), (V{"two-open", "one-open", "all-open"}));
  // The bound applies to the resolution and includes its own instant: "two-recent", resolved
  // exactly three hours ago, stays, and "all-old", resolved 40 hours ago, goes. "all-open" began
  // before the bound but is still open, so it stays too.
  EXPECT_EQ(titles(-1, false, now_ - hours(3), 0),
            (V{"two-open", "one-open", "all-open", "one-recent", "two-recent"}));
  EXPECT_EQ(titles(-1, false, {}, 2), (V{"two-open", "one-open"}));

  // With the six seeds this makes 107 publications, more than the default limit of 100. A limit of
  // zero or less means that default, while an explicit 1000 is honoured beyond it and returns them
  // all.
  for (int i = 0; i < 101; ++i) made("bulk");
  EXPECT_EQ(titles(-1, false, {}, 0).size(), 100u);
  EXPECT_EQ(titles(-1, false, {}, -4).size(), 100u);
  EXPECT_EQ(titles(-1, false, {}, 1000).size(), 107u);
}

TEST_F(PublishedTest, OnlyGlobalWritersWrite) {
  const PublishedIncident p = made("Mail");
  // An actor bound to a customer, host or site is forbidden whatever its last argument says;
  // read_only is the answer to a global actor that may not write.
  const std::vector<std::pair<Scope, ErrKind>> actors = {
      {scope_of("customer", {custA}, true), ErrKind::forbidden},
      {scope_of("host", {host1}, true), ErrKind::forbidden},
      {scope_of("site", {siteA}, false), ErrKind::forbidden},
      {read_only_global(), ErrKind::read_only},
  };
  for (const auto& [actor, want] : actors) {
    SCOPED_TRACE(actor.String());
    // Unknown ids give the same refusal as known ones: nothing is read first.
    for (std::int64_t id : {p.ID, std::int64_t{999}}) {
      std::vector<base::Error> errs;
      // Generic because the calls return different Result types. A call that went through adds
      // nothing, so the count of six below fails.
      auto keep = [&](const auto& r) {
        if (!r) errs.push_back(r.error());
      };
      keep(PublishIncident(st(), actor, PublishedIncident{.Title = "x"}, {}, now_));
      keep(EditPublishedIncident(st(), actor, PublishedIncident{.ID = id, .Title = "x"}, now_));
      keep(AddIncidentUpdate(st(), actor, IncidentUpdate{.Incident = id, .Status = "resolved"},
                             now_));
      keep(EditIncidentUpdate(st(), actor,
                              IncidentUpdate{.ID = 1, .Incident = id, .Status = "resolved"}, now_));
      keep(DeleteIncidentUpdate(st(), actor, id, 1, now_));
      keep(DeletePublishedIncident(st(), actor, id));
      ASSERT_EQ(errs.size(), 6u);
      for (const auto& e : errs) EXPECT_TRUE(e.is(want)) << e.message();
    }
  }
  // After four actors, two ids and six calls each, 48 refusals in all, the store still holds just
  // the publication made at the start.
  EXPECT_EQ(count("published_incidents"), 1);
  EXPECT_EQ(read(p.ID).Updates.size(), 1u);
}

}  // namespace
}  // namespace kestrane::store::testing
