// Settling one run: the results are stored and published, the site's revision moves, the
// destination follows the answering address, a peer's request to wait is honoured, and the
// check's next run is announced.
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/codec.hpp"
#include "checks/http.hpp"
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "store/results.hpp"

namespace kestrane::engine {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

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

void publishJSON(Engine& e, std::string_view kind, const json& v) {
  if (auto text = encode(v)) e.publish(kind, std::move(*text));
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
    return j.dump();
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
  return p.TargetRow.Kind + " " + p.TargetRow.Key;
}

// The status a run stands for until the verdict is formed: the worst of its non-warm results.
std::string runStatus(const std::vector<checks::Result>& results) {
  std::string worst;
  for (const auto& r : results) {
    if (r.Pair == "warm") continue;
    if (worst.empty() || statusRank(r.Status) > statusRank(worst)) worst = r.Status;
  }
  return worst;
}

}  // namespace

void Engine::settle(const std::shared_ptr<planned>& p, const scheduler::Run& run,
                    const std::vector<checks::Result>& results,
                    const std::vector<checks::HTTPOutcome>& outcomes, base::Time now) {
  (void)run;
  (void)outcomes;
  if (results.empty()) return;
  planned snap;
  {
    std::lock_guard lock(mu_);
    snap = *p;
  }
  const std::int64_t id = snap.TargetRow.ID;

  // Store, then publish every result whether or not it was stored.
  if (auto r = store::AddResults(st_, results); !r) {
    log_.error("store results", {base::Attr("target", id), base::Attr("err", r.error())});
  }
  const std::string name = describe(snap);
  const std::int64_t monitor = snap.monitors.empty() ? 0 : snap.monitors.front().ID;
  for (const auto& r : results) {
    ojson j;
    try {
      j = ojson::parse(checks::ResultJSON(r));
    } catch (const ojson::exception&) {
      continue;  // no JSON form: this message is dropped
    }
    j["name"] = name;
    if (monitor != 0) j["monitor"] = monitor;
    j["kind"] = snap.TargetRow.Kind;
    std::optional<std::string> text;
    try {
      text = j.dump();
    } catch (const ojson::exception&) {
    }
    if (text) publish("result", std::move(*text));
  }

  touchSite(snap.site);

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
  if (!address.empty() && address != snap.bucket) {
    {
      std::lock_guard lock(mu_);
      p->bucket = address;
    }
    snap.bucket = address;
    sched_->Set(scheduler::Entry{id, snap.every, address, priorityOf(snap), snap.TargetRow.Kind},
                now);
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
    const RunFigures f = figures(results);
    const std::string v4 = !f.v4.empty() ? f.v4 : snap.V4;
    const std::string v6 = !f.v6.empty() ? f.v6 : snap.V6;
    int fam = 0;
    if (snap.lastFam == 4 && !v6.empty()) {
      fam = 6;
    } else if (snap.lastFam == 6) {
      fam = 4;
    } else if (!v4.empty()) {
      fam = 4;
    } else if (!v6.empty()) {
      fam = 6;
    }
    base::Duration total{}, rtt{};
    if (fam == 4) {
      total = f.v4Ms.count() > 0 ? f.v4Ms : snap.V4Ms;
      rtt = f.v4RTT.count() > 0 ? f.v4RTT : snap.V4RTT;
    } else if (fam == 6) {
      total = f.v6Ms.count() > 0 ? f.v6Ms : snap.V6Ms;
      rtt = f.v6RTT.count() > 0 ? f.v6RTT : snap.V6RTT;
    } else {
      total = f.total.count() > 0 ? f.total : snap.LastTotal;
      rtt = f.rtt.count() > 0 ? f.rtt : snap.LastRTT;
    }
    UpcomingRun u;
    u.At = *next;
    u.Target = id;
    u.Monitor = monitor;
    u.Kind = snap.TargetRow.Kind;
    u.Name = runName(snap);
    u.Interval = snap.Interval;
    u.LastStatus = runStatus(results);
    u.Family = fam;
    u.LastMs = wholeMs(total);
    u.LastRTTMs = wholeMs(rtt);
    publish("planned", UpcomingJSON(u));
  }
}

}  // namespace kestrane::engine
