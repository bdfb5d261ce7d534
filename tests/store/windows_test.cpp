// Maintenance window records: declaring, editing, closing and listing under access scopes.
#include "store/alerting/windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using namespace std::chrono_literals;

// Two customers are set up side by side: site1 of acme placed on web1, and site2 of other placed
// on web2. A scope on one side can then be tried against records of the other, and the tests rely
// on this pairing.
class WindowsTest : public InventoryTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the lines below create their rows through its helpers.
    InventoryTest::SetUp();
    cust_ = customer("acme");
    other_ = customer("other");
    web1_ = insert("INSERT INTO hosts (name, created) VALUES ('web1', 1)");
    web2_ = insert("INSERT INTO hosts (name, created) VALUES ('web2', 1)");
    site1_ = site("site1.test", cust_);
    site2_ = site("site2.test", other_);
    place(site1_, web1_);
    place(site2_, web2_);
    const int64_t t = insert("INSERT INTO targets (kind, key, created) VALUES ('http', 'k1', 1)");
    // No owner column is given, so this monitor belongs to no customer even though its site is
    // acme's. The ownership and visibility tests depend on that difference.
    mon1_ = insert(
        "INSERT INTO monitors (name, site, target, interval, timeout, created) "
        "VALUES ('m1', ?, ?, 60, 10, 1)",
        site1_, t);
  }

  // Builds a window in force at now_ and for the hour after it. An owner of 0 names nobody, which
  // leaves the choice of owner to DeclareWindow.
  MaintenanceWindow window(std::string kind, int64_t ref, int64_t owner = 0) {
    MaintenanceWindow w;
    w.ScopeKind = std::move(kind);
    w.ScopeRef = ref;
    w.Owner = owner;
    w.From = now_;
    w.To = now_ + 1h;
    w.Title = "t";
    return w;
  }

  // A refusal is recorded as a non-fatal failure and gives 0, so the calling test goes on with an
  // id that stands for no window.
  int64_t declare(const MaintenanceWindow& w, const Scope& actor = Global()) {
    auto d = DeclareWindow(st(), actor, w, now_);
    EXPECT_TRUE(d) << d.error().message();
    return d ? d->ID : 0;
  }

  int64_t cust_ = 0, other_ = 0, web1_ = 0, web2_ = 0, site1_ = 0, site2_ = 0, mon1_ = 0;
};

TEST_F(WindowsTest, DeclareDefaultsAndRefusals) {
  // Without To, Condition and Recurrence nothing could ever end this window, which is the first
  // refusal. Adding only a condition to the same object is then enough for it to be accepted.
  MaintenanceWindow bare;
  bare.ScopeKind = "all";
  bare.Title = "only a title";
  auto none = DeclareWindow(st(), Global(), bare, now_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "window: an end, a condition or a recurrence is required");
  EXPECT_TRUE(none.error().is(base::ErrKind::invalid));

  bare.Condition = "until the vendor calls back";
  // The mode is emptied on purpose, so the "hold" checked below has to come from DeclareWindow.
  // From is never set here either and comes back as the now_ passed in.
  bare.Mode = "";
  auto ok = DeclareWindow(st(), Global(), bare, now_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->From, now_);
  EXPECT_EQ(ok->Mode, "hold");
  EXPECT_EQ(ok->Created, now_);
  // A window with a condition and no end stays in force: it is still active 30 days later.
  EXPECT_TRUE(ok->ActiveAt(now_ + 24h * 30));

  // In these cases a plain "forbidden" answers a scope that may not declare that kind of window,
  // even for its own records: web1 carries acme's site, yet acme's scope is refused a host window.
  // Where the kind is allowed but the record lies outside the scope, the message names the record.
  // The last case covers a site inside the scope, so only the missing write access can refuse it.
  struct Case {
    std::string kind;
    int64_t ref;
    Scope actor;
    std::string want;
    base::ErrKind err;
  } cases[] = {
      {"site", 0, Global(), "window: site needs an id", base::ErrKind::invalid},
      {"planet", 1, Global(), "window: scope must be site, host, customer, monitor or all",
       base::ErrKind::invalid},
      {"all", 0, scope_of("customer", {cust_}), "forbidden", base::ErrKind::forbidden},
      {"host", web1_, scope_of("customer", {cust_}), "forbidden", base::ErrKind::forbidden},
      {"customer", cust_, scope_of("site", {site1_}), "forbidden", base::ErrKind::forbidden},
      {"site", site2_, scope_of("customer", {cust_}),
       "window: site #" + std::to_string(site2_) + ": forbidden", base::ErrKind::forbidden},
      {"host", web2_, scope_of("host", {web1_}),
       "window: host #" + std::to_string(web2_) + ": forbidden", base::ErrKind::forbidden},
      {"site", site1_, scope_of("customer", {cust_}, false), "read-only scope",
       base::ErrKind::read_only},
  };
  for (const Case& c : cases) {
    auto d = DeclareWindow(st(), c.actor, window(c.kind, c.ref), now_);
    ASSERT_FALSE(d) << c.kind;
    EXPECT_EQ(d.error().message(), c.want) << c.kind;
    EXPECT_TRUE(d.error().is(c.err)) << c.kind;
  }
  // The single row is the window accepted above, so none of the refused declarations left anything
  // behind.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM maintenance_windows"), 1);
}

TEST_F(WindowsTest, OwnerIsTheCustomerScopesOwn) {
  // The window names no owner, and the customer scope's own id is filled in.
  auto mine = DeclareWindow(st(), scope_of("customer", {cust_}), window("site", site1_), now_);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->Owner, cust_);
  // Naming another customer as owner is refused, under a customer scope and under a site scope.
  auto theirs =
      DeclareWindow(st(), scope_of("customer", {cust_}), window("site", site1_, other_), now_);
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(theirs.error().is(base::ErrKind::forbidden));
  // The customer named here really owns site1, so it is the site scope that may not name an owner
  // at all, not a mismatch between owner and site.
  auto site_owner =
      DeclareWindow(st(), scope_of("site", {site1_}), window("site", site1_, cust_), now_);
  ASSERT_FALSE(site_owner);
  EXPECT_EQ(site_owner.error().message(), "forbidden");
}

// A declarer answering for several customers gives a window to the customer of the scope that
// owns what it covers, never simply to the first the scope names.
TEST_F(WindowsTest, OwnerIsWhoOwnsWhatItCovers) {
  // A customer below acme, with a site of its own. The scopes used here name acme and not the
  // child, so a window on that site is expected to go to acme.
  const int64_t child = customer("child", cust_);
  const int64_t site3 = site("site3.test", child);
  const int64_t t = insert("INSERT INTO targets (kind, key, created) VALUES ('http', 'k2', 1)");
  // This monitor is owned by one customer and sits on the site of the other. The expected owner
  // shows that the monitor's own owner counts before its site's customer.
  const int64_t mon2 = insert(
      "INSERT INTO monitors (name, owner, site, target, interval, timeout, created) "
      "VALUES ('m2', ?, ?, ?, 60, 10, 1)",
      other_, site1_, t);
  // The same two customers in both orders. Each case uses the order that lists the expected owner
  // second, so code that simply took the first reference would fail all four.
  const Scope both = scope_of("customer", {cust_, other_});
  const Scope reverse = scope_of("customer", {other_, cust_});
  struct Case {
    const char* name;
    Scope actor;
    MaintenanceWindow w;
    int64_t owner;
  } cases[] = {
      {"the second customer's site", both, window("site", site2_), other_},
      {"the second customer, named", reverse, window("customer", cust_), cust_},
      {"a site of the first's sub-customer", reverse, window("site", site3), cust_},
      {"a monitor owned by the second, on the first's site", both, window("monitor", mon2), other_},
  };
  for (const Case& c : cases) {
    auto d = DeclareWindow(st(), c.actor, c.w, now_);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->Owner, c.owner) << c.name;
  }
  // The operators' monitor on the first's site is the operators': no customer's window covers
  // it.
  auto theirs = DeclareWindow(st(), reverse, window("monitor", mon1_), now_);
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(theirs.error().is(base::ErrKind::forbidden));
  // Naming an owner that does not answer for what the window covers is refused.
  auto wrong = DeclareWindow(st(), both, window("site", site2_, cust_), now_);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(base::ErrKind::forbidden));
}

TEST_F(WindowsTest, VisibilityPerScope) {
  // The expected lists below are compared element by element, so they follow the order of these
  // declarations. Moving one means reordering the lists too.
  const int64_t all = declare(window("all", 0));
  const int64_t host1 = declare(window("host", web1_));
  const int64_t host2 = declare(window("host", web2_));
  const int64_t s1 = declare(window("site", site1_));
  const int64_t s2 = declare(window("site", site2_));
  const int64_t m1 = declare(window("monitor", mon1_));
  // Differs from the window before it only in its owner. The customer scope sees this one and not
  // the other, so ownership decides there, not the site the monitor is on.
  const int64_t m1_owned = declare(window("monitor", mon1_, cust_));
  const int64_t c1 = declare(window("customer", cust_));

  // A host scope sees windows on its host and on the site and monitor placed there, but neither
  // the "all" window nor the customer's. The customer scope misses s1 although the site is acme's,
  // because that window was declared without an owner. The host case has no write access, which
  // shows that listing does not need it.
  struct Case {
    const char* name;
    Scope actor;
    std::vector<int64_t> want;
  } cases[] = {
      {"global", Global(), {all, host1, host2, s1, s2, m1, m1_owned, c1}},
      {"host", scope_of("host", {web1_}, false), {host1, s1, m1, m1_owned}},
      {"site", scope_of("site", {site1_}), {s1}},
      {"customer", scope_of("customer", {cust_}), {m1_owned, c1}},
  };
  for (const Case& c : cases) {
    auto list = Windows(st(), c.actor, false, now_);
    ASSERT_TRUE(list) << c.name << ": " << list.error().message();
    std::vector<int64_t> got;
    for (const auto& w : *list) got.push_back(w.ID);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // What a scope does not see it cannot edit or close either.
  auto edit = UpdateWindow(st(), scope_of("host", {web1_}), host2, {.Title = "x"});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message(), "window #" + std::to_string(host2) + ": not found");
  auto close = CloseWindow(st(), scope_of("site", {site1_}), m1, now_);
  ASSERT_FALSE(close);
  EXPECT_TRUE(close.error().is(base::ErrKind::not_found));
}

TEST_F(WindowsTest, EditRequiresAnEndAfterTheStart) {
  MaintenanceWindow w = window("site", site1_);
  w.To = w.From - 1h;  // accepted when declared, never in force
  const int64_t id = declare(w);
  // With true, the list holds only windows in force at the given time; this one ends an hour
  // before it starts and never is.
  EXPECT_FALSE(Windows(st(), Global(), true, now_)->size());

  // The edit changes only the title, yet it is refused for the stored times: the check covers the
  // window as it would be after the edit. The title read back is still "t", so a refused edit
  // writes nothing.
  auto bad = UpdateWindow(st(), Global(), id, {.Title = "renamed"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "window #" + std::to_string(id) + ": it must end after it starts: invalid");
  EXPECT_TRUE(bad.error().is(base::ErrKind::invalid));
  EXPECT_EQ(value<std::string>("SELECT title FROM maintenance_windows WHERE id = ?", id), "t");

  // The new end and the title go in one call, which passes because the end now falls two hours
  // after the start. The result carries the window both before and after the change.
  auto good = UpdateWindow(st(), Global(), id, {.To = now_ + 2h, .Title = "renamed"});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->before.Title, "t");
  EXPECT_EQ(good->after.Title, "renamed");
  EXPECT_EQ(good->after.To, now_ + 2h);
}

TEST_F(WindowsTest, ConcurrentClosesGiveOneSuccess) {
  const int64_t id = declare(window("site", site1_));
  // The counters are atomic because four threads raise them. An error of another kind raises
  // neither, so the sums checked below would fall short of four and fail the test.
  std::atomic<int> ok{0}, missing{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = CloseWindow(st(), Global(), id, now_);
      if (r) {
        ++ok;
      } else if (r.error().is(base::ErrKind::not_found)) {
        ++missing;
      }
    });
  }
  // The counts are final only once every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(missing, 3);
  // Once closed, a window can no longer be edited, and it is gone even from the listing that is
  // not limited to active windows.
  auto again = UpdateWindow(st(), Global(), id, {.Title = "x"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "window #" + std::to_string(id) + ": not found");
  EXPECT_TRUE(Windows(st(), Global(), false, now_)->empty());
}

TEST_F(WindowsTest, ActiveListingAndPublicWindows) {
  ::setenv("TZ", "UTC", 1);
  const int64_t ends_now = declare(window("site", site1_));
  MaintenanceWindow daily = window("all", 0);
  // The start lies 71 hours back, so the period three days later runs from now_ + 1h to now_ + 2h.
  // That is exactly when the site window above ends.
  daily.From = now_ - 24h * 3 + 1h;  // 13:00 each day, for an hour
  daily.To = daily.From + 1h;
  daily.Recurrence = "daily";
  daily.Public = true;
  const int64_t d = declare(daily);
  MaintenanceWindow tomorrow = window("all", 0);
  tomorrow.From = now_ + 24h;
  tomorrow.To = now_ + 25h;
  tomorrow.Public = true;
  const int64_t t = declare(tomorrow);
  // Public but over a minute before now_, so it must appear in neither kind of listing.
  MaintenanceWindow ended = window("all", 0);
  ended.From = now_ - 2h;
  ended.To = now_ - 1min;
  ended.Public = true;
  declare(ended);

  auto ids = [](const std::vector<MaintenanceWindow>& ws) {
    std::vector<int64_t> out;
    for (const auto& w : ws) out.push_back(w.ID);
    return out;
  };
  EXPECT_EQ(ids(*Windows(st(), Global(), true, now_ + 30min)), (std::vector<int64_t>{ends_now}));
  // At this instant one window ends and the other begins: the start belongs to a window and the
  // end does not.
  EXPECT_EQ(ids(*Windows(st(), Global(), true, now_ + 1h)), (std::vector<int64_t>{d}));
  EXPECT_TRUE(Windows(st(), Global(), true, now_ + 2h)->empty());  // between two periods
  // Neither window is in force yet at now_, so the public list includes coming ones, whether
  // recurring or single.
  EXPECT_EQ(ids(*PublicWindows(st(), now_)), (std::vector<int64_t>{d, t}));
}

}  // namespace
}  // namespace kestrane::store::testing
