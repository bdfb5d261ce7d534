// Alert dispatch: one incident event of a check is routed through the check's monitors to
// channels, worded per recipient from a monitor of its own, graded per channel and delivered
// with retries on the channel's own lane, one alert record per delivery; recoveries and closes
// also reach the channels that carried the outage.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "checks/checks.hpp"
#include "checks/ssrf.hpp"
#include "config/config.hpp"
#include "engine/alert/message.hpp"
#include "engine/alert/wording.hpp"
#include "engine/impl.hpp"
#include "notify/notify.hpp"
#include "secrets/key.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/records.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kDeliveryDeadline = 20s;
constexpr int kTries = 3;
// How long a stopping service waits for the sends already on the wire, counted from the end of
// the engine's loop. It ends inside the service's own 10 s stop, with time left to record their
// outcomes before the store closes. Nothing new is started once the stop has begun: a send
// started late would be cut by this limit after its receiver had taken it, and the next start
// would send it again.
constexpr auto kDrainLimit = 9s;

bool endsOutage(std::string_view kind) { return kind == "recovery" || kind == "closed"; }

// Why an end was not sent to a recipient whose opening never went out.
constexpr std::string_view kEndUntold = "not sent: the outage's opening did not go out to it";
// Why an end was not sent to a recipient of the side the check left since its opening.
constexpr std::string_view kEndElsewhere =
    "not sent: the check changed hands since the outage's opening";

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
                       base::Time now, bool release) {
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
    if (!inc) {
      if (inc.error().is(base::ErrKind::not_found)) return;
      log_.warn("alert not dispatched: its incident cannot be read",
                {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind),
                 base::Attr("incident", p.Incident), base::Attr("err", inc.error())});
      return;
    }
    // Once the incident is over only its end may go out: no DOWN after its UP.
    if (!inc->open() && !endsOutage(kind)) {
      log_.info("alert dropped: the incident is resolved",
                {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind),
                 base::Attr("incident", inc->ID)});
      return;
    }
    send(p, *inc, kind, detail, now, release);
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
    send(p, synthetic, "first", detail, now, false);
  });
}

bool EngineImpl::holdsRecovery(const planned& p, std::int64_t incident, base::Time at) {
  if (!heldBy(p, at)) return false;
  return !hearing(incident).anyoneHeard();
}

namespace {

// A "changed" alert speaks to each recipient of its own side's acknowledgement, `by` its maker:
// it names the maker only to those the acknowledgement is theirs; others it spoke for read
// that it is lifted without a name; to those it never spoke for, it says nothing.
void wordAck(notify::Message& m, std::string_view by, bool spokeFor, bool own) {
  constexpr std::string_view kLine = "Acknowledged by: ";
  constexpr std::string_view kDash = " \u2014 ";
  for (auto it = m.Lines.begin(); it != m.Lines.end(); ++it) {
    if (!it->starts_with(kLine)) continue;
    if (!spokeFor) {
      m.Lines.erase(it);
      return;
    }
    const auto dash = it->find(kDash);
    const std::string rest =
        dash == std::string::npos ? std::string() : it->substr(dash + kDash.size());
    *it = own && !by.empty() ? std::string(kLine) + std::string(by) + std::string(kDash) + rest
                             : "Acknowledged: " + rest;
    return;
  }
}

// What one recipient is given of an event: the delivery, or nothing, and the window that
// holds it when one does.
struct Given {
  bool send = false;
  std::optional<store::MaintenanceWindow> window{};
};

}  // namespace

void EngineImpl::send(const planned& p, const store::Incident& inc, std::string_view kind,
                      std::string_view detail, base::Time now, bool release) {
  const store::Scope global = store::Global();
  Wording w{.p = p, .inc = inc, .kind = kind, .detail = detail, .now = now};
  w.scope = alertScope(p);
  const auto [shift, note] = softenForRedundancy(p, w.scope);
  w.note = note;

  // What each recipient heard of the incident, from its records, read once for the event.
  const bool ends = endsOutage(kind);
  std::optional<std::vector<store::Alert>> records;
  if (inc.ID != 0 && kind != "first") {
    if (auto read = store::Alerts(st_, global, inc.ID)) records = std::move(*read);
  }
  const Hearing heard =
      records ? Hearing(*records, [this](const store::Alert& a) { return spoke(a); }) : Hearing();
  // Whose alerts the acknowledgement speaks for: a reminder is theirs no more.
  const HoldReach ack = ackReach(inc, p);
  // A release also ends the wait of the opening held from everyone, once no window holds the
  // check for the operator's side.
  const bool wholeEnds = release && heard.heldWhole() != 0 && !heldBy(p, now);
  // The judgement of one recipient, which writes nothing. Whoever heard of the outage hears its
  // end, whatever window began since; one whose opening waits for a window hears nothing more
  // of the outage until it is given the opening, and never an end it was not told the start
  // of; otherwise a window in force holds what would reach the recipient, the opening
  // included, and an acknowledgement the reminders of those it speaks for.
  const auto judge = [&](const Recipient& r) -> Given {
    if (kind == "first") return {.send = true};
    const bool told = heard.heard(r);
    if (ends) {
      if (told) return {.send = true};
      if (heard.waiting(r)) return {};
      return {.send = !heldFor(p, r.who, now, r.through)};
    }
    if (kind == "open") {
      // Released at last: only to those still waiting for it.
      if (release && (told || (heard.held(r) == 0 && !(wholeEnds && heard.waiting(r))))) {
        return {};
      }
      std::optional<store::MaintenanceWindow> win = heldFor(p, r.who, now, r.through);
      return {.send = !win, .window = std::move(win)};
    }
    if (kind == "reminder" && reaches(ack, r.who)) return {};
    if (heard.waiting(r)) return {};
    return {.send = !heldFor(p, r.who, now, r.through)};
  };
  // A held opening is recorded as held once per recipient, where its release will find it.
  std::set<std::pair<std::int64_t, std::string>> recorded;
  // The recipients given the end so far: each hears it once, whichever way reaches it first.
  std::set<std::string> ended;
  const Withhold withheld = [&](const Recipient& r, std::int64_t monitor) {
    if (ends && ended.contains(Hearing::keyOf(r))) return true;
    // A recipient with no record of the outage while others were told of it (routed to it only
    // since: a site handed back, a rule changed) was not told of its opening either.
    const bool untold = heard.anyoneHeard() && !heard.heard(r) && !heard.waiting(r) &&
                        heard.held(r) == 0 && heard.heldWhole() == 0;
    if (ends && (heard.missed(r) || untold)) {
      // Its opening never reached it: the end would be news of an outage it was not told of.
      // Said on a record of its own, once.
      if (recorded.insert({r.channel, r.mail}).second) {
        store::Alert a;
        a.TS = now;
        a.Incident = inc.ID;
        a.Monitor = monitor;
        a.Channel = r.channel;
        a.Kind = std::string(kind);
        a.Outcome = "failed";
        a.Detail = r.channel == 0 ? mailDetail(r.mail) + "; " + std::string(kEndUntold)
                                  : std::string(kEndUntold);
        best_effort(store::AddAlert(st_, a), "alert not recorded", base::Attr("incident", inc.ID));
      }
      return true;
    }
    const Given v = judge(r);
    if (v.send) {
      if (ends) ended.insert(Hearing::keyOf(r));
      return false;
    }
    if (kind == "open" && v.window && heard.held(r) == 0 &&
        recorded.insert({r.channel, r.mail}).second) {
      store::Alert a;
      a.TS = now;
      a.Incident = inc.ID;
      a.Monitor = monitor;
      a.Channel = r.channel;
      a.Kind = "open";
      a.Outcome = "held";
      a.Detail = heldDetail(v.window->ID, r);
      best_effort(store::AddAlert(st_, a), "held alert", base::Attr("incident", inc.ID));
    }
    return true;
  };
  const Tailor tailor = [&](notify::Message& m, const Audience& who) {
    if (kind != "changed") return;
    // The recipient's own side's acknowledgement: the check owner's to its customers'
    // recipients, the operators' to the rest. Named only to the side that made it.
    const bool ownerSide = !who.customers.empty() && inc.ownerAcked();
    const HoldReach side = ackReach(inc, p, ownerSide);
    const bool spokeFor = reaches(side, who);
    const bool own = spokeFor && ownerSide != who.customers.empty();
    wordAck(m, ownerSide ? inc.OwnerAckedBy : inc.AckedBy, spokeFor, own);
  };
  // Sends one copy to a channel, worded for its recipient.
  const auto to = [&](const notify::Message& m, const Recipient& r, std::int64_t monitor,
                      int urgency) {
    notify::Message copy = m;
    copy.Urgency = urgency;
    tailor(copy, r.who);
    deliver(r, monitor, inc.ID, copy, now);
  };

  std::set<std::int64_t> considered;
  const Routes routes = routesOf(p);
  const std::string name = subjectName(p);
  const bool quiet = cfg_.QuietName(name);
  for (const auto& mon : p.monitors) {
    if (!mon.Enabled) continue;
    Route route = routeFor(mon, p.host, p.group, w.scope);
    if (!route.importance && quiet) route.importance = -2;
    const std::vector<std::int64_t> candidates =
        route.channels ? *route.channels : defaultChannels(mon.Owner);
    for (std::int64_t id : candidates) {
      // Counted before it is read: a channel that cannot be read or refuses still counts.
      if (!considered.insert(id).second) continue;
      auto ch = store::ChannelByID(st_, global, id);
      if (!ch) continue;
      if (!mayRouteTo(mon, *ch)) {
        // Not this monitor's to use, whether its own list or a rule names it (a rule made
        // for a site's previous customer); a monitor that may use it still reaches it.
        considered.erase(id);
        log_.warn("alert channel outside the monitor's scope",
                  {base::Attr("monitor", mon.ID), base::Attr("channel", id)});
        continue;
      }
      const std::optional<store::Scope> reader = readerOf(*ch);
      const notify::Message& m = words(w, speaker(p, &mon, reader));
      bool wants = false;
      if (ends) {
        // Whoever heard the outage hears its end, whatever its list asks for since.
        wants = heard.heard(Recipient{.channel = id}) ||
                ch->Accepts.Wants(inc.Severity.empty() ? m.Severity : inc.Severity, m.Scope);
      } else if (kind == "first") {
        wants = ch->Accepts.WantsKind(m.Scope);
      } else {
        wants = ch->Accepts.Wants(m.Severity, m.Scope);
      }
      if (!wants) continue;
      // Judged once for every monitor it hears through: a window holds it only when it covers
      // each of their parts.
      const Recipient r{
          .channel = id, .who = audienceOf(*ch, reader), .through = routedThrough(routes, *ch)};
      // Told of a check some of whose parts a window holds for it, it is told of a part that
      // none holds: the words name that part's site and machine, and so does the record.
      const store::Monitor* via = &mon;
      if (r.through.size() > 1 && heldFor(p, r.who, now, {mon.ID})) {
        for (const auto& other : p.monitors) {
          if (other.ID == mon.ID ||
              std::find(r.through.begin(), r.through.end(), other.ID) == r.through.end())
            continue;
          if (!heldFor(p, r.who, now, {other.ID})) {
            via = &other;
            break;
          }
        }
      }
      std::optional<store::Monitor> opener;
      if (ends && records) {
        // The end is told in the words of the opening: through the monitor that carried the
        // outage to this channel (archived since or not), so the part named as failed is the
        // part named as back.
        for (const store::Alert& a : *records) {
          if (a.Channel != id || a.Monitor == 0 || !heard.heard(a)) continue;
          opener = recordedMonitor(p, a.Monitor);
          if (opener && mayRouteTo(*opener, *ch)) {
            via = &*opener;
          }
          break;
        }
      }
      if (withheld(r, via->ID)) continue;
      const notify::Message& said = via == &mon ? m : words(w, speaker(p, via, reader));
      to(said, r, via->ID,
         clampUrgency(notify::Level(ch->Urgency, said.Kind, said.Severity) + shift +
                      route.importance.value_or(0)));
    }
  }

  notifySubscribers(w, withheld, tailor);
  if (ends && records) endToTheRest(p, w, *records, heard, ended, shift, tailor);
  if (considered.empty() && ended.empty()) {
    log_.info("alert with no channel",
              {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind)});
  }
}

void EngineImpl::endToTheRest(const planned& p, Wording& w,
                              const std::vector<store::Alert>& records, const Hearing& heard,
                              std::set<std::string>& ended, int shift, const Tailor& tailor) {
  // Whoever heard of the outage and was not given its end by a route or a subscription hears
  // it here: a channel (a person's own included) or a person's mail, whatever rule, list,
  // subscription or window changed since.
  const store::Scope global = store::Global();
  std::optional<std::vector<store::User>> users;
  for (const auto& a : records) {
    if (!heard.heard(a)) continue;
    const std::optional<Recipient> known = recipientOf(a);
    if (!known || ended.contains(Hearing::keyOf(*known))) continue;
    // Worded as the outage was: through the monitor that carried it, paused or archived
    // since, or, when that is not the recipient's, one of the recipient's own.
    const std::optional<store::Monitor> carried = recordedMonitor(p, a.Monitor);
    const store::Monitor* through = carried ? &*carried : nullptr;
    // The side the check was handed from since (its site or its monitor given to another
    // customer) hears nothing more of it: how it ends is the new side's news. Said on a record.
    const auto leftTheirSide = [&] {
      ended.insert(Hearing::keyOf(*known));
      store::Alert left;
      left.TS = w.now;
      left.Incident = w.inc.ID;
      left.Monitor = a.Monitor;
      left.Channel = a.Channel;
      left.Kind = std::string(w.kind);
      left.Outcome = "failed";
      left.Detail = a.Channel == 0 ? mailDetail(known->mail) + "; " + std::string(kEndElsewhere)
                                   : std::string(kEndElsewhere);
      best_effort(store::AddAlert(st_, left), "alert not recorded",
                  base::Attr("incident", w.inc.ID));
    };
    if (a.Channel != 0) {
      auto ch = store::ChannelByID(st_, global, a.Channel);
      if (!ch || !ch->Enabled) continue;
      if (through != nullptr && !mayRouteTo(*through, *ch)) {
        leftTheirSide();
        continue;
      }
      ended.insert(Hearing::keyOf(*known));
      const std::optional<store::Scope> reader = readerOf(*ch);
      notify::Message copy = words(w, speaker(p, through, reader));
      copy.Urgency = clampUrgency(notify::Level(ch->Urgency, copy.Kind, copy.Severity) + shift);
      tailor(copy, known->who);
      deliver(*known, a.Monitor, w.inc.ID, copy, w.now);
      continue;
    }
    if (!users) {
      auto read = store::Users(st_, global);
      if (!read) return;
      users = std::move(*read);
    }
    const auto u = std::find_if(users->begin(), users->end(),
                                [&](const store::User& x) { return x.Login == known->mail; });
    if (u == users->end() || u->Disabled || u->Email.empty()) continue;
    if (through != nullptr && !fits(*through, u->Scope)) {
      leftTheirSide();
      continue;
    }
    ended.insert(Hearing::keyOf(*known));
    notify::Message copy = words(w, speaker(p, through, u->Scope));
    tailor(copy, known->who);
    deliverMail(*u, a.Monitor, w.inc.ID, copy, w.now);
  }
}

std::optional<store::Monitor> EngineImpl::recordedMonitor(const planned& p, std::int64_t id) {
  for (const auto& mon : p.monitors) {
    if (mon.ID == id) return mon;
  }
  if (id == 0) return std::nullopt;
  auto gone = store::MonitorByID(st_, store::Global(), id);
  if (!gone) return std::nullopt;
  return std::move(*gone);
}

void EngineImpl::deliver(const Recipient& r, std::int64_t monitor, std::int64_t incident,
                         const notify::Message& m, base::Time now) {
  const std::int64_t channel = r.channel;
  store::Alert rec;
  rec.TS = now;
  rec.Incident = incident;
  rec.Monitor = monitor;
  rec.Channel = channel;
  rec.Kind = m.Kind;
  auto added = store::AddAlert(st_, rec);
  best_effort(added, "alert not recorded", base::Attr("channel", channel));
  queueChannel(r, monitor, incident, m, now, added.value_or(0));
}

void EngineImpl::queueChannel(const Recipient& r, std::int64_t monitor, std::int64_t incident,
                              const notify::Message& m, base::Time now, std::int64_t id,
                              int tried) {
  const std::int64_t channel = r.channel;
  // Whose share of the threads the channel's lane takes: its customer tree's, however many of
  // that customer's people own channels; the operator's side's together. Within the lane the
  // message waits with those of its subject's owner.
  queueDelivery(fmt::format("channel:{}", channel), laneOwner(r.who),
                Delivery{id, incident, m.Kind, subjectParty(monitor)},
                [this, channel, id, m, now, tried] { sendThrough(channel, id, m, now, tried); });
}

void EngineImpl::sendThrough(std::int64_t channel, std::int64_t id, const notify::Message& m,
                             base::Time now, int before) {
  auto built = notifier(channel);
  if (!built) {
    best_effort(store::UpdateAlert(st_, id, "failed", 1, built.error().message()),
                "alert outcome not recorded", base::Attr("alert", id));
    channelFailed(channel, built.error(), now);
    return;
  }
  base::Context drain = base::Context::background();
  {
    std::lock_guard lock(drainMu_);
    drain = drain_;
  }
  // The deadline is the delivery's own: a shutdown does not cut a message half sent, but the
  // end of its drain does.
  const base::Context ctx = deliveryContext(kDeliveryDeadline);
  base::Error last;
  int tried = 0;
  for (int n = 1; n <= kTries; ++n) {
    // No send starts once the stop has begun; a retry's pause ends with it below.
    if (n == 1 && leftForNextStart(id)) return;
    tried = n;
    markTry(id, before + n, "");
    auto sent = (*built)->Send(ctx, m);
    if (sent) {
      best_effort(store::UpdateAlert(st_, id, "sent", before + n, ""), "alert outcome not recorded",
                  base::Attr("alert", id));
      best_effort(store::RecordChannelTest(st_, channel, now, "sent"),
                  "channel outcome not recorded", base::Attr("channel", channel));
      return;
    }
    last = sent.error();
    // No pause after the last try. Only this channel's lane waits out the pause; a stopping
    // service tries no more.
    if (n == kTries || drain.sleep_for(std::chrono::seconds(2 * n))) break;
  }
  if (drain.done() && (tried < kTries || ctx.done())) {
    // The stop ended its tries, or cut the last: it is owed to the next start, not failed.
    log_.info("alert delivery left for the next start",
              {base::Attr("alert", id), base::Attr("channel", channel),
               base::Attr("err", last.message())});
    return;
  }
  best_effort(store::UpdateAlert(st_, id, "failed", before + tried, last.message()),
              "alert outcome not recorded", base::Attr("alert", id));
  best_effort(store::RecordChannelTest(st_, channel, now, "failed: " + last.message()),
              "channel outcome not recorded", base::Attr("channel", channel));
  channelFailed(channel, last, now);
}

void EngineImpl::markTry(std::int64_t record, int attempts, std::string_view detail) {
  // On the record before the try: after a crash, a record still "pending" with tries on it
  // may have reached its recipient, and is known to have been on its way.
  if (record == 0) return;
  best_effort(store::UpdateAlert(st_, record, "pending", attempts, detail),
              "alert try not recorded", base::Attr("alert", record));
}

void EngineImpl::notSent(std::int64_t record, std::string_view why) {
  if (record == 0) return;
  best_effort(store::UpdateAlert(st_, record, "failed", 0, std::string(why)),
              "alert outcome not recorded", base::Attr("alert", record));
}

void EngineImpl::queueDelivery(const std::string& lane, const std::string& owner, const Delivery& d,
                               std::function<void()> job) {
  const std::int64_t record = d.record;
  if (record != 0) {
    std::lock_guard lock(pendingMu_);
    pending_.emplace(record, d.kind);
  }
  const auto settled = [this](std::int64_t rec) {
    if (rec == 0) return;
    std::lock_guard lock(pendingMu_);
    pending_.erase(rec);
  };
  std::function<void()> run = [this, record, settled, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      log_.error("alert delivery",
                 {base::Attr("alert", record), base::Attr("err", std::string(e.what()))});
    } catch (...) {
      log_.error("alert delivery", {base::Attr("alert", record), base::Attr("err", "unknown")});
    }
    settled(record);
  };
  // What still waits of an outage can be taken back by its end: tagged with the incident.
  const std::int64_t tag = endsOutage(d.kind) || d.kind == "first" ? 0 : d.incident;
  base::Lanes::Job j{std::move(run), tag, record};
  base::Lanes::Pushed pushed = deliveries_.offer(lane, owner, d.party, std::move(j));
  if (pushed == base::Lanes::Pushed::full && endsOutage(d.kind) && d.incident != 0) {
    // The party's room is spent: what still waits of the outage this message ends makes room
    // for it. When the opening itself still waited, nobody here heard of the outage, and its
    // end goes nowhere either: the two cancel.
    const std::vector<base::Lanes::Job> gone = deliveries_.withdraw(lane, d.party, d.incident);
    bool opening = false;
    for (const base::Lanes::Job& g : gone) {
      {
        std::lock_guard lock(pendingMu_);
        if (auto it = pending_.find(g.id); it != pending_.end()) {
          opening = opening || it->second == "open";
          pending_.erase(it);
        }
      }
      deliveriesDropped_.fetch_add(1);
      notSent(g.id, "not sent: the outage ended before its turn came");
    }
    if (opening) {
      deliveriesDropped_.fetch_add(1);
      log_.warn("alert delivery cancelled: the outage ended before its opening went out",
                {base::Attr("lane", lane), base::Attr("incident", d.incident)});
      notSent(record, "not sent: the outage ended before its opening went out");
      settled(record);
      return;
    }
    if (!gone.empty()) pushed = deliveries_.offer(lane, owner, d.party, std::move(j));
  }
  switch (pushed) {
    case base::Lanes::Pushed::queued:
      return;
    case base::Lanes::Pushed::stopped:
      j.run();
      return;
    case base::Lanes::Pushed::full:
      // A party that floods a lane loses its own messages, never another party's; what is
      // dropped says so on its record and is counted.
      deliveriesDropped_.fetch_add(1);
      log_.warn("alert delivery dropped: its sender's messages fill the lane",
                {base::Attr("lane", lane), base::Attr("party", d.party),
                 base::Attr("dropped", deliveriesDropped_.load())});
      notSent(record, "not sent: too many messages of this sender already wait for this channel");
      settled(record);
      return;
  }
}

bool EngineImpl::spoke(const store::Alert& a) {
  if (a.Outcome == "sent") return true;
  if (a.Outcome != "pending") return false;
  std::lock_guard lock(pendingMu_);
  return pending_.contains(a.ID);
}

bool EngineImpl::leftForNextStart(std::int64_t record) {
  if (!stopping()) return false;
  // Its record stays "pending", untried by this run: the next start sends it.
  if (record != 0) {
    log_.info("alert delivery left for the next start", {base::Attr("alert", record)});
  }
  return true;
}

bool EngineImpl::stopping() {
  std::lock_guard lock(drainMu_);
  return drainEnd_ != std::chrono::steady_clock::time_point{};
}

base::Context EngineImpl::deliveryContext(base::Duration limit) {
  std::lock_guard lock(drainMu_);
  base::Context ctx = cut_.with_timeout(limit);
  if (drainEnd_ != std::chrono::steady_clock::time_point{}) ctx = ctx.with_deadline(drainEnd_);
  return ctx;
}

void EngineImpl::startDeliveries() {
  {
    std::lock_guard lock(drainMu_);
    if (drain_.done()) drain_ = base::Context::background().with_cancel();
    if (cut_.done()) cut_ = base::Context::background().with_cancel();
    drainEnd_ = {};
  }
  deliveries_.reopen();
}

void EngineImpl::drainDeliveries() {
  std::lock_guard lock(drainMu_);
  if (drainEnd_ != std::chrono::steady_clock::time_point{}) return;
  drainEnd_ = std::chrono::steady_clock::now() + kDrainLimit;
  drain_.cancel();
  // What is still being sent when the drain's time is up is cut then, mail included, so the
  // stop waits no longer than the drain; a drain that ends sooner ends the wait.
  drained_ = base::Context::background().with_cancel();
  cutter_ = std::jthread([cut = cut_, end = drainEnd_, drained = drained_] {
    (void)drained.with_deadline(end).sleep_for(kDrainLimit);
    cut.cancel();
  });
}

void EngineImpl::stopDeliveries() {
  drainDeliveries();
  deliveries_.stop();
  std::jthread cutter;
  {
    std::lock_guard lock(drainMu_);
    drained_.cancel();
    cutter = std::move(cutter_);
  }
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

// ---- what was owed at the last stop ----
//
// What was on its way to a channel or a person when the service last stopped or crashed: its
// alert record still reads "pending". A start sends it again, before any new event of the
// check can be dispatched, so an opening still goes out ahead of its recovery; what the
// outage's end made pointless reads "failed" with why.

void EngineImpl::sendOwed(base::Time now) {
  auto owed = store::PendingAlerts(st_);
  if (!owed) {
    log_.warn("alerts owed from the last run not read", {base::Attr("err", owed.error())});
    return;
  }
  if (owed->empty()) return;
  // By incident, each in the order its first owed record was made: the oldest outage first,
  // and within one its records in order, the opening before what followed it.
  std::vector<std::int64_t> order;
  std::map<std::int64_t, std::vector<store::Alert>> byIncident;
  for (store::Alert& a : *owed) {
    auto& list = byIncident[a.Incident];
    if (list.empty()) order.push_back(a.Incident);
    list.push_back(std::move(a));
  }
  std::int64_t again = 0, dropped = 0;
  const store::Scope global = store::Global();
  std::optional<std::vector<store::User>> users;  // read once, for the first owed mail
  for (std::int64_t incident : order) {
    const std::vector<store::Alert>& list = byIncident[incident];
    const auto drop = [&](const store::Alert& a, std::string_view why) {
      notSent(a.ID, why);
      ++dropped;
    };
    // A first good answer names no incident: its moment has passed.
    auto inc = incident == 0 ? base::Result<store::Incident>(base::fail("no incident"))
                             : store::IncidentByID(st_, global, incident);
    if (!inc) {
      for (const auto& a : list) drop(a, "not sent: the service stopped before its turn");
      continue;
    }
    // Who was told of the outage: its records sent before the stop, and the ones sent again
    // in this pass, which go out on the same lane ahead of what follows them. Only they may
    // hear of its end.
    std::vector<store::Alert> all;
    if (auto read = store::Alerts(st_, global, incident)) all = std::move(*read);
    std::set<std::int64_t> resent;
    const auto told = [&](const store::Alert& a) {
      return Hearing(all,
                     [&](const store::Alert& r) {
                       return r.Outcome == "sent" || resent.contains(r.ID);
                     })
          .heard(a);
    };
    // A check no longer run (its monitor paused or archived since) still owes what was on its
    // way: worded from its records and the incident, as it was when dispatch decided to send.
    const std::shared_ptr<planned> running = live(inc->Target);
    // An opening that was being sent when the service went down may have reached its
    // recipient: when the outage's end is owed to that recipient too, both go out, the
    // opening first, rather than neither.
    const auto mayHaveReached = [&](const store::Alert& a) {
      if (a.Kind != "open" || a.Attempts == 0) return false;
      return std::any_of(list.begin(), list.end(), [&](const store::Alert& e) {
        return e.ID > a.ID && endsOutage(e.Kind) && e.Channel == a.Channel &&
               Hearing::mailOf(e) == Hearing::mailOf(a);
      });
    };
    for (const store::Alert& a : list) {
      const bool ends = endsOutage(a.Kind);
      if (!ends && !inc->open() && !mayHaveReached(a)) {
        drop(a, a.Kind == "open" ? "not sent: the outage ended before its opening went out"
                                 : "not sent: the outage ended before its turn came");
      } else if (ends && !told(a)) {
        drop(a, "not sent: the outage's opening did not go out to it");
      } else if (resend(running ? *running : recordedCheck(*inc, a.Monitor), *inc, a, users)) {
        resent.insert(a.ID);
        ++again;
      } else {
        ++dropped;
      }
    }
  }
  log_.info("alerts owed from the last run",
            {base::Attr("sent_again", again), base::Attr("not_sent", dropped),
             base::Attr("at", base::rfc3339(now, false))});
}

void EngineImpl::announceUnsent(base::Time now) {
  store::IncidentFilter f;
  f.OpenOnly = true;
  f.Limit = 10000;
  auto read = store::Incidents(st_, store::Global(), f);
  if (!read) {
    log_.warn("outages never announced not read", {base::Attr("err", read.error())});
    return;
  }
  std::vector<store::Incident> open;
  {
    std::lock_guard lock(mu_);
    for (store::Incident& inc : *read) {
      if (base::is_zero(inc.Confirmed) || inc.Parent != 0 || toldByRow_.contains(inc.ID)) continue;
      open.push_back(std::move(inc));
    }
  }
  if (open.empty()) return;
  std::vector<std::int64_t> ids;
  for (const auto& inc : open) ids.push_back(inc.ID);
  auto recorded = store::OpeningRecorded(st_, ids);
  if (!recorded) {
    log_.warn("outages never announced not read", {base::Attr("err", recorded.error())});
    return;
  }
  std::sort(open.begin(), open.end(),
            [](const store::Incident& a, const store::Incident& b) { return a.ID < b.ID; });
  std::int64_t sent = 0;
  for (const store::Incident& inc : open) {
    if (recorded->contains(inc.ID)) continue;
    const std::shared_ptr<planned> p = live(inc.Target);
    if (!p || p->Incident != inc.ID) continue;
    if (announce(*p, inc.Summary, now)) ++sent;
  }
  if (sent > 0) {
    log_.info("outages confirmed before the last stop and never announced are announced",
              {base::Attr("incidents", sent)});
  }
}

bool EngineImpl::resend(const planned& p, const store::Incident& inc, const store::Alert& a,
                        std::optional<std::vector<store::User>>& users) {
  const store::Scope global = store::Global();
  const std::string kind = a.Kind;
  // The words of the moment it was decided: that moment's durations and times, and for news
  // of the outage the fault as the incident recorded it.
  const std::string detail = endsOutage(kind) ? std::string() : inc.Summary;
  Wording w{.p = p, .inc = inc, .kind = kind, .detail = detail, .now = a.TS};
  w.scope = alertScope(p);
  const auto [shift, note] = softenForRedundancy(p, w.scope);
  w.note = note;
  // Worded through the monitor it was routed through, as dispatch worded it.
  const std::optional<store::Monitor> carried = recordedMonitor(p, a.Monitor);
  const store::Monitor* through = carried ? &*carried : nullptr;
  if (a.Channel != 0) {
    auto ch = store::ChannelByID(st_, global, a.Channel);
    if (!ch) {
      notSent(a.ID, "not sent: its channel is gone");
      return false;
    }
    const std::optional<store::Scope> reader = readerOf(*ch);
    notify::Message copy = words(w, speaker(p, through, reader));
    copy.Urgency = clampUrgency(notify::Level(ch->Urgency, copy.Kind, copy.Severity) + shift);
    const Recipient r{.channel = a.Channel, .who = audienceOf(*ch, reader)};
    queueChannel(r, a.Monitor, inc.ID, copy, a.TS, a.ID, a.Attempts);
    return true;
  }
  const std::string login = Hearing::mailOf(a);
  if (!users) {
    if (auto read = store::Users(st_, global)) users = std::move(*read);
  }
  if (login.empty() || !users) {
    notSent(a.ID, "not sent: its addressee cannot be read");
    return false;
  }
  const auto u = std::find_if(users->begin(), users->end(),
                              [&](const store::User& x) { return x.Login == login; });
  if (u == users->end() || u->Disabled || u->Email.empty()) {
    notSent(a.ID, "not sent: its addressee takes no mail");
    return false;
  }
  notify::Message copy = words(w, speaker(p, through, u->Scope));
  queueMail(*u, inc.ID, copy, a.Monitor, a.ID, a.Attempts);
  return true;
}

planned EngineImpl::recordedCheck(const store::Incident& inc, std::int64_t monitor) {
  const store::Scope global = store::Global();
  planned base;
  if (auto t = store::TargetByID(st_, global, inc.Target)) {
    base.TargetRow = std::move(*t);
  } else {
    base.TargetRow.ID = inc.Target;
  }
  const std::optional<store::Monitor> mon = recordedMonitor(base, monitor);
  planned p = seenThrough(base, mon ? &*mon : nullptr);
  if (p.host != 0) {
    if (auto h = store::HostByID(st_, global, p.host)) p.group = h->Group;
  }
  return p;
}

}  // namespace kestrane::engine
