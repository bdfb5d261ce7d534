// The background compaction of the month files: one job at a time walks every month, oldest
// first, and has the store rewrite each metrics and results file into its packed form.
#include <algorithm>

#include "base/log.hpp"
#include "engine/impl.hpp"
#include "engine/upkeep/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/results/compaction.hpp"
#include "store/results/results_storage.hpp"

namespace kestrane::engine {

// The host breaks ties within a month, so the order of work is fixed.
void oldestFirst(std::vector<store::StorageRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const store::StorageRow& a, const store::StorageRow& b) {
    if (a.Month != b.Month) return a.Month < b.Month;
    return a.Host < b.Host;
  });
}

// Returns a copy made under the lock: the run's context once one is set, the service's own before
// that.
base::Context EngineImpl::jobsContext() {
  std::lock_guard lock(jobsMu_);
  return runCtx_ ? *runCtx_ : serviceCtx_;
}

// Affects only jobs kicked afterwards; a running job keeps the context it was given.
void EngineImpl::setJobsContext(const base::Context& ctx) {
  std::lock_guard lock(jobsMu_);
  runCtx_ = ctx;
}

void EngineImpl::endJobs() { serviceCtx_.cancel(); }

// The atomic exchange lets one of several simultaneous callers start the job; the others get
// false. On success the flag is left set here, so the job itself has to see to its release.
bool EngineImpl::kickJob(std::atomic<bool>& running,
                         void (EngineImpl::*job)(const base::Context&)) {
  bool idle = false;
  if (!running.compare_exchange_strong(idle, true)) return false;
  const base::Context ctx = jobsContext();
  // The context is captured by value because the task can outlive this call.
  startTask([this, ctx, job] { (this->*job)(ctx); });
  return true;
}

bool EngineImpl::KickCompact() { return kickJob(compacting_, &EngineImpl::compact); }

std::string EngineImpl::CompactStatus() const { return compactNote_.get(); }
std::string EngineImpl::CompactDNSStatus() const { return dnsNote_.get(); }
std::string EngineImpl::CompactDNSRecovered() const { return dnsDone_.get(); }

void EngineImpl::compact(const base::Context& ctx) {
  // Declared first so that it is destroyed on every way out, including the early returns.
  const jobEnd end(compactNote_, compacting_);

  auto rows = store::Storage(st_);
  if (!rows) {
    log_.error("compact: list months", {base::Attr("err", rows.error())});
    return;
  }
  oldestFirst(*rows);
  struct job {
    std::string_view kind;
    const store::StorageRow* r;
  };
  // The jobs point into rows, which must not be sorted or resized from here on. A row with both
  // files gives two jobs, metrics first.
  std::vector<job> jobs;
  for (const store::StorageRow& r : *rows) {
    if (r.Metrics > 0) jobs.push_back({"metrics", &r});
    if (r.Results > 0) jobs.push_back({"results", &r});
  }

  monthTotals totals;
  const store::Scope actor = store::Global();
  for (const job& j : jobs) {
    compactNote_.set(std::string(j.kind) + ", host #" + std::to_string(j.r->Host) + ", " +
                     j.r->Month);
    store::MonthCompaction m;
    auto done = j.kind == "metrics"
                    ? store::CompactMetricsMonth(st_, ctx, actor, j.r->Host, j.r->Month, m)
                    : store::CompactResultsMonth(st_, ctx, actor, j.r->Host, j.r->Month, m);
    // One file's failure does not stop the rest. Only a finished context ends the walk, and then
    // without the closing totals.
    if (!done) {
      log_.error("compact", {base::Attr("host", j.r->Host), base::Attr("month", j.r->Month),
                             base::Attr("rows", m.Rows), base::Attr("err", done.error())});
      if (ctx.done()) return;
      continue;
    }
    // A file that reports no rows and shrank by a tenth or less is left out of the log and the
    // totals: from 1000 bytes, 950 is skipped and 899 is counted.
    if (m.Rows == 0 && m.BytesAfter >= m.BytesBefore * 9 / 10) continue;
    log_.info(
        "compact: month rewritten",
        {base::Attr("kind", std::string(j.kind)), base::Attr("host", j.r->Host),
         base::Attr("month", j.r->Month), base::Attr("rows", m.Rows),
         base::Attr("was_mb", m.BytesBefore / kMiB), base::Attr("now_mb", m.BytesAfter / kMiB)});
    totals.add(m);
  }
  log_.info("compact: done", {base::Attr("files", totals.files), base::Attr("rows", totals.rows),
                              base::Attr("was_mb", totals.before / kMiB),
                              base::Attr("now_mb", totals.after / kMiB)});
}

}  // namespace kestrane::engine
