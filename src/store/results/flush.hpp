// Removing recorded data from the month files: everything of one kind in a period (Flush),
// whole month files (DropMonthOf) and every month file older than a cut-off (DropOlderThan).
//
// All three are for a global, writable actor ("forbidden" comes before "read-only scope") and
// take the kind "results" or "metrics"; host 0 means every numeric host directory of that
// kind. Neither touches the roll-up file: days already rolled keep their counts.
//
// Flush writes through each month file's serialised writer, one transaction per file, and
// compacts afterwards only the files that lost rows of their main table. A month file is
// removed only when no other task holds it ("store: <path>: in use", ErrKind::conflict,
// otherwise); files removed before a failure stay removed. Safe from several threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;
struct Scope;

// Each call gives what it removed; `counted`, when given, also receives it on failure (what
// was removed before the failing step).

// Deletes the kind's rows with ts in [from, to) and rebuilds the minute rows the period
// touched from what remains; gives the number of main-table rows deleted. Refusals (invalid): "kind
// %q: results or metrics", "flush: a period, oldest first"; a failed file: "flush <kind> <host>
// <month>: <cause>" (that file rolled back). Metrics: an extra in force after the period whose
// newest row lay inside it is written again at the period's end, and the host's remembered extra
// values are forgotten, so the next push stores every extra in full.
base::Result<std::int64_t> Flush(Store& s, const Scope& actor, std::string_view kind,
                                 std::int64_t host, base::Time from, base::Time to,
                                 std::int64_t* counted = nullptr);
// The main-table rows that Flush of the same arguments would delete now, read without a
// write; the same refusals. The caller records what it is about to delete before it does.
base::Result<std::int64_t> FlushCount(Store& s, const Scope& actor, std::string_view kind,
                                      std::int64_t host, base::Time from, base::Time to);

// Removes the month's files of the kind (with their "-wal" and "-shm") and forgets what the
// store remembered of them; gives the number of files removed (0 when there was none).
// "month %q: YYYY-MM" (invalid) for a key of another form.
base::Result<std::int64_t> DropMonthOf(Store& s, const Scope& actor, std::string_view kind,
                                       std::int64_t host, std::string_view month,
                                       std::int64_t* counted = nullptr);

// Removes the kind's month files of months before the UTC month of `before` (that month is
// kept); stops at the first failure with the count so far.
base::Result<std::int64_t> DropOlderThan(Store& s, const Scope& actor, std::string_view kind,
                                         std::int64_t host, base::Time before,
                                         std::int64_t* counted = nullptr);

}  // namespace kestrane::store
