// Alert dispatch: the one door through which an incident event of a planned check leaves the
// engine for people. Routing to channels and delivery are added with the channels' routing.
#include "engine/engine.hpp"
#include "store/incidents.hpp"
#include "store/scope.hpp"

namespace kestrane::engine {

void Engine::alert(const planned& p, std::string_view kind, std::string_view detail,
                   base::Time now) {
  (void)detail;
  (void)now;
  if (const Blindness b = Blind(); b.blind) {
    // Without a working view of the network every failure is suspect; the event is dropped.
    log_.warn("alert held: monitoring blind",
              {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind),
               base::Attr("reason", b.why)});
    return;
  }
  // The incident must still be readable: callers leave it in place until they have alerted.
  auto inc = store::IncidentByID(st_, store::Global(), p.Incident);
  if (!inc) return;
  log_.info("alert with no channel",
            {base::Attr("target", p.TargetRow.ID), base::Attr("kind", kind)});
}

void Engine::alertFirstUp(const planned& p, std::string_view detail, base::Time now) {
  (void)detail;
  (void)now;
  if (Blind().blind) return;
  log_.info("alert with no channel",
            {base::Attr("target", p.TargetRow.ID), base::Attr("kind", "first")});
}

}  // namespace kestrane::engine
