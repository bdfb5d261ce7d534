// Events the engine writes, the display name of a check, and the incident reads of the plan
// rebuild.
#include "store/history/events.hpp"

#include <nlohmann/json.hpp>

#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/history_json.hpp"

namespace kestrane::engine {

using ojson = nlohmann::ordered_json;

std::string EventJSON(const store::Event& ev) {
  // Summaries quote what peers said; text that is not valid UTF-8 is replaced, not lost.
  return store::to_json(ev).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void EngineImpl::event(const store::Event& ev) {
  if (auto r = store::AddEvent(st_, ev); !r) {
    cannot("event", base::Attr("kind", ev.Kind), r.error());
  }
  // Published as handed in: its id is 0, not the one the store gave the row.
  publish_encoded("event", EventJSON(ev));
}

std::string EngineImpl::describe(const planned& p) {
  const std::string& kind = p.TargetRow.Kind;
  const store::Scope global = store::Global();
  if (p.site != 0) {
    if (auto s = store::SiteByID(st_, global, p.site)) return s->Domain + " (" + kind + ")";
  }
  if (p.host != 0) {
    if (p.hostLevel && !p.monitors.empty() && !p.monitors.front().Name.empty()) {
      return p.monitors.front().Name;
    }
    if (auto h = store::HostByID(st_, global, p.host)) return h->Name + " (" + kind + ")";
  }
  if (std::string host = targetHost(p.TargetRow); !host.empty()) return host + " (" + kind + ")";
  // The service's own checks have no host to name: they speak as their monitor is called,
  // never by their key ("self:{}").
  if ((kind == "self" || kind == "storage") && !p.monitors.empty() &&
      !p.monitors.front().Name.empty()) {
    return p.monitors.front().Name;
  }
  return std::string(store::BaseKey(p.TargetRow.Key));
}

bool EngineImpl::incidentConfirmed(std::int64_t incident) {
  auto inc = store::IncidentByID(st_, store::Global(), incident);
  return inc && !base::is_zero(inc->Confirmed);
}

EngineImpl::Gone EngineImpl::closeGone(const planned& p, base::Time now) {
  const std::int64_t target = p.TargetRow.ID;
  auto inc = store::IncidentByID(st_, store::Global(), p.Incident);
  if (inc && inc->Target != target) return Gone::moved;
  if (auto r = store::ResolveIncident(st_, p.Incident, now); !r) {
    log_.warn("closing the incident of a check that went away",
              {base::Attr("target", target), base::Attr("err", r.error())});
    if (inc && !inc->open()) return Gone::resolved;
    return Gone::kept;
  }
  store::Event ev;
  ev.TS = now;
  ev.Kind = "incident.resolved";
  ev.SubjectKind = "target";
  ev.SubjectID = target;
  ev.Severity = "ok";
  ev.Summary = describe(p) + ": the check was replaced or stopped, its incident is closed";
  ev.Actor = "server";
  event(ev);
  ojson msg;
  msg["id"] = p.Incident;
  msg["state"] = "resolved";
  msg["target"] = target;
  publish_encoded("incident", msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return Gone::closed;
}

}  // namespace kestrane::engine
