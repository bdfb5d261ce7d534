// Start-up restore: the machine tables, the released notes and the destinations' incident
// marks live only in memory, so they are rebuilt from the open confirmed incidents; an
// incident whose check no longer runs is closed. Also the start-up's refresh of sites no
// check covers, and the "closed" alerts of incidents a rebuild closed.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "checks/ssrf.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/history/splits.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"

namespace kestrane::engine {

namespace {

// When an incident its check let go of ended, as well as the check's row can tell: when the
// check's state last changed (its recovery, or the start of the failure after it), never
// before the incident opened nor after now.
base::Time endOf(const planned& p, const store::Incident& inc, base::Time now) {
  base::Time at = base::is_zero(p.StateSince) ? p.LastRun : p.StateSince;
  return std::clamp(at, std::min(inc.Opened, now), now);
}

// What a check's row says of its open incident, for an incident the history lost.
struct RowSays {
  bool failing = false;  // the row's state is one an open incident goes with
  bool told = false;     // its opening was announced (or cannot be told apart from that)
  bool sure = false;     // the row says so plainly
};

RowSays rowSays(std::string_view state) {
  // "confirming": not confirmed, so nobody was told. "down" and "degraded": confirmed as the
  // state was set. "recovering" follows either; taken as told, as announcing the end of an
  // outage nobody heard of costs less than an outage whose end never comes.
  if (state == "confirming") return {.failing = true, .told = false, .sure = true};
  if (state == "down" || state == "degraded") return {.failing = true, .told = true, .sure = true};
  if (state == "recovering") return {.failing = true, .told = true, .sure = false};
  return {};
}

}  // namespace

base::Time EngineImpl::firstFailing(const planned& p, base::Time until, base::Time fallback) {
  store::ResultFilter f;
  f.Target = p.TargetRow.ID;
  f.To = until + std::chrono::milliseconds(1);
  f.From = until - std::chrono::hours(24);
  f.Desc = true;
  f.Limit = 1000;
  auto rows = store::Results(st_, store::Global(), f, base::now(Now));
  if (!rows) return fallback;
  // A warning is told by degraded answers, an outage by down ones; unknown ones say nothing.
  const bool warning = p.State == "degraded";
  base::Time first = fallback;
  for (const auto& r : *rows) {
    if (r.Pair == "warm" || r.Status == "unknown") continue;
    if (r.Status != "down" && !(warning && r.Status == "degraded")) break;
    first = std::min(first, r.TS);
  }
  return first;
}

bool EngineImpl::restoreLost(planned& p) {
  const RowSays says = rowSays(p.State);
  if (!says.failing) return false;
  const std::int64_t target = p.TargetRow.ID;
  const std::int64_t named = p.Incident;
  const base::Time since = !base::is_zero(p.StateSince) ? p.StateSince
                           : !base::is_zero(p.LastRun)  ? p.LastRun
                                                        : base::now(Now);
  store::Incident row;
  row.ID = named;
  row.Target = target;
  // "confirming" began with the first failure; after a confirmation (or, recovering, before
  // the good runs) the first failing result of the streak is the opening.
  row.Opened = p.State == "confirming" ? since
               : p.State == "recovering"
                   ? firstFailing(p, since - std::chrono::milliseconds(1), since)
                   : firstFailing(p, since, since);
  if (says.told) row.Confirmed = p.State == "recovering" ? row.Opened : since;
  const bool warning = p.State == "degraded";
  row.Severity = warning || !(p.hostLevel && !p.advisory) ? "warning" : "critical";
  row.Nature = warning ? "warning" : "outage";
  row.Summary = p.LastError;

  // Kept linked, as the row says, when it cannot be put back: the next rebuild tries again,
  // and meanwhile the check neither opens nor announces the outage a second time.
  const auto unrestored = [&](const base::Error& err) {
    log_.error(
        "an incident the history lost could not be restored",
        {base::Attr("target", target), base::Attr("incident", named), base::Attr("err", err)});
    p.confirmedNow = says.told;
    return true;
  };
  std::int64_t id = named;
  if (named >= 1 && named <= store::kIncidentIdCeiling) {
    if (auto put = store::RestoreIncident(st_, row); !put) return unrestored(put.error());
  } else {
    // No store hands out such an id: the outage goes on under one of its own (the target's
    // open incident, if the history has one), which the next run writes to the row.
    auto got =
        store::OpenIncident(st_, target, row.Opened, row.Severity, "", row.Summary, row.Nature);
    if (!got) return unrestored(got.error());
    id = got->ID;
    if (says.told && base::is_zero(got->Confirmed)) {
      best_effort(store::ConfirmIncident(st_, id, since, 0), "restored incident not confirmed",
                  base::Attr("incident", id));
    }
    p.Incident = id;
  }
  p.confirmedNow = says.told;
  if (says.told) toldByRow_.insert(id);
  log_.warn("incident restored from its check's row: the history file and its reserve had lost it",
            {base::Attr("target", target), base::Attr("incident", id), base::Attr("named", named),
             base::Attr("state", p.State), base::Attr("opened", base::rfc3339(since, false)),
             base::Attr("announced",
                        says.told ? (says.sure ? "yes" : "cannot tell: taken as yes") : "no")});
  if (!says.sure) {
    log_.warn(
        "the check's row cannot tell whether the restored incident's opening was "
        "announced: it is not announced again, and its end is",
        {base::Attr("target", target), base::Attr("incident", id)});
  }
  store::Event ev;
  ev.TS = base::now(Now);
  ev.Kind = "incident.changed";
  ev.SubjectKind = "target";
  ev.SubjectID = target;
  ev.Severity = "warning";
  ev.Actor = "server";
  ev.Summary =
      describe(p) + ": incident #" + std::to_string(id) +
      " was restored from the check's own record after the history lost it" +
      (says.told ? "; its opening is not announced again" : "; it is announced once confirmed");
  event(ev);
  return true;
}

void EngineImpl::confirmLost(planned& p) {
  const base::Time since = !base::is_zero(p.StateSince) ? p.StateSince : base::now(Now);
  if (auto r = store::ConfirmIncident(st_, p.Incident, since, 0); !r) {
    log_.error("a confirmation the history lost could not be restored",
               {base::Attr("incident", p.Incident), base::Attr("err", r.error())});
  } else {
    log_.warn("incident confirmation restored from its check's row: the history had lost it",
              {base::Attr("target", p.TargetRow.ID), base::Attr("incident", p.Incident),
               base::Attr("confirmed", base::rfc3339(since, false))});
  }
  // The row says the opening went out: it does not go out again.
  p.confirmedNow = true;
  toldByRow_.insert(p.Incident);
}

base::Result<void> EngineImpl::restoreIncidents() {
  store::IncidentFilter f;
  f.OpenOnly = true;
  f.Limit = 10000;
  auto read = store::Incidents(st_, store::Global(), f);
  if (!read) return base::fail(read.error());
  const base::Time now = base::now(Now);

  // An open incident its check's row does not name. After a later run was recorded, the
  // check had let go of it (its resolution was refused, then the service stopped): it is
  // closed. Otherwise its opening run never reached the check's row: it is the check's own.
  std::vector<std::pair<store::Incident, base::Time>> ended;
  std::vector<store::Incident> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& inc : *read) {
      if (auto it = plan_.find(inc.Target); it != plan_.end() && it->second->Incident != inc.ID) {
        planned& p = *it->second;
        if (!base::is_zero(p.LastRun) && p.LastRun >= inc.Opened) {
          ended.emplace_back(inc, endOf(p, inc, now));
          continue;
        }
        if (p.Incident == 0) {
          p.Incident = inc.ID;
          p.confirmedNow = !base::is_zero(inc.Confirmed);
        }
      }
      if (!base::is_zero(inc.Confirmed)) open.push_back(inc);
    }
  }
  for (const auto& [inc, at] : ended) closeLetGo(inc, at, now);

  std::set<std::int64_t> ids;
  for (const auto& inc : open) ids.insert(inc.ID);

  std::vector<const store::Incident*> orphans;
  {
    std::lock_guard lock(mu_);
    // Newest first: a ping incident read later (older) overwrites, while the machine's
    // incident is only taken when none is set yet, so the newest one stays.
    for (const auto& inc : open) {
      auto it = plan_.find(inc.Target);
      if (it == plan_.end()) {
        orphans.push_back(&inc);
        continue;
      }
      planned& p = *it->second;
      if (p.hostLevel && !p.advisory && p.host != 0) {
        const std::string& kind = p.TargetRow.Kind;
        if (kind == "ping") {
          hostDown_[p.host] = inc.ID;
        } else if (!hardware(kind) && !hostInc_.contains(p.host)) {
          hostInc_[p.host] = inc.ID;
        }
      }
      if (inc.Parent != 0 && !ids.contains(inc.Parent)) {
        released_[inc.Target] = "what it folded under was closed";
      }
      markDestination(p);
    }
  }

  for (const store::Incident* inc : orphans) {
    if (auto r = store::ResolveIncident(st_, inc->ID, now); !r) {
      log_.warn("closing an incident whose check is gone",
                {base::Attr("incident", inc->ID), base::Attr("err", r.error())});
      continue;
    }
    log_.info("incident closed: its check no longer runs",
              {base::Attr("incident", inc->ID), base::Attr("target", inc->Target),
               base::Attr("cause", inc->Summary)});
    closedEvent(*inc, now, "the check behind it no longer runs");
  }
  return {};
}

void EngineImpl::closedEvent(const store::Incident& inc, base::Time now, std::string_view why) {
  const std::string what = !inc.Summary.empty() ? inc.Summary
                           : !inc.Cause.empty() ? inc.Cause
                                                : std::string("no reason recorded");
  store::Event ev;
  ev.TS = now;
  ev.Kind = "incident.resolved";
  ev.SubjectKind = "target";
  ev.SubjectID = inc.Target;
  ev.Severity = "ok";
  ev.Summary = "an incident was closed (" + what + "): " + std::string(why);
  ev.Actor = "server";
  event(ev);
}

void EngineImpl::closeLetGo(const store::Incident& inc, base::Time at, base::Time now) {
  if (auto r = store::ResolveIncident(st_, inc.ID, at); !r) {
    log_.warn("closing an incident its check had let go of",
              {base::Attr("incident", inc.ID), base::Attr("err", r.error())});
    return;
  }
  log_.info("incident closed: its check had let go of it",
            {base::Attr("incident", inc.ID), base::Attr("target", inc.Target),
             base::Attr("resolved", base::rfc3339(at, false))});
  closedEvent(inc, now, "its check had recovered");
  publishJSON(*this, "incident",
              nlohmann::json{{"id", inc.ID}, {"target", inc.Target}, {"state", "resolved"}});
}

void EngineImpl::refreshUnchecked(base::Time at) {
  auto sites = store::Sites(st_, store::Global(), store::SiteFilter{});
  if (!sites) return;
  for (const auto& s : *sites) {
    if (!base::is_zero(s.Archived) || s.Status == "paused" || s.Status == "unknown") continue;
    bool covered = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : plan_) {
        if (e->hasSite(s.ID)) {
          covered = true;
          break;
        }
      }
    }
    if (!covered) RefreshSite(s.ID, at);
  }
}

void EngineImpl::announceClosed(const std::vector<std::shared_ptr<planned>>& entries,
                                base::Time at) {
  for (const auto& p : entries) {
    auto alerts = store::Alerts(st_, store::Global(), p->Incident);
    if (!alerts || alerts->empty()) continue;
    alert(*p, "closed", "", at);
  }
}

void EngineImpl::judgeSplits() {
  auto moved = store::UnjudgedSplitMonitors(st_);
  if (!moved) {
    log_.warn("split checks not judged by the address guard", {base::Attr("err", moved.error())});
    return;
  }
  if (!moved->empty()) {
    // A customer's check is held to the guard's plain rule: no address declared on the
    // inventory's hosts is let through for it.
    checks::Options customers;
    {
      std::lock_guard lock(mu_);
      customers.Own = own_;
    }
    std::vector<std::pair<std::int64_t, std::string>> refused;
    for (const store::SplitMonitor& m : *moved) {
      for (const std::string& a : m.Addresses) {
        auto ip = platform::net::IP::parse(a);
        if (!ip) continue;
        auto no = checks::Validate(*ip, customers);
        if (!no) continue;
        log_.warn("the address guard will refuse a monitor the upgrade gave a check of its own",
                  {base::Attr("monitor", m.Monitor), base::Attr("name", m.Name),
                   base::Attr("owner", m.Owner), base::Attr("target", m.Target),
                   base::Attr("refusal", no->text())});
        if (refused.empty() || refused.back().first != m.Target) {
          refused.emplace_back(m.Target, no->text());
        }
        break;
      }
    }
    if (auto r = store::JudgeSplits(st_, refused); !r) {
      log_.warn("split checks judged, not recorded", {base::Attr("err", r.error())});
    }
  }
  auto known = store::RefusedSplitTargets(st_);
  if (!known) return;
  std::lock_guard lock(mu_);
  splitRefused_.clear();
  for (auto& [target, words] : *known) splitRefused_[target] = std::move(words);
}

}  // namespace kestrane::engine
