// The walk and reading builders: each input is parsed once, each series kept in one map.
#include "api/walk_series.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "api/chart.hpp"
#include "base/json.hpp"

namespace kestrane::api {

namespace {

using SeriesDoc = nlohmann::json;

constexpr std::int64_t kSmallVolume = 1'073'741'824;  // 1 GiB
constexpr std::int64_t kSmallVolumeShown = 80;        // percent full from which it is shown
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// The walk's JSON; nothing when it is empty, too deep or not JSON.
std::optional<SeriesDoc> walkDoc(const std::string& text) {
  if (text.empty() || base::json_depth(text) > base::kMaxJSONDepth) return std::nullopt;
  SeriesDoc d = SeriesDoc::parse(text, nullptr, false);
  if (d.is_discarded()) return std::nullopt;
  return d;
}

// The member key of an object, or nothing.
const SeriesDoc* member(const SeriesDoc& d, std::string_view key) {
  if (!d.is_object()) return nullptr;
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

// A JSON number as int64: integers as they are (held to the type's range), fractions
// truncated; anything else is no number.
std::optional<std::int64_t> wholeOf(const SeriesDoc& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double f = v.get<double>();
    if (std::isnan(f)) return std::nullopt;
    if (f >= 9.2e18) return kInt64Max;
    if (f <= -9.2e18) return kInt64Min;
    return static_cast<std::int64_t>(f);
  }
  return std::nullopt;
}

std::int64_t memberWhole(const SeriesDoc& d, std::string_view key) {
  const SeriesDoc* v = member(d, key);
  if (v == nullptr) return 0;
  return wholeOf(*v).value_or(0);
}

std::int64_t addHeld(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kInt64Max : kInt64Min;
  return out;
}

// a × 100 / b (b > 0) without overflow, held to int64.
std::int64_t percentOf(std::int64_t a, std::int64_t b) {
  std::int64_t scaled = 0;
  if (!__builtin_mul_overflow(a, 100, &scaled)) return scaled / b;
  // Only figures beyond any real volume get here; a near answer is enough for them.
  const long double q = static_cast<long double>(a) * 100 / static_cast<long double>(b);
  if (q >= 9.2e18L) return kInt64Max;
  if (q <= -9.2e18L) return kInt64Min;
  return static_cast<std::int64_t>(q);
}

std::int64_t msOf(base::Time t) { return std::max<std::int64_t>(0, base::to_millis(t)); }

// The bucket middle; a width below 1 ms (no caller's) is read as 1 ms.
std::int64_t middleOf(std::int64_t ms, std::int64_t b) {
  return bucketMiddle(ms, std::max<std::int64_t>(b, 1));
}

JSON countPoint(std::int64_t t, std::int64_t c) { return JSON{{"t", t}, {"c", c}}; }

// One counter walk: its time in ms and its counters.
struct reading {
  std::int64_t t = 0;
  std::map<std::string, std::int64_t> v;
};

// Per counter and bucket: the summed increase and the seconds it took.
struct cell {
  std::int64_t n = 0;
  double secs = 0;
};

// A firewall walk's counters: every member an integer, at least one; else nothing.
std::optional<reading> counterReading(const store::Sample& s, std::string_view key) {
  auto d = walkDoc(s.Extra);
  if (!d || !d->is_object()) return std::nullopt;
  const SeriesDoc* obj = member(*d, key);
  if (obj == nullptr || !obj->is_object() || obj->empty()) return std::nullopt;
  reading r{msOf(s.TS), {}};
  for (const auto& [name, v] : obj->items()) {
    if (!v.is_number_integer()) return std::nullopt;
    r.v[name] = *wholeOf(v);
  }
  return r;
}

// Per account key and bucket start.
struct uPoint {
  std::int64_t cpu = 0;
  std::int64_t hi = 0;
  std::int64_t rss = 0;
  std::int64_t n = 0;
  void add(std::int64_t c, std::int64_t mem) {
    cpu = addHeld(cpu, c);
    hi = std::max(hi, c);
    rss = std::max(rss, mem);
    ++n;
  }
};

std::vector<outPoint> outPoints(const std::map<std::int64_t, uPoint>& cells, std::int64_t b) {
  std::vector<outPoint> out;
  out.reserve(cells.size());
  for (const auto& [s, u] : cells) {
    const std::int64_t avg = u.cpu / u.n;
    out.push_back({s + b / 2, avg, u.hi > avg ? u.hi : 0, u.rss, u.cpu, u.n});
  }
  return out;
}

// --- holding a block to its bytes ---

// The characters of an integer in decimal.
std::size_t digitsOf(std::int64_t v) {
  std::size_t n = v < 0 ? 2 : 1;
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// A text's bytes as a JSON string: never fewer than the answer's writer gives it.
std::size_t textBytes(std::string_view s) { return base::json_string(s).size(); }

// The middle of the bucket of width w that holds the point time t (itself the middle of a
// narrower bucket whose width divides w, so the point stays in its own bucket).
std::int64_t widened(std::int64_t t, std::int64_t w) {
  return bucketMiddle(std::max<std::int64_t>(t, 0), w);
}

// One line of a volume, sensor or core block before it is written: its name, its figure (a
// volume's total, a sensor's peak) and its points (the time, then one or two values).
struct rawLine {
  std::string name;
  std::int64_t figure = 0;
  std::vector<std::array<std::int64_t, 3>> pts;
};

// The line with one point per bucket of width w, the first of each, at the bucket's middle.
rawLine thinned(const rawLine& l, std::int64_t w) {
  rawLine out{l.name, l.figure, {}};
  std::set<std::int64_t> seen;
  for (const auto& p : l.pts) {
    const std::int64_t t = widened(p[0], w);
    if (seen.insert(t).second) out.pts.push_back({t, p[1], p[2]});
  }
  return out;
}

// What a block's line costs in the answer, and what each of its points adds.
struct lineCost {
  std::size_t (*head)(const rawLine&);
  std::size_t (*point)(const std::array<std::int64_t, 3>&);
};

std::size_t bytesOf(const std::vector<rawLine>& lines, const lineCost& cost) {
  std::size_t n = 2;
  for (const rawLine& l : lines) {
    n += cost.head(l) + 1;
    for (const auto& p : l.pts) n += cost.point(p);
  }
  return n;
}

// The lines held to budget bytes: at the asked bucket b when they fit, else thinned to the
// narrowest bucket b × 2^k at which they do, and at one bucket over everything they hold the
// last lines are left out until the rest fits.
void holdLines(std::vector<rawLine>& lines, std::int64_t b, std::size_t budget,
               const lineCost& cost) {
  if (bytesOf(lines, cost) <= budget) return;
  std::int64_t last = 0;
  for (const rawLine& l : lines) {
    for (const auto& p : l.pts) last = std::max(last, p[0]);
  }
  std::vector<rawLine> held;
  for (std::int64_t w = std::max<std::int64_t>(b, 1);;) {
    // Past the last point's time every point shares the first bucket: no wider one helps.
    const bool widest = w > last || w > std::numeric_limits<std::int64_t>::max() / 2;
    if (!widest) w *= 2;
    held.clear();
    for (const rawLine& l : lines) held.push_back(thinned(l, w));
    if (widest || bytesOf(held, cost) <= budget) break;
  }
  std::size_t n = 2;
  std::size_t keep = 0;
  for (; keep < held.size(); ++keep) {
    std::size_t line = cost.head(held[keep]) + 1;
    for (const auto& p : held[keep].pts) line += cost.point(p);
    if (n + line > budget) break;
    n += line;
  }
  held.resize(keep);
  lines = std::move(held);
}

// {"c":C,"t":T}, and the comma before the next.
std::size_t countPointBytes(const std::array<std::int64_t, 3>& p) {
  return 12 + digitsOf(p[0]) + digitsOf(p[1]);
}

// The readings of one check kind: series by first appearance, each with its points.
struct readingSet {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> pts;
  std::set<std::string> alwaysShown;
  void add(const std::string& name, std::int64_t t, double v, bool always) {
    auto [it, fresh] = pts.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.emplace_back(t, v);
    if (always) alwaysShown.insert(name);
  }
};

double numberOf(const SeriesDoc& d, std::string_view key) {
  const SeriesDoc* v = member(d, key);
  if (v == nullptr || !v->is_number()) return 0;
  return v->get<double>();
}

std::string textAt(const SeriesDoc& d, std::string_view key) {
  const SeriesDoc* v = member(d, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

void readResult(std::string_view kind, const SeriesDoc& d, std::int64_t t, readingSet& set) {
  auto list = [&](std::string_view key) -> const SeriesDoc* {
    const SeriesDoc* l = member(d, key);
    return l != nullptr && l->is_array() ? l : nullptr;
  };
  if (kind == "disk") {
    if (const SeriesDoc* vols = list("volumes")) {
      for (const SeriesDoc& v : *vols) {
        if (!v.is_object()) continue;
        const std::int64_t total = memberWhole(v, "total");
        const double pct = total <= 0 ? 0
                                      : static_cast<double>(memberWhole(v, "used")) * 100 /
                                            static_cast<double>(total);
        set.add(textAt(v, "path"), t, pct, true);
      }
    }
  } else if (kind == "raid") {
    if (const SeriesDoc* arrays = list("arrays")) {
      for (const SeriesDoc& a : *arrays) {
        if (!a.is_object()) continue;
        const std::string name = textAt(a, "name");
        set.add(name + " devices", t, static_cast<double>(memberWhole(a, "active")), false);
        set.add(name + " rebuilding %", t, numberOf(a, "progress"), false);
      }
    }
  } else if (kind == "temp") {
    const SeriesDoc* sensors = member(d, "sensors");
    if (sensors != nullptr && sensors->is_object()) {
      // A plain JSON object keeps its members in name order.
      for (const auto& [name, v] : sensors->items()) {
        set.add(name, t, static_cast<double>(wholeOf(v).value_or(0)), true);
      }
    }
  } else if (kind == "smart") {
    if (const SeriesDoc* disks = list("disks")) {
      for (const SeriesDoc& k : *disks) {
        if (!k.is_object()) continue;
        const std::string name = textAt(k, "name");
        set.add(name + " reallocated", t, static_cast<double>(memberWhole(k, "reallocs")), false);
        set.add(name + " waiting", t, static_cast<double>(memberWhole(k, "pending")), false);
        set.add(name + " media errors", t, static_cast<double>(memberWhole(k, "errors")), false);
      }
    }
  } else if (kind == "uptime") {
    if (member(d, "days") != nullptr) {
      set.add("up", t, static_cast<double>(memberWhole(d, "days")), false);
    }
  }
}

}  // namespace

std::string userKey(std::string_view name, std::int64_t uid) {
  if (name.starts_with("container:")) return std::string(name);
  return "uid:" + std::to_string(uid);
}

userSet userSeries(const std::vector<store::Sample>& walks, std::int64_t bucketMs,
                   const siteUserMap& siteUsers) {
  const std::int64_t b = std::max<std::int64_t>(bucketMs, 1);
  std::map<std::string, std::map<std::int64_t, uPoint>> cells;
  std::map<std::string, std::int64_t> cpuTotal;
  std::map<std::string, std::string> names;
  std::map<std::int64_t, uPoint> total;
  for (const store::Sample& w : walks) {
    auto d = walkDoc(w.Extra);
    if (!d) continue;
    const SeriesDoc* users = member(*d, "users");
    if (users == nullptr || !users->is_array() || users->empty()) continue;
    const std::int64_t s = msOf(w.TS) / b * b;
    std::int64_t walkCPU = 0;
    std::int64_t walkMem = 0;
    for (const SeriesDoc& u : *users) {
      if (!u.is_object()) continue;
      const std::string name = textAt(u, "name");
      const std::string key = userKey(name, memberWhole(u, "uid"));
      const std::int64_t cpu = memberWhole(u, "cpu");
      const std::int64_t mem = memberWhole(u, "mem");
      const std::int64_t memory = mem != 0 ? mem : memberWhole(u, "rss");
      cells[key][s].add(cpu, memory);
      cpuTotal[key] = addHeld(cpuTotal[key], cpu);
      names[key] = name;
      walkCPU = addHeld(walkCPU, cpu);
      walkMem = addHeld(walkMem, memory);
    }
    total[s].add(walkCPU, walkMem);
  }

  std::vector<std::string> keys;
  keys.reserve(cells.size());
  for (const auto& [key, _] : cells) keys.push_back(key);
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& x, const std::string& y) {
    return cpuTotal[x] > cpuTotal[y];
  });

  userSet out;
  for (const std::string& key : keys) {
    userLine line{names[key], outPoints(cells[key], b), {}};
    if (auto it = siteUsers.find(line.user); it != siteUsers.end()) line.sites = it->second;
    out.series.push_back(std::move(line));
  }
  if (!total.empty()) {
    out.total = userLine{"all users", outPoints(total, b), {}};
    for (const auto& [s, _] : total) out.starts.push_back(s);
  }
  return out;
}

namespace {

// {"cpu":C,"cpu_max":M,"rss":R,"t":T} ("cpu_max" only when set), and the comma after it.
std::size_t userPointBytes(const outPoint& p) {
  return 21 + digitsOf(p.cpu) + digitsOf(p.rss) + digitsOf(p.t) +
         (p.cpuMax != 0 ? 11 + digitsOf(p.cpuMax) : 0);
}

// {"user":U,"pts":[…],"sites":[…]} without its points, and the comma after it.
std::size_t userHeadBytes(const userLine& l) {
  std::size_t n = 19 + textBytes(l.user);
  if (!l.sites.empty()) n += 9 + base::json_strings(l.sites).size();
  return n;
}

std::size_t userLineBytes(const userLine& l) {
  std::size_t n = userHeadBytes(l);
  for (const outPoint& p : l.pts) n += userPointBytes(p);
  return n;
}

// The line's points merged into buckets of width w: the readings' mean, their peak and the
// highest memory figure, as if they had been read at that width.
userLine mergedLine(const userLine& l, std::int64_t w) {
  std::map<std::int64_t, uPoint> cells;
  for (const outPoint& p : l.pts) {
    uPoint& u = cells[widened(p.t, w) - w / 2];
    u.cpu = addHeld(u.cpu, p.n > 0 ? p.sum : p.cpu);
    u.hi = std::max(u.hi, std::max(p.cpu, p.cpuMax));
    u.rss = std::max(u.rss, p.rss);
    u.n = addHeld(u.n, std::max<std::int64_t>(p.n, 1));
  }
  return userLine{l.user, outPoints(cells, w), l.sites};
}

}  // namespace

void holdUsers(userSet& set, std::int64_t bucketMs, std::size_t budget) {
  auto bytes = [](const std::vector<userLine>& lines) {
    std::size_t n = 2;
    for (const userLine& l : lines) n += userLineBytes(l);
    return n;
  };
  if (bytes(set.series) <= budget) return;
  std::int64_t last = 0;
  for (const userLine& l : set.series) {
    for (const outPoint& p : l.pts) last = std::max(last, p.t);
  }
  std::vector<userLine> held;
  std::int64_t w = std::max<std::int64_t>(bucketMs, 1);
  for (;;) {
    const bool widest = w > last || w > std::numeric_limits<std::int64_t>::max() / 2;
    if (!widest) w *= 2;
    held.clear();
    for (const userLine& l : set.series) held.push_back(mergedLine(l, w));
    if (widest || bytes(held) <= budget) break;
  }
  // Still too much at one bucket: the least busy accounts (the last ones) are left out.
  std::size_t n = 2;
  std::size_t keep = 0;
  for (; keep < held.size() && n + userLineBytes(held[keep]) <= budget; ++keep) {
    n += userLineBytes(held[keep]);
  }
  held.resize(keep);
  set.series = std::move(held);
  if (set.total) {
    set.total = mergedLine(*set.total, w);
    set.starts.clear();
    for (const outPoint& p : set.total->pts) set.starts.push_back(p.t - w / 2);
  }
}

std::vector<outPoint> fillIdle(std::vector<outPoint> pts, const std::vector<std::int64_t>& starts,
                               std::int64_t bucketMs) {
  std::set<std::int64_t> held;
  for (const outPoint& p : pts) held.insert(p.t);
  for (const std::int64_t s : starts) {
    const std::int64_t t = s + bucketMs / 2;
    if (held.insert(t).second) pts.push_back({t, 0, 0, 0});
  }
  std::stable_sort(pts.begin(), pts.end(),
                   [](const outPoint& x, const outPoint& y) { return x.t < y.t; });
  return pts;
}

std::optional<JSON> siteAccounts(const std::vector<userLine>& series, std::string_view own,
                                 const siteUserMap& siteUsers,
                                 const std::vector<std::int64_t>& starts, std::int64_t bucketMs) {
  struct at {
    std::int64_t cpu = 0, rss = 0, k = 0;
  };
  std::map<std::int64_t, at> byTime;
  std::int64_t counted = 0;
  for (const userLine& line : series) {
    if (line.user == own) continue;
    auto it = siteUsers.find(line.user);
    if (it == siteUsers.end() || it->second.empty()) continue;
    ++counted;
    for (const outPoint& p : fillIdle(line.pts, starts, bucketMs)) {
      at& a = byTime[p.t];
      a.cpu = addHeld(a.cpu, p.cpu);
      a.rss = addHeld(a.rss, p.rss);
      ++a.k;
    }
  }
  if (counted == 0 || byTime.empty()) return std::nullopt;
  JSON pts = JSON::array();
  for (const auto& [t, a] : byTime) {
    pts.push_back({{"t", t}, {"cpu", a.cpu / a.k}, {"rss", a.rss / a.k}});
  }
  return JSON{{"user", "the machine's other sites"}, {"n", counted}, {"pts", std::move(pts)}};
}

JSON to_json(const userLine& line) {
  JSON pts = JSON::array();
  for (const outPoint& p : line.pts) {
    JSON o{{"t", p.t}, {"cpu", p.cpu}};
    if (p.cpuMax != 0) o["cpu_max"] = p.cpuMax;
    o["rss"] = p.rss;
    pts.push_back(std::move(o));
  }
  JSON out{{"user", line.user}, {"pts", std::move(pts)}};
  if (!line.sites.empty()) out["sites"] = line.sites;
  return out;
}

JSON mountSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                 std::size_t budget) {
  std::vector<std::string> order;
  std::map<std::string, rawLine> vols;
  for (const store::Sample& s : samples) {
    auto d = walkDoc(s.Extra);
    if (!d) continue;
    const SeriesDoc* mounts = member(*d, "mounts");
    if (mounts == nullptr || !mounts->is_array()) continue;
    const std::int64_t t = middleOf(msOf(s.TS), bucketMs);
    for (const SeriesDoc& m : *mounts) {
      if (!m.is_object()) continue;
      const std::int64_t total = memberWhole(m, "total");
      if (total <= 0) continue;
      const std::int64_t used = memberWhole(m, "used");
      const std::int64_t pct = percentOf(used, total);
      // A small volume (a boot partition, a tmpfs) is only worth a chart while it fills up.
      if (total < kSmallVolume && pct < kSmallVolumeShown) continue;
      const std::string path = textAt(m, "path");
      auto [it, fresh] = vols.try_emplace(path);
      if (fresh) {
        order.push_back(path);
        it->second.name = path;
      }
      it->second.figure = total;
      it->second.pts.push_back({t, used, pct});
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](const std::string& x, const std::string& y) {
    return vols[x].figure > vols[y].figure;
  });
  std::vector<rawLine> lines;
  lines.reserve(order.size());
  for (const std::string& p : order) lines.push_back(std::move(vols[p]));
  // {"path":P,"pts":[…],"total":T} and {"pct":P,"t":T,"used":U}, each with its comma.
  holdLines(lines, bucketMs, budget,
            {[](const rawLine& l) { return 27 + textBytes(l.name) + digitsOf(l.figure); },
             [](const std::array<std::int64_t, 3>& p) {
               return 22 + digitsOf(p[0]) + digitsOf(p[1]) + digitsOf(p[2]);
             }});
  JSON out = JSON::array();
  for (const rawLine& l : lines) {
    JSON pts = JSON::array();
    for (const auto& p : l.pts) pts.push_back({{"t", p[0]}, {"used", p[1]}, {"pct", p[2]}});
    out.push_back({{"path", l.name}, {"total", l.figure}, {"pts", std::move(pts)}});
  }
  return out;
}

JSON tempSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                std::size_t budget) {
  std::map<std::string, rawLine> sensors;
  for (const store::Sample& s : samples) {
    auto d = walkDoc(s.Extra);
    if (!d) continue;
    const SeriesDoc* temps = member(*d, "temps");
    if (temps == nullptr || !temps->is_object() || temps->empty()) continue;
    const std::int64_t t = middleOf(msOf(s.TS), bucketMs);
    for (const auto& [name, v] : temps->items()) {
      const std::int64_t c = wholeOf(v).value_or(0);
      if (c <= 0) continue;
      rawLine& x = sensors[name];
      x.figure = std::max(x.figure, c);
      x.pts.push_back({t, c, 0});
    }
  }
  std::vector<rawLine> lines;
  lines.reserve(sensors.size());
  for (auto& [name, x] : sensors) {
    x.name = name;
    lines.push_back(std::move(x));
  }
  // {"name":N,"peak":P,"pts":[…]}, with its comma.
  holdLines(lines, bucketMs, budget,
            {[](const rawLine& l) { return 26 + textBytes(l.name) + digitsOf(l.figure); },
             countPointBytes});
  JSON out = JSON::array();
  for (const rawLine& l : lines) {
    JSON pts = JSON::array();
    for (const auto& p : l.pts) pts.push_back(countPoint(p[0], p[1]));
    out.push_back({{"name", l.name}, {"peak", l.figure}, {"pts", std::move(pts)}});
  }
  return out;
}

JSON coreSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                std::size_t budget) {
  std::map<std::size_t, rawLine> cores;
  for (const store::Sample& s : samples) {
    auto d = walkDoc(s.Extra);
    if (!d) continue;
    const SeriesDoc* list = member(*d, "cores");
    if (list == nullptr || !list->is_array() || list->empty()) continue;
    const std::int64_t t = middleOf(msOf(s.TS), bucketMs);
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::int64_t mhz = wholeOf((*list)[i]).value_or(0);
      if (mhz <= 0) continue;
      cores[i].pts.push_back({t, mhz, 0});
    }
  }
  std::vector<rawLine> lines;
  lines.reserve(cores.size());
  for (auto& [i, x] : cores) {
    x.name = "cpu" + std::to_string(i);
    lines.push_back(std::move(x));
  }
  // {"name":N,"pts":[…]}, with its comma.
  holdLines(lines, bucketMs, budget,
            {[](const rawLine& l) { return 18 + textBytes(l.name); }, countPointBytes});
  JSON out = JSON::array();
  for (const rawLine& l : lines) {
    JSON pts = JSON::array();
    for (const auto& p : l.pts) pts.push_back(countPoint(p[0], p[1]));
    out.push_back({{"name", l.name}, {"pts", std::move(pts)}});
  }
  return out;
}

JSON counterRates(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                  std::string_view key) {
  std::vector<reading> rs;
  for (const store::Sample& s : samples) {
    if (auto r = counterReading(s, key)) rs.push_back(std::move(*r));
  }
  if (rs.size() < 2) return nullptr;
  std::map<std::string, std::map<std::int64_t, cell>> cells;
  for (std::size_t i = 1; i < rs.size(); ++i) {
    const reading& a = rs[i - 1];
    const reading& b = rs[i];
    const double dt = static_cast<double>(b.t - a.t) / 1000;
    if (dt <= 0) continue;
    const std::int64_t t = middleOf(b.t, bucketMs);
    for (const auto& [name, later] : b.v) {
      auto was = a.v.find(name);
      // A counter that went down was reset: the pair is a gap, never a negative rate.
      if (was == a.v.end() || later < was->second) continue;
      cell& c = cells[name][t];
      c.n = addHeld(c.n, addHeld(later, -was->second));
      c.secs += dt;
    }
  }
  JSON out = JSON::array();
  for (const auto& [name, byT] : cells) {
    JSON pts = JSON::array();
    for (const auto& [t, c] : byT) {
      pts.push_back({{"t", t}, {"n", c.n}, {"v", static_cast<double>(c.n) / c.secs}});
    }
    auto last = rs.back().v.find(name);
    out.push_back({{"name", name},
                   {"pts", std::move(pts)},
                   {"total", last == rs.back().v.end() ? 0 : last->second}});
  }
  return out;
}

std::optional<JSON> bindSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs) {
  std::vector<reading> rs;
  std::string version;
  std::int64_t zones = 0;
  std::int64_t boot = 0;
  for (const store::Sample& s : samples) {
    auto d = walkDoc(s.Extra);
    if (!d) continue;
    const SeriesDoc* bind = member(*d, "bind");
    if (bind == nullptr || !bind->is_object() || bind->empty()) continue;
    reading r{msOf(s.TS), {}};
    for (const auto& [name, v] : bind->items()) {
      if (name == "version") {
        if (v.is_string()) version = v.get<std::string>();
        continue;
      }
      const auto n = wholeOf(v);
      if (!n) continue;
      if (name == "boot") {
        boot = *n;
      } else if (name == "zones") {
        zones = *n;
      } else {
        r.v[name] = *n;
      }
    }
    rs.push_back(std::move(r));
  }
  if (rs.size() < 2) return std::nullopt;
  std::map<std::string, JSON> rates;
  for (std::size_t i = 1; i < rs.size(); ++i) {
    const reading& a = rs[i - 1];
    const reading& b = rs[i];
    const double dt = static_cast<double>(b.t - a.t) / 1000;
    if (dt <= 0) continue;
    const std::int64_t t = middleOf(b.t, bucketMs);
    for (const auto& [name, later] : b.v) {
      auto was = a.v.find(name);
      if (was == a.v.end() || later < was->second) continue;
      auto [it, fresh] = rates.try_emplace(name, JSON::array());
      it->second.push_back(
          {{"t", t}, {"v", static_cast<double>(addHeld(later, -was->second)) / dt}});
    }
  }
  if (rates.empty()) return std::nullopt;
  JSON byName = JSON::object();
  for (auto& [name, pts] : rates) byName[name] = std::move(pts);
  return JSON{{"rates", std::move(byName)}, {"version", version}, {"zones", zones}, {"boot", boot}};
}

JSON readingSeries(std::string_view kind, const std::vector<checks::Result>& results) {
  std::string unit = "count";
  readingSet set;
  for (const checks::Result& r : results) {
    if (r.Extra.empty()) continue;
    if (kind == "disk") unit = "%";
    if (kind == "raid") unit = "devices";
    if (kind == "temp") unit = "°C";
    if (kind == "uptime") unit = "days";
    auto d = walkDoc(r.Extra);
    if (!d || !d->is_object()) continue;
    readResult(kind, *d, base::to_millis(r.TS), set);
  }
  JSON series = JSON::array();
  for (const std::string& name : set.order) {
    auto& pts = set.pts[name];
    std::stable_sort(pts.begin(), pts.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    const bool shown = set.alwaysShown.contains(name) ||
                       std::any_of(pts.begin(), pts.end(), [](auto& p) { return p.second > 0; });
    if (!shown) continue;
    JSON list = JSON::array();
    for (const auto& [t, v] : pts) list.push_back({{"t", t}, {"v", v}});
    series.push_back({{"name", name}, {"pts", std::move(list)}});
  }
  return JSON{{"unit", unit}, {"series", std::move(series)}};
}

}  // namespace kestrane::api
