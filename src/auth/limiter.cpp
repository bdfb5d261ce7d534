#include "auth/limiter.hpp"

#include <algorithm>

namespace kestrane::auth {

namespace {

// Whether an attempt at t still counts at now; times after now (a clock stepped back) count.
bool counts(base::Time t, base::Time now) { return t > now - Limiter::kWindow; }

}  // namespace

std::string limiterKey(const platform::http::Request& r) {
  std::string ip = platform::http::client_address(r);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]";
  return ip;
}

std::string Limiter::Key(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && !address.ends_with(']')) {
    return std::string(address.substr(0, colon));
  }
  return std::string(address);
}

bool Limiter::Allow(std::string_view address, base::Time now) {
  const std::string key = Key(address);
  std::lock_guard lock(mu_);
  sweep_locked(now);
  auto& times = by_[key];
  std::erase_if(times, [&](base::Time t) { return !counts(t, now); });
  if (times.size() >= kAttempts) return false;
  times.push_back(now);
  return true;
}

std::size_t Limiter::Tracked() const {
  std::lock_guard lock(mu_);
  return by_.size();
}

void Limiter::sweep_locked(base::Time now) {
  const auto since = now > last_sweep_ ? now - last_sweep_ : last_sweep_ - now;
  if (since < kWindow && by_.size() < 2 * size_at_sweep_ + 64) return;
  std::erase_if(by_, [&](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(),
                        [&](base::Time t) { return counts(t, now); });
  });
  last_sweep_ = now;
  size_at_sweep_ = by_.size();
}

}  // namespace kestrane::auth
