// Limiter: slows down password guessing by counting sign-in attempts per client address.
//
// An IPv6 client counts by its /64 (the least a host is handed, whose every address it may
// use), an IPv4 client by its address. An address may make at most 10 attempts in any 60 seconds;
// further attempts are refused and not recorded, so refusals do not extend the wait. Attempts from
// one host on different source ports count together. The console keeps one Limiter for both sign-in
// and password-reset requests, which therefore share each address's budget.
//
// Memory stays bounded by the addresses that tried within the last minute or two: entries
// whose every attempt has left the window are dropped once per window, and sooner when the
// table has doubled since the last sweep.
//
// All methods are safe to call from several threads at once; one lock covers the whole
// read-prune-record sequence.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"
#include "platform/http/request.hpp"

namespace kestrane::auth {

class Limiter {
 public:
  static constexpr std::size_t kAttempts = 10;
  static constexpr std::chrono::seconds kWindow{60};

  Limiter() = default;
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether an attempt from the address ("host:port" as the HTTP server gives it, or a bare
  // host) may proceed at now; an allowed attempt is recorded.
  bool Allow(std::string_view address, base::Time now);

  // How many addresses are remembered (for tests and self readings).
  std::size_t Tracked() const;

  // The address without its port, an IPv6 one by its /64: "192.0.2.7:51812" gives
  // "192.0.2.7", "[2001:db8::7]:51812" gives "[2001:db8::]/64", "[::ffff:192.0.2.7]:80" gives
  // "192.0.2.7"; text that is no address is its own key.
  static std::string Key(std::string_view address);

 private:
  void sweep_locked(base::Time now);

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, std::vector<base::Time>> by_;  // allowed attempts, oldest first
  base::Time last_sweep_{};
  std::size_t size_at_sweep_ = 0;
};

// The limiter's key of a request: the client's address as a local proxy forwards it. An IPv6
// address goes in brackets, so that the limiter does not take its last group for a port.
std::string limiterKey(const platform::http::Request& r);

}  // namespace kestrane::auth
