// The alerting settings pages over a real store: the alerting page with its channels and the
// rules that depart from the default, the channel form's guards, and "My alerts" with the
// subscription rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/access/users.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using support::scope_of;

// Seeds a store through small helpers, fetches pages with a session's cookie and compares exact
// pieces of the returned HTML. The helpers that put channels, hosts and sites return the new ids,
// which rules, subscriptions and expected texts then refer to, so the rows pointed at are made
// first. Purging or archiving a row afterwards shows how a page names something that is no longer
// there. Channels made by the helper carry this text and a /w4b address in their configuration, so
// finding either in a body means the configuration reached the page.
constexpr const char* kHookSecret = "w4b-hook-secret";

class AlertingPagesTest : public AdminUITest {
 protected:
  // The owner goes both into the row and into the put call; 0 is used for channels that belong to
  // no user. A gtest ASSERT cannot be used in a function that returns a value, so a failed put is
  // recorded with EXPECT and the helper returns 0.
  std::int64_t channel(const std::string& name, std::int64_t ownerUser = 0) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    // The stored configuration as the page must never show it.
    c.Config =
        std::string("{\"url\":\"http://127.0.0.2:9090/w4b\",\"secret\":\"") + kHookSecret + "\"}";
    c.Enabled = true;
    c.OwnerUser = ownerUser;
    // A single entry, which the alerting page shows as "critical 4".
    c.Urgency = {{"critical", 4}};
    auto put = store::PutChannel(*st, store::Global(), ownerUser, c, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }
  std::int64_t hostNamed(const std::string& name) {
    store::Host h;
    h.Name = name;
    auto put = store::PutHost(*st, store::Global(), h, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host.ID : 0;
  }
  // With a host name in "on" the site is put on that host as "manual"; without one both arguments
  // are empty and the site belongs to no host. The placement decides whether a viewer limited to
  // hosts can see the site.
  std::int64_t siteNamed(const std::string& domain, const std::string& on = "") {
    store::Site s;
    s.Domain = domain;
    auto put = store::PutSite(*st, store::Global(), s, on, on.empty() ? "" : "manual", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  // A ref of 0 goes with the kind "all", and a channel of 0 stands for the subscriber's own email.
  // ASSERT is possible here because the helper returns void, but it leaves only the helper, so the
  // calling test runs on after a failure.
  void subscribe(std::int64_t user, const std::string& kind, std::int64_t ref,
                 std::int64_t channelID, const std::string& floor) {
    store::Subscription s;
    s.User = user;
    s.SubjectKind = kind;
    s.SubjectRef = ref;
    s.Channel = channelID;
    s.MinSeverity = floor;
    auto added = store::AddSubscription(*st, s, clock.now());
    ASSERT_TRUE(added) << added.error().message();
  }
  // The second argument is the Cookie header's value, such as the fixture's cookie or the result
  // of session(), not a user name.
  Reply as(const std::string& target, const std::string& who) {
    return get(target, {{"Cookie", who}});
  }
};

// A missing list and an empty one mean different things: the first inherits and gives an empty
// text, the second gives "nowhere". Names follow the order of the list, so {2, 1} reads "pager,
// ops", and an id without a channel is printed as its number, as in "#99".
TEST(ChannelNames, InheritNowhereAndMissingIds) {
  store::Channel ops;
  ops.ID = 1;
  ops.Name = "ops";
  store::Channel pager;
  pager.ID = 2;
  pager.Name = "pager";
  const std::vector<store::Channel> chans{ops, pager};
  const struct {
    std::optional<std::vector<std::int64_t>> list;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {std::vector<std::int64_t>{}, "nowhere"},
      {std::vector<std::int64_t>{2, 1}, "pager, ops"},
      {std::vector<std::int64_t>{1, 99}, "ops, #99"},
  };
  for (const auto& c : cases) EXPECT_EQ(channelNames(chans, c.list), c.want) << c.want;
}

TEST_F(AlertingPagesTest, DefaultPageWithNoRuleAndTheUrgencyDefaults) {
  const Reply page = as("/channels", cookie);
  ASSERT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("<h1>Alerting</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("Nothing departs from the default."), std::string::npos);
  EXPECT_NE(page.body.find("No channel yet: alerts go nowhere."), std::string::npos);
  EXPECT_NE(page.body.find("id=\"settings-form\""), std::string::npos);

  const Reply form = as("/channels/new", cookie);
  ASSERT_EQ(form.code, 200);
  for (const char* kind : {"discord", "matrix", "mattermost", "ntfy", "email", "webhook"}) {
    EXPECT_NE(form.body.find("<option value=\"" + std::string(kind) + "\""), std::string::npos)
        << kind;
  }
  std::vector<std::string> defaults;
  // Walks through the occurrences of "default (" in page order. The search resumes one character
  // after the last match, so the same one is not found again.
  for (auto at = form.body.find("default ("); at != std::string::npos;
       at = form.body.find("default (", at + 1)) {
    // The text "default (" is nine characters long, so this takes the single character after the
    // bracket. A default of two digits would be cut to its first.
    defaults.push_back(form.body.substr(at + 9, 1));
  }
  // Comparing the whole vector fixes the number of defaults and their order as well as their
  // values.
  EXPECT_EQ(defaults, (std::vector<std::string>{"5", "3", "2", "5"}));
  EXPECT_NE(form.body.find("data-names=\"Discord|Matrix|Mattermost|Ntfy|Email|Webhook\""),
            std::string::npos);
}

TEST_F(AlertingPagesTest, RulesAreNamedLinkedOrLeftAsTheirKind) {
  // The rules cover the three states of a channel list: named channels, an empty list that sends
  // nowhere, and nullopt that inherits.
  const std::int64_t ops = channel("ops");
  const std::int64_t gone = hostNamed("gone.example");
  const std::int64_t web1 = hostNamed("web1");
  const std::int64_t site = siteNamed("shop.test");
  rule("global", 0, std::vector<std::int64_t>{ops});
  rule("site", site, std::vector<std::int64_t>{});
  // No channel has the id 999, so the page has to print "#999" beside the known name. The raised
  // importance for "all" appears as "everything +".
  rule("host", web1, std::vector<std::int64_t>{ops, 999}, {{"all", 1}});
  rule("host", gone, std::nullopt, {{"core", -1}});
  rule("group", 4242, std::vector<std::int64_t>{ops});
  // The host is purged after its rule was stored. The rule stays behind, and the page can then
  // show only its kind.
  ASSERT_TRUE(store::PurgeHost(*st, store::Global(), "gone.example"));

  const std::string body = as("/channels", cookie).body;
  EXPECT_EQ(body.find("Nothing departs from the default."), std::string::npos);
  // The default row names the global rule's channels.
  EXPECT_NE(body.find("<td>Everything, by default</td><td>ops</td>"), std::string::npos) << body;
  // A site rule: its kind, no link, nowhere.
  EXPECT_NE(body.find("<td>site <small class=\"dim\">site</small></td>\n      <td>nowhere</td>"),
            std::string::npos);
  // A host that still exists is linked by its name, not by its id.
  EXPECT_NE(body.find("<a href=\"/hosts/web1?tab=settings\">web1</a>"), std::string::npos);
  EXPECT_NE(body.find("<td>ops, #999</td>"), std::string::npos);
  EXPECT_NE(body.find("everything +"), std::string::npos);
  // A host that is gone: no link, and the rule inherits its channels.
  EXPECT_NE(body.find("<td>host <small class=\"dim\">host</small></td>\n      <td>inherited</td>"),
            std::string::npos);
  EXPECT_NE(body.find("<a href=\"/settings/groups\">group</a>"), std::string::npos);
  // The channel: its loudness, never its configuration.
  EXPECT_NE(body.find("critical 4</span>"), std::string::npos);
  EXPECT_EQ(body.find(kHookSecret), std::string::npos);
  // The path of the configured address is searched for separately, since a page could hide the
  // secret and still print the address.
  EXPECT_EQ(body.find("/w4b"), std::string::npos);
  // The form is addressed by the channel's name, and it must keep the stored configuration back
  // just as the list does.
  const Reply form = as("/channels/ops", cookie);
  ASSERT_EQ(form.code, 200);
  EXPECT_NE(form.body.find("Edit ops"), std::string::npos);
  EXPECT_EQ(form.body.find(kHookSecret), std::string::npos);
  EXPECT_EQ(form.body.find("/w4b"), std::string::npos);
}

// The operator's channels grow with the customers and their people: the page lists them a
// page at a time by owner and name, the "older" link reaching the rest, and a rule still names
// a channel that is on another page.
TEST_F(AlertingPagesTest, ChannelsComeAPageAtATimeAndRulesNameEveryChannel) {
  std::vector<std::string> names;
  std::vector<std::int64_t> ids;
  // A page holds 100 channels, so 130 give one full page and a second of 30.
  for (int i = 0; i < 130; ++i) {
    char name[16];
    // Zero padding makes the order by name equal to the order of creation; without it "ch-10"
    // would sort before "ch-2" and the slices of names below would not match.
    std::snprintf(name, sizeof name, "ch-%03d", i);
    names.emplace_back(name);
    ids.push_back(channel(name));
  }
  // One channel is from the second page and one from the first, listed with the later one in
  // front, so the rule's text must keep the rule's order and not depend on the channels listed.
  rule("global", 0, std::vector<std::int64_t>{ids[120], ids[3]});
  // The channel names a page lists, in order, and its "older" cursor ("" when it is the last).
  const std::regex row(R"re(<td><a href="/channels/([^"]+)" data-peek)re");
  // At least one digit is required, so the empty data-pg of the last page does not match and the
  // cursor comes back as "".
  const std::regex link(R"re(data-pg="(\d+)">older)re");
  auto listed = [&](const std::string& body) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) {
      out.push_back((*it)[1].str());
    }
    // The match refers into the body instead of copying it, so the cursor is turned into a string
    // before the lambda returns.
    std::smatch older;
    std::regex_search(body, older, link);
    return std::make_pair(out, older.empty() ? std::string() : older[1].str());
  };

  const Reply first = as("/channels", cookie);
  ASSERT_EQ(first.code, 200);
  const auto [one, cursor] = listed(first.body);
  EXPECT_EQ(one, std::vector<std::string>(names.begin(), names.begin() + 100));
  // The cursor is the id of the last row shown, index 99, and the next page begins with the row
  // after it.
  EXPECT_EQ(cursor, std::to_string(ids[99]));
  EXPECT_NE(first.body.find("<td>Everything, by default</td><td>ch-120, ch-003</td>"),
            std::string::npos);

  // These headers ask for the "channels" region alone, as a live update of the page would.
  const Reply second =
      get("/channels?before=" + cursor,
          {{"Cookie", cookie}, {"X-Requested-With", "fetch"}, {"X-Live-Regions", "channels"}});
  ASSERT_EQ(second.code, 200);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // answer begins with the region and not with a whole page.
  EXPECT_EQ(second.body.rfind("<div data-live-region=\"channels\">", 0), 0u) << second.body;
  const auto [two, after] = listed(second.body);
  EXPECT_EQ(two, std::vector<std::string>(names.begin() + 100, names.end()));
  EXPECT_EQ(after, "");
  EXPECT_NE(second.body.find("data-pg=\"\""), std::string::npos);
}

// A read-only user gets 403 even for "x", a name that no channel has, so the refusal does not tell
// whether a channel exists. A customer's user may open the form for a new channel or for their
// own, while the operator's "ops" answers 404 just like an unknown name. Names are matched by
// case, so "Ops" is not "ops".
TEST_F(AlertingPagesTest, ChannelFormGuards) {
  channel("ops");
  store::Customer c;
  c.Name = "Acme";
  const std::int64_t acme = store::CreateCustomer(*st, store::Global(), c, clock.now())->ID;
  const store::User cust = account("cust", scope_of("customer", {acme}, false));
  channel("mine", cust.ID);
  const std::string reader = session(account("ro", support::read_only_global()));
  const std::string customer = session(cust);
  const struct {
    std::string target, who;
    int code;
    std::string body;
  } cases[] = {
      {"/channels/x", reader, 403, "read-only\n"},
      {"/channels/new", reader, 403, "read-only\n"},
      {"/channels/nope", cookie, 404, "404 page not found\n"},
      {"/channels/Ops", cookie, 404, "404 page not found\n"},
      {"/channels/ops", customer, 404, "404 page not found\n"},
      {"/channels/mine", customer, 200, ""},
      {"/channels/new", customer, 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    const Reply got = as(k.target, k.who);
    EXPECT_EQ(got.code, k.code);
    // An empty expected body means that only the status is compared, as for the forms that open.
    if (!k.body.empty()) {
      EXPECT_EQ(got.body, k.body);
    }
  }
}

TEST_F(AlertingPagesTest, MyAlertsNamesSubscriptionsWithinTheViewersScope) {
  const std::int64_t web1 = hostNamed("web1");
  const std::int64_t gone = hostNamed("old.example");
  // This site is on web1, which is in the viewer's scope, so it may be named; the next one is on
  // no host and may not.
  const std::int64_t inScope = siteNamed("mine.test", "web1");
  const std::int64_t outside = siteNamed("other.test");
  // The scope is built from the ids while both hosts exist, so it still contains the purged host's
  // id later on.
  const store::User viewer = account("hv", scope_of("host", {web1, gone}, false));
  ASSERT_TRUE(store::SetEmail(*st, viewer.ID, "hv@example.test"));
  const std::int64_t mine = channel("phone", viewer.ID);
  const std::int64_t dropped = channel("old phone", viewer.ID);
  // The channel is archived before a subscription points at it, and the row must then say "a
  // removed channel" instead of the old name.
  ASSERT_TRUE(store::ArchiveUserChannel(*st, viewer.ID, dropped, clock.now()));
  subscribe(viewer.ID, "host", gone, mine, "down");
  subscribe(viewer.ID, "site", inScope, dropped, "critical");
  subscribe(viewer.ID, "site", outside, 0, "info");
  subscribe(viewer.ID, "all", 0, 0, "warning");
  // Purging after subscribing leaves the subscription with an id that no longer has a host, which
  // the page shows as "#" and the number.
  ASSERT_TRUE(store::PurgeHost(*st, store::Global(), "old.example"));

  // The page reads the address as it is now, not as the session had it.
  const std::string hv = session(viewer);
  ASSERT_TRUE(store::SetEmail(*st, viewer.ID, "new@example.test"));
  const Reply page = as("/channels", hv);
  ASSERT_EQ(page.code, 200);
  const std::string& body = page.body;
  EXPECT_NE(body.find("<h1>My alerts</h1>"), std::string::npos);
  const std::string g = std::to_string(gone), o = std::to_string(outside);
  // The four floors become words: "down" is outages only, "critical" critical only, "info"
  // everything with notices, and "warning" warnings and worse. The plain literals are wrapped in
  // std::string because the loop's braced list needs elements of one type.
  for (const std::string& row : {
           "<td>#" + g + "</td><td>phone (webhook)</td><td>outages only</td>",
           std::string("<td>mine.test</td><td>a removed channel</td><td>critical only</td>"),
           // Mend: a site outside the viewer's scope is not named on their own page.
           "<td>#" + o + "</td><td>my email (new@example.test)</td>" +
               "<td>everything, notices included</td>",
           std::string("<td>everything I see</td><td>my email (new@example.test)</td>"
                       "<td>warnings and worse</td>"),
       }) {
    EXPECT_NE(body.find(row), std::string::npos) << row;
  }
  EXPECT_EQ(body.find("other.test"), std::string::npos);
  EXPECT_EQ(body.find(kHookSecret), std::string::npos);

  // The manager's account page names it through the wider lookup.
  const std::string accountPage = as("/access/users/" + std::to_string(viewer.ID), cookie).body;
  EXPECT_NE(accountPage.find("other.test → my email (new@example.test)"), std::string::npos)
      << accountPage;
}

}  // namespace
}  // namespace kestrane::ui::testing
