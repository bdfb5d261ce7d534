// The services page: which machines answer for their services across the fleet, the
// platform's own core checks, the hardware checks apart and the failures someone has in hand.
//
// Only reads. The host list is the page: failing to read it answers 500. Every other read
// that fails leaves its list empty; an incident that cannot be read counts as not
// acknowledged.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/records_json.hpp"
#include "ui/host.hpp"
#include "ui/services.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

bool sp_advisory(const store::Monitor& m) {
  if (m.Thresholds.empty() || base::json_depth(m.Thresholds) > base::kMaxJSONDepth) return false;
  const json t = json::parse(m.Thresholds, nullptr, false);
  if (!t.is_object()) return false;
  const auto it = t.find("core");
  return it != t.end() && it->is_boolean() && !it->get<bool>();
}

std::string sp_status(const store::Check& c) {
  return c.LastStatus.empty() ? "unknown" : c.LastStatus;
}

}  // namespace

json svcRowData(const svcRow& r) {
  return {{"ID", r.ID},
          {"Name", r.Name},
          {"Status", r.Status},
          {"Class", r.Class},
          {"Ms", r.Ms},
          {"Err", r.Err},
          {"Last", base::is_zero(r.Last) ? std::string() : base::rfc3339(r.Last)},
          {"Interval", r.Interval},
          {"Advisory", r.Advisory},
          {"Wrong", r.Wrong},
          {"Acked", r.Acked}};
}

json svcHostData(const svcHost& h) {
  json rows = json::array();
  for (const svcRow& r : h.Rows) rows.push_back(svcRowData(r));
  return {{"Host", json(store::to_json(h.Host))},
          {"Rows", std::move(rows)},
          {"Up", h.Up},
          {"Measured", h.Measured},
          {"New", h.New},
          {"Sites", h.Sites}};
}

void settleMachine(svcHost& h) {
  std::stable_sort(h.Rows.begin(), h.Rows.end(), [](const svcRow& a, const svcRow& b) {
    const int ra = svcRank(a.Name), rb = svcRank(b.Name);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
  h.Up = h.Measured = h.New = 0;
  for (const svcRow& r : h.Rows) {
    if (r.Status == "unknown") {
      ++h.New;
      continue;
    }
    ++h.Measured;
    if (r.Status == "ok") ++h.Up;
  }
}

void UI::services(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const store::Scope& scope = user.Scope;
  auto hostList = store::Hosts(st_, scope, "", "", false);
  if (!hostList) return http::error(w, hostList.error().message(), 500);
  const std::vector<store::Host>& hosts = *hostList;
  std::map<std::int64_t, std::size_t> hostAt;
  std::vector<svcHost> machines(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    hostAt.emplace(hosts[i].ID, i);
    machines[i].Host = hosts[i];
  }

  // The viewer's monitors by target; the last of a target in the store's order is kept.
  // A check belongs to a machine as the engine plans it: its target's owner host, else the
  // host of the first monitor pinned to one (a check added by hand for a host has no owner).
  std::map<std::int64_t, store::Monitor> hostMon, coreMon;
  std::map<std::int64_t, std::int64_t> pinnedTo;
  if (auto list = store::Monitors(st_, scope, store::MonitorFilter{})) {
    for (auto& m : *list) {
      if (m.Source.starts_with("preset:core:")) coreMon[m.Target] = m;
      if (m.Host != 0) {
        pinnedTo.emplace(m.Target, m.Host);
        hostMon[m.Target] = std::move(m);
      }
    }
  }

  std::vector<svcRow> core, hardware, acked;
  int coreUp = 0, coreMeasured = 0, coreNew = 0;
  if (auto checks = store::EnabledChecks(st_)) {
    for (const store::ScheduledCheck& c : *checks) {
      const std::string state = sp_status(c);
      if (const auto cm = coreMon.find(c.Target); cm != coreMon.end()) {
        svcRow row;
        row.ID = cm->second.ID;
        row.Name = cm->second.Name;
        row.Status = state;
        row.Class = statusClass(state);
        if (c.LastTotal > base::Duration::zero()) row.Ms = msText(c.LastTotal);
        row.Err = c.LastError;
        row.Last = c.LastRun;
        row.Interval = c.Interval;
        row.Wrong = state != "ok" && state != "unknown";
        if (state == "ok") ++coreUp;
        if (state == "unknown") {
          ++coreNew;
        } else {
          ++coreMeasured;
        }
        core.push_back(std::move(row));
        continue;
      }
      std::int64_t ownerHost = c.TargetRow.OwnerHost;
      if (const auto pin = pinnedTo.find(c.Target); ownerHost == 0 && pin != pinnedTo.end()) {
        ownerHost = pin->second;
      }
      const auto at = hostAt.find(ownerHost);
      if (ownerHost == 0 || at == hostAt.end()) continue;
      const std::string& kind = c.TargetRow.Kind;
      if (machineReading(kind)) continue;
      svcHost& owner = machines[at->second];
      svcRow row;
      std::string name;
      if (const auto hm = hostMon.find(c.Target); hm != hostMon.end()) {
        row.ID = hm->second.ID;
        row.Advisory = sp_advisory(hm->second);
        name = hm->second.Name;
      }
      row.Name = hostLocalName(name, owner.Host.Name, kind);
      row.Status = state;
      if (c.Incident != 0) {
        auto inc = store::IncidentByID(st_, store::Global(), c.Incident);
        row.Acked = inc && inc->open() && (!base::is_zero(inc->AckedAt) || !inc->AckedBy.empty());
      }
      if (row.Acked) {
        row.Class = "ack";
      } else {
        row.Class = statusClass(state);
        if (row.Advisory && row.Class == "down") row.Class = "warn";
      }
      if (kind == "ping") {
        if (c.LastRTT > base::Duration::zero()) {
          row.Ms = msText(c.LastRTT);
        } else if (state == "ok") {
          row.Ms = "< 1 ms";
        }
      } else if (c.LastTotal > base::Duration::zero()) {
        row.Ms = msText(c.LastTotal);
      }
      row.Err = c.LastError;
      row.Last = c.LastRun;
      row.Interval = c.Interval;
      row.Wrong = state != "unknown" && state != "ok" && !row.Acked;
      const bool hw = hardwareKind(kind);
      if (row.Acked || hw) {
        svcRow named = row;
        named.Name = owner.Host.Name + " " + row.Name;
        if (row.Acked) acked.push_back(named);
        if (hw) hardware.push_back(std::move(named));
      }
      if (!hw) owner.Rows.push_back(std::move(row));
    }
  }

  if (auto sites = store::Sites(st_, scope, store::SiteFilter{})) {
    for (const auto& s : *sites) {
      if (const auto at = hostAt.find(s.Host); s.Host != 0 && at != hostAt.end()) {
        ++machines[at->second].Sites;
      }
    }
  }

  json hostData = json::array();
  for (svcHost& m : machines) {
    if (m.Rows.empty()) continue;
    settleMachine(m);
    hostData.push_back(svcHostData(m));
  }
  std::stable_sort(core.begin(), core.end(),
                   [](const svcRow& a, const svcRow& b) { return a.Name < b.Name; });

  // The totals are the engine's, as the overview counts them.
  const auto services = eng_.HostServices();
  const engine::CoreTally tally = eng_.CoreServices();
  int up = tally.Ok, measured = tally.Ok + tally.Wrong, fresh = tally.Unchecked,
      wrong = tally.Wrong;
  for (const store::Host& h : hosts) {
    const auto it = services.find(h.ID);
    if (it == services.end()) continue;
    const svcTally t = countServices(it->second);
    up += t.Up;
    measured += t.Measured;
    fresh += t.New;
    wrong += t.Wrong;
  }

  const auto rowList = [](const std::vector<svcRow>& rows) {
    json out = json::array();
    for (const svcRow& row : rows) out.push_back(svcRowData(row));
    return out;
  };
  page p;
  p.Title = "Services";
  p.Nav = "overview";
  p.Data = {{"hosts", std::move(hostData)},
            {"up", up},
            {"measured", measured},
            {"new", fresh},
            {"wrong", wrong},
            {"core", rowList(core)},
            {"core_up", coreUp},
            {"core_measured", coreMeasured},
            {"core_new", coreNew},
            {"hardware", rowList(hardware)},
            {"acked", rowList(acked)}};
  render(w, r, "services", std::move(p));
}

}  // namespace kestrane::ui
