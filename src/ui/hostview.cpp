// The host page's pure steps: the agent's readings worded, the drives and their badges, the
// tiles and service charts of the host-level checks, the order of the sites and the cut of
// the incidents.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "store/json/records_json.hpp"
#include "ui/host.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Both caps count the rows kept, not the entries looked at, so a skipped entry never uses up a
// place.
constexpr std::size_t kViewUsers = 10;
constexpr std::size_t kViewMounts = 8;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// A floor in seconds under the interval the agent states. The stale window is three intervals, so
// it never falls below 15 seconds.
constexpr int kMinInterval = 5;
constexpr std::size_t kResolvedShown = 5;

// Outside JSON text as a value: null when it nests too deep or does not parse.
json hv_parse(std::string_view text) {
  // The depth is measured on the raw text before the parser sees it. With exceptions off, broken
  // text gives a discarded value that is neither object nor array, so the type tests in the
  // callers turn it away just like null.
  if (text.empty() || base::json_depth(text) > base::kMaxJSONDepth) return nullptr;
  return json::parse(text, nullptr, false);
}

// A member of exactly the named type; anything else counts as absent.
std::string hv_text(const json& o, std::string_view key) {
  if (!o.is_object()) return "";
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
// Infinities and NaN count as absent, because clamping leaves a NaN as it is and casting one to an
// integer is undefined.
std::optional<double> hv_number(const json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}
// A number truncated toward zero and held within ±2^53, so a wild value never overflows.
std::int64_t hv_whole(std::optional<double> v) {
  // Absent and zero give the same result, so callers take only a value above 0 as a reading. For
  // example -3.7 becomes -3 and 1e300 becomes 9007199254740992.
  if (!v) return 0;
  constexpr double kLimit = 9007199254740992.0;
  return static_cast<std::int64_t>(std::clamp(std::trunc(*v), -kLimit, kLimit));
}
bool hv_flag(const json& o, std::string_view key) {
  if (!o.is_object()) return false;
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// part × 100 / whole, truncated, within 0..100; 0 without a whole.
std::int64_t hv_percent(std::int64_t part, std::int64_t whole) {
  // For example 1 of 3 gives 33, and 5 of 4 gives 100. Past the second test part is below whole,
  // so if whole × 100 fits in 64 bits then part × 100 fits too; a larger whole goes through long
  // double instead.
  if (whole <= 0 || part <= 0) return 0;
  if (part >= whole) return 100;
  if (whole <= std::numeric_limits<std::int64_t>::max() / 100) return part * 100 / whole;
  return static_cast<std::int64_t>(static_cast<long double>(part) * 100 / whole);
}

// A higher number is worse, the reverse of hv_site_weight. Classes other than down and warn, the
// empty one included, tie at 0.
int hv_severity(std::string_view cls) {
  if (cls == "down") return 2;
  if (cls == "warn") return 1;
  return 0;
}

// A check is advisory only when its thresholds hold "core" as a real boolean false. A missing
// member, another type or unreadable text leaves it a full check, so a damaged record never
// softens a failure in hostTiles.
bool hv_advisory(const store::Monitor& m) {
  const json t = hv_parse(m.Thresholds);
  if (!t.is_object()) return false;
  const auto it = t.find("core");
  return it != t.end() && it->is_boolean() && !it->get<bool>();
}
// Unreadable thresholds and a blank name both come out empty, which svcCharts takes as no group.
std::string hv_group(const store::Monitor& m) {
  return std::string(base::trim(hv_text(hv_parse(m.Thresholds), "group")));
}

// The reading an agent-fed check wrote in its extra record, worded for its tile.
std::string hv_extra_reading(std::string_view kind, std::string_view extra) {
  // An empty result means there is nothing to show, and hostTiles then goes on to the next result.
  // Kinds without a branch, disk among them, end there as well.
  const json e = hv_parse(extra);
  if (!e.is_object()) return "";
  if (kind == "load") {
    const auto v = hv_number(e, "load1");
    if (v && *v > 0) return fmt::format("{:.2f}", *v);
  } else if (kind == "uptime") {
    const std::int64_t s = hv_whole(hv_number(e, "uptime_s"));
    if (s > 0) return durShort(std::chrono::seconds(s));
  } else if (kind == "smart") {
    const std::int64_t n = hv_whole(hv_number(e, "asked"));
    if (n > 0) return fmt::format("{} drives", n);
  } else if (kind == "raid") {
    const auto it = e.find("arrays");
    // A lone array shows its own state; any other count, zero included, shows as a number of
    // arrays.
    if (it != e.end() && it->is_array()) {
      if (it->size() == 1) return hv_text((*it)[0], "state");
      return fmt::format("{} arrays", it->size());
    }
  } else if (kind == "temp") {
    const std::int64_t t = hv_whole(hv_number(e, "temp"));
    if (t > 0) return fmt::format("{} °C", t);
  }
  return "";
}

// These kinds get a tile in hostTiles but no chart in svcCharts.
bool hv_agent_kind(std::string_view kind) {
  return kind == "raid" || kind == "temp" || kind == "disk" || kind == "load" || kind == "smart" ||
         kind == "uptime";
}

// A row without a target has an empty kind, which matches none of the kind tests here.
std::string hv_kind(const monitorRow& row) { return row.Target ? row.Target->Kind : ""; }

// Works on both tiles and charts, as it needs only a Name. The order is service rank, then name,
// and entries equal in both keep the order of the rows they came from.
template <class T>
void hv_rank_sort(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    const int ra = svcRank(a.Name), rb = svcRank(b.Name);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
}

// A lower weight sorts nearer the top: down first, then warnings and maintenance, then muted or
// unknown, then the rest.
int hv_site_weight(const store::Site& s) {
  const std::string cls = statusClass(s.Status);
  if (cls == "down") return 0;
  if (cls == "warn" || cls == "maint") return 1;
  if (cls == "mute" || cls == "unknown") return 2;
  return 3;
}

json hv_badge(const badge& b) { return {{"Class", b.Class}, {"Text", b.Text}, {"Title", b.Title}}; }

}  // namespace

// The steps are decimal, as is usual for line speeds: 1000 bytes per second are 8000 bits and read
// "8 kbit/s", and 125000 read "1.0 Mbit/s". The product is taken in double, so a huge rate cannot
// overflow the integer.
std::string humanBits(std::int64_t bytesPerSecond) {
  const double bits = static_cast<double>(bytesPerSecond) * 8.0;
  if (bits >= 1e9) return fmt::format("{:.2f} Gbit/s", bits / 1e9);
  if (bits >= 1e6) return fmt::format("{:.1f} Mbit/s", bits / 1e6);
  if (bits >= 1000) return fmt::format("{:.0f} kbit/s", bits / 1000);
  return fmt::format("{:.0f} bit/s", bits);
}

// A negative span counts as zero. From 24 hours on the minutes are dropped: 93784 seconds read "1d
// 2h", while 3900 seconds read "1h 05m". Seconds are cut, not rounded.
std::string durShort(base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  const auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (h >= 24) return fmt::format("{}d {}h", h / 24, h % 24);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  return fmt::format("{}h {:02}m", h, m);
}

// The array is written back to text because the checks' own reader takes text. An info record
// without a disks array gives an empty list, from which smartBadge makes an empty badge.
std::vector<diskView> disksOf(const json& info) {
  std::vector<diskView> out;
  if (!info.is_object()) return out;
  const auto it = info.find("disks");
  if (it == info.end() || !it->is_array()) return out;
  for (const checks::SMARTDisk& d : checks::SMARTDisksOf(it->dump())) {
    diskView v;
    v.Name = d.Name;
    v.Model = d.Model;
    v.Serial = d.Serial;
    v.Size = humanBytes(d.Bytes);
    v.Kind = d.Rotating ? "spinning" : "solid-state";
    // A year counts as 365 days, so 17520 hours read "2.0 years". Without hours the age keeps its
    // default, and likewise Written below.
    if (d.Hours > 0) {
      v.Age = fmt::format("{:.1f} years", static_cast<double>(d.Hours) / 24.0 / 365.0);
    }
    if (d.Written > 0) v.Written = humanBytes(d.Written);
    v.Temp = d.TempC;
    v.Hours = d.Hours;
    v.Health = d.Health;
    v.Wear = d.Wear;
    v.Reserve = d.Reserve;
    v.Errors = d.Errors;
    v.Reallocs = d.Reallocs;
    v.Pending = d.Pending;
    v.Note = d.Note;
    // The tests run from worst to mildest and the first match wins, so a drive that passed its
    // self-assessment but has 8 sectors pending is still down. A reserve warns only from 1 to 19;
    // a reserve of 0 does not set the warning by itself.
    if (d.Health == "failing" || d.Pending > 0) {
      v.Class = "down";
    } else if (d.Reallocs > 0 || d.Errors > 0 || (d.Reserve >= 1 && d.Reserve <= 19) ||
               d.Wear >= 90) {
      v.Class = "warn";
    } else if (d.Health == "passed") {
      v.Class = "ok";
    } else {
      v.Class = "mute";
    }
    out.push_back(std::move(v));
  }
  return out;
}

// One badge stands for all drives: the worst among those that gave a verdict. Without such a drive
// the badge stays at its defaults.
badge smartBadge(const std::vector<diskView>& disks) {
  const diskView* chosen = nullptr;
  int asked = 0;
  for (const diskView& d : disks) {
    // Drives with any other health are left out of both the count and the choice.
    if (d.Health != "passed" && d.Health != "failing") continue;
    ++asked;
    // The strict comparison keeps the earliest of equally bad drives, so the badge names the same
    // drive as long as the list keeps its order.
    if (chosen == nullptr || hv_severity(d.Class) > hv_severity(chosen->Class)) chosen = &d;
  }
  badge b;
  if (chosen == nullptr) return b;
  b.Class = chosen->Class;
  if (chosen->Class == "down") {
    b.Text = "SMART ✗ " + chosen->Name;
    // Waiting sectors are worded ahead of the health, since they alone can put a drive that passed
    // into the down class.
    b.Title = chosen->Pending > 0 ? fmt::format("{}: {} sectors waiting to be reallocated",
                                                chosen->Name, chosen->Pending)
                                  : chosen->Name + ": " + chosen->Health;
  } else if (chosen->Class == "warn") {
    b.Text = "SMART ⚠ " + chosen->Name;
    b.Title = chosen->Name + ": ageing — see the drives";
  } else {
    b.Text = "SMART ✓";
  }
  // The worst class being ok means that no counted drive is failing, so the number asked is also
  // the number that passed.
  if (b.Class == "ok") b.Title = fmt::format("{} drives passed their self-assessment", asked);
  return b;
}

// Each array is worded on its own and the worst wording is kept; without arrays the badge stays at
// its defaults. A recovering array followed by a degraded one gives the degraded badge, and two
// equally bad ones give the first.
badge raidBadge(const std::vector<checks::RAIDArray>& arrays) {
  badge b;
  const checks::RAIDArray* chosen = nullptr;
  for (const checks::RAIDArray& a : arrays) {
    badge here;
    if (a.State == "degraded" || a.State == "inactive") {
      here = {"down", "RAID ✗ " + a.Name + " " + a.State, ""};
    } else if (a.State == "recovering") {
      here = {"warn", fmt::format("RAID ⟳ {} {:.0f} %", a.Name, a.Progress), ""};
    } else if (a.State == "checking" || a.State == "reshaping" || a.State == "resyncing") {
      here = {"warn", fmt::format("RAID {} {:.0f} %", a.State, a.Progress), ""};
    } else {
      here = {"ok", "RAID ✓", ""};
    }
    // The test on chosen lets the first array in even at severity 0, where the comparison alone
    // would leave the badge empty.
    if (chosen == nullptr || hv_severity(here.Class) > hv_severity(b.Class)) {
      chosen = &a;
      b = here;
      b.Title = fmt::format("{} ({}): {}/{} devices", a.Name, a.Level, a.Active, a.Devices);
    }
  }
  // With several arrays the title taken above would describe only the first, so a count replaces
  // it. A single array keeps its level and device numbers.
  if (b.Class == "ok" && arrays.size() > 1) {
    b.Title = fmt::format("{} arrays, all members present", arrays.size());
  }
  return b;
}

// Fills the view in two halves: what the agent's info record says about the machine, then what the
// latest sample measured. The sample may be null; usersFallback may be empty and is called only
// when the sample brings no users of its own.
agentView agentViewOf(const store::Agent& agent, const store::Sample* sample,
                      const std::function<json()>& usersFallback, base::Time now) {
  agentView v;
  v.Agent = agent;
  const json& info = agent.Info;
  v.Disks = disksOf(info);
  v.Smart = smartBadge(v.Disks);
  const int interval = std::max(agent.Interval, kMinInterval);
  // The agent is stale after three missed intervals: at 60 seconds it must be silent for more than
  // 180. The interval is widened before it is multiplied, so a very large one cannot overflow an
  // int.
  v.Stale = now - agent.LastSeen > std::chrono::seconds(3 * static_cast<std::int64_t>(interval));

  v.OS = hv_text(info, "os");
  v.Kernel = hv_text(info, "kernel");
  v.CPUModel = hv_text(info, "cpu");
  v.Virt = hv_text(info, "virt");
  v.Uplink = hv_text(info, "uplink");
  v.UplinkFrom = hv_text(info, "uplink_from");
  if (hv_flag(info, "reboot_required")) {
    v.RebootNeeded = true;
    v.UptimeClass = "warn";
  }
  v.UplinkMbit = hv_whole(hv_number(info, "uplink_mbit"));
  const std::int64_t cores = hv_whole(hv_number(info, "cores"));
  const std::int64_t threads = hv_whole(hv_number(info, "threads"));
  // An agent that gives no thread count is shown with its cores. The text names both only when
  // they differ: 8 and 16 read "8 cores / 16 threads", 4 and 4 just "4 cores".
  v.Threads = threads != 0 ? threads : cores;
  if (cores > 0) {
    v.Cores = threads > 0 && v.Threads != cores
                  ? fmt::format("{} cores / {} threads", cores, v.Threads)
                  : fmt::format("{} cores", cores);
  }
  if (const auto mem = hv_number(info, "memory")) v.Memory = humanBytes(hv_whole(mem));

  // Without a sample only the machine's description is filled in. Has is set just below and tells
  // the page that the measured fields hold something.
  if (sample == nullptr) return v;
  const store::Sample& s = *sample;
  v.Has = true;
  const json extra = hv_parse(s.Extra);
  // The pointer leads into extra, so it is valid only while that record lives, unchanged, in this
  // function. A record that is not an object yields null for any key.
  const auto member = [&extra](std::string_view key) -> const json* {
    if (!extra.is_object()) return nullptr;
    const auto it = extra.find(key);
    return it == extra.end() ? nullptr : &*it;
  };
  if (const json* raid = member("raid"); raid != nullptr && raid->is_array()) {
    v.RAID = checks::RAIDArraysOf(raid->dump());
    if (!v.RAID.empty()) v.Raid = raidBadge(v.RAID);
  }
  // CPU comes in tenths of a percent: 437 gives a bar of 43 and the text "43.7%". Only the bar is
  // clamped to 0..100; the text shows the figure as sent.
  v.CPUPct = std::clamp<std::int64_t>(s.CPU / 10, 0, 100);
  v.MemPct = hv_percent(s.MemUsed, s.MemTotal);
  v.CPU = fmt::format("{:.1f}%", static_cast<double>(s.CPU) / 10.0);
  // The loads are stored in hundredths, so 152 reads "1.52".
  v.Load = fmt::format("{:.2f} · {:.2f} · {:.2f}", static_cast<double>(s.Load1) / 100.0,
                       static_cast<double>(s.Load5) / 100.0, static_cast<double>(s.Load15) / 100.0);
  v.MHz = s.CPUMHz;
  v.Temp = s.TempC;
  v.Procs = s.Procs;
  v.MemUsedH = humanBytes(s.MemUsed);
  v.MemTotalH = humanBytes(s.MemTotal);
  v.Mem = v.MemUsedH + " / " + v.MemTotalH;
  // Swap keeps its default when none is in use.
  if (s.SwapUsed > 0) v.Swap = humanBytes(s.SwapUsed);
  // Network rates are worded in bits per second, disk rates in bytes per second.
  v.NetDown = "↓ " + humanBits(s.NetRx);
  v.NetUp = "↑ " + humanBits(s.NetTx);
  v.Net = v.NetDown + " " + v.NetUp;
  v.DiskR = "r " + humanBytes(s.DiskRead) + "/s";
  v.DiskW = "w " + humanBytes(s.DiskWrite) + "/s";
  v.Disk = v.DiskR + " · " + v.DiskW;

  json users = json::array();
  // The sample's own list wins if it is a non-empty array. An empty one counts as missing and
  // leads to the fallback, whose answer is tested for being an array again below.
  if (const json* u = member("users"); u != nullptr && u->is_array() && !u->empty()) {
    users = *u;
  } else if (usersFallback) {
    users = usersFallback();
  }
  if (users.is_array()) {
    for (const json& u : users) {
      if (v.Users.size() >= kViewUsers) break;
      if (!u.is_object()) continue;
      userView uv;
      uv.Name = hv_text(u, "name");
      uv.N = hv_whole(hv_number(u, "n"));
      // A user's CPU is in tenths of a percent like the host's, and the memory share is taken of
      // the host's total, so a total of 0 gives 0 percent.
      const std::int64_t cpu = hv_whole(hv_number(u, "cpu"));
      const std::int64_t rss = hv_whole(hv_number(u, "rss"));
      uv.CPU = fmt::format("{:.1f}%", static_cast<double>(cpu) / 10.0);
      uv.CPUPct = std::clamp<std::int64_t>(cpu / 10, 0, 100);
      uv.Mem = humanBytes(rss);
      uv.MemPct = hv_percent(rss, s.MemTotal);
      v.Users.push_back(std::move(uv));
    }
  }

  if (const json* up = member("uptime")) {
    // A value that is not a number becomes 0 here, and 0 leaves Uptime at its default.
    const std::int64_t secs =
        hv_whole(up->is_number() ? std::optional<double>(up->get<double>()) : std::nullopt);
    if (secs > 0) v.Uptime = durShort(std::chrono::seconds(secs));
  }

  if (const json* m = member("mounts"); m != nullptr && m->is_array()) {
    std::vector<checks::Volume> vols = checks::VolumesOf(m->dump());
    // The largest volumes come first so that the cut at kViewMounts drops the smallest. Volumes of
    // the same size keep the order they were sent in.
    std::stable_sort(
        vols.begin(), vols.end(),
        [](const checks::Volume& a, const checks::Volume& b) { return a.Total > b.Total; });
    for (const checks::Volume& vol : vols) {
      if (v.Mounts.size() >= kViewMounts) break;
      const std::int64_t pct = vol.Total > 0 ? hv_percent(vol.Used, vol.Total) : 0;
      // Volumes under 1 GiB are left out unless they are at least 80 percent full or are the root:
      // 512 MiB at 50 percent is skipped, at 85 percent it is shown.
      if (vol.Total < kGiB && pct < 80 && vol.Path != "/") continue;
      v.Mounts.push_back({vol.Path, humanBytes(vol.Used) + " / " + humanBytes(vol.Total), pct});
    }
  }
  return v;
}

json agentViewData(const agentView& v) {
  json disks = json::array();
  for (const diskView& d : v.Disks) {
    disks.push_back({{"Name", d.Name},
                     {"Model", d.Model},
                     {"Serial", d.Serial},
                     {"Size", d.Size},
                     {"Kind", d.Kind},
                     {"Temp", d.Temp},
                     {"Hours", d.Hours},
                     {"Age", d.Age},
                     {"Health", d.Health},
                     {"Class", d.Class},
                     {"Wear", d.Wear},
                     {"Reserve", d.Reserve},
                     {"Written", d.Written},
                     {"Errors", d.Errors},
                     {"Reallocs", d.Reallocs},
                     {"Pending", d.Pending},
                     {"Note", d.Note}});
  }
  json raid = json::array();
  for (const checks::RAIDArray& a : v.RAID) {
    raid.push_back({{"Name", a.Name},
                    {"Level", a.Level},
                    {"State", a.State},
                    {"Devices", a.Devices},
                    {"Active", a.Active},
                    {"Missing", a.Missing},
                    {"Failed", a.Failed},
                    {"Progress", a.Progress},
                    {"Members", a.Members}});
  }
  json users = json::array();
  for (const userView& u : v.Users) {
    users.push_back({{"Name", u.Name},
                     {"N", u.N},
                     {"CPU", u.CPU},
                     {"CPUPct", u.CPUPct},
                     {"Mem", u.Mem},
                     {"MemPct", u.MemPct}});
  }
  json mounts = json::array();
  for (const mountView& m : v.Mounts) {
    mounts.push_back({{"Path", m.Path}, {"Usage", m.Usage}, {"Pct", m.Pct}});
  }
  // The agent's record under its API keys (id, version, last_seen, …), the view beside it.
  json out = json(store::to_json(v.Agent));
  // Keys are case-sensitive, and "Raid" and "RAID" are two members: the first is the badge, the
  // second the list of arrays.
  const json view = {{"Stale", v.Stale},
                     {"OS", v.OS},
                     {"Kernel", v.Kernel},
                     {"CPUModel", v.CPUModel},
                     {"Cores", v.Cores},
                     {"Threads", v.Threads},
                     {"Memory", v.Memory},
                     {"Virt", v.Virt},
                     {"CPUPct", v.CPUPct},
                     {"MemPct", v.MemPct},
                     {"MemUsedH", v.MemUsedH},
                     {"MemTotalH", v.MemTotalH},
                     {"NetDown", v.NetDown},
                     {"NetUp", v.NetUp},
                     {"DiskR", v.DiskR},
                     {"DiskW", v.DiskW},
                     {"Uplink", v.Uplink},
                     {"UplinkMbit", v.UplinkMbit},
                     {"UplinkFrom", v.UplinkFrom},
                     {"RebootNeeded", v.RebootNeeded},
                     {"UptimeClass", v.UptimeClass},
                     {"Disks", std::move(disks)},
                     {"Smart", hv_badge(v.Smart)},
                     {"Raid", hv_badge(v.Raid)},
                     {"RAID", std::move(raid)},
                     {"MHz", v.MHz},
                     {"Temp", v.Temp},
                     {"Users", std::move(users)},
                     {"Has", v.Has},
                     {"CPU", v.CPU},
                     {"Load", v.Load},
                     {"Mem", v.Mem},
                     {"Swap", v.Swap},
                     {"Net", v.Net},
                     {"Disk", v.Disk},
                     {"Uptime", v.Uptime},
                     {"Procs", v.Procs},
                     {"Mounts", std::move(mounts)}};
  // The view is laid over the agent's record, so where both have the same key the view's value
  // stays.
  out.update(view);
  return out;
}

json hostTileData(const hostTile& t) {
  return {{"Name", t.Name},        {"Class", t.Class}, {"Ms", t.Ms},
          {"Err", t.Err},          {"Href", t.Href},   {"Advisory", t.Advisory},
          {"Featured", t.Featured}};
}

json svcLinesData(const std::vector<svcLine>& lines) {
  json out = json::array();
  for (const svcLine& l : lines) {
    out.push_back({{"Target", l.Target}, {"Label", l.Label}, {"Families", l.Families}});
  }
  return out;
}

json svcChartData(const svcChart& c) {
  return {{"Key", c.Key},
          {"Name", c.Name},
          {"Kind", c.Kind},
          {"Href", c.Href},
          {"Lines", svcLinesData(c.Lines)}};
}

// On host "web1" the check "web1 http" becomes "http", and one named just "web1" falls back to its
// kind. An empty host leaves the name whole apart from trimming.
std::string hostLocalName(std::string_view monitor, std::string_view host, std::string_view kind) {
  if (!host.empty() && monitor.starts_with(host)) monitor.remove_prefix(host.size());
  monitor = base::trim(monitor);
  return std::string(monitor.empty() ? kind : monitor);
}

// Every row gives one tile, whatever its kind, and the rank sort at the end sets the order.
std::vector<hostTile> hostTiles(const std::vector<monitorRow>& rows, std::string_view host) {
  std::vector<hostTile> out;
  out.reserve(rows.size());
  for (const monitorRow& row : rows) {
    const std::string kind = hv_kind(row);
    hostTile t;
    t.Name = hostLocalName(row.monitor.Name, host, kind);
    t.Advisory = hv_advisory(row.monitor);
    t.Class = statusClass(row.Check ? row.Check->State : "");
    // An advisory check never colours its tile as down; a failure shows as a warning.
    if (t.Advisory && t.Class == "down") t.Class = "warn";
    // The first result that yields a text wins. A ping prefers its round trip, others their total
    // time, but a "warm" result's total is not used. Without a usable time the extra record is
    // asked.
    for (const checks::Result& r : row.Last) {
      if (kind == "ping" && r.RTT > base::Duration::zero()) {
        t.Ms = msText(r.RTT);
      } else if (r.Total > base::Duration::zero() && r.Pair != "warm") {
        t.Ms = msText(r.Total);
      } else {
        t.Ms = hv_extra_reading(kind, r.Extra);
      }
      if (!t.Ms.empty()) break;
    }
    // The error is looked for in a loop of its own, because it may sit in a later result than the
    // one that gave the reading.
    for (const checks::Result& r : row.Last) {
      if (!r.Error.empty()) {
        t.Err = r.Error;
        break;
      }
    }
    t.Href = fmt::format("/monitors/{}", row.monitor.ID);
    // The rank is taken from the shortened name, the same one the tile is sorted by.
    t.Featured = svcRank(t.Name) == 0;
    out.push_back(std::move(t));
  }
  hv_rank_sort(out);
  return out;
}

// Turns the rows into charts with one line per target. Rows that share a group, or without a group
// share a local name, become lines of the same chart.
std::vector<svcChart> svcCharts(const std::vector<monitorRow>& rows, std::string_view host) {
  std::vector<svcChart> out;
  std::map<std::string, std::size_t> byKey;
  std::set<std::int64_t> seen;
  for (const monitorRow& row : rows) {
    const std::string kind = hv_kind(row);
    // The order of the two tests matters: an agent check is turned away before its target is noted
    // as seen. Of several rows with the same target only the first makes a line.
    if (hv_agent_kind(kind) || !seen.insert(row.monitor.Target).second) continue;
    std::string name = hostLocalName(row.monitor.Name, host, kind);
    std::vector<int> families;
    for (const checks::Result& r : row.Last) families.push_back(r.Family);
    // Sorting brings equal families together for unique and puts 0 in front. So 6, 0, 4, 4 becomes
    // 4, 6: the 0 goes once a real family is there. A row without results gets a single 0, so its
    // line still has one family.
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    if (families.size() > 1 && families.front() == 0) families.erase(families.begin());
    if (families.empty()) families.push_back(0);

    // The prefixes keep a group and an ungrouped check of the same name in separate charts.
    std::string key = "n:" + name;
    std::string label;
    if (const std::string group = hv_group(row.monitor); !group.empty()) {
      key = "g:" + group;
      // The label is cut from the full monitor name, not the local one: group "DNS" and name "DNS
      // ns1" give "ns1". A name that does not start with the group is kept whole.
      std::string_view rest = row.monitor.Name;
      if (rest.starts_with(group)) rest.remove_prefix(group.size());
      label = std::string(base::trim(rest));
      name = group;
    }
    svcLine line{row.monitor.Target, std::move(label), std::move(families)};
    // A later row adds only its line; the chart's name, kind and link stay those of its first row.
    if (const auto it = byKey.find(key); it != byKey.end()) {
      out[it->second].Lines.push_back(std::move(line));
      continue;
    }
    byKey.emplace(key, out.size());
    out.push_back({key,
                   std::move(name),
                   kind,
                   fmt::format("/monitors/{}", row.monitor.ID),
                   {std::move(line)}});
  }
  // The sort must come last, as byKey holds positions in out that it makes wrong.
  hv_rank_sort(out);
  return out;
}

void sortHostSites(std::vector<store::Site>& sites) {
  std::vector<std::pair<int, store::Site>> keyed;
  keyed.reserve(sites.size());
  // The weight is worked out once per site. std::move is only a cast, so the weight is read from
  // the site before emplace_back moves it away.
  for (auto& s : sites) keyed.emplace_back(hv_site_weight(s), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.Domain < b.second.Domain;
  });
  // The sites left here have been moved from, so they are cleared before the sorted ones move back
  // in.
  sites.clear();
  for (auto& [w, s] : keyed) sites.push_back(std::move(s));
}

std::vector<std::int64_t> sitesElsewhere(const std::vector<store::Site>& sites,
                                         const std::vector<std::string>& hostAddresses) {
  std::vector<std::int64_t> out;
  // With no known host address each site that has one would count as being elsewhere, so nothing
  // is reported.
  if (hostAddresses.empty()) return out;
  const std::set<std::string, std::less<>> mine(hostAddresses.begin(), hostAddresses.end());
  for (const store::Site& s : sites) {
    // Addresses are compared as plain text, so both sides must write them the same way. A site
    // without an address is not judged.
    if (!s.Address.empty() && !mine.contains(s.Address)) out.push_back(s.ID);
  }
  return out;
}

// Open incidents are all kept; of the resolved ones only the first five pass. These are the latest
// five only if the input comes newest first, and the order is left as it is.
std::vector<store::Incident> hostIncidents(const std::vector<store::Incident>& newest) {
  std::vector<store::Incident> out;
  std::size_t resolved = 0;
  for (const store::Incident& i : newest) {
    if (base::is_zero(i.Resolved)) {
      out.push_back(i);
    } else if (resolved < kResolvedShown) {
      ++resolved;
      out.push_back(i);
    }
  }
  return out;
}

// A report that is not an object gives an empty object without keys. Any object gives all five
// keys, with 0 or an empty list where a member is absent or of the wrong type.
json connectorReport(std::string_view report) {
  const json r = hv_parse(report);
  json out = json::object();
  if (!r.is_object()) return out;
  for (const char* key : {"sites", "sites_created", "clients"}) {
    out[key] = hv_whole(hv_number(r, key));
  }
  for (const char* key : {"vanished", "problems"}) {
    json list = json::array();
    if (const auto it = r.find(key); it != r.end() && it->is_array()) {
      for (const json& e : *it) {
        // Entries that are not strings are dropped one by one, so a single odd entry does not cost
        // the whole list.
        if (e.is_string()) list.push_back(e);
      }
    }
    out[key] = std::move(list);
  }
  return out;
}

}  // namespace kestrane::ui
