/*
 * Keeps one check row per target in step with the monitors that watch it, and records the outcome
 * of each run on the same row. recomputeCheckTx derives the schedule from the monitors inside the
 * caller's transaction; EnabledChecks then hands the enabled rows to the scheduler, and
 * UpdateCheck writes back the result and the next due time. Both writers set next_due, so they
 * share that column though the rest of their columns differ. One column table, kCheckKit, drives
 * the reads of whole rows, and reads made for an actor are narrowed to that actor's targets.
 */
#include "store/inventory/check_rows.hpp"

#include <algorithm>
#include <optional>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;
using std::chrono::milliseconds;

base::Duration from_ms(std::int64_t ms) { return milliseconds(ms); }
// The cast cuts towards zero, so 1.9 ms is stored as 1 and anything below one millisecond as 0.
// UpdateCheck takes 0 as not measured.
std::int64_t to_ms(base::Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The row's interval and timeout when no live monitor asks for anything.
constexpr int kIdleInterval = 300;
constexpr int kIdleTimeout = 30;

}  // namespace

namespace {
// Column reader for the kit, used beside unix_s and unix_ms below: it turns a whole-millisecond
// integer into a duration.
struct from_ms_col {
  static void read(const Row& r, int i, base::Duration& out) { out = from_ms(r.int64(i)); }
};
constexpr from_ms_col ms{};
constexpr kit::unix_seconds unix_s{};
constexpr kit::unix_millis unix_ms{};

// The order here is the order of the SELECT list and of the reader, and the number of entries is
// the offset at which EnabledChecks starts reading the target. Note the units: last_run and
// next_due are milliseconds, state_since and seen_ok seconds; a wrong reader shifts a time by a
// factor of 1000.
constexpr auto kCheckKit = kit::table(
    kit::col<&Check::Target>("target"), kit::col<&Check::Interval>("interval"),
    kit::col<&Check::Timeout>("timeout"), kit::col<&Check::Enabled>("enabled", kit::exactly_one{}),
    kit::col<&Check::State>("state"), kit::col<&Check::StateSince>("state_since", unix_s),
    kit::col<&Check::LastRun>("last_run", unix_ms), kit::col<&Check::NextDue>("next_due", unix_ms),
    kit::col<&Check::Failures>("failures"), kit::col<&Check::Successes>("successes"),
    kit::col<&Check::Incident>("incident"), kit::col<&Check::LastStatus>("last_status"),
    kit::col<&Check::LastError>("last_error"),
    kit::col<&Check::Problems>("problems", kit::json_strings{}),
    kit::col<&Check::LastTotal>("last_total", ms), kit::col<&Check::LastTTFB>("last_ttfb", ms),
    kit::col<&Check::LastRTT>("last_rtt", ms), kit::col<&Check::LastAddress>("last_address"),
    kit::col<&Check::V4>("last_v4"), kit::col<&Check::V6>("last_v6"),
    kit::col<&Check::V4Ms>("last_ms_v4", ms), kit::col<&Check::V6Ms>("last_ms_v6", ms),
    kit::col<&Check::V4RTT>("last_rtt_v4", ms), kit::col<&Check::V6RTT>("last_rtt_v6", ms),
    kit::col<&Check::SeenOK>("seen_ok", unix_s));
}  // namespace

std::string checkColumns(std::string_view alias) { return kCheckKit.list(alias); }

Check scanCheck(const Row& r) { return kCheckKit.read(r); }

// Reads what the monitors ask for, then what the row holds, and picks one of four writes: insert
// or update, enabled or disabled. It has to run in the transaction that changed the monitors, so
// that the schedule never reflects a change that is later rolled back.
Result<void> recomputeCheckTx(Tx& tx, std::int64_t target, base::Time now) {
  struct Wanted {
    std::int64_t count = 0;
    std::int64_t interval = 0;
    std::int64_t timeout = 0;
  };
  // NULLIF hides zero intervals from MIN, since 0 stands for the default and would otherwise
  // always win. Intervals 0, 300 and 60 give 60, and only zeros give 0; timeouts 10 and 30 give
  // 30. An aggregate without GROUP BY returns one row even when no monitor matches, so an error
  // here is a real failure.
  auto wanted = tx.query(
                      "SELECT count(*), COALESCE(MIN(NULLIF(interval, 0)), 0), "
                      "COALESCE(MAX(timeout), 0) FROM monitors "
                      "WHERE target = ? AND enabled = 1 AND archived = 0",
                      target)
                    .one([](const Row& r) {
                      return Wanted{r.int64(0), r.int64(1), r.int64(2)};
                    });
  if (!wanted) return base::fail(wanted.error());

  struct Current {
    bool enabled = false;
    std::int64_t next_due = 0;
    std::int64_t last_run = 0;
  };
  auto current = tx.query("SELECT enabled, next_due, last_run FROM checks WHERE target = ?", target)
                     .one([](const Row& r) {
                       return Current{r.int64(0) == 1, r.int64(1), r.int64(2)};
                     });
  // A missing row is an expected case that leads to an insert below; other errors end the
  // derivation.
  if (!current && !current.error().is(base::ErrKind::no_rows)) {
    return base::fail(current.error());
  }
  const bool exists = current.has_value();

  // Exactly one of the four branches below assigns this, and the single test at the end covers
  // them all.
  Result<platform::sqlite::Exec> w;
  if (wanted->count > 0) {
    const std::int64_t now_ms = base::to_millis(now);
    if (!exists) {
      w = tx.exec(
          "INSERT INTO checks (target, interval, timeout, enabled, next_due) VALUES (?, ?, ?, 1, "
          "?)",
          target, wanted->interval, wanted->timeout, now_ms);
    } else {
      // The interval is in seconds and the other values in milliseconds, hence the factor. With
      // last_run 100000 and next_due 600000, a new interval of 60 gives min(600000, 160000) =
      // 160000, so a shorter interval takes effect early. An interval of 900 gives 1000000, and
      // the row keeps 600000. A row that was disabled has an outdated next_due and starts at now
      // instead.
      const std::int64_t due =
          current->enabled
              ? std::min(current->next_due, current->last_run + wanted->interval * 1000)
              : now_ms;
      w = tx.exec(
          "UPDATE checks SET interval = ?, timeout = ?, enabled = 1, next_due = ? WHERE target = ?",
          wanted->interval, wanted->timeout, due, target);
    }
  } else if (!exists) {
    // The idle values only fill the columns of a row that nothing watches; the first enabled
    // monitor replaces both through the update above.
    w = tx.exec("INSERT INTO checks (target, interval, timeout, enabled) VALUES (?, ?, ?, 0)",
                target, kIdleInterval, kIdleTimeout);
  } else {
    // Only the flag changes. The old interval and due time remain, and re-enabling overwrites
    // them.
    w = tx.exec("UPDATE checks SET enabled = 0 WHERE target = ?", target);
  }
  if (!w) return base::fail(w.error());
  return base::ok();
}

Result<void> recomputeChecksTx(Tx& tx, base::Time now) {
  // The ids are collected in full before the loop starts, so no read of targets is open while
  // checks are written. Targets without monitors are included and get a disabled row.
  auto ids = tx.query("SELECT id FROM targets ORDER BY id").all<std::int64_t>();
  if (!ids) return base::fail(ids.error());
  for (std::int64_t id : *ids) {
    if (auto r = recomputeCheckTx(tx, id, now); !r) return r;
  }
  return base::ok();
}

Result<std::vector<ScheduledCheck>> EnabledChecks(Store& s) {
  // Check columns come first and target columns after them; the reader below depends on this
  // order.
  const std::string q = "SELECT " + checkColumns("c") + ", " + targetColumns("t") +
                        " FROM checks c JOIN targets t ON t.id = c.target WHERE c.enabled = 1 "
                        "ORDER BY c.next_due";
  return mapErr("checks", s.main().db().query(q).all([](const Row& r) {
    ScheduledCheck sc;
    // Fills the Check part of the object and leaves TargetRow for the next line.
    static_cast<Check&>(sc) = scanCheck(r);
    // The target's columns begin right after the 25 check columns, at index 25. Taking the offset
    // from the kit keeps this right when a check column is added.
    sc.TargetRow = scanTarget(r, kCheckKit.size());
    return sc;
  }));
}

Result<Check> CheckOf(Store& s, const Scope& actor, std::int64_t target) {
  std::string q = "SELECT " + checkColumns("") + " FROM checks WHERE target = ?";
  Args args{target};
  // A target outside the actor's scope gives no row, so the caller gets the same "not found" as
  // for a target without a check.
  restrict(q, args, "target", actor.targetsSQL());
  return mapErr(named("check of target", target), s.main().db().query(q, args).one(scanCheck));
}

Result<std::map<std::int64_t, Check>> ChecksOf(Store& s, const Scope& actor,
                                               std::span<const std::int64_t> targets) {
  std::map<std::int64_t, Check> out;
  if (targets.empty()) return out;
  std::string q = "SELECT " + checkColumns("") +
                  " FROM checks WHERE target IN (SELECT value FROM json_each(?))";
  // All ids travel as one JSON array in one parameter, such as [3,7], so the statement text does
  // not grow with the page. An id listed twice still gives one row, and an id without a visible
  // row is simply absent from the map.
  Args args{jsonText(targets)};
  restrict(q, args, "target", actor.targetsSQL());
  auto r = s.main().db().query(q, args).each([&](const Row& row) {
    Check c = scanCheck(row);
    out.emplace(c.Target, std::move(c));
  });
  if (!r) return failAs("checks of targets", r);
  return out;
}

// The inner DISTINCT folds several monitors of one source on one target into a single entry. Take
// a source with two monitors on a target whose row has interval 60 and one on a target with
// interval 0: Targets is 2, PerSec is 1/60 or about 0.017, and Defaulted is 1. The interval is the
// row's derived one, not the monitor's. Writing 1.0 forces real division, as 1 / 60 in integers
// would be 0.
Result<std::map<std::string, CheckLoad>> CheckLoads(Store& s) {
  std::map<std::string, CheckLoad> out;
  auto r = s.main()
               .db()
               .query(
                   "SELECT source, count(*), "
                   "COALESCE(SUM(CASE WHEN interval > 0 THEN 1.0 / interval END), 0), "
                   "COALESCE(SUM(CASE WHEN interval = 0 THEN 1 ELSE 0 END), 0) "
                   "FROM (SELECT DISTINCT m.source AS source, c.target AS target, "
                   "c.interval AS interval FROM monitors m JOIN checks c ON c.target = m.target "
                   "WHERE m.enabled = 1 AND m.archived = 0 AND c.enabled = 1) "
                   "GROUP BY source")
               .each([&](const Row& row) {
                 out[row.text(0)] = CheckLoad{row.get<int>(1), row.real(2), row.get<int>(3)};
               });
  if (!r) return failAs("check load", r);
  return out;
}

Result<void> UpdateCheck(Store& s, const CheckUpdate& u, base::Time now) {
  // Zero (or empty) means "not measured this run": NULLIF turns it into NULL and COALESCE
  // keeps what the row held.
  const std::string problems = tagList(std::span<const std::string>(u.Problems));
  // Left empty, this binds NULL and COALESCE keeps the stored time.
  std::optional<std::int64_t> seen_ok;
  if (!base::is_zero(u.SeenOK)) seen_ok = base::to_unix(u.SeenOK);

  // Every run ends here, so the rows of runs that settle together share one transaction.
  return s.main().writeShared([&](Tx& tx) -> Result<void> {
    // The old state is read in the same transaction as the update, so the comparison below cannot
    // use an outdated value.
    auto stored =
        tx.query("SELECT state FROM checks WHERE target = ?", u.Target).one<std::string>();
    if (!stored) {
      if (stored.error().is(base::ErrKind::no_rows)) return base::ok();
      return base::fail(stored.error());
    }
    // Set only on a real change: "ok" over "ok", or an empty State, leaves it NULL and state_since
    // stays where it was.
    std::optional<std::int64_t> since;
    if (!u.State.empty() && u.State != *stored) since = base::to_unix(now);
    // Failures, successes, incident, last_status, last_error and problems are written exactly as
    // given, zero and empty included, so a caller must fill them on every run. That is also how a
    // good run clears an old error.
    auto up = tx.exec(
        "UPDATE checks SET state = COALESCE(NULLIF(?, ''), state), "
        "state_since = COALESCE(?, state_since), last_run = ?, next_due = ?, failures = ?, "
        "successes = ?, incident = ?, last_status = ?, last_error = ?, problems = ?, "
        "last_total = COALESCE(NULLIF(?, 0), last_total), "
        "last_ttfb = COALESCE(NULLIF(?, 0), last_ttfb), "
        "last_rtt = COALESCE(NULLIF(?, 0), last_rtt), "
        "last_address = COALESCE(NULLIF(?, ''), last_address), "
        "last_v4 = COALESCE(NULLIF(?, ''), last_v4), "
        "last_v6 = COALESCE(NULLIF(?, ''), last_v6), "
        "last_ms_v4 = COALESCE(NULLIF(?, 0), last_ms_v4), "
        "last_ms_v6 = COALESCE(NULLIF(?, 0), last_ms_v6), "
        "last_rtt_v4 = COALESCE(NULLIF(?, 0), last_rtt_v4), "
        "last_rtt_v6 = COALESCE(NULLIF(?, 0), last_rtt_v6), "
        "seen_ok = COALESCE(?, seen_ok) WHERE target = ?",
        u.State, since, base::to_millis(u.LastRun), base::to_millis(u.NextDue), u.Failures,
        u.Successes, u.Incident, u.LastStatus, u.LastError, problems, to_ms(u.LastTotal),
        to_ms(u.LastTTFB), to_ms(u.LastRTT), u.LastAddress, u.V4, u.V6, to_ms(u.V4Ms),
        to_ms(u.V6Ms), to_ms(u.V4RTT), to_ms(u.V6RTT), seen_ok, u.Target);
    if (!up) return base::fail(up.error());
    return base::ok();
  });
}

Result<void> DropCheckIncident(Store& s, std::int64_t target, std::int64_t incident) {
  return s.main().write([&](Tx& tx) -> Result<void> {
    // The incident is compared in the update itself, so a row that has moved on to a newer
    // incident keeps it: dropping 8 from a row that names 9 changes nothing.
    auto up = tx.exec("UPDATE checks SET incident = 0 WHERE target = ? AND incident = ?", target,
                      incident);
    if (!up) return base::fail(up.error());
    return base::ok();
  });
}

}  // namespace kestrane::store
