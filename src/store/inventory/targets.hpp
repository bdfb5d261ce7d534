// Targets: what a check observes, one check kind with one parameter set, stored once under
// its unique key (the kind, a colon and the canonical JSON of the parameters, built by the
// checks; the store never builds or checks it). Monitors whose parameters give the same key
// share one target, and results, the check row and incidents hang on the target.
//
// Targets are made on demand by the monitor writes (monitors.hpp) and never removed by them.
// Reads apply the actor's target set. All functions are safe to call from several threads.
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

struct Target {
  std::int64_t ID = 0;
  std::string Kind;
  std::string Key;
  // The parameters as JSON object text; "" and "{}" both mean none (reads give "{}").
  std::string Params;
  // The host whose own check this is (budget bucket, address-guard exemption); 0 = none.
  std::int64_t OwnerHost = 0;
  base::Time Created{};
};

// The target with that id within the actor's targets; "target #<id>: not found".
base::Result<Target> TargetByID(Store& s, const Scope& actor, std::int64_t id);
// Every target within the actor's targets, by id (one read where a caller needs many).
base::Result<std::vector<Target>> Targets(Store& s, const Scope& actor);
// The target with that key within the actor's targets; "target <key>: not found".
base::Result<Target> TargetByKey(Store& s, const Scope& actor, std::string_view key);

// Replaces a target's parameters (JSON object text) without recomputing its key. Needs the
// write flag and a global actor; an unknown id changes nothing and is no error.
base::Result<void> UpdateTargetParams(Store& s, const Scope& actor, std::int64_t id,
                                      std::string_view params);

// Inside a main-file write: the id of the target with t.Key, made from t's kind, key,
// parameters and owner host when there is none yet. An existing target keeps its stored
// parameters and owner host. A failed insert is mapped under "target <key>".
base::Result<std::int64_t> ensureTargetTx(platform::sqlite::Tx& tx, const Target& t,
                                          base::Time now);

// The select list of a target read (`id, kind, key, params, owner_host, created` over the
// given table alias); scanTarget reads it starting at column `first`.
std::string targetColumns(std::string_view alias);
Target scanTarget(const platform::sqlite::Row& r, int first = 0);

// The stored text of a JSON object column ("{}" when empty); ErrKind::invalid when the text
// is not a JSON object.
base::Result<std::string> objectText(std::string_view json);
// A JSON object column read back: the text as stored, "{}" when empty or not an object.
std::string readObject(std::string_view column);

}  // namespace kestrane::store
