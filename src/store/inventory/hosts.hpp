// Hosts: the monitored machines of the main file's `hosts` table.
//
// A host is found by its name, unique and stored trimmed and lower-cased. Removing a host has
// two stages: ArchiveHost hides it from the live lists and ends its current placements;
// PurgeHost deletes the row and detaches what referred to it. Group membership is written by
// the host-group operations (host_groups.hpp); the status only by SetHostStatus.
//
// Every operation takes the Store first and, where a person acts, the actor's Scope: reads
// show only the actor's host set, writes open with their guards before reading anything.
// Each change is one transaction of the main file's serialised write. All functions are safe
// to call from several threads.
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

struct Host {
  std::int64_t ID = 0;
  std::string Name;                    // trimmed, lower case; unique, archived hosts included
  std::vector<std::string> Addresses;  // in the caller's order
  std::vector<std::string> Tags;       // in the caller's order
  std::string Template;                // the host pack last applied; empty = none
  std::string Provider;                // "manual" (default), "agent" or "file"
  std::int64_t Group = 0;              // the host group's id, 0 = none
  std::string GroupName;               // read only: the group's name, empty without one
  std::string Status;                  // "unknown" until the engine sets one
  base::Time StatusSince{};            // zero = never
  std::string Note;
  base::Time Created{};
  base::Time Archived{};  // zero = live
};

// Whether a change of the host is the actor's to make, the write flag aside: the estate's, or a
// host keeper's whose scope lists it (a customer or site scope reads hosts, never changes them).
bool MayChangeHost(const Scope& actor, std::int64_t id);

// What PutHost stored and whether it made a new row.
struct HostPut {
  Host host;
  bool created = false;
};

// The rule a new host's name (already trimmed and lower-cased) must meet: labels of letters,
// digits, "_" and inner "-" joined by dots, 253 bytes at most. Invalid, naming the host name,
// when it does not.
base::Result<void> checkHostName(std::string_view name);

// Creates or updates the host named lower(h.Name), in one transaction. A new host needs a
// global actor and a name checkHostName accepts; an existing one a global actor or a host
// scope listing it. Updating sets addresses, tags, template, provider ("manual" when empty)
// and note, and revives an archived host with its id; name, status, group and creation time
// stay. Returns the stored row. Errors: read-only scope; "host: a name is required"; "host
// <name>: forbidden"; checkHostName's; database failures mapped under "host <name>".
base::Result<HostPut> PutHost(Store& s, const Scope& actor, Host h, base::Time now);

// The host named lower(name), archived too, within the actor's host set;
// "host <name as given>: not found".
base::Result<Host> HostByName(Store& s, const Scope& actor, std::string_view name);
// The host with that id, archived too, within the actor's host set; "host #<id>: not found".
base::Result<Host> HostByID(Store& s, const Scope& actor, std::int64_t id);

// The actor's hosts in name order: live ones only unless include_archived; a non-empty
// status selects that status; a non-empty tag the hosts whose tag list holds it exactly.
base::Result<std::vector<Host>> Hosts(Store& s, const Scope& actor, std::string_view tag,
                                      std::string_view status, bool include_archived);

// Archives the live host named lower(name) and ends its open placements at now. Needs the
// write flag, then a global actor. "host <name>: not found" when no live host has the name.
base::Result<void> ArchiveHost(Store& s, const Scope& actor, std::string_view name, base::Time now);

// Deletes the host named lower(name), live or archived, in one transaction: its placements,
// the account link of sites on its accounts, its accounts and the host pin of its monitors go
// with it, and its agent rows are archived (at the store's clock) so that a purged host's
// agent credential no longer authenticates. Targets, check rows, alert rules, windows and
// month files stay. Needs the write flag, then a global actor.
base::Result<void> PurgeHost(Store& s, const Scope& actor, std::string_view name);

// Sets the status of host `id` and its time when the status differs from the stored one;
// true when the row changed. The engine's own call: no actor.
base::Result<bool> SetHostStatus(Store& s, std::int64_t id, std::string_view status,
                                 base::Time since);

// The select list every host read uses, over `hosts h`, ending with the group's name; read a
// row of it with scanHost.
std::string hostColumns();
Host scanHost(const platform::sqlite::Row& r);

}  // namespace kestrane::store
