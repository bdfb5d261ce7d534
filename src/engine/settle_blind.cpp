// Blindness as settling, alerting and the views read it: the reference watch's record, read
// under its shared lock.
#include <shared_mutex>

#include "engine/engine.hpp"

namespace kestrane::engine {

Blindness Engine::Blind() const {
  std::shared_lock lock(blind.mu);
  return Blindness{blind.on, blind.since, blind.reason};
}

}  // namespace kestrane::engine
