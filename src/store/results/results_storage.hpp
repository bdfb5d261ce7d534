// Weights of the month files (results and metrics) and the rewrite that gives a file's free
// pages back.
//
// Storage, dirsOf and fileBytes only read the directory tree and take no lock. vacuum holds
// the file's write lock for its whole length, so writers of that file wait until it ends;
// readers go on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/frame/file.hpp"

namespace kestrane::store {

class Store;

// The weight of one host and month. JSON keys: host, month, results, metrics.
struct StorageRow {
  std::int64_t Host = 0;     // 0 is the service's own checks
  std::string Month;         // the file name without ".db", normally "YYYY-MM"
  std::int64_t Results = 0;  // bytes of the results file and its "-wal"
  std::int64_t Metrics = 0;  // bytes of the metrics file and its "-wal"
  bool operator==(const StorageRow&) const = default;
};

// One row per host and month that has a results or a metrics file, newest month first, then
// by ascending host. Files in a directory whose name is not a number are skipped.
base::Result<std::vector<StorageRow>> Storage(const Store& s);

// The host directories under the kind's tree ("results" or "metrics") whose names are base-10
// integers, in name order; a missing tree gives an empty list.
base::Result<std::vector<std::int64_t>> dirsOf(const Store& s, std::string_view kind);

// The size of a file plus its "-wal" companion; what cannot be measured counts 0.
std::int64_t fileBytes(const std::string& path);

// Whether at least a tenth of the file's pages are free (a file of 0 pages never is).
bool mostlyFree(file& f);

// Rewrites the file (VACUUM) under its write lock, on one connection, with temporary storage
// on disk for the rewrite and back in memory afterwards; "store: <path>: vacuum: <cause>".
base::Result<void> vacuum(file& f);

}  // namespace kestrane::store
