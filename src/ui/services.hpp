// The tallies of a machine's host-level services, shared by the pages that count them.
//
// A host's planned checks fall in three groups by kind: machine readings ("disk", "load",
// "uptime"), which no page counts; hardware ("raid", "temp", "smart"), counted apart; and
// services, every other kind. Pure functions over the engine's rows, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "engine/run/views.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::ui {

// Counts over one host's rows of one group.
struct svcTally {
  int Up = 0;             // measured and "ok" or acknowledged
  int Measured = 0;       // status other than "unknown"
  int Wrong = 0;          // measured, not up and not held
  int Held = 0;           // measured, not up, and held by a maintenance window in force
  int New = 0;            // status "unknown"
  base::Duration Ping{};  // the round trip of the last "ping" row above zero (services only)
};

// Kinds that report the machine's own readings.
bool machineReading(std::string_view kind);
// Kinds that watch the machine's hardware.
bool hardwareKind(std::string_view kind);

// The services group of one host's rows: machine readings and hardware left out.
svcTally countServices(const std::vector<engine::HostService>& rows);
// The hardware group of one host's rows; Ping stays zero.
svcTally countHardware(const std::vector<engine::HostService>& rows);

// One service line of the services page.
struct svcRow {
  std::int64_t ID = 0;  // the monitor; 0 when the viewer sees none
  std::string Name;
  std::string Status;  // the last status; "unknown" when it never ran
  std::string Class;
  std::string Ms;
  std::string Err;
  base::Time Last{};
  int Interval = 0;
  bool Advisory = false;
  bool Wrong = false;  // measured, not ok, not acknowledged, not held
  bool Acked = false;
  bool Held = false;  // failing, not acknowledged, and a maintenance window in force holds it
};

// The state a line shows: "maintenance" for a held failure, "up" for "ok", else its status.
std::string_view svcWord(const svcRow& r);

// One machine of the services page with its service lines.
struct svcHost {
  store::Host Host;
  std::vector<svcRow> Rows;
  int Up = 0;  // rows "ok"; an acknowledged row counts by its status
  int Measured = 0;
  int New = 0;
  std::int64_t Sites = 0;
};

// What rows and machines say at one moment: the interval and last-run texts, each made once
// for all the rows that share it. One per rendering.
class svcWords {
 public:
  explicit svcWords(base::Time now);
  base::Time now() const { return now_; }
  // The interval as the pages word it (config::Every); "" for 0.
  const std::string& every(int seconds);
  // The time since t, taken to its whole second, as `ago` words it.
  const std::string& since(base::Time t);

 private:
  base::Time now_;
  std::map<int, std::string> every_;
  std::map<std::int64_t, std::string> since_;
};

// The template's values of a row and of a machine (taken apart: their texts move into them).
// A row carries its status worded ("Word"), the time since its last run ("Ago", absent when
// it never ran) and its interval ("Every"); a machine its name, tags, status class ("Dot") and
// word, name as a path segment ("Seg"), addresses joined ("Addrs") and time since its status
// changed ("Since").
nlohmann::json svcRowData(svcRow r, svcWords& words);
// The machine's figures; its lines are piece number lines ("Lines"), none when lines < 0.
nlohmann::json svcHostData(const svcHost& h, svcWords& words, int lines);

// A machine's rows by svcRank then name, and its figures over them.
void settleMachine(svcHost& h);

}  // namespace kestrane::ui
