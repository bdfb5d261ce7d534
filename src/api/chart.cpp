// The chart window, its buckets and the silences block.
#include "api/chart.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/number.hpp"
#include "base/zone.hpp"
#include "store/frame/scope.hpp"
#include "store/results/silences.hpp"

namespace kestrane::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultWindow = 6h;
constexpr std::int64_t kMinLookBackMs = 10 * 60'000;

std::int64_t heldMs(std::int64_t ms) { return std::clamp<std::int64_t>(ms, 0, kChartEndMs); }

// A decimal "from" or "to" in unix ms, held to the chart's range; nothing when it does not read.
std::optional<base::Time> windowEnd(const http::Request& r, std::string_view name) {
  if (const auto v = base::parse_whole(r.query_value(name))) return base::from_millis(heldMs(*v));
  // Digits past 64 bits lie past an end of the range, where queryInt64 puts them; it reads
  // anything that is no number at all as 0.
  const std::int64_t beyond = queryInt64(r, name);
  if (beyond == 0) return std::nullopt;
  return base::from_millis(heldMs(beyond));
}

std::int64_t spanMs(base::Time from, base::Time to) {
  return base::to_millis(to) - base::to_millis(from);
}

}  // namespace

chartWindow chartWindowOf(const http::Request& r, base::Time now) {
  const std::int64_t nowMs = heldMs(base::to_millis(now));
  chartWindow w;
  w.to = base::from_millis(nowMs);
  std::int64_t back = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultWindow).count();
  if (const auto since = sinceParam(r)) {
    back = std::chrono::duration_cast<std::chrono::milliseconds>(*since).count();
  }
  // Both terms lie within ±2^63 ns in ms, so the difference cannot overflow.
  w.from = base::from_millis(heldMs(nowMs - back));
  if (auto from = windowEnd(r, "from")) w.from = *from;
  if (auto to = windowEnd(r, "to")) w.to = *to;
  return w;
}

std::int64_t bucketMs(const http::Request& r, base::Time from, base::Time to) {
  std::int64_t b = queryInt64(r, "bucket");
  if (b <= 0) b = spanMs(from, to) / kDefaultBuckets;
  return boundBucket(b, from, to);
}

std::int64_t boundBucket(std::int64_t b, base::Time from, base::Time to) {
  const std::int64_t span = spanMs(from, to);
  if (span > 0) b = std::max(b, (span + kMaxBuckets - 1) / kMaxBuckets);
  return std::clamp(b, kMinBucketMs, kMaxBucketMs);
}

base::Time lookBackFrom(base::Time from, base::Time to) {
  const std::int64_t back = std::max(spanMs(from, to) / 6, kMinLookBackMs);
  return base::from_millis(heldMs(base::to_millis(from) - back));
}

base::Time readEnd(base::Time to) { return base::is_zero(to) ? base::from_millis(1) : to; }

std::optional<checks::Result> lastOne(const base::Result<std::vector<checks::Result>>& rows) {
  if (!rows || rows->empty()) return std::nullopt;
  const checks::Result* newest = &rows->front();
  for (const checks::Result& r : *rows) {
    if (r.TS > newest->TS) newest = &r;
  }
  return *newest;
}

std::int64_t bucketMiddle(std::int64_t m, std::int64_t b) { return (m / b) * b + b / 2; }

chartWindow Server::window(const http::Request& r) const { return chartWindowOf(r, now()); }

void Server::putWindow(JSON& out, const chartWindow& w) const {
  // Written as instants even at the epoch, where the window's lower hold can put "since".
  out["since"] = base::rfc3339_in(w.from, base::process_zone(), true);
  out["until"] = base::rfc3339_in(w.to, base::process_zone(), true);
}

void Server::silences(const http::Request& r, JSON& out, std::int64_t host, base::Time from,
                      base::Time to, std::int64_t bucket) const {
  bucket = boundBucket(bucket, from, to);
  // Half as long again as a bucket: a gap shorter than that is no hole on the chart. The
  // bucket is at most ten years, so the product stays far inside the clock's range.
  const base::Duration gap = std::chrono::milliseconds(bucket) * 3 / 2;
  auto found = store::Silences(r.context(), st_, store::Global(), host, from, to, gap);
  if (!found) {
    if (!r.context().done()) {
      log_.warn("silences for a chart",
                {base::Attr("host", host), base::Attr("err", found.error())});
    }
    return;
  }
  JSON list = JSON::array();
  for (const store::Silence& s : *found) list.push_back(JSON(store::to_json(s)));
  out["silences"] = std::move(list);
}

}  // namespace kestrane::api
