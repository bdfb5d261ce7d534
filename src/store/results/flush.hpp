// Removing recorded data from the month files: everything of one kind in a period (Flush),
// whole month files (DropMonthOf) and every month file older than a cut-off (DropOlderThan).
//
// All three are for a global, writable actor ("forbidden" comes before "read-only scope") and
// take the kind "results" or "metrics"; host 0 means every numeric host directory of that
// kind. Neither touches the roll-up file: days already rolled keep their counts.
//
// Flush writes through each month file's serialised writer, one transaction per file, and
// compacts afterwards only the files that lost rows of their main table, or that still owe
// the compaction of an earlier flush that was stopped before it. A month file is
// removed only when no other task holds it ("store: <path>: in use", ErrKind::conflict,
// otherwise); files removed before a failure stay removed. Safe from several threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// --- The same work in two steps, a plan and its run, for deletions that are recorded
// (deletions.hpp): what the plan names is what a stopped run is checked against. Each step a
// run reaches is told to the store's DeletionStep: "file" after each file it flushed (before
// that file is compacted) or removed.

// The files a flush goes through: every month of the period, on each of the hosts.
struct FlushPlan {
  std::string Kind;
  std::vector<std::int64_t> Hosts;
  base::Time From{};
  base::Time To{};
};
// Flush's refusals; the hosts it would go through now.
base::Result<FlushPlan> PlanFlush(Store& s, const Scope& actor, std::string_view kind,
                                  std::int64_t host, base::Time from, base::Time to);
// Flushes the plan's files as Flush does. With a mark, each file's transaction also notes the
// rows it deleted in that file's meta under the mark, for FlushedUnder. A file that lost rows
// owes a shrink until it gets one: a flush stopped before its compaction leaves the file to
// be compacted by the next flush that reaches it, even one that finds nothing left to delete
// (or by the next compaction of that month).
base::Result<std::int64_t> RunFlush(Store& s, const FlushPlan& plan, std::string_view mark,
                                    std::int64_t* counted = nullptr);
// The rows that the plan's files noted under the mark: what the flush so marked deleted.
base::Result<std::int64_t> FlushedUnder(Store& s, const FlushPlan& plan, std::string_view mark);
// Removes the notes under the mark. Best effort: a note left behind is one small meta row.
void ForgetFlushMark(Store& s, const FlushPlan& plan, std::string_view mark);

// A month file as a removal found it. The inode and the birth time tell the file from one
// written afresh at the same path after it was removed.
struct MonthFile {
  std::int64_t Host = 0;
  std::string Month;
  std::uint64_t Inode = 0;
  std::int64_t Born = 0;  // ns since the epoch; 0 where the file system keeps none
};
// The files DropMonthOf and DropOlderThan would remove now (files that exist); their
// refusals.
base::Result<std::vector<MonthFile>> PlanMonthDrop(Store& s, const Scope& actor,
                                                   std::string_view kind, std::int64_t host,
                                                   std::string_view month);
base::Result<std::vector<MonthFile>> PlanOlderDrop(Store& s, const Scope& actor,
                                                   std::string_view kind, std::int64_t host,
                                                   base::Time before);
// Removes the planned months' files of the kind that exist, as DropMonthOf does; gives how
// many it removed and stops at the first failure.
base::Result<std::int64_t> RemoveMonthFiles(Store& s, std::string_view kind,
                                            std::span<const MonthFile> files,
                                            std::int64_t* counted = nullptr);
// How many of the planned files are no longer on disk as planned: gone, or replaced by a file
// written afresh at their path.
base::Result<std::int64_t> MonthFilesGone(const Store& s, std::string_view kind,
                                          std::span<const MonthFile> files);

}  // namespace kestrane::store
