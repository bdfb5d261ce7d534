// The services page: which machines answer for their services across the fleet, the
// platform's own core checks, the hardware checks apart and the failures someone has in hand.
//
// Only reads. The host list is the page: failing to read it answers 500. Every other read
// that fails leaves its list empty; an incident that cannot be read counts as not
// acknowledged.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/values.hpp"
#include "engine/engine.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/service_rows.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/records_json.hpp"
#include "ui/host.hpp"
#include "ui/services.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// A monitor marked `"core": false` is advisory: its failure is shown as a warning.
bool sp_advisory(std::string_view stored) {
  // The key can only be spelled with its four letters or with an escape: most thresholds
  // hold neither and need no parse.
  if (stored.find("core") == std::string_view::npos &&
      stored.find('\\') == std::string_view::npos) {
    return false;
  }
  const std::string thresholds = store::readObject(stored);
  if (thresholds.empty() || base::json_depth(thresholds) > base::kMaxJSONDepth) return false;
  const json t = json::parse(thresholds, nullptr, false);
  if (!t.is_object()) return false;
  const auto it = t.find("core");
  return it != t.end() && it->is_boolean() && !it->get<bool>();
}

std::string sp_status(const store::ServiceCheck& c) {
  return c.LastStatus.empty() ? "unknown" : c.LastStatus;
}

// The parts of the page a request draws: a live-region request naming only regions the page
// draws them alone (their own templates, nothing of the rest); any other request, one naming
// a region the page does not draw included, renders the whole page.
struct spParts {
  bool machines = true;  // the machine table: its figures and site counts
  bool services = true;  // the core rows and each machine's rows
  bool rest = true;      // the cards, the hardware and the acknowledged lists
};

constexpr UI::regionTemplate kDrawn[] = {{"machines", "svc-machines"},
                                         {"services", "svc-services"}};

spParts sp_parts(const std::optional<std::vector<std::string_view>>& drawn) {
  if (!drawn) return {};
  const auto has = [&](std::string_view name) {
    return std::find(drawn->begin(), drawn->end(), name) != drawn->end();
  };
  return {has("machines"), has("services"), false};
}

// A host check with the machine it belongs to.
struct spOwned {
  const store::ServiceCheck* check;
  std::size_t machine;
};

}  // namespace

svcWords::svcWords(base::Time now) : now_(now) {}

const std::string& svcWords::every(int seconds) {
  auto [at, fresh] = every_.try_emplace(seconds);
  if (fresh) at->second = config::Every(std::chrono::seconds(seconds));
  return at->second;
}

const std::string& svcWords::since(base::Time t) {
  // From the whole second, as the rows have always shown it.
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  auto [at, fresh] = since_.try_emplace(second.time_since_epoch().count());
  if (fresh) at->second = ago(second, now_);
  return at->second;
}

std::string_view svcWord(const svcRow& r) {
  if (r.Held) return "maintenance";
  return r.Status == "ok" ? std::string_view("up") : std::string_view(r.Status);
}

json svcRowData(svcRow r, svcWords& words) {
  // Built in place, and without the keys whose value is false, zero or empty: the template
  // reads a missing key as exactly that, and a fleet's thousands of rows cost less to build,
  // search and free with fewer entries (an initializer list would also copy a pair per key).
  // The keys go in in their order, each at the end. The status word, the time since the last
  // run and the interval are worded here rather than by a template function per row.
  json out(json::value_t::object);
  auto& o = out.get_ref<json::object_t&>();
  const auto put = [&o](const char* key, json value) {
    o.emplace_hint(o.end(), key, std::move(value));
  };
  const auto text = [&put](const char* key, std::string&& value) {
    if (!value.empty()) put(key, std::move(value));
  };
  const auto flag = [&put](const char* key, bool value) {
    if (value) put(key, true);
  };
  flag("Acked", r.Acked);
  flag("Advisory", r.Advisory);
  if (!base::is_zero(r.Last)) put("Ago", words.since(r.Last));
  text("Class", std::move(r.Class));
  text("Err", std::move(r.Err));
  if (r.Interval > 0) text("Every", std::string(words.every(r.Interval)));
  if (r.ID != 0) put("ID", r.ID);
  text("Ms", std::move(r.Ms));
  text("Name", std::move(r.Name));
  text("Word", std::string(svcWord(r)));
  flag("Wrong", r.Wrong);
  return out;
}

json svcHostData(const svcHost& h, svcWords& words, int lines) {
  // The machine as both regions show it, its words made here rather than by template
  // functions in each.
  const store::Host& host = h.Host;
  json out(json::value_t::object);
  auto& o = out.get_ref<json::object_t&>();
  o.emplace("Name", host.Name);
  o.emplace("Tags", host.Tags);
  o.emplace("Dot", statusClass(host.Status));
  o.emplace("Word", host.Status == "ok" ? std::string("up") : host.Status);
  o.emplace("Seg", pathSegment(host.Name));
  o.emplace("Addrs", base::join(host.Addresses, " "));
  if (!base::is_zero(host.StatusSince)) o.emplace("Since", ago(host.StatusSince, words.now()));
  if (lines >= 0) o.emplace("Lines", lines);
  o.emplace("Up", h.Up);
  o.emplace("Measured", h.Measured);
  o.emplace("New", h.New);
  o.emplace("Sites", h.Sites);
  return out;
}

namespace {

// A service line's texts, in the order of their marks; a flag is set when its text is not
// empty.
enum svcText : std::size_t {
  vAcked,
  vAdvisory,
  vAgo,
  vClass,
  vErr,
  vEvery,
  vID,
  vMs,
  vName,
  vWord,
  vWrong,
  kSvcTexts
};
// The keys of svcRowData, by text.
constexpr std::array<const char*, kSvcTexts> kSvcKeys = {
    "Acked", "Advisory", "Ago", "Class", "Err", "Every", "ID", "Ms", "Name", "Word", "Wrong"};

}  // namespace

base::Result<std::vector<std::string>> svcMarks() { return templateMarks(kSvcTexts); }

std::shared_ptr<const platform::tmpl::Prepared> UI::svcShape(unsigned shape) {
  {
    std::lock_guard lock(svcMu_);
    if (auto it = svcShapes_.find(shape); it != svcShapes_.end()) return it->second;
  }
  // The line's value as svcRowData makes it, with the marks in place of the shape's texts.
  json row(json::value_t::object);
  for (std::size_t k = 0; k < kSvcTexts; ++k) {
    if ((shape & (1u << k)) != 0) row[kSvcKeys[k]] = svcMarks_[k];
  }
  std::shared_ptr<const platform::tmpl::Prepared> made;
  // Made outside the lock: no lock is held while a template runs.
  if (const auto set = tmpl_.find("services"); set != tmpl_.end()) {
    if (auto ready = set->second.prepare("svc-row", row, svcMarks_)) {
      made = std::make_shared<const platform::tmpl::Prepared>(std::move(*ready));
    } else {
      log_.error("render", {base::Attr("template", "svc-row"), base::Attr("err", ready.error())});
    }
  }
  std::lock_guard lock(svcMu_);
  return svcShapes_.emplace(shape, std::move(made)).first->second;
}

std::string UI::svcLines(std::vector<svcRow>& rows, svcWords& words) {
  std::string out;
  // The shapes this table met, each taken from the shared cache once.
  std::vector<std::pair<unsigned, std::shared_ptr<const platform::tmpl::Prepared>>> met;
  std::array<std::string_view, kSvcTexts> texts{};
  for (svcRow& r : rows) {
    const std::string id = r.ID != 0 ? std::to_string(r.ID) : std::string();
    texts[vAcked] = r.Acked ? "1" : "";
    texts[vAdvisory] = r.Advisory ? "1" : "";
    texts[vAgo] = base::is_zero(r.Last) ? std::string_view() : words.since(r.Last);
    texts[vClass] = r.Class;
    texts[vErr] = r.Err;
    texts[vEvery] = r.Interval > 0 ? std::string_view(words.every(r.Interval)) : "";
    texts[vID] = id;
    texts[vMs] = r.Ms;
    texts[vName] = r.Name;
    texts[vWord] = svcWord(r);
    texts[vWrong] = r.Wrong ? "1" : "";
    unsigned shape = 0;
    for (std::size_t k = 0; k < kSvcTexts; ++k) {
      if (!texts[k].empty()) shape |= 1u << k;
    }
    auto at = std::find_if(met.begin(), met.end(), [&](const auto& m) { return m.first == shape; });
    if (at == met.end()) at = met.emplace(met.end(), shape, svcShape(shape));
    // A fill checks its values before it writes: a refused one leaves out untouched.
    if (at->second && at->second->fill(texts, out)) continue;
    if (const auto set = tmpl_.find("services"); set != tmpl_.end()) {
      if (auto whole = set->second.render("svc-row", svcRowData(std::move(r), words))) {
        out += *whole;
      }
    }
  }
  return out;
}

void settleMachine(svcHost& h) {
  // Each row's rank once, and the rows moved once into their places.
  std::vector<std::pair<int, std::size_t>> order;
  order.reserve(h.Rows.size());
  for (std::size_t i = 0; i < h.Rows.size(); ++i) order.emplace_back(svcRank(h.Rows[i].Name), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : h.Rows[a.second].Name < h.Rows[b.second].Name;
  });
  std::vector<svcRow> sorted;
  sorted.reserve(h.Rows.size());
  for (const auto& [rank, i] : order) sorted.push_back(std::move(h.Rows[i]));
  h.Rows = std::move(sorted);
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

std::map<std::int64_t, std::vector<engine::HostService>> UI::hostServices(
    const store::Scope& scope) {
  auto all = eng_.HostServices();
  if (scope.IsGlobal()) return all;
  // The customers whose checks this reader sees: its own tree for a customer's reader, none for
  // a keeper, who acts for the operators' side.
  std::set<std::int64_t> seen;
  if (store::ActsForCustomers(scope)) {
    auto cs = store::Customers(st_, scope, 0, "", true);
    if (cs) {
      for (const store::Customer& c : *cs) seen.insert(c.ID);
    }
  }
  for (auto& [host, rows] : all) {
    std::erase_if(rows, [&seen](const engine::HostService& s) {
      return s.Owner != 0 && !seen.contains(s.Owner);
    });
  }
  return all;
}

void UI::services(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const store::Scope& scope = user.Scope;
  const spParts want = sp_parts(drawnRegions(r, kDrawn));
  svcWords words(now());
  auto hostList = store::Hosts(st_, scope, "", "", false);
  if (!hostList) return http::error(w, hostList.error().message(), 500);
  const std::vector<store::Host>& hosts = *hostList;
  std::unordered_map<std::int64_t, std::size_t> hostAt;
  std::vector<svcHost> machines(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    hostAt.emplace(hosts[i].ID, i);
    machines[i].Host = hosts[i];
  }

  // The viewer's monitors by target; the last of a target in the store's order is kept.
  // A check belongs to a machine as the engine plans it: its target's owner host, else the
  // host of the first monitor pinned to one (a check added by hand for a host has no owner).
  std::vector<store::ServiceMonitor> monitors;
  if (auto list = store::ServiceMonitors(st_, scope)) monitors = std::move(*list);
  // Of a target's monitors pinned to a host: the host of the first, and the last.
  struct spPinned {
    std::int64_t host;
    const store::ServiceMonitor* monitor;
  };
  std::unordered_map<std::int64_t, spPinned> pinned;
  std::unordered_map<std::int64_t, const store::ServiceMonitor*> coreMon;
  pinned.reserve(monitors.size());
  for (const store::ServiceMonitor& m : monitors) {
    if (m.Source.starts_with("preset:core:")) coreMon[m.Target] = &m;
    if (m.Host != 0) {
      auto [at, fresh] = pinned.try_emplace(m.Target, spPinned{m.Host, &m});
      if (!fresh) at->second.monitor = &m;
    }
  }

  std::vector<store::ServiceCheck> checks;
  if (auto list = store::ServiceChecks(st_, scope)) checks = std::move(*list);
  // The machines' failures a window in force holds are the work it declares: their lines read
  // as maintenance, as the overview and the cards count them (the core rows are counted as the
  // engine tallies them, without windows). The machine table needs none.
  std::set<std::int64_t> held;
  if (want.services || want.rest) {
    std::vector<std::int64_t> failing;
    for (const store::ServiceCheck& c : checks) {
      const std::string& state = c.LastStatus;  // empty: never ran
      if (!state.empty() && state != "ok" && state != "unknown" && !coreMon.contains(c.Target)) {
        failing.push_back(c.Target);
      }
    }
    if (!failing.empty()) held = eng_.Held(scope, failing, words.now());
  }
  std::vector<svcRow> core, hardware, acked;
  int coreUp = 0, coreMeasured = 0, coreNew = 0;
  std::vector<spOwned> owned;
  owned.reserve(checks.size());
  std::vector<std::int64_t> incidents;
  for (const store::ServiceCheck& c : checks) {
    if (const auto cm = coreMon.find(c.Target); cm != coreMon.end()) {
      if (!want.services && !want.rest) continue;
      const std::string state = sp_status(c);
      svcRow row;
      row.ID = cm->second->ID;
      row.Name = cm->second->Name;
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
    std::int64_t ownerHost = c.OwnerHost;
    if (const auto pin = pinned.find(c.Target); ownerHost == 0 && pin != pinned.end()) {
      ownerHost = pin->second.host;
    }
    const auto at = hostAt.find(ownerHost);
    if (ownerHost == 0 || at == hostAt.end()) continue;
    if (machineReading(c.Kind)) continue;
    owned.push_back({&c, at->second});
    if (c.Incident != 0) incidents.push_back(c.Incident);
  }

  // Whether a row is acknowledged decides its class and the lists it is in, never its
  // machine's figures: the machine table alone does without.
  std::set<std::int64_t> ackedIncidents;
  if (want.services || want.rest) {
    if (auto read = store::OpenAckedIncidents(st_, store::Global(), incidents)) {
      ackedIncidents = std::move(*read);
    }
  }

  for (const spOwned& o : owned) {
    const store::ServiceCheck& c = *o.check;
    const std::string& kind = c.Kind;
    svcHost& owner = machines[o.machine];
    const std::string state = sp_status(c);
    svcRow row;
    std::string name;
    if (const auto pin = pinned.find(c.Target); pin != pinned.end()) {
      row.ID = pin->second.monitor->ID;
      row.Advisory = sp_advisory(pin->second.monitor->Thresholds);
      name = pin->second.monitor->Name;
    }
    row.Name = hostLocalName(name, owner.Host.Name, kind);
    row.Status = state;
    row.Acked = c.Incident != 0 && ackedIncidents.contains(c.Incident);
    row.Held = !row.Acked && held.contains(c.Target);
    if (row.Acked) {
      row.Class = "ack";
    } else if (row.Held) {
      row.Class = "maint";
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
    row.Wrong = state != "unknown" && state != "ok" && !row.Acked && !row.Held;
    const bool hw = hardwareKind(kind);
    if (row.Acked || hw) {
      svcRow named = row;
      named.Name = owner.Host.Name + " " + row.Name;
      if (row.Acked) acked.push_back(named);
      if (hw) hardware.push_back(std::move(named));
    }
    if (!hw) owner.Rows.push_back(std::move(row));
  }

  if (want.machines || want.rest) {
    if (auto sites = store::SiteFigures(st_, scope, store::SiteFilter{})) {
      for (const auto& s : *sites) {
        if (const auto at = hostAt.find(s.Host); s.Host != 0 && at != hostAt.end()) {
          ++machines[at->second].Sites;
        }
      }
    }
  }

  // Each table's lines are drawn here, once, and handed to the templates as pieces.
  page p;
  const bool lines = want.services || want.rest;
  json hostData = json::array();
  for (svcHost& m : machines) {
    if (m.Rows.empty()) continue;
    settleMachine(m);
    int at = -1;
    if (lines) {
      at = static_cast<int>(p.Pieces.size());
      p.Pieces.push_back(svcLines(m.Rows, words));
    }
    hostData.push_back(svcHostData(m, words, at));
  }
  std::stable_sort(core.begin(), core.end(),
                   [](const svcRow& a, const svcRow& b) { return a.Name < b.Name; });
  const int coreLines = static_cast<int>(p.Pieces.size());
  const bool anyCore = !core.empty();
  if (lines && anyCore) p.Pieces.push_back(svcLines(core, words));

  const auto rowList = [&words](std::vector<svcRow>& rows) {
    json out = json::array();
    for (svcRow& row : rows) out.push_back(svcRowData(std::move(row), words));
    return out;
  };
  p.Title = "Services";
  p.Nav = "overview";
  p.Data = {{"hosts", std::move(hostData)},  {"core", anyCore},
            {"core_lines", coreLines},       {"core_up", coreUp},
            {"core_measured", coreMeasured}, {"core_new", coreNew}};
  if (want.rest) {
    // The totals are the engine's, as the overview counts them.
    const auto services = hostServices(scope);
    const engine::CoreTally tally = eng_.CoreServices();
    int up = tally.Ok, measured = tally.Ok + tally.Wrong, fresh = tally.Unchecked,
        wrong = tally.Wrong, inMaint = 0;
    for (const store::Host& h : hosts) {
      const auto it = services.find(h.ID);
      if (it == services.end()) continue;
      const svcTally t = countServices(it->second);
      up += t.Up;
      measured += t.Measured;
      fresh += t.New;
      wrong += t.Wrong;
      inMaint += t.Held;
    }
    p.Data["up"] = up;
    p.Data["measured"] = measured;
    p.Data["new"] = fresh;
    p.Data["wrong"] = wrong;
    p.Data["maint"] = inMaint;
    p.Data["hardware"] = rowList(hardware);
    p.Data["acked"] = rowList(acked);
  }
  renderRegions(w, r, "services", std::move(p), kDrawn);
}

}  // namespace kestrane::ui
