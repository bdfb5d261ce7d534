// Incident changes the history file refused (a full disk, a damaged file). The engine keeps
// them and writes them again at the target's next run and at every housekeeping pass, each
// with the time it happened, until the row says so. Until then the target opens no new
// incident: the store would hand back the stale open row, and the next outage would be filed
// under the one that ended. The bus tells an incident's change once its row says it.
//
// owedMu_ is taken alone and never held across a store call or a publication.
#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::engine {

using json = nlohmann::json;

void EngineImpl::oweConfirm(std::int64_t incident, std::int64_t target, base::Time at,
                            std::int64_t parent) {
  std::lock_guard lock(owedMu_);
  owedChange& o = owed_[incident];
  o.target = target;
  o.confirmed = at;
  o.parent = parent;
}

void EngineImpl::oweResolve(std::int64_t incident, std::int64_t target, base::Time at) {
  std::lock_guard lock(owedMu_);
  owedChange& o = owed_[incident];
  o.target = target;
  if (base::is_zero(o.resolved)) o.resolved = at;
}

bool EngineImpl::confirmOwed(std::int64_t incident) {
  std::lock_guard lock(owedMu_);
  auto it = owed_.find(incident);
  return it != owed_.end() && !base::is_zero(it->second.confirmed);
}

namespace {

// Whether a write of an owed change is settled: done now, or found done already.
bool settled(const base::Result<void>& r) { return r || r.error().is(base::ErrKind::not_found); }

}  // namespace

bool EngineImpl::settleOwed(base::Time now, std::int64_t target) {
  std::vector<std::pair<std::int64_t, owedChange>> todo;
  {
    std::lock_guard lock(owedMu_);
    for (const auto& [id, o] : owed_) {
      if (target == 0 || o.target == target) todo.emplace_back(id, o);
    }
  }
  bool clear = true;
  for (const auto& [id, o] : todo) {
    // The confirmation first: a row resolved unconfirmed would read as never heard of.
    bool confirmed = base::is_zero(o.confirmed);
    if (!confirmed) {
      const auto r = store::ConfirmIncident(st_, id, o.confirmed, o.parent);
      confirmed = settled(r);
      if (r) {
        publishJSON(*this, "incident", json{{"id", id}, {"target", o.target}, {"state", "open"}});
      }
    }
    bool resolved = base::is_zero(o.resolved);
    if (confirmed && !resolved) {
      const auto r = store::ResolveIncident(st_, id, o.resolved);
      resolved = settled(r);
      if (r) {
        log_.info(
            "incident resolved once the history file took it",
            {base::Attr("incident", id), base::Attr("target", o.target),
             base::Attr("resolved", base::rfc3339(o.resolved, false)),
             base::Attr("late", std::chrono::duration_cast<base::Duration>(now - o.resolved))});
        publishJSON(*this, "incident",
                    json{{"id", id}, {"target", o.target}, {"state", "resolved"}});
      }
    }
    // Only what was written leaves: a change added meanwhile stays owed.
    std::lock_guard lock(owedMu_);
    auto it = owed_.find(id);
    if (it == owed_.end()) continue;
    if (confirmed && it->second.confirmed == o.confirmed) it->second.confirmed = base::Time{};
    if (resolved && it->second.resolved == o.resolved) it->second.resolved = base::Time{};
    if (base::is_zero(it->second.confirmed) && base::is_zero(it->second.resolved)) {
      owed_.erase(it);
    } else {
      clear = false;
    }
  }
  return clear;
}

base::Result<store::Incident> EngineImpl::openIncident(std::int64_t target, base::Time opened,
                                                       std::string_view severity,
                                                       std::string_view cause,
                                                       std::string_view summary,
                                                       std::string_view nature) {
  if (!settleOwed(opened, target)) {
    return base::fail(
        "the end of this target's previous incident is not written yet; its next run tries again");
  }
  return store::OpenIncident(st_, target, opened, severity, cause, summary, nature);
}

}  // namespace kestrane::engine
