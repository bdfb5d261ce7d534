// Host groups: named, ranked groups of hosts (the main file's `host_groups` table).
//
// A group places its members in the fleet's order (Rank, smaller first), gives them a host
// pack, and may declare them redundant (they stand in for each other). Membership is the
// host's `host_group` column. Every change is reserved to global writers and opens with
// needGlobalWrite, so a non-global actor is refused as forbidden before a read-only one;
// reading is open to every actor, and a non-global actor's listing shows only the groups of
// its own hosts. Each change is one transaction of the main file's serialised write; all
// functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

struct HostGroup {
  std::int64_t ID = 0;
  std::string Name;  // trimmed, case kept; unique, archived groups included
  std::string Note;
  int Rank = 0;      // smaller first; stored as 100 when 0
  std::string Pack;  // the host pack members receive; empty = none
  bool Redundant = false;
  int Hosts = 0;  // live members; filled only by HostGroups
  base::Time Created{};
  base::Time Archived{};  // zero = live
};

// What PutHostGroup stored and whether it made a new row.
struct HostGroupPut {
  HostGroup group;
  bool created = false;
};

// Live groups by rank, then name, each with its count of live members. A non-global actor
// sees only the groups of its own live hosts, with the note emptied (the count still counts
// every live member). Errors are mapped under "host groups".
base::Result<std::vector<HostGroup>> HostGroups(Store& s, const Scope& actor);
// The group whose name equals the trimmed name exactly, archived too; no scope rule.
// "host group <name as given>: not found".
base::Result<HostGroup> HostGroupByName(Store& s, const Scope& actor, std::string_view name);
// The group with that id, archived too; no scope rule. "host group <id>: not found".
base::Result<HostGroup> HostGroupByID(Store& s, const Scope& actor, std::int64_t id);

// Creates or updates the group of the trimmed name in one transaction: note, rank (100 for
// 0), pack and flag are set and an archived group is revived with its id (but without the
// members and alert rule its archiving removed). "host group: a name is required"; failures
// mapped under "host group <name>".
base::Result<HostGroupPut> PutHostGroup(Store& s, const Scope& actor, HostGroup g, base::Time now);
// Renames a group; "host group <new name>: conflict" when another group has the name. An
// unknown id changes nothing and is no error.
base::Result<void> RenameHostGroup(Store& s, const Scope& actor, std::int64_t id,
                                   std::string_view name);
// Archives a group (replacing an earlier archive time), leaves its members without a group
// and deletes the group's alert rule, in one transaction. An unknown id changes nothing.
base::Result<void> ArchiveHostGroup(Store& s, const Scope& actor, std::int64_t id, base::Time now);
// Puts a host into a group (0 = none). Neither id is looked up: an unknown host changes
// nothing and any group id is stored as given.
base::Result<void> SetHostGroup(Store& s, const Scope& actor, std::int64_t host,
                                std::int64_t group);

HostGroup scanHostGroup(const platform::sqlite::Row& r);

}  // namespace kestrane::store
