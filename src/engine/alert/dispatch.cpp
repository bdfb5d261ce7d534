// Alert dispatch: one incident event of a check becomes one message, routed through the
// check's monitors to channels, graded per channel and delivered with retries, one alert
// record per delivery; recoveries and closes also reach the channels that carried the outage.
#include <fmt/format.h>

#include <set>
#include <thread>

#include "checks/checks.hpp"
#include "checks/ssrf.hpp"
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
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kDeliveryDeadline = 20s;
constexpr int kTries = 3;

bool endsOutage(std::string_view kind) { return kind == "recovery" || kind == "closed"; }

}  // namespace

// Runs fn while holding the check's alert gate: one event of a check at a time, so a reminder
// or a late opening can never overtake the recovery of the same incident on another task.
template <class F>
void EngineImpl::oneAtATime(std::int64_t target, F&& fn) {
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(alertLocksMu_);
    auto& slot = alertLocks_[target];
    if (!slot) slot = std::make_shared<std::mutex>();
    gate = slot;
  }
  {
    std::lock_guard serial(*gate);
    fn();
  }
  std::lock_guard lock(alertLocksMu_);
  // The last one out forgets the check's gate.
  if (auto it = alertLocks_.find(target);
      it != alertLocks_.end() && it->second == gate && gate.use_count() == 2) {
    alertLocks_.erase(it);
  }
}

bool EngineImpl::alert(const planned& p, std::string_view kind, std::string_view detail,
                       base::Time now) {
  bool dispatched = false;
  oneAtATime(p.TargetRow.ID, [&] {
    // The end of an outage still goes out while blind: it reports what was seen before, and
    // holding it would leave people believing in an outage that is over.
    if (!endsOutage(kind)) {
      if (const Sight b = Blind(); b.on) {
        log_.warn("alert held: monitoring blind",
                  {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind),
                   base::Attr("reason", b.reason)});
        return;
      }
    }
    auto inc = store::IncidentByID(st_, store::Global(), p.Incident);
    if (!inc) return;
    // Once the incident is over only its end may go out: no DOWN after its UP.
    if (!inc->open() && !endsOutage(kind)) {
      log_.info("alert dropped: the incident is resolved",
                {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind),
                 base::Attr("incident", inc->ID)});
      return;
    }
    send(p, *inc, kind, detail, now);
    dispatched = true;
  });
  return dispatched;
}

void EngineImpl::alertFirstUp(const planned& p, std::string_view detail, base::Time now) {
  if (Blind().on) return;
  oneAtATime(p.TargetRow.ID, [&] {
    store::Incident synthetic;
    synthetic.Opened = now;
    synthetic.Severity = "ok";
    send(p, synthetic, "first", detail, now);
  });
}

bool EngineImpl::holdsRecovery(const planned& p, std::int64_t incident, base::Time at) {
  if (!heldBy(p, at)) return false;
  auto records = store::Alerts(st_, store::Global(), incident);
  if (!records) return true;
  for (const auto& a : *records) {
    if (a.Outcome == "sent" && (a.Kind == "open" || a.Kind == "changed" || a.Kind == "reminder")) {
      return false;
    }
  }
  return true;
}

void EngineImpl::send(const planned& p, const store::Incident& inc, std::string_view kind,
                      std::string_view detail, base::Time now) {
  const store::Scope global = store::Global();
  notify::Message m = message(p, inc, kind, detail, now);
  const auto [shift, note] = softenForRedundancy(p, m.Scope);
  if (!note.empty()) m.Lines.push_back("Redundancy: " + note);

  std::set<std::int64_t> considered;
  const std::string name = subjectName(p);
  const bool quiet = cfg_.QuietName(name);
  for (const auto& mon : p.monitors) {
    if (!mon.Enabled) continue;
    Route route = routeFor(mon, p.host, p.group, m.Scope);
    if (!route.importance && quiet) route.importance = -2;
    const std::vector<std::int64_t> candidates =
        route.channels ? *route.channels : defaultChannels(mon.Owner);
    for (std::int64_t id : candidates) {
      // Counted before it is read: a channel that cannot be read or refuses still counts.
      if (!considered.insert(id).second) continue;
      auto ch = store::ChannelByID(st_, global, id);
      if (!ch) continue;
      bool wants = false;
      if (endsOutage(kind)) {
        wants = ch->Accepts.Wants(inc.Severity.empty() ? m.Severity : inc.Severity, m.Scope);
      } else if (kind == "first") {
        wants = ch->Accepts.WantsKind(m.Scope);
      } else {
        wants = ch->Accepts.Wants(m.Severity, m.Scope);
      }
      if (!wants) continue;
      notify::Message copy = m;
      copy.Urgency = clampUrgency(notify::Level(ch->Urgency, m.Kind, m.Severity) + shift +
                                  route.importance.value_or(0));
      deliver(id, mon.ID, inc.ID, copy, now);
    }
  }

  if (endsOutage(kind) && inc.ID != 0) {
    if (auto records = store::Alerts(st_, global, inc.ID)) {
      for (const auto& a : *records) {
        if (a.Channel == 0 || considered.contains(a.Channel) || a.Outcome != "sent") continue;
        if (a.Kind != "open" && a.Kind != "changed" && a.Kind != "reminder") continue;
        auto ch = store::ChannelByID(st_, global, a.Channel);
        if (!ch || ch->OwnerUser != 0 || !ch->Enabled) continue;
        considered.insert(a.Channel);
        notify::Message copy = m;
        copy.Urgency = clampUrgency(notify::Level(ch->Urgency, m.Kind, m.Severity) + shift);
        deliver(a.Channel, a.Monitor, inc.ID, copy, now);
      }
    }
  }

  if (considered.empty()) {
    log_.info("alert with no channel",
              {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind)});
  }
  notifySubscribers(p, inc, kind, m, now);
}

void EngineImpl::deliver(std::int64_t channel, std::int64_t monitor, std::int64_t incident,
                         const notify::Message& m, base::Time now) {
  store::Alert rec;
  rec.TS = now;
  rec.Incident = incident;
  rec.Monitor = monitor;
  rec.Channel = channel;
  rec.Kind = m.Kind;
  auto added = store::AddAlert(st_, rec);
  best_effort(added, "alert not recorded", base::Attr("channel", channel));
  const std::int64_t id = added.value_or(0);

  auto built = notifier(channel);
  if (!built) {
    best_effort(store::UpdateAlert(st_, id, "failed", 1, built.error().message()),
                "alert outcome not recorded", base::Attr("alert", id));
    channelFailed(channel, built.error(), now);
    return;
  }
  // The deadline is the delivery's own: a shutdown does not cut a message half sent.
  const base::Context ctx = base::Context::background().with_timeout(kDeliveryDeadline);
  base::Error last;
  for (int n = 1; n <= kTries; ++n) {
    auto sent = (*built)->Send(ctx, m);
    if (sent) {
      best_effort(store::UpdateAlert(st_, id, "sent", n, ""), "alert outcome not recorded",
                  base::Attr("alert", id));
      best_effort(store::RecordChannelTest(st_, channel, now, "sent"),
                  "channel outcome not recorded", base::Attr("channel", channel));
      return;
    }
    last = sent.error();
    std::this_thread::sleep_for(std::chrono::seconds(2 * n));
  }
  best_effort(store::UpdateAlert(st_, id, "failed", kTries, last.message()),
              "alert outcome not recorded", base::Attr("alert", id));
  best_effort(store::RecordChannelTest(st_, channel, now, "failed: " + last.message()),
              "channel outcome not recorded", base::Attr("channel", channel));
  channelFailed(channel, last, now);
}

base::Result<std::unique_ptr<notify::Notifier>> EngineImpl::notifier(std::int64_t channel) {
  auto ch = store::ChannelByID(st_, store::Global(), channel);
  if (!ch) return base::fail(ch.error());
  if (!ch->Enabled) {
    // The channel's owner turned it off: a conflict with its state, not a failed send.
    return base::fail(base::ErrKind::conflict, fmt::format("channel {} is disabled", ch->Name));
  }
  if (key_ == nullptr) return base::fail("no secret key to open the channel's configuration");
  auto config = key_->Open(ch->Config);
  if (!config) return base::fail(config.error());
  notify::Client client;
  client.Timeout = 15s;
  client.Dial = Dial;
  if (ch->Owner != 0 || ch->OwnerUser != 0) {
    // A customer's or a person's channel must not reach into the service's own machine or
    // its private networks: every address it dials is vetted first. Addresses declared on
    // inventory hosts are no exception here: they are the hosting servers' own, which only
    // the operator's checks and channels may reach.
    std::vector<platform::net::IP> own;
    {
      std::lock_guard lock(mu_);
      own = own_;
    }
    client.Guard = [own =
                        std::move(own)](const platform::net::IP& ip) -> std::optional<std::string> {
      checks::Options o;
      o.Own = own;
      if (auto refused = checks::Validate(ip, o)) return refused->text();
      return std::nullopt;
    };
  }
  return notify::New(ch->Kind, *config, MailConfig(), std::move(client));
}

std::vector<std::int64_t> EngineImpl::defaultChannels(std::int64_t owner) {
  std::vector<std::int64_t> ids;
  auto all = store::Channels(st_, store::Global(), false);
  if (!all) return ids;
  for (const auto& c : *all) {
    if (c.Enabled && c.OwnerUser == 0 && (c.Owner == 0 || c.Owner == owner)) ids.push_back(c.ID);
  }
  return ids;
}

void EngineImpl::channelFailed(std::int64_t channel, const base::Error& err, base::Time now) {
  store::Event ev;
  ev.TS = now;
  ev.Kind = "channel.failed";
  ev.SubjectKind = "channel";
  ev.SubjectID = channel;
  ev.Severity = "warning";
  ev.Summary = "channel delivery failed: " + err.message();
  ev.Actor = "server";
  event(ev);
}

}  // namespace kestrane::engine
