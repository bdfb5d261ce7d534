// Small views over the engine's own bookkeeping: run costs, site revisions, upcoming runs,
// core and host-level services; and the refresh of one edge network's published lists.
#include <algorithm>
#include <ctime>

#include "cdn/cdn.hpp"
#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"

namespace kestrane::engine {

// Adds one run and its wall time to the kind's tally, which grows until Costs empties it; a run
// without a kind is not counted.
void EngineImpl::spent(std::string_view kind, base::Duration d) {
  if (kind.empty()) return;
  std::lock_guard lock(costMu_);
  // The map compares through std::less<>, so a string_view finds its entry without building a
  // string; only the first run of a kind since the last Costs call allocates a key.
  auto it = cost_.find(kind);
  if (it == cost_.end()) it = cost_.emplace(std::string(kind), kindCost{}).first;
  it->second.runs += 1;
  it->second.wall += d;
}

// Reading drains the tallies. Copy and clear happen under one hold of costMu_, so a run that spent
// adds meanwhile lands in this report or in the next, never in both and never in neither.
std::vector<KindCost> EngineImpl::Costs() {
  std::vector<KindCost> out;
  {
    std::lock_guard lock(costMu_);
    for (const auto& [kind, c] : cost_) {
      // Whole microseconds first, then a fraction of a millisecond: 1,234,567 ns becomes 1234 us
      // and is reported as 1.234.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.wall).count();
      out.push_back(KindCost{kind, c.runs, static_cast<double>(us) / 1000.0});
    }
    cost_.clear();
  }
  // Costliest kind first; equal times fall back to the name so that the order is the same on each
  // call. The sort works on the copy, after the lock is released.
  std::sort(out.begin(), out.end(), [](const KindCost& a, const KindCost& b) {
    if (a.WallMs != b.WallMs) return a.WallMs > b.WallMs;
    return a.Kind < b.Kind;
  });
  return out;
}

void EngineImpl::touchSite(std::int64_t site) { touch(site, 0); }

// Stamps a site, a host or both with the next value of one shared counter; 0 stands for none. With
// change_ at 41, touch(7, 3) gives both site 7 and host 3 revision 42, while touch(0, 0) leaves
// the counter alone.
void EngineImpl::touch(std::int64_t site, std::int64_t host) {
  if (site == 0 && host == 0) return;
  std::lock_guard lock(changeMu_);
  ++change_;
  if (site != 0) siteRev_[site] = change_;
  if (host != 0) hostRev_[host] = change_;
}

std::int64_t EngineImpl::Revision() const {
  std::lock_guard lock(changeMu_);
  return change_;
}

// The comparison is strict and Counter is read under the same lock as the maps, so a caller that
// passes the returned Counter as its next r neither misses a change nor sees one twice. Only the
// latest revision of an id is kept, so one touched several times is listed once.
Changes EngineImpl::ChangesSince(std::int64_t r) const {
  std::lock_guard lock(changeMu_);
  Changes out;
  for (const auto& [site, rev] : siteRev_) {
    if (rev > r) out.Sites.insert(site);
  }
  for (const auto& [host, rev] : hostRev_) {
    if (rev > r) out.Hosts.insert(host);
  }
  out.Counter = change_;
  return out;
}

std::vector<UpcomingRun> EngineImpl::Upcoming(base::Duration within, int limit) {
  // The scheduler's lock is taken and released before the engine's.
  const auto rows = sched_->UpcomingRuns(base::now(Now), within, limit);
  std::vector<UpcomingRun> out;
  std::lock_guard lock(mu_);
  for (const auto& row : rows) {
    auto it = plan_.find(row.ID);
    // The plan may have changed since the scheduler answered; a row whose check is gone is
    // skipped, so the result can be shorter than the rows read.
    if (it == plan_.end()) continue;
    const planned& p = *it->second;
    UpcomingRun u;
    u.At = row.At;
    u.Target = row.ID;
    u.Kind = p.TargetRow.Kind;
    if (!p.monitors.empty()) {
      u.Monitor = p.monitors.front().ID;
      u.Name = p.monitors.front().Name;
    } else {
      u.Name = p.TargetRow.Kind + " " + std::string(store::BaseKey(p.TargetRow.Key));
    }
    if (p.LastStatus.empty() == false) u.LastStatus = p.LastStatus;
    u.Interval = p.shownInterval();
    u.Reason = row.Reason;
    // The family is worked out from the last one: after 4 comes 6 if the check has a V6 value,
    // after 6 comes 4. With neither as the last family, 4 is preferred over 6, and 0 remains when
    // both values are empty.
    if (p.lastFam == 4 && !p.V6.empty()) {
      u.Family = 6;
    } else if (p.lastFam == 6) {
      u.Family = 4;
    } else if (!p.V4.empty()) {
      u.Family = 4;
    } else if (!p.V6.empty()) {
      u.Family = 6;
    }
    // A family without a time of its own shows the overall one: with V6Ms at 0 and LastTotal at 80
    // ms, a run on family 6 shows 80.
    auto pick = [](base::Duration own, base::Duration overall) {
      return own.count() > 0 ? own : overall;
    };
    base::Duration total = p.LastTotal, rtt = p.LastRTT;
    if (u.Family == 4) {
      total = pick(p.V4Ms, p.LastTotal);
      rtt = pick(p.V4RTT, p.LastRTT);
    } else if (u.Family == 6) {
      total = pick(p.V6Ms, p.LastTotal);
      rtt = pick(p.V6RTT, p.LastRTT);
    }
    u.LastMs = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
    u.LastRTTMs = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
    out.push_back(std::move(u));
  }
  return out;
}

CoreTally EngineImpl::CoreServices() {
  CoreTally t;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : plan_) {
    if (!p->core) continue;
    if (p->LastStatus == "ok") {
      ++t.Ok;
    } else if (p->LastStatus.empty()) {
      ++t.Unchecked;
    } else {
      ++t.Wrong;
    }
  }
  return t;
}

// Works in two passes: the first copies what it needs from the plan under mu_, the second adds the
// acknowledgements to the copies, so reading them does not hold up users of the plan.
std::map<std::int64_t, std::vector<HostService>> EngineImpl::HostServices() {
  std::map<std::int64_t, std::vector<HostService>> out;
  // The windows from memory, taken before the lock; a service reads held as the operator's
  // side hears it.
  const std::shared_ptr<const windowBook> book = windowBookNow();
  const base::Time now = base::now(Now);
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : plan_) {
      if (!p->hostLevel || p->host == 0) continue;
      HostService s;
      s.Host = p->host;
      s.Target = id;
      s.Kind = p->TargetRow.Kind;
      s.Status = p->LastStatus.empty() ? std::string("unknown") : p->LastStatus;
      s.Error = p->LastError;
      s.Total = p->LastTotal;
      s.RTT = p->LastRTT;
      s.Advisory = p->advisory;
      s.Owner = p->side();
      // Left at 0 for a good service, which also spares it the acknowledgement read below.
      if (s.Status != "ok") s.Incident = p->Incident;
      // A check that never ran has not failed, so it is not shown as held. For the rest one open
      // window is enough, if it is active now, covers this check and reaches the default audience.
      if (s.Status != "ok" && s.Status != "unknown") {
        s.Held = std::any_of(book->open.begin(), book->open.end(), [&](const bookedWindow& b) {
          return b.w.ActiveAt(now) && holds(b, *p) && reaches(b.reach, Audience{});
        });
      }
      // Name and id come from the same monitor, the first with a host; if none has one, they stay
      // empty and 0.
      for (const auto& m : p->monitors) {
        if (m.Host == 0) continue;
        s.Name = m.Name;
        s.Monitor = m.ID;
        break;
      }
      out[s.Host].push_back(std::move(s));
    }
  }
  // The acknowledgements are read from the history file, outside the engine's lock.
  for (auto& [host, services] : out) {
    for (auto& s : services) {
      if (s.Incident != 0) s.Acked = acked(s.Incident);
    }
  }
  return out;
}

}  // namespace kestrane::engine

namespace kestrane::engine {

namespace {

// The engine clock's local calendar date, "YYYY-MM-DD".
std::string localDateOf(base::Time t) {
  const std::time_t secs = static_cast<std::time_t>(base::to_unix(t));
  std::tm tm{};
  // localtime_r fills the caller's own buffer, so concurrent calls do not share a result; a time
  // it cannot convert gives an empty date.
  if (::localtime_r(&secs, &tm) == nullptr) return {};
  char out[16];
  const auto n = std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return std::string(out, n);
}

}  // namespace

// refreshMu_ is held throughout, so refreshes run one after another. edgesMu_ is held only to copy
// the directory and to swap the set, so its other users do not wait for the fetch. A failed fetch
// or load returns before the swap, leaving the set in use as it was and writing no event.
base::Result<cdn::Provider> EngineImpl::RefreshEdges(const base::Context& ctx,
                                                     std::string_view name) {
  std::lock_guard refreshing(refreshMu_);
  std::string dir;
  {
    std::lock_guard lock(edgesMu_);
    dir = edgeDir_;
  }
  const base::Time now = base::now(Now);
  auto p = cdn::Refresh(ctx, cdn::HTTPFetcher(std::chrono::seconds(20)), name, dir,
                        localDateOf(now), edgeLists);
  if (!p) return p;
  auto set = cdn::Load(embedded_, dir);
  if (!set) return base::fail(set.error());
  {
    std::lock_guard lock(edgesMu_);
    // The pointer is replaced, not the set behind it, so whoever still holds the old one can
    // finish with it.
    edges_ = std::make_shared<const cdn::Set>(std::move(*set));
  }
  store::Event ev;
  ev.TS = now;
  ev.Kind = "networks.refresh";
  ev.SubjectKind = "server";
  ev.SubjectID = 0;
  ev.Severity = "info";
  ev.Actor = "admin";
  ev.Summary =
      p->Label + ": " + std::to_string(p->Prefixes.size()) + " prefixes read from " + p->Source;
  event(ev);
  return p;
}

}  // namespace kestrane::engine
