/*
 * Judges what an agent reported about its host (volumes, load, RAID arrays, SMART disks,
 * temperatures, uptime) and converts the lists among these readings to and from JSON. The judging
 * functions share one course: start gives an unknown result, the figures go into Extra, and only
 * then do the early returns for stale or absent data come, so even an undecided result carries its
 * figures. Thresholds are compared last, the most serious first. The readers are lenient: a
 * missing or mistyped field becomes zero, false or empty instead of an error. The functions keep
 * no state between calls.
 */
#include "checks/host_readings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/checks.hpp"
#include "checks/key.hpp"

namespace kestrane::checks {

using json = nlohmann::json;

namespace {

bool ignored(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The status begins as unknown, so an early return needs to fill in only the error.
Result start(base::Time now) {
  Result r;
  r.TS = now;
  r.Status = "unknown";
  return r;
}

// Leaves Status alone, so a result from start stays unknown: old figures prove neither health nor
// a fault.
void silent(Result& r, base::Duration age) {
  r.ErrorClass = "silent";
  r.Error = "the agent has not reported for " + silentFor(age);
}

std::string label(const std::string& name, const std::string& detail) {
  return detail.empty() ? name : name + " (" + detail + ")";
}

// The agent's JSON, read without throwing: anything that does not parse is an empty value.
json parsed(std::string_view text) { return json::parse(text, nullptr, false); }

std::string str_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a number of whatever JSON form as int64_t without overflow. An absent or non-numeric value
// gives 0, so callers cannot tell it from a reported 0.
int64_t int_of(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Fractions are cut toward zero, so 41.7 reads as 41. The bounds lie just inside the int64_t
    // range because casting a double beyond it is undefined; NaN fails both comparisons and also
    // gives 0.
    return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  // The parser stores non-negative integers as unsigned, so ordinary counts take this branch and
  // negative ones the last return. Values above INT64_MAX are capped there instead of wrapping to
  // negative.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

double real_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

bool bool_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Elements that are not strings are dropped and the rest keep their order.
std::vector<std::string> strs_of(const json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Calls one for each object in a JSON array and skips other elements. Text that does not parse
// gives a discarded value, which is not an array, so it ends as an empty list just like a wrong
// top-level type.
template <class T, class F>
std::vector<T> list_of(std::string_view text, F&& one) {
  std::vector<T> out;
  const json doc = parsed(text);
  if (!doc.is_array()) return out;
  for (const auto& item : doc) {
    if (item.is_object()) out.push_back(one(item));
  }
  return out;
}

// Joins what one returns without quoting or escaping, so one must return finished JSON. An empty
// list gives "[]".
template <class T, class F>
std::string array_json(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += one(items[i]);
  }
  return out + "]";
}

std::string volume_json(const Volume& v) {
  return KeyWriter()
      .str("path", v.Path, false)
      .num("total", v.Total, false)
      .num("used", v.Used, false)
      .done();
}

// The key names must stay the same as those RAIDArraysOf reads: a renamed key would not fail there
// but read as 0 or empty. The same holds between disk_json and SMARTDisksOf, and between
// volume_json and VolumesOf.
std::string array_json_one(const RAIDArray& a) {
  return KeyWriter()
      .str("name", a.Name, false)
      .str("level", a.Level, false)
      .str("state", a.State, false)
      .num("devices", a.Devices, false)
      .num("active", a.Active, false)
      .num("missing", a.Missing)
      .num("failed", a.Failed)
      .real("progress", a.Progress)
      .list("members", a.Members)
      .done();
}

std::string disk_json(const SMARTDisk& d) {
  return KeyWriter()
      .str("name", d.Name, false)
      .str("model", d.Model)
      .str("serial", d.Serial)
      .num("bytes", d.Bytes)
      .flag("rotating", d.Rotating)
      .num("temp", d.TempC)
      .str("health", d.Health)
      .num("hours", d.Hours)
      .num("written", d.Written)
      .num("wear", d.Wear)
      .num("reserve", d.Reserve)
      .num("errors", d.Errors)
      .num("reallocs", d.Reallocs)
      .num("pending", d.Pending)
      .str("note", d.Note)
      .done();
}

}  // namespace

// The division drops the fraction: 949 used of 1000 gives 94, so a threshold of 95 is reached only
// at a full 95 %. A total of zero or less gives 0 and avoids dividing by zero.
int64_t Volume::Pct() const {
  if (Total <= 0) return 0;
  // Used × 100 in 128 bits: a volume of several exabytes must not wrap.
  __extension__ using wide = __int128;
  return static_cast<int64_t>(static_cast<wide>(Used) * 100 / Total);
}

// These are the same words the Key methods below use as prefixes; a new agent-fed kind needs both.
bool AgentFed(std::string_view kind) {
  return kind == "disk" || kind == "load" || kind == "raid" || kind == "smart" || kind == "temp" ||
         kind == "uptime";
}

// The key is built from the stored Warn, Crit and MinBytes, whereas Disk judges with what warn(),
// crit() and minBytes() return.
std::string DiskParams::Key() const {
  return "disk:" + KeyWriter()
                       .str("host", Host, false)
                       .num("warn", Warn)
                       .num("crit", Crit)
                       .list("ignore", Ignore)
                       .num("min_bytes", MinBytes)
                       .done();
}

std::string LoadParams::Key() const {
  return "load:" +
         KeyWriter().str("host", Host, false).real("warn", Warn).real("crit", Crit).done();
}

std::string RAIDParams::Key() const {
  return "raid:" + KeyWriter().str("host", Host, false).list("ignore", Ignore).done();
}

// RAID and SMART keys are built from the same two fields, so only the prefix keeps them apart for
// one host and ignore list.
std::string SMARTParams::Key() const {
  return "smart:" + KeyWriter().str("host", Host, false).list("ignore", Ignore).done();
}

std::string TempParams::Key() const {
  return "temp:" + KeyWriter()
                       .str("host", Host, false)
                       .str("sensor", Sensor)
                       .num("warn", Warn)
                       .num("crit", Crit)
                       .done();
}

std::string UptimeParams::Key() const {
  return "uptime:" + KeyWriter()
                         .str("host", Host, false)
                         .num("max_days", MaxDays)
                         .flag("never_mind_age", NeverMindAge)
                         .flag("reboot", Reboot)
                         .done();
}

std::string VolumesJSON(const std::vector<Volume>& v) { return array_json(v, volume_json); }
std::string RAIDArraysJSON(const std::vector<RAIDArray>& v) {
  return array_json(v, array_json_one);
}
std::string SMARTDisksJSON(const std::vector<SMARTDisk>& v) { return array_json(v, disk_json); }

std::vector<Volume> VolumesOf(std::string_view text) {
  return list_of<Volume>(text, [](const json& o) {
    return Volume{str_of(o, "path"), int_of(o, "total"), int_of(o, "used")};
  });
}

std::vector<RAIDArray> RAIDArraysOf(std::string_view text) {
  return list_of<RAIDArray>(text, [](const json& o) {
    RAIDArray a;
    a.Name = str_of(o, "name");
    a.Level = str_of(o, "level");
    a.State = str_of(o, "state");
    a.Devices = int_of(o, "devices");
    a.Active = int_of(o, "active");
    a.Missing = int_of(o, "missing");
    a.Failed = int_of(o, "failed");
    a.Progress = real_of(o, "progress");
    a.Members = strs_of(o, "members");
    return a;
  });
}

std::vector<SMARTDisk> SMARTDisksOf(std::string_view text) {
  return list_of<SMARTDisk>(text, [](const json& o) {
    SMARTDisk d;
    d.Name = str_of(o, "name");
    d.Model = str_of(o, "model");
    d.Serial = str_of(o, "serial");
    d.Bytes = int_of(o, "bytes");
    d.Rotating = bool_of(o, "rotating");
    d.TempC = int_of(o, "temp");
    d.Health = str_of(o, "health");
    d.Hours = int_of(o, "hours");
    d.Written = int_of(o, "written");
    d.Wear = int_of(o, "wear");
    d.Reserve = int_of(o, "reserve");
    d.Errors = int_of(o, "errors");
    d.Reallocs = int_of(o, "reallocs");
    d.Pending = int_of(o, "pending");
    d.Note = str_of(o, "note");
    return d;
  });
}

// Reads an object of sensor names and numbers; entries that are not numbers are left out instead
// of appearing as 0 degrees.
std::map<std::string, int64_t> SensorsOf(std::string_view text) {
  std::map<std::string, int64_t> out;
  const json doc = parsed(text);
  if (!doc.is_object()) return out;
  for (const auto& [name, v] : doc.items()) {
    // Wrapping the value in a one-key object lets int_of apply its truncation and range rules here
    // too.
    if (v.is_number()) out[name] = int_of(json{{"v", v}}, "v");
  }
  return out;
}

Result Disk(const DiskParams& p, const std::vector<Volume>& volumes, bool fresh, base::Duration age,
            base::Time now) {
  Result r = start(now);
  std::vector<Volume> kept;
  for (const Volume& v : volumes) {
    if (!ignored(p.Ignore, v.Path) && v.Total >= p.minBytes()) kept.push_back(v);
  }
  // Fullest first, because the front volume alone decides the status below. The sort is stable, so
  // volumes with equal percentages stay in the order reported.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Volume& a, const Volume& b) { return a.Pct() > b.Pct(); });
  ExtraWriter e;
  e.set("volumes", VolumesJSON(kept));
  e.set("warn", std::to_string(p.warn()));
  e.set("crit", std::to_string(p.crit()));
  r.Extra = e.text();
  if (!fresh || kept.empty()) {
    silent(r, age);
    return r;
  }
  const Volume& full = kept.front();
  // The alert must be tested before the warning, since a volume past the alert is normally past
  // both. With a warning at 80 and an alert at 90, 92 % is down, 85 % is degraded and exactly 90 %
  // is already down.
  if (full.Pct() >= p.crit()) {
    r.Status = "down";
    r.Error = fmt::format("{} is {} % full, past the {} % alert", full.Path, full.Pct(), p.crit());
  } else if (full.Pct() >= p.warn()) {
    r.Status = "degraded";
    r.Error =
        fmt::format("{} is {} % full, past the {} % warning", full.Path, full.Pct(), p.warn());
  } else {
    r.Status = "ok";
  }
  r.Error = base::cut_text(r.Error);
  return r;
}

// Judges the 15-minute load alone, so a short burst does not change the status; load1, load5 and
// cores only go into Extra.
Result Load(const LoadParams& p, double load1, double load5, double load15, int64_t cpus,
            int64_t cores, bool fresh, base::Duration age, base::Time now) {
  Result r = start(now);
  ExtraWriter e;
  e.set("load1", json_number(load1));
  e.set("load5", json_number(load5));
  e.set("load15", json_number(load15));
  e.set("cpus", std::to_string(cpus));
  e.set("cores", std::to_string(cores));
  e.set("warn", json_number(p.warn()));
  e.set("crit", json_number(p.crit()));
  r.Extra = e.text();
  // Without a CPU count both limits below would be 0 or negative, and even an idle host would
  // count as down. This comes before the freshness test, so the missing count is reported even for
  // a stale sample.
  if (cpus < 1) {
    r.ErrorClass = "silent";
    r.Error = "no agent has said how many CPUs this host has";
    return r;
  }
  if (!fresh) {
    silent(r, age);
    return r;
  }
  const std::string threads = fmt::format("{} {}", cpus, cpus == 1 ? "thread" : "threads");
  // The thresholds are per CPU: a warning of 1.5 on 4 CPUs becomes a load of 6.00.
  const double alert = p.crit() * static_cast<double>(cpus);
  const double warning = p.warn() * static_cast<double>(cpus);
  if (load15 >= alert) {
    r.Status = "down";
    r.Error = fmt::format("load {:.2f} over 15 min, past the alert at {:.2f} for {}", load15, alert,
                          threads);
  } else if (load15 >= warning) {
    r.Status = "degraded";
    r.Error = fmt::format("load {:.2f} over 15 min, past the warning at {:.2f} for {}", load15,
                          warning, threads);
  } else {
    r.Status = "ok";
  }
  return r;
}

// Explains a degraded array in a few words, preferring named failed members to a bare count of
// missing ones. Members "sda1" and "sdb1(F)" give "sdb1 failed"; the three characters cut off are
// the "(F)" mark.
std::string membersOf(const RAIDArray& a) {
  std::vector<std::string> failed;
  for (const std::string& m : a.Members) {
    if (base::ends_with(m, "(F)")) failed.push_back(m.substr(0, m.size() - 3));
  }
  if (!failed.empty()) return base::join(failed, ", ") + " failed";
  if (a.Missing >= 1) return fmt::format("{} missing", a.Missing);
  return "all present";
}

Result RAID(const RAIDParams& p, const std::vector<RAIDArray>& arrays, bool fresh,
            base::Duration age, base::Time now) {
  Result r = start(now);
  std::vector<RAIDArray> kept;
  for (const RAIDArray& a : arrays) {
    if (!ignored(p.Ignore, a.Name)) kept.push_back(a);
  }
  ExtraWriter e;
  e.set("arrays", RAIDArraysJSON(kept));
  r.Extra = e.text();
  // Staleness is tested before emptiness, so an old sample is called silent and not taken to mean
  // that the host has no arrays.
  if (!fresh) {
    silent(r, age);
    return r;
  }
  // An empty list stays unknown, because no array was there to be judged.
  if (kept.empty()) {
    r.ErrorClass = "protocol";
    r.Error = "no RAID array reported";
    return r;
  }
  std::vector<std::string> faults, notices;
  for (const RAIDArray& a : kept) {
    const std::string l = label(a.Name, a.Level);
    // A rebuilding array normally still has a missing or failed member, so this state exempts
    // those counts from the fault test. With state "recovering", 1 missing and progress 42.4, the
    // array gives the notice "is rebuilding, 42 % done". A "resyncing" array with 1 missing is
    // still a fault, as that branch comes first.
    const bool recovering = a.State == "recovering";
    if (a.State == "inactive") {
      faults.push_back(l + " is inactive");
    } else if (a.State == "degraded" || (a.Missing >= 1 && !recovering) ||
               (a.Failed >= 1 && !recovering)) {
      faults.push_back(fmt::format("{} is degraded: {} of {} devices, {}", l, a.Active, a.Devices,
                                   membersOf(a)));
    } else if (recovering) {
      notices.push_back(fmt::format("{} is rebuilding, {:.0f} % done", l, a.Progress));
    } else if (a.State == "resyncing" || a.State == "reshaping") {
      notices.push_back(fmt::format("{} is {}, {:.0f} % done", l, a.State, a.Progress));
    }
  }
  // Lines from all arrays are gathered before judging, so the order of the arrays cannot hide a
  // fault behind a notice.
  judge_lines(r, faults, notices);
  r.Error = base::cut_text(r.Error);
  return r;
}

Result SMART(const SMARTParams& p, const SMARTReading& reading, base::Time now) {
  Result r = start(now);
  std::vector<SMARTDisk> kept;
  int64_t asked = 0;
  for (const SMARTDisk& d : reading.Disks) {
    if (ignored(p.Ignore, d.Name)) continue;
    kept.push_back(d);
    // Counts the disks that gave a verdict, good or bad. Disks with another health value stay in
    // the list sent to Extra.
    if (d.Health == "passed" || d.Health == "failing") ++asked;
  }
  ExtraWriter e;
  e.set("disks", SMARTDisksJSON(kept));
  e.set("asked", std::to_string(asked));
  r.Extra = e.text();
  if (!reading.Fresh) {
    silent(r, reading.Age);
    return r;
  }
  // With no verdict from a single disk the result stays unknown, even if some counters are set.
  // The first non-empty note is added as the likely reason.
  if (asked == 0) {
    r.ErrorClass = "protocol";
    r.Error = "SMART could not be read";
    for (const SMARTDisk& d : kept) {
      if (!d.Note.empty()) {
        r.Error += ": " + d.Note;
        break;
      }
    }
    r.Error = base::cut_text(r.Error);
    return r;
  }
  std::vector<std::string> faults, notices;
  for (const SMARTDisk& d : kept) {
    const std::string l = label(d.Name, d.Model);
    // Each disk adds at most one line, for the first condition that holds: with 8 pending and 5
    // reallocated sectors only the pending ones are named. Once one disk has given a verdict,
    // disks without one are judged by their counters here too.
    if (d.Health == "failing") {
      faults.push_back(l + " is FAILING its SMART self-assessment");
    } else if (d.Pending > 0) {
      faults.push_back(fmt::format("{} has {} sectors waiting to be reallocated", l, d.Pending));
    } else if (d.Reallocs > 0) {
      notices.push_back(fmt::format("{} has {} reallocated sectors", l, d.Reallocs));
    } else if (d.Errors > 0) {
      notices.push_back(fmt::format("{} counts {} media errors", l, d.Errors));
    } else if (d.Reserve >= 1 && d.Reserve <= 19) {
      notices.push_back(fmt::format("{} has {} % of its spare blocks left", l, d.Reserve));
    } else if (d.Wear >= 90) {
      notices.push_back(fmt::format("{} is {} % worn", l, d.Wear));
    }
  }
  judge_lines(r, faults, notices);
  r.Error = base::cut_text(r.Error);
  return r;
}

// Judges one sensor: the one named in the parameters, or the hottest if none is named. All
// readings still go into Extra.
Result Temp(const TempParams& p, const std::map<std::string, int64_t>& sensors, bool fresh,
            base::Duration age, base::Time now) {
  Result r = start(now);
  // Points at the entry inside sensors, with no copy made. The key type must stay const to match
  // the map's own element type.
  const std::pair<const std::string, int64_t>* chosen = nullptr;
  if (!p.Sensor.empty()) {
    // A named sensor that is absent leaves chosen null; the hottest one is not taken in its place.
    if (auto it = sensors.find(p.Sensor); it != sensors.end()) chosen = &*it;
  } else {
    // The map iterates in name order, so a strict comparison keeps the first name of a tie.
    for (const auto& entry : sensors) {
      if (chosen == nullptr || entry.second > chosen->second) chosen = &entry;
    }
  }
  std::string sensors_json = "{";
  for (const auto& [name, v] : sensors) {
    // A size above 1 means an entry already follows the opening brace, so the result reads like
    // {"cpu":41,"gpu":38}.
    if (sensors_json.size() > 1) sensors_json += ",";
    sensors_json += json_string(name) + ":" + std::to_string(v);
  }
  sensors_json += "}";
  ExtraWriter e;
  e.set("sensor", json_string(chosen != nullptr ? chosen->first : ""));
  e.set("temp", std::to_string(chosen != nullptr ? chosen->second : 0));
  e.set("sensors", sensors_json);
  e.set("warn", std::to_string(p.Warn));
  e.set("crit", std::to_string(p.Crit));
  r.Extra = e.text();
  if (!fresh) {
    silent(r, age);
    return r;
  }
  if (chosen == nullptr) {
    r.ErrorClass = "protocol";
    r.Error = base::cut_text(p.Sensor.empty() ? "no temperature sensor reported"
                                              : "no sensor named " + p.Sensor);
    return r;
  }
  const auto& [name, reading] = *chosen;
  // A threshold below 1 is switched off. Without that test, a Crit of 0 would turn each reading of
  // 0 °C or more into an alert.
  if (p.Crit >= 1 && reading >= p.Crit) {
    r.Status = "down";
    r.Error = fmt::format("{} is at {} °C, past the {} °C alert", name, reading, p.Crit);
  } else if (p.Warn >= 1 && reading >= p.Warn) {
    r.Status = "degraded";
    r.Error = fmt::format("{} is at {} °C, past the {} °C warning", name, reading, p.Warn);
  } else {
    r.Status = "ok";
  }
  r.Error = base::cut_text(r.Error);
  return r;
}

// Reports at worst degraded: a long uptime or a pending restart does not make a host down.
Result Uptime(const UptimeParams& p, base::Duration uptime, bool reboot_required,
              const std::string& kernel, const std::string& kernel_latest, bool fresh,
              base::Time now) {
  Result r = start(now);
  // Whole days only: 47 hours count as 1 day.
  const int64_t days = std::chrono::duration_cast<std::chrono::hours>(uptime).count() / 24;
  // Both versions must be known; an empty one would otherwise differ from the other and look like
  // a pending update.
  const bool stale = !kernel.empty() && !kernel_latest.empty() && kernel != kernel_latest;
  ExtraWriter e;
  e.set("uptime_s",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(uptime).count()));
  e.set("days", std::to_string(days));
  e.set("reboot_required", reboot_required ? "true" : "false");
  e.set("max_days", std::to_string(p.maxDays()));
  e.set("kernel", json_string(kernel));
  e.set("kernel_latest", json_string(kernel_latest));
  e.set("kernel_stale", stale ? "true" : "false");
  r.Extra = e.text();
  // An uptime of zero or less is treated as no sample, since a running host has a positive one.
  if (!fresh || uptime.count() <= 0) {
    r.ErrorClass = "protocol";
    r.Error = "no fresh sample from the agent";
    return r;
  }
  std::string note;
  // A newer kernel takes precedence over the package's request, as its note names both versions.
  if (stale) {
    note = fmt::format("a newer kernel is installed ({}) and {} is running", kernel_latest, kernel);
  } else if (reboot_required) {
    note = "a package asked for a restart";
  }
  const int64_t limit = p.maxDays();
  // A limit of 0 means no limit. Otherwise the limit itself already counts as past: with 30 asked
  // for, 29 days pass and 30 do not.
  if (limit == 0 || days < limit) {
    // Within the limit, a pending restart matters only if Reboot is set. Past the limit, the note
    // is added to the error whatever Reboot says.
    if (p.Reboot && !note.empty()) {
      r.Status = "degraded";
      r.Error = fmt::format("{}; up for {} days", note, days);
    } else {
      r.Status = "ok";
    }
    return r;
  }
  r.Status = "degraded";
  r.Error = fmt::format("up for {} days, past the {} asked for", days, limit);
  if (!note.empty()) r.Error += "; " + note;
  return r;
}

}  // namespace kestrane::checks
