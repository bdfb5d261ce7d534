// A site arriving on its host (filled in by statuses).
#include "engine/engine.hpp"
#include "store/sites.hpp"

namespace kestrane::engine {

// Filled in by statuses: the arrival window and the status refresh.
void Engine::siteArrived(const store::Site& site, const std::string& hostName, base::Time now) {
  (void)site;
  (void)hostName;
  (void)now;
}

}  // namespace kestrane::engine
