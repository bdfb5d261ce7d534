/*
 * Turns the stored results of the month files into points over time: rows are grouped into buckets
 * of one step, merged into accumulators and then finished into means, maxima and counts. A request
 * first settles its end and step, then goes through the months of the period and passes over those
 * without a file. Accumulators for the target, average and extra series live across files, so a
 * bucket spread over several files becomes one point; the service series finishes each month file
 * by itself and can read minute rows in place of raw ones. Stored durations are in microseconds,
 * points in milliseconds.
 */
#include "store/results/result_series.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "base/json.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/results.hpp"
#include "store/results/results_extra.hpp"
#include "store/results/rollup_1m.hpp"

namespace kestrane::store {

using base::Time;

namespace {

// The queries divide ts by the step, so this lower bound, one second, also keeps a step of 0 from
// reaching a division.
constexpr std::int64_t kMinSeriesStep = 1000;
// Ten years: a wider step holds every stored row in one bucket anyway, and the bucket's middle
// must stay a time the clock can hold.
constexpr std::int64_t kMaxSeriesStep = 3653LL * kDayMs;
// Extras are read page by page, so that unpacking a page (which may read a template on the
// pool) never runs while the page's query holds its connection.
constexpr int kExtraPage = 2048;
// The fewest per-target values a median and a 90th percentile are given for.
constexpr std::size_t kMinQuantileValues = 5;

// Brings a requested step into the allowed range: 0 or a negative step becomes 1000 ms. The result
// must serve both the query and bucketMiddle, or the points would not match their buckets.
std::int64_t resultStep(std::int64_t step) {
  return std::clamp(step, kMinSeriesStep, kMaxSeriesStep);
}

// A zero end means up to now. Callers settle it once before their month loop, so that every file
// is read to the same end.
Time seriesEnd(Store& s, Time to) { return base::is_zero(to) ? s.now() : to; }

// A bucket is named by its start, while its point stands at the middle: with a step of 60000, a
// row at 125000 falls in bucket 120000 and is shown at 150000.
Time bucketMiddle(std::int64_t b, std::int64_t step) { return base::from_millis(b + step / 2); }

// Microseconds to milliseconds with the fraction kept: 1500 gives 1.5.
double msOf(std::int64_t micros) { return static_cast<double>(micros) / 1000.0; }

// --- ServiceSeries ---

constexpr std::string_view kServiceRaw =
    "SELECT target, family, (ts/?)*? AS b, COUNT(*), SUM(COALESCE(t_total, 0)), "
    "MAX(COALESCE(t_total, 0)), SUM(COALESCE(rtt, 0)), MAX(COALESCE(rtt, 0)), "
    "SUM(CASE WHEN status = 'down' THEN 1 ELSE 0 END) FROM results "
    "WHERE target IN (SELECT value FROM json_each(?)) AND ts >= ? AND ts < ? AND pair != 'warm' "
    "GROUP BY target, family, b";

// Gives the same nine columns in the same order as kServiceRaw, so both go through mergeService; a
// column changed in one must change in the other. It takes a single target because the time from
// which minute rows exist differs from target to target.
constexpr std::string_view kServiceRolled =
    "SELECT target, family, (ts/?)*? AS b, SUM(n), SUM(s_total), MAX(x_total), SUM(s_rtt), "
    "MAX(x_rtt), SUM(down)\n"
    "FROM results_1m WHERE target = ? AND ts >= ? AND ts < ? GROUP BY target, family, b";

// Adds one group to its bucket, creating the bucket at first sight. Sums and counts add up and
// maxima are compared, so a bucket may be put together from raw and rolled parts in any order, as
// long as no result is in two of them.
void mergeService(std::map<svcBucket, svcAgg>& into, const Row& r) {
  svcAgg& a = into[svcBucket{r.int64(0), r.get<int>(1), r.int64(2)}];
  a.n += r.int64(3);
  a.sTotal += r.int64(4);
  a.xTotal = std::max(a.xTotal, r.int64(5));
  a.sRTT += r.int64(6);
  a.xRTT = std::max(a.xRTT, r.int64(7));
  a.down += r.int64(8);
}

// --- TargetSeries ---

struct targetKey {
  // The member order is the sort order of the map: target, family, pair, then bucket.
  // targetsSeries therefore has to sort again to get its points by time.
  std::int64_t target = 0;
  int family = 0;
  std::string pair;
  std::int64_t b = 0;
  auto operator<=>(const targetKey&) const = default;
};

// A point with the sums its means are made of (ms): total, ttfb, wait, rtt, connect, tls,
// download, dns.
struct targetAcc {
  TargetPoint p;
  // The means can only be made once all files are merged, so the sums are kept beside the point
  // until finishTarget. Their order is shared by kTargetBuckets, mergeTarget and the list of means
  // in finishTarget.
  std::array<double, 8> sums{};
};

// Unlike the service and average queries, this one keeps the 'warm' rows: pair is part of the
// group, so they form points of their own. A missing time counts as 0 in the sums. Columns are
// read by position in mergeTarget.
constexpr std::string_view kTargetBuckets =
    "SELECT target, family, pair, (ts/?)*? AS b, COUNT(*), "
    "SUM(COALESCE(t_total, 0)), MIN(COALESCE(t_total, 0)), MAX(COALESCE(t_total, 0)), "
    "SUM(COALESCE(t_ttfb, 0)), SUM(COALESCE(t_wait, 0)), SUM(COALESCE(rtt, 0)), "
    "SUM(COALESCE(t_connect, 0)), SUM(COALESCE(t_tls, 0)), SUM(COALESCE(t_download, 0)), "
    "SUM(COALESCE(t_dns, 0)), "
    "SUM(CASE WHEN status = 'down' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN status = 'degraded' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN status NOT IN ('ok', 'down', 'degraded') THEN 1 ELSE 0 END) "
    "FROM results WHERE target IN (SELECT value FROM json_each(?)) AND ts >= ? AND ts < ? "
    "GROUP BY target, family, pair, b";

// Merges one group of one file into its point. The fields that name the point are set only when
// the bucket is new; later files add to the same entry.
void mergeTarget(std::map<targetKey, targetAcc>& into, const Row& r, std::int64_t step) {
  targetKey k{r.int64(0), r.get<int>(1), r.text(2), r.int64(3)};
  auto [it, fresh] = into.try_emplace(k);
  targetAcc& a = it->second;
  if (fresh) {
    a.p.Family = k.family;
    a.p.Pair = k.pair;
    a.p.TS = bucketMiddle(k.b, step);
  }
  a.p.N += r.int64(4);
  a.sums[0] += msOf(r.int64(5));
  // A Min of 0 means none yet, and a 0 from the query can stand for a missing total, so only a
  // positive value is taken.
  if (const double lo = msOf(r.int64(6)); lo > 0 && (a.p.Min == 0 || a.p.Min > lo)) a.p.Min = lo;
  a.p.Max = std::max(a.p.Max, msOf(r.int64(7)));
  // Column 5 is already in sums[0]; columns 8 to 14 go to sums[1] to sums[7], since 6 and 7 hold
  // the minimum and maximum.
  for (int i = 1; i < 8; ++i) a.sums[static_cast<std::size_t>(i)] += msOf(r.int64(7 + i));
  a.p.Down += r.int64(15);
  a.p.Degraded += r.int64(16);
  a.p.Unknown += r.int64(17);
}

// Divides the sums by the number of results, those without a time included. The point is moved out
// of the accumulator, so this may be called only once for each.
TargetPoint finishTarget(targetAcc& a) {
  TargetPoint p = std::move(a.p);
  if (p.N > 0) {
    const auto n = static_cast<double>(p.N);
    // Same order as the sums; a mean added here needs its place in the array and its column in the
    // query.
    double* means[] = {&p.Total, &p.TTFB, &p.Wait, &p.RTT, &p.Connect, &p.TLS, &p.Download, &p.DNS};
    for (std::size_t i = 0; i < 8; ++i) *means[i] = a.sums[i] / n;
  }
  return p;
}

// --- AverageSeries ---

constexpr std::string_view kAverageBuckets =
    "SELECT (ts/?)*? AS b, target, COUNT(*), "
    "SUM(COALESCE(t_total, 0)), SUM(COALESCE(t_ttfb, 0)), "
    "SUM(CASE WHEN status = 'down' THEN 1 ELSE 0 END) "
    "FROM results WHERE ts >= ? AND ts < ? AND pair != 'warm' "
    "AND target IN (SELECT value FROM json_each(?)) "
    "GROUP BY b, target ORDER BY b";

// The state of one bucket over all targets. The set of targets seen is needed because a target can
// come back from another month's file.
struct averageAcc {
  AveragePoint p;
  std::set<std::int64_t> seen;
  double total = 0, ttfb = 0;  // ms
  std::vector<double> values;  // one per target and file
};

// Merges one target's group from one file. The sums weigh a target by its number of results, while
// values holds one mean per group, so in the quantiles a busy target weighs no more than a quiet
// one.
void mergeAverage(std::map<std::int64_t, averageAcc>& into, const Row& r, std::int64_t step) {
  const std::int64_t b = r.int64(0);
  auto [it, fresh] = into.try_emplace(b);
  averageAcc& a = it->second;
  if (fresh) a.p.TS = bucketMiddle(b, step);
  const std::int64_t count = r.int64(2);
  const std::int64_t total = r.int64(3);
  const std::int64_t ttfb = r.int64(4);
  a.p.N += count;
  a.p.Down += r.int64(5);
  // Counts a target once per bucket, even when the bucket crosses into a second file.
  if (a.seen.insert(r.int64(1)).second) ++a.p.Targets;
  a.total += msOf(total);
  a.ttfb += msOf(ttfb);
  // The mean time to first byte is preferred, and the total stands in where there is none: a ttfb
  // sum of 30000 over 10 results adds 3.0 ms.
  if (count > 0) a.values.push_back(msOf(ttfb != 0 ? ttfb : total) / static_cast<double>(count));
}

// Total and TTFB are means over results, the quantiles are over the values. With too few values
// Median and P90 stay as they were and the values are not sorted.
AveragePoint finishAverage(averageAcc& a) {
  AveragePoint p = a.p;
  if (p.N > 0) {
    p.Total = a.total / static_cast<double>(p.N);
    p.TTFB = a.ttfb / static_cast<double>(p.N);
  }
  if (const std::size_t n = a.values.size(); n >= kMinQuantileValues) {
    std::sort(a.values.begin(), a.values.end());
    // Both take an existing value, without interpolation: 10 values give indexes 5 and 9, and 5
    // values give 2 and 4, the largest. The index stays below n.
    p.Median = a.values[n / 2];
    p.P90 = a.values[(n * 9) / 10];
  }
  return p;
}

// --- ExtraSeries ---

// A lower-case word: a letter, then letters, digits and underscores.
bool fieldWord(std::string_view w) {
  if (w.empty() || w.front() < 'a' || w.front() > 'z') return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Words joined by single dots.
bool fieldPath(std::string_view path) {
  // With no dot left, substr takes the whole rest. "a..b" and "a." both fail, because an empty
  // word is refused.
  for (;;) {
    const std::size_t dot = path.find('.');
    if (!fieldWord(path.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

// n counts the unpacked rows, counted the rows that had a number at the field; the mean uses the
// latter. sum, hi and counted gain a field together, so they hold the same keys.
struct extraAcc {
  std::int64_t n = 0;
  std::map<std::string, double> sum, hi;
  std::map<std::string, std::int64_t> counted;
  Time bucketTS{};
};

struct extraRow {
  std::int64_t ts = 0;
  sql::Value extra;
};

// A field without a number in this row is passed over and does not pull its mean down. A field
// listed twice is added and counted twice, which leaves the mean the same.
void addExtra(extraAcc& a, const nlohmann::json& v, std::span<const std::string> fields) {
  ++a.n;
  for (const std::string& f : fields) {
    const std::optional<double> x = jsonNumberAt(v, f);
    if (!x) continue;
    a.sum[f] += *x;
    a.counted[f] += 1;
    // The first value starts the maximum, so a field with only negative values keeps a negative
    // maximum instead of 0.
    auto [hi, fresh] = a.hi.try_emplace(f, *x);
    if (!fresh && *x > hi->second) hi->second = *x;
  }
}

// One file's rows of the target in [from, to), page by page, into the buckets.
base::Result<void> readExtras(const base::Context& ctx, file& f, const std::string& month,
                              std::int64_t target, std::int64_t from, std::int64_t to,
                              std::int64_t step, std::span<const std::string> fields,
                              std::map<std::int64_t, extraAcc>& buckets) {
  // The row after which a page starts is compared on the same three columns the rows are ordered
  // by; the two must stay alike, or pages would skip or repeat rows. Those columns must also tell
  // a target's rows apart.
  static const std::string sql =
      "SELECT ts, family, pair, extra FROM results WHERE target = ? AND ts >= ? AND ts < ? "
      "AND extra != '' AND (ts, family, pair) > (?, ?, ?) ORDER BY ts, family, pair LIMIT " +
      std::to_string(kExtraPage);
  // The lowest possible time puts the first page at the start of the period.
  std::int64_t afterTS = std::numeric_limits<std::int64_t>::min();
  std::int64_t afterFamily = 0;
  std::string afterPair;
  for (;;) {
    std::vector<extraRow> page;
    auto read = f.db()
                    .query(ctx, sql, target, from, to, afterTS, afterFamily, afterPair)
                    .each([&](const Row& r) {
                      // Each row moves the position forward, so after the query it stands at the
                      // page's last row.
                      page.push_back(extraRow{r.int64(0), r.value(3)});
                      afterTS = r.int64(0);
                      afterFamily = r.int64(1);
                      afterPair = r.text(2);
                    });
    if (!read) return failAs("extra series " + month, read);
    for (const extraRow& row : page) {
      auto text = unpackResultExtra(f, row.extra);
      if (!text) return base::fail(text.error());
      // Text nested too deeply is passed over before it reaches the parser. Such a row, like one
      // that does not parse, is not counted in n, whereas a failed unpacking ends the whole read.
      if (base::json_depth(*text) > base::kMaxJSONDepth) continue;
      const nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
      if (v.is_discarded()) continue;
      // The same integer arithmetic as (ts/?)*? in the other series' queries, so the points of all
      // series fall on the same times.
      const std::int64_t b = (row.ts / step) * step;
      auto [it, fresh] = buckets.try_emplace(b);
      if (fresh) it->second.bucketTS = bucketMiddle(b, step);
      addExtra(it->second, v, fields);
    }
    // A short page is the last one. When the rows fill their pages exactly, one more query finds
    // nothing and ends the loop.
    if (page.size() < static_cast<std::size_t>(kExtraPage)) return base::ok();
  }
}

// Each mean is over the rows that had the field, not over N. The lookup in sum cannot fail,
// because addExtra fills both maps together.
ExtraPoint finishExtra(const extraAcc& a) {
  ExtraPoint p;
  p.TS = a.bucketTS;
  p.N = a.n;
  for (const auto& [field, n] : a.counted) p.Avg[field] = a.sum.at(field) / static_cast<double>(n);
  p.Max = a.hi;
  return p;
}

// The target must exist within the actor's targets: an unknown id is not found for every
// actor, not an empty series.
base::Result<void> findSeriesTarget(Store& s, const Scope& actor, std::int64_t target) {
  auto t = TargetByID(s, actor, target);
  if (!t) return base::fail(t.error());
  return base::ok();
}

// A zero is left out to keep the answer small, so a missing key can mean 0 as well as not
// measured.
void putNonZero(nlohmann::ordered_json& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}
void putNonZero(nlohmann::ordered_json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

// --- JSON ---

nlohmann::ordered_json to_json(const ServicePoint& p) {
  nlohmann::ordered_json j;
  j["target"] = p.Target;
  // The braces pick the integer overload; a plain int would fit both overloads equally well and
  // not compile.
  putNonZero(j, "family", std::int64_t{p.Family});
  j["t"] = base::json_time(p.TS);
  j["n"] = p.N;
  putNonZero(j, "total", p.Total);
  putNonZero(j, "total_max", p.TotalMax);
  putNonZero(j, "rtt", p.RTT);
  putNonZero(j, "rtt_max", p.RTTMax);
  putNonZero(j, "down", p.Down);
  return j;
}

nlohmann::ordered_json to_json(const TargetPoint& p) {
  nlohmann::ordered_json j;
  putNonZero(j, "family", std::int64_t{p.Family});
  if (!p.Pair.empty()) j["pair"] = p.Pair;
  j["t"] = base::json_time(p.TS);
  j["n"] = p.N;
  putNonZero(j, "total", p.Total);
  putNonZero(j, "total_min", p.Min);
  putNonZero(j, "total_max", p.Max);
  putNonZero(j, "ttfb", p.TTFB);
  putNonZero(j, "wait", p.Wait);
  putNonZero(j, "rtt", p.RTT);
  putNonZero(j, "connect", p.Connect);
  putNonZero(j, "tls", p.TLS);
  putNonZero(j, "download", p.Download);
  putNonZero(j, "dns", p.DNS);
  putNonZero(j, "down", p.Down);
  putNonZero(j, "degraded", p.Degraded);
  putNonZero(j, "unknown", p.Unknown);
  return j;
}

nlohmann::ordered_json to_json(const AveragePoint& p) {
  nlohmann::ordered_json j;
  j["t"] = base::json_time(p.TS);
  j["n"] = p.N;
  j["targets"] = p.Targets;
  putNonZero(j, "total", p.Total);
  putNonZero(j, "ttfb", p.TTFB);
  putNonZero(j, "median", p.Median);
  putNonZero(j, "p90", p.P90);
  putNonZero(j, "down", p.Down);
  return j;
}

nlohmann::ordered_json to_json(const ExtraPoint& p) {
  nlohmann::ordered_json j;
  j["t"] = base::json_time(p.TS);
  j["n"] = p.N;
  // Set before the loop, so that a point without any value still has an empty object here.
  j["avg"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.Avg) j["avg"][k] = v;
  j["max"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.Max) j["max"][k] = v;
  return j;
}

// --- ServiceSeries ---

base::Result<std::map<svcBucket, svcAgg>> serviceBuckets(const base::Context& ctx, file& f,
                                                         const std::string& ids, std::int64_t from,
                                                         std::int64_t to, std::int64_t step) {
  std::map<svcBucket, svcAgg> out;
  std::map<std::int64_t, std::int64_t> since;
  // A minute row cannot be split, so it fits only buckets whose edges lie on whole minutes; a step
  // of 90 s would cut one in half. With any other step, since stays empty and every target is read
  // raw.
  if (step % kMinuteMs == 0 && rolled(f)) {
    auto r = f.db()
                 .query(ctx,
                        "SELECT target, since FROM results_rolled WHERE target IN "
                        "(SELECT value FROM json_each(?))",
                        ids)
                 .each([&](const Row& row) { since[row.int64(0)] = row.int64(1); });
    if (!r) return base::fail(r.error());
  }
  std::vector<std::int64_t> list;
  try {
    list = nlohmann::json::parse(ids).get<std::vector<std::int64_t>>();
  } catch (const std::exception& e) {
    return base::fail(std::string("service series: target list: ") + e.what());
  }

  auto merge = [&](const Row& r) { mergeService(out, r); };
  auto raw = [&](const std::string& idList, std::int64_t lo, std::int64_t hi) {
    return f.db().query(ctx, kServiceRaw, step, step, idList, lo, hi).each(merge);
  };
  std::vector<std::int64_t> rawList;
  for (const std::int64_t id : list) {
    auto hit = since.find(id);
    // Targets without minute rows are gathered and read by one raw query at the end.
    if (hit == since.end()) {
      rawList.push_back(id);
      continue;
    }
    // The start is rounded up and the end down to whole minutes, and the start is never before the
    // target's minute rows begin. From 90000 to 250000 this gives 120000 to 240000, which leaves
    // 90000 to 120000 and 240000 to 250000 for raw reads. The three ranges do not overlap, so no
    // result is counted twice.
    const std::int64_t lo =
        std::max(hit->second, floorDiv(from + kMinuteMs - 1, kMinuteMs) * kMinuteMs);
    const std::int64_t hi = floorDiv(to, kMinuteMs) * kMinuteMs;
    const std::string one = jsonText(std::span<const std::int64_t>(&id, 1));
    // No whole minute to take from the minute rows. From 70000 to 110000, lo is 120000 and hi
    // 60000; the raw reads at the two ends would then overlap and leave the period, so one raw
    // read covers it.
    if (lo >= hi) {
      if (auto r = raw(one, from, to); !r) return base::fail(r.error());
      continue;
    }
    auto rolledRows = f.db().query(ctx, kServiceRolled, step, step, id, lo, hi).each(merge);
    if (!rolledRows) return base::fail(rolledRows.error());
    if (from < lo) {
      if (auto r = raw(one, from, lo); !r) return base::fail(r.error());
    }
    if (hi < to) {
      if (auto r = raw(one, hi, to); !r) return base::fail(r.error());
    }
  }
  if (!rawList.empty()) {
    if (auto r = raw(jsonText(rawList), from, to); !r) return base::fail(r.error());
  }
  return out;
}

base::Result<std::map<ServiceKey, std::vector<ServicePoint>>> ServiceSeries(
    const base::Context& ctx, Store& s, const Scope& actor, std::int64_t host,
    std::span<const std::int64_t> targets, Time from, Time to, std::int64_t step) {
  // Targets the actor may not see are dropped here; with none left the answer is empty and no file
  // is opened.
  auto visible = s.visibleTargets(actor, targets);
  if (!visible) return base::fail(visible.error());
  std::map<ServiceKey, std::vector<ServicePoint>> out;
  if (visible->empty()) return out;
  to = seriesEnd(s, to);
  step = resultStep(step);
  const std::string ids = jsonText(*visible);
  for (const std::string& m : monthsBetween(from, to)) {
    auto f = s.month(host, m, kKindResults, false);
    if (!f) return base::fail(f.error());
    if (!*f) continue;
    auto buckets = serviceBuckets(ctx, **f, ids, base::to_millis(from), base::to_millis(to), step);
    if (!buckets) return failAs("service series " + m, buckets);
    // The map is not ordered by time first, so the buckets are sorted by their start before they
    // are handed out to the lists per target and family.
    std::vector<std::pair<svcBucket, svcAgg>> sorted(buckets->begin(), buckets->end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first.b < b.first.b; });
    for (const auto& [k, a] : sorted) {
      const auto n = static_cast<double>(a.n);
      ServicePoint p;
      p.Target = k.target;
      p.Family = k.family;
      p.TS = bucketMiddle(k.b, step);
      p.N = a.n;
      if (a.n > 0) {
        p.Total = msOf(a.sTotal) / n;
        p.RTT = msOf(a.sRTT) / n;
      }
      p.TotalMax = msOf(a.xTotal);
      p.RTTMax = msOf(a.xRTT);
      p.Down = a.down;
      out[ServiceKey{k.target, k.family}].push_back(p);
    }
  }
  return out;
}

// --- TargetSeries ---

base::Result<std::map<std::int64_t, std::vector<TargetPoint>>> targetsSeries(
    const base::Context& ctx, Store& s, std::span<const std::int64_t> targets, Time from, Time to,
    std::int64_t step) {
  // This function makes no check of the actor; TargetSeries does that before it calls.
  to = seriesEnd(s, to);
  step = resultStep(step);
  std::map<std::int64_t, std::vector<TargetPoint>> out;
  // Gives every requested target an entry, so one without results has an empty list rather than
  // none.
  for (const std::int64_t t : targets) out[t];
  std::map<targetKey, targetAcc> acc;
  auto walked = overResultMonths(
      s, targets, from, to,
      [&](file& f, const std::string& month, const std::string& ids) -> base::Result<void> {
        auto r = f.db()
                     .query(ctx, kTargetBuckets, step, step, ids, base::to_millis(from),
                            base::to_millis(to))
                     .each([&](const Row& row) { mergeTarget(acc, row, step); });
        if (!r) return failAs("target series " + month, r);
        return base::ok();
      });
  if (!walked) return base::fail(walked.error());
  for (auto& [k, a] : acc) out[k.target].push_back(finishTarget(a));
  for (auto& [t, list] : out) {
    std::sort(list.begin(), list.end(), [](const TargetPoint& a, const TargetPoint& b) {
      return std::tie(a.TS, a.Family, a.Pair) < std::tie(b.TS, b.Family, b.Pair);
    });
  }
  return out;
}

base::Result<std::vector<TargetPoint>> TargetSeries(const base::Context& ctx, Store& s,
                                                    const Scope& actor, std::int64_t target,
                                                    Time from, Time to, std::int64_t step) {
  if (auto r = findSeriesTarget(s, actor, target); !r) return base::fail(r.error());
  const std::int64_t ids[] = {target};
  auto all = targetsSeries(ctx, s, ids, from, to, step);
  if (!all) return base::fail(all.error());
  // The entry is there even without results, because targetsSeries creates one for each id it is
  // given.
  return std::move((*all)[target]);
}

// --- AverageSeries ---

base::Result<std::vector<AveragePoint>> AverageSeries(const base::Context& ctx, Store& s,
                                                      const Scope& actor, std::int64_t host,
                                                      std::span<const std::int64_t> targets,
                                                      Time from, Time to, std::int64_t step) {
  auto visible = s.visibleTargets(actor, targets);
  if (!visible) return base::fail(visible.error());
  std::vector<AveragePoint> out;
  if (visible->empty()) return out;
  to = seriesEnd(s, to);
  step = resultStep(step);
  const std::string ids = jsonText(*visible);
  std::map<std::int64_t, averageAcc> acc;
  for (const std::string& m : monthsBetween(from, to)) {
    auto f = s.month(host, m, kKindResults, false);
    if (!f) return base::fail(f.error());
    if (!*f) continue;
    // The list of ids is bound last here, after the period, unlike in the service and target
    // queries.
    auto r = (*f)->db()
                 .query(ctx, kAverageBuckets, step, step, base::to_millis(from),
                        base::to_millis(to), ids)
                 .each([&](const Row& row) { mergeAverage(acc, row, step); });
    if (!r) return failAs("average series " + m, r);
  }
  out.reserve(acc.size());
  // The map is ordered by bucket start, so the points come out oldest first.
  for (auto& [b, a] : acc) out.push_back(finishAverage(a));
  return out;
}

// --- ExtraSeries ---

base::Result<std::vector<ExtraPoint>> ExtraSeries(const base::Context& ctx, Store& s,
                                                  const Scope& actor, std::int64_t target,
                                                  std::span<const std::string> fields, Time from,
                                                  Time to, std::int64_t step) {
  if (auto r = findSeriesTarget(s, actor, target); !r) return base::fail(r.error());
  std::vector<std::string> kept;
  for (const std::string& f : fields) {
    // A malformed field is dropped silently as long as another one is readable; only when none is
    // left does the call fail.
    if (fieldPath(f)) kept.push_back(f);
  }
  if (kept.empty()) return base::fail(base::Error::NotFound().wrap("no readable field asked for"));
  to = seriesEnd(s, to);
  step = resultStep(step);
  // Shared by all hosts and months, so results of the target from several hosts meet in one point.
  std::map<std::int64_t, extraAcc> buckets;
  for (const std::int64_t host : targetHosts(s, target)) {
    for (const std::string& m : monthsBetween(from, to)) {
      auto f = s.month(host, m, kKindResults, false);
      if (!f) return base::fail(f.error());
      if (!*f) continue;
      auto r = readExtras(ctx, **f, m, target, base::to_millis(from), base::to_millis(to), step,
                          kept, buckets);
      if (!r) return base::fail(r.error());
    }
  }
  std::vector<ExtraPoint> out;
  out.reserve(buckets.size());
  for (const auto& [b, a] : buckets) out.push_back(finishExtra(a));
  return out;
}

// Follows the path one object key at a time and gives nothing when a key is missing or a value on
// the way is not an object, so arrays are not entered.
std::optional<double> jsonNumberAt(const nlohmann::json& v, std::string_view path) {
  const nlohmann::json* cur = &v;
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string part(path.substr(0, dot));
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(part);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  // Booleans count as 1 and 0, so their mean is the share of true: three of four give 0.75. Text
  // is not converted, even when it looks like a number.
  if (cur->is_boolean()) return cur->get<bool>() ? 1.0 : 0.0;
  if (cur->is_number()) return cur->get<double>();
  return std::nullopt;
}

}  // namespace kestrane::store
