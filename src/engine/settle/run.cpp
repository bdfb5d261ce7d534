// Settling one run: the results are stored and published, the destination follows the
// answering address, a peer's request to wait is honoured, the check's next run is announced,
// the verdict moves the check's state (opening, confirming and resolving incidents on the
// way), the row, the plan entry and the statuses follow, and the site's and host's revisions
// move last.
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/codec.hpp"
#include "checks/host_readings.hpp"
#include "checks/http.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/alerting/records.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/results.hpp"

namespace kestrane::engine {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

int statusRank(std::string_view status) {
  if (status == "unknown") return 1;
  if (status == "maintenance" || status == "shielded") return 2;
  if (status == "degraded") return 3;
  if (status == "down") return 4;
  return 0;
}

RunFigures figures(const std::vector<checks::Result>& results) {
  RunFigures f;
  // The chosen good answer: IPv4 first, then IPv6, then family 0.
  for (int fam : {4, 6, 0}) {
    bool found = false;
    for (const auto& r : results) {
      if (r.Pair == "warm" || r.Family != fam || r.Status == "down" || r.Total.count() <= 0) {
        continue;
      }
      f.total = r.Total;
      f.ttfb = r.TTFB;
      f.rtt = r.RTT;
      f.address = r.Address;
      found = true;
      break;
    }
    if (found) break;
  }
  for (const auto& r : results) {
    if (r.Pair == "warm" || (r.Family != 4 && r.Family != 6)) continue;
    std::string& worst = r.Family == 4 ? f.v4 : f.v6;
    base::Duration& ms = r.Family == 4 ? f.v4Ms : f.v6Ms;
    base::Duration& rtt = r.Family == 4 ? f.v4RTT : f.v6RTT;
    if (worst.empty() || statusRank(r.Status) > statusRank(worst)) worst = r.Status;
    if (r.Total.count() > 0) ms = r.Total;
    if (r.RTT.count() > 0) rtt = r.RTT;
  }
  return f;
}

std::optional<std::string> encode(const json& v) {
  try {
    return v.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void publishJSON(EngineImpl& e, std::string_view kind, const json& v) {
  if (auto text = encode(v)) e.publish_encoded(kind, std::move(*text));
}

std::string UpcomingJSON(const UpcomingRun& u) {
  ojson j;
  j["at"] = base::rfc3339(u.At, true);
  j["target"] = u.Target;
  if (u.Monitor != 0) j["monitor"] = u.Monitor;
  j["kind"] = u.Kind;
  j["name"] = u.Name;
  j["interval"] = u.Interval;
  if (!u.Reason.empty()) j["reason"] = u.Reason;
  if (!u.LastStatus.empty()) j["last_status"] = u.LastStatus;
  if (u.Family != 0) j["family"] = u.Family;
  if (u.LastMs != 0) j["last_ms"] = u.LastMs;
  if (u.LastRTTMs != 0) j["last_rtt_ms"] = u.LastRTTMs;
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const ojson::exception&) {
    // Names come from people and may hold invalid UTF-8; such text is replaced, not lost.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
}

namespace {

std::int64_t wholeMs(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The name a schedule row shows: the first monitor's, else kind, blank and key.
std::string runName(const planned& p) {
  if (!p.monitors.empty()) return p.monitors.front().Name;
  return p.TargetRow.Kind + " " + std::string(store::BaseKey(p.TargetRow.Key));
}

}  // namespace

void EngineImpl::settle(const std::shared_ptr<planned>& p, const scheduler::Run& run,
                        const std::vector<checks::Result>& results,
                        const std::vector<checks::HTTPOutcome>& outcomes, base::Time now) {
  if (results.empty()) return;
  // The task works on its own copy; fields other tasks read are written back under `mu`.
  planned c;
  {
    std::lock_guard lock(mu_);
    c = *p;
  }
  const planned stored = c;
  const std::int64_t id = c.TargetRow.ID;
  const std::string& kind = c.TargetRow.Kind;

  // Store, then publish every result whether or not it was stored.
  const auto storing = std::chrono::steady_clock::now();
  store::ResultsFared fared;
  const base::Result<void> written = store::AddResults(st_, results, &fared);
  if (!written) {
    cannot("store results", base::Attr("target", id), written.error());
    clock_.unstored.fetch_add(1, std::memory_order_relaxed);
  }
  resultsWritten(id, kind, results, written, now, &fared);
  const auto publishing = std::chrono::steady_clock::now();
  RunClock::add(clock_.store, publishing - storing);
  const std::string name = describe(c);
  const std::int64_t monitor = c.monitors.empty() ? 0 : c.monitors.front().ID;
  // Names come from people and may hold invalid UTF-8: such bytes are replaced, not thrown on.
  const auto quoted = [](const std::string& s) {
    return ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
  };
  const std::string members =
      ",\"name\":" + quoted(name) +
      (monitor == 0 ? std::string() : ",\"monitor\":" + std::to_string(monitor)) +
      ",\"kind\":" + quoted(kind) + "}";
  for (const auto& r : results) {
    // The record's text with three more members, added as text: parsing it back into an
    // ordered object would cost time in the square of its extra's keys.
    std::string text = checks::ResultJSON(r);
    if (text.empty() || text.back() != '}') continue;  // no JSON form: this message is dropped
    text.pop_back();
    text += members;
    publish_encoded("result", std::move(text));
  }
  base::Duration on_bus = std::chrono::steady_clock::now() - publishing;

  // The destination follows the answering address: the first IPv4 one, else the first.
  std::string address;
  for (const auto& r : results) {
    if (r.Family == 4 && !r.Address.empty()) {
      address = r.Address;
      break;
    }
  }
  if (address.empty()) {
    for (const auto& r : results) {
      if (!r.Address.empty()) {
        address = r.Address;
        break;
      }
    }
  }
  if (!address.empty() && address != c.bucket) {
    {
      std::lock_guard lock(mu_);
      p->bucket = address;
    }
    c.bucket = address;
    sched_->Set(scheduler::Entry{id, c.every, address, priorityOf(c), kind, c.owner}, now);
  }

  // The verdict, and whether a window holds the check.
  const Verdict v = verdict(p, results, now);
  c.SeenOK = v.seenOK;
  const std::optional<store::MaintenanceWindow> hold = heldBy(c, now);
  const bool held = hold.has_value();
  const store::MaintenanceWindow window = hold.value_or(store::MaintenanceWindow{});

  store::CheckUpdate u;
  u.Target = id;
  u.LastRun = now;
  u.LastStatus = v.status;
  u.LastError = v.reason;
  u.Incident = stored.Incident;
  for (const auto& code : v.problems) {
    if (!code.empty() &&
        std::find(u.Problems.begin(), u.Problems.end(), code) == u.Problems.end()) {
      u.Problems.push_back(code);
    }
  }
  if ((kind == "http" || kind == "dns") && !base::is_zero(c.SeenOK)) u.SeenOK = c.SeenOK;

  const RunFigures f = figures(results);
  u.LastTotal = f.total;
  u.LastTTFB = f.ttfb;
  u.LastRTT = f.rtt;
  u.LastAddress = f.address;
  u.V4 = f.v4;
  u.V6 = f.v6;
  u.V4Ms = f.v4Ms;
  u.V6Ms = f.v6Ms;
  u.V4RTT = f.v4RTT;
  u.V6RTT = f.v6RTT;

  int daysLeft = -1;
  if (v.status == "degraded" && v.reason.starts_with("certificate expires")) {
    daysLeft = certDaysLeft(results);
  }

  // A peer that asked for a pause gets it: the routine run moves later (never earlier).
  for (const auto& r : results) {
    if (r.RetryAfter.count() > 0) {
      sched_->Defer(id, now + r.RetryAfter);
      log_.info("asked to wait", {base::Attr("target", id), base::Attr("for", r.RetryAfter)});
      break;
    }
  }

  // The next run, announced.
  auto next = sched_->NextDue(id);
  if (next && !base::is_zero(*next)) {
    u.NextDue = *next;
    const std::string v4 = !f.v4.empty() ? f.v4 : c.V4;
    const std::string v6 = !f.v6.empty() ? f.v6 : c.V6;
    int fam = 0;
    if (c.lastFam == 4 && !v6.empty()) {
      fam = 6;
    } else if (c.lastFam == 6) {
      fam = 4;
    } else if (!v4.empty()) {
      fam = 4;
    } else if (!v6.empty()) {
      fam = 6;
    }
    base::Duration total{}, rtt{};
    if (fam == 4) {
      total = f.v4Ms.count() > 0 ? f.v4Ms : c.V4Ms;
      rtt = f.v4RTT.count() > 0 ? f.v4RTT : c.V4RTT;
    } else if (fam == 6) {
      total = f.v6Ms.count() > 0 ? f.v6Ms : c.V6Ms;
      rtt = f.v6RTT.count() > 0 ? f.v6RTT : c.V6RTT;
    } else {
      total = f.total.count() > 0 ? f.total : c.LastTotal;
      rtt = f.rtt.count() > 0 ? f.rtt : c.LastRTT;
    }
    UpcomingRun up;
    up.At = *next;
    up.Target = id;
    up.Monitor = monitor;
    up.Kind = kind;
    up.Name = runName(c);
    up.Interval = c.shownInterval();
    up.LastStatus = v.status;
    up.Family = fam;
    up.LastMs = wholeMs(total);
    up.LastRTTMs = wholeMs(rtt);
    const auto announcing = std::chrono::steady_clock::now();
    publish_encoded("planned", UpcomingJSON(up));
    on_bus += std::chrono::steady_clock::now() - announcing;
  }
  RunClock::add(clock_.bus, on_bus);

  decide(p, c, run, results, outcomes, v, held, window, daysLeft, now, u);

  // A registry that publishes nothing retires the preset's registration check.
  if (kind == "rdap" && results.front().Error.find("publishes no RDAP") != std::string::npos) {
    bool archived = false;
    for (const auto& m : c.monitors) {
      if (m.Source != "preset:rdap" || !m.Enabled) continue;
      if (auto r = store::ArchiveMonitor(st_, store::Global(), m.ID, now); !r) {
        cannot("archive rdap monitor", base::Attr("monitor", m.ID), r.error());
        continue;
      }
      archived = true;
      store::Event ev;
      ev.TS = now;
      ev.Kind = "rdap.none";
      ev.Severity = "info";
      ev.Actor = "server";
      ev.SubjectKind = c.site != 0 ? "site" : "target";
      ev.SubjectID = c.site != 0 ? c.site : id;
      if (c.site != 0) ev.Target = id;  // the check's owner's, not the site's next customer's
      ev.Summary = name + ": " + results.front().Error + " — the check is retired";
      event(ev);
    }
    if (archived) Reload();
  }
  // A registration about to run out is watched more closely.
  if (kind == "rdap") {
    if (auto left = renewalDue(results.front().Extra, now); left && *left < 24h) {
      const bool unknown = results.front().Status == "unknown";
      sched_->Schedule(id, now + (unknown ? base::Duration(6h) : base::Duration(1h)), 2,
                       "renewal watch");
    }
  }

  // A changed reason becomes a notice.
  std::optional<store::Event> notice;
  std::string line;
  if (u.LastError != stored.LastError && (!u.LastError.empty() || !stored.LastError.empty())) {
    std::string severity;
    if (u.LastError.empty()) {
      line = "no longer " + stored.LastError;
      if (std::string says = saysNow(kind, results); !says.empty()) line += " — " + says;
      severity = "info";
    } else if (v.status == "ok") {
      line = u.LastError;
      severity = "info";
    } else if (u.State.empty() || u.State == stored.State) {
      line = u.LastError;
      severity = "warning";
    }
    if (!severity.empty()) {
      store::Event ev;
      ev.TS = now;
      ev.Kind = kind + ".notice";
      if (c.site != 0) {
        ev.SubjectKind = "site";
        ev.SubjectID = c.site;
      } else if (c.host != 0) {
        ev.SubjectKind = "host";
        ev.SubjectID = c.host;
      } else {
        ev.SubjectKind = "target";
        ev.SubjectID = id;
      }
      // Said about the site or host, but the check's owner's.
      if (ev.SubjectKind != "target") ev.Target = id;
      ev.Severity = severity;
      ev.Summary = name + ": " + line;
      ev.Actor = "server";
      notice = std::move(ev);
    }
  }

  if (auto r = store::UpdateCheck(st_, u, now); !r) {
    cannot("update check", base::Attr("target", id), r.error());
  }
  // The check has been looked at: a first look a rebuild queued meanwhile is not needed.
  sched_->Cancel(id, "first look");

  {
    std::lock_guard lock(mu_);
    planned& l = *p;
    l.Failures = u.Failures;
    l.Successes = u.Successes;
    l.Incident = u.Incident;
    l.LastRun = now;
    if (!u.State.empty() && u.State != l.State) {
      l.State = u.State;
      l.StateSince = now;
    }
    l.LastStatus = u.LastStatus;
    l.LastError = u.LastError;
    l.Problems = u.Problems;
    if (!u.V4.empty()) l.V4 = u.V4;
    if (!u.V6.empty()) l.V6 = u.V6;
    if (u.V4Ms.count() > 0) l.V4Ms = u.V4Ms;
    if (u.V6Ms.count() > 0) l.V6Ms = u.V6Ms;
    if (u.V4RTT.count() > 0) l.V4RTT = u.V4RTT;
    if (u.V6RTT.count() > 0) l.V6RTT = u.V6RTT;
    if (!base::is_zero(c.SeenOK)) l.SeenOK = c.SeenOK;
    l.certLoud = c.certLoud;
    l.warned = c.warned;
    l.confirmedNow = u.Incident == 0 ? false : c.confirmedNow;
    l.askedHost = c.askedHost;
    l.lastEvidence = c.lastEvidence;
    c = l;
  }

  const std::vector<statusSaid> said = refreshStatuses(c, v.status, v.reason, now);
  // Only now: a reader who sees the new revision must find the new row and statuses, or it
  // would move its cursor past a change it was never sent.
  touch(c.site, c.host);
  if (notice && !absorbed(said, *notice, line)) noteLine(*notice, stored.LastError, u.LastError);
}

void EngineImpl::decide(const std::shared_ptr<planned>& p, planned& c, const scheduler::Run& run,
                        const std::vector<checks::Result>& results,
                        const std::vector<checks::HTTPOutcome>& outcomes, const Verdict& v,
                        bool held, const store::MaintenanceWindow& window, int daysLeft,
                        base::Time now, store::CheckUpdate& u) {
  const std::int64_t id = c.TargetRow.ID;
  const std::string& kind = c.TargetRow.Kind;
  // Runs go on while the history file refuses writes: any of them may find it taking writes.
  (void)settleOwed(now);
  const bool open = c.Incident != 0;
  std::string cls;
  for (const auto& r : results) {
    if (r.Status == "down" && !r.ErrorClass.empty()) {
      cls = r.ErrorClass;
      break;
    }
  }
  const std::string outage = c.hostLevel && !c.advisory ? "critical" : "warning";
  const bool reached = reachedPeer(results);
  // The incident joins the live entry at once: other checks' folding reads it.
  auto adopt = [&](std::int64_t incident) {
    c.Incident = incident;
    u.Incident = incident;
    std::lock_guard lock(mu_);
    p->Incident = incident;
  };

  // A: an unknown run says nothing about an open incident.
  if (v.status == "unknown" && open) {
    u.Failures = c.Failures;
    u.Successes = c.Successes;
    u.State = c.State.empty() ? "down" : c.State;
    return;
  }

  // B: an expiring certificate.
  if (v.status != "down" && daysLeft >= 0) {
    u.Failures = c.Failures + 1;
    u.Successes = 0;
    u.State = "degraded";
    const int rung = certRung(c.certNotice, c.certWarn, c.certAlert, certValidFor(results));
    const bool critical = daysLeft < rung;
    if (open) {
      if (critical && !c.certLoud) {
        c.certLoud = true;
        auto inc = store::IncidentByID(st_, store::Global(), c.Incident);
        if (!inc || inc->Severity != "critical") {
          if (auto r = store::UpdateIncident(st_, c.Incident, "critical", "tls", v.reason); !r) {
            cannot("raise incident", base::Attr("incident", c.Incident), r.error());
          }
        }
        alert(c, "changed", v.reason, now);
      }
      return;
    }
    auto inc = openIncident(id, now, critical ? "critical" : "warning", "tls", v.reason, "warning");
    if (!inc) {
      cannot("open incident", base::Attr("target", id), inc.error());
      return;
    }
    adopt(inc->ID);
    c.certLoud = critical;
    c.confirmedNow = true;
    confirm(c, v.status, v.reason, held, window, now, reached);
    return;
  }

  // C: a machine reading past its warning line.
  if (v.status == "degraded" && checks::AgentFed(kind)) {
    u.Failures = c.Failures + 1;
    u.Successes = 0;
    u.State = "degraded";
    noteChange(c, v.reason, cls, now);
    if (!open) {
      auto inc = openIncident(id, now, "warning", cls, v.reason, "warning");
      if (!inc) {
        cannot("open incident", base::Attr("target", id), inc.error());
        return;
      }
      adopt(inc->ID);
      c.warned = true;
      c.confirmedNow = true;
      confirm(c, v.status, v.reason, held, window, now, reached);
    }
    return;
  }

  // D: down.
  if (v.status == "down") {
    u.Failures = c.Failures + 1;
    u.Successes = 0;
    postponeAbove(c, cls, now);
    noteChange(c, v.reason, cls, now);
    if (c.warned && open && (u.Failures >= c.failures || cls == "tls")) {
      c.warned = false;
      best_effort(store::UpdateIncident(st_, c.Incident, outage, cls, v.reason),
                  "incident not updated", base::Attr("incident", c.Incident));
      alert(c, "changed", v.reason, now);
    }
    if (Blind().on) return;
    if (!open) {
      auto inc = openIncident(id, now, outage, cls, v.reason, "outage");
      if (!inc) {
        cannot("open incident", base::Attr("target", id), inc.error());
      } else {
        adopt(inc->ID);
        // The store's open incident of the target, confirmed already (the check's row lost
        // it): the same outage going on, announced once.
        c.confirmedNow = !base::is_zero(inc->Confirmed);
        c.lastEvidence = base::Time{};
        if (c.reach()) {
          std::lock_guard lock(mu_);
          if (kind == "ping") {
            hostDown_[c.host] = inc->ID;
          } else if (!hostInc_.contains(c.host)) {
            hostInc_[c.host] = inc->ID;
          }
        }
      }
    }
    keepEvidence(c, results, outcomes, now, false);
    if (c.confirmedNow) {
      u.State = "down";
      releaseFolded(c, v.reason, now, reached);
    } else if (u.Failures >= c.failures || cls == "tls") {
      if (askHostFirst(c, now)) {
        u.State = "confirming";
      } else {
        c.confirmedNow = true;
        u.State = "down";
        confirm(c, v.status, v.reason, held, window, now, reached);
      }
    } else {
      u.State = "confirming";
      scheduleConfirmations(c, run, now, u.Failures);
    }
    if (u.State == "down") {
      sched_->SetNext(id, now + cfg_.checks.backoff.D());
      u.NextDue = now + cfg_.checks.backoff.D();
    }
    return;
  }

  // E: a good run (every other verdict).
  u.Failures = 0;
  u.Successes = c.Successes + 1;
  if (!c.panel.empty() && v.status == c.panel && u.Successes < c.successes) {
    u.Successes = c.successes;
  }
  if (open) {
    if (u.Successes < c.successes) {
      u.State = "recovering";
      if (!cfg_.checks.confirm.empty()) {
        sched_->Schedule(id, now + cfg_.checks.confirm.front().D(), -1, "recovery confirmation");
      }
      return;
    }
    keepEvidence(c, results, outcomes, now, true);
    recover(c, results, outcomes, now);
    adopt(0);
    u.State = v.status;
    c.certLoud = false;
    c.warned = false;
    return;
  }
  if (c.LastStatus.empty() && v.status == "ok" && cfg_.FirstUp()) {
    alertFirstUp(c, saysNow(kind, results), now);
  }
  u.State = v.status;
  if (v.status == "degraded" && c.LastStatus != "degraded" &&
      (c.State == "ok" || c.State.empty())) {
    u.State = "ok";
  }
}

}  // namespace kestrane::engine
