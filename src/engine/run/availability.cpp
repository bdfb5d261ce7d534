// Daily availability and the nightly retention: the hourly and start-up roll-up of missing
// days, the re-roll after a maintenance window moved, and the removal of what has outlived its
// retention.
#include "store/results/availability.hpp"

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "base/zone.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/prune.hpp"
#include "store/results/flush.hpp"
#include "store/results/results.hpp"
#include "store/results/results_storage.hpp"

namespace kestrane::engine {

namespace {

using namespace std::chrono_literals;

constexpr int kDaysPerRoll = 14;

// A UTC day written as "2026-03-01".
std::string dayText(base::Time d) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(d)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// now - span, held at the epoch: no results are older, and a retention too long for the clock
// then keeps everything instead of wrapping around.
base::Time ago(base::Time now, base::Duration span) {
  auto t = base::add_span(now, -span);
  return t && *t > base::Time{} ? *t : base::Time{};
}

// The first instant of the month after a "YYYY-MM" key; none for a key of another form.
std::optional<base::Time> monthEnd(std::string_view key) {
  auto ym = store::parseMonthKey(key);
  if (!ym) return std::nullopt;
  return std::chrono::sys_days{(*ym + std::chrono::months{1}) / 1};
}

// The rows a history prune removed per table, as a map prints in a log line.
std::string rowsText(const std::map<std::string, std::int64_t>& rows) {
  std::string out = "map[";
  for (const auto& [table, n] : rows) {
    if (out.size() > 4) out += " ";
    out += table + ":" + std::to_string(n);
  }
  return out + "]";
}

// The whole UTC days a one-off window touches within [floor, today).
void touchedDays(const store::MaintenanceWindow& w, base::Time today, base::Time floor,
                 std::set<base::Time>& days) {
  if (base::is_zero(w.From) || !w.Recurrence.empty()) return;
  const base::Time end = base::is_zero(w.To) || w.To > today ? today : w.To;
  base::Time d = store::dayOf(w.From);
  if (d < floor) {
    // Days before the floor are never rolled; the walk starts at the first one that is not.
    d = store::dayOf(floor);
    if (d < floor) d += 24h;
  }
  for (; d < end; d += 24h) {
    if (d < today) days.insert(d);
  }
}

}  // namespace

base::Result<std::int64_t> EngineImpl::rollDay(base::Time day) {
  const std::int64_t key = base::to_unix(store::dayOf(day));
  {
    std::unique_lock lock(rollMu_);
    rollCv_.wait(lock, [&] { return !rolling_.contains(key); });
    rolling_.insert(key);
  }
  auto r = store::RollUpDay(st_, day);
  {
    std::lock_guard lock(rollMu_);
    rolling_.erase(key);
  }
  rollCv_.notify_all();
  return r;
}

void EngineImpl::rollUpAvailability(const base::Context& ctx, base::Time now) {
  const base::Time from = ago(now, cfg_.RetentionResults());
  // One day back on the local calendar, at the same clock reading: across a change of the
  // clocks that is 23 or 25 hours.
  const base::Zone zone = base::process_zone();
  const base::Duration clock = base::local_clock(now, zone);
  const std::chrono::days today = std::chrono::floor<std::chrono::days>(clock);
  const std::chrono::year_month_day yesterday{std::chrono::sys_days{today - std::chrono::days{1}}};
  const base::Time to = base::local_instant(yesterday, clock - today, zone);
  auto days = store::MissingDays(st_, from, to, kDaysPerRoll);
  if (!days) {
    log_.error("availability rollup", {base::Attr("err", days.error())});
    return;
  }
  for (base::Time d : *days) {
    if (ctx.done()) return;
    auto n = rollDay(d);
    if (!n) {
      log_.error("availability rollup",
                 {base::Attr("day", dayText(d)), base::Attr("err", n.error())});
      return;
    }
    log_.info("availability rolled up", {base::Attr("day", dayText(d)), base::Attr("targets", *n)});
  }
}

void EngineImpl::retention(const base::Context& ctx, base::Time now) {
  rollUpAvailability(ctx, now);

  auto months = store::Months(st_);
  if (!months) {
    log_.error("retention", {base::Attr("err", months.error())});
    return;
  }
  const base::Time resultsCut = ago(now, cfg_.RetentionResults());
  for (const std::string& m : *months) {
    auto end = monthEnd(m);
    if (!end || *end >= resultsCut) continue;
    if (auto r = store::DropMonth(st_, ctx, m); !r) {
      log_.error("retention: drop month", {base::Attr("month", m), base::Attr("err", r.error())});
    } else {
      log_.info("retention: dropped month", {base::Attr("month", m)});
    }
  }

  if (auto rows = store::Storage(st_)) {
    const base::Time metricsCut = ago(now, cfg_.RetentionMetrics());
    std::set<std::string> tried;
    for (const store::StorageRow& row : *rows) {
      if (row.Metrics <= 0 || tried.contains(row.Month)) continue;
      auto end = monthEnd(row.Month);
      if (!end || *end >= metricsCut) continue;
      tried.insert(row.Month);
      auto files = store::DropMonthOf(st_, store::Global(), store::kKindMetrics, 0, row.Month);
      if (!files) {
        log_.error("retention: drop metrics month",
                   {base::Attr("month", row.Month), base::Attr("err", files.error())});
      } else {
        log_.info("retention: dropped metrics month",
                  {base::Attr("month", row.Month), base::Attr("files", *files)});
      }
    }
  }

  auto pruned = store::PruneHistory(st_, ctx, now, cfg_.retention.evidence.Duration(),
                                    cfg_.RetentionHistory());
  if (!pruned) {
    log_.error("retention: history", {base::Attr("err", pruned.error())});
  } else {
    log_.info("retention: history pruned", {base::Attr("rows", rowsText(*pruned))});
  }

  auto days = store::PruneAvailability(st_, ago(now, cfg_.retention.rollups.Duration()));
  if (!days) {
    log_.error("retention: availability", {base::Attr("err", days.error())});
  } else if (*days > 0) {
    log_.info("retention: availability pruned", {base::Attr("days", *days)});
  }
}

void EngineImpl::availabilityChores(const base::Context& ctx, base::Time now) {
  // Ticks come a minute apart, so exactly one falls in each local minute: the roll-up runs
  // once an hour and the retention once a night without a record of when they last ran.
  const base::Duration clock = base::local_clock(now, base::process_zone());
  const std::chrono::hh_mm_ss hms{clock - std::chrono::floor<std::chrono::days>(clock)};
  if (hms.minutes() == 17min) rollUpAvailability(ctx, now);
  if (hms.hours() == 4h && hms.minutes() == 7min) retention(ctx, now);
}

void EngineImpl::WindowMoved(const store::MaintenanceWindow& before,
                             const store::MaintenanceWindow& after) {
  Reload();
  // The system clock, not the engine's: the days that have results are those of the real
  // calendar.
  const base::Time today = store::dayOf(base::now());
  const base::Time floor = ago(today, cfg_.RetentionResults());
  std::set<base::Time> days;
  touchedDays(before, today, floor, days);
  touchedDays(after, today, floor, days);
  if (days.empty()) return;
  startTask([this, days = std::vector<base::Time>(days.begin(), days.end())] {
    // The marks go first: a day this task does not reach (a stop, a failure) is offered again
    // by the next roll-up instead of keeping counts from before the window changed.
    if (auto r = store::UnmarkRolled(st_, days); !r) {
      log_.error("window: availability rolled again", {base::Attr("err", r.error())});
    }
    for (base::Time d : days) {
      if (rollStop_.done()) return;
      auto n = rollDay(d);
      if (!n) {
        log_.error("window: availability rolled again",
                   {base::Attr("day", dayText(d)), base::Attr("err", n.error())});
      } else {
        log_.info("window: availability rolled again", {base::Attr("day", dayText(d))});
      }
    }
  });
}

void EngineImpl::stopRolls() { rollStop_.cancel(); }

}  // namespace kestrane::engine
