// The public status page: what its lines read over given host services (machines, groups,
// sites, hidden and private services, maintenance), the banner and the windows it lists, and
// the memory cache that serves it on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/alerting/windows.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/sites.hpp"
#include "store/status/published.hpp"
#include "store/status/status_pages.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using Services = std::map<std::int64_t, std::vector<engine::HostService>>;

// Unlike a monitor made in the store, this is a reading handed straight to statusData, so any
// status can be tried without running a check. With advisory set, a failure counts as degraded and
// not as down.
engine::HostService svc(std::int64_t target, std::string name, std::string kind, std::string status,
                        bool advisory = false) {
  engine::HostService s;
  s.Target = target;
  s.Name = std::move(name);
  s.Kind = std::move(kind);
  s.Status = std::move(status);
  s.Advisory = advisory;
  return s;
}

// With an empty label the line shows the name of its machine, group or site. Tests that place the
// same thing twice on a page label one of the lines, because lineOf finds lines by label.
store::StatusComponent line(std::string kind, std::int64_t ref, std::string label = "") {
  store::StatusComponent c;
  c.Kind = std::move(kind);
  c.Ref = ref;
  c.Label = std::move(label);
  return c;
}

class StatusPageTest : public UITest {
 protected:
  // Hides the base fixture's function of the same name, so the call below has to be qualified: a
  // plain site(domain) would find only this two-argument version and not compile.
  std::int64_t site(const std::string& domain, const std::string& status) {
    const std::int64_t id = UITest::site(domain);
    EXPECT_TRUE(store::SetSiteStatus(*st, id, status, "", clock.now()));
    return id;
  }
  // Returns the page as stored, with the ID that publications refer to. Passing withSection as
  // false gives a page with no section at all, which is not the same as a section without lines.
  store::StatusPage page(const std::string& slug, std::vector<store::StatusComponent> items,
                         bool withSection = true) {
    store::StatusPage p;
    p.Slug = slug;
    p.Title = "Page " + slug;
    if (withSection) {
      store::StatusSection sec;
      sec.Title = "Hosting";
      sec.Items = std::move(items);
      p.Sections = {sec};
    }
    auto put = store::PutStatusPage(*st, store::Global(), p, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->page : store::StatusPage{};
  }
  // The kind "all" goes with a ref of 0. The ASSERT at the end leaves only this helper, so a test
  // carries on after a window that could not be declared.
  void window(const std::string& kind, std::int64_t ref, base::Time from, base::Time to,
              bool isPublic, const std::string& title = "w") {
    store::MaintenanceWindow w;
    w.ScopeKind = kind;
    w.ScopeRef = ref;
    w.From = from;
    w.To = to;
    w.Public = isPublic;
    w.Title = title;
    auto made = store::DeclareWindow(*st, store::Global(), w, clock.now());
    ASSERT_TRUE(made) << made.error().message();
  }
  // The result points into c, so c must be a named object that outlives it and is not reassigned
  // meanwhile. The first line with the label wins. When there is none, the failure is recorded and
  // a static empty line is returned, which keeps the reference valid while the test goes on.
  static const statusLine& lineOf(const statusContent& c, const std::string& label) {
    for (const statusSection& s : c.sections) {
      for (const statusLine& l : s.Lines) {
        if (l.Label == label) return l;
      }
    }
    static const statusLine none;
    ADD_FAILURE() << "no line " << label;
    return none;
  }
  static std::vector<std::string> labels(const std::vector<statusSub>& subs) {
    std::vector<std::string> out;
    for (const statusSub& s : subs) out.push_back(s.Label);
    return out;
  }
};

TEST(StatusWords, NamesAndKinds) {
  // The host's name is cut only when something readable is left after it: "mx1 imap" becomes
  // "imap", while "mx1" alone and "mx1" followed by blanks stay whole, so a service does not end
  // up with an empty name.
  EXPECT_EQ(serviceName("mx1", "mx1 imap"), "imap");
  EXPECT_EQ(serviceName("mx1", "mx1"), "mx1");
  EXPECT_EQ(serviceName("mx1", "smtp"), "smtp");
  EXPECT_EQ(serviceName("mx1", "mx1   "), "mx1   ");
  for (const char* kind :
       {"health", "storage", "self", "raid", "temp", "disk", "load", "smart", "uptime"}) {
    EXPECT_FALSE(publicService(kind)) << kind;
  }
  EXPECT_TRUE(publicService("ping"));
  EXPECT_TRUE(publicService("smtp"));
  // Several internal states share one public word. An acknowledged failure still reads as down, a
  // failure being confirmed already reads as degraded, and an empty status means no data.
  const struct {
    const char* status;
    const char* cls;
    const char* words;
  } cases[] = {{"ok", "ok", "Operational"},
               {"acknowledged", "down", "Down"},
               {"unreachable", "down", "Down"},
               {"confirming", "warn", "Degraded"},
               {"inconsistent", "warn", "Degraded"},
               {"external", "ext", "Not served here"},
               {"maintenance", "maint", "Maintenance"},
               {"", "unknown", "No data"}};
  for (const auto& c : cases) {
    EXPECT_EQ(statusWords(c.status), (std::pair<std::string, std::string>{c.cls, c.words}))
        << c.status;
  }
  // The first two pairs show that missing data is no failure: unknown outranks ext but loses to
  // ok, so adding a service without data to an operational one leaves it operational. Among the
  // rest, warn beats maint and down beats warn.
  EXPECT_EQ(worse("unknown", "ext"), "unknown");
  EXPECT_EQ(worse("ok", "unknown"), "ok");
  EXPECT_EQ(worse("maint", "warn"), "warn");
  EXPECT_EQ(worse("down", "warn"), "down");
}

TEST_F(StatusPageTest, MachineLinesReadTheirPublicServices) {
  const std::int64_t partial = host("partial"), unpinged = host("unpinged"),
                     advisory = host("advisory"), windowed = host("windowed"),
                     windowedOK = host("windowedok"), stored = host("stored"), mx1 = host("mx1"),
                     quiet = host("quiet");
  ASSERT_TRUE(store::SetHostStatus(*st, stored, "maintenance", clock.now()));
  // Both windows are private and still count: the flag decides whether a window is listed, not
  // whether it applies. They differ in the services beneath. The machine with a failing service
  // turns to maintenance, the one whose services are all fine stays operational.
  window("host", windowed, clock.now() - 1h, clock.now() + 1h, false);
  window("host", windowedOK, clock.now() - 1h, clock.now() + 1h, false);
  Services services;
  // Seven services, three counted. Disk, load and health drop out by kind, and pop because it is
  // unknown. Of web, smtp and imap two are ok, which gives "2 of 3".
  services[partial] = {svc(1, "partial web", "http", "ok"),  svc(2, "partial smtp", "smtp", "down"),
                       svc(3, "partial imap", "imap", "ok"), svc(4, "disk /", "disk", "down"),
                       svc(5, "load", "load", "warning"),    svc(6, "health", "health", "down"),
                       svc(7, "pop", "pop", "unknown")};
  // A ping that is down settles the machine: the line reads "Down" although web is ok, and not "1
  // of 2 operational".
  services[unpinged] = {svc(10, "ping", "ping", "down"), svc(11, "web", "http", "ok")};
  services[advisory] = {svc(20, "web", "http", "down", true)};
  services[windowed] = {svc(30, "web", "http", "ok"), svc(31, "smtp", "smtp", "down")};
  services[windowedOK] = {svc(40, "web", "http", "ok")};
  services[stored] = {svc(50, "web", "http", "ok")};
  services[mx1] = {svc(60, "mx1 imap", "imap", "down"), svc(61, "mx1 smtp", "smtp", "ok")};
  // The same machine appears twice, once labelled "mail" and once under its own name. Hiding imap
  // takes its failure out of the count as well as out of the list, so one line reads "1 of 2" and
  // the other "Operational".
  store::StatusComponent hidden = line("host", mx1);
  hidden.Hide = {"imap"};
  const store::StatusPage p =
      page("machines", {line("host", partial), line("host", unpinged), line("host", advisory),
                        line("host", windowed), line("host", windowedOK), line("host", stored),
                        line("host", mx1, "mail"), hidden, line("host", quiet)});
  const statusContent c = ui->statusData(p, clock.now(), false, services);

  const struct {
    const char* label;
    const char* cls;
    const char* words;
  } cases[] = {
      {"partial", "warn", "Partial — 2 of 3 operational"},
      {"unpinged", "down", "Down"},
      {"advisory", "warn", "Operational — 1 of 1 degraded"},
      {"windowed", "maint", "Maintenance"},
      {"windowedok", "ok", "Operational"},
      {"stored", "maint", "Maintenance"},
      {"mail", "warn", "Partial — 1 of 2 operational"},
      {"mx1", "ok", "Operational"},
      {"quiet", "unknown", "No data"},
  };
  for (const auto& k : cases) {
    const statusLine& l = lineOf(c, k.label);
    EXPECT_EQ(l.Class, k.cls) << k.label;
    EXPECT_EQ(l.Word, k.words) << k.label;
  }
  // Agent readings, the monitor's own health and a service that never ran are left out.
  EXPECT_EQ(labels(lineOf(c, "partial").Services),
            (std::vector<std::string>{"web", "smtp", "imap"}));
  EXPECT_TRUE(lineOf(c, "partial").Open);
  // The services were given with imap first, so the order comes from the page and not from the
  // input.
  EXPECT_EQ(labels(lineOf(c, "mail").Services), (std::vector<std::string>{"smtp", "imap"}));
  EXPECT_EQ(labels(lineOf(c, "mx1").Services), (std::vector<std::string>{"smtp"}));
  const statusLine& win = lineOf(c, "windowed");
  ASSERT_EQ(win.Services.size(), 2u);
  EXPECT_EQ(win.Services[1].Label, "smtp");
  EXPECT_EQ(win.Services[1].Word, "Maintenance");
  EXPECT_EQ(lineOf(c, "advisory").Services[0].Class, "warn");
  // A machine without any service still gets its 24 entries.
  EXPECT_EQ(lineOf(c, "quiet").Days.size(), 24u);
  EXPECT_TRUE(lineOf(c, "partial").Admin.empty());
  // The third argument asks for the administrator's rendering. Only there does the line carry a
  // link to the machine; the public rendering above leaves it empty.
  EXPECT_EQ(ui->statusData(p, clock.now(), true, services).sections[0].Lines[0].Admin,
            "/hosts/partial");
  // The section takes the class of its worst line, here "unpinged", and the banner follows.
  EXPECT_EQ(c.sections[0].Class, "down");
  EXPECT_EQ(c.banner, "Some systems are down");
}

TEST_F(StatusPageTest, GroupLinesTallyMembersAndSumServices) {
  const std::int64_t web = group("web"), maintGroup = group("frozen");
  const std::int64_t a = host("a", web), b = host("b", web), m = host("m", web);
  const std::int64_t f1 = host("f1", maintGroup), f2 = host("f2", maintGroup);
  // This sets the stored status and declares no window. Machine m is thus in maintenance as a
  // member, while its ping, down below, keeps counting as down.
  for (const std::int64_t id : {m, f1, f2}) {
    ASSERT_TRUE(store::SetHostStatus(*st, id, "maintenance", clock.now()));
  }
  Services services;
  services[a] = {svc(1, "ping", "ping", "ok"), svc(2, "a web", "http", "ok")};
  services[b] = {svc(3, "ping", "ping", "ok")};
  services[m] = {svc(4, "ping", "ping", "down")};
  // The same group again with its machines hidden. The label sets it apart from the first line, so
  // the two can be compared.
  store::StatusComponent folded = line("group", web, "Folded");
  folded.HideMachines = true;
  folded.Charts = {"rtt", "bogus"};
  const store::StatusPage p =
      page("groups", {line("group", web), folded, line("group", maintGroup)});
  const statusContent c = ui->statusData(p, clock.now(), false, services);

  const statusLine& g = lineOf(c, "web");
  EXPECT_EQ(g.Class, "warn");
  // Counts machines, not services: a and b are operational and m is in maintenance, so 2 of 3.
  EXPECT_EQ(g.Word, "Partial — 2 of 3 operational");
  EXPECT_EQ(labels(g.Members), (std::vector<std::string>{"a", "b", "m"}));
  ASSERT_EQ(g.Services.size(), 2u);
  EXPECT_EQ(g.Services[0].Label, "ping");
  // A stored maintenance status is the machine's word, not its services': only a window
  // turns a down service into maintenance.
  EXPECT_EQ(g.Services[0].Word, "Partial — 2 of 3 operational");
  // The note gives how many of the machines having the service are fine. Ping runs on three and
  // fails on one, hence "2/3". Web runs on a alone and is ok, so its note is empty.
  EXPECT_EQ(g.Services[0].Note, "2/3");
  EXPECT_EQ(g.Services[1].Label, "web");
  EXPECT_EQ(g.Services[1].Note, "");
  EXPECT_TRUE(g.Open);

  const statusLine& hiddenMembers = lineOf(c, "Folded");
  EXPECT_TRUE(hiddenMembers.Members.empty());
  // Hiding the machines removes them from the list but not from the tally, so the word stays the
  // same.
  EXPECT_EQ(hiddenMembers.Word, g.Word);
  EXPECT_TRUE(hiddenMembers.Charts.empty());  // nothing measured to draw

  // With every member in maintenance the group reads maintenance and not partial. No services were
  // given for f1 and f2, so the stored status decides, ahead of "No data".
  EXPECT_EQ(lineOf(c, "frozen").Class, "maint");
  EXPECT_EQ(lineOf(c, "frozen").Word, "Maintenance");
}

TEST_F(StatusPageTest, SharedServiceOfAGroupCarriesItsNote) {
  const std::int64_t web = group("web");
  const std::int64_t a = host("a", web), b = host("b", web), c3 = host("c", web);
  Services services;
  services[a] = {svc(1, "ping", "ping", "ok")};
  services[b] = {svc(2, "ping", "ping", "ok")};
  // This machine is really down, where the previous test had one in stored maintenance. The tally
  // is the same, 2 of 3.
  services[c3] = {svc(3, "ping", "ping", "down")};
  const statusContent c =
      ui->statusData(page("shared", {line("group", web)}), clock.now(), false, services);
  const statusLine& g = lineOf(c, "web");
  ASSERT_EQ(g.Services.size(), 1u);
  EXPECT_EQ(g.Services[0].Word, "Partial — 2 of 3 operational");
  EXPECT_EQ(g.Services[0].Note, "2/3");
  EXPECT_EQ(g.Word, "Partial — 2 of 3 operational");  // a down ping makes its member down
}

TEST_F(StatusPageTest, BannerSitesAndWindows) {
  const std::int64_t h = host("web1"), other = host("db1");
  // The site b.test and the host db1 are not on the page. Neither the site's down status nor the
  // windows declared on them may show up there.
  const std::int64_t shown = site("a.test", "ok"), unshown = site("b.test", "down");
  store::StatusComponent siteLine = line("site", shown);
  siteLine.Charts = {"rtt"};
  const std::int64_t g = group("web");
  ASSERT_TRUE(store::SetHostGroup(*st, store::Global(), h, g));
  const store::StatusPage p =
      page("banner", {line("host", h, "Machine"), siteLine, line("group", g, "Group")});
  const base::Time now = clock.now();
  // Three of these seven are listed. The windows on b.test and db1 concern nothing on the page,
  // "beyond" starts 15 days ahead and is too far off, and "private" is not public. The one in
  // progress comes first, then the others by start: 2 h, then 24 h.
  window("site", shown, now + 2h, now + 3h, true, "site later");
  window("site", unshown, now - 1h, now + 1h, true, "not shown");
  window("host", h, now + 24h, now + 25h, true, "host later");
  window("host", other, now + 1h, now + 2h, true, "unlabelled");
  window("all", 0, now - 10min, now + 1h, true, "everything");
  window("all", 0, now + 15 * 24h, now + 16 * 24h, true, "beyond");
  window("all", 0, now + 1h, now + 2h, false, "private");

  statusContent c = ui->statusData(p, now, false, {});
  const statusLine& s = lineOf(c, "a.test");
  EXPECT_EQ(s.Class, "ok");
  EXPECT_TRUE(s.Charts.empty());
  // Every line reads maintenance under the window on everything: machines without services
  // have no data.
  EXPECT_EQ(c.banner, "All systems operational");
  EXPECT_EQ(c.bannerClass, "ok");
  ASSERT_EQ(c.windows.size(), 3u);
  EXPECT_EQ(c.windows[0].Title, "everything");
  EXPECT_TRUE(c.windows[0].Ongoing);
  EXPECT_EQ(c.windows[0].Word, "Maintenance in progress");
  EXPECT_EQ(c.windows[0].Where, "the whole platform");
  EXPECT_EQ(c.windows[1].Title, "site later");
  EXPECT_EQ(c.windows[1].Word, "Planned maintenance");
  EXPECT_EQ(c.windows[2].Title, "host later");
  // The host is on the page twice, through its own line "Machine" and through its group.
  EXPECT_EQ(c.windows[2].Where, "Group");  // the later line's label

  store::PublishedIncident pub;
  // Ties the publication to this page by ID. The lines are computed from the same input as before,
  // so the change of banner comes from the open outage alone.
  pub.Page = p.ID;
  pub.Title = "Network trouble";
  pub.Impact = "outage";
  ASSERT_TRUE(store::PublishIncident(*st, store::Global(), pub, {}, now));
  // This assignment replaces the sections that s points into, so s must not be read after it.
  c = ui->statusData(p, now, false, {});
  EXPECT_EQ(c.banner, "Some systems are down");
  ASSERT_EQ(c.open.size(), 1u);

  const statusContent empty = ui->statusData(page("empty", {}, false), now, false, {});
  EXPECT_EQ(empty.banner, "Nothing is published here yet");
  EXPECT_EQ(empty.bannerClass, "unknown");
  const Reply r = get("/status/empty");
  EXPECT_NE(r.body.find("Nothing is published on this page yet."), std::string::npos);
}

class StatusCacheTest : public StatusPageTest {
 protected:
  void SetUp() override {
    StatusPageTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // next line would run on a half-built fixture.
    if (HasFatalFailure()) return;
    main = page("main", {line("host", host("web1"))});
  }
  // Hands out a copy made under the lock, so tests can read it while other threads render. It uses
  // find because operator[] would insert an empty entry and make a missing page look cached.
  std::optional<cachedStatus> entry(const std::string& slug) {
    std::lock_guard lock(ui->status.mu);
    const auto it = ui->status.pages.find(slug);
    if (it == ui->status.pages.end()) return std::nullopt;
    return it->second;
  }
  store::StatusPage main;
};

TEST_F(StatusCacheTest, AnonymousAnswersComeFromTheCache) {
  const Reply first = get("/status/main");
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.header("Cache-Control"), "public, max-age=30");
  EXPECT_EQ(first.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(first.header("Referrer-Policy"), "same-origin");
  EXPECT_NE(first.body.find("class=\"statuspage\""), std::string::npos);
  // These bytes go to every anonymous visitor, so they must hold no session's token and no
  // administrator's link.
  EXPECT_EQ(first.body.find("csrf"), std::string::npos);
  EXPECT_EQ(first.body.find("adminlink"), std::string::npos);
  const auto stored = entry("main");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, first.body);

  // A later answer is the same bytes, with what freshness is left, truncated.
  {
    // Plants a marker in place of the rendered page; an answer that carries it must have come from
    // memory. The braces release the lock before the next request, which needs the same map.
    std::lock_guard lock(ui->status.mu);
    ui->status.pages["main"].body = "cached bytes";
  }
  // Of the 30 s, 0.4 s are left, which truncates to max-age=0 while the entry is still served. The
  // .json address and the upper-case slug both lead to the same entry. One second more makes 30.6
  // s, and the page is rendered anew.
  clock.advance(29s + 600ms);
  Reply again = get("/status/main.json");
  EXPECT_EQ(again.body, "cached bytes");
  EXPECT_EQ(again.header("Cache-Control"), "public, max-age=0");
  EXPECT_EQ(get("/status/MAIN").body, "cached bytes");
  // Stale: rendered again on the spot.
  clock.advance(1s);
  again = get("/status/main");
  EXPECT_NE(again.body, "cached bytes");
  EXPECT_EQ(again.header("Cache-Control"), "public, max-age=30");

  for (const char* target : {"/status/.json", "/status/nosuch", "/status/nosuch.json"}) {
    const Reply r = get(target);
    EXPECT_EQ(r.code, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

TEST_F(StatusCacheTest, SignedInViewersGetTheirOwnRenderingNeverStored) {
  const auto admin = account("admin", store::Global());
  const std::string cookie = session(admin);
  const Reply r = get("/status/main", {{"Cookie", cookie}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=30");
  EXPECT_NE(r.body.find("adminlink"), std::string::npos);
  EXPECT_NE(r.body.find("/hosts/web1"), std::string::npos);
  // Checked before the anonymous request, which does store an entry. If the administrator's
  // rendering were kept, the next stranger would receive its links.
  EXPECT_FALSE(entry("main"));

  const Reply anon = get("/status/main");
  const std::string token = cookie.substr(cookie.find('=') + 1);
  EXPECT_EQ(anon.body.find(token), std::string::npos);
  EXPECT_EQ(anon.body.find("adminlink"), std::string::npos);
}

TEST_F(StatusCacheTest, UpkeepDropsUnvisitedPagesAndRendersThoseAboutToGoStale) {
  const base::Time t0 = clock.now();
  // The second argument is the time of rendering and the third the time of the visit behind it.
  // Freshness runs from the first and the dropping of unvisited pages from the second.
  ASSERT_TRUE(ui->renderStatus(main, t0, t0));
  const store::StatusPage other = page("other", {});
  ASSERT_TRUE(ui->renderStatus(other, t0, t0));

  // 27 s on: not yet within two seconds of going stale.
  clock.set(t0 + 27s);
  ui->keepStatusPages();
  EXPECT_EQ(entry("main")->until, t0 + 30s);
  // 28.5 s on: both rendered again, each keeping when it was last asked for.
  clock.set(t0 + 28s + 500ms);
  ui->keepStatusPages();
  EXPECT_EQ(entry("main")->until, t0 + 58s + 500ms);
  EXPECT_EQ(entry("main")->asked, t0);

  // A visit during a rendering that started with an older visit keeps the newer one.
  (void)get("/status/other");
  EXPECT_EQ(entry("other")->asked, t0 + 28s + 500ms);
  ASSERT_TRUE(ui->renderStatus(other, clock.now(), t0));
  EXPECT_EQ(entry("other")->asked, t0 + 28s + 500ms);

  // Exactly 900 s after the last visit a page stays; a second later it goes.
  clock.set(t0 + 900s);
  ui->keepStatusPages();
  EXPECT_TRUE(entry("main"));
  clock.set(t0 + 901s);
  ui->keepStatusPages();
  EXPECT_FALSE(entry("main"));
  EXPECT_TRUE(entry("other"));

  // A retired page answers 404 at once, and its entry goes at its next rendering.
  (void)get("/status/other");
  ASSERT_TRUE(store::DeleteStatusPage(*st, store::Global(), "other", clock.now()));
  EXPECT_EQ(get("/status/other").code, 404);
  EXPECT_TRUE(entry("other"));
  clock.advance(30s);
  ui->keepStatusPages();
  EXPECT_FALSE(entry("other"));
}

TEST_F(StatusCacheTest, KeeperWarmsEveryPageAndEndsWithItsContext) {
  page("second", {});
  const base::Context ctx = base::Context::background().with_cancel();
  std::jthread keeper([&] { ui->KeepStatusPages(ctx); });
  // An EXPECT and not an ASSERT: leaving the test here would skip the cancel, and the jthread's
  // destructor would wait for a keeper that was never told to end.
  EXPECT_TRUE(support::eventually([&] { return entry("main") && entry("second"); }));
  ctx.cancel();
  // Waits until the keeper has ended, so that it cannot render over the marker planted next.
  keeper.join();
  // A stranger's first visit is answered from what the keeper rendered.
  {
    std::lock_guard lock(ui->status.mu);
    ui->status.pages["main"].body = "kept";
  }
  EXPECT_EQ(get("/status/main").body, "kept");
}

}  // namespace
}  // namespace kestrane::ui::testing
