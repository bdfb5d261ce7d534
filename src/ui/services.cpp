// The tallies of a machine's host-level services.
#include "ui/services.hpp"

namespace kestrane::ui {

namespace {

void tally_row(svcTally& t, const engine::HostService& s) {
  if (s.Status == "unknown") {
    ++t.New;
    return;
  }
  ++t.Measured;
  if (s.Status == "ok" || s.Acked) {
    ++t.Up;
  } else if (s.Held) {
    // The work a window declares, not a failure: counted as in maintenance.
    ++t.Held;
  } else {
    ++t.Wrong;
  }
}

}  // namespace

bool machineReading(std::string_view kind) {
  return kind == "disk" || kind == "load" || kind == "uptime";
}

bool hardwareKind(std::string_view kind) {
  return kind == "raid" || kind == "temp" || kind == "smart";
}

svcTally countServices(const std::vector<engine::HostService>& rows) {
  svcTally t;
  for (const auto& s : rows) {
    if (machineReading(s.Kind) || hardwareKind(s.Kind)) continue;
    tally_row(t, s);
    if (s.Kind == "ping" && s.RTT > base::Duration::zero()) t.Ping = s.RTT;
  }
  return t;
}

svcTally countHardware(const std::vector<engine::HostService>& rows) {
  svcTally t;
  for (const auto& s : rows) {
    if (hardwareKind(s.Kind)) tally_row(t, s);
  }
  return t;
}

}  // namespace kestrane::ui
