#include "store/results/silences.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/results/rollup_1m.hpp"
#include "store/results/sample_readers.hpp"

namespace kestrane::store {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kMinGap = 15s;
constexpr int kMaxInterval = 86'400;

// The first instant of the UTC month of ts, moved by `shift` months.
std::chrono::year_month monthOf(std::int64_t ts, int shift) {
  using namespace std::chrono;
  const year_month_day d{floor<days>(base::from_millis(ts))};
  return year_month{d.year(), d.month()} + months{shift};
}

// The metrics file of the month `shift` months from ts's, or null when there is none.
base::Result<std::shared_ptr<file>> metricsFile(Store& s, std::int64_t host, std::int64_t ts,
                                                int shift) {
  return s.month(host, monthKey(monthOf(ts, shift)), kKindMetrics, false);
}

// Whether any sample lies in [from, to).
base::Result<bool> sampleIn(Store& s, std::int64_t host, std::int64_t from, std::int64_t to) {
  for (const std::string& m : monthKeys(base::from_millis(from), base::from_millis(to - 1))) {
    auto f = s.month(host, m, kKindMetrics, false);
    if (!f) return base::fail(f.error());
    if (!*f) continue;
    auto hit = (*f)->db()
                   .query("SELECT 1 FROM samples WHERE ts >= ? AND ts < ? LIMIT 1", from, to)
                   .one<int>();
    if (hit) return true;
    if (!hit.error().is(base::ErrKind::no_rows)) return base::fail(hit.error());
  }
  return false;
}

// One bound of a month file: MAX(ts) below ts or MIN(ts) from ts on; nothing when none.
base::Result<std::optional<std::int64_t>> edge(Store& s, std::int64_t host, std::int64_t ts,
                                               int shift, const char* sql) {
  auto f = metricsFile(s, host, ts, shift);
  if (!f) return base::fail(f.error());
  if (!*f) return std::optional<std::int64_t>();
  return (*f)->db().query(sql, ts).one<std::optional<std::int64_t>>();
}

// The time of the last sample before ts in its month or the month before; 0 when none.
base::Result<std::int64_t> sampleBefore(Store& s, std::int64_t host, std::int64_t ts) {
  for (int shift : {0, -1}) {
    auto t = edge(s, host, ts, shift, "SELECT MAX(ts) FROM samples WHERE ts < ?");
    if (!t) return base::fail(t.error());
    if (*t) return **t;
  }
  return std::int64_t{0};
}

// The time of the first sample at or after ts in its month or the month after; ts when none.
base::Result<std::int64_t> sampleFrom(Store& s, std::int64_t host, std::int64_t ts) {
  for (int shift : {0, 1}) {
    auto t = edge(s, host, ts, shift, "SELECT MIN(ts) FROM samples WHERE ts >= ?");
    if (!t) return base::fail(t.error());
    if (*t) return **t;
  }
  return ts;
}

}  // namespace

nlohmann::json to_json(const Silence& s) { return nlohmann::json::array({s.From, s.To}); }

base::Result<std::vector<Silence>> Silences(const base::Context& ctx, Store& s, const Scope& actor,
                                            std::int64_t host, base::Time from, base::Time to,
                                            base::Duration minGap) {
  if (auto h = HostByID(s, actor, host); !h) return base::fail(h.error());
  base::Duration gap = minGap;
  if (auto agent = AgentByHost(s, host); agent && agent->Interval >= 1) {
    // The interval is the agent's own word: held to a day so that the product cannot overflow.
    const base::Duration every = std::chrono::seconds(std::min(agent->Interval, kMaxInterval));
    gap = std::max(gap, every * 5 / 2);
  }
  gap = std::max(gap, kMinGap);
  const std::int64_t gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
  const std::int64_t half = gapMs / 2;
  const std::int64_t fromMs = base::to_millis(from);
  const std::int64_t toMs = base::to_millis(to);

  std::vector<Silence> out;
  // The open run of empty windows and its probed start. Two plain values rather than an
  // optional: GCC 12 at -O3 takes the optional's payload for uninitialised where it is read.
  bool inRun = false;
  std::int64_t runStart = 0;
  // A run that ended at `after`: a silence when a sample precedes it and it is long enough.
  auto close = [&](std::int64_t start, std::optional<std::int64_t> end) -> base::Result<void> {
    std::int64_t after = 0;
    if (end) {
      after = *end;
    } else {
      auto a = sampleFrom(s, host, start);
      if (!a) return base::fail(a.error());
      after = *a;
    }
    auto before = sampleBefore(s, host, start);
    if (!before) return base::fail(before.error());
    if (*before != 0 && after - *before > gapMs) out.push_back(Silence{*before, after});
    return base::ok();
  };

  for (std::int64_t ws = floorDiv(fromMs, half) * half; ws < toMs; ws += half) {
    if (ctx.done()) return base::fail(ctx.err());
    const std::int64_t lo = std::max(ws, fromMs);
    auto any = sampleIn(s, host, lo, std::min(ws + half, toMs));
    if (!any) return base::fail(any.error());
    if (!*any) {
      if (!inRun) runStart = lo;
      inRun = true;
      continue;
    }
    if (inRun) {
      if (auto r = close(runStart, std::nullopt); !r) return base::fail(r.error());
      inRun = false;
    }
  }
  if (inRun) {
    if (auto r = close(runStart, toMs); !r) return base::fail(r.error());
  }
  return out;
}

}  // namespace kestrane::store
