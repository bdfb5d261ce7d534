// The maintenance windows, the announcement, the account, the data maintenance page, the about
// and own pages, the domains served nowhere and the customer route's query.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/zone.hpp"
#include "cdn/cdn.hpp"
#include "store/access/settings.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/events.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/status/status_pages.hpp"
#include "support/scope.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;

// Seeds records straight into the store, asks for a page as one viewer or another, and searches
// the returned HTML. Requests go out as the admin unless a test hands over another session, which
// is how the tests compare a writer, a read-only global viewer and a customer. Counts are used
// where the number of rows or buttons matters, and adminHits steps one character past each hit, so
// overlapping occurrences count as well. Settings written to the store reach the pages after the
// engine is told to apply them, so tests that change settings call ApplySettings before asking for
// a page. A few tests call the text and query helpers directly, with no page involved.
std::size_t adminHits(const std::string& body, const std::string& what) {
  std::size_t n = 0;
  for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
  return n;
}

// Plain substring search on the HTML as sent, so expected text must carry its escapes, such as
// &#39; for an apostrophe or &lt; for "<".
bool adminHolds(const std::string& body, const std::string& what) {
  return body.find(what) != std::string::npos;
}

// Its helpers record a failure with EXPECT and return an empty record or 0, so a test carries on
// after a failed setup and its later checks may fail as a consequence.
class AdminPagesTest : public AdminUITest {
 protected:
  void SetUp() override {
    AdminUITest::SetUp();
    // Stops here when the base setup failed fatally, since making an account needs the open store.
    if (HasFatalFailure()) return;
    reader = session(account("reader", support::read_only_global()));
  }
  // `on` is the name of the host that serves the site, empty for a site hosted nowhere. The
  // returned record is the store's own, with the id that later calls need.
  store::Site site(const std::string& domain, const std::string& on = "",
                   std::vector<std::string> tags = {}) {
    store::Site s;
    s.Domain = domain;
    s.Tags = std::move(tags);
    auto put = store::PutSite(*st, store::Global(), s, on, "", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site : store::Site{};
  }
  std::int64_t customer(const std::string& name) {
    store::Customer c;
    c.Name = name;
    c.Kind = "customer";
    auto made = store::CreateCustomer(*st, store::Global(), c, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  // Declares a window from one to two hours after the fixture's clock, so it has not started when
  // the page is read. An empty recurrence makes it a one-off.
  store::MaintenanceWindow window(const std::string& kind, std::int64_t ref,
                                  const std::string& title = "", std::string recurrence = "") {
    store::MaintenanceWindow w;
    w.ScopeKind = kind;
    w.ScopeRef = ref;
    w.Title = title;
    w.From = clock.now() + 1h;
    w.To = clock.now() + 2h;
    w.Recurrence = std::move(recurrence);
    w.DeclaredBy = "admin";
    auto made = store::DeclareWindow(*st, store::Global(), w, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::MaintenanceWindow{});
  }
  // Writes <state directory>/<kind>/<host id>/<month>.db as a run of "x" of the wanted size. It
  // does not check that the host exists, which lets a test leave files for id 0 or for an unknown
  // host.
  void file(const std::string& kind, std::int64_t hostID, const std::string& month,
            std::size_t bytes) {
    const auto dir = st->dir() / kind / std::to_string(hostID);
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // full size is on disk before a page is asked for.
    std::ofstream(dir / (month + ".db")) << std::string(bytes, 'x');
  }

  // Session cookie of a viewer who may see everything and change nothing; SetUp makes it anew for
  // each test.
  std::string reader;
};

// ---- the announcement text ----

TEST(AnnouncementText, PreparedFromTheWindow) {
  // Pins the local zone while the test runs, because the instants are built from local times and
  // the text prints them back as local times.
  support::ZoneFor zone("Europe/Paris");
  store::MaintenanceWindow w;
  w.Title = "Kernel upgrade";
  w.From = base::local_instant(std::chrono::year{2026} / 3 / 9, 22h);
  w.To = base::local_instant(std::chrono::year{2026} / 3 / 9, 23h + 30min);
  w.Note = "Short reboot.";
  store::StatusPage main;
  main.ID = 2;
  main.Slug = "main";
  store::StatusPage later;
  later.ID = 5;
  later.Slug = "later";
  // The pages go in with id 5 ahead of id 2 and the link must name "main", so simply taking the
  // first of the list would fail here.
  const auto full = announcementFor(w, {later, main}, "https://mon.example.org");
  EXPECT_EQ(full.Subject, "Planned maintenance: Kernel upgrade");
  EXPECT_EQ(
      full.Body,
      "Hello,\n\nPlanned maintenance: Kernel upgrade\n2026-03-09 22:00 → 2026-03-09 23:30\n"
      "\nShort reboot.\n\nFollow the maintenance live: https://mon.example.org/status/main\n");

  // With no title the word "maintenance" stands in, with no end a single time is printed without
  // an arrow, and with no note or page those paragraphs are left out altogether.
  store::MaintenanceWindow bare;
  bare.From = w.From;
  const auto plain = announcementFor(bare, {}, "https://mon.example.org");
  EXPECT_EQ(plain.Subject, "Planned maintenance: maintenance");
  EXPECT_EQ(plain.Body, "Hello,\n\nPlanned maintenance: maintenance\n2026-03-09 22:00\n");
  // Without a public address the link falls back to a bare path.
  EXPECT_NE(
      announcementFor(bare, {main}, "").Body.find("Follow the maintenance live: /status/main\n"),
      std::string::npos);
}

// ---- windows ----

TEST_F(AdminPagesTest, WindowSubjectsUnderTheViewersScope) {
  // The subject and link of a window depend on the viewer: a host outside the viewer's scope must
  // read like a host that does not exist, as "host #" and the id with no link.
  const auto web1 = host("web1");
  const auto a = site("a.test", "web1");
  const auto acme = customer("Acme");
  store::Target t;
  t.Kind = "http";
  t.Key = "http:http://a.test/";
  store::Monitor m;
  m.Name = "a.test home";
  auto mon = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
  ASSERT_TRUE(mon);
  // A scope over a site id that was not created, so web1 is out of this viewer's reach.
  const auto other = support::scope_of("site", {a.ID + 100});
  // An unknown kind such as "rack" must still give a readable subject. Hosts and sites are linked
  // by name, monitors and customers by id.
  struct Case {
    std::string kind;
    std::int64_t ref;
    store::Scope scope;
    std::string subject, link;
  } cases[] = {
      {"all", 0, store::Global(), "everything", ""},
      {"host", web1, store::Global(), "web1 and its sites", "/hosts/web1"},
      {"host", 7, store::Global(), "host #7", ""},
      {"host", web1, other, "host #" + std::to_string(web1), ""},
      {"site", a.ID, store::Global(), "a.test", "/sites/a.test"},
      {"monitor", mon->ID, store::Global(), "a.test home", "/monitors/" + std::to_string(mon->ID)},
      {"customer", acme, store::Global(), "Acme and its sites",
       "/customers/" + std::to_string(acme)},
      {"rack", 3, store::Global(), "rack #3", ""},
  };
  for (const auto& c : cases) {
    store::MaintenanceWindow w;
    w.ScopeKind = c.kind;
    w.ScopeRef = c.ref;
    // The window is not stored; the kind and the reference are enough to work out its subject.
    const auto v = ui->viewWindow(c.scope, w);
    EXPECT_EQ(v.Subject, c.subject) << c.kind << " " << c.ref;
    EXPECT_EQ(v.Link, c.link) << c.kind << " " << c.ref;
  }
}

TEST_F(AdminPagesTest, WindowsPageListsAndOffersItsForms) {
  support::ZoneFor zone("UTC");
  const auto web1 = host("web1");
  const auto once = window("host", web1, "Kernel upgrade");
  auto daily = window("all", 0, "Nightly dump", "daily");
  auto r = page("/windows");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(adminHolds(r.body, "<a href=\"/hosts/web1\">web1 and its sites</a>"));
  // substr(11) drops the ten characters of the date and the space after it: "2026-03-09 22:00"
  // leaves "22:00", as a daily window is shown by its time alone.
  EXPECT_TRUE(adminHolds(r.body, "every day at " + localText(daily.From).substr(11)));
  EXPECT_TRUE(adminHolds(r.body, "data-url=\"/api/v1/windows/" + std::to_string(once.ID) + "\""));
  // Only the one-off window's edit form has a start and an end.
  EXPECT_EQ(adminHits(r.body, "type=\"datetime-local\" name=\"from\" value="), 1u);
  EXPECT_TRUE(adminHolds(r.body, "href=\"/announce?window=" + std::to_string(once.ID) + "\""));
  EXPECT_TRUE(adminHolds(r.body, "name=\"_kind\" data-chooser"));
  EXPECT_TRUE(adminHolds(r.body, "name=\"_when\" data-chooser"));

  // A read-only global viewer: no declare form, no close button, no edit form for writers only.
  auto ro = page("/windows", reader);
  // The read-only viewer still gets the page; what must be missing are the controls that change
  // something.
  ASSERT_EQ(ro.code, 200);
  EXPECT_FALSE(adminHolds(ro.body, "Declare a window"));
  EXPECT_FALSE(adminHolds(ro.body, "Close now"));
}

// A customer's page lists exactly what the API lists for it: its own windows, each offering
// to be closed; the operator's windows, over the machine serving its site, everything or
// another machine, are not its to read (their notes, who declared them).
TEST_F(AdminPagesTest, ACustomersWindowsAreThoseTheAPIListsForIt) {
  const auto web1 = host("web1");
  const auto web2 = host("web2");
  const auto acme = customer("Acme");
  // Built by hand because the site helper cannot set a customer. Serving the site from web1 is
  // what makes the window on web1 a real temptation to show.
  store::Site mine;
  mine.Domain = "shop.test";
  mine.Customer = acme;
  ASSERT_TRUE(store::PutSite(*st, store::Global(), mine, "web1", "", clock.now()));
  auto onHost = window("host", web1, "Kernel upgrade");
  window("host", web2, "Elsewhere");
  window("all", 0, "Everything");
  auto own = window("customer", acme, "Our own");
  const std::string cust = session(account("acme", support::scope_of("customer", {acme}, true)));
  const auto r = page("/windows", cust);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(adminHolds(r.body, "No window open.")) << r.body;
  EXPECT_FALSE(adminHolds(r.body, "Kernel upgrade"));
  EXPECT_FALSE(adminHolds(r.body, "Everything"));
  EXPECT_TRUE(adminHolds(r.body, "Our own"));
  EXPECT_FALSE(adminHolds(r.body, "Elsewhere"));
  // Asks the store with the same scope as the session, so the page and the listing are held to the
  // same single window.
  auto listed =
      store::Windows(*st, support::scope_of("customer", {acme}, true), false, clock.now());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, own.ID);
  EXPECT_TRUE(adminHolds(r.body, "data-url=\"/api/v1/windows/" + std::to_string(own.ID) + "\""));
  EXPECT_FALSE(
      adminHolds(r.body, "data-url=\"/api/v1/windows/" + std::to_string(onHost.ID) + "\""));
}

// The ids of the window rows a page or region shows, in order, and its "older" cursor ("" when
// the page is the last).
std::pair<std::vector<std::int64_t>, std::string> windowRows(const std::string& body) {
  // Reads the id from the first cell of each window row, in page order, so a test can compare both
  // the content and the order of a page.
  std::vector<std::int64_t> ids;
  static const std::regex row("<tr class=\"window\">\\s*<td>(\\d+)</td>");
  for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) {
    ids.push_back(std::stoll((*it)[1].str()));
  }
  std::smatch older;
  // The "newer" link has a further attribute between its cursor and its text, so this pattern
  // cannot take it for the "older" one.
  static const std::regex link("data-pg=\"(\\d+)\">older");
  std::regex_search(body, older, link);
  // When the search finds nothing the match is empty, and "" tells the caller that this is the
  // last page.
  return {std::move(ids), older.empty() ? std::string() : older[1].str()};
}

// The cursor of the "newer" link of a page or region ("" when there is none).
std::string newerLink(const std::string& body) {
  std::smatch m;
  // Requires the data-way attribute and the word together, so an "older" cursor is not returned by
  // mistake.
  static const std::regex link("data-pg=\"(\\d+)\" data-way=\"newer\">newer");
  std::regex_search(body, m, link);
  return m.empty() ? std::string() : m[1].str();
}

// The operator's list grows with the customers: it comes a page at a time, newest first, the
// "older" link reaching the rest and the "newer" one leading back; a customer's pages, and a
// refresh of the region of one, hold only its own windows; another's window as the cursor
// places the page by its id and shows nothing of that window.
TEST_F(AdminPagesTest, WindowsComeAPageAtATimeWithinTheViewersScope) {
  const auto acme = customer("Acme");
  const auto beta = customer("Beta");
  std::vector<std::int64_t> every, acmes;  // newest first
  std::int64_t aBeta = 0;
  // 130 rounds with two owners make 260 windows, of which 130 are Acme's; both totals spill over a
  // page of 100.
  for (int i = 0; i < 130; ++i) {
    for (const auto owner : {acme, beta}) {
      store::MaintenanceWindow w;
      w.ScopeKind = "customer";
      w.ScopeRef = owner;
      // Starts sooner and later than the windows made before: the order is by id.
      w.From = clock.now() + 1h + std::chrono::minutes(i % 2 == 0 ? i : -i);
      w.To = w.From + 1h;
      w.Title = (owner == acme ? "acme-" : "beta-") + std::to_string(i);
      auto made = store::DeclareWindow(*st, store::Global(), w, clock.now());
      ASSERT_TRUE(made) << made.error().message();
      // Ids grow as windows are made, so inserting at the front keeps the expected lists newest
      // first without sorting.
      every.insert(every.begin(), made->ID);
      if (owner == acme) acmes.insert(acmes.begin(), made->ID);
      // Remembers Beta's window of round 64, made after Acme's window of that round and before
      // Acme's of round 65.
      aBeta = owner == beta && i == 64 ? made->ID : aBeta;
    }
  }
  // Every page of a viewer's list, followed by its "older" links.
  auto walk = [&](const std::string& who) {
    std::vector<std::int64_t> seen;
    std::vector<std::size_t> sizes;
    std::string cursor;
    // The first request has no cursor and each later one passes the last "older" cursor as
    // "before". The limit of ten pages makes a cursor that does not move end in a failed
    // comparison instead of an endless loop.
    do {
      const auto r = page("/windows" + (cursor.empty() ? "" : "?before=" + cursor), who);
      EXPECT_EQ(r.code, 200);
      auto [ids, older] = windowRows(r.body);
      sizes.push_back(ids.size());
      seen.insert(seen.end(), ids.begin(), ids.end());
      cursor = older;
    } while (!cursor.empty() && sizes.size() < 10);
    return std::make_pair(seen, sizes);
  };
  const auto [all, allSizes] = walk(cookie);
  // 260 windows come as 100, 100 and 60.
  EXPECT_EQ(allSizes, (std::vector<std::size_t>{100, 100, 60}));
  EXPECT_EQ(all, every);

  const std::string cust = session(account("acme", support::scope_of("customer", {acme}, true)));
  const auto [own, ownSizes] = walk(cust);
  // The customer's 130 windows fill its own pages, 100 and 30; Beta's leave no short pages or
  // gaps.
  EXPECT_EQ(ownSizes, (std::vector<std::size_t>{100, 30}));
  EXPECT_EQ(own, acmes);
  // acmes[99] is the last row of the first page. "before" excludes the cursor itself, so this page
  // runs from acmes[100] to acmes[129], the window titled "acme-0".
  const auto second = page("/windows?before=" + std::to_string(acmes[99]), cust);
  EXPECT_FALSE(adminHolds(second.body, "beta-"));
  EXPECT_TRUE(adminHolds(second.body, "acme-0<"));
  // Its "newer" link leads back to the first page, and the first page has none.
  EXPECT_EQ(newerLink(second.body), std::to_string(acmes[100]));
  const auto back = page("/windows?after=" + newerLink(second.body), cust);
  EXPECT_EQ(windowRows(back.body).first,
            std::vector<std::int64_t>(acmes.begin(), acmes.begin() + 100));
  EXPECT_EQ(newerLink(back.body), "");
  EXPECT_EQ(newerLink(page("/windows", cust).body), "");

  // The live region of page two is page two.
  const auto region =
      get("/windows?before=" + std::to_string(acmes[99]),
          {{"Cookie", cust}, {"X-Requested-With", "fetch"}, {"X-Live-Regions", "windows"}});
  ASSERT_EQ(region.code, 200);
  // rfind with position 0 tests whether the body starts with the region, which shows that the
  // fragment came back and not the whole page.
  EXPECT_EQ(region.body.rfind("<div data-live-region=\"windows\">", 0), 0u) << region.body;
  EXPECT_EQ(windowRows(region.body).first,
            std::vector<std::int64_t>(acmes.begin() + 100, acmes.end()));
  EXPECT_TRUE(adminHolds(region.body, "data-pg=\"\""));  // back to the newest page

  // Another customer's window as the cursor: the customer's own older windows, nothing of it.
  const auto placed = page("/windows?before=" + std::to_string(aBeta), cust);
  // Round i is at index 129 - i, so the Acme windows older than Beta's of round 64 start with
  // round 64 itself, at index 65.
  EXPECT_EQ(windowRows(placed.body).first,
            std::vector<std::int64_t>(acmes.begin() + 65, acmes.end()));
  EXPECT_FALSE(adminHolds(placed.body, "beta-"));
}

// ---- the announcement page ----

TEST_F(AdminPagesTest, AnnouncePreparesFromAWindowAndKeepsThePasswordOut) {
  support::ZoneFor zone("UTC");
  host("web1");
  const std::string secret = "relay-secret-77";
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "mail.smtp", "127.0.0.2:2525"));
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "mail.from", "kestrane@a.test"));
  // Stored sealed with the fixture's key, so the checks below look for both the clear text and the
  // "sealed:" prefix in the page.
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "mail.password", *key->SealText(secret)));
  // The trailing slash is deliberate input: the link expected below has a single slash before
  // "status".
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "public_url", "https://mon.example.org/"));
  // The settings were written past the API, so the engine has to be told to take them up before
  // the page is asked for.
  ASSERT_TRUE(eng->ApplySettings());
  store::StatusPage sp;
  sp.Slug = "main";
  sp.Title = "Main";
  ASSERT_TRUE(store::PutStatusPage(*st, store::Global(), sp, clock.now()));
  const auto w = window("all", 0, "Kernel upgrade");

  // The host parameter decodes to " web1 " with a space on either side, and the option for web1
  // must still be selected.
  auto r = page("/announce?window=" + std::to_string(w.ID) + "&host=%20web1%20");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(adminHolds(r.body, "value=\"Planned maintenance: Kernel upgrade\""));
  EXPECT_TRUE(
      adminHolds(r.body, "Follow the maintenance live: https://mon.example.org/status/main\n"));
  EXPECT_TRUE(adminHolds(r.body, "<option value=\"web1\" selected>"));
  EXPECT_TRUE(
      adminHolds(r.body, "name=\"window\" value=\"" + std::to_string(w.ID) + "\" data-int"));
  EXPECT_FALSE(adminHolds(r.body, "no mail relay"));
  EXPECT_FALSE(adminHolds(r.body, secret));
  EXPECT_FALSE(adminHolds(r.body, "sealed:"));

  // A window that is not open prepares nothing; a non-global viewer finds no page.
  auto none = page("/announce?window=999");
  EXPECT_TRUE(adminHolds(none.body, "name=\"subject\" required size=\"70\" value=\"\""));
  // A customer scope is refused even though its customer exists, and with a 404 like a page that
  // is not there.
  const auto scoped = session(account("cust", support::scope_of("customer", {customer("C")})));
  EXPECT_EQ(page("/announce", scoped).code, 404);
}

// ---- the account ----

TEST_F(AdminPagesTest, AccountPageShowsTheRecordOnly) {
  // The same address serves the full page and, with modal=1, a version that adds a link to the
  // full page.
  auto direct = page("/account");
  ASSERT_EQ(direct.code, 200) << direct.body;
  EXPECT_FALSE(adminHolds(direct.body, "Open the page"));
  EXPECT_TRUE(adminHolds(direct.body, "id=\"totp-start\""));
  // "$argon2" is how an encoded Argon2 password hash begins, so this shows that the hash does not
  // reach the page.
  EXPECT_FALSE(adminHolds(direct.body, "$argon2"));
  auto modal = page("/account?modal=1");
  EXPECT_TRUE(adminHolds(modal.body, "Open the page"));
}

// ---- data maintenance ----

TEST_F(AdminPagesTest, MaintenanceRowsNamedAndRemovableOnlyWhenNamable) {
  const auto web1 = host("web1");
  const auto old = host("old");
  ASSERT_TRUE(store::ArchiveHost(*st, store::Global(), "old", clock.now()));
  // Five files cover the cases: a live host with both kinds, id 0 for checks tied to no machine,
  // an archived host, and id 99, which no host has.
  file("results", web1, "2026-11", 2048);
  file("metrics", web1, "2026-11", 4096);
  file("results", 0, "2026-11", 1024);
  file("results", old, "2026-10", 1024);
  file("results", 99, "2026-10", 1024);
  store::Event audit;
  audit.Kind = "audit";
  audit.TS = clock.now();
  ASSERT_TRUE(store::AddEvent(*st, audit));
  store::Event change;
  change.Kind = "site.status";
  change.TS = clock.now();
  ASSERT_TRUE(store::AddEvent(*st, change));

  auto r = page("/settings/maintenance");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(adminHolds(r.body, "<td>the sites&#39; checks (no machine)</td>"));
  EXPECT_TRUE(adminHolds(r.body, "<td>#99</td>"));
  EXPECT_TRUE(adminHolds(r.body, "/api/v1/maintenance/months/2026-11?kind=results&host=web1"));
  EXPECT_TRUE(adminHolds(r.body, "/api/v1/maintenance/months/2026-11?kind=metrics&host=web1"));
  // The archived machine's month keeps its button; no machine and a gone one get the note.
  EXPECT_TRUE(adminHolds(r.body, "/api/v1/maintenance/months/2026-10?kind=results&host=old"));
  // Results files exist for four owners. web1 and "old" have a name to put in the request and get
  // a button; id 0 and id 99 have none and get the note, so two of each.
  EXPECT_EQ(adminHits(r.body, "Drop results</button>"), 2u);
  EXPECT_EQ(adminHits(r.body, "remove these</small>"), 2u);
  // A drop request with an empty host must not be offered. The two searches cover the parameter in
  // the middle of the address and at its end.
  EXPECT_FALSE(adminHolds(r.body, "host=&"));
  EXPECT_FALSE(adminHolds(r.body, "host=\""));
  // The audit kind is listed without buttons; the other has both.
  EXPECT_TRUE(adminHolds(r.body, "<td class=\"mono\">audit</td>"));
  EXPECT_EQ(adminHits(r.body, "Clear all</button>"), 1u);
  // A month with results only shows "–" for metrics.
  EXPECT_TRUE(adminHolds(r.body, "<span class=\"dim\">–</span>"));

  auto ro = page("/settings/maintenance", reader);
  ASSERT_EQ(ro.code, 200);
  EXPECT_FALSE(adminHolds(ro.body, "Drop results"));
  EXPECT_FALSE(adminHolds(ro.body, "settings-form"));
  // A viewer scoped to web1 gets no page even though files of web1 are listed on it.
  const auto scoped = session(account("h", support::scope_of("host", {web1})));
  EXPECT_EQ(page("/settings/maintenance", scoped).code, 404);
}

TEST_F(AdminPagesTest, MaintenanceEmptyAndRetentionTexts) {
  auto r = page("/settings/maintenance");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(adminHolds(r.body, "Nothing on disk yet."));
  EXPECT_TRUE(adminHolds(r.body, "No events yet."));
  // No retention has been stored at this point, so these are the defaults in effect, shown in
  // words.
  EXPECT_TRUE(adminHolds(r.body, "data-key=\"retention.results\" value=\"13 months\""));
  EXPECT_TRUE(adminHolds(r.body, "data-key=\"retention.history\" value=\"5 years\""));
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "retention.results", "90 days"));
  ASSERT_TRUE(eng->ApplySettings());
  EXPECT_TRUE(adminHolds(page("/settings/maintenance").body,
                         "data-key=\"retention.results\" value=\"90 days\""));
}

// ---- about and the own page ----

TEST_F(AdminPagesTest, AboutForGlobalAndScopedViewers) {
  auto r = page("/about");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(adminHolds(r.body, "About this server"));
  EXPECT_TRUE(adminHolds(r.body, "API: <a href=\"/api/v1/openapi.json\">"));
  EXPECT_FALSE(adminHolds(r.body, "Edges"));
  // The database files in the order of their paths.
  std::size_t last = 0;
  std::string prev;
  auto sizes = st->Sizes();
  ASSERT_TRUE(sizes);
  ASSERT_FALSE(sizes->empty());
  // Each path must be found further down the page than the one before it, so rows in any other
  // order fail. The closing tag after the path keeps one path from matching as the start of a
  // longer one.
  for (const auto& [path, bytes] : *sizes) {
    const auto at = r.body.find("<td class=\"mono\">" + path + "</td>");
    ASSERT_NE(at, std::string::npos) << path;
    EXPECT_GT(at, last) << path << " after " << prev;
    last = at;
    prev = path;
  }
  EXPECT_EQ(adminHits(r.body, "<tr><td><b>"), 12u);
  // The total is the state directory's, write-ahead logs included: the very figure the
  // service's own page gives for it (its "Databases" dial sums the same files).
  std::int64_t whole = 0, files = 0;
  for (const auto& f : eng->StoreFiles()) whole += f.Bytes;
  for (const auto& [path, bytes] : *sizes) files += bytes;
  // The whole must be strictly larger than the database files alone; otherwise the figure checked
  // below could not tell the two sums apart.
  EXPECT_GT(whole, files);
  EXPECT_TRUE(adminHolds(r.body, std::to_string(whole) + " bytes · the whole state directory"))
      << r.body;

  const auto scoped = session(account("cust", support::scope_of("customer", {customer("C")})));
  auto c = page("/about", scoped);
  ASSERT_EQ(c.code, 200);
  EXPECT_TRUE(adminHolds(c.body, "The words this interface uses"));
  // The page's own API line; the footer's link is every signed-in page's.
  EXPECT_FALSE(adminHolds(c.body, "API: <a"));
  EXPECT_FALSE(adminHolds(c.body, "<h1>About this server</h1>"));
  // The table of words has the same twelve rows for a scoped viewer as for a global one, though
  // the server details are withheld.
  EXPECT_EQ(adminHits(c.body, "<tr><td><b>"), 12u);
  EXPECT_EQ(page("/self", scoped).code, 404);
  EXPECT_EQ(page("/self").code, 200);
}

TEST_F(AdminPagesTest, AboutEdgesRefreshOnlyCloudflareForWriters) {
  const auto dir = tmp_.path() / "networks";
  std::filesystem::create_directories(dir);
  // Two networks that differ in what the page must show: this one names a source and has two
  // prefixes, the other has one prefix, no source and a label with angle brackets.
  std::ofstream(dir / "cloudflare.yaml") << "name: cloudflare\nlabel: Cloudflare\nsource: "
                                            "https://cf.example/ips\nread: \"2026-12-14\"\n"
                                            "prefixes:\n  - 173.245.48.0/20\n  - 103.21.244.0/22\n";
  std::ofstream(dir / "edgy.yaml") << "name: edgy\nlabel: Edgy <CDN>\nread: \"2026-01-02\"\n"
                                      "prefixes:\n  - 198.51.100.0/24\n";
  auto set = cdn::Load(nullptr, dir.string());
  ASSERT_TRUE(set) << set.error().message();
  // The engine is given a shared, constant copy of the loaded set, along with the directory it was
  // read from.
  eng->SetEdges(std::make_shared<const cdn::Set>(*set), dir.string());

  auto r = page("/about");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(adminHolds(r.body, "<td>Cloudflare</td><td>2</td><td>2026-12-14</td>"));
  // The label must come out escaped, so its brackets cannot become markup.
  EXPECT_TRUE(adminHolds(r.body, "<td>Edgy &lt;CDN&gt;</td><td>1</td>"));
  EXPECT_TRUE(adminHolds(r.body, "https://cf.example/ips"));
  // Both networks are listed but exactly one button is expected, and the next check ties it to
  // cloudflare.
  EXPECT_EQ(adminHits(r.body, "Refresh from the publisher</button>"), 1u);
  EXPECT_TRUE(adminHolds(r.body, "data-url=\"/api/v1/networks/cloudflare/refresh\""));
  EXPECT_FALSE(adminHolds(page("/about", reader).body, "Refresh from the publisher"));
}

// ---- domains and the customer route ----

TEST_F(AdminPagesTest, DomainsListedByStateWithActionsForWriters) {
  host("web1");
  // Must be the second host made: the check for "#2 until" at the end relies on its id being 2, so
  // a host added before it would break that check.
  host("gone");
  site("watched.test", "", {"unhosted"});
  const auto paused = site("paused.test", "", {"unhosted"});
  // Pausing takes two steps here, disabling the site's monitors and setting its status.
  ASSERT_TRUE(store::SetSiteMonitorsEnabled(*st, store::Global(), paused.ID, false, clock.now()));
  ASSERT_TRUE(store::SetSiteStatus(*st, paused.ID, "paused", "", clock.now()));
  site("retired.test", "gone", {"x"});
  ASSERT_TRUE(store::ArchiveHost(*st, store::Global(), "gone", clock.now()));
  ASSERT_TRUE(store::ArchiveSite(*st, store::Global(), "retired.test", clock.now()));
  site("hosted.test", "web1");

  auto r = page("/domains");
  ASSERT_EQ(r.code, 200) << r.body;
  const auto watched = r.body.find("data-state=\"watched\"");
  const auto pausedAt = r.body.find("data-state=\"paused\"");
  const auto retired = r.body.find("data-state=\"retired\"");
  // find gives npos, the largest size, for missing text, so an absent "watched" or "paused"
  // section fails here. An absent "retired" one would pass these two but fails where the retired
  // domain must come after it.
  ASSERT_LT(watched, pausedAt);
  ASSERT_LT(pausedAt, retired);
  const auto w = r.body.find("data-domain=\"watched.test\"");
  const auto p = r.body.find("data-domain=\"paused.test\"");
  const auto d = r.body.find("data-domain=\"retired.test\"");
  // Each domain must lie between its own section's marker and the next one, so being somewhere on
  // the page is not enough.
  EXPECT_TRUE(w > watched && w < pausedAt);
  EXPECT_TRUE(p > pausedAt && p < retired);
  EXPECT_GT(d, retired);
  EXPECT_FALSE(adminHolds(r.body, "hosted.test"));
  // The retired site's machine was archived since: named by its id.
  EXPECT_NE(r.body.find("#2 until", d), std::string::npos);
  EXPECT_TRUE(adminHolds(r.body, "/api/v1/sites/retired.test/restore"));
  EXPECT_TRUE(adminHolds(r.body, "/api/v1/sites/paused.test/resume"));

  auto ro = page("/domains", reader);
  ASSERT_EQ(ro.code, 200);
  // The read-only viewer gets the list without a single action attribute.
  EXPECT_FALSE(adminHolds(ro.body, "data-api="));
}

// The owner is replaced, not added: "owner=3&z=1&a=b+c" with id 7 loses the 3, and the keys come
// out sorted as a, owner, z with the plus sign kept. A value with a broken escape such as "%zz" is
// dropped, and id 0 is written like any other.
TEST(CustomerQuery, OwnerReplacedOthersKeptSorted) {
  const struct {
    std::string raw;
    std::int64_t id;
    std::string want;
  } cases[] = {
      {"", 7, "owner=7"},
      {"q=shop", 7, "owner=7&q=shop"},
      {"owner=3&z=1&a=b+c", 7, "a=b+c&owner=7&z=1"},
      {"q=%zz", 0, "owner=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(customerQuery(c.raw, c.id), c.want) << c.raw;
}

}  // namespace
}  // namespace kestrane::ui::testing
