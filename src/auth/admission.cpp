#include "auth/admission.hpp"

#include <thread>

#include "auth/password.hpp"
#include "base/text.hpp"

namespace kestrane::auth {

std::chrono::seconds Signins::BusyRetry() {
  return std::chrono::ceil<std::chrono::seconds>(kHashWait);
}

bool Signins::enter(const std::string& name) {
  std::unique_lock lock(mu_);
  Name& n = names_[name];
  if (n.checking < kNameChecks) {
    ++n.checking;
    return true;
  }
  if (n.waiting >= kNameWaiting) return false;
  ++n.waiting;
  const bool came = turn_.wait_for(lock, kKnownWait, [&] { return n.checking < kNameChecks; });
  --n.waiting;
  if (came) ++n.checking;
  return came;
}

void Signins::leave(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    if (it == names_.end()) return;
    --it->second.checking;
    if (it->second.checking == 0 && it->second.waiting == 0) names_.erase(it);
  }
  turn_.notify_all();
}

Signins::Outcome Signins::Check(std::string_view login, const std::optional<std::string>& hash,
                                std::string_view password, bool failing) {
  const Outcome busy{Verdict::busy, BusyRetry()};
  const std::string name = base::to_lower(login);
  if (!enter(name)) return busy;
  struct Turn {
    Signins* self;
    const std::string& name;
    ~Turn() { self->leave(name); }
  } turn{this, name};

  if (!hash && !failing) {
    bool decoy = false;
    {
      std::lock_guard lock(mu_);
      if (decoys_ < kDecoys) {
        ++decoys_;
        decoy = true;
      }
    }
    if (decoy) {
      std::this_thread::sleep_for(typicalHash());
      std::lock_guard lock(mu_);
      --decoys_;
      return {};
    }
  }
  const Asker who = hash && !failing ? Asker::known : Asker::anonymous;
  const auto checked = CheckPassword(hash ? *hash : decoy_, password, who);
  if (!checked) return busy;
  if (!hash) return {};
  return {*checked ? Verdict::match : Verdict::mismatch, {}};
}

}  // namespace kestrane::auth
