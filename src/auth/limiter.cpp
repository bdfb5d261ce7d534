#include "auth/limiter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kestrane::auth {

namespace {

// Whether an attempt at t still counts at now; times after now (a clock stepped back) count.
bool counts(base::Time t, base::Time now) { return t > now - Limiter::kWindow; }

}  // namespace

std::string secondsText(base::Duration wait) {
  const auto s = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  return s == 1 ? std::string("1 second") : std::to_string(s) + " seconds";
}

std::string limiterKey(const platform::http::Request& r) {
  std::string ip = platform::http::client_address(r);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]";
  return ip;
}

std::string Limiter::Key(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && !address.ends_with(']')) {
    address = address.substr(0, colon);
  }
  // One IPv6 host is handed a /64 at least, and picks a new address in it at will: its
  // attempts count together. An IPv4 host (also written as an IPv4-mapped IPv6 address)
  // counts by its address.
  std::string_view host = address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) {
    return std::string(address);
  }
  const std::string text(host);
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::string(address);
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    if (::inet_ntop(AF_INET, &a.s6_addr[12], out, sizeof out) == nullptr) {
      return std::string(address);
    }
    return out;
  }
  std::fill(std::begin(a.s6_addr) + 8, std::end(a.s6_addr), std::uint8_t{0});
  if (::inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr) return std::string(address);
  return "[" + std::string(out) + "]/64";
}

namespace {

// The key's address with all but its first v4 (IPv4) or v6 (IPv6) bytes cleared, written with
// the prefix length; empty for text that is no address.
std::string masked(std::string_view key, int v4, int v6) {
  std::string_view host = key;
  if (host.ends_with("/64")) host.remove_suffix(3);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() >= INET6_ADDRSTRLEN) return {};
  const std::string text(host);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    auto* b = reinterpret_cast<unsigned char*>(&a4.s_addr);
    std::fill(b + v4, b + 4, static_cast<unsigned char>(0));
    if (::inet_ntop(AF_INET, &a4, out, sizeof out) == nullptr) return {};
    return std::string(out) + "/" + std::to_string(8 * v4);
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return {};
  std::fill(std::begin(a6.s6_addr) + v6, std::end(a6.s6_addr), std::uint8_t{0});
  if (::inet_ntop(AF_INET6, &a6, out, sizeof out) == nullptr) return {};
  return "[" + std::string(out) + "]/" + std::to_string(8 * v6);
}

// The wider network around an address's key: its IPv4 /16 or IPv6 /32.
std::string wide(std::string_view key) { return masked(key, 2, 4); }

}  // namespace

std::string Limiter::Network(std::string_view key) { return masked(key, 3, 6); }

std::string Limiter::Wider(std::string_view key) { return wide(key); }

base::Duration Limiter::Admit(std::string_view address, base::Time now) {
  const std::string key = Key(address);
  std::lock_guard lock(mu_);
  sweep_locked(now);
  auto& times = by_[key];
  std::erase_if(times, [&](base::Time t) { return !counts(t, now); });
  if (times.size() >= kAttempts) {
    // Allowed again once the oldest counted attempt leaves the window; a clock stepped back
    // makes that at most a window away.
    const base::Duration wait = times.front() + kWindow - now;
    return std::clamp<base::Duration>(wait, std::chrono::seconds(1), kWindow);
  }
  times.push_back(now);
  if (const std::string net = Network(key);
      !net.empty() && (net_tries_.size() < kFailing || net_tries_.contains(net))) {
    Tries& t = net_tries_[net];
    if (now - t.start >= kWindow || now < t.start) {
      t.before = now - t.start < 2 * kWindow && now >= t.start ? t.now : 0;
      t.now = 0;
      t.start = now;
    }
    if (t.now < UINT32_MAX) ++t.now;
  }
  return base::Duration::zero();
}

std::uint32_t Limiter::NetworkTries(std::string_view address, base::Time now) const {
  const std::string net = Network(Key(address));
  std::lock_guard lock(mu_);
  const auto it = net_tries_.find(net);
  if (it == net_tries_.end() || now - it->second.start >= 2 * kWindow) return 0;
  const Tries& t = it->second;
  if (now - t.start >= kWindow) return t.now;
  return t.now + std::min(t.before, UINT32_MAX - t.now);
}

namespace {

// Whether a failure at t is still remembered at now.
bool recent(base::Time t, base::Time now) { return now - t < Limiter::kFailMemory; }

}  // namespace

void Limiter::Failed(std::string_view address, base::Time now) {
  const std::string key = Key(address);
  const std::string net = Network(key);
  std::lock_guard lock(mu_);
  const bool full = (failed_.size() >= kFailing && !failed_.contains(key)) ||
                    (net_failed_.size() >= kFailing && !net.empty() && !net_failed_.contains(net));
  // A full table is swept at most once per kFullSweepGap: a flood from fresh addresses keeps it
  // full of recent failures, and a sweep on each of its failures would read the whole table
  // every time, under the lock every sign-in takes.
  const auto since = now > last_full_sweep_ ? now - last_full_sweep_ : last_full_sweep_ - now;
  if (full && since >= kFullSweepGap) {
    std::erase_if(failed_, [&](const auto& e) { return !recent(e.second, now); });
    std::erase_if(net_failed_, [&](const auto& e) { return !recent(e.second.back(), now); });
    std::erase_if(wide_failed_, [&](const auto& e) { return !recent(e.second, now); });
    last_full_sweep_ = now;
  }
  if (failed_.size() < kFailing || failed_.contains(key)) failed_[key] = now;
  net_failed_locked(net, now);
  if (const std::string w = wide(key);
      !w.empty() && (wide_failed_.size() < kFailing || wide_failed_.contains(w))) {
    wide_failed_[w] = now;
  }
}

void Limiter::Crowded(std::string_view address, base::Time now) {
  const std::string net = Network(Key(address));
  std::lock_guard lock(mu_);
  // Only a network that failed a check: a person refused for others' crowd never failed, and
  // must not be pushed behind that crowd by the refusals it got.
  auto it = net_failed_.find(net);
  if (it == net_failed_.end() || !recent(it->second.back(), now)) return;
  net_failed_locked(net, now);
}

void Limiter::net_failed_locked(const std::string& net, base::Time now) {
  if (net.empty() || (net_failed_.size() >= kFailing && !net_failed_.contains(net))) return;
  auto& times = net_failed_[net];
  times.push_back(now);
  if (times.size() > kPrefixFailures) times.erase(times.begin());
}

bool Limiter::Failing(std::string_view address, base::Time now) const {
  const std::string key = Key(address);
  const std::string net = Network(key);
  std::lock_guard lock(mu_);
  if (auto it = failed_.find(key); it != failed_.end() && recent(it->second, now)) return true;
  auto it = net_failed_.find(net);
  return it != net_failed_.end() && it->second.size() >= kPrefixFailures &&
         recent(it->second.front(), now);
}

bool Limiter::NetworkFailed(std::string_view address, base::Time now) const {
  return Nearness(address, now) != kClear;
}

Limiter::Near Limiter::Nearness(std::string_view address, base::Time now) const {
  const std::string key = Key(address);
  const std::string net = Network(key);
  const std::string w = wide(key);
  std::lock_guard lock(mu_);
  if (auto it = net_failed_.find(net); it != net_failed_.end() && recent(it->second.back(), now)) {
    return kNetworkFailed;
  }
  auto it = wide_failed_.find(w);
  return it != wide_failed_.end() && recent(it->second, now) ? kWiderFailed : kClear;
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
  std::erase_if(failed_, [&](const auto& e) { return !recent(e.second, now); });
  std::erase_if(net_failed_, [&](const auto& e) { return !recent(e.second.back(), now); });
  std::erase_if(wide_failed_, [&](const auto& e) { return !recent(e.second, now); });
  std::erase_if(net_tries_, [&](const auto& e) { return now - e.second.start >= 2 * kWindow; });
  last_sweep_ = now;
  size_at_sweep_ = by_.size();
}

}  // namespace kestrane::auth
