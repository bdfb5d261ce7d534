// Statuses: maintenance holds, the site and host rules, their refresh and publication, the
// problem catalogue and tags, change events with their damping, and the closing of ended
// windows on the minute tick.
#include <gtest/gtest.h>

#include "engine/impl.hpp"
#include "engine/status/internal.hpp"
#include "engine/status/problems.hpp"
#include "fixture.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/file.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

// ---- pure helpers ----

TEST(StatusHelpers, ListSeverityAndComparisons) {
  // At most four entries are written out; the rest become a count, so six give the first four and
  // "2 more". Four fit exactly and get no suffix, and an empty list reads "none" rather than an
  // empty string.
  EXPECT_EQ(list({}), "none");
  EXPECT_EQ(list({"a", "b", "c", "d"}), "a, b, c, d");
  EXPECT_EQ(list({"a", "b", "c", "d", "e", "f"}), "a, b, c, d and 2 more");

  // The event severity follows from the status word alone. Words that need someone to act map to
  // "down" or "warning", while those already handled or intended, such as an acknowledged failure,
  // map to "info".
  struct {
    const char* status;
    const char* want;
  } sev[] = {{"ok", "ok"},
             {"down", "down"},
             {"unreachable", "down"},
             {"degraded", "warning"},
             {"shielded", "warning"},
             {"inconsistent", "warning"},
             {"acknowledged", "info"},
             {"maintenance", "info"},
             {"suspended", "info"}};
  for (const auto& c : sev) EXPECT_EQ(severityFor(c.status), c.want) << c.status;

  // Two reasons are the same news when they differ only in IPv4 or IPv6 addresses or in a clock
  // time with seconds. "12:34" against "12:35" has no seconds and still counts as a difference.
  struct {
    const char* a;
    const char* b;
    bool same;
  } news[] = {
      {"no answer from 192.0.2.1", "no answer from 198.51.100.27", true},
      {"refused by 2001:db8::1", "refused by 2001:db8:0:1::ff", true},
      {"stalled at 12:34:56", "stalled at 01:02:03", true},
      {"stalled at 12:34", "stalled at 12:35", false},
      {"timeout", "refused", false},
  };
  for (const auto& c : news) EXPECT_EQ(sameNews(c.a, c.b), c.same) << c.a << " / " << c.b;

  // Stories are compared with their numbers left out, so "3 of 4" and "2 of 4" tell the same one.
  // In the next pair "1.5" counts as one number and the doubled space makes no difference.
  EXPECT_TRUE(sameStory("3 of 4 servers answer", "2 of 4 servers answer"));
  EXPECT_TRUE(sameStory("took 1.5 s,  then 2", "took 10 s, then 3"));
  // Here the words differ and not just the figures, which makes it a new story.
  // ChangedStoryLiftsTheAcknowledgement relies on this same pair of texts.
  EXPECT_FALSE(sameStory("3 of 4 servers answer", "no server answers"));

  store::Event ev;
  ev.SubjectKind = "site";
  ev.SubjectID = 7;
  // An event is absorbed when a status line about the same subject already carries its reason:
  // "degraded: tls: expired" contains "tls: expired". Both entries stay in the list, so the
  // subject has to be matched as well as the text.
  std::vector<statusSaid> said{{"site", 7, "degraded: tls: expired"}, {"host", 8, "x"}};
  EXPECT_TRUE(absorbed(said, ev, "tls: expired"));
  // An empty reason is refused explicitly; a plain substring search would find it in every line
  // and swallow the event.
  EXPECT_FALSE(absorbed(said, ev, ""));
  ev.SubjectID = 8;
  // Subject 8 is in the list, but as a host and with another reason, so the site event with that
  // number is still told.
  EXPECT_FALSE(absorbed(said, ev, "tls: expired"));
}

TEST(Problems, CatalogueAndOrder) {
  const auto all = ProblemCatalogue();
  // The size and the positions checked below pin the catalogue's order, because sortProblems ranks
  // tags by it. A new entry has to update the count and any index it shifts.
  ASSERT_EQ(all.size(), 23u);
  EXPECT_EQ(all.front().Tag, "nxdomain");
  EXPECT_EQ(all.back().Tag, "no-sitemap");
  EXPECT_EQ(all[6].Tag, "not-found");
  EXPECT_EQ(all[6].Means,
            "The address being watched answers \"page not found\", so either the page has moved "
            "or the wrong address is being watched.");
  EXPECT_EQ(all[7].Tag, "mail-route");
  EXPECT_EQ(all[7].Whose, "host");
  EXPECT_EQ(problemLabels().at("cert-single"), "No wildcard");

  // Known tags come out in catalogue order. The two unknown ones go to the end and keep their
  // input order, "zeta" before "alpha", so they are neither dropped nor sorted by name.
  std::vector<std::string> tags{"zeta", "no-sitemap", "alpha", "nxdomain", "dnssec", "mail-route"};
  sortProblems(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"nxdomain", "mail-route", "dnssec", "no-sitemap",
                                            "zeta", "alpha"}));
}

// ---- the engine over a real store ----

class Statuses : public EngineTest {
 protected:
  // The engine has to exist before the host can be added. Nothing is planned yet at this point:
  // each test creates its own sites and checks and then calls load().
  void SetUp() override {
    EngineTest::SetUp();
    make();
    h1 = host("h1.test", {"192.0.2.10"});
  }

  std::int64_t customer(const std::string& name, std::int64_t parent = 0) {
    store::Customer c;
    c.Name = name;
    c.Parent = parent;
    auto made = store::CreateCustomer(*st, store::Global(), c, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  // With an empty host name the site is on no machine, and owner 0 leaves it without a customer. A
  // failed write is reported and gives id 0, so the test runs on instead of stopping here.
  std::int64_t site(const std::string& domain, const std::string& on = "h1.test",
                    std::int64_t owner = 0, const std::string& preset = "") {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    s.Preset = preset;
    auto put = store::PutSite(*st, store::Global(), s, on, "", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  // A check of the kind watching the site (or, with on_host, a machine check); its target id.
  std::int64_t check(const std::string& kind, std::int64_t siteID, const std::string& source = "",
                     const std::string& key = "", std::int64_t owner_host = 0,
                     std::int64_t owner = 0) {
    store::Target t;
    t.Kind = kind;
    // The kind, the site and the name together make the target key, so two HTTP checks of one site
    // need different names to be two targets. PanelWordsAndProblemTags builds the same key by hand
    // to put a second monitor on an existing target.
    t.Key = kind + ":" + std::to_string(siteID) + ":" + key;
    t.Params = json{{"host", "x.test"}}.dump();
    t.OwnerHost = owner_host;
    store::Monitor m;
    m.Name = key;
    m.Interval = 300;
    m.Site = siteID;
    m.Owner = owner;
    m.Source = source;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    // Tests handle checks by target id, but a window of scope "monitor" and ArchiveMonitor want
    // the monitor's id. This map leads from one to the other.
    monitors[made ? made->Target : 0] = made ? made->ID : 0;
    return made ? made->Target : 0;
  }
  // Call it after the checks are created, since live() and entry() are asked only for planned
  // ones. The assertion ends just this helper on failure, not the calling test.
  void load() { ASSERT_TRUE(core().load()); }
  // Sets a planned check's state, last status and error.
  void set(std::int64_t id, const std::string& state, const std::string& error = "",
           std::int64_t incident = 0) {
    // Edits go straight into the planned check, so the next siteStatus() or hostStatus() sees them
    // without a run of the check.
    auto p = core().live(id);
    ASSERT_TRUE(p);
    p->State = state;
    // Confirming and recovering are states between results, so the last result behind them is
    // taken as "down". Every other state doubles as the last status.
    p->LastStatus = state == "confirming" || state == "recovering" ? "down" : state;
    p->LastError = error;
    // The default of 0 unlinks an earlier incident: a later set() that does not pass the id again
    // leaves the check without one, and an acknowledgement of it no longer counts.
    p->Incident = incident;
  }
  std::int64_t incident(std::int64_t target, bool ack) {
    // This writes to the store only. The check learns of its incident when the returned id is
    // passed to set().
    auto inc = store::OpenIncident(*st, target, now(), "", "", "first story", "");
    EXPECT_TRUE(inc);
    if (ack) {
      EXPECT_TRUE(store::AckIncident(*st, store::Global(), inc->ID, "ann", "", now()));
    }
    return inc->ID;
  }
  std::int64_t window(const std::string& kind, std::int64_t ref, const std::string& title = "",
                      base::Duration length = 1h) {
    store::MaintenanceWindow w;
    w.ScopeKind = kind;
    w.ScopeRef = ref;
    // Starting one second in the past makes the window already running at the current test time.
    // It is only written to the store; WindowChanged() or a minute tick must follow before stored
    // statuses move.
    w.From = now() - 1s;
    w.To = now() + length;
    w.Title = title;
    auto made = store::DeclareWindow(*st, store::Global(), w, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    auto evs = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(evs);
    std::vector<store::Event> out = evs ? *evs : std::vector<store::Event>{};
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  using Status = std::pair<std::string, std::string>;
  // The status is worked out afresh from the planned checks, the windows and the incidents. The
  // row read by SiteByID holds the last refreshed one, and the two can differ until a refresh
  // runs.
  Status status(std::int64_t s) { return core().siteStatus(s, now()); }

  std::int64_t h1 = 0;
  std::map<std::int64_t, std::int64_t> monitors;  // target → monitor
};

TEST_F(Statuses, SiteRulesOverTheChecks) {
  const std::int64_t a = site("a.test"), b = site("b.test"), c = site("c.test"), d = site("d.test"),
                     none = site("none.test"), gone = site("gone.test", "", 0, "unhosted");
  const std::int64_t aHTTP = check("http", a, "preset:http"), aTLS = check("tls", a);
  const std::int64_t bHTTP = check("http", b);
  const std::int64_t cDNS = check("dns", c), cRDAP = check("rdap", c);
  // The preset check is created second on purpose: if it decides the site's status below, that
  // comes from its source and not from being first.
  const std::int64_t dOther = check("http", d, "", "other"),
                     dMain = check("http", d, "preset:http", "main");
  load();

  // HTTP ok while TLS is down: degraded by the TLS check until its incident is acknowledged.
  set(aHTTP, "ok");
  const std::int64_t tlsInc = incident(aTLS, false);
  set(aTLS, "down", "certificate expired", tlsInc);
  EXPECT_EQ(status(a), Status("degraded", "tls: certificate expired"));
  // Only the incident's row changes here. The status follows on the next call, with no reload and
  // no new set(), so the acknowledgement is read from the store.
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), tlsInc, "ann", "", now()));
  EXPECT_EQ(status(a), Status("acknowledged", "tls: certificate expired"));

  // A confirming main check keeps exactly what the site said.
  ASSERT_TRUE(store::SetSiteStatus(*st, b, "degraded", "slow answers", now()));
  set(bHTTP, "confirming", "timeout");
  // While the failure is unconfirmed, the new "timeout" must not show. The word and the reason are
  // both the ones stored for the site just above.
  EXPECT_EQ(status(b), Status("degraded", "slow answers"));
  set(bHTTP, "recovering");
  // A recovering check still counts as down. It carries no error of its own here, and the site's
  // stored reason is given.
  EXPECT_EQ(status(b), Status("down", "slow answers"));
  set(bHTTP, "down", "timeout");
  EXPECT_EQ(status(b), Status("down", "timeout"));

  // Without an HTTP check: one ok and none failing is ok; one down is degraded.
  set(cDNS, "ok");
  set(cRDAP, "unknown");
  // An unknown result is neither a success nor a failure, so the single ok from the DNS check is
  // enough.
  EXPECT_EQ(status(c), Status("ok", ""));
  set(cRDAP, "down", "expired");
  EXPECT_EQ(status(c), Status("degraded", "rdap: expired"));

  // Two HTTP checks: the preset one decides, the other one's failure degrades.
  set(dMain, "ok");
  set(dOther, "down", "404");
  // A failure of a secondary check is named with its kind, "http: 404", so a reader can tell it
  // from the main check's own reason, which stands bare two lines down.
  EXPECT_EQ(status(d), Status("degraded", "http: 404"));
  set(dMain, "down", "refused");
  EXPECT_EQ(status(d), Status("down", "refused"));

  EXPECT_EQ(status(none), Status("paused", "no check"));
  // This site has no check either, yet the reason is the missing host, so that test comes before
  // the one for checks.
  EXPECT_EQ(status(gone), Status("paused", "no longer hosted"));
  EXPECT_EQ(status(99999), Status("unknown", ""));

  // The HTTP check of this site is still down with "timeout". The panel's word outranks it, and
  // archiving in turn outranks the panel's word.
  ASSERT_TRUE(store::SetPanelState(*st, b, "suspended"));
  EXPECT_EQ(status(b), Status("suspended", "in the panel"));
  ASSERT_TRUE(store::ArchiveSite(*st, store::Global(), "b.test", now()));
  EXPECT_EQ(status(b), Status("paused", "archived"));
}

TEST_F(Statuses, WindowsHoldChecksAndPutSitesIntoMaintenance) {
  // A three-level customer tree: top ⊃ mid ⊃ low.
  const std::int64_t top = customer("top"), mid = customer("mid", top), low = customer("low", mid);
  const std::int64_t sTop = site("top.test", "h1.test", top),
                     sMid = site("mid.test", "h1.test", mid),
                     sLow = site("low.test", "h1.test", low), other = site("other.test");
  // The last five cover the ways to belong without a customer's site: a monitor with its own owner
  // on an unowned site, two monitors with an owner and no site, and one tied to a machine.
  const std::int64_t cTop = check("http", sTop), cMid = check("http", sMid),
                     cLow = check("http", sLow), cOther = check("http", other),
                     cOwned = check("dns", other, "", "owned", 0, low),
                     cMidOwn = check("dns", 0, "", "mid's own", 0, mid),
                     cLowOwn = check("dns", 0, "", "low's own", 0, low),
                     machine = check("ping", 0, "", "ping", h1);
  load();
  // Returns the id of the window that holds the check, or 0 for none. Windows declared after
  // load() are found without loading again.
  auto held = [&](std::int64_t id) {
    auto p = core().entry(id);
    EXPECT_TRUE(p);
    auto w = core().heldBy(*p, now());
    return w ? w->ID : 0;
  };
  for (std::int64_t id : {cTop, cMid, cLow, cOther, cOwned, cMidOwn, cLowOwn, machine}) {
    EXPECT_EQ(held(id), 0);
  }

  // A customer window reaches the customer and its direct sub-customers, no deeper: top and mid
  // are held, low is not. The same limit applies through a site's customer and through a monitor's
  // owner.
  const std::int64_t wc = window("customer", top);
  EXPECT_EQ(held(cTop), wc);
  EXPECT_EQ(held(cMid), wc);
  EXPECT_EQ(held(cLow), 0) << "two levels down is not held";
  EXPECT_EQ(held(cOwned), 0);
  EXPECT_EQ(held(cMidOwn), wc) << "a sub-customer's check of no site is of the tree";
  EXPECT_EQ(held(cLowOwn), 0) << "nor two levels down";
  // Each window is closed before the next one is declared, so that held() can only name the one
  // under test.
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), wc, now()));

  // The site "other" has no customer, so only the monitor's own owner can link this check to the
  // window.
  const std::int64_t wl = window("customer", low);
  EXPECT_EQ(held(cOwned), wl) << "a monitor's own owner counts";
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), wl, now()));

  // A monitor window holds its check, but never makes a site "maintenance".
  set(cOther, "down", "refused");
  const std::int64_t wm = window("monitor", monitors[cOther]);
  EXPECT_EQ(held(cOther), wm);
  // The check is held and the site still reads down: a window on one monitor says nothing about
  // the site as a whole.
  EXPECT_EQ(status(other), Status("down", "refused"));
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), wm, now()));

  // A site window: titled, untitled, and over a failure without a reason.
  const std::int64_t ws = window("site", other, "Moving disks");
  EXPECT_EQ(held(cOther), ws);
  EXPECT_EQ(held(cOwned), ws) << "its own site";
  // The reason joins the window's title and the failure it covers with a dash, so the cause stays
  // readable during maintenance. With no failure text, as in the next case, the title stands alone
  // without the dash.
  EXPECT_EQ(status(other), Status("maintenance", "Moving disks — refused"));
  set(cOther, "down", "");
  EXPECT_EQ(status(other), Status("maintenance", "Moving disks"));
  set(cOther, "ok");
  EXPECT_EQ(status(other), Status("ok", "")) << "a window changes only failing statuses";
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), ws, now()));

  set(cOther, "degraded", "slow");
  const std::int64_t wh = window("host", h1);
  EXPECT_EQ(held(machine), wh);
  EXPECT_EQ(status(other), Status("maintenance", "declared window — slow"));
  // Past its end it holds nothing.
  advance(2h);
  // Nobody closed this window; passing its end is enough. It ran one hour and the clock has moved
  // two.
  EXPECT_EQ(held(machine), 0);
  EXPECT_EQ(status(other), Status("degraded", "slow"));

  const std::int64_t wa = window("all", 0);
  EXPECT_EQ(held(cLow), wa);
  EXPECT_EQ(held(machine), wa);
}

TEST_F(Statuses, HostRules) {
  // Ping, load and the disks count towards the machine's status, while raid is a hardware check
  // that shows up only in the reason.
  const std::int64_t ping = check("ping", 0, "", "ping", h1),
                     load1 = check("load", 0, "", "load", h1),
                     raid = check("raid", 0, "", "raid", h1);
  std::vector<std::int64_t> disks;
  for (int i = 0; i < 4; ++i) disks.push_back(check("disk", 0, "", "disk" + std::to_string(i), h1));
  load();
  for (std::int64_t id : {ping, load1}) set(id, "ok");
  for (std::int64_t id : disks) set(id, "ok");
  set(raid, "down", "degraded array");
  EXPECT_EQ(core().hostStatus(h1), "ok") << "hardware checks stay out of the word";
  EXPECT_EQ(core().hostReason(h1, "ok"), "");

  set(load1, "degraded", "load 9");
  EXPECT_EQ(core().hostStatus(h1), "degraded");
  // The reason puts each check's kind before its error, hence "load load 9". The raid failure is
  // listed once the machine has something to explain, although it did not cause the status.
  EXPECT_EQ(core().hostReason(h1, "degraded"), "load load 9, raid degraded array");

  const std::int64_t pingInc = incident(ping, false);
  set(ping, "down", "no echo", pingInc);
  // A failed ping means the machine is down, which outranks the degraded load that is still set.
  EXPECT_EQ(core().hostStatus(h1), "down");
  set(load1, "ok");
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), pingInc, "ann", "", now()));
  // Load is ok again, so the acknowledged ping is the only failure that counts. The raid check is
  // still down and does not disturb this.
  EXPECT_EQ(core().hostStatus(h1), "acknowledged");

  for (std::size_t i = 0; i < disks.size(); ++i) set(disks[i], "down", "full " + std::to_string(i));
  set(load1, "degraded", "load 9");
  set(ping, "ok");
  // Six failing: load, raid and four disks.
  EXPECT_EQ(core().hostReason(h1, "degraded"),
            "disk full 0, disk full 1, disk full 2, disk full 3 and 2 more");
  // An id with no planned check gives "unknown" and not "ok", so a machine nobody watches never
  // looks healthy.
  EXPECT_EQ(core().hostStatus(99999), "unknown");

  // The refresh tells every host change, never damped.
  (void)core().refreshStatuses(*core().entry(load1), "degraded", "", now());
  auto evs = events("host.status");
  // One refresh of the load check re-evaluates the whole machine and writes a single event, whose
  // reason lists the disks as well.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary,
            "h1.test is degraded: disk full 0, disk full 1, disk full 2, disk full 3 and 2 more");
  EXPECT_EQ(evs[0].Severity, "warning");
}

// A machine whose failing checks a window holds is in maintenance, not degraded nor down; a
// failure the window does not hold still speaks, and an acknowledged one stays acknowledged.
TEST_F(Statuses, AHostWhoseFailuresAWindowHoldsIsInMaintenance) {
  // The port check fails with the ping ok, so the machine is degraded and not down. Both words
  // have to give way to maintenance below.
  const std::int64_t ping = check("ping", 0, "", "ping", h1), web = check("port", 0, "", "web", h1);
  load();
  set(ping, "ok");
  set(web, "down", "refused", incident(web, false));
  EXPECT_EQ(core().hostStatus(h1), "degraded");
  // Held() narrows a list of check ids to those some window holds now. With no window declared the
  // result is empty.
  EXPECT_TRUE(eng->Held(store::Global(), std::vector<std::int64_t>{ping, web}, now()).empty());

  const std::int64_t whole = window("host", h1, "Kernel upgrade");
  EXPECT_EQ(core().hostStatus(h1), "maintenance");
  // An id with no check behind it is left out of the result without an error.
  EXPECT_EQ(eng->Held(store::Global(), std::vector<std::int64_t>{ping, web, 99999}, now()),
            (std::set<std::int64_t>{ping, web}));
  set(ping, "down", "no echo", incident(ping, false));
  EXPECT_EQ(core().hostStatus(h1), "maintenance") << "the ping is held as well";
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), whole, now()));

  // A window over the web check alone: the ping's failure is the machine down.
  window("monitor", monitors[web]);
  EXPECT_EQ(eng->Held(store::Global(), std::vector<std::int64_t>{ping, web}, now()),
            (std::set<std::int64_t>{web}));
  // The web check is held, but the ping's failure is not, and one unheld failure is enough for the
  // machine to speak.
  EXPECT_EQ(core().hostStatus(h1), "down");
  set(ping, "ok");
  // The only failure left is the held one, so a window on that monitor alone turns the machine. A
  // site behaves differently: a monitor window never puts it into maintenance.
  EXPECT_EQ(core().hostStatus(h1), "maintenance");
  // The refresh stores and tells it.
  (void)core().refreshStatuses(*core().entry(web), "down", "", now());
  auto evs = events("host.status");
  ASSERT_EQ(evs.size(), 1u);
  // The event names the kind of the failing check, "port", and not its name "web". The window's
  // title is not part of a machine's reason.
  EXPECT_EQ(evs[0].Summary, "h1.test is maintenance: port refused");
  EXPECT_EQ(evs[0].Severity, "info");

  // The window over the web check is still open here, so this also shows that an acknowledgement
  // outranks maintenance.
  ASSERT_TRUE(
      store::AckIncident(*st, store::Global(), core().entry(web)->Incident, "ann", "", now()));
  EXPECT_EQ(core().hostStatus(h1), "acknowledged");
}

// A window's change turns what it covers at once, without another run of the failing checks:
// declared, the machine and its site read maintenance; closed by hand or at its end, they
// read their failures again; one declared ahead turns at the first tick after its start, and a
// daily one at each start and end of its span. A machine and a site it does not cover are
// left alone.
TEST_F(Statuses, AWindowsChangeRefreshesWhatItCovers) {
  // A second machine with a site and failures of its own is the control: it must read the same
  // after every step.
  const std::int64_t h2 = host("h2.test", {"192.0.2.20"});
  const std::int64_t s1 = site("site1.test"), s2 = site("site2.test", "h2.test");
  const std::int64_t ping = check("ping", 0, "", "ping", h1), web = check("port", 0, "", "web", h1),
                     other = check("port", 0, "", "other", h2);
  const std::int64_t http1 = check("http", s1, "preset:http"),
                     http2 = check("http", s2, "preset:http");
  load();
  set(ping, "ok");
  for (std::int64_t id : {web, other, http1, http2})
    set(id, "down", "refused", incident(id, false));
  // The helpers below read stored rows, so the failures have to be written once first. Without
  // this baseline a later change could not be told from the initial state.
  for (std::int64_t id : {web, other, http1, http2}) {
    (void)core().refreshStatuses(*core().entry(id), "down", "", now());
  }
  const auto hostIs = [&](std::int64_t h) {
    return store::HostByID(*st, store::Global(), h)->Status;
  };
  const auto siteIs = [&](std::int64_t s) {
    auto rec = store::SiteByID(*st, store::Global(), s);
    return Status{rec->Status, rec->StatusReason};
  };
  // Run after each change, this catches a refresh that reaches beyond the window's own machine.
  const auto calm = [&] {
    EXPECT_EQ(hostIs(h2), "degraded");
    EXPECT_EQ(siteIs(s2), (Status{"down", "refused"}));
  };
  ASSERT_EQ(hostIs(h1), "degraded");
  ASSERT_EQ(siteIs(s1), (Status{"down", "refused"}));

  // Declared and closed by hand.
  const std::int64_t before = eng->Revision();
  const std::int64_t id = window("host", h1, "Kernel upgrade");
  // Declaring writes just the window's row; this call is what re-evaluates the checks it covers.
  // The record is read back from the store, so the engine gets it as saved.
  eng->WindowChanged(*store::WindowByID(*st, store::Global(), id), now());
  EXPECT_EQ(hostIs(h1), "maintenance");
  EXPECT_EQ(siteIs(s1), (Status{"maintenance", "Kernel upgrade — refused"}));
  calm();
  auto evs = events("host.status");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Summary, "h1.test is maintenance: port refused");
  // Everything that moved after the revision taken above. The covered machine and site must be in
  // it, and the other pair must not, or clients would be sent rows that did not change.
  const Changes moved = eng->ChangesSince(before);
  EXPECT_TRUE(moved.Hosts.contains(h1));
  EXPECT_TRUE(moved.Sites.contains(s1));
  EXPECT_FALSE(moved.Hosts.contains(h2));
  EXPECT_FALSE(moved.Sites.contains(s2));

  advance(1s);
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), id, now()));
  // The record is read again because the close has changed it since the first call.
  eng->WindowChanged(*store::WindowByID(*st, store::Global(), id), now());
  EXPECT_EQ(hostIs(h1), "degraded");
  EXPECT_EQ(siteIs(s1), (Status{"down", "refused"}));
  calm();

  // Declared ahead: the minute tick turns it on at its start and off at its end.
  core().closeWindows(now());
  store::MaintenanceWindow ahead;
  ahead.ScopeKind = "host";
  ahead.ScopeRef = h1;
  // Both ends lie between ticks. With ticks at 0, 60, 120 and 180 seconds, 60 is before the start
  // at 90, 120 is inside, and 180 is past the end at 150.
  ahead.From = now() + 90s;
  ahead.To = now() + 150s;
  // WindowChanged() is not called for this one, so the tick alone has to notice that the window
  // began and ended.
  ASSERT_TRUE(store::DeclareWindow(*st, store::Global(), ahead, now()));
  core().closeWindows(now());
  EXPECT_EQ(hostIs(h1), "degraded");
  advance(1min);
  core().closeWindows(now());
  EXPECT_EQ(hostIs(h1), "degraded") << "not begun yet";
  advance(1min);
  core().closeWindows(now());
  EXPECT_EQ(hostIs(h1), "maintenance");
  EXPECT_EQ(siteIs(s1), (Status{"maintenance", "declared window — refused"}));
  advance(1min);
  core().closeWindows(now());
  EXPECT_EQ(hostIs(h1), "degraded");
  EXPECT_EQ(siteIs(s1), (Status{"down", "refused"}));
  calm();

  // A daily window turns them at the first tick after each start and end of its span, on
  // the next day as on the first.
  store::MaintenanceWindow daily;
  daily.ScopeKind = "host";
  daily.ScopeRef = h1;
  daily.From = now() + 90s;
  daily.To = daily.From + 1min;
  daily.Recurrence = "daily";
  daily.Title = "Nightly backup";
  ASSERT_TRUE(store::DeclareWindow(*st, store::Global(), daily, now()));
  // Counted from the declaration, the ticks fall at 60, 120 and 180 seconds, then at 86460, 86520
  // and 86580. The first span is 90 to 150 and the next day's is 86490 to 86550, so only the
  // middle tick of each three is held.
  const struct {
    base::Duration step;
    bool held;
  } ticks[] = {{1min, false},       {1min, true}, {1min, false},
               {24h - 2min, false}, {1min, true}, {1min, false}};
  base::Duration since{};
  for (const auto& tick : ticks) {
    advance(tick.step);
    since += tick.step;
    core().closeWindows(now());
    const std::string at =
        "at +" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
        "s";
    EXPECT_EQ(hostIs(h1), tick.held ? "maintenance" : "degraded") << at;
    EXPECT_EQ(siteIs(s1), (tick.held ? Status{"maintenance", "Nightly backup — refused"}
                                     : Status{"down", "refused"}))
        << at;
    calm();
  }
}

// An acknowledgement moves the revisions of the check's sites and of its machine, so the live
// tree re-sends their rows and line even when the check itself does not run again.
TEST_F(Statuses, AnAcknowledgementMovesTheRevisions) {
  const std::int64_t s1 = site("site1.test"), s2 = site("site2.test");
  const std::int64_t main = check("http", s1, "preset:http");
  const std::int64_t ping = check("ping", 0, "", "ping", h1);
  load();
  const struct {
    const char* name;
    std::int64_t target;
    std::set<std::int64_t> sites;
    std::set<std::int64_t> hosts;
  } cases[] = {
      {"a site's check", main, {s1}, {}},
      {"the machine's ping", ping, {}, {h1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t inc = incident(c.target, false);
    set(c.target, "down", "refused", inc);
    // Taken after the incident is opened and linked, so only the acknowledgement and its refresh
    // can account for what has moved.
    const std::int64_t before = eng->Revision();
    ASSERT_TRUE(store::AckIncident(*st, store::Global(), inc, "ann", "on it", now()));
    eng->RefreshIncident(inc, now());
    const Changes moved = eng->ChangesSince(before);
    EXPECT_GT(moved.Counter, before);
    for (std::int64_t s : c.sites) EXPECT_TRUE(moved.Sites.contains(s)) << s;
    // This site has no check at all and must stay out of both cases, so a refresh that simply
    // moved everything would fail here.
    EXPECT_FALSE(moved.Sites.contains(s2));
    for (std::int64_t h : c.hosts) EXPECT_TRUE(moved.Hosts.contains(h)) << h;
  }
}

TEST_F(Statuses, RefreshTellsPublishesAndDamps) {
  const std::int64_t s1 = site("site1.test");
  const std::int64_t main = check("http", s1, "preset:http");
  load();
  auto [sub, cancel] = eng->Bus.Subscribe();
  // Each call empties the queue and keeps only status messages, so the next call sees what came
  // later. The bare calls further down use this to throw away old messages.
  auto statusMessages = [&, sub = sub] {
    std::vector<json> out;
    while (auto u = sub->TryPop()) {
      if (u->Kind == "status") out.push_back(json::parse(*u->Data));
    }
    return out;
  };

  const std::int64_t inc = incident(main, false);
  set(main, "down", "connection refused", inc);
  auto p = core().entry(main);
  auto said = core().refreshStatuses(*p, "down", "", now());
  auto evs = events("site.status");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary, "site1.test is down: connection refused");
  EXPECT_EQ(evs[0].Severity, "down");
  // The refresh returns what it has just told, in the form absorbed() takes, so that a later event
  // with the same reason can be left out.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].reason, "connection refused");
  auto msgs = statusMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["status"], "down");
  EXPECT_EQ(msgs[0]["reason"], "connection refused");
  EXPECT_EQ(msgs[0]["domain"], "site1.test");
  EXPECT_EQ(msgs[0]["host"], h1);

  // Nothing changed: nothing told.
  EXPECT_TRUE(core().refreshStatuses(*p, "down", "", now()).empty());
  EXPECT_EQ(events("site.status").size(), 1u);

  // The acknowledgement shows at once.
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), inc, "ann", "", now()));
  // The acknowledgement itself only touches the incident. This refresh turns it into a new site
  // status, an event and a stored row.
  eng->RefreshIncident(inc, now());
  evs = events("site.status");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Summary, "site1.test is acknowledged: connection refused");
  EXPECT_EQ(evs[1].Severity, "info");
  EXPECT_EQ(store::SiteByID(*st, store::Global(), s1)->Status, "acknowledged");

  // Five reason changes in a day: three lines, a fourth that says so, then silence.
  for (int i = 1; i <= 5; ++i) {
    // Five steps of ten minutes all fall within one day. The errors run from "error b" to "error
    // f", each a real change of words, so none is dropped as the same news.
    advance(10min);
    set(main, "down", "error " + std::string(1, static_cast<char>('a' + i)), inc);
    (void)core().refreshStatuses(*core().entry(main), "down", "", now());
  }
  evs = events("site.status");
  // Two events existed before. Errors b, c and d are written plainly, e carries the notice, and f
  // is left out, which makes six. The two earlier changes of the status word do not use up the
  // allowance.
  ASSERT_EQ(evs.size(), 6u);
  for (int i = 2; i <= 4; ++i)
    EXPECT_EQ(evs[static_cast<std::size_t>(i)].Summary.find(" — "), std::string::npos);
  EXPECT_EQ(evs[5].Summary,
            "site1.test is acknowledged: error e — the fourth move in a day: it keeps changing, "
            "and its moves are not written until it has held still for a day");
  // A status word change is never damped; the site's own status still moves quietly.
  EXPECT_EQ(store::SiteByID(*st, store::Global(), s1)->StatusReason, "error f");

  // "unknown" is stored and published but not told.
  statusMessages();
  set(main, "weird", "", 0);
  p = core().entry(main);
  p->LastStatus = "unknown";
  core().live(main)->LastStatus = "unknown";
  (void)core().refreshStatuses(*core().entry(main), "unknown", "", now());
  // The count is still six, while the message below shows that clients were told of the change.
  EXPECT_EQ(events("site.status").size(), 6u);
  msgs = statusMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["status"], "unknown");

  // Served from elsewhere: the check's next routine run moves six hours away.
  core().live(main)->LastStatus = "external";
  (void)core().refreshStatuses(*core().entry(main), "external", "", now());
  auto next = core().sched().RoutineDue(main);
  ASSERT_TRUE(next);
  // The monitor's own interval is 300 seconds, so the six hours come from the status and not from
  // the check's settings.
  EXPECT_EQ(*next, now() + 6h);
  // A refresh of a site whose status stands publishes nothing.
  statusMessages();
  eng->RefreshSite(s1, now());
  EXPECT_TRUE(statusMessages().empty());
  cancel();
}

TEST_F(Statuses, DampingIsPerSubjectAndForgetsAfterADay) {
  const std::int64_t s1 = site("site1.test");
  load();
  // noteLine() answers whether the event may be written. The old and new texts differ in a word,
  // not just in the number, so a refusal below can only come from the damping.
  auto line = [&](const std::string& kind, int i) {
    store::Event ev;
    ev.TS = now();
    ev.Kind = kind;
    ev.SubjectKind = "site";
    ev.SubjectID = s1;
    ev.Summary = "line " + std::to_string(i);
    return core().noteLine(ev, "old " + std::to_string(i), "new " + std::to_string(i));
  };
  std::vector<bool> got;
  for (int i = 0; i < 6; ++i) got.push_back(line("site.status", i));
  // Four of six moves pass: three plain ones and the fourth, which announces the silence. The rest
  // are refused.
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_TRUE(line("site.mail", 0)) << "another kind of the same subject is counted apart";
  // The clock goes just past a full day after the last move, and the subject gets its allowance
  // back.
  advance(24h + 1s);
  EXPECT_TRUE(line("site.status", 9));

  // Addresses alone are no news; a site served elsewhere is never written.
  store::Event ev;
  ev.TS = now();
  ev.Kind = "site.status";
  ev.SubjectKind = "site";
  ev.SubjectID = s1;
  // The allowance is free again by now, so the refusal comes from the texts: they differ in an
  // address alone.
  EXPECT_FALSE(core().noteLine(ev, "down at 192.0.2.1", "down at 192.0.2.2"));
  // The stored status decides this one. "a" and "b" are different news and would otherwise be
  // written.
  ASSERT_TRUE(store::SetSiteStatus(*st, s1, "external", "", now()));
  EXPECT_FALSE(core().noteLine(ev, "a", "b"));
}

TEST_F(Statuses, ChangedStoryLiftsTheAcknowledgement) {
  const std::int64_t s1 = site("site1.test");
  const std::int64_t c = check("dns", s1);
  load();
  const std::int64_t inc = incident(c, true);
  // The test sets up an incident that is acknowledged, confirmed and linked to the check, with a
  // known summary, so that the only thing left to vary is the new story.
  ASSERT_TRUE(store::ConfirmIncident(*st, inc, now(), 0));
  set(c, "down", "x", inc);
  core().live(c)->confirmedNow = true;
  ASSERT_TRUE(store::UpdateIncident(*st, inc, "critical", "dns", "3 of 4 servers answer"));

  // Only a figure changed, so the summary is brought up to date in place. The acknowledgement
  // stays and no event is written.
  core().noteChange(*core().entry(c), "2 of 4 servers answer", "", now());
  auto got = store::IncidentByID(*st, store::Global(), inc);
  EXPECT_EQ(got->Summary, "2 of 4 servers answer");
  EXPECT_EQ(got->AckedBy, "ann");
  EXPECT_TRUE(events("incident.changed").empty());

  // Now the words differ: whoever acknowledged the old story has not seen this one. The summary
  // and cause are replaced, the acknowledgement is cleared and the change is told.
  core().noteChange(*core().entry(c), "no server answers", "timeout", now());
  got = store::IncidentByID(*st, store::Global(), inc);
  EXPECT_EQ(got->Summary, "no server answers");
  EXPECT_EQ(got->Cause, "timeout");
  EXPECT_EQ(got->AckedBy, "");
  auto evs = events("incident.changed");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary,
            "site1.test (dns): no server answers (was: 2 of 4 servers answer) — the "
            "acknowledgement by ann is lifted");
  // The log line shows that lifting the acknowledgement also raised an alert; this store has no
  // channel to send it through.
  EXPECT_TRUE(logged("alert with no channel"));
}

TEST_F(Statuses, RecheckMachineRerunsOnlyAgentFedChecks) {
  std::map<std::string, std::int64_t> ids;
  for (const char* k : {"uptime", "load", "disk", "smart", "raid", "temp", "ping"}) {
    ids[k] = check(k, 0, "", k, h1);
  }
  load();
  // Moving the clock on keeps a check that fell due at load time from passing for one that was
  // asked to run now.
  advance(1s);
  eng->RecheckMachine(h1);
  for (const auto& [k, id] : ids) {
    auto due = core().sched().NextDue(id);
    ASSERT_TRUE(due) << k;
    // The comparison works both ways: every kind except ping must be due at this very moment, and
    // ping must not be.
    EXPECT_EQ(*due == now(), k != "ping") << k;
  }
}

TEST_F(Statuses, PanelWordsAndProblemTags) {
  const std::int64_t a = site("a.test"), b = site("b.test");
  // One check over two sites.
  const std::int64_t shared = check("http", a, "preset:http");
  // This monitor belongs to another site but names the target that check() made above, so one
  // check now watches both sites.
  store::Monitor second;
  second.Name = "second";
  second.Site = b;
  store::Target t;
  t.Kind = "http";
  t.Key = "http:" + std::to_string(a) + ":";
  ASSERT_TRUE(store::CreateMonitor(*st, store::Global(), second, t, now()));
  load();
  ASSERT_TRUE(store::SetPanelState(*st, a, "suspended"));
  core().applyPanel(a, now());
  // Only one of the two sites is suspended, so the shared check keeps no panel word; the other
  // site still needs its real result.
  EXPECT_EQ(core().entry(shared)->panel, "");
  ASSERT_TRUE(store::SetPanelState(*st, b, "suspended"));
  advance(1s);
  core().applyPanel(b, now());
  // With both sites suspended the word applies to the check, and the change asks for a run at
  // once.
  EXPECT_EQ(core().entry(shared)->panel, "suspended");
  EXPECT_EQ(*core().sched().NextDue(shared), now());
  core().applyPanel(a, now());  // the same word again: no second run asked
  EXPECT_EQ(core().entry(shared)->panel, "suspended");

  // Tags: a panel word silences them all.
  auto p = core().live(shared);
  // The two problems and the one-name certificate would each give a tag, so the empty result below
  // is down to the panel word.
  p->Problems = {"no-sitemap", "not-found"};
  p->slow = 2s;
  p->LastTotal = 2s;
  p->certNames = {"a.test"};
  EXPECT_TRUE(core().siteTroubles(a, "down").empty());

  const std::int64_t c = site("c.test"), e = site("e.test");
  const std::int64_t cHTTP = check("http", c);
  load();
  // A site served elsewhere gets this one tag from its status alone; it has no check at all.
  EXPECT_EQ(core().siteTroubles(e, "external"), (std::vector<std::string>{"elsewhere"}));
  auto q = core().live(cHTTP);
  q->Problems = {"no-sitemap", "not-found", "dnssec"};
  q->slow = 2s;
  q->LastTotal = 2s;
  // The tags come back in catalogue order, not in the order they were set. The last run took
  // exactly the slow limit of 2 seconds, which does not count as slow yet.
  EXPECT_EQ(core().problemsOf(c, "down"),
            (std::vector<std::string>{"not-found", "dnssec", "no-sitemap"}));
  // One millisecond over the limit is enough for the "slow" tag.
  q->LastTotal = 2s + 1ms;
  // A certificate that names just the domain itself brings "cert-single".
  q->certNames = {"c.test"};
  ASSERT_TRUE(store::SetSiteMailService(*st, c, "enabled"));
  // Mail service is switched on for the site while its MX points elsewhere. The two together bring
  // "mail-route", which then takes its catalogue place after "not-found".
  ASSERT_TRUE(store::SetSiteMX(*st, "c.test", "elsewhere", "mx.other.test"));
  EXPECT_EQ(core().siteTroubles(c, "down"),
            (std::vector<std::string>{"not-found", "mail-route", "dnssec", "slow", "cert-single",
                                      "no-sitemap"}));
}

TEST_F(Statuses, EndedWindowClosesAtTheFirstTickAfterItsEnd) {
  const std::int64_t s1 = site("site1.test");
  load();
  const std::int64_t w = window("site", s1, "", 1min);
  const base::Context ctx = base::Context::background();
  core().housekeeping(ctx, now());
  EXPECT_TRUE(events("window.closed").empty());
  // One second past the end, so this tick closes the window. The tick a minute later must find
  // nothing left to close.
  advance(61s);
  core().housekeeping(ctx, now());
  advance(60s);
  core().housekeeping(ctx, now());
  // The comparison is made in SQL and gives 1 when the stored closing time is the declared end.
  // The tick came a second late, so a window stamped with the tick's own time would give 0.
  auto closedAtEnd = st->main()
                         .db()
                         .query("SELECT closed = to_ts FROM maintenance_windows WHERE id = ?", w)
                         .one<std::int64_t>();
  ASSERT_TRUE(closedAtEnd);
  EXPECT_EQ(*closedAtEnd, 1);
  auto evs = events("window.closed");
  // Two ticks ran after the end, and one event was written.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].SubjectKind, "site");
  EXPECT_EQ(evs[0].SubjectID, s1);
  EXPECT_EQ(evs[0].Summary, "maintenance window ended");
  EXPECT_EQ(evs[0].Actor, "server");
}

TEST_F(Statuses, FailedCloseWritesNoEventAndIsTriedAgain) {
  const std::int64_t s1 = site("site1.test");
  load();
  window("site", s1, "", 1min);
  // The trigger makes SQLite abort every update of the table, so the close fails inside the real
  // database while reads go on working.
  auto r = st->main().write([](store::Tx& tx) -> base::Result<void> {
    auto e = tx.exec(
        "CREATE TRIGGER no_close BEFORE UPDATE ON maintenance_windows "
        "BEGIN SELECT RAISE(ABORT, 'closing refused'); END");
    if (!e) return base::fail(e.error());
    return base::ok();
  });
  ASSERT_TRUE(r) << r.error().message();
  advance(2min);
  const base::Context ctx = base::Context::background();
  core().housekeeping(ctx, now());
  // The event must not be written without the close, or the log would report an end that the table
  // does not show.
  EXPECT_TRUE(events("window.closed").empty());
  EXPECT_TRUE(logged("closing an ended window"));
  r = st->main().write([](store::Tx& tx) -> base::Result<void> {
    auto e = tx.exec("DROP TRIGGER no_close");
    if (!e) return base::fail(e.error());
    return base::ok();
  });
  ASSERT_TRUE(r);
  advance(1min);
  // The window is still open in the store, so the next tick takes it up again. One event in total
  // shows that the failed attempt left nothing behind.
  core().housekeeping(ctx, now());
  EXPECT_EQ(events("window.closed").size(), 1u);
}

TEST_F(Statuses, ArrivalOpensOneHoldWindow) {
  const std::int64_t s1 = site("site1.test");
  const std::int64_t c = check("http", s1, "preset:http");
  load();
  set(c, "down", "refused");
  // The check is down before the site arrives, because a window changes only failing statuses; an
  // ok site would not show it.
  auto rec = store::SiteByID(*st, store::Global(), s1);
  core().siteArrived(*rec, "h1.test", now());
  core().siteArrived(*rec, "h1.test", now());
  auto ws = store::Windows(*st, store::Global(), true, now());
  ASSERT_TRUE(ws);
  // The arrival was reported twice. The second call must not open another window or write another
  // event.
  ASSERT_EQ(ws->size(), 1u);
  EXPECT_EQ((*ws)[0].Title, "Arriving on h1.test");
  EXPECT_EQ((*ws)[0].DeclaredBy, "server");
  EXPECT_EQ((*ws)[0].To, now() + 1h);
  auto evs = events("window.opened");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary,
            "site1.test arrived on h1.test: its first hour is a maintenance window");
  // siteArrived() refreshes the stored status itself: no WindowChanged(), tick or run of the check
  // happens in between.
  EXPECT_EQ(store::SiteByID(*st, store::Global(), s1)->Status, "maintenance");
  EXPECT_EQ(store::SiteByID(*st, store::Global(), s1)->StatusReason,
            "Arriving on h1.test — refused");
}

TEST_F(Statuses, RemovedCheckRefreshesItsSite) {
  const std::int64_t s1 = site("site1.test");
  const std::int64_t c = check("http", s1, "preset:http");
  load();
  // Archiving changes only the store. The second load() drops the check from the plan and has to
  // refresh the site it leaves behind, which otherwise would keep its old status.
  ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), monitors[c], now()));
  load();
  // The row is polled, so the test does not depend on the refresh being finished when load()
  // returns.
  EXPECT_TRUE(eventually(
      [&] { return store::SiteByID(*st, store::Global(), s1)->StatusReason == "no check"; }));
}

}  // namespace
}  // namespace kestrane::engine
