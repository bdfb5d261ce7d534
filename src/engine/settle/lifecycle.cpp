// The incident lifecycle: confirmation runs, asking the machine first, confirming (alone or
// folded under the machine's incident or a lower layer's), letting upper layers wait,
// recovery with the release of what folded under it, and the renewal watch's reading.
//
// The engine lock guards the plan and the machine tables; it is held only for the walks and
// map updates here. Store writes, events, bus messages, scheduler calls and alerts follow
// once it is released.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/alerting/records.hpp"
#include "store/frame/scope.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::engine {

using json = nlohmann::json;
using namespace std::chrono_literals;

// When the machine tables are rebuilt at start-up, incidents of these kinds stay out of hostInc_,
// so that table does not offer them as a parent for other failures.
bool hardware(std::string_view kind) { return kind == "raid" || kind == "temp" || kind == "smart"; }

// The ping that speaks for the whole machine: its incident goes into hostDown_, and askHostFirst
// runs it before another check's failure is confirmed.
bool foldsSites(const planned& p) { return p.reach() && p.TargetRow.Kind == "ping"; }

// Orders a site's checks by what they depend on: 0 for the name lookup, 1 for plain http, 2 for
// tls, sitemap and http with a boolean paired set to true, -1 for kinds outside the order. A
// failing lower rank can explain a higher one, which siteParentFor and postponeAbove rely on.
int siteRank(const planned& p) {
  const std::string& kind = p.TargetRow.Kind;
  if (kind == "dns") return 0;
  if (kind == "http") {
    json params = objectOf(p.TargetRow.Params);
    auto it = params.find("paired");
    return it != params.end() && it->is_boolean() && it->get<bool>() ? 2 : 1;
  }
  if (kind == "tls" || kind == "sitemap") return 2;
  return -1;
}

// Caps the three thresholds at a third, a sixth and a twelfth of the life, never below 1, and
// returns the smallest. With 30, 14, 7 and a life of 47 the caps are 15, 7 and 3, so the result is
// 3. A life of zero or less leaves the thresholds uncapped.
int certRung(int notice, int warn, int alert, int life) {
  auto lower = [life](int v, int share) {
    if (life > 0) v = std::min(v, std::max(1, life / share));
    return v;
  };
  return std::min({lower(notice, 3), lower(warn, 6), lower(alert, 12)});
}

// Rounds to the nearest second and takes the sign off first, so the divisions work on a
// non-negative count: 3725 seconds give "1h2m5s", -90 give "-1m30s".
std::string spanText(base::Duration d) {
  auto secs = std::chrono::round<std::chrono::seconds>(d).count();
  std::string sign;
  if (secs < 0) {
    sign = "-";
    secs = -secs;
  }
  const auto h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

// Time left on the registration, negative once it has passed. A usable expires wins; a null or
// zero one falls through to days_left, while a malformed one ends in no reading instead of falling
// back.
std::optional<base::Duration> renewalDue(std::string_view extra, base::Time now) {
  if (extra.empty()) return std::nullopt;
  // With exceptions turned off, broken text yields a discarded value, which the object test below
  // rejects.
  json j = json::parse(extra, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto rdap = j.find("rdap");
  if (rdap == j.end() || !rdap->is_object()) return std::nullopt;
  auto expires = rdap->find("expires");
  if (expires != rdap->end() && !expires->is_null()) {
    if (!expires->is_string()) return std::nullopt;
    auto t = base::parse_rfc3339(expires->get<std::string>(), base::Beyond::hold);
    if (!t) return std::nullopt;
    if (!base::is_zero(*t)) return std::chrono::duration_cast<base::Duration>(*t - now);
  }
  auto days = rdap->find("days_left");
  if (days != rdap->end() && !days->is_null()) {
    if (!days->is_number_integer()) return std::nullopt;
    const auto n = days->get<std::int64_t>();
    // A figure beyond any registration's life is no reading.
    if (n != 0 && n > -1'000'000 && n < 1'000'000) {
      // Zero days was ruled out above as no reading; 30 becomes 720 hours and -2 becomes -48.
      return std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * n));
    }
  }
  return std::nullopt;
}

// n counts from 1, and numbers past the end of the list reuse its last delay: with delays of 10s
// and 30s, n = 1 waits 10s, n = 2 and n = 5 both wait 30s. An empty list or n below 1 schedules
// nothing.
void EngineImpl::scheduleConfirmations(const planned& c, const scheduler::Run&, base::Time now,
                                       int n) {
  const auto& delays = cfg_.checks.confirm;
  if (delays.empty() || n < 1) return;
  const std::size_t i = std::min(static_cast<std::size_t>(n - 1), delays.size() - 1);
  sched_->Schedule(c.TargetRow.ID, now + delays[i].D(), -1, "confirmation " + std::to_string(n));
}

// Returns true once it has queued the machine's ping and, after it, this check's own confirmation,
// so the failure can be judged knowing whether the machine answers. It asks at most once per
// incident, which askedHost remembers.
bool EngineImpl::askHostFirst(planned& c, base::Time now) {
  if (c.host == 0 || c.Incident == 0 || foldsSites(c) || c.askedHost == c.Incident) {
    return false;
  }
  std::int64_t ping = 0;
  base::Duration wait = 10s;
  {
    std::lock_guard lock(mu_);
    const planned* found = nullptr;
    for (const auto& [id, e] : plan_) {
      if (e->host == c.host && foldsSites(*e) && c.waitsBehind(*e)) {
        found = e.get();
        break;
      }
    }
    // A ping with an open incident has already answered, and one that ran in the last 30 seconds
    // is fresh enough. askedHost stays unset here, so a later call may still ask.
    if (!found || found->Incident != 0 || now - found->LastRun < 30s) return false;
    ping = found->TargetRow.ID;
    // The ping needs time to run out before the confirmation starts: a timeout of 3s keeps the 10s
    // floor, one of 10s makes the wait 15s.
    const base::Duration own = std::chrono::seconds(found->Timeout) + 5s;
    if (own > wait) wait = own;
  }
  c.askedHost = c.Incident;
  sched_->Schedule(ping, now, -1, "a check on this machine is failing");
  sched_->Schedule(c.TargetRow.ID, now + wait, -1, "confirmation once the machine has been asked");
  return true;
}

// One result is enough: an HTTP status, a certificate problem, or a certificate or banner in the
// extra data shows that something answered. A check that reached its peer is not folded under a
// machine that is down.
bool reachedPeer(const std::vector<checks::Result>& results) {
  for (const auto& r : results) {
    if (r.HTTPStatus > 0) return true;
    for (const auto& code : r.Problems) {
      if (code == "cert-bad" || code == "cert-soon") return true;
    }
    if (r.Extra.empty()) continue;
    const json extra = objectOf(r.Extra);
    if (extra.contains("cert") || extra.contains("banner")) return true;
  }
  return false;
}

// Returns the candidate if c may fold under it, otherwise 0. An incident is refused as its own
// parent, and when a check of the machine carries the candidate, c must wait behind that check.
// Reads byHost_, so the caller holds mu_.
std::int64_t EngineImpl::machineParent(const planned& c, std::int64_t candidate) const {
  if (candidate == 0 || candidate == c.Incident) return 0;
  auto on = byHost_.find(c.host);
  if (on == byHost_.end()) return 0;
  for (const auto& e : on->second) {
    if (e->Incident == candidate) return c.waitsBehind(*e) ? candidate : 0;
  }
  // No check of the machine carries this incident, so there is no ownership to test and the
  // table's word stands.
  return candidate;
}

// Looks for a parent in order: the machine's failed ping, then its table incident, then any
// reachability check of the machine with an incident. Machine checks and checks that reached their
// peer get none here. The caller holds mu_.
std::int64_t EngineImpl::hostParentFor(const planned& c, bool reached) const {
  if (c.host == 0 || c.hostLevel || reached) return 0;
  if (auto it = hostDown_.find(c.host); it != hostDown_.end()) {
    if (const std::int64_t p = machineParent(c, it->second)) return p;
  }
  if (auto it = hostInc_.find(c.host); it != hostInc_.end()) {
    if (const std::int64_t p = machineParent(c, it->second)) return p;
  }
  // The machine's table names another owner's incident: one of the estate's or this owner's
  // own among the machine's checks still explains the failure.
  if (auto on = byHost_.find(c.host); on != byHost_.end()) {
    for (const auto& e : on->second) {
      if (e->Incident == 0 || e->Incident == c.Incident || !e->reach() || !c.waitsBehind(*e)) {
        continue;
      }
      return e->Incident;
    }
  }
  return 0;
}

// Finds the deepest failing layer below c on the same site. For a tls check with both http and dns
// failing it returns the dns incident, or the http one if the peer was reached. The caller holds
// mu_, as this walks the plan.
std::int64_t EngineImpl::siteParentFor(const planned& c, bool reached) const {
  const int rank = siteRank(c);
  if (c.site == 0 || rank <= 0) return 0;
  int bound = rank;
  // A check that reached its peer found the name: the name lookup explains nothing.
  const int lowest = reached ? 1 : 0;
  std::int64_t parent = 0;
  for (const auto& [id, e] : plan_) {
    if (id == c.TargetRow.ID || e->site != c.site || e->Incident == 0) continue;
    if (!c.waitsBehind(*e)) continue;
    const int r = siteRank(*e);
    if (r < lowest || r >= bound) continue;
    // A degraded lower check still works, so it does not explain a failure above it.
    if (e->State != "down" && e->State != "confirming") continue;
    // Tightening the bound makes each later match strictly lower, so the result's rank does not
    // depend on the plan's order; among equal ranks the first found stays.
    bound = r;
    parent = e->Incident;
  }
  return parent;
}

// Picks the parent and updates the machine tables in one locked step, then stores the confirmation
// and tells of it. The event and bus message go out in every case; the alert goes out only when no
// window holds it and no parent covers it.
void EngineImpl::confirm(const planned& c, std::string_view status, std::string_view detail,
                         bool held, const store::MaintenanceWindow& window, base::Time now,
                         bool reached) {
  if (c.Incident == 0) return;
  const std::int64_t target = c.TargetRow.ID;
  std::int64_t parent = 0;
  bool siteParent = false;
  {
    std::lock_guard lock(mu_);
    if (foldsSites(c)) {
      // The ping replaces whatever the table held and keeps no parent, since it is what the others
      // fold under.
      hostDown_[c.host] = c.Incident;
    } else if (c.reach()) {
      if (auto it = hostDown_.find(c.host); it != hostDown_.end() && !reached) {
        parent = machineParent(c, it->second);
      }
      // The first reachability incident keeps the slot until forgetIncident frees it; later ones
      // do not displace it.
      if (auto it = hostInc_.find(c.host); it == hostInc_.end() || it->second == 0) {
        hostInc_[c.host] = c.Incident;
      }
    } else {
      parent = hostParentFor(c, reached);
      // The machine is asked before the site: a machine that is down explains more than a failing
      // layer of one site.
      if (parent == 0) {
        parent = siteParentFor(c, reached);
        siteParent = parent != 0;
      }
    }
    if (auto it = plan_.find(target); it != plan_.end()) markDestination(*it->second);
  }
  // A confirmation the history file refuses is kept by the store, read back as written and
  // written once the file takes writes.
  if (auto r = store::ConfirmIncident(st_, c.Incident, now, parent); !r) {
    cannot("confirm incident", base::Attr("incident", c.Incident), r.error());
  }

  // Used only when the stored incident cannot be read or has no severity.
  std::string severity = c.hostLevel && !c.advisory ? "critical" : "warning";
  if (auto inc = store::IncidentByID(st_, store::Global(), c.Incident);
      inc && !inc->Severity.empty()) {
    severity = inc->Severity;
  }
  store::Event ev;
  ev.TS = now;
  ev.Kind = "incident.opened";
  ev.SubjectKind = "target";
  ev.SubjectID = target;
  ev.Severity = severity;
  ev.Summary = describe(c) + (status == "down" ? " down: " : ": ") + std::string(detail);
  ev.Actor = "server";
  event(ev);
  publishJSON(*this, "incident", json{{"id", c.Incident}, {"target", target}, {"state", "open"}});

  // The window is tested before the parent, so an incident that is both held and folded still
  // leaves a held record.
  if (held) {
    log_.info("alert held by maintenance window",
              {base::Attr("target", target), base::Attr("window", window.ID)});
    store::Alert a;
    a.TS = now;
    a.Incident = c.Incident;
    a.Kind = "open";
    a.Outcome = "held";
    a.Detail = "maintenance window #" + std::to_string(window.ID);
    if (auto r = store::AddAlert(st_, a); !r) {
      cannot("held alert", base::Attr("incident", c.Incident), r.error());
    }
  } else if (parent != 0) {
    log_.info(siteParent ? "alert folded under the site's incident"
                         : "alert folded under the host's incident",
              {base::Attr("target", target), base::Attr("parent", parent)});
  } else {
    alert(c, "open", detail, now);
  }
}

// Holds back the higher checks of the same sites when this one's failure would make them fail too.
// Any name lookup failure counts, but an http failure only in the classes listed, where no usable
// connection was made; other http failures leave tls and sitemap running.
void EngineImpl::postponeAbove(const planned& c, std::string_view cls, base::Time now) {
  const int rank = siteRank(c);
  if (rank != 0 && rank != 1) return;
  if (rank == 1 && cls != "dns" && cls != "ssrf" && cls != "connect" && cls != "timeout") return;
  const std::vector<std::int64_t> sites = c.sites();
  if (sites.empty()) return;
  std::vector<std::int64_t> above;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : plan_) {
      if (id == c.TargetRow.ID || siteRank(*e) <= rank) continue;
      for (std::int64_t s : sites) {
        if (!e->hasSite(s)) continue;
        // Only a failure that may stand for its own holds a check back: a customer's failing
        // name lookup leaves the operators' and other customers' checks of the site running.
        if (e->waitsBehind(c)) above.push_back(id);
        // One shared site is enough, and stopping here lists a check once even if it shares
        // several.
        break;
      }
    }
  }
  for (std::int64_t id : above) {
    if (sched_->Postpone(id, now)) {
      log_.debug("check postponed: the one below it failed",
                 {base::Attr("target", id), base::Attr("below", c.TargetRow.ID),
                  base::Attr("class", cls)});
    }
  }
}

// Closes the incident, clears it from the tables, tells of it and then frees what folded under it.
// The order matters: a freed check that still found this incident in the tables could fold under
// it again.
void EngineImpl::recover(const planned& c, const std::vector<checks::Result>& results,
                         const std::vector<checks::HTTPOutcome>&, base::Time now) {
  const std::int64_t target = c.TargetRow.ID;
  const std::int64_t id = c.Incident;
  // A resolution the history file refuses is kept by the store as of now, read back as
  // written and written once the file takes writes.
  if (auto r = store::ResolveIncident(st_, id, now); !r) {
    cannot("resolve incident", base::Attr("incident", id), r.error());
  }
  store::Incident inc;
  // If the read fails, inc keeps its defaults: the event then says "0s", and the zero ID below
  // keeps any recovery alert from going out.
  if (auto read = store::IncidentByID(st_, store::Global(), id)) inc = std::move(*read);

  {
    std::lock_guard lock(mu_);
    forgetIncident(c, id);
    if (auto it = plan_.find(target); it != plan_.end()) unmarkDestination(*it->second);
  }

  const std::string name = describe(c);
  std::string summary = name + " recovered after ";
  summary += base::is_zero(inc.Opened) ? std::string("0s") : spanText(now - inc.Opened);
  if (!inc.Summary.empty()) summary += " of " + inc.Summary;
  const std::string says = saysNow(c.TargetRow.Kind, results);
  if (!says.empty()) summary += " — " + says;
  store::Event ev;
  ev.TS = now;
  ev.Kind = "incident.resolved";
  ev.SubjectKind = "target";
  ev.SubjectID = target;
  ev.Severity = "ok";
  ev.Summary = summary;
  ev.Actor = "server";
  event(ev);
  publishJSON(*this, "incident", json{{"id", id}, {"target", target}, {"state", "resolved"}});

  // A window holds the end only of an outage nobody heard of: once its opening (or a change
  // or reminder) went out, the recovery follows, or people would wait for it forever.
  const bool confirmed = !base::is_zero(inc.Confirmed);
  // An unconfirmed incident was never announced and a folded one was covered by its parent, so
  // neither gets a recovery alert.
  if (inc.ID != 0 && confirmed && inc.Parent == 0 && !holdsRecovery(c, id, now)) {
    if (!c.panel.empty()) {
      alert(c, "closed", "the panel has this site " + c.panel, now);
    } else {
      alert(c, "recovery", says, now);
    }
  }

  releaseChildren(id, c.hostLevel ? "its machine came back" : name + " recovered", now);
}

// The caller holds mu_. Table entries are removed only if they still name this incident, so
// another check's entry survives.
void EngineImpl::forgetIncident(const planned& c, std::int64_t id) {
  const std::int64_t target = c.TargetRow.ID;
  if (c.hostLevel && c.host != 0) {
    if (auto it = hostInc_.find(c.host); it != hostInc_.end() && it->second == id) {
      hostInc_.erase(it);
      for (const auto& [other, e] : plan_) {
        // Another reachability check of the machine that still has an incident inherits the slot,
        // so later failures can go on folding. Pings are skipped because they have hostDown_.
        if (other == target || e->host != c.host || e->Incident == 0 || e->Incident == id ||
            !e->reach() || e->TargetRow.Kind == "ping") {
          continue;
        }
        hostInc_[c.host] = e->Incident;
        break;
      }
    }
  }
  if (c.host != 0) {
    if (auto it = hostDown_.find(c.host); it != hostDown_.end() && it->second == id) {
      hostDown_.erase(it);
    }
  }
  // A check that recovered has no "still down" left to announce.
  released_.erase(target);
}

// Counts the incidents per destination and tells the scheduler only at the first. With two failing
// checks on one bucket the count is 2; the first recovery leaves 1 and the second lifts the mark.
// The caller holds mu_.
void EngineImpl::markDestination(planned& live) {
  if (!live.marked.empty() || live.bucket.empty()) return;
  // The bucket is remembered as marked, so unmarking lowers the same count even if the entry's
  // bucket changes in between.
  live.marked = live.bucket;
  if (++marks_[live.marked] == 1) sched_->SetIncident(live.marked, true);
}

void EngineImpl::unmarkDestination(planned& live) {
  if (live.marked.empty()) return;
  if (auto it = marks_.find(live.marked); it != marks_.end() && --it->second <= 0) {
    marks_.erase(it);
    sched_->SetIncident(live.marked, false);
  }
  live.marked.clear();
}

// Announces nothing itself: it leaves a note for each open, confirmed child and runs its check at
// once. That run's result decides, through releaseFolded, whether the child is still down.
void EngineImpl::releaseChildren(std::int64_t id, const std::string& text, base::Time now) {
  store::IncidentFilter f;
  f.OpenOnly = true;
  f.ConfirmedOnly = true;
  f.Limit = 10000;
  auto open = store::Incidents(st_, store::Global(), f);
  if (!open) {
    cannot("release folded incidents", base::Attr("incident", id), open.error());
    return;
  }
  for (const auto& child : *open) {
    if (child.Parent != id) continue;
    bool planned_now = false;
    {
      std::lock_guard lock(mu_);
      if (plan_.contains(child.Target)) {
        // The note is stored before the run is scheduled, so the run finds it.
        released_[child.Target] = text;
        planned_now = true;
      }
    }
    if (planned_now) {
      sched_->Schedule(child.Target, now, -1, "the incident it folded under has closed");
    }
  }
}

// Uses up the note left by releaseChildren and looks for a parent afresh. If another incident
// explains the failure, the child moves under it silently; otherwise its opening is announced now.
// Without a note nothing happens.
void EngineImpl::releaseFolded(const planned& c, std::string_view detail, base::Time now,
                               bool reached) {
  const std::int64_t target = c.TargetRow.ID;
  std::string text;
  std::int64_t parent = 0;
  {
    std::lock_guard lock(mu_);
    auto it = released_.find(target);
    if (it == released_.end()) return;
    text = std::move(it->second);
    released_.erase(it);
    if (!c.hostLevel) {
      // The same choice as in confirm: machine first, then site, while a machine-level check can
      // fold only under the failed ping.
      parent = hostParentFor(c, reached);
    } else if (c.reach() && !foldsSites(c) && !reached) {
      if (auto d = hostDown_.find(c.host); d != hostDown_.end()) {
        parent = machineParent(c, d->second);
      }
    }
    if (parent == 0 && !c.hostLevel) parent = siteParentFor(c, reached);
  }
  if (auto r = store::SetIncidentParent(st_, c.Incident, parent); !r) {
    cannot("unfold incident", base::Attr("incident", c.Incident), r.error());
    return;
  }
  if (parent != 0) return;
  announce(c, "still down after " + text + ": " + std::string(detail), now);
}

// Returns false when a maintenance window holds the opening, which is then recorded as held;
// otherwise returns what alert reports.
bool EngineImpl::announce(const planned& c, std::string_view detail, base::Time now) {
  if (auto window = heldBy(c, now)) {
    store::Alert a;
    a.TS = now;
    a.Incident = c.Incident;
    a.Kind = "open";
    a.Outcome = "held";
    a.Detail = "maintenance window #" + std::to_string(window->ID);
    if (auto r = store::AddAlert(st_, a); !r) {
      cannot("held alert", base::Attr("incident", c.Incident), r.error());
    }
    return false;
  }
  return alert(c, "open", detail, now);
}

// This and the two getters below return copies taken under the lock, so callers can walk them
// without holding it.
std::map<std::int64_t, std::int64_t> EngineImpl::hostDownMap() const {
  std::lock_guard lock(mu_);
  return hostDown_;
}
std::map<std::int64_t, std::int64_t> EngineImpl::hostIncMap() const {
  std::lock_guard lock(mu_);
  return hostInc_;
}
std::map<std::int64_t, std::string> EngineImpl::releasedMap() const {
  std::lock_guard lock(mu_);
  return released_;
}

}  // namespace kestrane::engine
