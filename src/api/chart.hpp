// What every chart route shares: the window a request asks for, the bucket its series are cut
// into, the look-back of the series built from check results, where a point stands in its
// bucket, and the "silences" block of a machine's charts.
//
// No request makes unbounded work or wraps a time: the window's ends are held to [the epoch,
// 2200-01-01], every bucket to [1 s, ten years] and raised so that the window holds at most
// about 5,000 buckets, whatever the query says. Plain functions over their arguments; any
// thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "platform/http/request.hpp"

namespace kestrane::api {

namespace http = platform::http;

// The latest instant a window reaches: 2200-01-01T00:00:00Z in unix milliseconds.
inline constexpr std::int64_t kChartEndMs = 7'258'118'400'000;
// The narrowest and the widest bucket.
inline constexpr std::int64_t kMinBucketMs = 1000;
inline constexpr std::int64_t kMaxBucketMs = 3653LL * 86'400'000;
// About how many buckets a window is cut into at most.
inline constexpr std::int64_t kMaxBuckets = 5000;
// A default bucket is a 240th of the window.
inline constexpr std::int64_t kDefaultBuckets = 240;

// A chart window: from may lie after to (a reversed window has no rows).
struct chartWindow {
  base::Time from{};
  base::Time to{};
};

// The window of a request at now: the last 6 hours; "since" (a span, as sinceParam reads it)
// counts back from now; a decimal "from" or "to" (unix ms) wins over both. Values that do not
// read never get here (the frame refuses them, query_params.cpp); every end is held to
// [0, kChartEndMs].
chartWindow chartWindowOf(const http::Request& r, base::Time now);

// The chart bucket in ms: "bucket" when it is above 0, else a 240th of the window; then held
// by boundBucket (so "bucket=500" is 1000, or more for a wide window).
std::int64_t bucketMs(const http::Request& r, base::Time from, base::Time to);

// b raised to at least 1000 and to ⌈span / kMaxBuckets⌉, and held to ten years. Every bucket
// a route uses goes through here (the account buckets and the silences' too).
std::int64_t boundBucket(std::int64_t b, base::Time from, base::Time to);

// Where the series built from check results start: from minus the larger of a sixth of the
// window and 10 minutes, so that the run in force when the window opens is part of the
// answer; never before the epoch.
base::Time lookBackFrom(base::Time from, base::Time to);

// The end to hand a store reader for a window ending at to: the readers take a zero end for
// now, so a window held at the epoch ends at its first millisecond instead.
base::Time readEnd(base::Time to);

// The newest of the results (the earlier one in the list on equal times); nothing when the
// read failed or found none.
std::optional<checks::Result> lastOne(const base::Result<std::vector<checks::Result>>& rows);

// The time of the point of instant m (unix ms, not negative) in buckets of b ms: the bucket's
// start plus half its width.
std::int64_t bucketMiddle(std::int64_t m, std::int64_t b);

}  // namespace kestrane::api
