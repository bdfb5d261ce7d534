/*
 * Condenses raw results from the month files into per-target availability, as stored day rows and
 * as hour buckets computed on each request. A roll-up gathers grouped counts from the hosts' files
 * into one map, moves maintenance downs out of the down count, and writes the map together with a
 * mark that the day is done. The marks drive the scheduling: days without one are offered for
 * rolling, and taking a mark away offers the day again. Day rows are then read from the roll-up
 * file alone, while the hour view scans the month files. Readers that take an actor narrow the
 * targets to those it may see before any query runs.
 */
#include "store/results/availability.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/results/results.hpp"
#include "store/results/spans.hpp"

namespace kestrane::store {

namespace {

using base::Time;
using namespace std::chrono_literals;

// Shared by the scan, the span shading and the write, so a failure in any of them is reported
// under one name.
constexpr std::string_view kRollCtx = "availability rollup";

// Adds one grouped row (a status's count and its first and last time) to the target's day.
void foldStatus(AvailDay& d, std::string_view status, std::int64_t n, Time first, Time last) {
  // The empty status counts as unknown and must be tested before the catch-all, or such rows would
  // raise the score by landing in Other.
  if (status == "ok") {
    d.OK += n;
  } else if (status == "down") {
    d.Down += n;
  } else if (status == "degraded") {
    d.Degraded += n;
  } else if (status == "unknown" || status.empty()) {
    d.Unknown += n;
  } else {
    d.Other += n;
  }
  // A zero First means no group was folded yet, so the first one sets it whatever its time. Groups
  // arrive by status, not by time: ok at 100..900 and then down at 50..400 must end as First 50,
  // Last 900.
  if (base::is_zero(d.First) || first < d.First) d.First = first;
  if (last > d.Last) d.Last = last;
}

// A host's results file of the day's month and the targets it had rows for.
struct dayFile {
  // Holding the file here keeps it open between the grouped scan and the second look shadeSpans
  // takes at it.
  std::shared_ptr<file> f;
  // Ascending and without repeats, since the scan that fills it is ordered by target.
  std::vector<std::int64_t> targets;
};

// Moves the downs inside each target's spans from Down to Other.
Result<void> shadeSpans(std::vector<dayFile>& files, std::map<std::int64_t, AvailDay>& days,
                        const std::map<std::int64_t, std::vector<Span>>& spans) {
  // Spans are counted one by one and each count is subtracted, so the totals hold only if a
  // target's spans do not overlap and stay within the rolled day. A target with rows in two hosts'
  // files is visited once per file, each time counting that file's rows alone.
  for (const dayFile& df : files) {
    for (std::int64_t target : df.targets) {
      auto hit = spans.find(target);
      if (hit == spans.end()) continue;
      for (const Span& sp : hit->second) {
        // The warm pair is left out here as in the roll-up scan; counting it would subtract downs
        // that were never added.
        auto n = df.f->db()
                     .query(
                         "SELECT COUNT(*) FROM results WHERE target = ? AND ts >= ? AND ts < ? "
                         "AND status = 'down' AND pair <> 'warm'",
                         target, base::to_millis(sp.From), base::to_millis(sp.To))
                     .one<std::int64_t>();
        if (!n) return failAs(kRollCtx, n);
        if (*n > 0) {
          // The entry exists already, since a target enters a file's list in the same step that
          // puts it into the map. With 10 downs of which 4 fall in a span, Down becomes 6 and
          // Other grows by 4, so the day's total is unchanged.
          days[target].Down -= *n;
          days[target].Other += *n;
        }
      }
    }
  }
  return base::ok();
}

// Stores a day's counts as replacements, not additions, so rolling a day twice does not double it.
// Rows of targets that are absent from the map are left as they are.
Result<void> writeDay(Store& s, Time d, const std::map<std::int64_t, AvailDay>& days) {
  const std::int64_t day = base::to_unix(d);
  const std::int64_t doneAt = base::to_unix(s.now());
  auto r = s.rollups().write([&](Tx& tx) -> Result<void> {
    for (const auto& [target, a] : days) {
      auto ins = tx.exec(
          "INSERT INTO availability (target, day, ok, down, degraded, other, unknown, first_ts, "
          "last_ts) VALUES (?,?,?,?,?,?,?,?,?) ON CONFLICT (target, day) DO UPDATE SET "
          "ok = excluded.ok, down = excluded.down, degraded = excluded.degraded, "
          "other = excluded.other, unknown = excluded.unknown, first_ts = excluded.first_ts, "
          "last_ts = excluded.last_ts",
          target, day, a.OK, a.Down, a.Degraded, a.Other, a.Unknown, base::to_millis(a.First),
          base::to_millis(a.Last));
      if (!ins) return base::fail(ins.error());
    }
    // Runs for an empty map too: a day without results still gets its mark, or MissingDays would
    // offer it again on each call while its month has a file. Being in the rows' transaction, the
    // mark cannot stand without them.
    return done(tx.exec(
        "INSERT INTO rolled (day, done_at, targets) VALUES (?,?,?) ON CONFLICT (day) DO UPDATE "
        "SET done_at = excluded.done_at, targets = excluded.targets",
        day, doneAt, static_cast<std::int64_t>(days.size())));
  });
  if (!r) return base::fail(mapErr(kRollCtx, r.error()));
  return base::ok();
}

// Reads columns by position, so the order must match the SELECT in availDays. Column 1 is in
// seconds while 7 and 8 are in milliseconds.
AvailDay scanDay(const Row& r) {
  AvailDay d;
  d.Target = r.get<std::int64_t>(0);
  d.Day = base::from_unix(r.get<std::int64_t>(1));
  d.OK = r.get<std::int64_t>(2);
  d.Down = r.get<std::int64_t>(3);
  d.Degraded = r.get<std::int64_t>(4);
  d.Other = r.get<std::int64_t>(5);
  d.Unknown = r.get<std::int64_t>(6);
  d.First = base::from_millis(r.get<std::int64_t>(7));
  d.Last = base::from_millis(r.get<std::int64_t>(8));
  return d;
}

// The hour view's bucket of a target, made on first use.
AvailHour& bucket(std::map<std::int64_t, std::map<std::int64_t, AvailHour>>& buckets,
                  std::int64_t target, std::int64_t b, std::int64_t step) {
  // b is the bucket's start in milliseconds and the time is set only on creation: with a step of
  // 3600000, the bucket at 7200000 gets the time 9000000, its middle.
  auto [it, fresh] = buckets[target].try_emplace(b);
  if (fresh) it->second.TS = base::from_millis(b + step / 2);
  return it->second;
}

}  // namespace

// The ordered JSON type keeps the keys in the order written here.
nlohmann::ordered_json to_json(const AvailDay& d) {
  return {{"target", d.Target},
          {"day", base::json_time(d.Day)},
          {"ok", d.OK},
          {"down", d.Down},
          {"degraded", d.Degraded},
          {"other", d.Other},
          {"unknown", d.Unknown},
          {"first", base::json_time(d.First)},
          {"last", base::json_time(d.Last)}};
}

// Rounds down, not toward zero, so a time before 1970 also falls on the midnight that starts its
// own day.
Time dayOf(Time t) { return std::chrono::floor<std::chrono::days>(t); }

// Scans each host's file once with a grouped query, folds the groups into one map, corrects that
// map for maintenance and writes it last. An error at any step returns before the write, so a
// partly read day is never marked as done.
Result<std::int64_t> RollUpDay(Store& s, Time day) {
  const Time d = dayOf(day);
  const std::int64_t lo = base::to_millis(d);
  const std::int64_t hi = base::to_millis(d + 24h);
  auto dirs = hostDirs(s);
  if (!dirs) return base::fail(dirs.error());
  // A set, so no host's file is counted twice; host 0 is added whether or not it has a directory
  // in the list.
  std::set<std::int64_t> hosts(dirs->begin(), dirs->end());
  hosts.insert(0);

  // A UTC day lies within one month, so one file per host covers it.
  const std::string month = monthKey(d);
  std::map<std::int64_t, AvailDay> days;
  std::vector<dayFile> files;
  for (std::int64_t host : hosts) {
    auto f = s.month(host, month, kKindResults, false);
    if (!f) return base::fail(f.error());
    // A host without results for the month is no error and simply adds nothing.
    if (!*f) continue;
    dayFile df{*f, {}};
    auto r =
        df.f->db()
            .query(
                "SELECT target, status, COUNT(*), MIN(ts), MAX(ts) FROM results WHERE "
                "ts >= ? AND ts < ? AND pair <> 'warm' GROUP BY target, status ORDER BY target",
                lo, hi)
            .each([&](const Row& row) {
              const auto target = row.get<std::int64_t>(0);
              // The same target may turn up in several hosts' files, and its counts then add up in
              // one entry.
              auto [it, fresh] = days.try_emplace(target);
              if (fresh) {
                it->second.Target = target;
                it->second.Day = d;
              }
              // Ordering by target puts a target's status groups side by side, so comparing with
              // the last entry is enough to avoid repeats.
              if (df.targets.empty() || df.targets.back() != target) {
                df.targets.push_back(target);
              }
              foldStatus(it->second, row.get<std::string>(1), row.get<std::int64_t>(2),
                         base::from_millis(row.get<std::int64_t>(3)),
                         base::from_millis(row.get<std::int64_t>(4)));
            });
    if (!r) return failAs(kRollCtx, r);
    files.push_back(std::move(df));
  }

  std::vector<std::int64_t> ids;
  ids.reserve(days.size());
  for (const auto& [target, a] : days) ids.push_back(target);
  // Asks for exactly the rolled day, which keeps the downs shadeSpans moves among those counted
  // above.
  auto spans = WindowSpans(s, ids, d, d + 24h);
  if (!spans) return base::fail(spans.error());
  if (!spans->empty()) {
    if (auto r = shadeSpans(files, days, *spans); !r) return base::fail(r.error());
  }
  // Lets go of the month files before the write, which needs only the roll-up file.
  files.clear();

  if (auto r = writeDay(s, d, days); !r) return base::fail(r.error());
  return static_cast<std::int64_t>(days.size());
}

// Each file is visited for two sums, the downs inside spans and then the totals, and both add into
// the same buckets. Unlike the day rows, these counts include the warm pair.
Result<std::map<std::int64_t, std::vector<AvailHour>>> AvailHours(
    const base::Context& ctx, Store& s, const Scope& actor, std::span<const std::int64_t> targets,
    Time from, Time to, std::int64_t step) {
  auto visible = s.visibleTargets(actor, targets);
  if (!visible) return base::fail(visible.error());
  if (base::is_zero(to)) to = s.now();
  // The floor also keeps a zero or negative step out of the SQL division below.
  step = std::max<std::int64_t>(step, 1000);

  std::map<std::int64_t, std::vector<AvailHour>> out;
  // Indexing creates the empty list that a visible target without results must still have.
  for (std::int64_t t : *visible) out[t];
  if (visible->empty()) return out;

  auto spans = WindowSpans(s, *visible, from, to);
  if (!spans) return base::fail(spans.error());

  std::map<std::int64_t, std::map<std::int64_t, AvailHour>> buckets;
  const std::int64_t lo = base::to_millis(from);
  const std::int64_t hi = base::to_millis(to);
  auto visit = [&](file& f, const std::string& month, const std::string& ids) -> Result<void> {
    if (ctx.done()) return base::fail(ctx.err());
    const std::string what = "availability hours " + month;
    // Downs inside spans are subtracted here and the full down count is added by the query below,
    // so Down may be negative in between. With 5 downs of which 2 are inside a span, it goes to -2
    // and then 3, and Maint is 2.
    for (const auto& [target, list] : *spans) {
      for (const Span& sp : list) {
        // The second condition on target skips spans of targets that are not among the ids this
        // file is visited for.
        auto r = f.db()
                     .query(
                         "SELECT (ts / ?) * ?, COUNT(*) FROM results WHERE target = ? AND "
                         "target IN (SELECT value FROM json_each(?)) AND ts >= ? AND ts < ? AND "
                         "status = 'down' GROUP BY 1",
                         step, step, target, ids, base::to_millis(sp.From), base::to_millis(sp.To))
                     .each([&](const Row& row) {
                       AvailHour& h = bucket(buckets, target, row.get<std::int64_t>(0), step);
                       h.Maint += row.get<std::int64_t>(1);
                       h.Down -= row.get<std::int64_t>(1);
                     });
        if (!r) return failAs(what, r);
      }
    }
    // Integer division aligns buckets to the epoch, not to from: with a step of 3600000, a result
    // at 7500000 goes to 7200000. The first bucket may therefore start before from, though it
    // counts nothing earlier than from.
    auto r = f.db()
                 .query(
                     "SELECT target, (ts / ?) * ?, COUNT(*), SUM(status = 'down') FROM results "
                     "WHERE target IN (SELECT value FROM json_each(?)) AND ts >= ? AND ts < ? "
                     "GROUP BY 1, 2",
                     step, step, ids, lo, hi)
                 .each([&](const Row& row) {
                   AvailHour& h =
                       bucket(buckets, row.get<std::int64_t>(0), row.get<std::int64_t>(1), step);
                   // Added rather than set, as a bucket that straddles a month boundary gets
                   // results from two files.
                   h.N += row.get<std::int64_t>(2);
                   h.Down += row.get<std::int64_t>(3);
                 });
    if (!r) return failAs(what, r);
    return base::ok();
  };
  if (auto r = overResultMonths(s, *visible, from, to, visit); !r) return base::fail(r.error());

  // The inner map is ordered by bucket start, which gives the lists their time order.
  for (auto& [target, byBucket] : buckets) {
    auto& list = out[target];
    for (auto& [b, h] : byBucket) list.push_back(h);
  }
  return out;
}

// Does no scope test, so a caller acting for a user must narrow the targets first, as AvailDaysOf
// does. The upper bound is the midnight after to's day: a to of 3 March 15:00 gives 4 March 00:00,
// exclusive, so 3 March is included.
Result<std::map<std::int64_t, std::vector<AvailDay>>> availDays(
    Store& s, std::span<const std::int64_t> targets, Time from, Time to) {
  std::map<std::int64_t, std::vector<AvailDay>> out;
  if (targets.empty()) return out;
  auto r = s.rollups()
               .db()
               .query(
                   "SELECT target, day, ok, down, degraded, other, unknown, first_ts, last_ts "
                   "FROM availability WHERE target IN (SELECT value FROM json_each(?)) AND "
                   "day >= ? AND day < ? ORDER BY target, day",
                   jsonText(targets), base::to_unix(dayOf(from)), base::to_unix(dayOf(to) + 24h))
               .each([&](const Row& row) {
                 AvailDay d = scanDay(row);
                 out[d.Target].push_back(d);
               });
  if (!r) return failAs("availability", r);
  return out;
}

Result<std::map<std::int64_t, std::vector<AvailDay>>> AvailDaysOf(
    Store& s, const Scope& actor, std::span<const std::int64_t> targets, Time from, Time to) {
  auto visible = s.visibleTargets(actor, targets);
  if (!visible) return base::fail(visible.error());
  return availDays(s, *visible, from, to);
}

// Both ends are rounded down to midnight, the form in which marks are stored, so the inclusive
// comparison takes in the whole day of to.
Result<std::set<std::int64_t>> RolledDays(Store& s, Time from, Time to) {
  auto days = s.rollups()
                  .db()
                  .query("SELECT day FROM rolled WHERE day >= ? AND day <= ?",
                         base::to_unix(dayOf(from)), base::to_unix(dayOf(to)))
                  .all<std::int64_t>();
  if (!days) return failAs("availability days", days);
  return std::set<std::int64_t>(days->begin(), days->end());
}

// Walks the days in order and skips the marked ones and those whose month has no file. With only
// February on file, 30 January to 2 February gives 1 and 2 February, less any already marked. A
// limit therefore keeps the oldest days.
Result<std::vector<Time>> MissingDays(Store& s, Time from, Time to, int limit) {
  auto rolledDays = RolledDays(s, from, to);
  if (!rolledDays) return base::fail(rolledDays.error());
  auto months = Months(s);
  if (!months) return base::fail(months.error());
  const std::set<std::string> filed(months->begin(), months->end());
  std::vector<Time> out;
  for (Time d = dayOf(from), last = dayOf(to); d <= last; d += 24h) {
    if (rolledDays->contains(base::to_unix(d)) || !filed.contains(monthKey(d))) continue;
    out.push_back(d);
    if (limit > 0 && std::ssize(out) >= limit) break;
  }
  return out;
}

// Times are rounded to their day first, so any moment of a day names it. Removing a mark that does
// not exist changes nothing.
Result<void> UnmarkRolled(Store& s, std::span<const Time> days) {
  if (days.empty()) return base::ok();
  std::vector<std::int64_t> secs;
  secs.reserve(days.size());
  for (Time d : days) secs.push_back(base::to_unix(dayOf(d)));
  auto r = s.rollups().writeOne("DELETE FROM rolled WHERE day IN (SELECT value FROM json_each(?))",
                                jsonText(secs));
  if (!r) return failAs("availability marks", r);
  return base::ok();
}

// Rows and marks go in one transaction, since a mark that outlived its rows would make the day
// look rolled and empty. A pruned day whose month still has a results file counts as missing
// again, so callers of MissingDays should not ask from before the cut.
Result<std::int64_t> PruneAvailability(Store& s, Time before) {
  const std::int64_t cut = base::to_unix(dayOf(before));
  auto r = s.rollups().write([&](Tx& tx) -> Result<std::int64_t> {
    auto rows = tx.exec("DELETE FROM availability WHERE day < ?", cut);
    if (!rows) return base::fail(rows.error());
    if (auto marks = tx.exec("DELETE FROM rolled WHERE day < ?", cut); !marks) {
      return base::fail(marks.error());
    }
    return rows->changes;
  });
  if (!r) return failAs("availability prune", r);
  return *r;
}

}  // namespace kestrane::store
