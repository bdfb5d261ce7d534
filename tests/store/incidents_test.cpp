// Incidents and evidence in the history file: opening under concurrency, visibility by scope,
// the filtered list, the lifecycle's conditional writes, acknowledgements and evidence.
#include "store/history/incidents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/reserve.hpp"
#include "store/history_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

std::vector<std::int64_t> ids(const std::vector<Incident>& list) {
  std::vector<std::int64_t> out;
  for (const auto& i : list) out.push_back(i.ID);
  return out;
}

class IncidentsTest : public HistoryTest {};

TEST_F(IncidentsTest, ConcurrentOpensForOneTargetGiveOneIncident) {
  constexpr int kCallers = 8;
  std::vector<base::Result<Incident>> got(kCallers, base::fail("not run"));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        got[static_cast<std::size_t>(i)] =
            OpenIncident(st(), targetA, now_, "", "timeout", "caller " + std::to_string(i), "");
      });
    }
  }
  std::set<std::int64_t> seen;
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message();
    seen.insert(r->ID);
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(count("incidents"), 1);
  EXPECT_EQ(got[0]->Severity, "down");
  EXPECT_EQ(got[0]->Nature, "outage");
  EXPECT_EQ(got[0]->Opened, base::from_unix(base::to_unix(now_)));
  EXPECT_TRUE(got[0]->open());
}

TEST_F(IncidentsTest, OpenReturnsTheOpenIncidentUnchanged) {
  auto first = OpenIncident(st(), targetA, now_, "warning", "tls", "expiring", "warning");
  ASSERT_TRUE(first);
  auto again = OpenIncident(st(), targetA, now_ + std::chrono::hours(1), "critical", "dns", "gone",
                            "outage");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Severity, "warning");
  EXPECT_EQ(again->Cause, "tls");
  EXPECT_EQ(again->Summary, "expiring");
  EXPECT_EQ(again->Nature, "warning");

  // Two open rows (stored by other means): the one opened last counts.
  const std::int64_t older = incident(targetB, 100);
  const std::int64_t newer = incident(targetB, 200);
  ASSERT_LT(older, newer);
  incident(targetB, 150);
  auto b = OpenIncident(st(), targetB, now_, "", "", "", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, newer);

  // A resolved incident does not count: a new one opens.
  ASSERT_TRUE(ResolveIncident(st(), first->ID, now_));
  auto fresh = OpenIncident(st(), targetA, now_, "", "", "", "");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID, first->ID);
}

TEST_F(IncidentsTest, AnIncidentOutsideTheScopeReadsLikeAMissingOne) {
  const std::int64_t incA = incident(targetA, 100);
  const std::int64_t incB = incident(targetB, 100);
  const std::int64_t incX = incident(targetX, 100);
  struct Case {
    const char* name;
    Scope scope;
    std::vector<std::int64_t> visible;  // of incA, incB, incX
  };
  const std::vector<Case> cases = {
      {"global", Global(), {incA, incB, incX}},
      {"global read-only", read_only_global(), {incA, incB, incX}},
      {"host", scope_of("host", {host1}), {incA}},
      {"site", scope_of("site", {siteB}), {incB}},
      {"customer", scope_of("customer", {custA}), {incA}},
      {"customer read-only", scope_of("customer", {custB}, false), {incB}},
      {"site without monitors", scope_of("site", {999}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::int64_t id : {incA, incB, incX}) {
      auto r = IncidentByID(st(), c.scope, id);
      const bool visible = std::ranges::count(c.visible, id) > 0;
      if (visible) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->ID, id);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrKind::not_found));
        EXPECT_EQ(r.error().message(), "incident #" + std::to_string(id) + ": not found");
      }
    }
    auto listed = Incidents(st(), c.scope, {});
    ASSERT_TRUE(listed) << listed.error().message();
    auto want = c.visible;
    std::ranges::sort(want, std::greater<>());
    EXPECT_EQ(ids(*listed), want);
  }
  auto missing = IncidentByID(st(), Global(), 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "incident #4242: not found");
  EXPECT_TRUE(missing.error().is(ErrKind::not_found));
}

TEST_F(IncidentsTest, FiltersCombineAndPageNewestFirst) {
  // id: target, opened, resolved, parent, confirmed
  const std::int64_t i1 = incident(targetA, 100, 0, 0, 110);    // open, confirmed, old
  const std::int64_t i2 = incident(targetA, 200, 250);          // resolved before 300
  const std::int64_t i3 = incident(targetB, 300, 400, 0, 310);  // resolved after 300
  const std::int64_t i4 = incident(targetB, 500, 0, i1);        // open, folded
  const std::int64_t i5 = incident(targetX, 600);               // open
  // Checked case by case: as one table, GCC 12 at -O3 took the vectors inside the filters for
  // uninitialised where the table is destroyed.
  auto check = [&](const char* name, const Scope& scope, const IncidentFilter& f,
                   const std::vector<std::int64_t>& want) {
    SCOPED_TRACE(name);
    auto got = Incidents(st(), scope, f);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), want);
  };
  check("all", Global(), {}, {i5, i4, i3, i2, i1});
  check("open only", Global(), {.OpenOnly = true}, {i5, i4, i1});
  check("confirmed only", Global(), {.ConfirmedOnly = true}, {i3, i1});
  check("since keeps old open ones", Global(), {.Since = base::from_unix(300)}, {i5, i4, i3, i1});
  check("before", Global(), {.Before = base::from_unix(300)}, {i2, i1});
  check("before id", Global(), {.BeforeID = i3}, {i2, i1});
  check("top only", Global(), {.TopOnly = true}, {i5, i3, i2, i1});
  check("limit", Global(), {.Limit = 2}, {i5, i4});
  check("target replaces targets", Global(), {.Target = targetB, .Targets = {targetA}}, {i4, i3});
  check("targets", Global(), {.Targets = {targetA, targetX}}, {i5, i2, i1});
  check("combined", Global(), {.OpenOnly = true, .Before = base::from_unix(550), .TopOnly = true},
        {i1});
  check("scoped", scope_of("customer", {custB}), {}, {i4, i3});
  check("scoped open", scope_of("customer", {custB}), {.OpenOnly = true}, {i4});
  check("scoped target unseen", scope_of("customer", {custB}), {.Target = targetA}, {});
  check("scoped targets narrowed", scope_of("site", {siteA}), {.Targets = {targetA, targetB}},
        {i2, i1});
  check("scope without targets", scope_of("customer", {9999}), {}, {});
}

TEST_F(IncidentsTest, LimitBelowOneMeansTwoHundred) {
  auto r = st().history().write([&](Tx& tx) -> base::Result<void> {
    for (int i = 0; i < 230; ++i) {
      auto e = tx.exec("INSERT INTO incidents (target, opened) VALUES (?, ?)", targetA, i + 1);
      if (!e) return base::fail(e.error());
    }
    return base::ok();
  });
  ASSERT_TRUE(r);
  for (int limit : {0, -5}) {
    auto got = Incidents(st(), Global(), {.Limit = limit});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 200u);
    EXPECT_EQ(got->front().ID, 230);
    EXPECT_EQ(got->back().ID, 31);
  }
}

TEST_F(IncidentsTest, ConfirmFoldAndResolveMoveOnlyForward) {
  const std::int64_t parent = incident(targetX, 50);
  const std::int64_t other = incident(targetB, 50);
  const std::int64_t id = incident(targetA, 100, 0, parent);
  const auto t1 = base::from_unix(1000);
  const auto t2 = base::from_unix(2000);
  auto read = [&] { return *IncidentByID(st(), Global(), id); };

  // A parent of 0 keeps the stored one.
  ASSERT_TRUE(ConfirmIncident(st(), id, t1, 0));
  EXPECT_EQ(read().Confirmed, t1);
  EXPECT_EQ(read().Parent, parent);

  auto twice = ConfirmIncident(st(), id, t2, other);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrKind::not_found));
  EXPECT_EQ(twice.error().message(), "incident #" + std::to_string(id) + ": not found");
  EXPECT_EQ(read().Confirmed, t1);
  EXPECT_EQ(read().Parent, parent);

  // Confirmation with a parent folds in the same step.
  const std::int64_t second = incident(targetB, 100);
  ASSERT_TRUE(ConfirmIncident(st(), second, t1, parent));
  EXPECT_EQ(IncidentByID(st(), Global(), second)->Parent, parent);

  ASSERT_TRUE(SetIncidentParent(st(), id, other));
  EXPECT_EQ(read().Parent, other);
  ASSERT_TRUE(SetIncidentParent(st(), id, 0));
  EXPECT_EQ(read().Parent, 0);

  ASSERT_TRUE(ResolveIncident(st(), id, t2));
  EXPECT_EQ(read().Resolved, t2);
  for (auto r : {ResolveIncident(st(), id, t1), SetIncidentParent(st(), id, parent),
                 ResolveIncident(st(), 777, t1), ConfirmIncident(st(), 777, t1, 0),
                 SetIncidentParent(st(), 777, 0)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrKind::not_found)) << r.error().message();
  }
  EXPECT_EQ(read().Resolved, t2);
  EXPECT_EQ(read().Parent, 0);

  // An unconfirmed incident may be resolved too.
  const std::int64_t quick = incident(targetA, 3000);
  EXPECT_TRUE(ResolveIncident(st(), quick, t2));

  ASSERT_TRUE(UpdateIncident(st(), id, "critical", "tls", "certificate expired"));
  EXPECT_EQ(read().Severity, "critical");
  EXPECT_EQ(read().Cause, "tls");
  EXPECT_EQ(read().Summary, "certificate expired");
  EXPECT_TRUE(UpdateIncident(st(), 777, "critical", "", ""));
}

TEST_F(IncidentsTest, AcknowledgementRules) {
  const std::int64_t id = incident(targetA, 100, 200);  // resolved
  // The operators' monitor of A's site: A reads the incident but it is the operators' to
  // acknowledge.
  auto theirs =
      AckIncident(st(), scope_of("customer", {custA}), id, "ann", "", base::from_unix(900));
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(theirs.error().is(ErrKind::forbidden)) << theirs.error().message();
  ASSERT_TRUE(st().main().writeOne("UPDATE monitors SET owner = ? WHERE id = ?", custA, monA));
  const auto t1 = base::from_unix(1000);
  const auto t2 = base::from_unix(2000);

  auto ro = AckIncident(st(), scope_of("customer", {custA}, false), id, "ann", "", t1);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message(), "read-only scope");
  auto unseen = AckIncident(st(), scope_of("customer", {custB}), id, "bob", "", t1);
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().message(), "incident #" + std::to_string(id) + ": not found");
  EXPECT_EQ(IncidentByID(st(), Global(), id)->AckedBy, "");

  ASSERT_TRUE(AckIncident(st(), scope_of("customer", {custA}), id, "ann", "looking", t1));
  ASSERT_TRUE(AckIncident(st(), Global(), id, "ops", "fixed", t2));
  auto got = IncidentByID(st(), Global(), id);
  EXPECT_EQ(got->AckedBy, "ops");
  EXPECT_EQ(got->AckNote, "fixed");
  EXPECT_EQ(got->AckedAt, t2);
  // Each side has its own: the operators' is never replaced by a customer's, nor the other
  // way round, and each side reads its own.
  EXPECT_EQ(got->OwnerAckNote, "looking");
  ASSERT_TRUE(AckIncident(st(), scope_of("customer", {custA}), id, "ann", "mine", t2));
  got = IncidentByID(st(), Global(), id);
  EXPECT_EQ(got->AckNote, "fixed");
  EXPECT_EQ(got->OwnerAckedBy, "ann");
  EXPECT_EQ(got->OwnerAckNote, "mine");
  auto asA = IncidentByID(st(), scope_of("customer", {custA}), id);
  ASSERT_TRUE(asA);
  EXPECT_EQ(asA->AckedBy, "ann");
  EXPECT_EQ(asA->AckNote, "mine");
  EXPECT_TRUE(asA->OwnerAckedBy.empty());

  ASSERT_TRUE(ClearAck(st(), id));
  got = IncidentByID(st(), Global(), id);
  EXPECT_EQ(got->AckedBy, "");
  EXPECT_EQ(got->AckNote, "");
  EXPECT_TRUE(base::is_zero(got->AckedAt));
  EXPECT_FALSE(got->ownerAcked());
}

// Both customers watch targetA once B has a monitor on it; the incident is shared, but who
// acknowledged it and why stays with the scope that did, and the whole estate.
TEST_F(IncidentsTest, AnAcknowledgementIsReadByItsOwnScopeAndTheEstate) {
  monitor(targetA, siteB);
  ASSERT_TRUE(st().main().writeOne("UPDATE monitors SET owner = ? WHERE id = ?", custA, monA));
  const std::int64_t id = incident(targetA, 100);
  const Scope a = scope_of("customer", {custA});
  ASSERT_TRUE(AckIncident(st(), a, id, "token kt_abc", "vendor called", base::from_unix(150)));
  struct Case {
    const char* name;
    Scope reader;
    bool told;
  };
  const std::vector<Case> cases = {
      {"the acknowledging scope", a, true},
      {"its read-only twin", scope_of("customer", {custA}, false), true},
      {"the estate", read_only_global(), true},
      {"the other customer", scope_of("customer", {custB}), false},
      {"a site of the other customer", scope_of("site", {siteB}), false},
      {"a wider customer scope", scope_of("customer", {custA, custB}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = IncidentByID(st(), c.reader, id);
    auto listed = Incidents(st(), c.reader, {});
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    for (const Incident& inc : {*one, listed->front()}) {
      // A customer's reader reads the owner's side's as its own; the operators' side reads it
      // beside its own, which is none.
      const bool customers = ActsForCustomers(c.reader);
      EXPECT_EQ(customers ? inc.AckedBy : inc.OwnerAckedBy, c.told ? "token kt_abc" : "");
      EXPECT_EQ(customers ? inc.AckNote : inc.OwnerAckNote, c.told ? "vendor called" : "");
      // Acknowledged, whoever reads.
      EXPECT_EQ(customers ? inc.AckedAt : inc.OwnerAckedAt, base::from_unix(150));
      if (!customers) {
        EXPECT_FALSE(inc.acked());
      }
    }
  }
  // A new acknowledgement by the estate is the estate's, beside A's; clearing forgets both.
  ASSERT_TRUE(AckIncident(st(), Global(), id, "ops", "mine now", base::from_unix(160)));
  EXPECT_EQ(IncidentByID(st(), a, id)->AckedBy, "token kt_abc");
  EXPECT_EQ(IncidentByID(st(), Global(), id)->AckedBy, "ops");
  ASSERT_TRUE(ClearAck(st(), id));
  EXPECT_EQ(hvalue<std::string>("SELECT ack_scope FROM incidents WHERE id = " + std::to_string(id)),
            "");
}

TEST_F(IncidentsTest, FoldedCountsCountChildrenOpenOrResolved) {
  const std::int64_t p1 = incident(targetX, 10);
  const std::int64_t p2 = incident(targetX, 20);
  incident(targetA, 30, 0, p1);
  incident(targetB, 40, 50, p1);
  auto empty = FoldedCounts(st(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::vector<std::int64_t> parents{p1, p2};
  auto got = FoldedCounts(st(), parents);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::int64_t, std::int64_t>{{p1, 2}}));
}

TEST_F(IncidentsTest, EvidenceKeepsItsEncodingOrderAndMilliseconds) {
  const std::int64_t id = incident(targetA, 100);
  const auto at = base::from_millis(1'700'000'000'123);
  Evidence late{.Incident = id,
                .ResultTS = at + std::chrono::seconds(1),
                .Family = 4,
                .Kind = "http",
                .Size = 3,
                .Blob = {1, 2, 3}};
  Evidence six{.Incident = id,
               .ResultTS = at,
               .Family = 6,
               .Kind = "http",
               .Encoding = "none",
               .Size = 0,
               .Blob = {}};
  Evidence four{.Incident = id,
                .ResultTS = at,
                .Family = 4,
                .Kind = "http-recovered",
                .Size = 1,
                .Blob = {9}};
  for (Evidence* e : {&late, &six, &four}) ASSERT_TRUE(AddEvidence(st(), *e));
  EXPECT_EQ(late.Encoding, "gzip");
  EXPECT_EQ(six.Encoding, "none");
  EXPECT_EQ(hvalue<std::int64_t>("SELECT result_ts FROM evidence WHERE family = 6"),
            1'700'000'000'123);

  auto got = IncidentEvidence(st(), scope_of("site", {siteA}), id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Family, 4);
  EXPECT_EQ((*got)[0].Kind, "http-recovered");
  EXPECT_EQ((*got)[0].ResultTS, at);
  EXPECT_EQ((*got)[1].Family, 6);
  EXPECT_TRUE((*got)[1].Blob.empty());
  EXPECT_EQ((*got)[2].Blob, (platform::sqlite::Bytes{1, 2, 3}));
  EXPECT_EQ((*got)[2].Encoding, "gzip");

  auto unseen = IncidentEvidence(st(), scope_of("site", {siteB}), id);
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().message(), "incident #" + std::to_string(id) + ": not found");

  Evidence orphan{.Incident = 999, .ResultTS = at, .Kind = "http", .Blob = {1}};
  auto fk = AddEvidence(st(), orphan);
  ASSERT_FALSE(fk);
  EXPECT_TRUE(fk.error().is(ErrKind::not_found));
  EXPECT_EQ(fk.error().message(), "evidence: references something that does not exist: not found");
}

}  // namespace
}  // namespace kestrane::store::testing

namespace kestrane::store::testing {
namespace {

// The history file refusing writes, as a full disk does: incident rows, alert records and
// events are kept by the store and read back as written, survive the store being dropped
// without a close (a crash), and are written, with the ids they were read under, once the
// file takes writes. What the reserve cannot hold is dropped and counted.
class RefusingHistory : public IncidentsTest {
 protected:
  static constexpr const char* kTables[] = {"incidents", "alerts", "events"};
  void refuse(bool on) {
    for (const char* table : kTables) {
      for (const char* op : {"INSERT", "UPDATE"}) {
        const std::string name = std::string("full_") + op + "_" + table;
        hinsert(on ? "CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
                         " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                   : "DROP TRIGGER " + name);
      }
    }
  }
  void reopen() {
    auto again = support::open_store(dir_);
    ASSERT_TRUE(again) << again.error().message();
    store_ = std::move(*again);
    store_->Now = [this] { return now_; };
  }
  // The store dropped without a close, as a crash would, and opened again.
  void crash() {
    store_.reset();
    reopen();
  }
  // What the file itself holds, without the store's overlay.
  std::int64_t rows(const std::string& where) {
    auto n = st().history().db().query("SELECT COUNT(*) FROM " + where).one<std::int64_t>();
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }
};

TEST_F(RefusingHistory, RowsAreKeptReadAsWrittenAndWrittenOnceTheFileTakesThem) {
  const auto written = OpenIncident(st(), targetB, base::from_unix(1000), "warning", "", "b", "");
  ASSERT_TRUE(written);
  refuse(true);
  const base::Time opened = base::from_unix(2000);
  auto inc = OpenIncident(st(), targetA, opened, "critical", "connect", "refused", "outage");
  ASSERT_TRUE(inc) << inc.error().message();
  EXPECT_GT(inc->ID, written->ID);
  // The same open incident is found again, not a second one.
  EXPECT_EQ(OpenIncident(st(), targetA, opened, "critical", "", "", "")->ID, inc->ID);
  ASSERT_TRUE(ConfirmIncident(st(), inc->ID, base::from_unix(2003), 0));
  EXPECT_TRUE(
      ConfirmIncident(st(), inc->ID, base::from_unix(2004), 0).error().is(ErrKind::not_found));
  ASSERT_TRUE(ResolveIncident(st(), written->ID, base::from_unix(2010)));
  Event ev;
  ev.TS = base::from_unix(2003);
  ev.Kind = "incident.opened";
  ASSERT_TRUE(AddEvent(st(), ev));
  Alert a;
  a.TS = base::from_unix(2003);
  a.Incident = inc->ID;
  a.Channel = 7;
  a.Kind = "open";
  auto alert = AddAlert(st(), a);
  ASSERT_TRUE(alert);
  ASSERT_TRUE(UpdateAlert(st(), *alert, "sent", 1, ""));
  EXPECT_EQ(rows("incidents WHERE resolved <> 0"), 0);
  EXPECT_TRUE(HistoryOwes(st()));

  const auto reads = [&](const char* when) {
    SCOPED_TRACE(when);
    auto got = IncidentByID(st(), Global(), inc->ID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Opened, opened);
    EXPECT_EQ(got->Confirmed, base::from_unix(2003));
    EXPECT_FALSE(IncidentByID(st(), Global(), written->ID)->open());
    IncidentFilter f;
    f.OpenOnly = true;
    EXPECT_EQ(ids(*Incidents(st(), Global(), f)), (std::vector<std::int64_t>{inc->ID}));
    auto alerts = Alerts(st(), Global(), inc->ID);
    ASSERT_TRUE(alerts);
    ASSERT_EQ(alerts->size(), 1u);
    EXPECT_EQ((*alerts)[0].ID, *alert);
    EXPECT_EQ((*alerts)[0].Outcome, "sent");
  };
  reads("kept");
  store_.reset();  // dropped without a close, as a crash would
  auto again = support::open_store(dir_);
  ASSERT_TRUE(again) << again.error().message();
  store_ = std::move(*again);
  reads("after the crash, still refused");

  refuse(false);
  auto left = SettleHistory(st());
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, 0u);
  EXPECT_FALSE(HistoryOwes(st()));
  EXPECT_EQ(rows("incidents WHERE id = " + std::to_string(inc->ID) + " AND confirmed = 2003"), 1);
  EXPECT_EQ(rows("incidents WHERE id = " + std::to_string(written->ID) + " AND resolved = 2010"),
            1);
  EXPECT_EQ(rows("alerts WHERE id = " + std::to_string(*alert) + " AND outcome = 'sent'"), 1);
  EXPECT_EQ(rows("events WHERE kind = 'incident.opened'"), 1);
  reads("written");
}

TEST_F(RefusingHistory, WhatTheReserveCannotHoldIsDroppedAndCounted) {
  refuse(true);
  Event ev;
  ev.TS = base::from_unix(2000);
  ev.Kind = "check.notice";
  for (int i = 0; i < 20001; ++i) ASSERT_TRUE(AddEvent(st(), ev) || i == 20000);
  EXPECT_FALSE(AddEvent(st(), ev));
  EXPECT_EQ(HistoryDropped(st()), 2);
  EXPECT_NE(HistoryReserveTrouble(st()).find("2 rows the history file refused were not kept"),
            std::string::npos)
      << HistoryReserveTrouble(st());
  // Every row answered as kept is in the reserve: a crash loses none of them.
  crash();
  refuse(false);
  ASSERT_TRUE(SettleHistory(st()));
  EXPECT_EQ(rows("events WHERE kind = 'check.notice'"), 20000);
  EXPECT_EQ(HistoryReserveTrouble(st()), "");
}

// Far more owed than the reserve's old half held (about 2,500 incident rows), alert records
// added and updated per delivery, then a crash while the file still refuses: every row comes
// back, the next id is above every id handed out, and each row is written once.
TEST_F(RefusingHistory, EverythingKeptSurvivesACrashAndNoIdComesBack) {
  const auto first = OpenIncident(st(), targetA, base::from_unix(900), "", "", "", "");
  ASSERT_TRUE(first);
  const std::int64_t before = first->ID;
  refuse(true);
  constexpr int kIncidents = 4000;
  std::set<std::int64_t> handed;
  std::int64_t lastAlert = 0;
  for (int i = 0; i < kIncidents; ++i) {
    auto inc = OpenIncident(st(), 100000 + i, base::from_unix(1000 + i), "critical", "connect",
                            "summary of outage " + std::to_string(i), "");
    ASSERT_TRUE(inc) << i << ": " << inc.error().message();
    ASSERT_TRUE(handed.insert(inc->ID).second) << "id " << inc->ID << " handed out twice";
    if (i % 2 == 0) {
      ASSERT_TRUE(ResolveIncident(st(), inc->ID, base::from_unix(5000 + i)));
    }
    Alert a;
    a.TS = base::from_unix(1000 + i);
    a.Incident = inc->ID;
    a.Channel = 1;
    a.Kind = "open";
    auto id = AddAlert(st(), a);
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_GT(*id, lastAlert);
    lastAlert = *id;
    ASSERT_TRUE(UpdateAlert(st(), *id, "sent", 1, ""));
  }
  EXPECT_GT(*handed.begin(), before);
  EXPECT_EQ(HistoryDropped(st()), 0);

  crash();
  // Still refused after the restart: a new incident and alert take ids above all of them.
  auto next = OpenIncident(st(), 99, base::from_unix(9000), "", "", "", "");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_GT(next->ID, *handed.rbegin());
  Alert a;
  a.TS = base::from_unix(9000);
  a.Incident = next->ID;
  auto alert = AddAlert(st(), a);
  ASSERT_TRUE(alert);
  EXPECT_GT(*alert, lastAlert);
  IncidentFilter f;
  f.Limit = 10000;
  f.Targets = {100000, 100000 + kIncidents - 1};
  EXPECT_EQ(Incidents(st(), Global(), f)->size(), 2u);

  crash();
  refuse(false);
  auto left = SettleHistory(st());
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(rows("incidents WHERE target >= 100000"), kIncidents);
  EXPECT_EQ(rows("incidents WHERE target >= 100000 AND resolved <> 0"), kIncidents / 2);
  EXPECT_EQ(rows("alerts WHERE outcome = 'sent'"), kIncidents);
  EXPECT_EQ(rows("incidents WHERE id = " + std::to_string(next->ID) + " AND target = 99"), 1);
  // Once written, the file's own ids follow on.
  auto after = OpenIncident(st(), 98, base::from_unix(9001), "", "", "", "");
  ASSERT_TRUE(after);
  EXPECT_GT(after->ID, next->ID);
}

// An acknowledgement (and its removal) of an incident still owed, in the second after the file
// takes writes again (the reserve tries the file at most once a second), and a monitor's
// open incidents moved to another target while owed: all reach the file.
TEST_F(RefusingHistory, AcknowledgementsAndMovesOfOwedIncidentsReachTheFile) {
  const auto written = OpenIncident(st(), targetB, base::from_unix(1000), "", "", "", "");
  ASSERT_TRUE(written);
  refuse(true);
  auto owed = OpenIncident(st(), targetA, base::from_unix(2000), "", "", "", "");
  ASSERT_TRUE(owed);
  // A refused try just now: the next is a second away.
  ASSERT_TRUE(ConfirmIncident(st(), owed->ID, base::from_unix(2001), 0));
  refuse(false);
  ASSERT_TRUE(AckIncident(st(), Global(), owed->ID, "ops", "on it", base::from_unix(2002)));
  ASSERT_TRUE(AckIncident(st(), Global(), written->ID, "ops", "too", base::from_unix(2003)));
  EXPECT_EQ(IncidentByID(st(), Global(), owed->ID)->AckedBy, "ops");
  const Scope b = scope_of("customer", {custB});
  EXPECT_EQ(IncidentByID(st(), Global(), written->ID)->AckedAt, base::from_unix(2003));
  // The operators' check of B's site: B reads that it is in hand, not who nor the note.
  EXPECT_EQ(IncidentByID(st(), b, written->ID)->AckedBy, "");
  EXPECT_EQ(IncidentByID(st(), b, written->ID)->AckedAt, base::from_unix(2003));
  auto acked = OpenAckedIncidents(st(), Global(), std::vector<std::int64_t>{owed->ID});
  ASSERT_TRUE(acked);
  EXPECT_TRUE(acked->contains(owed->ID));
  ASSERT_TRUE(ClearAck(st(), written->ID));
  // Both incidents move to targetX (as a monitor moved to another target takes them along).
  ASSERT_TRUE(RetargetIncidents(st(), targetA, targetX));
  ASSERT_TRUE(RetargetIncidents(st(), targetB, targetX));
  EXPECT_EQ(IncidentByID(st(), Global(), owed->ID)->Target, targetX);
  EXPECT_EQ(IncidentByID(st(), Global(), written->ID)->Target, targetX);
  crash();
  auto left = SettleHistory(st());
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(rows("incidents WHERE id = " + std::to_string(owed->ID) +
                 " AND acked_by = 'ops' AND ack_note = 'on it' AND acked_at = 2002 AND target = " +
                 std::to_string(targetX)),
            1);
  EXPECT_EQ(rows("incidents WHERE id = " + std::to_string(written->ID) +
                 " AND acked_by = '' AND acked_at = 0 AND target = " + std::to_string(targetX)),
            1);
  // The next failure of the moved check finds its open incident (the newer), not a new one.
  EXPECT_EQ(OpenIncident(st(), targetX, base::from_unix(3000), "", "", "", "")->ID, owed->ID);
}

// A reserve that cannot be read is said so, and a reserve older than the file (a stop between
// the file's write and the reserve's emptying) writes nothing twice.
TEST_F(RefusingHistory, AReserveThatCannotBeReadIsSaidSoAndAnOlderOneWritesNothingTwice) {
  const std::filesystem::path path = dir_ / "history.reserve";
  const auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto put = [&](const std::string& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << b;
  };
  refuse(true);
  auto inc = OpenIncident(st(), targetA, base::from_unix(2000), "", "", "", "");
  ASSERT_TRUE(inc);
  Event ev;
  ev.TS = base::from_unix(2000);
  ev.Kind = "check.notice";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(AddEvent(st(), ev));
  const std::string older = bytes();
  refuse(false);
  ASSERT_TRUE(SettleHistory(st()));
  store_.reset();
  put(older);
  reopen();
  EXPECT_EQ(HistoryReserveTrouble(st()), "");
  IncidentFilter f;
  f.OpenOnly = true;
  EXPECT_EQ(ids(*Incidents(st(), Global(), f)), (std::vector<std::int64_t>{inc->ID}));
  ASSERT_TRUE(SettleHistory(st()));
  EXPECT_EQ(rows("events WHERE kind = 'check.notice'"), 5);
  EXPECT_EQ(rows("incidents WHERE target = " + std::to_string(targetA)), 1);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* said;
  };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(path); }, "was missing"},
      {"damaged",
       [&] {
         // Both halves, past their magic.
         std::string b = bytes();
         for (const std::size_t half : {std::size_t{0}, std::size_t{16} << 20}) {
           for (std::size_t i = half + 8; i < half + 4096 && i < b.size(); ++i) {
             b[i] = static_cast<char>(i * 7);
           }
         }
         put(b);
       },
       "could not be read"},
      {"foreign", [&] { put("just some text someone left here\n"); }, "could not be read"},
      {"a directory",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       "not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    c.spoil();
    reopen();
    const std::string trouble = HistoryReserveTrouble(st());
    EXPECT_NE(trouble.find(c.said), std::string::npos) << trouble;
    // Nothing refused is answered as kept without a reserve to keep it in.
    refuse(true);
    auto kept = OpenIncident(st(), targetB, base::from_unix(3000), "", "", "", "");
    if (std::filesystem::is_directory(path)) {
      EXPECT_FALSE(kept);
      EXPECT_GE(HistoryDropped(st()), 1);
    } else {
      ASSERT_TRUE(kept) << kept.error().message();
      crash();
      EXPECT_TRUE(IncidentByID(st(), Global(), kept->ID));
    }
    refuse(false);
    ASSERT_TRUE(SettleHistory(st()));
    if (kept) {
      ASSERT_TRUE(ResolveIncident(st(), kept->ID, base::from_unix(3001)));
    }
    // A sound reserve again for the next case.
    store_.reset();
    std::filesystem::remove_all(path);
    reopen();
  }
}

// A state directory of the releases before: one without the reserve, and one whose reserve was
// two halves of 1 MiB holding one JSON document each, written only while rows were owed.
// Either starts as that release left it: an idle reserve, or none, is no loss; rows the old
// reserve owed are read and written; a journal kept since is held to its own form.
TEST_F(RefusingHistory, TheReleasesBeforeStartAsTheyLeftTheirReserve) {
  const std::filesystem::path path = dir_ / "history.reserve";
  auto first = OpenIncident(st(), targetA, base::from_unix(1000), "", "", "", "");
  ASSERT_TRUE(first);
  // The old form: a 32-byte head (magic, sequence, length, FNV-1a sum), then the document.
  const auto oldHalf = [](std::uint64_t seq, const std::string& doc) {
    std::uint64_t sum = 1469598103934665603ull;
    for (unsigned char c : doc) {
      sum ^= c;
      sum *= 1099511628211ull;
    }
    const std::uint64_t len = doc.size();
    std::string h = "KRSV0001";
    h.append(reinterpret_cast<const char*>(&seq), 8);
    h.append(reinterpret_cast<const char*>(&len), 8);
    h.append(reinterpret_cast<const char*>(&sum), 8);
    return h + doc;
  };
  const auto put = [&](const std::string& half0, const std::string& half1) {
    std::string b(2u << 20, '\0');
    b.replace(0, half0.size(), half0);
    b.replace(1u << 20, half1.size(), half1);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << b;
  };
  const std::string owedDoc =
      R"({"incidents":[{"id":900,"target":)" + std::to_string(targetB) +
      R"(,"opened":1500,"confirmed":0,"resolved":0,"severity":"down","cause":"","summary":"old",)"
      R"("parent":0,"nature":"outage","insert":true,"confirm":false,"resolve":false,)"
      R"("set_parent":false,"update":false,"confirm_parent":0}],"alerts":[],"events":[]})";
  struct Case {
    const char* name;
    bool journalKept;  // the history file says a journal was kept here
    std::function<void()> leave;
    const char* said;  // "" for no trouble
    std::int64_t owedIncident;
  };
  const Case cases[] = {
      {"no reserve: the release before the reserve", false, [&] { std::filesystem::remove(path); },
       "", 0},
      {"an idle reserve of two halves, never written", false, [&] { put("", ""); }, "", 0},
      {"an emptied reserve of two halves", false,
       [&] { put(oldHalf(1, R"({"incidents":[],"alerts":[],"events":[]})"), ""); }, "", 0},
      {"a reserve of two halves owing an incident", false,
       [&] { put(oldHalf(1, R"({"incidents":[],"alerts":[],"events":[]})"), oldHalf(2, owedDoc)); },
       "", 900},
      {"a reserve of two halves, both damaged", false,
       [&] {
         std::string bad = oldHalf(3, owedDoc);
         bad[40] = '#';
         put(bad, bad);
       },
       "could not be read", 0},
      {"a journal kept, then lost", true, [&] { std::filesystem::remove(path); }, "was missing", 0},
      {"a journal kept, then cut to the old size", true, [&] { put("", ""); }, "cut short", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.journalKept) {
      ASSERT_TRUE(st().history().writeOne("DELETE FROM meta WHERE key = 'reserve'"));
    }
    store_.reset();
    c.leave();
    reopen();
    const std::string trouble = HistoryReserveTrouble(st());
    if (std::string(c.said).empty()) {
      EXPECT_EQ(trouble, "");
    } else {
      EXPECT_NE(trouble.find(c.said), std::string::npos) << trouble;
    }
    if (c.owedIncident != 0) {
      auto owed = IncidentByID(st(), Global(), c.owedIncident);
      ASSERT_TRUE(owed) << owed.error().message();
      EXPECT_EQ(owed->Summary, "old");
      ASSERT_TRUE(SettleHistory(st()));
      EXPECT_EQ(rows("incidents WHERE id = 900 AND summary = 'old'"), 1);
      ASSERT_TRUE(ResolveIncident(st(), 900, base::from_unix(1600)));
    }
    // From now on the directory keeps a journal, and says so.
    EXPECT_EQ(st().history().meta("reserve").value_or(""), "journal");
    EXPECT_TRUE(IncidentByID(st(), Global(), first->ID));
    // A sound reserve again for the next case.
    store_.reset();
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(dir_ / "history.reserve.unreadable");
    reopen();
  }
}

// A journal whose newer half no longer reads whole (its header names the newer generation, its
// records fail their sums) is read from its older half, and the loss is said.
TEST_F(RefusingHistory, ADamagedNewerHalfIsSaid) {
  const std::filesystem::path path = dir_ / "history.reserve";
  refuse(true);
  auto inc = OpenIncident(st(), targetA, base::from_unix(2000), "", "", "", "");
  ASSERT_TRUE(inc);
  // Two starts: each begins a new half, so both halves hold a whole snapshot.
  crash();
  crash();
  EXPECT_EQ(HistoryReserveTrouble(st()), "");
  store_.reset();
  std::string b;
  {
    std::ifstream in(path, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(in), {});
  }
  constexpr std::size_t kHalf = std::size_t{16} << 20;
  ASSERT_GE(b.size(), 2 * kHalf);
  std::uint64_t gen[2] = {0, 0};
  for (std::size_t h = 0; h < 2; ++h) std::memcpy(&gen[h], b.data() + h * kHalf + 8, 8);
  const std::size_t newer = gen[1] > gen[0] ? 1 : 0;
  // Inside the first record's payload, past its 24-byte head.
  b[newer * kHalf + 64 + 30] ^= 0x5a;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << b;
  }
  reopen();
  const std::string trouble = HistoryReserveTrouble(st());
  EXPECT_NE(trouble.find("newer half of history.reserve is damaged"), std::string::npos) << trouble;
  // What the older half held is still owed and read.
  EXPECT_TRUE(IncidentByID(st(), Global(), inc->ID));
  refuse(false);
}

// An event owed to the file keeps its place whoever writes the file meanwhile: one that finds
// its id taken by another writer's row is written under the next free id, not dropped.
TEST_F(RefusingHistory, AnOwedEventIsNeverDroppedForAnIdAnotherWriterTook) {
  refuse(true);
  Event ev;
  ev.TS = base::from_unix(2000);
  ev.Kind = "check.notice";
  ev.Summary = "owed";
  ASSERT_TRUE(AddEvent(st(), ev));
  refuse(false);
  // Another writer of the file, straight past the reserve, takes the next id.
  const std::int64_t taken = hinsert(
      "INSERT INTO events (id, ts, kind, summary) VALUES "
      "((SELECT COALESCE(MAX(id), 0) + 1 FROM events), 2001, 'audit', 'other')");
  ASSERT_GT(taken, 0);
  ASSERT_TRUE(SettleHistory(st()));
  EXPECT_EQ(rows("events WHERE summary = 'owed'"), 1);
  EXPECT_EQ(rows("events WHERE summary = 'other'"), 1);
  // And a writer that goes through the store goes above every id the reserve handed out.
  refuse(true);
  ev.Summary = "owed again";
  ASSERT_TRUE(AddEvent(st(), ev));
  const std::int64_t mark = reserve::marks(st()).event;
  refuse(false);
  ASSERT_TRUE(SettleHistory(st()));
  ev.Summary = "after";
  auto after = AddEvent(st(), ev);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, mark);
}

}  // namespace
}  // namespace kestrane::store::testing
