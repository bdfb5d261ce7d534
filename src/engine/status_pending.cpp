// Stand-ins for the maintenance holds, the status refresh and the change events, so settling
// builds and runs before those parts arrive. Filled in by statuses.
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "store/events.hpp"
#include "store/records.hpp"

namespace kestrane::engine {

std::pair<bool, store::MaintenanceWindow> Engine::heldBy(const planned&, base::Time) {
  // filled in by statuses
  return {false, store::MaintenanceWindow{}};
}

std::vector<statusSaid> Engine::refreshStatuses(const planned&, std::string_view, std::string_view,
                                                base::Time) {
  // filled in by statuses
  return {};
}

void Engine::RefreshSite(std::int64_t, base::Time) {
  // filled in by statuses
}

bool Engine::noteLine(const store::Event& ev, std::string_view, std::string_view) {
  // filled in by statuses: damping comes with it
  event(ev);
  return true;
}

bool Engine::absorbed(const std::vector<statusSaid>& said, const store::Event& ev,
                      std::string_view line) {
  // filled in by statuses
  for (const auto& s : said) {
    if (s.kind == ev.SubjectKind && s.id == ev.SubjectID && s.reason == line) return true;
  }
  return false;
}

void Engine::noteChange(const planned&, std::string_view, std::string_view, base::Time) {
  // filled in by statuses
}

}  // namespace kestrane::engine
