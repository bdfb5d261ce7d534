// The minute chores of alerting (reminders of unacknowledged critical outages and the release
// of opening alerts a maintenance window held), the channel test and the mail relay.
#include <fmt/format.h>

#include <future>
#include <vector>

#include "config/config.hpp"
#include "engine/alert/message.hpp"
#include "engine/alert/recipients.hpp"
#include "engine/impl.hpp"
#include "notify/notify.hpp"
#include "secrets/key.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/records.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

void EngineImpl::startAlertChores(const base::Context& ctx, base::Time now) {
  std::lock_guard lock(choresMu_);
  // A pass still working (slow channels) is left alone: no second one piles up behind it.
  if (choresRunning_.load()) return;
  if (chores_.joinable()) chores_.join();
  choresRunning_.store(true);
  chores_ = std::jthread([this, ctx, now] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{choresRunning_};
    try {
      remind(ctx, now);
      releaseHeld(ctx, now);
    } catch (const std::exception& e) {
      log_.error("alert chores", {base::Attr("err", std::string(e.what()))});
    } catch (...) {
      log_.error("alert chores", {base::Attr("err", "unknown exception")});
    }
  });
}

void EngineImpl::joinAlertChores() {
  std::jthread t;
  {
    std::lock_guard lock(choresMu_);
    t = std::move(chores_);
  }
  if (t.joinable()) t.join();
}

void EngineImpl::remind(const base::Context& ctx, base::Time now) {
  const base::Duration every = cfg_.Remind();
  if (every <= base::Duration::zero()) return;
  store::IncidentFilter f;
  f.OpenOnly = true;
  f.ConfirmedOnly = true;
  f.Limit = 1000;
  auto open = store::Incidents(st_, store::Global(), f);
  if (!open) return;
  for (const auto& inc : *open) {
    if (ctx.done()) return;
    if (inc.Severity != "critical" || inc.Parent != 0 || natureOf(inc) != "outage") continue;
    auto records = store::Alerts(st_, store::Global(), inc.ID);
    if (!records || records->empty()) continue;
    if (now - records->back().TS < every) continue;
    std::optional<planned> p = entry(inc.Target);
    if (!p) continue;
    // An acknowledgement stops the reminders of those it speaks for: the estate's, everyone's;
    // a customer's, that customer's alone (dispatch leaves them out).
    if (!base::is_zero(inc.AckedAt) && ackReach(inc, *p).everyone) continue;
    // Held where the opening would be: a window that holds the check for everyone it alerts
    // leaves nobody to remind (dispatch judges the rest recipient by recipient).
    if (heldBy(*p, now)) continue;
    if (cfg_.QuietName(subjectName(*p))) continue;
    // The reminder speaks of this incident, whatever the entry's copy says by now.
    p->Incident = inc.ID;
    alert(*p, "reminder", inc.Summary, now);
  }
}

void EngineImpl::releaseHeld(const base::Context& ctx, base::Time now) {
  store::IncidentFilter f;
  f.OpenOnly = true;
  f.ConfirmedOnly = true;
  f.TopOnly = true;
  f.Limit = 10000;
  auto open = store::Incidents(st_, store::Global(), f);
  if (!open) return;
  for (const auto& inc : *open) {
    if (ctx.done()) return;
    if (inc.Parent != 0) continue;
    auto records = store::Alerts(st_, store::Global(), inc.ID);
    if (!records) continue;
    // The opening held from everyone (a record naming no recipient), and the recipients a
    // window held it from while others heard it.
    const Hearing heard(*records, [this](const store::Alert& a) { return spoke(a); });
    if (heard.heldWhole() == 0 && heard.stillHeld().empty()) continue;
    std::optional<planned> p = entry(inc.Target);
    if (!p) continue;
    // Each held opening is due once its recipient is held no more: heard since, gone (a
    // channel or a person no longer there), or no window holds it now. A due record turns
    // "released" once, whether or not its recipient can still be sent to, so a channel since
    // disabled or archived is not tried again every minute.
    std::vector<std::int64_t> due;
    const Routes routes = routesOf(*p);
    const bool whole = heard.heldWhole() != 0 && !heldBy(*p, now);
    if (whole) due.push_back(heard.heldWhole());
    for (const store::Alert& a : heard.stillHeld()) {
      std::optional<Recipient> r = heard.heard(a) ? std::nullopt : recipientOf(a);
      if (r && r->channel != 0) {
        if (auto ch = store::ChannelByID(st_, store::Global(), r->channel)) {
          r->through = routedThrough(routes, *ch);
        }
      }
      if (!r || !heldFor(*p, r->who, now, r->through)) due.push_back(a.ID);
    }
    if (due.empty()) continue;
    p->Incident = inc.ID;
    // The records turn "released" only once the opening went out: one that blindness held
    // stays "held", and a pass after sight returns finds it again.
    if (!alert(*p, "open", "still down after the maintenance window", now, true)) continue;
    bool marked = false;
    for (std::int64_t id : due) {
      marked = store::SetAlertOutcome(st_, id, "released").has_value() || marked;
    }
    if (!marked) continue;
    log_.info("alert released: the maintenance window ended and the fault did not",
              {base::Attr("incident", inc.ID), base::Attr("target", inc.Target)});
  }
}

base::Result<void> EngineImpl::TestChannel(const base::Context& ctx, std::int64_t channel,
                                           base::Time now) {
  auto built = notifier(channel);
  if (!built) return base::fail(built.error());
  notify::Message m;
  m.Kind = "test";
  m.Severity = "info";
  m.Title = "Kestrane test";
  m.Lines = {"This is a test, sent by hand from the interface.",
             "Nothing is wrong: it proves this channel works."};
  m.URL = cfg_.PublicBase();
  m.Scope = "core";
  if (auto ch = store::ChannelByID(st_, store::Global(), channel)) {
    m.Urgency = notify::Level(ch->Urgency, "test", "info");
  }
  auto sent = (*built)->Send(ctx, m);
  best_effort(
      store::RecordChannelTest(st_, channel, now,
                               sent ? std::string("sent") : "failed: " + sent.error().message()),
      "channel test not recorded", base::Attr("channel", channel));
  return sent;
}

Engine::ChannelTest EngineImpl::StartChannelTest(std::int64_t channel, std::string_view asker,
                                                 const store::Scope& scope, base::Duration wait,
                                                 base::Time now) {
  using State = Engine::ChannelTest::State;
  const std::string by = fmt::format("asker:{}", asker);
  const std::string owner = "owner:" + testOwner(scope);
  const bool operators = scope.IsGlobal();
  auto done = std::make_shared<std::promise<base::Result<void>>>();
  std::future<base::Result<void>> outcome = done->get_future();
  bool first = false;  // the test takes one of the slots kept for owners holding none
  {
    std::lock_guard lock(testsMu_);
    if (testChannels_.contains(channel)) return {State::channel_busy};
    if (testsBy_[by] >= Engine::kTestsPerAsker) return {State::asker_busy};
    if (testsBy_[owner] >= Engine::kTestsPerOwner) return {State::owner_busy};
    auto held = testsBy_.find(owner);
    const bool holds = held != testsBy_.end() && held->second > 0;
    // Tests of owners that held none when they came run beside the others, one per owner, so
    // that however many owners' channels hang, one more owner still gets its first test.
    const int held_now = testsRunning_ - testsFirst_;
    if (operators && held_now >= Engine::kTestsAtOnce) return {State::service_busy};
    if (!operators) {
      // The operators' own slots are theirs alone; of the rest, the last ones go only to an
      // owner that holds none yet, so a few owners' hanging channels never shut out another.
      auto ops = testsBy_.find("owner:" + testOwner(store::Global()));
      const int kept = std::min(ops == testsBy_.end() ? 0 : ops->second, Engine::kTestsKept);
      const int shared = held_now - kept;
      const int open = Engine::kTestsAtOnce - Engine::kTestsKept;
      if (shared >= open || (holds && shared + Engine::kTestsLast >= open)) {
        if (holds || testsFirst_ >= Engine::kTestsFirst) return {State::service_busy};
        first = true;
      }
    }
    if (!testPool_) {
      testPool_ = std::make_unique<base::WorkerPool>(
          base::WorkerPool::Options{.threads = Engine::kTestsAtOnce + Engine::kTestsFirst,
                                    .queue = Engine::kTestsAtOnce + Engine::kTestsFirst,
                                    .idle = std::chrono::seconds(10)});
    }
    const auto job = [this, channel, by, owner, now, done, first] {
      base::Result<void> sent =
          TestChannel(testsCtx_.with_timeout(Engine::kTestLimit), channel, now);
      {
        // Counted out before the outcome is told: whoever hears it may test again at once.
        std::lock_guard counted(testsMu_);
        testChannels_.erase(channel);
        for (const std::string& k : {by, owner}) {
          if (--testsBy_[k] <= 0) testsBy_.erase(k);
        }
        --testsRunning_;
        if (first) --testsFirst_;
      }
      done->set_value(std::move(sent));
    };
    if (!testPool_->submit(job)) {
      return {State::done, base::fail(base::ErrKind::closed, "the service is stopping")};
    }
    testChannels_.insert(channel);
    ++testsBy_[by];
    ++testsBy_[owner];
    ++testsRunning_;
    if (first) ++testsFirst_;
  }
  if (outcome.wait_for(wait) != std::future_status::ready) return {State::running};
  return {State::done, outcome.get()};
}

std::string EngineImpl::testOwner(const store::Scope& scope) {
  // The full operator side is one owner; an account kept to some hosts or sites is an owner of
  // its own, so that it never takes the operators' slots; a customer scope counts as its trees.
  if (scope.IsGlobal()) return laneOwner(Audience{});
  if (store::ActsForCustomers(scope)) return laneOwner(audienceOf(scope));
  return fmt::format("keepers:{}:{}", scope.Kind, scope.refsJSON());
}

void EngineImpl::stopChannelTests() {
  testsCtx_.cancel();
  std::unique_ptr<base::WorkerPool> pool;
  {
    std::lock_guard lock(testsMu_);
    pool = std::move(testPool_);
  }
  if (pool) pool->stop();
}

config::Mail EngineImpl::MailConfig() const {
  config::Mail mail = cfg_.MailConfig();
  if (mail.password.starts_with(secrets::kSealedPrefix)) {
    // A password that will not open leaves the relay without one; the relay says the rest.
    base::Result<std::string> opened =
        key_ != nullptr ? key_->OpenText(mail.password) : base::fail("no secret key");
    mail.password = opened ? *opened : std::string();
  }
  return mail;
}

base::Result<void> EngineImpl::SendMail(const base::Context& ctx,
                                        const std::vector<std::string>& to,
                                        std::string_view subject, std::string_view body) {
  return notify::SendPlain(ctx, MailConfig(), to, subject, body);
}

}  // namespace kestrane::engine
