// Checks over what a server agent last reported about its machine: how full its file systems
// are, its load against its CPU threads, its software RAID arrays, its drives' own health
// reports, its temperatures and its uptime with a pending restart.
//
// None of them touches the network, the store or a clock: the caller hands over the figures
// from the host's latest sample and the agent's machine facts, whether they are fresh (younger
// than 180 s) with their age, and the time of the run. Each returns exactly one Result with TS
// at the run time and Extra always written; a missing or stale reading is an "unknown" result
// whose class ("silent" or "protocol") and message say why. A message is built from the
// agent's words (paths, sensors, arrays, drives, notes), so it is cut like any peer's text, to
// base::kPeerTextMax bytes. Plain functions without state; safe on any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"

namespace kestrane::checks {

// Parameter records. The check key of each is its kind word ("disk", "load", "raid", "smart",
// "temp", "uptime"), a colon and the record's canonical JSON.

struct DiskParams {
  std::string Host;                 // "host": the host the check belongs to
  int64_t Warn = 0;                 // "warn": percent full for degraded; <= 0 means 80
  int64_t Crit = 0;                 // "crit": percent full for down; <= 0 means 90
  std::vector<std::string> Ignore;  // "ignore": mount paths left out
  int64_t MinBytes = 0;             // "min_bytes": smaller volumes left out; <= 0 means 1 GiB

  int64_t warn() const { return Warn > 0 ? Warn : 80; }
  int64_t crit() const { return Crit > 0 ? Crit : 90; }
  int64_t minBytes() const { return MinBytes > 0 ? MinBytes : int64_t{1} << 30; }
  std::string Key() const;
};

struct LoadParams {
  std::string Host;  // "host"
  double Warn = 0;   // "warn": load per CPU thread for degraded; <= 0 means 0.5
  double Crit = 0;   // "crit": load per CPU thread for down; <= 0 means 0.9

  double warn() const { return Warn > 0 ? Warn : 0.5; }
  double crit() const { return Crit > 0 ? Crit : 0.9; }
  std::string Key() const;
};

struct RAIDParams {
  std::string Host;                 // "host"
  std::vector<std::string> Ignore;  // "ignore": array names left out
  std::string Key() const;
};

struct SMARTParams {
  std::string Host;                 // "host"
  std::vector<std::string> Ignore;  // "ignore": drive names left out
  std::string Key() const;
};

struct TempParams {
  std::string Host;    // "host"
  std::string Sensor;  // "sensor": judge this sensor only; empty means the hottest
  int64_t Warn = 0;    // "warn": °C for degraded; <= 0 means no warning level
  int64_t Crit = 0;    // "crit": °C for down; <= 0 means no alert level
  std::string Key() const;
};

struct UptimeParams {
  std::string Host;           // "host"
  int64_t MaxDays = 0;        // "max_days": days up before degraded; <= 0 means 180
  bool NeverMindAge = false;  // "never_mind_age": no uptime limit at all
  bool Reboot = false;        // "reboot": report a pending restart even within the limit

  // The uptime limit in days; 0 means none.
  int64_t maxDays() const { return NeverMindAge ? 0 : (MaxDays > 0 ? MaxDays : 180); }
  std::string Key() const;
};

// Readings as the agent writes them.

struct Volume {
  std::string Path;   // "path"
  int64_t Total = 0;  // "total": bytes
  int64_t Used = 0;   // "used": bytes
  // The whole percentage used, truncated; 0 when the size is unknown.
  int64_t Pct() const;
};

struct RAIDArray {
  std::string Name;                  // "name", such as an md device
  std::string Level;                 // "level"
  std::string State;                 // "state"
  int64_t Devices = 0;               // "devices"
  int64_t Active = 0;                // "active"
  int64_t Missing = 0;               // "missing"
  int64_t Failed = 0;                // "failed"
  double Progress = 0;               // "progress": percent of a rebuild, resync or reshape
  std::vector<std::string> Members;  // "members": a failed member ends in "(F)"
};

struct SMARTDisk {
  std::string Name;       // "name"
  std::string Model;      // "model"
  std::string Serial;     // "serial"
  int64_t Bytes = 0;      // "bytes"
  bool Rotating = false;  // "rotating"
  int64_t TempC = 0;      // "temp"
  std::string Health;     // "health": "passed" or "failing" when the self-assessment was read
  int64_t Hours = 0;      // "hours"
  int64_t Written = 0;    // "written"
  int64_t Wear = 0;       // "wear": percent of rated wear used
  int64_t Reserve = 0;    // "reserve": percent of spare blocks left
  int64_t Errors = 0;     // "errors": media errors
  int64_t Reallocs = 0;   // "reallocs": reallocated sectors
  int64_t Pending = 0;    // "pending": sectors waiting to be reallocated
  std::string Note;       // "note": why the drive could not be read
};

struct SMARTReading {
  std::vector<SMARTDisk> Disks;
  bool Fresh = false;
  base::Duration Age{};
};

// The readings' JSON forms (keys in the record's order, optional fields left out when empty).
// Decoding never throws: a value that does not parse gives an empty list or map.
std::string VolumesJSON(const std::vector<Volume>& v);
std::string RAIDArraysJSON(const std::vector<RAIDArray>& v);
std::string SMARTDisksJSON(const std::vector<SMARTDisk>& v);
std::vector<Volume> VolumesOf(std::string_view json_text);
std::vector<RAIDArray> RAIDArraysOf(std::string_view json_text);
std::vector<SMARTDisk> SMARTDisksOf(std::string_view json_text);
std::map<std::string, int64_t> SensorsOf(std::string_view json_text);

Result Disk(const DiskParams& p, const std::vector<Volume>& volumes, bool fresh, base::Duration age,
            base::Time now);
Result Load(const LoadParams& p, double load1, double load5, double load15, int64_t cpus,
            int64_t cores, bool fresh, base::Duration age, base::Time now);
Result RAID(const RAIDParams& p, const std::vector<RAIDArray>& arrays, bool fresh,
            base::Duration age, base::Time now);
Result SMART(const SMARTParams& p, const SMARTReading& reading, base::Time now);
Result Temp(const TempParams& p, const std::map<std::string, int64_t>& sensors, bool fresh,
            base::Duration age, base::Time now);
Result Uptime(const UptimeParams& p, base::Duration uptime, bool reboot_required,
              const std::string& kernel, const std::string& kernel_latest, bool fresh,
              base::Time now);

// The member text of RAID messages: "sdb1, sdc1 failed", "1 missing" or "all present".
std::string membersOf(const RAIDArray& a);

// Whether a check kind is judged from a host agent's readings ("disk", "load", "raid",
// "smart", "temp", "uptime") rather than from a probe of its own.
bool AgentFed(std::string_view kind);

// Strict decoding of the parameter records: unknown keys and wrong types refused, naming the
// key (errors of kind invalid).
base::Result<DiskParams> DecodeDiskParams(std::string_view json_text);
base::Result<LoadParams> DecodeLoadParams(std::string_view json_text);
base::Result<RAIDParams> DecodeRAIDParams(std::string_view json_text);
base::Result<SMARTParams> DecodeSMARTParams(std::string_view json_text);
base::Result<TempParams> DecodeTempParams(std::string_view json_text);
base::Result<UptimeParams> DecodeUptimeParams(std::string_view json_text);

}  // namespace kestrane::checks
