// Every alerting administration route against every kind of actor, as tokens and as console
// sessions: nothing of another customer's channels or windows, of another account's
// subscriptions, or of any channel configuration leaves, and nothing of them changes.
#include "api/alerting_admin_fixture.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/alerting/windows.hpp"

namespace kestrane::api::testing {
namespace {

// Sets up two customers with a host, a site and a channel each, plus another account's private
// channel, windows and a subscription, then sends one shared list of requests as different actors.
// SetUp plants recognisable marker texts in those records. requests() builds the calls from the
// ids SetUp stored, and expectUntouched() rereads the store with global scope to prove that
// nothing moved. Scoped actors must neither see the markers nor succeed in a write; administrators
// must see the records but no channel configuration.
class AlertingScopeMatrix : public AlertAdminTest {
 protected:
  void SetUp() override {
    AlertAdminTest::SetUp();
    // A fatal failure in the base SetUp only returns from that method, so it has to be checked
    // before the store is used here.
    if (HasFatalFailure()) return;
    acme = customer("acme");
    rival = customer("rival");
    hostA = hostID("host-a");
    hostB = hostID("host-b");
    siteA = placed("a.example", "host-a", acme);
    siteB = placed("b.example", "host-b", rival);
    // Each configuration carries a secret starting with SECRET, so a single search of a reply
    // catches a leak from whichever channel it came.
    channel("ops-chan", R"({"url":"http://127.0.0.2:9/o","secret":"SECRET-ops"})");
    channel("a-chan", R"({"url":"http://127.0.0.2:9/a","secret":"SECRET-a"})", acme);
    bChan = channel("b-chan", R"({"url":"http://127.0.0.2:9/b","secret":"SECRET-b"})", rival).ID;
    other = account("other", scope_of("customer", {rival}, true), "other@example.org");
    // This channel belongs to an account and not to a customer, so the account has to exist first
    // for its id.
    channel("p-chan", R"({"url":"http://127.0.0.2:9/p","secret":"SECRET-p"})", 0, other.id);
    // The order matters: requests() takes the first id, the rival customer's window, as the one to
    // edit and delete. The shared title lets one search find them all.
    for (const auto& [kind, ref] : std::vector<std::pair<std::string, std::int64_t>>{
             {"customer", rival}, {"host", hostB}, {"site", siteB}, {"all", 0}}) {
      store::MaintenanceWindow w;
      w.ScopeKind = kind;
      w.ScopeRef = ref;
      w.To = now + std::chrono::hours(1);
      w.Title = "hidden-window";
      auto made = store::DeclareWindow(*st, store::Global(), w, now);
      ASSERT_TRUE(made) << made.error().message();
      hiddenWindows.push_back(made->ID);
    }
    store::Subscription sub;
    sub.User = other.id;
    sub.SubjectKind = "all";
    auto made = store::AddSubscription(*st, sub, now);
    ASSERT_TRUE(made);
    otherSub = made->ID;
  }

  std::int64_t placed(const std::string& domain, const std::string& host, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, host, "manual", now);
    // The check is not fatal because a method that returns a value cannot use ASSERT; a failure
    // yields id 0.
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }

  // Every route of these families, each with a body that would change something if allowed.
  std::vector<std::array<std::string, 3>> requests() const {
    const std::string bw = "/windows/" + std::to_string(hiddenWindows[0]);
    // The list is built on each call, since the paths and bodies contain ids that exist only after
    // SetUp.
    return {
        {"GET", "/channels", ""},
        {"GET", "/channels?archived=1", ""},
        {"PUT", "/channels/b-chan", R"({"enabled":false,"rename":"mine"})"},
        {"PUT", "/channels/p-chan", R"({"enabled":false})"},
        {"DELETE", "/channels/b-chan", ""},
        {"POST", "/channels/b-chan/test", ""},
        {"DELETE", "/channels/p-chan", ""},
        {"GET", "/windows", ""},
        {"GET", "/windows?open=1", ""},
        {"PUT", bw, R"({"note":"taken"})"},
        {"DELETE", bw, ""},
        {"POST", "/windows", R"({"site":"b.example","duration":"1h"})"},
        {"POST", "/windows", R"({"host":"host-b","duration":"1h"})"},
        {"POST", "/windows", R"({"customer":)" + std::to_string(rival) + R"(,"duration":"1h"})"},
        {"POST", "/windows", R"({"all":true,"duration":"1h"})"},
        {"GET", "/schedule", ""},
        {"GET", "/subscriptions", ""},
        {"GET", "/subscriptions?user=" + std::to_string(other.id), ""},
        {"POST", "/subscriptions", R"({"subject_kind":"site","site":"b.example","channel":0})"},
        {"DELETE", "/subscriptions/" + std::to_string(otherSub), ""},
        {"GET", "/alerting", ""},
        {"PUT", "/alerting/global/x", R"({"channels":[)" + std::to_string(bChan) + "]}"},
        {"DELETE", "/alerting/global/x", ""},
    };
  }

  // Nothing of the rival's, of the other account's or of any configuration went out or changed.
  void expectUntouched() {
    // Reading with global scope keeps the check independent of the scope rules under test.
    auto b = store::ChannelByID(*st, store::Global(), bChan);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Name, "b-chan");
    EXPECT_TRUE(b->Enabled);
    EXPECT_TRUE(base::is_zero(b->Archived));
    // An unset test time shows that the refused POST to the channel's test route left no trace.
    EXPECT_TRUE(base::is_zero(b->LastTest));
    auto own = store::ChannelsOfUser(*st, other.id);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    // The private configuration must still open with the fixture's key and hold its original text.
    EXPECT_NE(openedConfig((*own)[0].ID).find("SECRET-p"), std::string::npos);
    auto open = store::Windows(*st, store::Global(), false, now);
    ASSERT_TRUE(open);
    // A deleted or retitled window lowers the count, and the note check catches the edit that
    // would write "taken".
    std::size_t hidden = 0;
    for (const auto& w : *open) {
      if (w.Title == "hidden-window") {
        ++hidden;
        EXPECT_TRUE(w.Note.empty());
      }
    }
    EXPECT_EQ(hidden, hiddenWindows.size());
    auto subs = store::Subscriptions(*st, other.id);
    ASSERT_TRUE(subs);
    // Exactly one remains: a successful delete by someone else would leave none.
    EXPECT_EQ(subs->size(), 1u);
    auto rules = store::AlertRules(*st, store::Global());
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->empty());
  }

  std::int64_t acme = 0, rival = 0, hostA = 0, hostB = 0, siteA = 0, siteB = 0, bChan = 0;
  std::int64_t otherSub = 0;
  Account other;
  std::vector<std::int64_t> hiddenWindows;
};

TEST_F(AlertingScopeMatrix, ScopedActorsSeeAndChangeNothingOfOthers) {
  struct Actor {
    std::string label;
    store::Scope scope;
  };
  // The scopes all allow writing, so a refused write is due to whose record it is.
  const std::vector<Actor> actors = {
      {"customer", scope_of("customer", {acme}, true)},
      {"host", scope_of("host", {hostA}, true)},
      {"site", scope_of("site", {siteA}, true)},
  };
  int n = 0;
  for (const auto& actor : actors) {
    const std::string tok = token(actor.scope, actor.label);
    // The counter keeps the logins distinct, and the address differs from the one searched for as
    // a leak.
    const Account person = account("p" + std::to_string(n++), actor.scope, "p@example.org");
    for (const auto& [method, path, body] : requests()) {
      SCOPED_TRACE(actor.label + " " + method + " " + path);
      for (const Reply& r : {ask(tok, method, path, body), as(person, method, path, body)}) {
        // Without this a crash answered with 500 would pass the later check that writes are not
        // 2xx.
        EXPECT_LT(r.code, 500) << r.body;
        // "a-chan" is left out on purpose, because the customer actor owns it and may see it.
        for (const char* leak :
             {"SECRET", "b-chan", "p-chan", "ops-chan", "hidden-window", "other@example.org"}) {
          EXPECT_EQ(r.body.find(leak), std::string::npos) << leak << " in " << r.body;
        }
        if (method != "GET") {
          // Integer division keeps the status class: 403 / 100 is 4, while 200 or 204 would give
          // 2.
          EXPECT_NE(r.code / 100, 2) << r.body;
        }
      }
      // Checked after each request, so a change is reported under the trace of the request that
      // caused it.
      expectUntouched();
    }
    // What the scope does own stays reachable.
    EXPECT_EQ(ask(tok, "GET", "/channels").code, 200);
  }
  // The customer scope sees its own customer's channel, the person only their own.
  EXPECT_NE(ask(token(scope_of("customer", {acme}, true)), "GET", "/channels").body.find("a-chan"),
            std::string::npos);
}

TEST_F(AlertingScopeMatrix, AdministratorsSeeEverythingButNeverAConfiguration) {
  const Account rw = account("root", store::Global(), "root@example.org");
  const Account ro = account("viewer", scope_of("global", {}, false), "viewer@example.org");
  for (const auto& [method, path, body] : requests()) {
    // Only reads are sent here; the writes in the list would succeed for the administrators who
    // may write, and disturb the records.
    if (method != "GET") continue;
    SCOPED_TRACE(method + " " + path);
    for (const Reply& r : {as_admin(method, path), ask(reader, method, path), as(rw, method, path),
                           as(ro, method, path)}) {
      EXPECT_EQ(r.code, 200) << r.body;
      EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
    }
  }
  // The fixture's records are there to be hidden: an administrator's lists hold them.
  Reply r = as(ro, "GET", "/channels");
  // These checks give the scoped test its meaning: the markers do appear for someone entitled to
  // them, so their absence there is due to scope.
  EXPECT_NE(r.body.find("b-chan"), std::string::npos);
  EXPECT_NE(r.body.find("p-chan"), std::string::npos);
  EXPECT_NE(ask(reader, "GET", "/windows").body.find("hidden-window"), std::string::npos);
  EXPECT_EQ(as_admin("GET", "/subscriptions?user=" + std::to_string(other.id))
                .value()["subscriptions"]
                .size(),
            1u);
  // Read-only administrators change nothing.
  for (const auto& [method, path, body] : requests()) {
    // Subscription writes are left out, so this loop makes no claim about them.
    if (method == "GET" || path.starts_with("/subscriptions")) continue;
    SCOPED_TRACE(method + " " + path);
    for (const Reply& r : {ask(reader, method, path, body), as(ro, method, path, body)}) {
      EXPECT_EQ(r.code, 403) << r.body;
    }
  }
  expectUntouched();
}

}  // namespace
}  // namespace kestrane::api::testing
