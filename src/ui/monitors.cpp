// A page's monitors with their check state, newest results and target: the rows the site,
// monitor, host and check policy pages list.
#include <nlohmann/json.hpp>

#include "checks/codec.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/records_json.hpp"
#include "store/results/results.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

json monitorRowData(const monitorRow& row) {
  json j = json(store::to_json(row.monitor));
  j["Check"] = row.Check ? json(store::to_json(*row.Check)) : json(nullptr);
  json last = json::array();
  for (const checks::Result& r : row.Last) {
    // The codec writes every result it is given; a text that does not read back is left out.
    json one = json::parse(checks::ResultJSON(r), nullptr, false);
    if (!one.is_discarded()) last.push_back(std::move(one));
  }
  j["Last"] = std::move(last);
  // Through the target filter: no sealed parameter reaches a page.
  j["Target"] = row.Target ? targetData(*row.Target) : json(nullptr);
  return j;
}

namespace {

// The side a viewer reads checks' secrets for; none when it cannot be read.
store::SecretsSide secretsSide(store::Store& st, const store::Scope& scope) {
  return store::SecretsSideOf(st, scope).value_or(store::SecretsSide{});
}

// A monitor's target as the viewer may read it: a monitor's owner is its check's owner.
store::Target shown(const store::SecretsSide& side, const store::Monitor& m, store::Target t) {
  return side.reads(m.Owner) ? std::move(t) : store::WithoutSecrets(std::move(t));
}

}  // namespace

std::vector<monitorRow> UI::monitorRows(const store::Scope& scope,
                                        const std::vector<store::Monitor>& monitors) {
  const base::Time at = now();
  const store::SecretsSide side = secretsSide(st_, scope);
  std::vector<monitorRow> rows;
  rows.reserve(monitors.size());
  for (const store::Monitor& m : monitors) {
    monitorRow row;
    row.monitor = m;
    // A read that fails leaves its part empty: the row still lists the monitor.
    if (auto c = store::CheckOf(st_, scope, m.Target)) row.Check = std::move(*c);
    if (auto last = store::LastResults(st_, scope, m.Target, at)) row.Last = std::move(*last);
    if (auto t = store::TargetByID(st_, scope, m.Target))
      row.Target = shown(side, m, std::move(*t));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<monitorRow> UI::targetRows(const store::Scope& scope,
                                       const std::vector<store::Monitor>& monitors,
                                       std::string_view withLast) {
  const base::Time at = now();
  const store::SecretsSide side = secretsSide(st_, scope);
  std::vector<monitorRow> rows;
  rows.reserve(monitors.size());
  for (const store::Monitor& m : monitors) {
    monitorRow row;
    row.monitor = m;
    if (auto t = store::TargetByID(st_, scope, m.Target))
      row.Target = shown(side, m, std::move(*t));
    if (!withLast.empty() && row.Target && row.Target->Kind == withLast) {
      if (auto last = store::LastResults(st_, scope, m.Target, at)) row.Last = std::move(*last);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestrane::ui
