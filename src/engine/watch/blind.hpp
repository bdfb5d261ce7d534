// The blindness record: whether this server has lost sight of the network it watches.
//
// The reference watch's sweeps (one ping burst to the configured reference addresses every
// 20 s) fill it; settling, alerting, the overview and the console read it. Without reference
// addresses nothing ever writes it, so monitoring never counts as blind. The record lives in
// memory only: a restart begins seeing, with no miss counted.
#pragma once

#include <shared_mutex>
#include <string>

#include "base/time.hpp"

namespace kestrane::engine {

// What a reader learns: blind or not, since when, and why.
struct Sight {
  bool on = false;
  base::Time since{};  // when the current (or last) blindness began
  std::string reason;  // empty while seeing
};

// The watch's state. Readers take `mu` shared (read()); the sweeps take it exclusively, only
// for the state change itself, and never take another lock while holding it.
struct blindness {
  mutable std::shared_mutex mu;
  bool on = false;
  base::Time since{};
  int misses = 0;        // sweeps in a row without an answer
  base::Time lastTry{};  // when the last sweep started; zero before the first
  std::string reason;

  Sight read() const {
    std::shared_lock lock(mu);
    return Sight{on, since, reason};
  }
};

}  // namespace kestrane::engine
