// The minute chores of alerting (reminders of unacknowledged critical outages and the release
// of opening alerts a maintenance window held), the channel test and the mail relay.
#include <fmt/format.h>

#include <vector>

#include "config/config.hpp"
#include "engine/alert/message.hpp"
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
    const bool whole = heard.heldWhole() != 0 && !heldBy(*p, now);
    if (whole) due.push_back(heard.heldWhole());
    for (const store::Alert& a : heard.stillHeld()) {
      const std::optional<Recipient> r = heard.heard(a) ? std::nullopt : recipientOf(a);
      if (!r || !heldFor(*p, r->who, now)) due.push_back(a.ID);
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
