// The settings pages (server, mail, host groups, check policy) over a real store, the
// importance word and the duration control.
#include "store/access/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/template/template.hpp"
#include "secrets/key.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using nlohmann::json;

// Renders the settings pages against a real store and looks for exact pieces of HTML in them,
// counting with countIn where the number of rows or forms matters. The fixture writes settings,
// hosts, groups and monitors first, then asks for a page either as the administrator or as a
// read-only global account, so that the editable and plain forms can be compared. Settings must be
// applied to the engine after they are stored, which one helper does in a single step. The
// duration control is rendered from its template alone, and two small text functions are called
// directly.
int countIn(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ImportanceWord, KindsInOrderWithTheirLevels) {
  const struct {
    std::map<std::string, int, std::less<>> levels;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"host", 0}}, "services normal"},
      {{{"core", -1}, {"all", 3}}, "everything +3 · core infrastructure \u2212"},
      {{{"site", -2}, {"all", 1}}, "everything + · sites \u2212\u2212"},
      {{{"all", 2}, {"core", 0}, {"host", -5}, {"site", 1}},
       "everything ++ · core infrastructure normal · services -5 · sites +"},
      {{{"other", 1}, {"machine", 2}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(importanceWord(c.levels), c.want) << c.want;
}

class SettingsPagesTest : public AdminUITest {
 protected:
  void SetUp() override {
    AdminUITest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the session would be opened on a fixture that is half built.
    if (HasFatalFailure()) return;
    reader = session(account("reader", support::read_only_global()));
  }
  // Stores the value and then has the engine take it up. A failed assertion here ends only this
  // helper; the calling test goes on with the failure recorded.
  void setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::SetSetting(*st, store::Global(), key, value));
    auto applied = eng->ApplySettings();
    ASSERT_TRUE(applied) << applied.error().message();
  }
  // Creates a monitor together with its target. An interval of 0 leaves the pace to the check
  // policy, and 0 for host or site means none.
  store::Monitor monitor(const std::string& name, const std::string& kind, const json& params,
                         const std::string& source, int interval = 0, std::int64_t on = 0,
                         std::int64_t site = 0) {
    store::Target t;
    t.Kind = kind;
    // The key is built from the kind and the parameters, so tests give each monitor its own URL or
    // host to keep the targets apart.
    t.Key = kind + ":" + params.dump();
    t.Params = params.dump();
    store::Monitor m;
    m.Name = name;
    m.Source = source;
    m.Interval = interval;
    m.Host = on;
    m.Site = site;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    // On failure the caller gets a blank monitor, and the expectation above has already recorded
    // the error.
    return made.value_or(store::Monitor{});
  }

  std::string reader;
};

// ---- server and mail ----

TEST_F(SettingsPagesTest, ServerPageGuessesThenShowsThePublicBase) {
  // With nothing stored, the base appears only as the field's placeholder and the page still says
  // "not set".
  auto before = page("/settings/server");
  ASSERT_EQ(before.code, 200) << before.body;
  EXPECT_NE(before.body.find("not set"), std::string::npos);
  EXPECT_NE(before.body.find("placeholder=\"https://console.test\""), std::string::npos);
  EXPECT_NE(before.body.find("id=\"settings-form\""), std::string::npos);
  EXPECT_NE(before.body.find(">/etc/kestrane/kestrane.yaml<"), std::string::npos);

  setting("public_url", "https://mon.example.org/");
  auto after = page("/settings/server");
  EXPECT_NE(after.body.find("<span class=\"tag ok\">set</span>"), std::string::npos);
  // The address shown loses its trailing slash, while the input keeps the value exactly as it was
  // stored.
  EXPECT_NE(after.body.find(">https://mon.example.org</span>"), std::string::npos);
  EXPECT_NE(after.body.find("data-key=\"public_url\" value=\"https://mon.example.org/\""),
            std::string::npos);
  EXPECT_EQ(after.body.find("not set"), std::string::npos);
}

TEST_F(SettingsPagesTest, MailPageNeverCarriesThePassword) {
  const std::string secret = "w4b-relay-secret";
  // The setting holds the sealed text, so the page is searched for both forms: the readable
  // password and what the store keeps.
  auto sealed = key->SealText(secret);
  ASSERT_TRUE(sealed);
  setting("mail.smtp", "127.0.0.2:2525");
  setting("mail.from", "kestrane@a.test");
  setting("mail.password", *sealed);
  auto r = page("/settings/mail");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("<span class=\"tag ok\">configured</span>"), std::string::npos);
  EXPECT_NE(r.body.find("placeholder=\"•••••••• (set — leave blank to keep it)\""),
            std::string::npos);
  // The field comes back empty even though a password is stored; data-keep marks that a blank here
  // is not an order to erase it.
  EXPECT_NE(r.body.find("type=\"password\" data-key=\"mail.password\" data-keep value=\"\""),
            std::string::npos);
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  EXPECT_EQ(r.body.find(*sealed), std::string::npos);
  // Nor any part of the sealed text that would let one be recognised.
  EXPECT_EQ(r.body.find("sealed:"), std::string::npos);
  EXPECT_NE(r.body.find("<button type=\"submit\">Send</button>"), std::string::npos);
}

// A relay address alone is not enough: without a sender the page says "not configured" and the
// Send button is disabled. The "none" placeholder tells an absent password from one that is stored
// but hidden.
TEST_F(SettingsPagesTest, MailRelayWithoutSenderIsNotConfigured) {
  setting("mail.smtp", "127.0.0.2:2525");
  auto r = page("/settings/mail");
  EXPECT_NE(r.body.find("<span class=\"tag mute\">not configured</span>"), std::string::npos);
  EXPECT_NE(r.body.find("<button type=\"submit\" disabled>Send</button>"), std::string::npos);
  EXPECT_NE(r.body.find("placeholder=\"none\" autocomplete=\"new-password\""), std::string::npos);
}

TEST_F(SettingsPagesTest, OnlyGlobalViewersReachThePages) {
  // A host-scoped account: the pages look absent.
  const std::string customer = session(account("cust", support::scope_of("host", {host("h1")})));
  for (const std::string path :
       {"/settings/server", "/settings/mail", "/settings/groups", "/settings/checks"}) {
    EXPECT_EQ(page(path, customer).code, 404) << path;
    EXPECT_EQ(page(path, reader).code, 200) << path;
    // This request carries no session, so it is sent to sign in; the 404 above goes to an account
    // that is signed in but lacks the scope.
    EXPECT_EQ(get(path).code, 302) << path;
  }
}

// ---- host groups ----

TEST_F(SettingsPagesTest, GroupsListMembersAndLooseHosts) {
  const auto web = group("web", 10);
  const auto empty = group("Name servers", 20);
  const auto gone = group("old", 30);
  // The hosts are created in reverse alphabetical order, so finding a-web first on the page shows
  // that members are sorted by name.
  host("b-web", web);
  host("a-web", web);
  host("loose1");
  // Archiving releases the members; a host still carrying the number belongs nowhere shown.
  ASSERT_TRUE(store::ArchiveHostGroup(*st, store::Global(), gone, clock.now()));
  host("stray", gone);
  (void)empty;

  auto r = page("/settings/groups");
  ASSERT_EQ(r.code, 200) << r.body;
  const auto a = r.body.find(">a-web<"), b = r.body.find(">b-web<");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  // Only "Name servers" is empty and shown. The archived group has no members either, and a second
  // match would mean that it was still listed.
  EXPECT_EQ(countIn(r.body, "no machine in this group yet"), 1);
  EXPECT_NE(r.body.find("href=\"/hosts/loose1?tab=settings\""), std::string::npos);
  EXPECT_EQ(r.body.find("stray"), std::string::npos);
  // The space in the group's name has to be escaped in the API path.
  EXPECT_NE(r.body.find("data-url=\"/api/v1/groups/Name%20servers\""), std::string::npos);
  EXPECT_NE(r.body.find("data-url=\"/api/v1/groups/{name}\""), std::string::npos);

  // Each group's own alerting block, inheriting from the default.
  EXPECT_NE(r.body.find("data-scope=\"group\" data-ref=\"" + std::to_string(web) + "\""),
            std::string::npos);
  // One form for each live group, web and Name servers; the archived one would make three.
  EXPECT_EQ(countIn(r.body, "<form class=\"alertform"), 2);
  EXPECT_NE(r.body.find("value=\"inherit\" checked> Follow the default"), std::string::npos);

  // A read-only account loses the forms but still sees who belongs to which group.
  auto ro = page("/settings/groups", reader);
  EXPECT_EQ(ro.body.find("<form class=\"groupform\""), std::string::npos);
  EXPECT_EQ(ro.body.find("<form class=\"alertform"), std::string::npos);
  EXPECT_NE(ro.body.find(">a-web<"), std::string::npos);
}

// ---- check policy ----

TEST_F(SettingsPagesTest, EmptyFleetShowsThePolicyAndNoCustomMonitor) {
  auto r = page("/settings/checks");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("None: everything comes from the policy."), std::string::npos);
  // Sixteen rows, one for each kind in the policy, with a projection of zero since no monitor
  // exists yet.
  EXPECT_EQ(countIn(r.body, "<td class=\"proj\" data-proj=\"0\" data-permin=\"0.000\"></td>"), 16);
  EXPECT_NE(r.body.find("Altogether: <b>0</b> checks"), std::string::npos);
  // The site rows in their dependency order.
  const auto dns = r.body.find("<td class=\"mono\">dns</td>");
  const auto rdap = r.body.find("<td class=\"mono\">rdap</td>");
  const auto ping = r.body.find("<td class=\"mono\">ping</td>");
  EXPECT_LT(ping, dns);
  EXPECT_LT(dns, rdap);

  setting("checks.intervals.http", "30s");
  auto after = page("/settings/checks");
  const auto row = after.body.find("data-key=\"checks.intervals.http\"");
  ASSERT_NE(row, std::string::npos);
  // Searches backwards from the http key to the nearest duration control, so the assertions below
  // look at that row's control and not at another kind's.
  const auto start = after.body.rfind("<select class=\"durpick\"", row);
  const std::string control = after.body.substr(start, row - start);
  EXPECT_NE(control.find("<option value=\"30\" selected>30s</option>"), std::string::npos);
  // The picker's options count in seconds, but the field that is saved holds the written form,
  // "30s".
  EXPECT_NE(after.body.substr(row, 80).find("value=\"30s\""), std::string::npos);
}

TEST_F(SettingsPagesTest, ReadOnlyViewerGetsThePlainTable) {
  auto r = page("/settings/checks", reader);
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body.find("id=\"settings-form\""), std::string::npos);
  EXPECT_EQ(r.body.find("data-key="), std::string::npos);
  EXPECT_EQ(r.body.find("Add a monitor"), std::string::npos);
  // The same sixteen kinds as in the editable page, now with their interval and failure count as
  // plain text.
  EXPECT_EQ(countIn(r.body, "<td class=\"mono\">"), 16);
  EXPECT_NE(r.body.find("<td>5m</td><td>2 failures</td>"), std::string::npos);
}

// The number written after `mark` in a page ("data-other=\"", "Altogether: <b>"), or -1.
double figure_after(const std::string& body, const std::string& mark) {
  const auto at = body.find(mark);
  // The conversion stops at the first character that cannot belong to the number, so the markup
  // caught in the twenty characters does no harm. A mark followed by no number at all makes it
  // throw.
  return at == std::string::npos ? -1 : std::stod(body.substr(at + mark.size(), 20));
}

TEST_F(SettingsPagesTest, PresetLoadsAndTheOtherFigures) {
  // The service's own checks, which settings provision, are among the other figures too.
  setting("budget.global", "1");
  const auto before = page("/settings/checks").body;
  // Both figures are taken before any monitor is added, so the checks the service provisions for
  // itself can be subtracted below.
  const double other0 = figure_after(before, "data-other=\""),
               targets0 = figure_after(before, "Altogether: <b>");
  // A missing mark would give -1 and quietly shift the difference worked out later, so the test
  // stops here instead.
  ASSERT_GE(other0, 0);
  // http presets: two follow the 5m default, one runs every 60 s.
  monitor("h1", "http", json{{"url", "https://a.test/"}}, "preset:http");
  monitor("h2", "http", json{{"url", "https://b.test/"}}, "preset:http");
  monitor("h3", "http", json{{"url", "https://c.test/"}}, "preset:http", 60);
  // A pack's database check counts under mysql, its load among the other figures; defaulted,
  // it adds a target but no load.
  monitor("db", "mysql", json{{"host", "db.test"}}, "preset:pack:db");
  monitor("db2", "mysql", json{{"host", "db2.test"}}, "preset:pack:db", 30);
  // Made by hand: listed, and only in the other figures.
  const auto w1 = host("web1");
  // The sources "api" and "manual" both count as made by hand; the ones above begin with
  // "preset:".
  monitor("mine", "ping", json{{"host", "10.0.0.1"}}, "api", 60, w1);
  monitor("mine too", "ping", json{{"host", "10.0.0.2"}}, "manual", 120, w1);

  auto r = page("/settings/checks");
  ASSERT_EQ(r.code, 200) << r.body;
  // http: 2 / 300 s + 1 / 60 s = 0.02333/s, 1.4 a minute.
  EXPECT_NE(r.body.find("<td>3</td>\n      <td>1.4</td>\n      <td class=\"proj\" data-proj=\"3\" "
                        "data-permin=\"1.400\"></td>"),
            std::string::npos)
      << r.body;
  // mysql: counted twice, costs nothing of its own row.
  EXPECT_NE(r.body.find("<td>2</td>\n      <td>0.0</td>\n      <td class=\"proj\" data-proj=\"0\""),
            std::string::npos);
  // Other: 2 pack targets + 2 hand-made, 1/30 + 1/60 + 1/120 a second = 3.5 a minute.
  EXPECT_NEAR(figure_after(r.body, "data-other=\"") - other0, 3.5, 0.002);
  // The budget is set per second and shown per minute: 1 becomes 60.0.
  EXPECT_NE(r.body.find("data-budget=\"60.0\""), std::string::npos);
  // Seven new targets: three http, two mysql and two made by hand. Those with a defaulted interval
  // count as well.
  EXPECT_EQ(figure_after(r.body, "Altogether: <b>") - targets0, 7);
  EXPECT_NE(r.body.find("% of the global budget of 60/min)"), std::string::npos);
  // One group for the two monitors of one host, the presets unlisted.
  EXPECT_EQ(countIn(r.body, "<h3 class=\"customgroup\">"), 1);
  EXPECT_NE(r.body.find(">mine</a>"), std::string::npos);
  EXPECT_NE(r.body.find(">mine too</a>"), std::string::npos);
  // A preset is summed in its row but has no link of its own in the list of custom monitors.
  EXPECT_EQ(r.body.find(">h1</a>"), std::string::npos);
  EXPECT_EQ(r.body.find("None: everything comes from the policy."), std::string::npos);
}

TEST_F(SettingsPagesTest, CustomGroupsAreHeadedByHostOrTheSitesHost) {
  const auto w1 = host("web1");
  host("web2");
  store::Site s;
  s.Domain = "shop.test";
  auto put = store::PutSite(*st, store::Global(), s, "web2", "manual", clock.now());
  ASSERT_TRUE(put) << put.error().message();
  // No host is given, only the site, so the heading has to find web2 through the site.
  monitor("on site", "http", json{{"url", "https://shop.test/x"}}, "api", 60, 0, put->site.ID);
  monitor("on host", "ping", json{{"host", "10.0.0.1"}}, "api", 60, w1);
  // With neither host nor site the monitor falls under "no host". The three are created in the
  // reverse of the order expected on the page, so that order cannot come from creation.
  monitor("nowhere", "ping", json{{"host", "10.0.0.9"}}, "api", 60);

  auto r = page("/settings/checks");
  ASSERT_EQ(r.code, 200);
  const auto none = r.body.find("<h3 class=\"customgroup\">no host</h3>");
  const auto one = r.body.find("<h3 class=\"customgroup\"><a href=\"/hosts/web1\">web1</a></h3>");
  const auto two = r.body.find(
      "<h3 class=\"customgroup\"><a href=\"/hosts/web2\">web2</a> › <a "
      "href=\"/sites/shop.test\">shop.test</a></h3>");
  ASSERT_NE(none, std::string::npos) << r.body;
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  // Sorted by host name, the empty one first.
  EXPECT_LT(none, one);
  EXPECT_LT(one, two);
}

// ---- the duration control ----

std::string source_file(const std::string& name) {
  // Reads the template from the source tree. A file that cannot be opened yields an empty string,
  // not an error.
  std::ifstream in(std::filesystem::path(KESTRANE_SOURCE_DIR) / "templates" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(SettingsPagesTest, DurationControl) {
  // The builder gets the console's own template functions, so the control is rendered with the
  // same helpers as in the pages.
  platform::tmpl::Builder b("t", UITestPeer::funcs(*ui));
  ASSERT_TRUE(b.parse("_duration.html", source_file("_duration.html")));
  // A small wrapper that passes its whole data on to the control, which is only defined as a named
  // template.
  ASSERT_TRUE(b.parse("t.html", "{{define \"t\"}}{{template \"duration\" .}}{{end}}"));
  auto set = b.build();
  ASSERT_TRUE(set) << set.error().message();
  // A render error becomes the word "failed", which contains none of the fragments expected below.
  const auto run = [&set](const json& data) { return set->render("t", data).value_or("failed"); };

  // Ninety seconds is not among the offered choices, so "custom" is selected and its fields are
  // visible. It is no whole number of minutes either, so the unit is seconds; the field that is
  // submitted carries the total, 90.
  const std::string ninety = run(json{{"name", "interval"}, {"value", 90}, {"default", 300}});
  EXPECT_NE(ninety.find("<option value=\"custom\" selected>"), std::string::npos) << ninety;
  EXPECT_NE(ninety.find("<span class=\"durcustom\">"), std::string::npos);
  EXPECT_NE(ninety.find("class=\"durn\" min=\"1\" step=\"1\" value=\"90\""), std::string::npos);
  EXPECT_NE(ninety.find("<option value=\"1\" selected>seconds"), std::string::npos);
  EXPECT_NE(ninety.find("<option value=\"0\">Default (5m)</option>"), std::string::npos);
  EXPECT_NE(ninety.find("name=\"interval\" data-int value=\"90\""), std::string::npos);

  // Five minutes is an offered choice, so the custom fields are present but hidden.
  const std::string five = run(json{{"name", "interval"}, {"value", 300}});
  EXPECT_NE(five.find("<option value=\"300\" selected>5m</option>"), std::string::npos) << five;
  EXPECT_NE(five.find("<span class=\"durcustom\" hidden>"), std::string::npos);
  EXPECT_NE(five.find("<option value=\"custom\">"), std::string::npos);

  // Given a key instead of a name, the control writes its value as text: 86400 seconds is 24
  // hours, "1d". With nodefault the Default choice is left out.
  const std::string day =
      run(json{{"key", "checks.intervals.rdap"}, {"value", 86400}, {"nodefault", true}});
  EXPECT_NE(day.find("data-key=\"checks.intervals.rdap\" data-written value=\"1d\""),
            std::string::npos)
      << day;
  EXPECT_EQ(day.find("Default"), std::string::npos);

  // A value of 0 means "follow the default", and the label shows what that is: 300 seconds, 5m.
  const std::string dflt = run(json{{"name", "interval"}, {"value", 0}, {"default", 300}});
  EXPECT_NE(dflt.find("<option value=\"0\" selected>Default (5m)</option>"), std::string::npos);
  EXPECT_NE(dflt.find("<span class=\"durcustom\" hidden>"), std::string::npos);
}

TEST(NSText, OneSetALine) {
  EXPECT_EQ(nsText({}), "");
  // Sets keep the order they are given in, "ours" before "cloud", and the last line ends with a
  // newline too.
  EXPECT_EQ(nsText({{"ours", {"ns1.a.test", "ns2.a.test"}}, {"cloud", {"x.test"}}}),
            "ours: ns1.a.test, ns2.a.test\ncloud: x.test\n");
}

}  // namespace
}  // namespace kestrane::ui::testing
