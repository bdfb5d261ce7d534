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

namespace {

std::vector<std::int64_t> targetsOf(const std::vector<store::Monitor>& monitors) {
  std::vector<std::int64_t> out;
  out.reserve(monitors.size());
  for (const store::Monitor& m : monitors) out.push_back(m.Target);
  return out;
}

// What one batch read found for a target, moved out; nothing when the read failed or holds none.
template <class T>
std::optional<T> take(base::Result<std::map<std::int64_t, T>>& found, std::int64_t target) {
  if (!found) return std::nullopt;
  auto it = found->find(target);
  if (it == found->end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Each part of the rows is one read for the whole list (a failed read leaves its part empty:
// the row still lists the monitor), so a page costs what it shows, whatever the scope's size.
std::vector<monitorRow> UI::monitorRows(const store::Scope& scope,
                                        const std::vector<store::Monitor>& monitors) {
  const store::SecretsSide side = secretsSide(st_, scope);
  const std::vector<std::int64_t> ids = targetsOf(monitors);
  auto checksOf = store::ChecksOf(st_, scope, ids);
  auto lastOf = store::LastResultsOf(st_, scope, ids, now());
  auto targets = store::TargetsByID(st_, scope, ids);
  std::vector<monitorRow> rows;
  rows.reserve(monitors.size());
  for (const store::Monitor& m : monitors) {
    monitorRow row;
    row.monitor = m;
    row.Check = take(checksOf, m.Target);
    if (auto last = take(lastOf, m.Target)) row.Last = std::move(*last);
    if (auto t = take(targets, m.Target)) row.Target = shown(side, m, std::move(*t));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<monitorRow> UI::targetRows(const store::Scope& scope,
                                       const std::vector<store::Monitor>& monitors,
                                       std::string_view withLast) {
  const store::SecretsSide side = secretsSide(st_, scope);
  auto targets = store::TargetsByID(st_, scope, targetsOf(monitors));
  std::vector<monitorRow> rows;
  rows.reserve(monitors.size());
  std::vector<std::int64_t> lastWanted;
  for (const store::Monitor& m : monitors) {
    monitorRow row;
    row.monitor = m;
    if (auto t = take(targets, m.Target)) row.Target = shown(side, m, std::move(*t));
    if (!withLast.empty() && row.Target && row.Target->Kind == withLast) {
      lastWanted.push_back(m.Target);
    }
    rows.push_back(std::move(row));
  }
  if (lastWanted.empty()) return rows;
  auto lastOf = store::LastResultsOf(st_, scope, lastWanted, now());
  for (monitorRow& row : rows) {
    if (!row.Target || row.Target->Kind != withLast) continue;
    if (auto last = take(lastOf, row.monitor.Target)) row.Last = std::move(*last);
  }
  return rows;
}

}  // namespace kestrane::ui
