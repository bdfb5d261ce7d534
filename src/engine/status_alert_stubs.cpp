// Stand-ins for the maintenance holds and the blindness reading: filled in by statuses.
#include "engine/engine.hpp"
#include "store/records.hpp"

namespace kestrane::engine {

Blindness Engine::Blind() const { return {}; }

std::optional<store::MaintenanceWindow> Engine::heldBy(const planned&, base::Time) {
  return std::nullopt;
}

}  // namespace kestrane::engine
