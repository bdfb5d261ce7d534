// The administration of status pages and publications: who reaches the five pages, the layout
// editor's data over a store and given host services, the publish form's prefill, and what a
// read-only administrator is not offered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/status/published.hpp"
#include "store/status/status_pages.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sets only the fields the editor test depends on. The host id and kind are given apart from the
// name, so a name such as "a web" can carry its host's prefix and still be sorted by kind. The
// status is fixed at "ok", since what the editor offers is checked by name, not by health.
engine::HostService planned(std::int64_t host, std::string name, std::string kind) {
  engine::HostService s;
  s.Host = host;
  s.Name = std::move(name);
  s.Kind = std::move(kind);
  s.Status = "ok";
  return s;
}

// An attribute's value in a page, its character references read back.
std::string attribute(const std::string& html, const std::string& name) {
  // The leading space and the opening quote make the match cover a whole attribute name: asking
  // for "layout" does not stop inside data-layout. The first match in the page wins. A missing
  // attribute gives "", the same as an empty one, so callers compare with a value that is not
  // empty, such as "[]".
  const std::string mark = " " + name + "=\"";
  const auto at = html.find(mark);
  if (at == std::string::npos) return "";
  const auto from = at + mark.size();
  // The value ends at the next double quote, which works because quotes inside the value are
  // written as character references. They turn into real quotes only in the loop below, after the
  // cut.
  std::string raw = html.substr(from, html.find('"', from) - from);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const auto semi = raw.find(';', i);
    const std::string ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "#34" || ref == "quot") out += '"';
    if (ref == "#39") out += '\'';
    if (ref == "amp") out += '&';
    if (ref == "lt") out += '<';
    if (ref == "gt") out += '>';
    if (ref == "#43") out += '+';
    // Leaves i on the semicolon, and the loop's own increment steps past it. For "&#34;a" the
    // ampersand is at 0 and the semicolon at 4, ref is "#34", one quote is added and reading goes
    // on at 5 with the "a".
    i = semi;
  }
  return out;
}

class StatusAdminTest : public AdminUITest {
 protected:
  // Returns the id of the monitor's target, not of the monitor, because incidents are opened on
  // targets. Pass 0 for the site or the host the monitor does not belong to. A failed creation is
  // recorded without ending the test and gives 0; an ASSERT could not be used here, since it
  // returns without a value.
  std::int64_t monitor(const std::string& kind, const std::string& key, std::int64_t site,
                       std::int64_t host) {
    store::Target t;
    t.Kind = kind;
    t.Key = key;
    store::Monitor m;
    m.Name = key;
    m.Site = site;
    m.Host = host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->Target : 0;
  }
};

// The viewer's scope allows writing but covers a single customer, so the refusal comes from the
// scope's reach and not from a missing write right. The refusal has the same code and body as an
// address that does not exist.
TEST_F(StatusAdminTest, FivePagesBehindTheGlobalGuard) {
  const std::int64_t customer = [&] {
    store::Customer c;
    c.Name = "acme";
    auto made = store::CreateCustomer(*st, store::Global(), c, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }();
  const auto viewer = account("viewer", support::scope_of("customer", {customer}, true));
  const std::string theirs = session(viewer);
  // The page has to exist before the loop. Otherwise /settings/status/main would answer 404 for an
  // unknown slug, and the check would pass without the guard.
  store::StatusPage sp;
  sp.Slug = "main";
  sp.Title = "Main";
  ASSERT_TRUE(store::PutStatusPage(*st, store::Global(), sp, clock.now()));
  for (const char* target : {"/settings/status", "/settings/status/main", "/history/published",
                             "/history/published/new", "/history/published/1"}) {
    // Each address is asked for twice: with the customer's session, which gets 404, and with no
    // session at all, which is redirected with 302.
    const Reply r = page(target, theirs);
    EXPECT_EQ(r.code, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(get(target).code, 302) << target;
  }
  // These requests pass the guard and fail on their argument: an unknown slug, an id that is not a
  // number, an id nothing was published under, and a prefill from an incident that was never
  // opened.
  for (const char* target : {"/settings/status/nosuch", "/history/published/abc",
                             "/history/published/99", "/history/published/new?from=99"}) {
    const Reply r = page(target);
    EXPECT_EQ(r.code, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

TEST_F(StatusAdminTest, NewEditorAndTheList) {
  Reply r = page("/settings/status/new");
  ASSERT_EQ(r.code, 200) << r.body;
  // A new page still carries a layout, the empty array, so the script has valid JSON to read. A
  // missing attribute would come back as "" and fail here.
  EXPECT_EQ(attribute(r.body, "data-layout"), "[]");
  EXPECT_NE(r.body.find("<option value=\"30\" selected>30 s</option>"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"incident_days\" min=\"1\" max=\"3660\" value=\"90\""),
            std::string::npos);
  EXPECT_NE(r.body.find("value=\"24\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"14\""), std::string::npos);
  EXPECT_NE(r.body.find(">Create</button>"), std::string::npos);
  EXPECT_NE(r.body.find("placeholder=\"Hosting — service status\""), std::string::npos);

  // The empty list has to be read before the first page is stored below. Finding "New page" here
  // also gives the later check on the reader its meaning: the button exists for an administrator
  // who may write.
  r = page("/settings/status");
  EXPECT_NE(r.body.find("No status page yet."), std::string::npos);
  EXPECT_NE(r.body.find("New page"), std::string::npos);
  store::StatusPage sp;
  sp.Slug = "main";
  // The angle brackets are there to show that the list escapes titles; the check below looks for
  // the &lt; and &gt; forms.
  sp.Title = "Main <page>";
  ASSERT_TRUE(store::PutStatusPage(*st, store::Global(), sp, clock.now()));
  r = page("/settings/status");
  EXPECT_NE(r.body.find("href=\"http://console.test/status/main\" target=\"_blank\" "
                        "rel=\"noopener noreferrer\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("Main &lt;page&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("data-api=\"DELETE\" data-url=\"/api/v1/status-pages/main\""),
            std::string::npos);

  // A read-only administrator sees the pages, never their buttons.
  const auto reader = account("reader", support::scope_of("global", {}, false));
  const std::string theirs = session(reader);
  r = page("/settings/status", theirs);
  ASSERT_EQ(r.code, 200);
  // The brackets around Edit and Retire tie the match to an element's whole text, so the same word
  // in an attribute or a sentence does not count.
  for (const char* word : {"New page", ">Edit<", ">Retire<"}) {
    EXPECT_EQ(r.body.find(word), std::string::npos) << word;
  }
  r = page("/settings/status/main", theirs);
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body.find(">Save</button>"), std::string::npos);
}

TEST_F(StatusAdminTest, EditorDataNamesLinesAndOffersServicesAndCharts) {
  const std::int64_t web = group("web"), empty = group("empty");
  const std::int64_t a = host("a", web), b = host("b", web), c = host("c");
  const std::int64_t gone = host("gone");
  const std::int64_t s1 = site("a.test");
  // Host a is the only one with a ping monitor. The expected charts follow from that: one for a,
  // none for b, and one for the group web, which holds both.
  monitor("ping", "ping:a", 0, a);
  store::StatusPage sp;
  sp.Slug = "main";
  sp.Title = "Main";
  store::StatusSection first, second;
  first.Title = "One";
  const auto line = [](std::string kind, std::int64_t ref) {
    store::StatusComponent x;
    x.Kind = std::move(kind);
    x.Ref = ref;
    return x;
  };
  store::StatusComponent labelled = line("host", a);
  labelled.Label = "Frontend";
  labelled.Hide = {"imap"};
  labelled.Charts = {"rtt"};
  // The host "gone" stands once among lines that stay and once alone in its section. This
  // separates the two outcomes: its line is dropped from the layout, while the section it leaves
  // empty is kept with its title.
  first.Items = {labelled, line("site", s1), line("host", gone), line("group", empty)};
  second.Title = "Only gone";
  second.Items = {line("host", gone)};
  sp.Sections = {first, second};
  auto put = store::PutStatusPage(*st, store::Global(), sp, clock.now());
  ASSERT_TRUE(put) << put.error().message();
  // Archiving comes after the page is stored, so the stored layout still refers to the host. The
  // editor has to cope with a reference whose host has since left the inventory.
  ASSERT_TRUE(store::ArchiveHost(*st, store::Global(), "gone", clock.now()));

  std::map<std::int64_t, std::vector<engine::HostService>> services;
  // The list is out of order on purpose, with "a web" twice and a disk reading. The editor is
  // expected to cut the host's name, drop the repeat and the disk, and sort, which gives ping,
  // web, smtp.
  services[a] = {planned(a, "a smtp", "smtp"), planned(a, "a web", "http"),
                 planned(a, "disk /", "disk"), planned(a, "a web", "http"),
                 planned(a, "ping", "ping")};
  services[b] = {planned(b, "b web", "http"), planned(b, "b imap", "imap")};
  services[c] = {planned(c, "load", "load"), planned(c, "health", "health")};

  const json d = ui->statusEditorData(&put->page, store::Global(), clock.now(), services);
  // Lines come back by name instead of id, and the label, hide and charts keys appear only when
  // they hold something. The site and group lines therefore have just a kind and a name.
  const json want_layout = json::array({{{"title", "One"},
                                         {"items",
                                          {{{"kind", "host"},
                                            {"name", "a"},
                                            {"label", "Frontend"},
                                            {"hide", {"imap"}},
                                            {"charts", {"rtt"}}},
                                           {{"kind", "site"}, {"name", "a.test"}},
                                           {{"kind", "group"}, {"name", "empty"}}}}},
                                        {{"title", "Only gone"}, {"items", json::array()}}});
  EXPECT_EQ(d["layout"], want_layout) << d["layout"].dump();
  EXPECT_EQ(d["services"]["host:a"], json({"ping", "web", "smtp"}));
  // Host c has only load and health, which are not offered, yet its key is present with an empty
  // list. A group without hosts differs: it has no key at all, though it is still listed among the
  // groups.
  EXPECT_EQ(d["services"]["host:c"], json::array());
  // The group's list is its hosts' lists merged, each name once, in rank order.
  EXPECT_EQ(d["services"]["group:web"], json({"ping", "web", "smtp", "imap"}));
  EXPECT_FALSE(d["services"].contains("group:empty"));
  EXPECT_EQ(d["charts"]["host:a"], json::array({{{"id", "rtt"},
                                                 {"title",
                                                  "Network round trip to the machines (ping), "
                                                  "last 24 hours"}}}));
  EXPECT_EQ(d["charts"]["host:b"], json::array());
  EXPECT_EQ(d["charts"]["group:web"].size(), 1u);
  EXPECT_FALSE(d["charts"].contains("group:empty"));
  EXPECT_EQ(d["groups"], json({"empty", "web"}));
  EXPECT_EQ(d["hosts"], json({"a", "b", "c"}));
  EXPECT_EQ(d["sites"], json({"a.test"}));

  // The page carries the same as attributes the script reads back.
  const Reply r = page("/settings/status/main");
  ASSERT_EQ(r.code, 200) << r.body;
  // With exceptions turned off, a malformed attribute parses to a discarded value, which fails the
  // comparison instead of throwing out of the test.
  EXPECT_EQ(json::parse(attribute(r.body, "data-layout"), nullptr, false), want_layout);
  EXPECT_NE(r.body.find(">Save</button>"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"slug\" class=\"mono\" placeholder=\"status\" "), std::string::npos);
}

TEST_F(StatusAdminTest, PublishFormPrefill) {
  const std::int64_t h = host("web1");
  const std::int64_t s = site("a.test");
  const std::int64_t hostTarget = monitor("ping", "ping:web1", 0, h);
  const std::int64_t siteTarget = monitor("http", "http:https://a.test/", s, 0);
  const auto open = [&](std::int64_t target, const char* severity) {
    auto inc = store::OpenIncident(*st, target, clock.now() - 2h, severity, "x", "summary", "");
    EXPECT_TRUE(inc) << inc.error().message();
    return inc.value_or(store::Incident{});
  };
  const store::Incident critical = open(hostTarget, "critical");
  // Resolved an hour ago but opened two hours ago, so the two times can be told apart: the
  // prefilled time is expected to be the end of the incident.
  ASSERT_TRUE(store::ResolveIncident(*st, critical.ID, clock.now() - 1h));
  const store::Incident warning = open(siteTarget, "warning");

  // Receives the id of an existing publication of the incident. It stays 0 through both calls
  // because nothing has been published yet.
  std::int64_t published = 0;
  auto f = ui->prefillFrom(critical.ID, store::Global(), &published);
  ASSERT_TRUE(f);
  // The title joins the name of the affected host or site with words for the severity: critical
  // gives "outage" and warning gives "degraded performance". A resolved incident prefills
  // "resolved", one still open "investigating".
  EXPECT_EQ(f->Title, "web1: outage");
  EXPECT_EQ(f->Impact, "outage");
  EXPECT_EQ(f->Status, "resolved");
  EXPECT_EQ(f->At, clock.now() - 1h);
  EXPECT_EQ(f->Hosts, std::vector<std::string>{"web1"});
  EXPECT_TRUE(f->Sites.empty());

  f = ui->prefillFrom(warning.ID, store::Global(), &published);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Title, "a.test: degraded performance");
  EXPECT_EQ(f->Impact, "degraded");
  EXPECT_EQ(f->Status, "investigating");
  EXPECT_EQ(f->Sites, std::vector<std::string>{"a.test"});
  EXPECT_EQ(published, 0);

  // An unknown page in the query is no error, unlike an unknown incident: the form opens and no
  // page is selected for it.
  Reply r = page("/history/published/new?from=" + std::to_string(warning.ID) + "&page=nosuch");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("value=\"a.test: degraded performance\""), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"degraded\" selected>"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"sites\" size=\"60\" value=\"a.test\""), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"all\">every status page</option>"), std::string::npos);
  EXPECT_EQ(r.body.find("\" selected>Main"), std::string::npos);

  // Publishing from the warning changes what the same address does. The form opened above, but now
  // it redirects to the existing entry, so this step must come after the prefill checks.
  store::PublishedIncident p;
  p.Incident = warning.ID;
  p.Title = "x";
  auto made = store::PublishIncident(*st, store::Global(), p, {}, clock.now());
  ASSERT_TRUE(made) << made.error().message();
  r = page("/history/published/new?from=" + std::to_string(warning.ID));
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(r.header("Location"), "/history/published/" + std::to_string(made->ID));

  r = page("/history/published");
  ASSERT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("href=\"/history/published/" + std::to_string(made->ID) + "\""),
            std::string::npos);
  r = page("/history/published/" + std::to_string(made->ID));
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("from incident"), std::string::npos);
  EXPECT_NE(r.body.find("data-url=\"/api/v1/published/" + std::to_string(made->ID) + "/updates\""),
            std::string::npos);
  EXPECT_NE(r.body.find(">Post</button>"), std::string::npos);

  // A read-only administrator reads the same pages without a button that writes.
  const std::string reader = session(account("reader", support::read_only_global()));
  // The explicit std::string around the literals is needed: a braced list in a range-for must hold
  // a single type, and the first element is already a string.
  for (const std::string& target :
       {"/history/published/" + std::to_string(made->ID), std::string("/history/published/new"),
        std::string("/history/published")}) {
    r = page(target, reader);
    ASSERT_EQ(r.code, 200) << target;
    for (const char* word :
         {">Post<", ">Publish<", ">Save<", ">Remove<", "Declare an incident</a>"}) {
      EXPECT_EQ(r.body.find(word), std::string::npos) << target << ": " << word;
    }
  }
}

}  // namespace
}  // namespace kestrane::ui::testing
