// The host page's values: what a machine's agent says about it, worded for people (agentView
// and its drives, users and volumes), the tiles of its host-level checks and the charts of the
// services it answers. The handler is UI::host (host.cpp); the pure steps live here so that
// they can be tested over records built in memory.
//
// Everything is built per rendering and dropped after it; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "checks/host_readings.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/samples.hpp"
#include "ui/page.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

// One drive as the agent described it.
struct diskView {
  std::string Name, Model, Serial;
  std::string Size;
  std::string Kind;  // "spinning" or "solid-state"
  std::int64_t Temp = 0;
  std::int64_t Hours = 0;
  std::string Age;     // "3.4 years"; empty without hours
  std::string Health;  // the drive's own verdict
  std::string Class;
  std::int64_t Wear = 0;
  std::int64_t Reserve = 0;
  std::string Written;
  std::int64_t Errors = 0;
  std::int64_t Reallocs = 0;
  std::int64_t Pending = 0;
  std::string Note;
};

// One system user of the newest sample.
struct userView {
  std::string Name;
  std::int64_t N = 0;
  std::string CPU;
  std::int64_t CPUPct = 0;
  std::string Mem;
  std::int64_t MemPct = 0;
};

// One file system worth showing.
struct mountView {
  std::string Path;
  std::string Usage;
  std::int64_t Pct = 0;
};

// What the machine says about itself, every text worded. Figures only when Has.
struct agentView {
  store::Agent Agent;
  bool Stale = false;
  std::string OS, Kernel, CPUModel, Cores;
  std::int64_t Threads = 0;
  std::string Memory, Virt;
  std::int64_t CPUPct = 0, MemPct = 0;
  std::string MemUsedH, MemTotalH, NetDown, NetUp, DiskR, DiskW;
  std::string Uplink;
  std::int64_t UplinkMbit = 0;
  std::string UplinkFrom;
  bool RebootNeeded = false;
  std::string UptimeClass;
  std::vector<diskView> Disks;
  badge Smart, Raid;
  std::vector<checks::RAIDArray> RAID;
  std::int64_t MHz = 0, Temp = 0;
  std::vector<userView> Users;
  bool Has = false;
  std::string CPU, Load, Mem, Swap, Net, Disk, Uptime;
  std::int64_t Procs = 0;
  std::vector<mountView> Mounts;
};

// One card of a host-level check.
struct hostTile {
  std::string Name, Class, Ms, Err, Href;
  bool Advisory = false;
  bool Featured = false;
};

// One curve of a service chart.
struct svcLine {
  std::int64_t Target = 0;
  std::string Label;
  std::vector<int> Families;
};

// One chart of the services a machine answers.
struct svcChart {
  std::string Key, Name, Kind, Href;
  std::vector<svcLine> Lines;
};

nlohmann::json agentViewData(const agentView& v);
nlohmann::json hostTileData(const hostTile& t);
nlohmann::json svcChartData(const svcChart& c);
// The lines of a chart as the machine chart script reads them from data-svc.
nlohmann::json svcLinesData(const std::vector<svcLine>& lines);

// Bytes per second as bits per second, 1000-based: "%.2f Gbit/s", "%.1f Mbit/s", "%.0f kbit/s",
// else "%.0f bit/s".
std::string humanBits(std::int64_t bytesPerSecond);
// "%dd %dh" from a day on, else "%dh %02dm"; hours and minutes truncated.
std::string durShort(base::Duration d);

// The drives of a machine-info map; none when its "disks" entry is missing or not a list.
std::vector<diskView> disksOf(const nlohmann::json& info);
// The first of the most severe drives among those that answered "passed" or "failing".
badge smartBadge(const std::vector<diskView>& disks);
// The first of the most severe arrays.
badge raidBadge(const std::vector<checks::RAIDArray>& arrays);

// The view from the agent's record, its newest sample (none: no figures) and the users of the
// newest recent sample that carried any (read only when the newest one carries none).
// usersFallback is asked at most once.
agentView agentViewOf(const store::Agent& agent, const store::Sample* sample,
                      const std::function<nlohmann::json()>& usersFallback, base::Time now);

// A monitor's name without the host's name in front, trimmed; the kind when nothing is left.
std::string hostLocalName(std::string_view monitor, std::string_view host, std::string_view kind);
// The tiles of a host's monitor rows, by svcRank then name.
std::vector<hostTile> hostTiles(const std::vector<monitorRow>& rows, std::string_view host);
// The service charts of a host's monitor rows, agent kinds left out, by svcRank then name.
std::vector<svcChart> svcCharts(const std::vector<monitorRow>& rows, std::string_view host);
// Sites by the weight of their status class (down; warn, maint; mute, unknown; the rest), then
// domain.
void sortHostSites(std::vector<store::Site>& sites);
// The ids of the sites last answering from an address the host does not list; none when the
// host lists no address.
std::vector<std::int64_t> sitesElsewhere(const std::vector<store::Site>& sites,
                                         const std::vector<std::string>& hostAddresses);
// The incidents to show from the newest ones: every open one and the first five resolved.
std::vector<store::Incident> hostIncidents(const std::vector<store::Incident>& newest);
// A connector's stored report as the page reads it: sites, sites_created, clients, vanished,
// problems; an empty object when it does not decode.
nlohmann::json connectorReport(std::string_view report);

}  // namespace kestrane::ui
