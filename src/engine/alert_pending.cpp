// Stand-ins for alert dispatch, so settling builds and runs before it arrives: each alert is
// only logged. Filled in by alerting.
#include "engine/engine.hpp"

namespace kestrane::engine {

void Engine::alert(const planned& c, std::string_view kind, std::string_view detail, base::Time) {
  // filled in by alerting
  log_.info("alert", {base::Attr("target", c.TargetRow.ID), base::Attr("kind", kind),
                      base::Attr("detail", detail)});
}

void Engine::alertFirstUp(const planned& c, std::string_view detail, base::Time) {
  // filled in by alerting
  log_.info("alert", {base::Attr("target", c.TargetRow.ID), base::Attr("kind", "first"),
                      base::Attr("detail", detail)});
}

}  // namespace kestrane::engine
