// Blindness: whether monitoring can trust its own view of the network (filled in by settle).
#include "engine/engine.hpp"

namespace kestrane::engine {

Blindness Engine::Blind() const { return Blindness{}; }

}  // namespace kestrane::engine
