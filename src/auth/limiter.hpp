// Limiter: slows down password guessing by counting sign-in attempts per client address.
//
// An IPv6 client counts by its /64 (the least a host is handed, whose every address it may
// use), an IPv4 client by its address. An address may make at most 10 attempts in any 60 seconds;
// further attempts are refused and not recorded, so refusals do not extend the wait. Attempts from
// one host on different source ports count together. The console keeps one Limiter for both sign-in
// and password-reset requests, which therefore share each address's budget.
//
// It also remembers which addresses failed a sign-in lately (kFailMemory): a sign-in from an
// address without recent failures is checked apart from the crowd of those that failed
// (auth/admission.hpp). A sender who takes a fresh address for every try is seldom in one
// network alone: kPrefixFailures failures from one IPv4 /24 or IPv6 /48 within kFailMemory
// count against every address in it.
//
// Memory stays bounded by the addresses that tried within the last minute or two: entries
// whose every attempt has left the window are dropped once per window, and sooner when the
// table has doubled since the last sweep. Failures are remembered for at most kFailing
// addresses (and as many networks); past that a failure is forgotten, which makes its address
// no worse than a fresh one, and a full table is cleared of old failures at most once per
// kFullSweepGap.
//
// All methods are safe to call from several threads at once; one lock covers the whole
// read-prune-record sequence.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  static constexpr std::chrono::minutes kFailMemory{5};
  static constexpr std::size_t kFailing = 65536;
  static constexpr std::size_t kPrefixFailures = 3;
  static constexpr std::chrono::seconds kFullSweepGap{1};

  Limiter() = default;
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether an attempt from the address ("host:port" as the HTTP server gives it, or a bare
  // host) may proceed at now; an allowed attempt is recorded.
  bool Allow(std::string_view address, base::Time now) {
    return Admit(address, now) == base::Duration::zero();
  }
  // The same, saying how long a refused address must wait before its next attempt is allowed
  // (zero: allowed and recorded).
  base::Duration Admit(std::string_view address, base::Time now);

  // Notes a failed sign-in from the address at now.
  void Failed(std::string_view address, base::Time now);
  // Notes a sign-in from the address refused for a crowd of others (its check could not be
  // queued, or waited too long): when its network failed a sign-in lately, it counts toward the
  // network's failures, not its own, so that a flood whose guesses are mostly refused still
  // ends up apart; a network that never failed is not marked by the refusals it got.
  void Crowded(std::string_view address, base::Time now);
  // Whether the address failed a sign-in within kFailMemory before now, or its network did
  // kPrefixFailures times.
  bool Failing(std::string_view address, base::Time now) const;
  // Whether the address's network, or the wider one around it (an IPv4 /16, an IPv6 /32),
  // failed a sign-in within kFailMemory before now, however seldom: a sender from a network
  // nobody failed from lately goes before those from networks that did (auth/admission.hpp).
  // A flood from fresh addresses of one provider's range is known by its first failure.
  bool NetworkFailed(std::string_view address, base::Time now) const;
  // How near to the address sign-ins failed within kFailMemory before now (NetworkFailed told
  // apart): a person whose own network is clear waits before senders whose network failed,
  // also when the wider network around both failed.
  enum Near : int { kClear = 0, kWiderFailed = 1, kNetworkFailed = 2 };
  Near Nearness(std::string_view address, base::Time now) const;

  // About how many attempts Admit allowed from the address's network (/24, IPv6 /48) within
  // the last one or two minutes: a flood from fresh addresses of a few networks makes many, a
  // person a few.
  std::uint32_t NetworkTries(std::string_view address, base::Time now) const;

  // How many addresses are remembered (for tests and self readings).
  std::size_t Tracked() const;

  // The address without its port, an IPv6 one by its /64: "192.0.2.7:51812" gives
  // "192.0.2.7", "[2001:db8::7]:51812" gives "[2001:db8::]/64", "[::ffff:192.0.2.7]:80" gives
  // "192.0.2.7"; text that is no address is its own key.
  static std::string Key(std::string_view address);
  // The network of an address's key: "192.0.2.0/24" for an IPv4 one, "[2001:db8:1::]/48" for
  // an IPv6 one; empty for text that is no address.
  static std::string Network(std::string_view key);
  // The wider network of an address's key: "192.0.0.0/16" for an IPv4 one, "[2001:db8::]/32"
  // for an IPv6 one; empty for text that is no address.
  static std::string Wider(std::string_view key);

 private:
  void sweep_locked(base::Time now);
  void net_failed_locked(const std::string& net, base::Time now);

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, std::vector<base::Time>> by_;  // allowed attempts, oldest first
  base::Time last_sweep_{};
  std::size_t size_at_sweep_ = 0;
  std::unordered_map<std::string, base::Time> failed_;  // the last failure of each address
  base::Time last_full_sweep_{};                        // when Failed last swept a full table
  // The last kPrefixFailures failures of each network, oldest first.
  std::unordered_map<std::string, std::vector<base::Time>> net_failed_;
  // The last failure of each wider network (NetworkFailed).
  std::unordered_map<std::string, base::Time> wide_failed_;
  // The attempts of each network (at most kFailing networks), counted by whole windows: those
  // of the window that began at `start`, and of the one before.
  struct Tries {
    base::Time start{};
    std::uint32_t now = 0, before = 0;
  };
  std::unordered_map<std::string, Tries> net_tries_;
};

// A wait in whole seconds, rounded up and at least one, as refusals name it: "1 second",
// "12 seconds".
std::string secondsText(base::Duration wait);

// The limiter's key of a request: the client's address as a local proxy forwards it. An IPv6
// address goes in brackets, so that the limiter does not take its last group for a port.
std::string limiterKey(const platform::http::Request& r);

}  // namespace kestrane::auth
