// Site and host statuses: the rules that turn a site's record, its panel's word, its checks,
// their acknowledgements and the windows in force into one status word with a reason, and a
// host's machine checks into its own word. The plan is reached through the per-site and
// per-host indexes that every rebuild makes, never by walking the whole plan.
#include <algorithm>
#include <set>

#include "engine/impl.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/scope.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

namespace {

// Only the two settled failure words count. "confirming" and "recovering" do not, so a check in
// either state neither degrades a site nor raises its host's word.
bool failing(std::string_view state) { return state == "down" || state == "degraded"; }
// "ok" belongs here because it is only the main check's verdict: another failing check may still
// turn it into "degraded" or "acknowledged".
bool undecided(std::string_view status) {
  return status.empty() || status == "unknown" || status == "ok";
}
bool presetHTTP(const planned& p) {
  for (const auto& m : p.monitors) {
    if (m.Source == "preset:http") return true;
  }
  return false;
}

}  // namespace

// Picks the checks that may move the host's word. Raid, temp and smart are left out here but not
// in hostReason, which tests hostLevel and advisory itself.
bool planned::reach() const {
  const std::string& kind = TargetRow.Kind;
  return hostLevel && !advisory && host != 0 && kind != "raid" && kind != "temp" && kind != "smart";
}

// Joins at most four texts and counts the rest: six texts give the first four, then " and 2 more".
// An empty input reads "none".
std::string list(const std::vector<std::string>& texts) {
  if (texts.empty()) return "none";
  std::string out;
  const std::size_t shown = std::min<std::size_t>(texts.size(), 4);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  if (texts.size() > shown) out += " and " + std::to_string(texts.size() - shown) + " more";
  return out;
}

// Takes no lock, so the caller must hold mu_, which guards both indexes. A check serving three
// sites is entered under each of them as the same shared object, so a state change through one
// entry shows in all.
void EngineImpl::indexPlan() {
  bySite_.clear();
  byHost_.clear();
  for (const auto& [id, p] : plan_) {
    for (std::int64_t s : p->sites()) bySite_[s].push_back(p);
    if (p->host != 0) byHost_[p->host].push_back(p);
  }
}

// Runs with mu_ already held by the status rules. The incident must still be open and acknowledged
// by either side, and the acknowledgement must reach the given audience. Without a plan entry only
// one that reaches everyone counts.
bool EngineImpl::acked(std::int64_t incident, const planned* p, const Audience& who) {
  if (incident == 0) return false;
  auto inc = store::IncidentByID(st_, store::Global(), incident);
  if (!inc || (inc->AckedBy.empty() && inc->OwnerAckedBy.empty()) || !inc->open()) return false;
  if (p == nullptr) return ackReach(*inc, planned{}).everyone;
  return reaches(ackReach(*inc, *p), who);
}

// The first rule that applies wins: archived, then the panel's word, then the checks. A record
// that cannot be read gives "unknown" with no reason. siteStatusFromChecks takes mu_, so it must
// not be held here.
std::pair<std::string, std::string> EngineImpl::siteStatus(std::int64_t site, base::Time now) {
  auto rec = store::SiteByID(st_, store::Global(), site);
  if (!rec) return {"unknown", ""};
  if (!base::is_zero(rec->Archived)) return {"paused", "archived"};
  if (!rec->PanelState.empty()) return {rec->PanelState, "in the panel"};
  auto [status, reason] = siteStatusFromChecks(site, *rec, now);
  if (status == "paused" && rec->Preset == "unhosted" && rec->Host == 0) {
    return {"paused", "no longer hosted"};
  }
  // A window covers only an open failure; "acknowledged" keeps its word. An untitled window over
  // the reason "timeout" reads "declared window — timeout".
  if (status == "down" || status == "degraded") {
    if (auto w = siteWindow(*rec, now)) {
      std::string why = w->Title.empty() ? "declared window" : w->Title;
      if (!reason.empty()) why += " — " + reason;
      return {"maintenance", why};
    }
  }
  return {status, reason};
}

std::pair<std::string, std::string> EngineImpl::siteStatusFromChecks(std::int64_t site,
                                                                     const store::Site& rec,
                                                                     base::Time) {
  std::lock_guard lock(mu_);
  auto it = bySite_.find(site);
  if (it == bySite_.end() || it->second.empty()) return {"paused", "no check"};
  const auto& gathered = it->second;

  // The main check sets the site's word: the first http check made by the preset, or failing that
  // the first http check in index order. It stays null when the site has none.
  const planned* main = nullptr;
  for (const auto& p : gathered) {
    if (p->TargetRow.Kind == "http" && presetHTTP(*p)) {
      main = p.get();
      break;
    }
  }
  if (main == nullptr) {
    for (const auto& p : gathered) {
      if (p->TargetRow.Kind == "http") {
        main = p.get();
        break;
      }
    }
  }

  // An acknowledgement counts for the site when it speaks for the site's own customer.
  Audience who;
  // A site with no customer keeps the default audience, the same one hostStatus uses for the
  // operators' side.
  if (rec.Customer != 0) who.customers = {rec.Customer};
  const auto acked = [&](const planned& p) { return this->acked(p.Incident, &p, who); };

  std::string status, reason;
  if (main != nullptr) {
    const std::string& state = main->State;
    if (state == "ok") {
      status = "ok";
    } else if (state == "down") {
      reason = main->LastError;
      status = acked(*main) ? "acknowledged" : "down";
    } else if (state == "confirming") {
      // Not decided yet: the site keeps what it said until the check makes up its mind.
      return {rec.Status, rec.StatusReason};
    } else if (state == "recovering") {
      // The site stays down until the check is "ok" again, and keeps its stored reason.
      reason = rec.StatusReason;
      status = acked(*main) ? "acknowledged" : "down";
    } else {
      // In any other state the last settled word stands. It may be empty, which the passes below
      // treat as undecided.
      status = main->LastStatus;
      reason = main->LastError;
      if (failing(status) && acked(*main)) status = "acknowledged";
    }
  }

  // The other checks can only lower an undecided word, and never below "degraded", even when one
  // of them is "down". The first unacknowledged failure ends the search, so it wins over
  // acknowledged ones wherever they stand in the list; of those, the first supplies the reason.
  if (undecided(status)) {
    std::string ackText;
    bool degraded = false;
    for (const auto& p : gathered) {
      if (p.get() == main || !failing(p->State)) continue;
      std::string text = p->TargetRow.Kind + ": " + p->LastError;
      if (!acked(*p)) {
        status = "degraded";
        reason = std::move(text);
        degraded = true;
        break;
      }
      if (ackText.empty()) ackText = std::move(text);
    }
    if (!degraded && !ackText.empty() && undecided(status)) {
      status = "acknowledged";
      reason = std::move(ackText);
    }
  }

  // Without an http check, one "ok" check is enough for the site to read "ok". With an http check
  // that has no word yet, the others' "ok" does not speak for it and the site stays "unknown".
  if (main == nullptr && (status.empty() || status == "unknown")) {
    for (const auto& p : gathered) {
      if (p->State == "ok") {
        status = "ok";
        reason.clear();
        break;
      }
    }
  }
  if (status.empty()) status = "unknown";
  return {status, reason};
}

std::string EngineImpl::hostStatus(std::int64_t host) { return hostStatus(host, base::now(Now)); }

std::string EngineImpl::hostStatus(std::int64_t host, base::Time now) {
  // The windows from memory, taken before the lock; the machine reads as the operator's side
  // hears it.
  const std::shared_ptr<const windowBook> book = windowBookNow();
  // The window must be in force at this moment, since the book may hold one that is not, and must
  // reach the operators' side. A window that holds only a customer's alerts therefore leaves the
  // host's word alone.
  const auto held = [&](const planned& p) {
    return std::any_of(book->open.begin(), book->open.end(), [&](const bookedWindow& b) {
      return b.w.ActiveAt(now) && holds(b, p) && reaches(b.reach, Audience{});
    });
  };
  std::lock_guard lock(mu_);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return "unknown";
  std::string status = "unknown";
  bool ack = false;
  bool maintenance = false;
  for (const auto& p : it->second) {
    if (!p->reach()) continue;
    const bool pingDown = p->TargetRow.Kind == "ping" && p->State == "down";
    if (pingDown || failing(p->State)) {
      // Acknowledgement is asked first, so a failure that is both acknowledged and held counts as
      // acknowledged.
      if (acked(p->Incident, p.get())) {
        ack = true;
      } else if (held(*p)) {
        // A failure a window holds is the work being done, not an outage.
        maintenance = true;
      } else if (pingDown) {
        return "down";
      } else {
        // The loop goes on, because a later ping that is down must still turn the word into
        // "down".
        status = "degraded";
      }
    } else if (p->LastStatus == "ok" && status == "unknown") {
      status = "ok";
    }
  }
  // An open failure outranks both marks, and maintenance outranks acknowledgement: ping ok, load
  // acknowledged and disk held by a window give "maintenance".
  if (status == "ok" || status == "unknown") {
    if (maintenance) return "maintenance";
    if (ack) return "acknowledged";
  }
  return status;
}

std::string EngineImpl::hostReason(std::int64_t host, std::string_view status) {
  if (status == "ok" || status == "unknown") return "";
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mu_);
    auto it = byHost_.find(host);
    if (it != byHost_.end()) {
      for (const auto& p : it->second) {
        // Hardware checks stay out of the word but are named in the reason.
        if (!p->hostLevel || p->advisory || p->LastError.empty() || !failing(p->State)) continue;
        texts.push_back(p->TargetRow.Kind + " " + p->LastError);
      }
    }
  }
  if (texts.empty()) return "";
  // Sorting makes the same failures give the same text whatever the plan's order, and settles
  // which four list() shows.
  std::sort(texts.begin(), texts.end());
  return list(texts);
}

// Gives each check of the site the panel's word, but only when all the sites it serves share that
// word. If one of two sites has a panel state and the other has none, the check's word is cleared.
void EngineImpl::applyPanel(std::int64_t site, base::Time now) {
  auto rec = store::SiteByID(st_, store::Global(), site);
  if (!rec) return;
  std::vector<std::int64_t> rerun;
  {
    std::lock_guard lock(mu_);
    auto it = bySite_.find(site);
    if (it != bySite_.end()) {
      for (const auto& p : it->second) {
        std::string word = rec->PanelState;
        for (std::int64_t other : p->sites()) {
          if (other == site) continue;
          auto o = store::SiteByID(st_, store::Global(), other);
          // A site that cannot be read counts as disagreeing.
          if (!o || o->PanelState != word) {
            word.clear();
            break;
          }
        }
        if (p->panel != word) {
          p->panel = std::move(word);
          // Only checks whose word changed are collected; they are scheduled after mu_ is
          // released.
          rerun.push_back(p->TargetRow.ID);
        }
      }
    }
  }
  for (std::int64_t id : rerun) sched_->Schedule(id, now, -1, "the panel changed its word");
}

}  // namespace kestrane::engine
