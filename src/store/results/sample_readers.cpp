/*
 * Answers reads over a host's monthly metrics files: raw samples, the latest sample, bucketed
 * series, and probes of one extra key over time. Each reader taking an actor first checks that the
 * actor may see the host, then goes through the month files the range touches, skips months that
 * have none, and appends what it finds. Series come from SQL aggregates, taken from minute rows
 * where the file is rolled and the step allows it. Extra values live apart from the samples, as
 * timed rows per key and as account walks, so the single-file functions at the end find the value
 * for a moment and rebuild the JSON a sample would have carried. Account names are resolved
 * through a cache held on each file object.
 */
#include "store/results/sample_readers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/json.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/results/results.hpp"
#include "store/results/rollup_1m.hpp"
#include "store/results/series.hpp"

namespace kestrane::store {

namespace {

using namespace std::chrono_literals;
using P = SeriesPoint;

// Both the default and the ceiling of Samples: a limit below 1 or above this becomes this.
constexpr int kMaxSamples = 10000;
constexpr int kDefaultPoints = 400;
constexpr int kMaxPoints = 4000;
// Bounds the step from below in two places: seriesStep when a caller names a step, and Walks for
// its slots.
constexpr std::int64_t kMaxBuckets = 5000;
constexpr std::int64_t kMinStepMs = 1000;
// The widest window one probe looks through, however long the slot is.
constexpr std::int64_t kMaxWindowMs = 60'000;
constexpr int kMaxPerSlot = 8;

// Ties a JSON key to its SeriesPoint member. The one table drives both scanPoint and to_json, so
// an entry added, dropped or moved must be matched by the columns the series statements select.
struct pointField {
  const char* key;
  std::int64_t SeriesPoint::*member;
};

// The JSON keys and members of the 55 aggregates, in the series-column table's order.
constexpr std::array<pointField, 55> kPointFields{{
    {"cpu", &P::CPU},
    {"cpu_max", &P::CPUMax},
    {"iowait", &P::IOWait},
    {"load", &P::Load1},
    {"load5", &P::Load5},
    {"load15", &P::Load15},
    {"temp", &P::TempC},
    {"cpu_mhz", &P::CPUMHz},
    {"mem_used", &P::MemUsed},
    {"mem_max", &P::MemMax},
    {"mem_total", &P::MemTotal},
    {"mem_avail", &P::MemAvail},
    {"mem_free", &P::MemFree},
    {"mem_buffers", &P::MemBuffers},
    {"mem_cached", &P::MemCached},
    {"swap_used", &P::SwapUsed},
    {"swap_total", &P::SwapTotal},
    {"net_rx", &P::NetRx},
    {"net_tx", &P::NetTx},
    {"net_rx_max", &P::NetRxMax},
    {"net_tx_max", &P::NetTxMax},
    {"disk_r", &P::DiskR},
    {"disk_w", &P::DiskW},
    {"disk_busy", &P::DiskBusy},
    {"disk_busy_max", &P::DiskBusyMax},
    {"procs", &P::Procs},
    {"psi_cpu", &P::PSICPU},
    {"psi_cpu_full", &P::PSICPUFull},
    {"psi_mem", &P::PSIMem},
    {"psi_mem_full", &P::PSIMemFull},
    {"psi_io", &P::PSIIO},
    {"psi_io_full", &P::PSIIOFull},
    {"procs_running", &P::ProcsRunning},
    {"procs_blocked", &P::ProcsBlocked},
    {"fds", &P::FDs},
    {"fds_max", &P::FDsMax},
    {"cpu_mhz_min", &P::CPUMHzMin},
    {"tcp4_inuse", &P::TCP4InUse},
    {"tcp4_tw", &P::TCP4TimeWait},
    {"tcp4_orphan", &P::TCP4Orphan},
    {"tcp4_mem", &P::TCP4Mem},
    {"tcp6_inuse", &P::TCP6InUse},
    {"tcp6_tw", &P::TCP6TimeWait},
    {"tcp6_orphan", &P::TCP6Orphan},
    {"tcp6_mem", &P::TCP6Mem},
    {"tcp_retrans", &P::TCPRetrans},
    {"tcp_active", &P::TCPActive},
    {"tcp_passive", &P::TCPPassive},
    {"tcp_fails", &P::TCPFails},
    {"listen_overflow", &P::ListenOver},
    {"listen_drops", &P::ListenDrops},
    {"net_errs", &P::NetErrs},
    {"net_drops", &P::NetDrops},
    {"ecc_ce", &P::ECCCe},
    {"ecc_ue", &P::ECCUe},
}};

// The most account names kept per file: a few times the accounts one answer names.
constexpr std::size_t kNamesCached = 8 * kSampleAccounts;

// The account names of one metrics file (`users`, guarded by usersMu), kept on the file.
struct usersCache {
  std::mutex mu;                                     // usersMu
  std::unordered_map<std::int64_t, fileUser> users;  // guarded by mu
};

// Called first by the readers that take an actor, so an error from HostByID ends the call before a
// month file is opened.
base::Result<void> visibleHost(Store& s, const Scope& actor, std::int64_t host) {
  auto h = HostByID(s, actor, host);
  if (!h) return base::fail(h.error());
  return base::ok();
}

// The metrics file of a month, or null when it does not exist.
base::Result<std::shared_ptr<file>> metricsMonth(Store& s, std::int64_t host,
                                                 std::string_view month) {
  // Success can still carry a null pointer, so callers test the result first and then the pointer,
  // and go on to the next month when it is null.
  return s.month(host, month, kKindMetrics, false);
}

std::string oneKey(std::string_view key, std::string_view value) {
  return base::JsonObject().raw(std::string(key), compactJSON(value)).text();
}

// Expects the bucket's start in column 0, the sample count in column 1 and the aggregates from
// column 2 on in kPointFields order. The point is placed in the middle of its bucket: start
// 120,000 with step 60,000 gives 150,000.
SeriesPoint scanPoint(const Row& row, std::int64_t step) {
  SeriesPoint p;
  p.TS = base::from_millis(row.int64(0) + step / 2);
  p.N = row.int64(1);
  int i = 2;
  for (const pointField& f : kPointFields) p.*f.member = row.get<std::int64_t>(i++);
  return p;
}

// The series step in ms from the span, the points asked for and the step argument.
std::int64_t seriesStep(std::int64_t span, int points, base::Duration step) {
  // A count out of range falls back to 400 rather than to the nearest bound. Six hours at 400
  // points is 21,600,000 / 400 = 54,000 ms.
  if (points < 1 || points > kMaxPoints) points = kDefaultPoints;
  std::int64_t out = span / points;
  const std::int64_t asked = std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
  // A step of at least 1 ms overrides the points, but may not cut the span too finely: 1,000 ms
  // over six hours would be 21,600 buckets, so the step becomes 21,600,000 / 5,000 = 4,320 ms. A
  // shorter one truncates to 0 and leaves the step from the points.
  if (asked >= 1) out = span / asked > kMaxBuckets ? span / kMaxBuckets : asked;
  return std::max(out, kMinStepMs);
}

// The first sample of the window whose old extra column names the key.
base::Result<std::optional<Sample>> legacyExtra(file& f, std::string_view key, std::int64_t ws,
                                                std::int64_t we) {
  // The quotes are part of the pattern, so a search for temps does not match a longer key such as
  // temps2. The match is on text, and the caller gets the whole sample row with all of its extra,
  // not just this key.
  const std::string pattern = "%\"" + std::string(key) + "\"%";
  auto row = f.db()
                 .query("SELECT " + sampleColumns() +
                            " FROM samples WHERE ts >= ? AND ts < ? AND extra LIKE ? "
                            "ORDER BY ts LIMIT 1",
                        ws, we, pattern)
                 .one(scanSample);
  if (row) return std::optional<Sample>(std::move(*row));
  // Finding nothing is an ordinary answer here, an empty optional, so that callers can try another
  // source; other errors are passed on.
  if (row.error().is(base::ErrKind::no_rows)) return std::optional<Sample>();
  return base::fail(row.error());
}

// A row of extra_state as stored. val is not yet the JSON text: extraVal turns it into that, given
// the key and the row's own ts.
struct stateRow {
  std::int64_t ts = 0;
  sql::Value val;
};

// The statement must select ts first and val second. No row gives an empty optional, any other
// failure an error.
base::Result<std::optional<stateRow>> stateQuery(file& f, const std::string& sql,
                                                 const sql::Args& args) {
  auto row = f.db().query(sql, args).one([](const Row& r) {
    return stateRow{r.int64(0), r.value(1)};
  });
  if (row) return std::optional<stateRow>(std::move(*row));
  if (row.error().is(base::ErrKind::no_rows)) return std::optional<stateRow>();
  return base::fail(row.error());
}

}  // namespace

// Zero values are left out to keep the answer small, so whoever reads the JSON must take a missing
// key as 0. The keys follow kPointFields order, since ordered_json keeps the order of insertion.
nlohmann::ordered_json to_json(const SeriesPoint& p) {
  nlohmann::ordered_json j;
  j["t"] = base::json_time(p.TS);
  if (p.N != 0) j["n"] = p.N;
  for (const pointField& f : kPointFields) {
    if (const std::int64_t v = p.*f.member; v != 0) j[f.key] = v;
  }
  return j;
}

namespace {

// Window probes made by every walk so far.
std::atomic<std::int64_t> probes{0};

// The unix-ms span [start, end) of a month key's UTC month; an empty span for a bad key.
std::pair<std::int64_t, std::int64_t> monthSpanMs(std::string_view key) {
  using namespace std::chrono;
  // With the span {0, 0}, Walks gets lo >= 0 and hi <= 0 for such a month and opens no window in
  // it.
  const auto ym = parseMonthKey(key);
  if (!ym) return {0, 0};
  const auto start = sys_days{*ym / 1};
  // The first instant of the next month, so the spans of neighbouring months meet without overlap;
  // after December the year moves on too.
  const auto end = sys_days{(*ym + months{1}) / 1};
  return {base::to_millis(base::Time(start)), base::to_millis(base::Time(end))};
}

}  // namespace

std::vector<std::string> monthKeys(base::Time from, base::Time to) {
  // Without a start the range is the month of to and the one before it: for 15 March it begins on
  // 1 February, and for 15 January on 1 December of the previous year.
  if (base::is_zero(from)) {
    using namespace std::chrono;
    const year_month_day d{floor<days>(to)};
    const year_month before = year_month{d.year(), d.month()} - months{1};
    return monthsBetween(sys_days{before / 1}, to);
  }
  return monthsBetween(from, to);
}

// --- readers ---

base::Result<std::vector<Sample>> Samples(Store& s, const Scope& actor, std::int64_t host,
                                          base::Time from, base::Time to, int limit) {
  if (auto r = visibleHost(s, actor, host); !r) return base::fail(r.error());
  if (base::is_zero(to)) to = s.now();
  if (limit < 1 || limit > kMaxSamples) limit = kMaxSamples;
  const std::string sql =
      "SELECT " + sampleColumns() + " FROM samples WHERE ts >= ? AND ts < ? ORDER BY ts LIMIT ?";
  std::vector<Sample> out;
  for (const std::string& m : monthKeys(from, to)) {
    if (out.size() >= static_cast<std::size_t>(limit)) break;
    auto f = metricsMonth(s, host, m);
    if (!f) return base::fail(f.error());
    if (!*f) continue;
    // The limit holds across files: with a limit of 100 and 70 rows from the first month, the next
    // file is asked for 30.
    const auto left = static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(out.size());
    auto rows = (*f)->db()
                    .query(sql, base::to_millis(from), base::to_millis(to), left)
                    .each([&](const Row& r) { out.push_back(scanSample(r)); });
    if (!rows) return base::fail(rows.error());
  }
  return out;
}

base::Result<Sample> LastSample(Store& s, const Scope& actor, std::int64_t host) {
  if (auto r = visibleHost(s, actor, host); !r) return base::fail(r.error());
  const base::Time now = s.now();
  // The last push kept in memory answers without opening a file, provided it is at most 24 hours
  // old.
  if (auto kept = lastPush(s, host); kept && now - kept->TS <= 24h) return *kept;

  // Newest month first. The keys cover the last 24 hours, so the month before is tried just when
  // that span reaches back into it, as on the first day of a month.
  auto keys = monthKeys(now - 24h, now);
  std::reverse(keys.begin(), keys.end());
  for (const std::string& m : keys) {
    auto f = metricsMonth(s, host, m);
    if (!f) return base::fail(f.error());
    if (!*f) continue;
    // The query has no time bound: the newest row of the file is returned even when it is older
    // than 24 hours, for instance one of 3 March asked for on 20 March.
    auto row = (*f)->db()
                   .query("SELECT " + sampleColumns() + " FROM samples ORDER BY ts DESC LIMIT 1")
                   .one(scanSample);
    if (!row) {
      if (row.error().is(base::ErrKind::no_rows)) continue;
      return base::fail(row.error());
    }
    // A row without its own extra gets it rebuilt from the file's state rows and last walk. When
    // those give nothing the sample is still returned, with an empty extra.
    if (row->Extra.empty()) {
      row->Extra = currentExtra(**f, base::to_millis(row->TS)).value_or(std::string());
    }
    return std::move(*row);
  }
  return base::fail(base::Error::NotFound().wrap(named("sample of host", host)));
}

base::Result<std::vector<SeriesPoint>> SampleSeries(const base::Context& ctx, Store& s,
                                                    const Scope& actor, std::int64_t host,
                                                    base::Time from, base::Time to, int points,
                                                    base::Duration step) {
  if (auto r = visibleHost(s, actor, host); !r) return base::fail(r.error());
  if (base::is_zero(to)) to = s.now();
  // A missing or reversed range becomes the six hours before to, which also keeps the span handed
  // to seriesStep positive.
  if (base::is_zero(from) || from >= to) from = to - 6h;
  const std::int64_t fromMs = base::to_millis(from);
  const std::int64_t toMs = base::to_millis(to);
  const std::int64_t stepMs = seriesStep(toMs - fromMs, points, step);
  const auto& st = series_statements();

  std::vector<SeriesPoint> out;
  for (const std::string& m : monthKeys(from, to)) {
    if (ctx.done()) return base::fail(ctx.err());
    auto f = metricsMonth(s, host, m);
    if (!f) return base::fail(f.error());
    if (!*f) continue;
    auto collect = [&](const Row& r) { out.push_back(scanPoint(r, stepMs)); };
    base::Result<void> read = base::ok();
    // A minute row cannot be split between buckets, so it serves steps of whole minutes. Six hours
    // at 400 points gives 54,000 ms and reads raw samples; at 360 points the step is 60,000 and
    // the minute table can be used. The choice is made per file, so one answer may mix both kinds.
    if (stepMs % kMinuteMs == 0 && rolled(**f)) {
      // Whole minutes from the minute table, the partial minutes at both ends from samples.
      std::int64_t lo = floorDiv(fromMs + kMinuteMs - 1, kMinuteMs) * kMinuteMs;
      // lo is rounded up and hi down: a range from 90,000 to 250,000 takes the minutes from
      // 120,000 to 240,000 from the table, and the 30 s before and 10 s after them from samples.
      std::int64_t hi = floorDiv(toMs, kMinuteMs) * kMinuteMs;
      // No whole minute fits, as with 70,000 to 110,000, where lo is 120,000 and hi 60,000.
      // Setting both to toMs leaves the minute part and the tail empty and makes the head, from
      // fromMs to lo, the whole range.
      if (lo >= hi) lo = hi = toMs;
      read = (*f)->db()
                 .query(st.read_mixed, stepMs, stepMs, lo, hi, fromMs, lo, hi, toMs)
                 .each(collect);
    } else {
      read = (*f)->db().query(st.read_raw, stepMs, stepMs, fromMs, toMs).each(collect);
    }
    if (!read) return base::fail(read.error());
  }
  return out;
}

// Samples one extra key over time: the range is cut into slots of stepMs, each slot has perSlot
// evenly spaced windows, and each window gives at most one Sample carrying the value found.
// Results come in time order.
base::Result<std::vector<Sample>> Walks(const base::Context& ctx, Store& s, const Scope& actor,
                                        std::int64_t host, base::Time from, base::Time to,
                                        std::int64_t stepMs, int perSlot, std::string_view key,
                                        std::vector<Sample>* partial) {
  if (auto r = visibleHost(s, actor, host); !r) return base::fail(r.error());
  if (base::is_zero(to)) to = s.now();
  const std::int64_t fromMs = base::to_millis(from);
  const std::int64_t toMs = base::to_millis(to);
  // However fine a caller asks, a window holds at most about kMaxBuckets slots of probes.
  const std::int64_t spanMs = std::max<std::int64_t>(toMs - fromMs, 0);
  // The last term is the span divided by kMaxBuckets, rounded up: 30 days is 2,592,000,000 ms, so
  // the step is at least 518,400 ms.
  stepMs = std::max({stepMs, kMinStepMs, (spanMs + kMaxBuckets - 1) / kMaxBuckets});
  perSlot = std::clamp(perSlot, 1, kMaxPerSlot);
  const std::int64_t spacing = stepMs / perSlot;
  // Never wider than the spacing, so windows do not overlap. A step of 300,000 with 3 per slot
  // gives windows of 60,000 opening at 0, 100,000 and 200,000 in the slot; a step of 1,000 gives a
  // spacing and width of 333.
  const std::int64_t width = std::min({stepMs, kMaxWindowMs, spacing});

  // Each month's file answers only the windows that open within its month, so a window is
  // probed once however many month files the range crosses. A window the file has nothing
  // for (before the month's first value) takes the value in force from the file before it.
  std::vector<Sample> out;
  std::shared_ptr<file> before;
  for (const std::string& m : monthKeys(from, to)) {
    auto f = metricsMonth(s, host, m);
    if (!f) return base::fail(f.error());
    if (!*f) continue;
    const auto [mStart, mEnd] = monthSpanMs(m);
    const std::int64_t lo = std::max(fromMs, mStart);
    const std::int64_t hi = std::min(toMs, mEnd);
    if (lo >= hi) {
      // No window opens in this month, but its file may still hold the value in force for the next
      // one.
      before = *f;
      continue;
    }
    // The first slot whose last window may still open at or after lo.
    const std::int64_t first = floorDiv(lo, stepMs) * stepMs;
    for (std::int64_t slot = first; slot < hi; slot += stepMs) {
      for (int j = 0; j < perSlot; ++j) {
        std::int64_t ws = slot + j * spacing;
        const std::int64_t we = std::min(ws + width, toMs);
        if (we <= fromMs || ws >= toMs) continue;
        // A window already open when the range begins is cut to start at fromMs. This comes before
        // the month test, so the cut window belongs to the month that holds fromMs.
        ws = std::max(ws, fromMs);
        if (ws < lo || ws >= hi) continue;
        if (ctx.done()) {
          // Only the end of the context hands over what was collected so far; on other errors
          // partial is left untouched.
          if (partial) *partial = std::move(out);
          return base::fail(ctx.err());
        }
        auto found = slotExtra(ctx, **f, key, ws, we);
        if (!found) return base::fail(found.error());
        if (!*found) {
          found = legacyExtra(**f, key, ws, we);
          if (!found) return base::fail(found.error());
        }
        // Carrying back suits values that hold until replaced. A walk of accounts is an event of
        // its own moment, so for users an empty window stays empty.
        if (!*found && before && key != "users") {
          found = slotExtra(ctx, *before, key, ws, we);
          if (!found) return base::fail(found.error());
        }
        if (*found) out.push_back(std::move(**found));
      }
    }
    before = *f;
  }
  return out;
}

base::Result<std::vector<Sample>> UserWalks(const base::Context& ctx, Store& s, const Scope& actor,
                                            std::int64_t host, base::Time from, base::Time to,
                                            std::int64_t stepMs, std::vector<Sample>* partial) {
  return Walks(ctx, s, actor, host, from, to, stepMs, 3, "users", partial);
}

// --- operations on one file ---

std::optional<std::string> currentExtra(file& f, std::int64_t ts) {
  // As much as one sample may carry: the keys something reads, and of the others the first
  // kSampleOtherKeys in key order, as a push is held to them. An agent that names new keys on
  // every sample leaves a month file with millions of them; what is read back from it stays
  // the size of one sample. The others are found by skip-scan, one primary-key probe each.
  std::vector<std::string> keys;
  // Starts from the empty string and jumps to the next greater key each time, so its cost follows
  // the number of distinct keys passed and not the rows per key. Keys that something reads are
  // stepped over without counting; a failed query ends the search like the end of the table.
  for (std::string after; keys.size() < kSampleOtherKeys;) {
    auto next = f.db()
                    .query("SELECT key FROM extra_state WHERE key > ? ORDER BY key LIMIT 1", after)
                    .one<std::string>();
    if (!next) break;
    after = *next;
    if (!readExtraKey(after)) keys.push_back(std::move(*next));
  }
  // These are asked for whether or not the file has them; users is not among them, as it comes
  // from the walks below.
  for (std::string_view key : readStateKeys()) keys.emplace_back(key);
  std::sort(keys.begin(), keys.end());
  base::JsonObject obj;
  for (const std::string& key : keys) {
    // Takes the newest row of the key in the file, with no bound by ts; the argument ts matters
    // just for uptime. A key that is absent or fails to read is left out, and the rest are still
    // returned.
    auto row =
        stateQuery(f, "SELECT ts, val FROM extra_state WHERE key = ? ORDER BY ts DESC LIMIT 1",
                   sql::Args{key});
    if (!row || !*row) continue;
    auto val = extraVal(f, key, (*row)->ts, (*row)->val);
    if (!val) continue;
    // Uptime grows without a new row being stored, so it is worked out for ts from the value and
    // the time it was stored.
    std::string v = key == "uptime" ? uptimeAt(*val, (*row)->ts, ts) : std::move(*val);
    obj.raw(key, compactJSON(v));
  }
  if (const std::int64_t t = lastWalk(f); t > 0) {
    auto rows = usersAt(base::Context::background(), f, t);
    if (rows && !rows->empty()) obj.raw("users", usersJSON(*rows));
  }
  if (obj.empty()) return std::nullopt;
  return obj.text();
}

// Counts over the whole process and is never reset. Relaxed order is enough, as no other data is
// published through the counter.
std::int64_t walkProbes() { return probes.load(std::memory_order_relaxed); }

base::Result<std::optional<Sample>> slotExtra(const base::Context& ctx, file& f,
                                              std::string_view key, std::int64_t ws,
                                              std::int64_t we) {
  // Counts calls, not windows: one that Walks also looks up in the file before counts twice.
  probes.fetch_add(1, std::memory_order_relaxed);
  if (key == "users") {
    auto t = firstWalk(ctx, f, ws, we);
    if (!t) return base::fail(t.error());
    if (*t == 0) return std::optional<Sample>();
    auto rows = usersAt(ctx, f, *t);
    if (!rows) return base::fail(rows.error());
    // A walk without accounts counts as nothing found, which lets Walks go on to the old extra
    // column.
    if (rows->empty()) return std::optional<Sample>();
    Sample out;
    out.TS = base::from_millis(*t);
    out.Extra = "{\"users\":" + usersJSON(*rows) + "}";
    return std::optional<Sample>(std::move(out));
  }

  const sql::Args inWindow{std::string(key), ws, we};
  auto row = stateQuery(
      f, "SELECT ts, val FROM extra_state WHERE key = ? AND ts >= ? AND ts < ? ORDER BY ts LIMIT 1",
      inWindow);
  if (!row) return base::fail(row.error());
  if (!*row) {
    // Nothing was stored inside the window, so the newest value from before it still holds.
    row = stateQuery(
        f, "SELECT ts, val FROM extra_state WHERE key = ? AND ts < ? ORDER BY ts DESC LIMIT 1",
        sql::Args{std::string(key), ws});
    if (!row) return base::fail(row.error());
    if (!*row) return std::optional<Sample>();
  }
  auto val = extraVal(f, key, (*row)->ts, (*row)->val);
  if (!val) return base::fail(val.error());
  std::int64_t at = (*row)->ts;
  if (at < ws) {
    // The value in force when the window opened, reported at the window's start.
    if (key == "uptime") *val = uptimeAt(*val, at, ws);
    // A value stored at 09:00 and found for a window opening at 10:00 is reported at 10:00; one
    // stored inside the window keeps its own time.
    at = ws;
  }
  Sample out;
  out.TS = base::from_millis(at);
  out.Extra = oneKey(key, *val);
  return std::optional<Sample>(std::move(out));
}

// The earliest walk in [from, to) over both tables that can hold one, as a file may have rows in
// either. 0 means there is none, and slotExtra relies on that.
base::Result<std::int64_t> firstWalk(const base::Context&, file& f, std::int64_t from,
                                     std::int64_t to) {
  std::int64_t first = 0;
  for (const char* table : {"user_walks", "user_samples"}) {
    auto t = f.db()
                 .query(std::string("SELECT ts FROM ") + table +
                            " WHERE ts >= ? AND ts < ? ORDER BY ts LIMIT 1",
                        from, to)
                 .one<std::int64_t>();
    if (!t) {
      if (t.error().is(base::ErrKind::no_rows)) continue;
      return base::fail(t.error());
    }
    if (first == 0 || *t < first) first = *t;
  }
  return first;
}

std::int64_t lastWalk(file& f) {
  std::int64_t last = 0;
  for (const char* table : {"user_walks", "user_samples"}) {
    auto t = f.db()
                 .query(std::string("SELECT MAX(ts) FROM ") + table)
                 .one<std::optional<std::int64_t>>();
    // MAX over an empty table still returns one row, holding NULL, hence the inner optional. A
    // table that cannot be read is passed over, so 0 means that no walk was found.
    if (t && *t) last = std::max(last, **t);
  }
  return last;
}

// Prefers the packed walk at exactly t and falls back to the row-per-account table when user_walks
// has no such row; any other error of that first query is returned.
base::Result<std::vector<userRow>> usersAt(const base::Context& ctx, file& f, std::int64_t t) {
  // Folded as they are read: a walk stored with any number of accounts gives at most
  // kSampleAccounts of them and the sum of the rest, and only those are named.
  auto walk = f.db().query("SELECT walk FROM user_walks WHERE ts = ?", t).one<sql::Bytes>();
  if (!walk && !walk.error().is(base::ErrKind::no_rows)) return base::fail(walk.error());
  std::vector<userRow> rows;
  if (!walk) {
    AccountFold<userRow> fold(kSampleAccounts);
    auto read = f.db()
                    .query(
                        "SELECT u.login, u.uid, s.cpu, s.rss, s.mem, s.procs FROM user_samples s "
                        "JOIN users u ON u.id = s.user WHERE s.ts = ? ORDER BY s.cpu DESC, u.login",
                        t)
                    .each([&](const Row& r) {
                      fold.add(userRow{r.text(0), r.int64(1), r.int64(2), r.int64(3), r.int64(4),
                                       r.int64(5)});
                    });
    if (!read) return base::fail(read.error());
    return foldedRows(std::move(fold).result());
  }
  // Folds by account id first and looks up names afterwards, so the accounts summed into the rest
  // cost no query.
  AccountFold<walkUser> fold(kSampleAccounts);
  {
    auto accounts =
        unpackWalk(std::string_view(reinterpret_cast<const char*>(walk->data()), walk->size()));
    if (!accounts) return base::fail(accounts.error().wrap("walk at " + std::to_string(t)));
    for (const walkUser& a : *accounts) fold.add(a);
  }
  auto folded = std::move(fold).result();
  // One more than the kept accounts, for the row of the others that foldedRows may append.
  rows.reserve(folded.kept.size() + 1);
  for (const walkUser& a : folded.kept) {
    auto name = userName(ctx, f, a.id);
    if (!name) return base::fail(name.error());
    rows.push_back(userRow{name->login, name->uid, a.cpu, a.rss, a.mem, a.procs});
  }
  // Names are known only now, so ties in CPU can be settled by name, the order the user_samples
  // query uses as well.
  std::sort(rows.begin(), rows.end(), [](const userRow& a, const userRow& b) {
    return a.CPU != b.CPU ? a.CPU > b.CPU : a.Name < b.Name;
  });
  // Repacked with named rows so that foldedRows can add the sum of the rest. That happens after
  // the sort, so the row of the others stays last whatever its CPU.
  AccountFold<userRow>::Folded rest;
  rest.kept = std::move(rows);
  rest.folded = folded.folded;
  rest.others = folded.others;
  return foldedRows(std::move(rest));
}

base::Result<fileUser> userName(const base::Context&, file& f, std::int64_t id) {
  auto& c = f.ext<usersCache>();
  // Held through the query as well, so readers of the same file resolve names one at a time and a
  // name missing from the cache is not fetched twice at once.
  std::lock_guard lock(c.mu);
  if (auto hit = c.users.find(id); hit != c.users.end()) return hit->second;
  // One row at a time, into a cache of bounded size: a file may name any number of accounts
  // (rows stored before the per-sample bound), and readers only ever name the few they keep.
  auto row = f.db().query("SELECT login, uid FROM users WHERE id = ?", id).one([](const Row& r) {
    return fileUser{r.text(0), r.int64(1)};
  });
  if (!row) {
    // A walk holds bare ids, so an id without a users row cannot be shown. It is an error that
    // names the id, and it is not cached.
    if (row.error().is(base::ErrKind::no_rows)) {
      return base::fail("walk names account #" + std::to_string(id) +
                        ", which the file does not hold");
    }
    return base::fail(row.error());
  }
  // A full cache is emptied whole rather than entry by entry; names still in use come back with
  // one query each.
  if (c.users.size() >= kNamesCached) c.users.clear();
  c.users.emplace(id, *row);
  return std::move(*row);
}

}  // namespace kestrane::store
