// Who is told of an outage, recipient by recipient: each kind of recipient a check's alerts
// reach (the operators' channel, a customer's, a customer's person's own, a subscription
// through a channel and by mail), judged against a customer's maintenance window over the
// outage's opening, reminders and end; the delivery threads shared by customer tree; and a
// stop that ends within its drain, mail included.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/fixture.hpp"
#include "engine/impl.hpp"
#include "peers/http_receiver.hpp"
#include "peers/smtp_peer.hpp"
#include "platform/net/socket.hpp"
#include "secrets/key.hpp"
#include "store/access/users.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/sites.hpp"
#include "support/scope.hpp"

namespace kestrane::engine::testing {
namespace {

using support::scope_of;

// Two customers watch one URL (alpha's "a1" on alder.test, beta's "b1" on birch.test), each
// with a check of its own; alpha alone watches another ("a2"). alpha's monitors route to the
// operators' channel, to alpha's own and to the channel alpha's person Alice made herself; beta's
// to beta's. Anna, alpha's too, subscribes to everything through her own channel, and Amy by mail.
class Recipients : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto k = secrets::New(std::string(32, 'k'));
    ASSERT_TRUE(k);
    key = std::make_shared<secrets::Key>(*k);
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
    eng->Now = [this] { return now(); };
    cfg.mail.smtp = "127.0.0.2:" + std::to_string(relay.port());
    cfg.mail.from = "kestrane@example.test";
    carryTo(rx);
    alpha = customer("alpha");
    beta = customer("beta");
    host("web-a", {});
    host("web-b", {});
    const auto alder = ownedSite("alder.test", alpha, "web-a");
    const auto birch = ownedSite("birch.test", beta, "web-b");
    a1 = ownedMonitor("a1", alpha, alder, "https://alder.test/");
    b1 = ownedMonitor("b1", beta, birch, "https://alder.test/");
    a2 = ownedMonitor("a2", alpha, alder, "https://alder.test/shop");
    const std::int64_t alice = person("alice", "");
    const std::int64_t anna = person("anna", "");
    const std::int64_t amy = person("amy", "amy@example.test");
    const std::vector<std::int64_t> alphas = {channel("ops", "/ops"),
                                              channel("customer", "/customer", alpha),
                                              channel("person", "/person", 0, alice)};
    route(a1.ID, alphas);
    route(a2.ID, alphas);
    route(b1.ID, {channel("other", "/other", beta)});
    ASSERT_TRUE(store::AddSubscription(
        *st, {.User = anna, .SubjectKind = "all", .Channel = channel("sub", "/sub", 0, anna)},
        now()));
    ASSERT_TRUE(store::AddSubscription(*st, {.User = amy, .SubjectKind = "all"}, now()));
    eng->InvalidateRules();
  }

  // A person of alpha's.
  std::int64_t person(const std::string& login, const std::string& email) {
    auto made = store::CreateUser(
        *st, store::Global(),
        store::User{.Login = login, .Scope = scope_of("customer", {alpha}), .Email = email}, "x",
        now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  // A webhook at the receiver's path, under a public address the dialer carries there.
  std::int64_t channel(const std::string& name, const std::string& path, std::int64_t owner = 0,
                       std::int64_t user = 0, const std::string& url = "") {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Owner = owner;
    c.OwnerUser = user;
    c.Config = *key->Seal(json{{"url", url.empty() ? publicURL(rx, path) : url}}.dump());
    auto put = store::PutChannel(*st, store::Global(), user, c, now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }
  void route(std::int64_t monitor, std::vector<std::int64_t> channels) {
    ASSERT_TRUE(store::PutAlertRule(
        *st, store::Global(),
        {.ScopeKind = "monitor", .ScopeRef = monitor, .Channels = std::move(channels)}, now()));
  }

  // The monitor's check with a confirmed critical incident.
  planned check(const store::Monitor& m) {
    EXPECT_TRUE(core().load());
    auto p = core().entry(m.Target);
    EXPECT_TRUE(p);
    auto inc =
        store::OpenIncident(*st, m.Target, now() - 90s, "critical", "http", "HTTP 500", "outage");
    EXPECT_TRUE(inc);
    EXPECT_TRUE(store::ConfirmIncident(*st, inc->ID, now(), 0));
    p->Incident = inc->ID;
    return *p;
  }
  // The opening as settling raises it: held from everyone when a window holds the check for
  // the operator's side, else dispatched recipient by recipient.
  void confirm(const planned& p) {
    if (auto w = core().heldBy(p, now())) {
      ASSERT_TRUE(store::AddAlert(*st, {.TS = now(),
                                        .Incident = p.Incident,
                                        .Kind = "open",
                                        .Outcome = "held",
                                        .Detail = "maintenance window #" + std::to_string(w->ID)}));
      return;
    }
    core().alert(p, "open", "HTTP 500", now());
  }
  // The end as recovery raises it.
  void recover(const planned& p) {
    ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
    if (!core().holdsRecovery(p, p.Incident, now())) core().alert(p, "recovery", "", now());
  }

  std::vector<store::Alert> records(std::int64_t incident) {
    return store::Alerts(*st, store::Global(), incident).value_or(std::vector<store::Alert>{});
  }

  // What each recipient was told, in order: "open", "released" (an opening sent when a window
  // ended), "reminder" or "recovery".
  static std::string told(const std::string& text) {
    if (text.starts_with("STILL DOWN ")) return "reminder";
    if (text.starts_with("UP ")) return "recovery";
    if (text.starts_with("CHANGED ")) return "changed";
    if (text.starts_with("DOWN ")) {
      return text.find("still down after the maintenance window") != std::string::npos ? "released"
                                                                                       : "open";
    }
    return "?" + text.substr(0, 20);
  }
  std::map<std::string, std::vector<std::string>> heard() {
    // The relay files a conversation when it ends, a moment after the sender has its answer.
    EXPECT_TRUE(eventually([&] { return std::ssize(relay.sessions()) >= relay.greeted(); }));
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : rx.requests()) {
      out[r.target].push_back(told(json::parse(r.body)["text"].get<std::string>()));
    }
    for (const auto& s : relay.delivered()) {
      const auto at = s.data.find("Subject: ");
      const auto body = s.data.find("\r\n\r\n");
      if (at == std::string::npos || body == std::string::npos) continue;
      const std::string subject = s.data.substr(at + 9, s.data.find("\r\n", at) - at - 9);
      std::string text = subject + s.data.substr(body);
      out["mail"].push_back(told(text));
    }
    return out;
  }

  std::shared_ptr<secrets::Key> key;
  peers::HttpReceiver rx;
  peers::SmtpPeer relay{peers::SmtpOptions{.offer_starttls = false}};
  std::int64_t alpha = 0, beta = 0;
  store::Monitor a1, b1, a2;
};

TEST_F(Recipients, EachIsToldPerTheWindowsThatHoldItWhereTheOpeningWouldBe) {
  using Told = std::vector<std::string>;
  const Told all = {"open", "reminder", "recovery"};
  struct Window {
    base::Duration from, to;  // from the opening
    std::vector<std::int64_t> declarers;
  };
  struct Case {
    std::string name;
    std::optional<Window> window;  // alpha's, over alpha
    Told alphas;                   // what alpha's recipients are told
  };
  const std::vector<Case> cases = {
      {"no window", std::nullopt, all},
      {"a window before the opening", Window{-1h, 2h, {alpha}}, {}},
      // Declared to work on the outage: the reminder waits, the end goes to who heard.
      {"a window begun mid-outage", Window{20min, 2h, {alpha}}, {"open", "recovery"}},
      // The opening it held goes out when it ends, then the rest as usual.
      {"a window ended mid-outage",
       Window{-1h, 30min, {alpha}},
       {"released", "reminder", "recovery"}},
      // A reseller's scope for beta and alpha speaks for alpha over alpha's things.
      {"a window of a two-customer scope", Window{-1h, 2h, {beta, alpha}}, {}},
  };
  struct Recipient {
    std::string name, at;
  };
  const std::vector<Recipient> alphas = {{"alpha's channel", "/customer"},
                                         {"alpha's person's channel", "/person"},
                                         {"a subscription by channel", "/sub"},
                                         {"a subscription by mail", "mail"}};
  const base::Context ctx = base::Context::background();
  for (const bool besideBeta : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(
          std::string(besideBeta ? "beside beta's check of the URL, " : "alpha's own check, ") +
          c.name);
      advance(6h);
      const auto before = heard();
      const base::Time t0 = now();
      std::int64_t window = 0;
      if (c.window) {
        store::MaintenanceWindow w{.ScopeKind = "customer",
                                   .ScopeRef = alpha,
                                   .From = t0 + c.window->from,
                                   .To = t0 + c.window->to,
                                   .DeclaredBy = "alpha's admin"};
        auto d = store::DeclareWindow(*st, scope_of("customer", c.window->declarers), w, t0);
        ASSERT_TRUE(d) << d.error().message();
        window = d->ID;
      }
      planned p = check(besideBeta ? a1 : a2);
      confirm(p);
      core().waitDeliveries();
      set_now(t0 + 31min);
      core().releaseHeld(ctx, now());
      core().waitDeliveries();
      set_now(t0 + 40min);
      core().alert(p, "reminder", "HTTP 500", now());
      core().waitDeliveries();
      set_now(t0 + 50min);
      recover(p);
      core().waitDeliveries();
      if (window != 0) {
        ASSERT_TRUE(store::CloseWindow(*st, store::Global(), window, now()));
      }

      auto after = heard();
      const auto news = [&](const std::string& at) {
        Told out(after[at].begin() +
                     static_cast<std::ptrdiff_t>(before.count(at) != 0 ? before.at(at).size() : 0),
                 after[at].end());
        return out;
      };
      // Beta's monitor of the same URL has a check of its own: alpha's outage, and alpha's
      // window over it, are alpha's alone, for every recipient on alpha's side.
      for (const Recipient& r : alphas) EXPECT_EQ(news(r.at), c.alphas) << r.name;
      // alpha's window speaks for alpha's side alone: never for the operators' channel.
      EXPECT_EQ(news("/ops"), all) << "the operators' channel";
      EXPECT_EQ(news("/other"), Told{}) << "beta's channel";
      // Once the window is over, no opening still waits for it.
      if (c.window && c.window->to < 31min) {
        for (const auto& a : records(p.Incident)) {
          EXPECT_NE(a.Outcome, "held") << a.Channel << " " << a.Detail;
        }
      }
    }
  }
}

// A person's channel hears for its person's customer: the operators' acknowledgement is named
// to the operators' channel alone.
TEST_F(Recipients, APersonsChannelIsNotToldWhoOfTheOperatorsAcknowledged) {
  planned p = check(a1);
  core().alert(p, "open", "HTTP 500", now());
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), p.Incident, "oscar", "on it", now()));
  core().alert(p, "changed", "HTTP 502", now());
  core().waitDeliveries();
  const auto last = [&](const std::string& at) {
    std::string text;
    for (const auto& r : rx.requests()) {
      if (r.target == at) text = json::parse(r.body)["text"].get<std::string>();
    }
    return text;
  };
  EXPECT_NE(last("/ops").find("Acknowledged by: oscar"), std::string::npos) << last("/ops");
  for (const char* at : {"/customer", "/person", "/sub"}) {
    EXPECT_TRUE(last(at).starts_with("CHANGED ")) << at << ": " << last(at);
    EXPECT_EQ(last(at).find("oscar"), std::string::npos) << at << ": " << last(at);
  }
}

// A held opening whose channel was archived while the window ran is released once, not tried
// again every minute for the rest of the outage. The check is the operators' own, on alpha's
// site, so alpha's window holds alpha's side of it and not the whole check; the operators'
// monitor of the same URL on a site of their own is another check.
TEST_F(Recipients, AHeldOpeningOfAChannelGoneSinceIsReleasedOnce) {
  const std::int64_t gone = channel("gone", "/gone", alpha);
  const store::Monitor ops = ownedMonitor("ops", 0, a1.Site, "https://alder.test/");
  const std::int64_t opsSite = ownedSite("ops.test", 0, "web-a");
  const store::Monitor ops2 = ownedMonitor("ops2", 0, opsSite, "https://alder.test/");
  ASSERT_NE(ops.Target, a1.Target);
  ASSERT_NE(ops2.Target, ops.Target);
  route(ops.ID, {gone});
  eng->InvalidateRules();
  const base::Time t0 = now();
  store::MaintenanceWindow w{
      .ScopeKind = "customer", .ScopeRef = alpha, .From = t0 - 1h, .To = t0 + 30min};
  ASSERT_TRUE(store::DeclareWindow(*st, scope_of("customer", {alpha}), w, t0));
  planned p = check(ops);
  confirm(p);
  core().waitDeliveries();
  // Held from the archived channel, and from alpha's subscribers.
  int held = 0;
  for (const auto& a : records(p.Incident)) held += a.Outcome == "held" ? 1 : 0;
  ASSERT_EQ(held, 3);
  ASSERT_TRUE(store::ArchiveChannel(*st, store::Global(), gone, now()));
  route(ops.ID, {});
  eng->InvalidateRules();
  const base::Context ctx = base::Context::background();
  for (int minute = 31; minute < 35; ++minute) {
    set_now(t0 + std::chrono::minutes(minute));
    core().releaseHeld(ctx, now());
    core().waitDeliveries();
  }
  int released = 0;
  for (const auto& a : records(p.Incident)) {
    EXPECT_NE(a.Outcome, "held") << a.Detail;
    if (a.Outcome == "released") ++released;
  }
  EXPECT_EQ(released, held);
  int passes = 0;
  for (const auto& l : lines()) {
    if (l.find("alert released") != std::string::npos) ++passes;
  }
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(heard()["/gone"].empty());
}

// Whoever heard of an outage hears its end, once, whatever changed since: the rule that routed
// it there (a person's own channel included), a channel's severity list that a change of
// severity passed, or the subscription that carried it by channel or by mail.
TEST_F(Recipients, WhoeverHeardTheOpeningHearsItsEndOnce) {
  const std::vector<store::Channel> channels =
      store::Channels(*st, store::Global(), false).value_or(std::vector<store::Channel>{});
  for (const auto& ch : channels) {
    if (ch.Name != "customer") continue;
    store::Channel c = ch;
    c.Accepts.Severities = {"warning"};
    ASSERT_TRUE(store::PutChannel(*st, store::Global(), 0, c, now()));
  }
  planned p = check(a1);
  ASSERT_TRUE(store::UpdateIncident(*st, p.Incident, "warning", "http", "HTTP 500"));
  core().alert(p, "open", "HTTP 500", now());
  core().waitDeliveries();
  advance(10min);
  // alpha's manager routes a1 away from Alice's channel; the subscriptions are taken away; the
  // outage turns critical, past what alpha's channel takes.
  std::vector<std::int64_t> kept;
  for (const auto& ch : channels) {
    if (ch.Name == "ops" || ch.Name == "customer") kept.push_back(ch.ID);
  }
  route(a1.ID, kept);
  eng->InvalidateRules();
  const auto subs = store::Subscriptions(*st, 0).value_or(std::vector<store::Subscription>{});
  for (const auto& sub : subs) {
    ASSERT_TRUE(store::DeleteSubscription(*st, sub.User, sub.ID));
  }
  ASSERT_TRUE(store::UpdateIncident(*st, p.Incident, "critical", "http", "HTTP 502"));
  core().alert(p, "changed", "HTTP 502", now());
  core().waitDeliveries();
  advance(10min);
  recover(p);
  core().waitDeliveries();

  using Told = std::vector<std::string>;
  auto got = heard();
  EXPECT_EQ(got["/ops"], (Told{"open", "changed", "recovery"}));
  EXPECT_EQ(got["/customer"], (Told{"open", "recovery"})) << "a severity past its list";
  EXPECT_EQ(got["/person"], (Told{"open", "recovery"})) << "a person's channel routed away";
  EXPECT_EQ(got["/sub"], (Told{"open", "recovery"})) << "a subscription by channel gone";
  EXPECT_EQ(got["mail"], (Told{"open", "recovery"})) << "a subscription by mail gone";
  EXPECT_EQ(got["/other"], Told{});
}

// Eight of alpha's people, each with four channels at a peer that never answers, all on
// alpha's monitor: beta's alert, on beta's check of the same URL, still goes out at once.
TEST_F(Recipients, OneCustomersPeopleCannotTakeTheDeliveryThreads) {
  StallingPeer stall;
  carryTo(rx, stall);
  const std::string stalled = stall.url("/hang");
  std::vector<std::int64_t> hanging;
  for (int i = 0; i < 8; ++i) {
    const std::int64_t who = person("account" + std::to_string(i), "");
    for (int j = 0; j < 4; ++j) {
      hanging.push_back(channel(fmt::format("hang-{}-{}", i, j), "", 0, who, stalled));
    }
  }
  route(a1.ID, hanging);
  eng->InvalidateRules();
  planned p = check(a1);
  planned q = check(b1);
  core().alert(p, "open", "HTTP 500", now());  // alpha's channels are queued first
  core().alert(q, "open", "HTTP 500", now());
  ASSERT_TRUE(eventually([&] { return heard()["/other"].size() == 1; }));
  // Alpha's sends were taken too (they reach the stalled peer in their own time).
  EXPECT_TRUE(eventually([&] { return !stall.rx.requests().empty(); }));
}

// Every customer below a tree's top, however deep, counts as that top for the delivery
// threads and the channel-test slots; the operators' side and a scope kept to some hosts
// count apart from every tree.
TEST_F(Recipients, EveryLevelOfATreeCountsAsItsTop) {
  const auto below = [&](const std::string& name, std::int64_t parent) {
    auto made = store::CreateCustomer(
        *st, store::Global(), store::Customer{.Kind = "reseller", .Parent = parent, .Name = name},
        now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  };
  const std::int64_t top = below("reseller", 0);
  const std::int64_t sub = below("sub-reseller", top);
  const std::int64_t leaf = below("customer", sub);
  const std::int64_t deepest = below("customer's customer", leaf);
  const std::string tree = fmt::format("customers:{}", top);
  const struct {
    const char* name;
    Audience who;
    store::Scope scope;
    std::string want;
  } cases[] = {
      {"the top", Audience{{top}}, scope_of("customer", {top}), tree},
      {"one level down", Audience{{sub}}, scope_of("customer", {sub}), tree},
      {"two levels down", Audience{{leaf}}, scope_of("customer", {leaf}), tree},
      {"three levels down", Audience{{deepest}}, scope_of("customer", {deepest}), tree},
      {"two levels of one tree", Audience{{leaf, sub}}, scope_of("customer", {leaf, sub}), tree},
      {"two trees", Audience{{leaf, alpha}}, scope_of("customer", {leaf, alpha}),
       fmt::format("customers:{},{}", std::min(top, alpha), std::max(top, alpha))},
      {"the operators", Audience{}, store::Global(), "operators"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core().laneOwner(c.who), c.want);
    EXPECT_EQ(core().testOwner(c.scope), c.want);
  }
  EXPECT_NE(core().testOwner(scope_of("host", {1})), "operators");
  EXPECT_NE(core().testOwner(scope_of("site", {1})), "operators");
}

// A stop with mail queued to a relay that takes the connection and never answers ends within
// the drain, and what did not go out stays owed to the next start.
TEST_F(Recipients, AStopEndsWithinItsDrainWithMailQueued) {
  peers::SmtpPeer hung{peers::SmtpOptions{.offer_starttls = false, .stall = true}};
  cfg.mail.smtp = "127.0.0.2:" + std::to_string(hung.port());
  for (int i = 0; i < 12; ++i) {
    const std::int64_t who =
        person("mail" + std::to_string(i), "mail" + std::to_string(i) + "@example.test");
    ASSERT_TRUE(store::AddSubscription(*st, {.User = who, .SubjectKind = "all"}, now()));
  }
  planned p = check(a2);
  core().startDeliveries();
  core().alert(p, "open", "HTTP 500", now());
  ASSERT_TRUE(eventually([&] { return hung.greeted() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  core().stopDeliveries();
  // The drain is 10 s; one mail's own limit is 30 s, and twelve of them, four at a time,
  // took minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  int mails = 0;
  for (const auto& a : records(p.Incident)) {
    if (a.Channel != 0) continue;
    ++mails;
    EXPECT_EQ(a.Outcome, "pending") << a.Detail;
  }
  EXPECT_EQ(mails, 13);  // the twelve and Amy's
}

}  // namespace
}  // namespace kestrane::engine::testing
