// Host packs: named, data-driven lists of the checks a kind of server must pass (a hosting
// server's web front, panel, name server, mail ports and database). They are YAML files built
// into the executable ("packs/*.yaml"), decoded once and shared read-only; applying one to a
// host (Engine::ApplyHostPack) turns each entry into a monitor pinned to that host.
//
// Placeholders "{name}" in a check's name and parameters are filled when the pack is applied:
// "host" (the host's name), "zone" (the registrable domain of that name), "served" (a zone the
// host serves) and every variable the caller gives, which may override those three.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/inventory/monitors.hpp"

namespace kestrane::platform::embedded {
class Tree;
}

namespace kestrane::engine {

// One check of a pack; the YAML keys are the JSON keys given here.
struct PackCheck {
  std::string Role;      // "role": the monitor's source is "preset:pack:" + role
  std::string Kind;      // "kind": http, dns, tls, ping, port or mysql
  std::string Name;      // "name": the monitor's, "{host}" and "{zone}" filled
  std::string Interval;  // "interval": a configured interval's name; "" = the kind's
  std::map<std::string, std::string> Params;  // "params": texts with placeholders
  std::vector<std::string> Requires;          // "requires": variables that must be non-empty
  std::optional<bool> Core;                   // "core": false makes the monitor advisory
  std::string Group;                          // "group": a chart group shared by several monitors
};

struct Pack {
  std::string Name;               // "name": applied by it, and stored as the host's template
  std::string Description;        // "description": one line for people
  std::vector<PackCheck> Checks;  // "checks", applied in this order
};

// What an application of a pack did: the monitors it created, and the roles it skipped
// (a role, or a role and " (no IPv6 address)").
struct PackApplied {
  std::vector<store::Monitor> Created;
  std::vector<std::string> Skipped;
};

// One pack file. Keys the record does not define are ignored; a value of the wrong shape fails
// with the reader's message ("yaml: line 3: ...").
base::Result<Pack> DecodePack(std::string_view yaml);
// Every "packs/*.yaml" of the tree, sorted by pack name (byte order); the first file that does
// not decode fails the whole load with "pack <path>: <cause>".
base::Result<std::vector<Pack>> LoadPacks(const platform::embedded::Tree& tree);
// The packs built into the executable, decoded on first use and kept for the process (the
// start-up reads them first, so that a pack that does not decode stops it).
const base::Result<std::vector<Pack>>& BuiltinPacks();
// The pack named exactly `name` among `packs`, or among the built-in ones; null when none.
const Pack* PackByName(const std::vector<Pack>& packs, std::string_view name);
const Pack* PackByName(std::string_view name);

// A parameter with every "{name}" of a variable replaced by its value, then every other
// placeholder cut out: while a "{" has a "}" after it, the text from that "{" to the first
// "}" after it goes ("{db_query}" becomes ""); a "{" that is never closed stays. Only the
// pack's own text is searched: a value is inserted as it is, braces and all.
std::string fillPlaceholders(std::string_view value,
                             const std::map<std::string, std::string>& vars);

}  // namespace kestrane::engine
