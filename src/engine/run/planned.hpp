// The plan entry: the engine's in-memory record of one enabled check.
//
// The plan rebuild makes one entry per enabled check (keyed by target id) and refreshes it on
// every rebuild; execution, settling and the views read it, and settling keeps run-time state
// in it. Entries are shared (std::shared_ptr) between the plan and the run tasks; every read
// and write of an entry's fields happens under the engine's lock `mu`, and a task that needs
// the fields for longer takes a copy under that lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/monitors.hpp"

namespace kestrane::engine {

struct planned : store::ScheduledCheck {
  // Rebuilt from the configuration and the monitors' thresholds on every rebuild.
  int failures = 0;       // failures in a row before an incident opens
  int successes = 0;      // successes in a row before recovery
  base::Duration slow{};  // the most lenient of the monitors' own: what the shared run judges
  // Per site, the most lenient slow threshold of that site's own monitors: a site is told its
  // answers are slow by its own monitors' measure, not by another customer's.
  std::vector<std::pair<std::int64_t, base::Duration>> siteSlow;
  int avgMs = 0;  // average-response threshold, 0 for none
  base::Duration avgWindow{};
  int tempWarn = 0, tempCrit = 0;  // the lowest a monitor asks for; 0 = the check's own
  double loadWarn = 0, loadCrit = 0;
  // Some enabled monitor leaves that limit to the check's own value, which then also counts.
  bool tempWarnOwn = false, tempCritOwn = false, loadWarnOwn = false, loadCritOwn = false;
  std::string tempSensor;
  std::int64_t site = 0;           // the site of the first monitor that names one
  std::string panel;               // the panel state all the entry's sites share, or ""
  std::vector<std::string> addrs;  // the panel addresses of `site`
  std::string hostName;            // the name of `site`'s current host
  std::int64_t host = 0;           // the host the check belongs to
  std::int64_t group = 0;          // that host's group
  base::Duration every{};          // the run interval
  bool hostLevel = false;          // host from a monitor's own host or the target's owner
  bool core = false;               // one monitor was generated as a core check
  // Kept across rebuilds: the certificate last seen.
  std::vector<std::string> certNames;
  bool certWildcard = false;
  std::string certType;
  int certNotice = 0, certWarn = 0, certAlert = 0;  // rebuilt
  bool certLoud = false;                            // kept: incident logic
  bool warned = false;                              // kept: incident logic
  bool advisory = false;  // rebuilt: every enabled monitor says "core": false
  int lastFam = 0;        // kept: family of the last alternating run (0, 4 or 6)
  std::string bucket;     // the scheduler destination; a learnt one survives rebuilds
  // Kept: the destination the open incident marked, cleared by name when it ends (the bucket
  // may have moved meanwhile); empty when none is marked.
  std::string marked;
  std::vector<store::Monitor> monitors;  // live monitors, enabled or not, by name then id
  // Rebuilt: each distinct site of the monitors with its customer (0 for none), in monitor
  // order.
  std::vector<std::pair<std::int64_t, std::int64_t>> siteCustomers;
  // Rebuilt: whose check the scheduler serves it as at its destination: the top customer of
  // the tree all its monitors answer to, else 0 (the operator's side, or owners that differ).
  std::int64_t owner = 0;
  // Rebuilt: each distinct site of the monitors with its current host (0 for none).
  std::vector<std::pair<std::int64_t, std::int64_t>> siteHosts;
  base::Time lastEvidence{};   // kept
  bool confirmedNow = false;   // the open incident is confirmed (set by rebuilds, never cleared)
  std::int64_t askedHost = 0;  // kept

  // Whose the check is: the customer that owns its monitors (and its target), 0 for the
  // operators' estate.
  std::int64_t side() const;
  // Whether a failing check of the same site or machine may stand for this one's failure: it
  // may postpone this check's runs, have it ask it first, or take its incident as this one's
  // parent only when it is the operators' or this check's own owner's. Another owner's failing
  // check says nothing to this one's people.
  bool waitsBehind(const planned& failing) const;
  // The customer a monitor answers to: its owner, else its site's customer; 0 for the
  // operator's.
  std::int64_t customerOf(const store::Monitor& m) const;
  // The interval shown for the check, in seconds: the row's (0 = the kind's default) unless
  // the check runs more often than the row says, as it does when a monitor left at the
  // default runs sooner than another's longer interval.
  int shownInterval() const;
  // The slow threshold by which a site's answers are judged slow (siteSlow, else `slow`).
  base::Duration slowFor(std::int64_t site) const;
  // The distinct non-zero site ids of the monitors, in monitor order.
  std::vector<std::int64_t> sites() const;
  // Whether one of the monitors names the site.
  bool hasSite(std::int64_t id) const;
  // The check speaks for its machine: host-level, not advisory, with a host, and not a
  // hardware kind ("raid", "temp", "smart").
  bool reach() const;
};

}  // namespace kestrane::engine
