// The event log: defaults, filters and paging, scope narrowing (never the audit trail for a
// scoped caller), the census and the clearing of one kind with literal LIKE matching.
#include "store/history/events.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "store/access/audit.hpp"
#include "store/frame/schema.hpp"
#include "store/history/event_heads.hpp"
#include "store/history_fixture.hpp"
#include "support/store_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Keeps the order of the list, so a comparison with the result checks the sorting of a page as
// well as its content.
std::vector<std::int64_t> ids(const std::vector<Event>& list) {
  std::vector<std::int64_t> out;
  for (const auto& e : list) out.push_back(e.ID);
  return out;
}

// Adds short ways to write and count events on top of the history fixture, whose sites, hosts,
// targets and customers the tests name as subjects.
class EventsTest : public HistoryTest {
 protected:
  // Writes one event and returns its id, or 0 after reporting a failure. Data is left empty, and
  // the default time of 1000 is the same for many events, so tests that expect an order rely on
  // the ids and not on the times.
  std::int64_t add(std::string kind, std::string subject_kind, std::int64_t subject,
                   std::int64_t ts = 1000, std::string summary = "") {
    auto id = AddEvent(st(), Event{.TS = base::from_unix(ts),
                                   .Kind = std::move(kind),
                                   .SubjectKind = std::move(subject_kind),
                                   .SubjectID = subject,
                                   .Summary = std::move(summary),
                                   .Actor = "server"});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  std::int64_t auditCount() {
    return hvalue<std::int64_t>("SELECT count(*) FROM events WHERE kind = 'audit'");
  }
};

TEST_F(EventsTest, DataDefaultsReadBackAsAbsentAndNullAsNull) {
  add("site.status", "site", siteA);
  ASSERT_TRUE(AddEvent(st(), Event{.TS = now_, .Kind = "dns.changed", .Data = R"({"a": 1})"}));
  ASSERT_TRUE(Audit(st(), "ops", "user.create", "user", 3, nullptr, now_));
  // Absent data is stored as an empty object but read back as an empty string, while the null
  // given to Audit comes back as the text "null". A reader can thus tell "nothing given" from
  // "null given".
  EXPECT_EQ(hvalue<std::string>("SELECT data FROM events WHERE kind = 'site.status'"), "{}");

  auto got = Events(st(), Global(), {});
  ASSERT_TRUE(got);
  // The newest event comes first, so the audit entry written last is at index 0 and the site event
  // at index 2.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Kind, "audit");
  EXPECT_EQ((*got)[0].Data, "null");
  EXPECT_EQ((*got)[0].Severity, "info");
  EXPECT_EQ((*got)[1].Data, R"({"a": 1})");
  EXPECT_EQ((*got)[2].Data, "");
  EXPECT_EQ((*got)[2].TS, base::from_unix(1000));
  EXPECT_FALSE((*got)[2].Notified);
}

TEST_F(EventsTest, FiltersAndPaging) {
  const std::int64_t e1 = add("site.status", "site", siteA, 100);
  const std::int64_t e2 = add("audit", "user", 1, 200, "user.login");
  const std::int64_t e3 = add("user.login", "site", siteA, 300);
  const std::int64_t e4 = add("host.status", "host", host1, 400);
  const std::int64_t e5 = add("site.status", "site", siteB, 500);
  struct Case {
    const char* name;
    EventFilter f;
    std::vector<std::int64_t> want;
  };
  // The audit trail covers two kinds, audit and user.login, so "audit only" gives e2 and e3 and
  // "no audit" the other three. The time window includes its start and excludes its end: from 200
  // until 400 holds the events at 200 and 300. BeforeID is exclusive too, so before e4 starts with
  // e3. Filters narrow each other, which is why kind audit together with audit only leaves e2
  // alone.
  const std::vector<Case> cases = {
      {"all", {}, {e5, e4, e3, e2, e1}},
      {"audit only", {.AuditOnly = true}, {e3, e2}},
      {"no audit", {.NoAudit = true}, {e5, e4, e1}},
      {"kind", {.Kind = "site.status"}, {e5, e1}},
      {"subject kind", {.SubjectKind = "site"}, {e5, e3, e1}},
      {"subject", {.SubjectKind = "site", .SubjectID = siteA}, {e3, e1}},
      {"since and until", {.Since = base::from_unix(200), .Until = base::from_unix(400)}, {e3, e2}},
      {"before id", {.BeforeID = e4}, {e3, e2, e1}},
      {"limit", {.Limit = 2}, {e5, e4}},
      {"kind and audit only", {.AuditOnly = true, .Kind = "audit"}, {e2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Events(st(), Global(), c.f);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
  }
}

TEST_F(EventsTest, LimitBelowOneMeansTwoHundred) {
  // All rows go into one write transaction, and a failed insert is returned from the callback as
  // its error, which the assertion below then catches.
  auto r = st().history().write([&](Tx& tx) -> base::Result<void> {
    for (int i = 0; i < 210; ++i) {
      auto e = tx.exec("INSERT INTO events (ts, kind) VALUES (?, 'x')", i + 1);
      if (!e) return base::fail(e.error());
    }
    return base::ok();
  });
  ASSERT_TRUE(r);
  auto got = Events(st(), Global(), {.Limit = 0});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 200u);
  // The table starts empty, so the ids run from 1 to 210 and the page holds 210 down to 11.
  // Checking the first id shows that the limit cuts off the oldest events and not the newest.
  EXPECT_EQ(got->front().ID, 210);
}

TEST_F(EventsTest, ScopedCallersSeeTheirSubjectsAndNeverTheAuditTrail) {
  const std::int64_t aSite = add("site.status", "site", siteA);
  const std::int64_t aHost = add("host.status", "host", host1);
  const std::int64_t aMon = add("http.notice", "monitor", monA);
  const std::int64_t aTarget = add("incident.opened", "target", targetA);
  // A login about a site belongs to the audit kinds for the filters, yet a scope that sees the
  // site may read it. The audit entry added next about the same site may not be read by any scope
  // below, even with the kind asked for by name.
  const std::int64_t aLogin = add("user.login", "site", siteA);
  add("audit", "site", siteA, 1000, "site.update");
  // Domain, server, channel and customer are subjects that no scoped page includes. The customer
  // event is about custA itself and still stays out of custA's own page.
  add("dns.changed", "domain", 1);
  add("monitoring.blind", "server", 0);
  add("channel.failed", "channel", 1);
  add("customer.x", "customer", custA);
  const std::int64_t bSite = add("site.status", "site", siteB);
  const std::int64_t bTarget = add("incident.opened", "target", targetB);
  add("incident.opened", "target", targetX);
  struct Case {
    const char* name;
    Scope scope;
    EventFilter f;
    std::vector<std::int64_t> want;
  };
  // The site and host scopes expect the same five events, because the site's page also takes in
  // its host, its check's target and its monitor. A scope for a site that doesn't exist gives an
  // empty page and no error.
  const std::vector<Case> cases = {
      {"site", scope_of("site", {siteA}), {}, {aLogin, aTarget, aMon, aHost, aSite}},
      {"site audit only", scope_of("site", {siteA}), {.AuditOnly = true}, {aLogin}},
      {"host", scope_of("host", {host1}), {}, {aLogin, aTarget, aMon, aHost, aSite}},
      {"customer", scope_of("customer", {custB}, false), {}, {bTarget, bSite}},
      {"customer kind filter", scope_of("customer", {custA}), {.Kind = "audit"}, {}},
      {"sees nothing", scope_of("site", {4242}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Events(st(), c.scope, c.f);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
  }
}

// The scoped page as one statement that gathers every event of the scope's subjects and sorts
// them: the reading the scoped page must keep giving, row for row.
std::vector<std::int64_t> oneStatementPage(Store& s, const Scope& scope, const EventFilter& f) {
  std::vector<std::string> conds;
  platform::sqlite::Args args;
  // Appends a condition together with its value. The conditions for the audit kinds below have no
  // placeholder and therefore bypass this helper; passing them a value would shift every later
  // argument.
  auto add = [&](std::string cond, auto value) {
    conds.push_back(std::move(cond));
    args.emplace_back(value);
  };
  if (!f.Kind.empty()) add("kind = ?", f.Kind);
  if (f.AuditOnly) conds.emplace_back("kind IN ('audit', 'user.login')");
  if (f.NoAudit) conds.emplace_back("kind NOT IN ('audit', 'user.login')");
  if (!f.SubjectKind.empty()) add("subject_kind = ?", f.SubjectKind);
  if (f.SubjectID != 0) add("subject_id = ?", f.SubjectID);
  if (!base::is_zero(f.Since)) add("ts >= ?", base::to_unix(f.Since));
  if (!base::is_zero(f.Until)) add("ts < ?", base::to_unix(f.Until));
  if (f.BeforeID != 0) add("id < ?", f.BeforeID);
  std::vector<std::string> terms;
  const std::pair<std::string, clause> sets[] = {{"site", scope.sitesSQL()},
                                                 {"host", scope.hostsSQL()},
                                                 {"monitor", scope.monitorsSQL()},
                                                 {"target", scope.targetsSQL()}};
  // The visible ids come from the main database and the events lie in the history database, so the
  // ids are fetched first and handed over as a JSON array that json_each turns into rows.
  for (const auto& [kind, c] : sets) {
    auto found = s.main().db().query(c.text, c.args).all<std::int64_t>();
    EXPECT_TRUE(found) << found.error().message();
    if (!found || found->empty()) continue;
    terms.emplace_back("(subject_kind = ? AND subject_id IN (SELECT value FROM json_each(?)))");
    args.emplace_back(kind);
    args.emplace_back(nlohmann::json(*found).dump());
  }
  // With no visible subject there is nothing to join, and the statement would otherwise contain
  // empty parentheses, which isn't valid SQL.
  if (terms.empty()) return {};
  std::string joined;
  for (const auto& t : terms) joined += (joined.empty() ? "" : " OR ") + t;
  // This has to be added before the condition on target below, because its arguments are already
  // in the list. The ban on audit holds under any filter, so audit only leaves a scoped caller
  // with just the logins.
  conds.push_back("(" + joined + ") AND kind <> 'audit'");
  // What a check wrote about its site or host is for those who see the check.
  auto checks =
      s.main().db().query(scope.targetsSQL().text, scope.targetsSQL().args).all<std::int64_t>();
  EXPECT_TRUE(checks) << checks.error().message();
  conds.push_back("(target = 0 OR target IN (SELECT value FROM json_each(?)))");
  // Visible checks 3 and 5 become "[3,5]". With no check visible the array is "[]", and only
  // events with target 0 are left, those that no check wrote.
  args.emplace_back(nlohmann::json(checks ? *checks : std::vector<std::int64_t>{}).dump());
  std::string q = "SELECT id FROM events WHERE ";
  for (std::size_t i = 0; i < conds.size(); ++i) q += (i > 0 ? " AND " : "") + conds[i];
  q += " ORDER BY id DESC LIMIT ?";
  // The limit's argument goes in last, as its placeholder ends the statement. A limit below 1
  // becomes 200, the same rule that Events follows.
  args.emplace_back(std::int64_t{f.Limit < 1 ? 200 : f.Limit});
  auto got = s.history().db().query(q, args).all<std::int64_t>();
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::vector<std::int64_t>{};
}

// Scoped pages read each subject's newest events and merge them; walked page by page through
// every scope kind and filter, they hold exactly what the one-statement reading holds. The
// estate has subjects with many events and subjects with few, so the merge has to read some
// subjects further than others, and a host that many sites share.
TEST_F(EventsTest, ScopedPagesEqualTheOneStatementReading) {
  // custC lies under custA and owns an account on host2, so custA's scope can reach sites through
  // a child customer and its account as well as directly.
  const std::int64_t custC = customer("Gamma", custA);
  const std::int64_t acct = seed_account(host2, "acct", custC);
  std::vector<std::int64_t> sites = {siteA, siteB}, targets = {targetA, targetB, targetX},
                            monitors = {monA, monB};
  for (int i = 0; i < 12; ++i) {
    // Of the twelve sites, 0, 3, 6 and 9 belong to custC by way of the account, 2, 4, 8 and 10
    // directly to custA, and 1, 5, 7 and 11 to custB. Even ones are placed on host1 and odd ones
    // on host2, so customers and hosts cut across each other.
    const bool viaAccount = i % 3 == 0;
    const std::int64_t s =
        site("s" + std::to_string(i) + ".example", viaAccount ? 0 : (i % 2 == 0 ? custA : custB),
             viaAccount ? acct : 0);
    place(s, i % 2 == 0 ? host1 : host2);
    const std::int64_t t = target("https://s" + std::to_string(i) + ".example/");
    sites.push_back(s);
    targets.push_back(t);
    monitors.push_back(monitor(t, s));
  }
  // A skewed mix: site 0 and host 1 are busy, the rest quiet; audits and logins about the
  // same subjects; subjects no scope sees.
  std::uint64_t r = 0x9E3779B97F4A7C15ull;
  // Returns a number from 0 to n - 1. n must be above 0, as it is the divisor.
  auto below = [&](std::uint64_t n) {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    return static_cast<std::int64_t>(r % n);
  };
  auto pick = [&](const std::vector<std::int64_t>& v) {
    return v[static_cast<std::size_t>(below(v.size()))];
  };
  ASSERT_TRUE(st().history().write([&](Tx& tx) -> base::Result<void> {
    for (int i = 0; i < 1500; ++i) {
      std::string kind = "site.status", subject = "site";
      // A quarter of the draws take sites[2] outright and the others choose among all 14 sites, so
      // that one site gets about three in ten. The subject stays a site unless the roll below
      // replaces it.
      std::int64_t id = below(4) == 0 ? sites[2] : pick(sites);
      // Of ten equally likely rolls, 0 and 1 give a target event, 2 a host's, 3 a monitor's, 4 an
      // audit entry or a login about the site, 5 a domain event, and 6 a notice that a check wrote
      // about the site. Rolls 7 to 9 leave the plain site event.
      const std::int64_t roll = below(10);
      if (roll < 2) {
        kind = "incident.opened";
        subject = "target";
        id = pick(targets);
      } else if (roll == 2) {
        kind = "host.status";
        subject = "host";
        id = below(3) == 0 ? host2 : host1;
      } else if (roll == 3) {
        kind = "http.notice";
        subject = "monitor";
        id = pick(monitors);
      } else if (roll == 4) {
        kind = below(2) == 0 ? "audit" : "user.login";
      } else if (roll == 5) {
        kind = "dns.changed";
        subject = "domain";
        id = 1 + below(5);
      }
      // A check's notice about its site: the check's (of a target some scopes do not see, or
      // written before checks were recorded).
      std::int64_t by = 0;
      if (roll == 6) {
        kind = "http.notice";
        by = below(5) == 0 ? kProducerUnknown : pick(targets);
      }
      // Three events in a row share each second, so times run from 1000 to 1499 with many ties. An
      // order by time alone could not give the expected pages.
      auto e = tx.exec(
          "INSERT INTO events (ts, kind, subject_kind, subject_id, target) VALUES (?,?,?,?,?)",
          1000 + i / 3, kind, subject, id, by);
      if (!e) return base::fail(e.error());
    }
    return base::ok();
  }));

  // Two of the scopes hold several subjects of their own kind, and the last one names a site that
  // doesn't exist, so its walks end on the first, empty page.
  const Scope scopes[] = {
      scope_of("site", {siteA}),     scope_of("site", {sites[2], sites[5]}),
      scope_of("host", {host1}),     scope_of("host", {host1, host2}),
      scope_of("customer", {custA}), scope_of("customer", {custB}, false),
      scope_of("customer", {custC}), scope_of("site", {4242}),
  };
  const std::pair<const char*, EventFilter> filters[] = {
      {"first pages", {}},
      {"pages of 7", {.Limit = 7}},
      {"pages of 1", {.Limit = 1}},
      {"pages of 300", {.Limit = 300}},
      {"kind", {.Kind = "site.status", .Limit = 25}},
      {"audit only", {.AuditOnly = true, .Limit = 10}},
      {"no audit", {.NoAudit = true, .Limit = 40}},
      {"subject kind", {.SubjectKind = "target", .Limit = 9}},
      {"one subject", {.SubjectKind = "site", .SubjectID = sites[2], .Limit = 5}},
      {"a subject no scope sees", {.SubjectKind = "domain", .SubjectID = 2}},
      {"time window",
       {.Since = base::from_unix(1100), .Until = base::from_unix(1300), .Limit = 30}},
      {"from the middle", {.Limit = 11, .BeforeID = 800}},
  };
  // The ids kept in memory reach a span below the newest: all pages inside it, some pages
  // reaching below it, nearly all pages below it.
  for (const std::int64_t span : {std::int64_t{1} << 18, std::int64_t{200}, std::int64_t{16}}) {
    // The span is changed on the same store, with the events left as they are. Any difference
    // between the rounds therefore comes from how much is kept in memory.
    heads::keepSpan(st(), span);
    for (const Scope& scope : scopes) {
      for (const auto& [name, first] : filters) {
        SCOPED_TRACE(scope.String() + ", " + name + ", span " + std::to_string(span));
        EventFilter f = first;
        // The walk ends at the first empty page, after Events has been checked to be empty there
        // too. The bound of 40 keeps short pages from walking all 1500 events: with pages of 1 it
        // covers the newest 40.
        for (int page = 0; page < 40; ++page) {
          const auto want = oneStatementPage(st(), scope, f);
          auto got = Events(st(), scope, f);
          ASSERT_TRUE(got) << got.error().message();
          ASSERT_EQ(ids(*got), want) << "page " << page;
          if (want.empty()) break;
          // The last id on a page is its lowest and the bound is exclusive, so the next page goes
          // on directly below it, without a gap or a repeated event.
          f.BeforeID = want.back();
        }
      }
    }
  }
}

// Each scope's first page, then a change made from another connection (as another process
// would make it), then the next page and the first page again: every page holds what the
// one-statement reading holds at that moment.
class EventsBetweenPagesTest : public EventsTest {
 protected:
  // One step of SQL, with a name that shows in the failure trace.
  struct Change {
    const char* name;
    std::string sql;
  };
  // The changes are applied one after another and never undone, so each one meets the state left
  // by those before it. The first round of reads matters even though it is checked: it gives the
  // store something to keep, which the change then makes out of date.
  void pageAcross(const std::vector<Scope>& scopes, const std::vector<Change>& changes,
                  platform::sqlite::Pool& other) {
    const EventFilter first{.Limit = 5};
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      std::vector<std::int64_t> next;
      for (const Scope& scope : scopes) {
        auto got = Events(st(), scope, first);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(ids(*got), oneStatementPage(st(), scope, first)) << scope.String();
        // Remembers where each scope's first page ended. For an empty page this is 0, which means
        // no bound, so the "next" page is then the first page once more.
        next.push_back(got->empty() ? 0 : got->back().ID);
      }
      // Goes through a separate connection pool and not through the store, so the store is not
      // told of the change and has to notice it when the next page is read.
      auto changed = other.script(change.sql);
      ASSERT_TRUE(changed) << change.sql << ": " << changed.error().message();
      for (std::size_t i = 0; i < scopes.size(); ++i) {
        SCOPED_TRACE(scopes[i].String());
        // The next page is read before the first one, so it is the first read to meet the change
        // for that scope. The reference is worked out after the change as well, which means a page
        // may lose events that were visible a moment ago.
        for (const EventFilter& f : {EventFilter{.Limit = 5, .BeforeID = next[i]}, first}) {
          auto got = Events(st(), scopes[i], f);
          ASSERT_TRUE(got) << got.error().message();
          ASSERT_EQ(ids(*got), oneStatementPage(st(), scopes[i], f)) << "before " << f.BeforeID;
        }
      }
    }
  }
};

// The scope's subjects are kept between pages; a site that moves out of the customer between
// two pages is gone from the second, and every other change to what a scope sees holds from
// the next page on.
TEST_F(EventsBetweenPagesTest, InventoryChangesHoldFromTheNextPage) {
  // siteC reaches custC only through the account, and custC lies under custA. Moving the account
  // or cutting the parent link thus changes what custA sees without touching the site's own row.
  const std::int64_t custC = customer("Gamma", custA);
  const std::int64_t acct = seed_account(host2, "acct", custC);
  const std::int64_t siteC = site("c.example", 0, acct);
  place(siteC, host2);
  const std::int64_t targetC = target("https://c.example/");
  const std::int64_t monC = monitor(targetC, siteC);
  // Six rounds over ten subjects give 60 events, with the subjects interleaved. A first page of
  // five then ends inside the newest events, and there are older ones left for the page after the
  // change.
  for (std::int64_t i = 0; i < 6; ++i) {
    for (auto [kind, id] : std::vector<std::pair<const char*, std::int64_t>>{{"site", siteA},
                                                                             {"site", siteB},
                                                                             {"site", siteC},
                                                                             {"host", host1},
                                                                             {"host", host2},
                                                                             {"target", targetA},
                                                                             {"target", targetC},
                                                                             {"target", targetX},
                                                                             {"monitor", monA},
                                                                             {"monitor", monC}}) {
      add(std::string(kind) + ".status", kind, id, 1000 + i);
    }
  }
  auto other = platform::sqlite::Pool::open(st().main().path());
  ASSERT_TRUE(other) << other.error().message();
  const auto id = [](std::int64_t v) { return std::to_string(v); };
  // The first scope loses siteA and the second gains it, so both directions of the move are
  // checked. The order of the changes counts: the site is deleted last, because the account and
  // parent changes before it need siteC to still be there to have an effect.
  pageAcross({scope_of("customer", {custA}), scope_of("customer", {custB}),
              scope_of("customer", {custC}), scope_of("host", {host1}), scope_of("site", {siteA})},
             {
                 {"site to another customer",
                  "UPDATE sites SET customer = " + id(custB) + " WHERE id = " + id(siteA)},
                 {"account to another customer",
                  "UPDATE accounts SET customer = " + id(custB) + " WHERE id = " + id(acct)},
                 {"customer loses its parent",
                  "UPDATE customers SET parent = NULL WHERE id = " + id(custC)},
                 {"placement ended", "UPDATE placements SET to_ts = 5 WHERE site = " + id(siteB)},
                 {"monitor to another target",
                  "UPDATE monitors SET target = " + id(targetX) + " WHERE id = " + id(monA)},
                 {"site gone", "DELETE FROM sites WHERE id = " + id(siteC)},
             },
             **other);
  // The move is seen: the customer's pages hold no event of the site any more.
  auto got = Events(st(), scope_of("customer", {custA}), {});
  ASSERT_TRUE(got) << got.error().message();
  // The pages above are compared with the reference alone. This check doesn't depend on it and
  // would also catch a reference that missed the move.
  for (const Event& e : *got) EXPECT_FALSE(e.SubjectKind == "site" && e.SubjectID == siteA);
}

// The newest ids are kept in memory and follow the history file, whoever writes it: events
// added or removed between pages, the newest removed and its id given to an event of another
// subject, and more events than the kept span holds.
TEST_F(EventsBetweenPagesTest, KeptIdsFollowTheHistoryFile) {
  // Returns SQL for n events without running it, so that it can be used as a change later.
  // Subjects repeat every six events and audit entries come every fifth, so over 30 events each
  // subject gets one audit entry that scoped pages have to leave out.
  const auto insert = [&](std::int64_t n, std::int64_t from) {
    std::string sql;
    const std::pair<const char*, std::int64_t> subjects[] = {
        {"site", siteA},   {"host", host1}, {"target", targetA},
        {"monitor", monA}, {"site", siteB}, {"target", targetB}};
    for (std::int64_t i = 0; i < n; ++i) {
      const auto& [kind, subject] = subjects[static_cast<std::size_t>(i % 6)];
      sql += "INSERT INTO events (ts, kind, subject_kind, subject_id) VALUES (" +
             std::to_string(from + i) + ", '" + (i % 5 == 4 ? "audit" : "x.status") + "', '" +
             kind + "', " + std::to_string(subject) + ");";
    }
    return sql;
  };
  // The scope that sees the event given a used id reads first, before any read could find
  // that id under another subject.
  const std::vector<Scope> scopes = {scope_of("customer", {custB}), scope_of("customer", {custA}),
                                     scope_of("site", {siteA}), scope_of("host", {host1})};
  // The first span holds all the events used here. 8 and 1 are smaller than a batch of added
  // events, so the kept ids have to be renewed or passed by.
  for (const std::int64_t span : {std::int64_t{1} << 18, std::int64_t{8}, std::int64_t{1}}) {
    SCOPED_TRACE("span " + std::to_string(span));
    // Each span starts again from the same 40 events, without what the changes of the round before
    // left behind.
    ASSERT_TRUE(st().history().db().exec("DELETE FROM events"));
    ASSERT_TRUE(st().history().db().script(insert(40, 1000)));
    heads::keepSpan(st(), span);
    auto other = platform::sqlite::Pool::open(st().history().path());
    ASSERT_TRUE(other) << other.error().message();
    // An event that custB sees. The newest event it replaces is the ninth one added, i = 8, and 8
    // % 6 = 2 makes it one about targetA, which custB doesn't see. A kept id that still stood for
    // targetA would leave it out of custB's page.
    const std::string siteB_event =
        "INSERT INTO events (ts, kind, subject_kind, subject_id) "
        "VALUES (5000, 'x.status', 'site', " +
        std::to_string(siteB) + ")";
    // The step that removes a kind reaches the oldest events, those at times 1000 to 1009, but
    // leaves the audit entries among them. The last step adds 60 events, far more than the two
    // small spans hold.
    pageAcross(scopes,
               {
                   {"added", insert(9, 2000)},
                   {"newest of a customer removed",
                    "DELETE FROM events WHERE id = (SELECT max(id) FROM events WHERE "
                    "subject_kind = 'site' AND subject_id = " +
                        std::to_string(siteA) + ")"},
                   {"newest removed, its id given to another subject's event",
                    "DELETE FROM events WHERE id = (SELECT max(id) FROM events);" + siteB_event},
                   {"a kind removed", "DELETE FROM events WHERE kind = 'x.status' AND ts < 1010"},
                   {"many added", insert(60, 3000)},
               },
               **other);
    // A fatal assertion inside pageAcross only leaves that function. Without this line the loop
    // would carry on with the next span after a failure.
    if (HasFatalFailure()) return;
  }
}

TEST_F(EventsTest, CensusIsForTheGlobalScopeOnly) {
  add("site.status", "site", siteA, 100);
  add("site.status", "site", siteA, 300);
  add("site.status", "site", siteB, 200);
  add("host.status", "host", host1, 50);
  // Reading the census takes the global scope but no right to write.
  auto got = EventKinds(st(), read_only_global());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Kind, "site.status");
  EXPECT_EQ((*got)[0].N, 3);
  // Oldest and newest are taken from the event times and not from the order of writing: the event
  // at 200 was added last, and the newest is still 300.
  EXPECT_EQ((*got)[0].Oldest, base::from_unix(100));
  EXPECT_EQ((*got)[0].Newest, base::from_unix(300));
  EXPECT_EQ((*got)[1].Kind, "host.status");
  // A narrower scope is refused outright. It doesn't get a census cut down to its own subjects, as
  // it would with a page of events.
  for (const Scope& s : {scope_of("host", {host1}), scope_of("customer", {custA})}) {
    auto refused = EventKinds(st(), s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "forbidden");
  }
}

TEST_F(EventsTest, DropRefusesTheAuditTrailAndOtherScopes) {
  ASSERT_TRUE(Audit(st(), "ops", "user.create", "user", 3, nullptr, now_));
  add("site.status", "site", siteA);
  struct Case {
    const char* name;
    Scope scope;
    std::string kind;
    std::string message;
    ErrKind err;
  };
  // An empty kind is refused and not read as "any kind", and the audit kind is refused even for
  // the global writer. The scoped caller can see site.status events about its site, but that gives
  // no right to delete them.
  const std::vector<Case> cases = {
      {"no kind", Global(), "", "invalid: name the kind to clear", ErrKind::invalid},
      {"audit", Global(), "audit", "invalid: the audit trail is not clearable from here",
       ErrKind::invalid},
      {"scoped", scope_of("site", {siteA}), "site.status", "forbidden", ErrKind::forbidden},
      {"read-only global", read_only_global(), "site.status", "read-only scope",
       ErrKind::read_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DropEventsOfKind(st(), c.scope, c.kind, "%", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().is(c.err));
  }
  EXPECT_EQ(auditCount(), 1);
  // The site event has survived too, so none of the refused calls deleted anything before it was
  // turned down.
  EXPECT_EQ(count("events"), 2);
}

TEST_F(EventsTest, DropMatchesTheSummaryLiterally) {
  // The summaries come in pairs that differ only where a LIKE pattern or a loose comparison would
  // treat them alike: a percent sign, an underscore, a backslash and the case of a letter.
  const std::vector<std::string> summaries = {"disk 100% full", "disk 100 full", "a_b changed",
                                              "axb changed",    R"(path C:\x)",  "path C:x",
                                              "Plain",          "plain"};
  for (const auto& s : summaries) add("site.status", "site", siteA, 1000, s);
  add("host.status", "host", host1, 1000, "disk 100% full");
  struct Case {
    std::string match;
    std::int64_t deleted;
    std::string survivor_gone;  // one summary that must be gone afterwards
  };
  // Each text should match one event. Read as a pattern, "100%" would also take "disk 100 full",
  // and "a_b" would also take "axb changed". The text may stand anywhere in the summary, as "100%"
  // does in the middle of its own.
  const std::vector<Case> cases = {
      {"100%", 1, "disk 100% full"},
      {"a_b", 1, "a_b changed"},
      {R"(C:\x)", 1, R"(path C:\x)"},
      {"plain", 1, "plain"},  // letter case counts: "Plain" stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    auto n = DropEventsOfKind(st(), Global(), "site.status", c.match, {});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.deleted);
    EXPECT_EQ(hvalue<std::int64_t>(
                  "SELECT count(*) FROM events WHERE kind = 'site.status' AND summary = ?",
                  c.survivor_gone),
              0);
  }
  // Nine events were written and four deleted. The kind limits the deletion as well as the text
  // does.
  EXPECT_EQ(count("events"), 5);  // the host event with "100%" stays
  EXPECT_EQ(hvalue<std::int64_t>("SELECT count(*) FROM events WHERE summary = ?", "Plain"), 1);

  // Older-than bounds by time; without it every event of the kind goes.
  add("site.status", "site", siteA, 5000, "late");
  auto old = DropEventsOfKind(st(), Global(), "site.status", "", base::from_unix(2000));
  ASSERT_TRUE(old);
  // The four are the other halves of the pairs, all at time 1000. The event at 5000 lies past the
  // bound and is left for the call without one.
  EXPECT_EQ(*old, 4);
  auto all = DropEventsOfKind(st(), Global(), "site.status", "", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(count("events"), 1);
}

TEST_F(EventsTest, DropRemovesAKindOfManyBatches) {
  // More rows than one batch takes, with the kind, its summaries and times interleaved, so
  // that batches of both forms (by the kind's index, and by id windows when a summary text
  // is asked for) meet rows that stay.
  ASSERT_TRUE(st().history().write([&](Tx& tx) {
    return tx.exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 9000) "
        "INSERT INTO events (ts, kind, subject_kind, subject_id, summary) "
        "SELECT 1000 + i % 2 * 4000, CASE WHEN i % 3 = 0 THEN 'host.status' ELSE 'site.status' "
        "END, 'site', 1, CASE WHEN i % 5 = 0 THEN 'disk full' ELSE 'fine' END FROM c");
  }));
  struct Case {
    const char* name;
    std::string match;
    std::int64_t older_than;  // unix seconds, 0 for any time
  };
  // The cases run on the same table and each takes its share of the 6000 site events: first 600,
  // then the other 2400 old ones, then the 600 late ones that say "disk full", then the last 2400.
  // In another order, a later case could find nothing left to delete.
  const std::vector<Case> cases = {
      {"one summary of old ones", "disk", 2000},
      {"old ones", "", 2000},
      {"one summary", "full", 0},
      {"all the rest", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written with instr and not with LIKE, so the expected count doesn't depend on the escaping
    // under test. An empty text is found in every summary, and a bound of 0 switches the time
    // condition off, which matches what leaving them out means to DropEventsOfKind.
    const std::string where =
        "kind = 'site.status' AND instr(summary, ?) > 0 AND (? = 0 OR ts < ?)";
    const auto want = hvalue<std::int64_t>("SELECT count(*) FROM events WHERE " + where, c.match,
                                           c.older_than, c.older_than);
    // Counts the rows that have to stay, before the deletion. Comparing it with the table's size
    // afterwards shows that no batch took a row outside the condition.
    const auto others =
        hvalue<std::int64_t>("SELECT count(*) FROM events WHERE NOT (" + where + ")", c.match,
                             c.older_than, c.older_than);
    // Keeps a case from passing by having nothing to delete.
    ASSERT_GT(want, 0);
    auto n = DropEventsOfKind(st(), Global(), "site.status", c.match,
                              c.older_than ? base::from_unix(c.older_than) : base::Time{});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, want);
    EXPECT_EQ(hvalue<std::int64_t>("SELECT count(*) FROM events WHERE " + where, c.match,
                                   c.older_than, c.older_than),
              0);
    EXPECT_EQ(count("events"), others);
  }
  EXPECT_EQ(count("events"), 3000);  // the host events
}

TEST_F(EventsTest, LikeEscapeIsOnePass) {
  // The backslash is the escape character, so it has to be doubled in the same pass that escapes %
  // and _. In two passes, "50%" would become "50\%" and then "50\\%", where the backslash is
  // literal and the percent sign a wildcard again. The row with a backslash and a percent sign
  // shows the right result: one doubled, the other escaped, four characters in all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"50%", R"(50\%)"},
      {"a_b", R"(a\_b)"},
      {R"(a\b)", R"(a\\b)"},
      {R"(\%)", R"(\\\%)"},
      {R"(\\_)", R"(\\\\\_)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(likeEscape(in), want) << in;
}

// A history file of the release before: the notices only checks write about a site or host are
// marked as a check's whose is not known, which only the whole estate reads; the site's own
// events and the events about a check stay everyone's who sees their subject.
TEST(EventsUpgrade, NoticesOfUnknownChecksAreTheOperatorsAlone) {
  // The first open builds a history file at schema version 11 and fills it, and the second open,
  // with the full list of migrations, brings it up to date. The old rows are then read back to see
  // what the upgrade made of them.
  support::TempDir tmp("events-upgrade");
  const auto dir = tmp.path() / "state";
  // Has to outlive the first open, because the lambda below hands out a span that points into this
  // vector and holds no copy.
  std::vector<Migration> before;
  for (const Migration& m : migrations("history")) {
    if (m.version <= 11) before.push_back(m);
  }
  {
    // Only the history database gets the shortened list. The others are opened with their full
    // migrations. The surrounding block ends before the next open, so the two stores don't have
    // the files in use at the same time.
    auto old = support::open_store(dir, [&](std::string_view kind) {
      return kind == "history" ? std::span<const Migration>(before) : migrations(kind);
    });
    ASSERT_TRUE(old) << old.error().message();
    // The ids are set by hand so that the result can be matched row by row. The insert leaves out
    // the target, so what is read for it later comes from the upgrade.
    ASSERT_TRUE((*old)->history().write([](Tx& tx) {
      return tx.script(R"sql(
        INSERT INTO events (id, ts, kind, subject_kind, subject_id, summary) VALUES
          (1, 10, 'rdap.notice', 'site', 1, 'old registration notice'),
          (2, 11, 'http.notice', 'host', 1, 'old host notice'),
          (3, 12, 'site.status', 'site', 1, 'the site is down'),
          (4, 13, 'incident.opened', 'target', 1, 'a check opened');
      )sql");
    }));
  }
  auto opened = support::open_store(dir);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  // Read with the global scope, because a scoped caller would not be shown the events marked as
  // written by an unknown check.
  auto all = Events(s, Global(), {});
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::int64_t, std::int64_t> producer;
  for (const Event& e : *all) producer[e.ID] = e.Target;
  // The two notices about a site and a host get the marker. The plain site event and the event
  // about a target stay at 0, so whoever sees their subject can still read them.
  EXPECT_EQ(producer, (std::map<std::int64_t, std::int64_t>{
                          {1, kProducerUnknown}, {2, kProducerUnknown}, {3, 0}, {4, 0}}));
}

}  // namespace
}  // namespace kestrane::store::testing
