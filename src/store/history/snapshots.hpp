// Domain snapshots: the history file's `snapshots` table, dated copies of a registry
// domain's DNS answers, registration data and certificate facts, each naming the copy it
// differs from.
//
// The functions take no scope: their callers check access to the domain. Of two snapshots
// with the same time the higher id counts as the later one. Reads run on the pool; every
// write is one transaction of the history file's serialised write. All functions are safe to
// call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;

// One row of `snapshots`.
struct Snapshot {
  std::int64_t ID = 0;
  std::int64_t Domain = 0;    // the registry domain
  std::string Kind{};         // "dns", "rdap", "cert" or "dns.views"
  base::Time TS{};            // when this state was recorded
  std::string Data{};         // the recorded state as JSON text, kept byte for byte; "{}" if empty
  std::int64_t DiffFrom = 0;  // the snapshot of that domain and kind this one differs from
};

// Inserts a snapshot (its ID is ignored) and answers the new id.
base::Result<std::int64_t> AddSnapshot(Store& s, const Snapshot& snap);
// The newest snapshot of a domain and kind; "snapshot: not found" when there is none.
base::Result<Snapshot> LastSnapshot(Store& s, std::int64_t domain, std::string_view kind);
// The newest snapshot at or before t; "snapshot: not found" when there is none.
base::Result<Snapshot> SnapshotAt(Store& s, std::int64_t domain, std::string_view kind,
                                  base::Time t);
// The oldest snapshot strictly after t; "snapshot: not found" when there is none.
base::Result<Snapshot> SnapshotAfter(Store& s, std::int64_t domain, std::string_view kind,
                                     base::Time t);
// Up to `limit` snapshots strictly before t (below 1 means 100), newest first.
base::Result<std::vector<Snapshot>> SnapshotsBefore(Store& s, std::int64_t domain,
                                                    std::string_view kind, base::Time t, int limit);

}  // namespace kestrane::store
