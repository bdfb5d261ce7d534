// The small charts under a status page's machine and group lines, drawn on the server as
// inline SVG because public pages carry no chart script. A chart reads a day of series, so
// each drawing is kept five minutes in the status cache and shared by every page and
// rendering that shows the same chart over the same machines in the same order.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "platform/template/template.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/result_series.hpp"
#include "store/results/sample_readers.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

namespace {

using namespace std::chrono;

// Turns the stored samples of a set of machines into line charts. chartsFor probes which catalogue
// keys have a source worth drawing, and lineChart draws one of them: it collects the values of all
// the machines into shared 15-minute buckets, and drawLine reduces each bucket to one point.
// Finished drawings sit in status.charts, which is touched only under status.mu. A failed store
// read counts as no data, so the worst outcome is an empty string instead of a chart.
constexpr std::int64_t kBucketMs = 900'000;
constexpr std::int64_t kHourStepMs = 3'600'000;
constexpr auto kChartFresh = minutes(5);
// Used both as the key handed to store::Walks and as the object name looked up in a sample's extra
// data, so the two change together.
constexpr std::string_view kDNSKey = "bind";

// A new key needs a probe in chartsFor to be offered and a branch in lineChart for its data;
// without that branch it is drawn from the host targets' totals.
const publicChart kCatalogue[] = {
    {"response", "Typical response time of the sites, last 24 hours",
     "typical response time of the sites, last 24 hours", &msUnit},
    {"rtt", "Network round trip to the machines (ping), last 24 hours",
     "network round trip, last 24 hours", &msUnit},
    {"dns", "DNS queries answered per second, last 24 hours",
     "DNS queries per second, last 24 hours", &rateUnit},
};

std::int64_t millis_of(base::Time t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// A failed read comes back as an empty list, so callers cannot tell it from a machine without
// monitors.
std::vector<store::Monitor> monitors_where(store::Store& st, const store::MonitorFilter& f) {
  auto list = store::Monitors(st, store::Global(), f);
  return list ? std::move(*list) : std::vector<store::Monitor>{};
}

std::vector<store::Monitor> site_monitors_on(store::Store& st, std::int64_t machine) {
  store::MonitorFilter f;
  f.SitesOn = machine;
  return monitors_where(st, f);
}

std::vector<store::Monitor> own_monitors(store::Store& st, std::int64_t machine) {
  store::MonitorFilter f;
  f.Host = machine;
  return monitors_where(st, f);
}

// A target that cannot be read counts as not a ping target.
bool pings(store::Store& st, std::int64_t target) {
  auto t = store::TargetByID(st, store::Global(), target);
  return t && t->Kind == "ping";
}

// The query counter of a sample's extra data: its "bind" object's "queries" number, whole.
std::optional<std::int64_t> query_counter(std::string_view extra) {
  if (extra.empty() || base::json_depth(extra) >= base::kMaxJSONDepth) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is no object and so
  // ends at the next check.
  const nlohmann::json doc = nlohmann::json::parse(extra, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto bind = doc.find(kDNSKey);
  if (bind == doc.end() || !bind->is_object()) return std::nullopt;
  const auto q = bind->find("queries");
  if (q == bind->end() || !q->is_number()) return std::nullopt;
  const double v = q->get<double>();
  // The bound stays just under the 64-bit limit of about 9.22e18, because casting a double outside
  // the range, or a NaN, is undefined. The cast drops any fraction.
  if (!std::isfinite(v) || std::fabs(v) > 9e18) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The machine's DNS answer rates: each readable sample against the readable one before it; a
// counter that went down starts a new baseline.
void add_dns_rates(store::Store& st, std::int64_t machine, base::Time from, base::Time to,
                   chartBuckets& buckets) {
  auto walks = store::Walks(base::Context::background(), st, store::Global(), machine, from, to,
                            kBucketMs, 1, kDNSKey);
  if (!walks) return;
  std::optional<std::pair<base::Time, std::int64_t>> prev;
  for (const store::Sample& s : *walks) {
    const auto counter = query_counter(s.Extra);
    if (!counter) continue;
    // An equal counter is a true rate of zero and is kept. The time test rules out a division by
    // zero. For example, 1,000 then 10,000 queries taken 900 seconds apart give 9,000 / 900 = 10
    // per second, filed under the later sample's bucket.
    if (prev && *counter >= prev->second && s.TS > prev->first) {
      const double secs = duration<double>(s.TS - prev->first).count();
      buckets[chartBucket(s.TS)].push_back(static_cast<double>(*counter - prev->second) / secs);
    }
    // Moves on even when no rate was filed: counters 5,000, 20, 920 at 900-second steps give
    // nothing for the drop, then 1 per second.
    prev = std::pair{s.TS, *counter};
  }
}

// The site availability targets a response chart of one machine averages, each once.
std::vector<std::int64_t> site_timed_targets(store::Store& st, std::int64_t machine) {
  std::vector<std::int64_t> out;
  for (const store::Monitor& m : site_monitors_on(st, machine)) {
    if (!m.Enabled || m.Site == 0 || m.Source != "preset:http") continue;
    if (std::find(out.begin(), out.end(), m.Target) == out.end()) out.push_back(m.Target);
  }
  return out;
}

void add_timings(store::Store& st, std::string_view key, std::int64_t machine,
                 std::span<const std::int64_t> targets, base::Time from, base::Time to,
                 chartBuckets& buckets) {
  if (targets.empty()) return;
  auto points = store::AverageSeries(base::Context::background(), st, store::Global(), machine,
                                     targets, from, to, kBucketMs);
  if (!points) return;
  for (const store::AveragePoint& p : *points) {
    const double v = key == "response" ? p.Median : p.Total;
    // A zero timing creates no bucket, so it leaves no point instead of pulling the line down to
    // the axis.
    if (v > 0) buckets[chartBucket(p.TS)].push_back(v);
  }
}

std::string chart_key(std::string_view key, std::span<const std::int64_t> machines) {
  std::string out(key);
  out += ':';
  // The comma after each id keeps lists apart: machines 1 and 23 give "1,23,", machines 12 and 3
  // give "12,3,".
  for (const std::int64_t m : machines) out += std::to_string(m) + ",";
  return out;
}

}  // namespace

std::span<const publicChart> publicCharts() { return kCatalogue; }

// The result points into the static catalogue, so it stays valid for the life of the program; an
// unknown key gives null.
const publicChart* chartByID(std::string_view key) {
  for (const publicChart& c : kCatalogue) {
    if (c.Key == key) return &c;
  }
  return nullptr;
}

std::int64_t chartBucket(base::Time t) {
  const std::int64_t ms = millis_of(t);
  // Integer division cuts a time down to the start of its bucket: 1,000,000 ms becomes 900,000.
  return ms / kBucketMs * kBucketMs;
}

std::string msUnit(double ms) {
  if (ms >= 1000) return fmt::format("{:.1f} s", ms / 1000);
  // Rounding first sends halves upward, so 2.5 prints as "3 ms"; the format alone would round it
  // to the even 2.
  return fmt::format("{:.0f} ms", std::round(ms));
}

std::string rateUnit(double perSecond) {
  // Low rates keep one decimal, so 0.4 per second does not read as zero.
  if (perSecond >= 100) return fmt::format("{:.0f}/s", perSecond);
  return fmt::format("{:.1f}/s", perSecond);
}

std::string drawLine(const chartBuckets& buckets, base::Time from, base::Time to,
                     std::string_view label, std::string (*value)(double), bool sum) {
  // The time check also keeps the span positive, which the x positions are divided by.
  if (buckets.empty() || to <= from) return "";
  struct pt {
    std::int64_t t;
    double v;
  };
  std::vector<pt> points;  // the map keeps them in time order
  double max = 0;
  for (const auto& [t, values] : buckets) {
    if (values.empty()) continue;
    double v = 0;
    for (const double x : values) v += x;
    // With values 40 and 60 in a bucket, a sum chart plots 100 and the others plot the mean, 50.
    if (!sum) v /= static_cast<double>(values.size());
    points.push_back({t, v});
    if (points.size() == 1 || v > max) max = v;
  }
  // An all-zero series draws nothing; past this point the scale is above zero and safe to divide
  // by.
  if (points.empty() || max <= 0) return "";
  const double top = max * 1.15;
  const double t0 = static_cast<double>(millis_of(from));
  const double span = static_cast<double>(millis_of(to)) - t0;
  // SVG y grows downward: zero sits on the axis at 74 and the top of the scale at 6. With 15%
  // headroom the maximum lands at 74 - 68 / 1.15, about 14.9.
  const auto y_of = [top](double v) { return 74 - v / top * 68; };
  std::string path;
  for (const pt& p : points) {
    // The window runs from x 44 to 594. A bucket's start can precede the window: seven minutes
    // early in a 24-hour chart gives 41.3.
    const double x = 44 + 550 * (static_cast<double>(p.t) - t0) / span;
    // Buckets without values are simply absent, so the line runs straight across a gap.
    path += path.empty() ? "M" : " L";
    path += fmt::format("{:.1f} {:.1f}", x, y_of(p.v));
  }
  const double ymax = y_of(max);
  std::string svg = fmt::format(
      "<svg class=\"pubchart\" viewBox=\"0 0 {:.0f} {:.0f}\" preserveAspectRatio=\"none\" "
      "role=\"img\" aria-label=\"{}\">",
      600.0, 90.0, platform::tmpl::escape_html(label));
  svg +=
      fmt::format("<line class=\"axis\" x1=\"{:.0f}\" x2=\"{:.0f}\" y1=\"{:.1f}\" y2=\"{:.1f}\"/>",
                  44.0, 600.0, 74.0, 74.0);
  svg +=
      fmt::format("<line class=\"grid\" x1=\"{:.0f}\" x2=\"{:.0f}\" y1=\"{:.1f}\" y2=\"{:.1f}\"/>",
                  44.0, 600.0, ymax, ymax);
  svg += fmt::format("<text x=\"2\" y=\"{:.1f}\">{}</text><text x=\"2\" y=\"{:.1f}\">0</text>",
                     ymax + 4, platform::tmpl::escape_html(value(max)), 74.0);
  svg += fmt::format(
      "<text x=\"{:.0f}\" y=\"{:.0f}\">{}</text><text x=\"{:.0f}\" y=\"{:.0f}\" "
      "text-anchor=\"end\">{}</text>",
      44.0, 87.0, hourLabel(from), 598.0, 87.0, hourLabel(to));
  svg += fmt::format("<path class=\"line\" d=\"{}\"/></svg>", path);
  return svg;
}

std::vector<std::string> UI::chartsFor(std::span<const std::int64_t> machines, base::Time now) {
  // Each probe stops at the first machine that satisfies it. The keys come out in catalogue order,
  // whatever the order of the machines.
  bool response = false, rtt = false, dns = false;
  for (const std::int64_t m : machines) {
    if (!response) response = !site_monitors_on(st_, m).empty();
    if (!rtt) {
      for (const store::Monitor& mon : own_monitors(st_, m)) {
        if (pings(st_, mon.Target)) {
          rtt = true;
          break;
        }
      }
    }
    if (!dns) {
      // Only the presence of a recent sample matters here, so a short window with a coarse step is
      // enough.
      auto walks = store::Walks(base::Context::background(), st_, store::Global(), m,
                                now - hours(3), now, kHourStepMs, 1, kDNSKey);
      dns = walks && !walks->empty();
    }
  }
  std::vector<std::string> out;
  if (response) out.emplace_back("response");
  if (rtt) out.emplace_back("rtt");
  if (dns) out.emplace_back("dns");
  return out;
}

std::string UI::lineChart(std::string_view key, std::span<const std::int64_t> machines,
                          base::Time now) {
  const publicChart* row = chartByID(key);
  if (!row || machines.empty()) return "";
  const std::string ck = chart_key(key, machines);
  {
    // The lock ends with this block so that the store reads below run without it. Two requests
    // that miss together both draw, and the later one's result stays.
    std::lock_guard lock(status.mu);
    const auto hit = status.charts.find(ck);
    if (hit != status.charts.end() && now < hit->second.until) return markChart(hit->second.svg);
  }
  const base::Time from = now - hours(24);
  chartBuckets buckets;
  for (const std::int64_t m : machines) {
    if (key == "dns") {
      add_dns_rates(st_, m, from, now, buckets);
    } else {
      std::vector<std::int64_t> targets;
      if (key == "response") {
        targets = site_timed_targets(st_, m);
      } else {
        for (const std::int64_t t : hostTargets(m)) {
          if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
        }
      }
      add_timings(st_, key, m, targets, from, now, buckets);
    }
  }
  // Query rates of several machines add up, 30/s and 50/s making 80/s, while times are averaged.
  std::string svg = drawLine(buckets, from, now, row->Label, row->Value, key == "dns");
  std::lock_guard lock(status.mu);
  // An empty drawing is kept too, which spares a machine without data from being read again on
  // each view.
  status.charts[ck] = cachedChart{svg, now + kChartFresh};
  return markChart(svg);
}

// The mark is added on the way out and never stored. An empty drawing stays empty, so callers can
// still test for it.
std::string UI::markChart(const std::string& svg) const {
  return svg.empty() ? svg : chartMark_ + svg;
}

}  // namespace kestrane::ui
