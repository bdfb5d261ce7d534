// What the statuses keep: the plan's index by site and by host, the recent change times that
// damp busy subjects, and the change counter with the sites' and hosts' revisions. A base of
// EngineImpl, so the engine's parts name these fields as their own; nothing else includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "engine/run/planned.hpp"
#include "store/alerting/records.hpp"

namespace kestrane::engine {

// Whose alerts a hold (a window, an acknowledgement) keeps back: everyone's, or those of the
// operators' side and those of recipients within a tree of customers. A customer's hold never
// keeps back the operators' side.
struct HoldReach {
  bool everyone = false;
  bool operators = false;
  std::set<std::int64_t> customers;
};

// One open window as the holds judge it, with what judging it needs of the sites and
// customers, read when the book was.
struct bookedWindow {
  store::MaintenanceWindow w;
  // The recipients it holds: everyone for the operator's window; for a window a customer
  // declared, or one over a customer, a customer's site or monitor, that customer and its
  // direct sub-customers.
  HoldReach reach;
  // A "customer" window: that customer and its direct sub-customers, whose sites it covers.
  std::set<std::int64_t> covered;
};

// The open windows in memory, so that no judgement of a hold reads the store: read again when
// a window is declared, edited or closed (the store's window revision moved), and once a
// minute for the sites and customers they name. Whether one is in force is judged at the
// moment asked. Immutable once built; shared between readers.
struct windowBook {
  std::int64_t revision = 0;
  std::vector<bookedWindow> open;                           // by start
  std::map<std::int64_t, std::set<std::int64_t>> children;  // customer -> direct sub-customers
};

struct StatusState {
  // The store's window revision, read without a lock (set once at construction).
  const std::atomic<std::int64_t>* windowsRev_ = nullptr;
  // The book of windows (a leaf lock, never held while judging, never taken under another).
  std::mutex bookMu_;
  std::shared_ptr<const windowBook> book_;  // guarded by bookMu_

  // The plan entries naming each site and belonging to each host, in target order; rebuilt
  // with the plan so a refresh never walks the whole plan.
  std::map<std::int64_t, std::vector<std::shared_ptr<planned>>> bySite_;  // guarded by mu_
  std::map<std::int64_t, std::vector<std::shared_ptr<planned>>> byHost_;  // guarded by mu_
  // The time of the last pass over the windows (the loop's minute tick alone reads and writes
  // it): a one-off window begun after it has just come into force.
  base::Time windowsSeen_{};
  // Change events: recent change times per "<kind>|<subject kind>|<id>".
  std::mutex flapMu_;
  std::map<std::string, std::vector<base::Time>> flaps_;  // guarded by flapMu_

  // The revision lock (a leaf lock).
  mutable std::mutex changeMu_;
  std::int64_t change_ = 0;                       // guarded by changeMu_
  std::map<std::int64_t, std::int64_t> siteRev_;  // guarded by changeMu_
  std::map<std::int64_t, std::int64_t> hostRev_;  // guarded by changeMu_
};

}  // namespace kestrane::engine
