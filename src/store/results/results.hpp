// Check results in the per-host, per-month results files: the batch write and the readers.
//
// Every result is filed under results/<host>/<YYYY-MM>.db by its Host and the UTC month of its
// TS; a target's results can lie under host 0, the hosts of its monitors and every host its
// site was ever placed on (targetHosts). Timings are stored in whole microseconds (NULL when
// absent, except t_total), extras packed where they pack (results_extra.hpp), and every batch
// rolls the minutes it touched (rollup_1m.hpp) in the same transaction.
//
// All functions are safe to call from several threads. AddResults writes each file through
// its serialised writer; the readers run on the files' pools beside the writer and never
// create a file. A month file handed out by the cache stays usable while it is held, even if
// the cache lets go of it meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/file.hpp"

namespace kestrane::store {

class Store;
struct Scope;

// --- the batch write ---

// One host's results file of one UTC month.
struct ResultsFile {
  std::int64_t host = 0;
  std::string month;  // "2026-03"
  auto operator<=>(const ResultsFile&) const = default;
  // Its path under the state directory, as Store::Sizes names it: "results/3/2026-03.db".
  std::string name() const;
};

// How each file of a batch fared: the files that took their rows, in the order written, and
// the one that refused its rows (none when the batch was stored). Files after it were not tried.
struct ResultsFared {
  std::vector<ResultsFile> stored;
  std::optional<ResultsFile> refused;
};

// Stores a batch: grouped by host and UTC month, one write transaction per file, in the given
// order within a file. A row whose (target, ts, family, pair) is already stored is skipped,
// the first one stays. The first failing file ends the call with its error; groups written
// before it stay stored, its own rows are all rolled back. An empty batch touches nothing.
// With `fared`, how each file fared is told there as well.
base::Result<void> AddResults(Store& s, std::span<const checks::Result> results,
                              ResultsFared* fared = nullptr);

// --- readers ---

// The selection of Results.
struct ResultFilter {
  std::int64_t Target = 0;  // required
  int Family = 0;           // 0 = every family, else 4 or 6
  std::string Pair;         // "" = every pair, else "single", "cold" or "warm"
  base::Time From{};        // inclusive; zero = To minus 24 hours
  base::Time To{};          // exclusive; zero = now
  int Limit = 0;            // most rows; 0 or less = 1000
  base::Time Before{};      // zero = no cursor; else only rows strictly older
  bool Desc = false;        // newest first
};

// One target's rows, oldest first (newest first with Desc), at most Limit. A newest-first
// page is continued by passing the TS of its last row as the next Before. Scope: a target
// outside the actor's targets is "target #<id>: not found".
base::Result<std::vector<checks::Result>> Results(Store& s, const Scope& actor,
                                                  const ResultFilter& filter, base::Time now);

// The newest row of each (family, pair) in the month of now, or, when that month has none,
// in the month before; ordered by family, then pair.
base::Result<std::vector<checks::Result>> LastResults(Store& s, const Scope& actor,
                                                      std::int64_t target, base::Time now);
// The same for many targets in one pass, by target: those within the actor's targets that have
// rows. Each month file is read once for all the targets it holds.
base::Result<std::map<std::int64_t, std::vector<checks::Result>>> LastResultsOf(
    Store& s, const Scope& actor, std::span<const std::int64_t> targets, base::Time now);

// Counts per stored status over [from, to), warm rows left out; the span starts no earlier
// than the target's first "ok" or "degraded" answer.
base::Result<std::map<std::string, std::int64_t>> Availability(Store& s, const Scope& actor,
                                                               std::int64_t target, base::Time from,
                                                               base::Time to);

struct TimingMean {
  base::Duration Mean{};  // a whole number of microseconds
  int Count = 0;          // rows with the timing set
};
// The mean t_ttfb (field exactly "ttfb") or t_total (any other field) over [from, to),
// leaving out warm rows, family 6 and "down" rows.
// No scope test: this serves the incident logic and pages that have already checked that the
// actor sees the target. A request handler must check visibility before calling it.
base::Result<TimingMean> Average(Store& s, std::int64_t target, std::string_view field,
                                 base::Time from, base::Time to);

// The time of the target's oldest "ok" or "degraded" result, cached per target once found
// (at most 20000 targets).
std::optional<base::Time> firstAnswer(Store& s, std::int64_t target);

// Deletes the results files of one month ("YYYY-MM", anything else is refused as invalid:
// the key becomes a path) under every host, with their "-wal" and "-shm". A file in use by
// another task is deleted once its holders let go; the wait ends with ctx (the file then
// stays and the error says it is in use). Metrics files stay.
base::Result<void> DropMonth(Store& s, const base::Context& ctx, std::string_view month);

// --- finding the files ---

// Month keys from the UTC month of from through that of to, ascending; none when from's
// month is after to.
std::vector<std::string> monthsBetween(base::Time from, base::Time to);
// Distinct month keys that have a results file under any host directory, ascending.
base::Result<std::vector<std::string>> Months(const Store& s);
// Host ids of the directories under results/, in name order (10 before 2).
base::Result<std::vector<std::int64_t>> hostDirs(const Store& s);
// For each target, the ascending hosts whose results directories can hold its results:
// 0, its own host, its monitors' hosts, every host its monitors' sites were ever placed on,
// and those its former monitors had when they left it (target_hosts). Reads only the rows of
// the targets asked about. Never fails: a failed query only leaves fewer hosts.
std::map<std::int64_t, std::vector<std::int64_t>> targetsHosts(
    Store& s, std::span<const std::int64_t> targets);
std::vector<std::int64_t> targetHosts(Store& s, std::int64_t target);
// Calls fn(file, month, JSON list of the targets filed there) for every existing results file
// that can hold the targets' results between from and to (hosts ascending, then months).
using ResultMonthFn =
    std::function<base::Result<void>(file& f, const std::string& month, const std::string& ids)>;
base::Result<void> overResultMonths(Store& s, std::span<const std::int64_t> targets,
                                    base::Time from, base::Time to, const ResultMonthFn& fn);

// --- rows ---

// A time as messages print it: "2026-03-01 12:00:00.5 +0000 UTC".
std::string timeText(base::Time t);

// The columns of `results` in table order, comma-separated, for SELECT lists.
std::string resultColumns();

// A row read with resultColumns(); its extra still as stored (text, BLOB or NULL), because a
// packed extra's template may need a query of its own, which must not run while the row's
// query still holds its connection.
struct scannedResult {
  checks::Result r;
  sql::Value extra;
};
scannedResult scanResultRow(const Row& row);
// Restores the extra of each scanned row (templates read from f) and moves the rows to out.
base::Result<void> finishResults(file& f, std::vector<scannedResult>& rows,
                                 std::vector<checks::Result>& out);

}  // namespace kestrane::store
