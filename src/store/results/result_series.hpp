// Check results in buckets for charts: per target, family and pair (TargetSeries), per service
// of one host (ServiceSeries), an average over a set of targets with its median and 90th
// percentile (AverageSeries), and numbers read out of the results' extra JSON (ExtraSeries).
//
// Buckets: a step in milliseconds, at least 1000 (a smaller one, zero or negative included,
// becomes 1000); a row at ts falls into the bucket b = (ts / step) * step and the bucket's
// point stands at b + step / 2, in UTC. Spans are half-open [from, to) on whole milliseconds; a
// zero to is the wall clock's now. Timings are stored in microseconds and reported in
// milliseconds as doubles. Every month-file query runs under the caller's context, so a reader
// whose caller went away stops reading; a failed series returns no partial points.
//
// Only ServiceSeries reads the minute roll-ups, and only for whole-minute steps on rolled
// files; its buckets are formed per month file (a bucket across a month turn comes back once
// per file, with one TS), while the other three merge buckets across hosts and months.
// Everything here only reads, on the files' pools, and is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/file.hpp"

namespace kestrane::store {

class Store;
struct Scope;

// The key of ServiceSeries' map.
struct ServiceKey {
  std::int64_t Target = 0;
  int Family = 0;
  auto operator<=>(const ServiceKey&) const = default;
};

// One bucket of one target and family, warm rows left out.
struct ServicePoint {
  std::int64_t Target = 0;
  int Family = 0;  // 4 or 6; 0 = not applicable
  base::Time TS{};
  std::int64_t N = 0;
  double Total = 0;     // mean t_total, ms
  double TotalMax = 0;  // largest t_total, ms
  double RTT = 0;       // mean rtt, ms
  double RTTMax = 0;    // largest rtt, ms
  std::int64_t Down = 0;
};

// One bucket of one family and pair of a target. Means divide by N, a NULL timing counting 0.
struct TargetPoint {
  int Family = 0;
  std::string Pair;  // "single", "cold" or "warm"
  base::Time TS{};
  std::int64_t N = 0;  // every status
  double Total = 0;
  double Min = 0;  // the smallest positive per-file minimum of t_total; 0 = none
  double Max = 0;
  double TTFB = 0, Wait = 0, RTT = 0, Connect = 0, TLS = 0, Download = 0, DNS = 0;
  std::int64_t Down = 0, Degraded = 0;
  std::int64_t Unknown = 0;  // any status other than "ok", "down" and "degraded"
};

// One bucket over a set of targets, warm rows left out. Median and P90 are over the
// per-target values (mean TTFB when its sum is not 0, else mean total) and only from 5 values.
struct AveragePoint {
  base::Time TS{};
  std::int64_t N = 0;
  std::int64_t Targets = 0;
  double Total = 0, TTFB = 0, Median = 0, P90 = 0;
  std::int64_t Down = 0;
};

// One bucket of numbers read from a target's result extras.
struct ExtraPoint {
  base::Time TS{};
  std::int64_t N = 0;                 // rows whose extra read as JSON
  std::map<std::string, double> Avg;  // field path -> mean over the rows that had it
  std::map<std::string, double> Max;  // field path -> largest value
};

// The JSON forms: "t" in UTC, keys of zero values left out as the charts expect.
nlohmann::ordered_json to_json(const ServicePoint& p);
nlohmann::ordered_json to_json(const TargetPoint& p);
nlohmann::ordered_json to_json(const AveragePoint& p);
nlohmann::ordered_json to_json(const ExtraPoint& p);

// The host's series per visible target and family, from that host's results files. Ids the
// actor does not see are dropped; none left gives an empty map.
base::Result<std::map<ServiceKey, std::vector<ServicePoint>>> ServiceSeries(
    const base::Context& ctx, Store& s, const Scope& actor, std::int64_t host,
    std::span<const std::int64_t> targets, base::Time from, base::Time to, std::int64_t step);

// One target's series per family and pair over every host it has results on, sorted by TS,
// then family, then pair. A target that does not exist or that the actor does not see is
// "target #<id>: not found"; one without results gives an empty list.
base::Result<std::vector<TargetPoint>> TargetSeries(const base::Context& ctx, Store& s,
                                                    const Scope& actor, std::int64_t target,
                                                    base::Time from, base::Time to,
                                                    std::int64_t step);

// The average over the visible targets, from that host's results files, sorted by TS.
base::Result<std::vector<AveragePoint>> AverageSeries(const base::Context& ctx, Store& s,
                                                      const Scope& actor, std::int64_t host,
                                                      std::span<const std::int64_t> targets,
                                                      base::Time from, base::Time to,
                                                      std::int64_t step);

// The fields (dotted lower-case paths such as "tls.days_left"; others are dropped) read from
// the target's extras, per bucket, sorted by TS. No field left: "no readable field asked
// for: not found". The target is found first, as for TargetSeries.
base::Result<std::vector<ExtraPoint>> ExtraSeries(const base::Context& ctx, Store& s,
                                                  const Scope& actor, std::int64_t target,
                                                  std::span<const std::string> fields,
                                                  base::Time from, base::Time to,
                                                  std::int64_t step);

// --- internals, open for the tests ---

// One bucket of one target and family in one month file; sums and maxima in microseconds.
struct svcBucket {
  std::int64_t target = 0;
  int family = 0;
  std::int64_t b = 0;
  auto operator<=>(const svcBucket&) const = default;
};
struct svcAgg {
  std::int64_t n = 0, sTotal = 0, xTotal = 0, sRTT = 0, xRTT = 0, down = 0;
};
// One month file's service buckets: roll-up rows for the rolled middle of the span when the
// step is whole minutes and the file is rolled, raw rows elsewhere. ids is a JSON list.
base::Result<std::map<svcBucket, svcAgg>> serviceBuckets(const base::Context& ctx, file& f,
                                                         const std::string& ids, std::int64_t from,
                                                         std::int64_t to, std::int64_t step);

// TargetSeries without the scope check, for several targets at once; every asked target has
// a list, empty when it had nothing.
base::Result<std::map<std::int64_t, std::vector<TargetPoint>>> targetsSeries(
    const base::Context& ctx, Store& s, std::span<const std::int64_t> targets, base::Time from,
    base::Time to, std::int64_t step);

// The number at a dotted path of a decoded JSON value: a number as it is, true 1, false 0;
// anything else, or a path that leaves the objects, is not found.
std::optional<double> jsonNumberAt(const nlohmann::json& v, std::string_view path);

}  // namespace kestrane::store
