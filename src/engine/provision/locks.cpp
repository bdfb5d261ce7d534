// Named locks: the per-domain and per-host preset locks.
#include <chrono>

#include "engine/provision/state.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

// Runs for a failed wait too: the mutex is released only if it was taken, but the user count
// always drops, and the last user erases the entry.
NamedLocks::Held::~Held() {
  if (held_) mu_->unlock();
  std::lock_guard lock(table_.mu_);
  auto it = table_.locks_.find(name_);
  if (it != table_.locks_.end() && --it->second.users == 0) table_.locks_.erase(it);
}

base::Result<std::unique_ptr<NamedLocks::Held>> NamedLocks::lock(const base::Context& ctx,
                                                                 const std::string& name,
                                                                 std::string_view what) {
  std::unique_ptr<Held> held;
  {
    std::lock_guard lock(mu_);
    auto& e = locks_[name];
    if (!e.mu) e.mu = std::make_shared<base::TimedMutex>();
    // Counted before the wait, so a leaving holder cannot erase the entry and let a newcomer lock
    // a second mutex under the same name.
    ++e.users;
    held = std::make_unique<Held>(*this, name, e.mu);
  }
  // Short slices let a finished context be noticed between tries.
  while (!held->mu_->try_lock_for(50ms)) {
    if (ctx.done()) return base::fail(ctx.err().wrap(std::string(what)));
  }
  held->held_ = true;
  return held;
}

std::size_t NamedLocks::size() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

}  // namespace kestrane::engine
