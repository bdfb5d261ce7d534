// What a console line names when it speaks of a target: the target's kind and key and its
// monitors, each with the domain of its site and the name of its host; and what sites and
// hosts are called. Pages listing many incidents or events read these for all their rows at
// once instead of a few reads per row.
//
// Every part is read under the actor's scope with the same rules as TargetByID, Monitors,
// SiteByID and HostByID: a target, monitor, site or host the actor does not see is absent.
// Safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// One monitor of a target, with what its site and host are called where the actor sees them.
struct NamedMonitor {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Site = 0;                  // 0 = none
  std::int64_t Host = 0;                  // 0 = none
  std::optional<std::string> SiteDomain;  // set when the actor sees the site
  std::optional<std::string> HostName;    // set when the actor sees the host
};

struct TargetNames {
  bool Seen = false;  // the actor sees the target itself; Kind and Key are empty otherwise
  std::string Kind;
  std::string Key;
  // The actor's monitors of the target, archived ones too, by name, then id.
  std::vector<NamedMonitor> Monitors;
};

// The domains of the given sites and the names of the given hosts that the actor sees, keyed
// by id; one read each.
base::Result<std::map<std::int64_t, std::string>> DomainsOfSites(
    Store& s, const Scope& actor, std::span<const std::int64_t> sites);
base::Result<std::map<std::int64_t, std::string>> NamesOfHosts(Store& s, const Scope& actor,
                                                               std::span<const std::int64_t> hosts);

// The names of the given targets, keyed by target id; a target the actor neither sees nor
// watches through a monitor it sees is absent. Four reads whatever the number of targets.
base::Result<std::map<std::int64_t, TargetNames>> NamesOfTargets(
    Store& s, const Scope& actor, std::span<const std::int64_t> targets);

}  // namespace kestrane::store
