// Alert records and the delivery log: defaults, updates, the per-incident list under scopes,
// and the log's paging, scope filtering, bounded walk and pruned incidents.
#include "store/history/alerts.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "store/alerting/channels.hpp"
#include "store/history_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Works for any record type with an ID member and keeps the list's order, so the tests can check
// content and sorting in one comparison.
template <class T>
std::vector<std::int64_t> ids(const std::vector<T>& list) {
  std::vector<std::int64_t> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}

class AlertsTest : public HistoryTest {
 protected:
  // An alert through no channel (subscription mail), which every reader of its incident reads.
  std::int64_t alert(std::int64_t incident, std::string kind = "open") {
    auto id = AddAlert(
        st(), Alert{.TS = now_, .Incident = incident, .Channel = 0, .Kind = std::move(kind)});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Many alerts in one write: `n` rows for the incident.
  void bulk(int n, std::int64_t incident) {
    // Writes the rows with plain SQL in one transaction, as thousands of separate AddAlert calls
    // would be slow. On an empty table the ids run from 1, and the tests below rely on that.
    auto r = st().history().write([&](Tx& tx) -> base::Result<void> {
      for (int i = 0; i < n; ++i) {
        auto e = tx.exec(
            "INSERT INTO alerts (ts, incident, channel, kind) VALUES (1, ?, 0, 'open')", incident);
        if (!e) return base::fail(e.error());
      }
      return base::ok();
    });
    // A fatal failure here returns from this helper but not from the calling test, which would go
    // on without the rows.
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(AlertsTest, RecordsStartPendingAndAreUpdatedInPlace) {
  const std::int64_t inc = incident(targetA, 100);
  const std::int64_t id = alert(inc);
  const std::int64_t held = *AddAlert(
      st(),
      Alert{.TS = now_, .Incident = inc, .Kind = "open", .Outcome = "held", .Detail = "window 3"});
  // Sets no outcome for the first alert and "held" for the second, so the list shows both the
  // default and a value that was given.
  auto list = Alerts(st(), Global(), inc);
  ASSERT_TRUE(list);
  ASSERT_EQ(ids(*list), (std::vector<std::int64_t>{id, held}));
  EXPECT_EQ((*list)[0].Outcome, "pending");
  // The time is stored in whole seconds, so now_ is taken through the same rounding before it is
  // compared.
  EXPECT_EQ((*list)[0].TS, base::from_unix(base::to_unix(now_)));
  EXPECT_EQ((*list)[1].Outcome, "held");
  EXPECT_EQ((*list)[1].Detail, "window 3");

  ASSERT_TRUE(UpdateAlert(st(), id, "failed", 3, "HTTP 502"));
  ASSERT_TRUE(SetAlertOutcome(st(), held, "released"));
  // An unknown id is not an error for either update call, so a caller cannot learn from the result
  // whether a row was changed.
  EXPECT_TRUE(UpdateAlert(st(), 999, "sent", 1, ""));
  EXPECT_TRUE(SetAlertOutcome(st(), 999, "sent"));
  // Reads back through a read-only site scope, which shows that reading alerts needs no write
  // access.
  list = Alerts(st(), scope_of("site", {siteA}, false), inc);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Outcome, "failed");
  EXPECT_EQ((*list)[0].Attempts, 3);
  EXPECT_EQ((*list)[0].Detail, "HTTP 502");
  EXPECT_EQ((*list)[1].Outcome, "released");

  // An incident the scope does not cover gives the same kind of error as a missing one, not an
  // empty list.
  auto unseen = Alerts(st(), scope_of("customer", {custB}), inc);
  ASSERT_FALSE(unseen);
  EXPECT_TRUE(unseen.error().is(ErrKind::not_found));
  EXPECT_EQ(unseen.error().message(), "incident #" + std::to_string(inc) + ": not found");
}

TEST_F(AlertsTest, LogPagesNewestFirstAndFiltersByScope) {
  const std::int64_t incA = incident(targetA, 100);
  const std::int64_t incB = incident(targetB, 100);
  const std::int64_t incGone = incident(targetA, 50, 60);
  // The five alerts get rising ids in this order, so newest first means a2, gone, none, b1, a1.
  const std::int64_t a1 = alert(incA);
  const std::int64_t b1 = alert(incB);
  const std::int64_t none = alert(0, "first");
  const std::int64_t gone = alert(incGone, "recovery");
  const std::int64_t a2 = alert(incA, "recovery");
  // The pruned incident leaves its alert behind.
  hinsert("DELETE FROM incidents WHERE id = ?", incGone);
  struct Case {
    const char* name;
    Scope scope;
    int limit;
    std::int64_t before;
    std::vector<std::int64_t> want;
  };
  // A limit of 0 asks for the default size and a before of 0 starts at the newest alert. Otherwise
  // before is exclusive: passing the id of none returns b1 and a1 but not none itself. The scoped
  // cases also leave out the alert without an incident and the one whose incident was pruned, as
  // nothing ties those to a site or customer.
  const std::vector<Case> cases = {
      {"global", Global(), 0, 0, {a2, gone, none, b1, a1}},
      {"global limit", Global(), 2, 0, {a2, gone}},
      {"global before", Global(), 0, none, {b1, a1}},
      {"site", scope_of("site", {siteA}), 0, 0, {a2, a1}},
      {"customer", scope_of("customer", {custB}, false), 0, 0, {b1}},
      {"host before", scope_of("host", {host1}), 0, a2, {a1}},
      {"sees nothing", scope_of("site", {4242}), 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AlertLog(st(), c.scope, c.limit, c.before);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
  }
  auto all = AlertLog(st(), Global(), 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].Summary, "down");
  // The summary and target come from the incident, while the kind checked below belongs to the
  // alert itself and outlives it.
  EXPECT_EQ((*all)[0].Target, targetA);
  EXPECT_EQ((*all)[1].Summary, "");  // the pruned incident
  EXPECT_EQ((*all)[1].Target, 0);
  EXPECT_EQ((*all)[1].Kind, "recovery");
}

// A scoped reader reads the alerts sent through its customers' channels and its own account's,
// never those through another customer's, another person's or the operators' channels, nor
// those sent for another customer's monitor; the global reader reads them all.
TEST_F(AlertsTest, ScopedReadersSeeOnlyTheirChannelsAndMonitors) {
  const std::int64_t inc = incident(targetA, 100);
  // Makes a channel owned by a customer, by a person, or by the operators when both ids are 0.
  auto channel = [&](const std::string& name, std::int64_t owner, std::int64_t user) {
    Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Owner = owner;
    c.OwnerUser = user;
    c.Config = "sealed";
    auto put = PutChannel(st(), Global(), user, c, now_);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  };
  auto through = [&](std::int64_t channel, std::int64_t monitor) {
    auto id = AddAlert(
        st(),
        Alert{.TS = now_, .Incident = inc, .Monitor = monitor, .Channel = channel, .Kind = "open"});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  };
  // This monitor watches the same target but belongs to site B, so its alert falls under an
  // incident that customer A can read.
  const std::int64_t theirs = seed_monitor(targetA, siteB, 0, 60, 30);
  // Each alert below differs from this one in its channel or its monitor alone, so a wrong list
  // points to the rule that failed.
  const std::int64_t mail = through(0, monA);
  const std::int64_t ownCustomer = through(channel("alpha", custA, 0), monA);
  const std::int64_t otherCustomer = through(channel("beta", custB, 0), monA);
  const std::int64_t operators = through(channel("ops", 0, 0), monA);
  const std::int64_t person = through(channel("mine", 0, 7), monA);
  const std::int64_t otherPerson = through(channel("yours", 0, 8), monA);
  const std::int64_t otherMonitor = through(0, theirs);
  struct Case {
    const char* name;
    Scope scope;
    std::int64_t reader;
    std::vector<std::int64_t> want;
  };
  // The reader is the person asking, with 0 for nobody. Reader 7 gains the alert through "mine"
  // and reader 8 the one through "yours", while the customers' own scope is unchanged. The alerts
  // through "beta" and "ops" and the one for the other monitor appear in the global case alone.
  const std::vector<Case> cases = {
      {"global",
       Global(),
       0,
       {mail, ownCustomer, otherCustomer, operators, person, otherPerson, otherMonitor}},
      {"customer", scope_of("customer", {custA}, false), 0, {mail, ownCustomer}},
      {"customer's person", scope_of("customer", {custA}, false), 7, {mail, ownCustomer, person}},
      {"site", scope_of("site", {siteA}, false), 8, {mail, otherPerson}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Alerts(st(), c.scope, inc, c.reader);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
    auto log = AlertLog(st(), c.scope, 0, 0, c.reader);
    ASSERT_TRUE(log) << log.error().message();
    // Alerts lists oldest first and the log newest first, so the same expectation is reversed for
    // the second check.
    std::vector<std::int64_t> want(c.want.rbegin(), c.want.rend());
    EXPECT_EQ(ids(*log), want);
  }
}

TEST_F(AlertsTest, LogDefaultsToTwoHundredAndCrossesBatches) {
  const std::int64_t inc = incident(targetA, 100);
  bulk(1200, inc);
  auto dflt = AlertLog(st(), Global(), 0, 0);
  ASSERT_TRUE(dflt);
  ASSERT_EQ(dflt->size(), 200u);
  EXPECT_EQ(dflt->front().ID, 1200);
  // Asks for more than the default, and a scoped reader gets it: the newest 1100 of 1200 rows end
  // at id 101.
  auto wide = AlertLog(st(), scope_of("customer", {custA}), 1100, 0);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), 1100u);
  EXPECT_EQ(wide->back().ID, 101);
  // Ids below 600 number 599, so the page comes back shorter than its limit of 1000.
  auto paged = AlertLog(st(), Global(), 1000, 600);
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->size(), 599u);
  EXPECT_EQ(paged->front().ID, 599);
}

TEST_F(AlertsTest, ScopedLogStopsAfterTwentyThousandRows) {
  const std::int64_t incA = incident(targetA, 100);
  const std::int64_t incB = incident(targetB, 100);
  // The order of the two bulk calls matters: customer A's rows need the lowest ids to lie beneath
  // all of customer B's.
  bulk(10, incA);      // ids 1..10, visible to customer A but buried
  bulk(20'000, incB);  // ids 11..20010
  // The walk starts at id 20010 and gives up after 20,000 rows, at id 11, one short of the first
  // visible alert. The result is an empty list and not an error, so an empty page does not prove
  // that nothing older exists.
  auto buried = AlertLog(st(), scope_of("customer", {custA}), 5, 0);
  ASSERT_TRUE(buried) << buried.error().message();
  EXPECT_TRUE(buried->empty());
  // Below the invisible stretch the walk finds them.
  auto below = AlertLog(st(), scope_of("customer", {custA}), 5, 11);
  ASSERT_TRUE(below);
  EXPECT_EQ(ids(*below), (std::vector<std::int64_t>{10, 9, 8, 7, 6}));
}

}  // namespace
}  // namespace kestrane::store::testing
