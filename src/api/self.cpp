// GET /self: what the monitoring service costs itself and how it is doing: the newest readings
// of its two core checks (the process and the storage it runs on), the scheduler's counters,
// the engine's start, and the readings' numbers bucketed over the chart window. Reserved to
// administrators; a missing core check or a failed read only leaves its keys out. The newest
// reading is the engine's when the store holds none as new: a state directory that refuses
// writes must not leave the service saying "ok" on figures from before it filled up.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/chart.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/result_series.hpp"
#include "store/results/results.hpp"

namespace kestrane::api {

namespace {

constexpr std::string_view kProcessSource = "preset:core:self";
constexpr std::string_view kStorageSource = "preset:core:storage";

// The process reading's series fields, in the order the console charts them.
constexpr std::string_view kProcessFields[] = {
    "cpu_permille", "cpu_share", "rss",   "mem_share", "heap_alloc",  "heap_sys",
    "goroutines",   "threads",   "fds",   "fd_share",  "gc_pause_ms", "slide_ms",
    "skipped",      "postponed", "queue", "db_bytes",
};
constexpr std::string_view kStorageFields[] = {"free_bytes", "total_bytes", "free_ratio",
                                               "write_ms", "bytes"};

// A key of "kinds", "files" or "fleet" that may become part of a field path.
bool chartableKey(std::string_view k) {
  if (k.empty() || k == "_") return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
}

// The extra as a JSON object; an empty object when it has none or it is no readable object.
JSON readingObject(const std::string& extra) {
  if (extra.empty() || base::json_depth(extra) > base::kMaxJSONDepth) return JSON::object();
  JSON v = JSON::parse(extra, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return JSON::object();
  return v;
}

// The process fields: the base ones, then those the reading's nested objects name.
std::vector<std::string> processFields(const JSON& now) {
  std::vector<std::string> out(std::begin(kProcessFields), std::end(kProcessFields));
  auto members = [&](std::string_view key) -> const JSON* {
    auto it = now.find(key);
    return it != now.end() && it->is_object() ? &*it : nullptr;
  };
  if (const JSON* kinds = members("kinds")) {
    for (const auto& [k, v] : kinds->items()) {
      if (!chartableKey(k)) continue;
      out.push_back("kinds." + k + ".wall_ms");
      out.push_back("kinds." + k + ".runs");
    }
  }
  if (const JSON* files = members("files")) {
    for (const auto& [k, v] : files->items()) {
      if (chartableKey(k)) out.push_back("files." + k);
    }
  }
  if (const JSON* fleet = members("fleet")) {
    for (const auto& [k, v] : fleet->items()) {
      if (!chartableKey(k)) continue;
      if (!v.is_object()) {
        out.push_back("fleet." + k);
        continue;
      }
      for (const auto& [sub, x] : v.items()) {
        if (chartableKey(sub)) out.push_back("fleet." + k + "." + sub);
      }
    }
  }
  return out;
}

JSON extraList(const std::vector<store::ExtraPoint>& points) {
  JSON list = JSON::array();
  for (const store::ExtraPoint& p : points) list.push_back(store::to_json(p));
  return list;
}

// The target of the actor's first live monitor (by name, then id) with that source whose
// target can be read; id 0 when none.
store::Target selfTarget(store::Store& st, const Actor& a, std::string_view source) {
  auto mons = store::Monitors(st, a.Scope, store::MonitorFilter{});
  if (!mons) return {};
  for (const store::Monitor& m : *mons) {
    if (m.Source != source) continue;
    if (auto t = store::TargetByID(st, a.Scope, m.Target)) return *t;
  }
  return {};
}

// The newer of the stored newest result and the one the engine settled last.
std::optional<checks::Result> newest(std::optional<checks::Result> stored,
                                     std::optional<checks::Result> live) {
  if (!live) return stored;
  if (!stored || live->TS >= stored->TS) return live;
  return stored;
}

}  // namespace

void Server::self(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!a.Scope.IsGlobal()) {
    fail(w, base::Error::NotFound());
    return;
  }
  const base::Context& ctx = r.context();
  const chartWindow win = window(r);
  const std::int64_t bucket = bucketMs(r, win.from, win.to);
  JSON out;
  putWindow(out, win);
  out["bucket"] = bucket;
  out["scheduler"] = schedulerJSON(eng_.SchedulerStats());
  out["started"] = base::json_time(eng_.Started());

  const base::Time from = lookBackFrom(win.from, win.to);
  const base::Time to = readEnd(win.to);
  const base::Time at = now();
  auto series = [&](std::int64_t target, const std::vector<std::string>& fields, const char* key) {
    auto points = store::ExtraSeries(ctx, st_, a.Scope, target, fields, from, to, bucket);
    if (points) out[key] = extraList(*points);
  };

  if (const store::Target p = selfTarget(st_, a, kProcessSource); p.ID != 0) {
    out["target"] = p.ID;
    if (auto last =
            newest(lastOne(store::LastResults(st_, a.Scope, p.ID, at)), eng_.OwnResult(p.ID))) {
      const JSON reading = readingObject(last->Extra);
      out["now"] = reading;
      out["status"] = last->Status;
      out["error"] = last->Error;
      for (const char* key : {"kinds", "files", "fleet"}) {
        out[key] = reading.contains(key) ? reading[key] : JSON(nullptr);
      }
      series(p.ID, processFields(reading), "series");
    }
  }

  if (const store::Target q = selfTarget(st_, a, kStorageSource); q.ID != 0) {
    out["storage_target"] = q.ID;
    if (auto last =
            newest(lastOne(store::LastResults(st_, a.Scope, q.ID, at)), eng_.OwnResult(q.ID))) {
      out["storage_now"] = readingObject(last->Extra);
      out["storage_status"] = last->Status;
      out["storage_error"] = last->Error;
    }
    series(q.ID, std::vector<std::string>(std::begin(kStorageFields), std::end(kStorageFields)),
           "storage_series");
  }
  if (ctx.done()) return;
  json(w, 200, out);
}

}  // namespace kestrane::api
