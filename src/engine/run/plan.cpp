// The plan rebuild: every enabled check from the store into the plan and the scheduler.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/text.hpp"
#include "config/config.hpp"
#include "config/values.hpp"
#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "store/access/settings.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::engine {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::int64_t> planned::sites() const {
  std::vector<std::int64_t> out;
  for (const auto& m : monitors) {
    if (m.Site != 0 && std::find(out.begin(), out.end(), m.Site) == out.end()) {
      out.push_back(m.Site);
    }
  }
  return out;
}

std::int64_t planned::side() const {
  if (const std::int64_t keyed = store::KeyOwner(TargetRow.Key); keyed != 0) return keyed;
  // A check shared before targets were kept per owner: its first monitor's owner.
  return monitors.empty() ? 0 : monitors.front().Owner;
}

bool planned::waitsBehind(const planned& failing) const {
  const std::int64_t theirs = failing.side();
  return theirs == 0 || theirs == side();
}

std::int64_t planned::customerOf(const store::Monitor& m) const {
  if (m.Owner != 0 || m.Site == 0) return m.Owner;
  for (const auto& [id, customer] : siteCustomers) {
    if (id == m.Site) return customer;
  }
  return 0;
}

bool planned::hasSite(std::int64_t id) const {
  return std::any_of(monitors.begin(), monitors.end(), [&](const auto& m) { return m.Site == id; });
}

// ---- helpers ----

int intOf(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      return static_cast<int>(v.get<std::uint64_t>());
    }
    return static_cast<int>(v.get<std::int64_t>());
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Out-of-range and non-finite values have no integer form; they count as nothing.
    if (!std::isfinite(d) || d > std::numeric_limits<int>::max() ||
        d < std::numeric_limits<int>::min()) {
      return 0;
    }
    return static_cast<int>(d);
  }
  return 0;
}

double floatOf(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return out;
}

json objectOf(std::string_view text) {
  if (text.empty()) return json::object();
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
}

std::string targetHost(const store::Target& t) {
  const json params = objectOf(t.Params);
  for (const char* key : {"host", "name"}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  auto it = params.find("url");
  if (it == params.end() || !it->is_string()) return "";
  std::string_view url = it->get_ref<const std::string&>();
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // User-info ("user:pw@") comes before the host; the authority ends at the path, query or
  // fragment, and its last "@" ends the user-info.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest.substr(0, rest.find_first_of("/:?")));
}

std::string registryOf(std::string_view name) {
  std::string n = base::to_lower(base::trim(name));
  if (!n.empty() && n.back() == '.') n.pop_back();
  auto dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(dot + 1);
}

std::string registeredName(const store::Target& t) {
  if (std::string host = targetHost(t); !host.empty()) return host;
  // Registration checks name their domain under "domain"; without it every one of them would
  // share the one destination "registry:".
  const json params = objectOf(t.Params);
  auto it = params.find("domain");
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

scheduler::Priority priorityOf(const planned& p) {
  if (p.TargetRow.Kind == "rdap") return 2;
  return p.hostLevel || p.core ? 0 : 1;
}

base::Time gridDue(base::Duration every, std::size_t place, std::size_t n, base::Time now) {
  if (every.count() <= 0 || n == 0) return now;
  const std::int64_t e = every.count();
  const auto l = static_cast<std::int64_t>(place);
  const auto count = static_cast<std::int64_t>(n);
  // every × place / n without the product overflowing: (q·n + r)·l / n = q·l + r·l / n.
  const std::int64_t offset = (e / count) * l + (e % count) * l / count;
  const std::int64_t since = now.time_since_epoch().count();
  // Truncated division, as the grid is defined; now lies after the epoch in practice.
  const std::int64_t k = (since - offset) / e;
  return base::Time(base::Duration(offset + (k + 1) * e));
}

namespace {

// Slow thresholds where zero means no test: the more lenient of two.
base::Duration lenientSlow(base::Duration a, base::Duration b) {
  if (a <= base::Duration::zero() || b <= base::Duration::zero()) return base::Duration::zero();
  return std::max(a, b);
}

// A limit of a machine check that a monitor may leave to the check's own value (0): the
// lowest of the limits asked for, and whether some monitor leaves it to the check (whose own
// value is known only when the run reads the parameters).
template <class T>
void eagerOwn(T asked, T& lowest, bool& own) {
  if (asked > 0) {
    lowest = lowest > 0 ? std::min(lowest, asked) : asked;
  } else {
    own = true;
  }
}

}  // namespace

int planned::shownInterval() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(every).count();
  if (Interval > 0 && secs > 0 && secs < Interval) return static_cast<int>(secs);
  return Interval;
}

base::Duration planned::slowFor(std::int64_t id) const {
  for (const auto& [s, measure] : siteSlow) {
    if (s == id) return measure;
  }
  return slow;
}

// One check serves every monitor on its target, and the monitors may belong to different
// customers: what one of them asks must never delay, silence or darken what another is told.
// Each monitor's own value (the configured one when it names none) is taken, and then
//  - what opens, confirms or ends an incident, and so sends alerts: the most eager wins (the
//    shortest interval, the fewest failures and successes, the most certificate days, the
//    lowest machine limits), so no watcher's alert waits longer than its own settings ask;
//  - what only colours the verdict shown: the most lenient wins (the slowest slow answer, no
//    average test unless all ask for one), so no watcher is shown a check degraded by someone
//    else's stricter taste. A site's own slow threshold still marks that site's answers as
//    slow (slowFor).
// With one monitor each of these is that monitor's own value, as it always was.
void deriveFromMonitors(planned& p, const Defaults& d,
                        const std::map<std::int64_t, SiteFacts>& sites) {
  p.failures = d.failures;
  p.successes = d.successes;
  p.slow = d.slow;
  p.siteSlow.clear();
  p.certNotice = d.certNotice;
  p.certWarn = d.certWarn;
  p.certAlert = d.certAlert;
  p.avgMs = 0;
  p.avgWindow = {};
  p.tempWarn = p.tempCrit = 0;
  p.loadWarn = p.loadCrit = 0;
  p.tempWarnOwn = p.tempCritOwn = p.loadWarnOwn = p.loadCritOwn = false;
  p.site = p.host = p.group = 0;
  p.tempSensor.clear();
  p.panel.clear();
  p.hostName.clear();
  p.addrs.clear();
  p.hostLevel = p.core = false;
  p.advisory = !p.monitors.empty();
  p.every = p.Interval > 0 ? base::Duration(std::chrono::seconds(p.Interval)) : d.interval;

  bool first = true;
  bool averaged = true;  // every enabled monitor asks for an average test
  for (const auto& m : p.monitors) {
    if (!m.Enabled) continue;
    const json th = objectOf(m.Thresholds);
    auto num = [&](const char* key) { return th.contains(key) ? intOf(th[key]) : 0; };
    auto real = [&](const char* key) { return th.contains(key) ? floatOf(th[key]) : 0.0; };
    auto own = [&](const char* key, int fallback) {
      const int v = num(key);
      return v > 0 ? v : fallback;
    };
    auto eager = [&](int asked, int& into) { into = first ? asked : std::min(into, asked); };

    // A monitor left at the kind's default runs at that default, not at "no opinion".
    const base::Duration every =
        m.Interval > 0 ? base::Duration(std::chrono::seconds(m.Interval)) : d.interval;
    p.every = first ? every : std::min(p.every, every);
    eager(own("failures", d.failures), p.failures);
    eager(own("successes", d.successes), p.successes);
    if (auto c = th.find("core"); c == th.end() || !(c->is_boolean() && !c->get<bool>())) {
      p.advisory = false;
    }

    const int slowMs = num("slow_ms");
    const base::Duration slow =
        slowMs > 0 ? base::Duration(std::chrono::milliseconds(slowMs)) : d.slow;
    p.slow = first ? slow : lenientSlow(p.slow, slow);
    if (m.Site != 0) {
      auto it = std::find_if(p.siteSlow.begin(), p.siteSlow.end(),
                             [&](const auto& e) { return e.first == m.Site; });
      if (it == p.siteSlow.end()) {
        p.siteSlow.emplace_back(m.Site, slow);
      } else {
        it->second = lenientSlow(it->second, slow);
      }
    }

    // More days before the expiry warn sooner.
    auto sooner = [&](int asked, int& into) { into = first ? asked : std::max(into, asked); };
    sooner(own("cert_notice_days", d.certNotice), p.certNotice);
    sooner(own("cert_warn_days", d.certWarn), p.certWarn);
    sooner(own("cert_alert_days", d.certAlert), p.certAlert);
    eagerOwn(num("temp_warn"), p.tempWarn, p.tempWarnOwn);
    eagerOwn(num("temp_crit"), p.tempCrit, p.tempCritOwn);
    eagerOwn(real("load_warn"), p.loadWarn, p.loadWarnOwn);
    eagerOwn(real("load_crit"), p.loadCrit, p.loadCritOwn);
    if (auto s = th.find("temp_sensor");
        s != th.end() && s->is_string() && !s->get_ref<const std::string&>().empty()) {
      p.tempSensor = s->get<std::string>();
    }
    if (int v = num("avg_ms"); v > 0 && averaged) {
      base::Duration window = 1h;
      if (auto w = th.find("avg_window"); w != th.end() && w->is_string()) {
        if (auto dur = config::ParseDuration(w->get_ref<const std::string&>());
            dur && dur->count() > 0) {
          window = *dur;
        }
      }
      // The highest limit is the most lenient; between equal limits the longer window, which
      // smooths more.
      if (v > p.avgMs || (v == p.avgMs && window > p.avgWindow)) {
        p.avgMs = v;
        p.avgWindow = window;
      }
    } else {
      // A monitor without an average test has none run for it by another's wish.
      averaged = false;
      p.avgMs = 0;
      p.avgWindow = {};
    }
    if (m.Site != 0 && p.site == 0) {
      p.site = m.Site;
      auto it = sites.find(m.Site);
      p.host = it == sites.end() ? 0 : it->second.host;
    }
    if (m.Host != 0 && p.host == 0) {
      p.host = m.Host;
      p.hostLevel = true;
    }
    if (m.Source.starts_with("preset:core:")) p.core = true;
    first = false;
  }
  p.siteCustomers.clear();
  p.siteHosts.clear();
  for (std::int64_t id : p.sites()) {
    auto it = sites.find(id);
    p.siteCustomers.emplace_back(id, it == sites.end() ? 0 : it->second.customer);
    p.siteHosts.emplace_back(id, it == sites.end() ? 0 : it->second.host);
  }
  // Only the sites whose own measure differs keep one; the rest read the shared threshold.
  std::erase_if(p.siteSlow, [&](const auto& e) { return e.second == p.slow; });
}

// ---- the rebuild ----

namespace {

struct HostTables {
  std::unordered_set<std::string> allowed;
  std::map<std::string, std::string> atHost;
  std::set<std::string> hostNames;
  std::set<std::int64_t> spfExempt;
  std::map<std::int64_t, std::string> dest;
  std::map<std::int64_t, std::string> name;
  std::map<std::int64_t, std::int64_t> group;
};

HostTables hostTables(const std::vector<store::Host>& hosts) {
  HostTables t;
  for (const auto& h : hosts) {
    for (std::size_t i = 0; i < h.Addresses.size(); ++i) {
      auto ip = platform::net::IP::parse(h.Addresses[i]);
      if (!ip) continue;
      const std::string text = ip->unmap().text();
      t.allowed.insert(text);
      t.atHost[text] = h.Name;
      if (i == 0) t.dest[h.ID] = text;
    }
    t.name[h.ID] = h.Name;
    t.group[h.ID] = h.Group;
    t.hostNames.insert(base::to_lower(h.Name));
    for (const auto& tag : h.Tags) {
      if (base::to_lower(tag) == "spf-exempt") t.spfExempt.insert(h.ID);
    }
  }
  return t;
}

// The tree a check is served for at its destination: its monitors' customers' top when they
// all share one, else the operator's side.
std::int64_t ownerOf(const planned& p, const std::unordered_map<std::int64_t, std::int64_t>& tops) {
  std::optional<std::int64_t> owner;
  for (const auto& m : p.monitors) {
    std::int64_t top = p.customerOf(m);
    if (auto t = tops.find(top); t != tops.end()) top = t->second;
    if (owner && *owner != top) return 0;
    owner = top;
  }
  return owner.value_or(0);
}

struct CombKey {
  std::string kind;
  base::Duration interval{};
  auto operator<=>(const CombKey&) const = default;
};
struct CombEntry {
  scheduler::Entry entry;
  bool firstRun = false;
};

}  // namespace

void EngineImpl::healIncidentLink(planned& p) {
  const std::int64_t target = p.TargetRow.ID;
  auto inc = store::IncidentByID(st_, store::Global(), p.Incident);
  if (!inc && !inc.error().is(base::ErrKind::not_found)) return;  // unread: nothing is known
  if (inc && inc->Target == target && inc->open()) {
    if (!base::is_zero(inc->Confirmed)) {
      p.confirmedNow = true;
    } else if (p.State == "down") {
      confirmLost(p);
    }
    return;
  }
  // An incident neither the history file nor its reserve holds (a reserve lost in a crash)
  // that the row says is going on comes back from the row, not as a new outage.
  if (!inc && restoreLost(p)) return;
  // A link to an incident that ended (a crash between the two files' writes) or that is
  // another check's would keep this check from ever opening its own.
  log_.warn("check row named an incident that is not its open one",
            {base::Attr("target", target), base::Attr("incident", p.Incident)});
  best_effort(store::DropCheckIncident(st_, target, p.Incident), "unlink incident",
              base::Attr("target", target));
  p.Incident = 0;
  p.confirmedNow = false;
  unmarkDestination(p);
}

base::Result<void> EngineImpl::load() {
  const store::Scope global = store::Global();

  // 1. Saved settings; the budgets follow the configuration whether or not they were taken.
  if (auto saved = store::Settings(st_, global); saved && !saved->empty()) {
    if (auto r = cfg_.SetOverrides(*saved); !r) {
      log_.warn("saved settings refused", {base::Attr("err", r.error())});
    }
    const auto rates = cfg_.BudgetRates();
    sched_->SetBudget(rates.global, rates.per_host, rates.incident_share);
    sched_->SetKindRates(cfg_.KindRates());
  }

  // The monitors a customer tree may hold follow the setting (at most a million by its rule).
  st_.TreeMonitors.store(static_cast<int>(cfg_.TreeMonitors()));

  // 2. What the plan is made of.
  auto rows = store::EnabledChecks(st_);
  if (!rows) return base::fail(rows.error());
  auto hosts = store::Hosts(st_, global, "", "", false);
  if (!hosts) return base::fail(hosts.error());
  auto sites = store::Sites(st_, global, store::SiteFilter{});
  if (!sites) return base::fail(sites.error());
  // All monitors in one read, outside the lock: a read per check held the lock for seconds
  // with a few hundred thousand checks.
  auto monitorsOf = store::LiveMonitorsByTarget(st_);
  if (!monitorsOf) return base::fail(monitorsOf.error());
  auto tops = store::CustomerTops(st_);
  if (!tops) return base::fail(tops.error());

  // 3. Tables, built without the lock.
  HostTables tables = hostTables(*hosts);
  std::map<std::int64_t, SiteFacts> siteFacts;
  for (const auto& s : *sites)
    siteFacts[s.ID] = SiteFacts{s.Host, s.PanelState, s.PanelAddrs, s.Customer};

  // 4.
  const base::Time now = base::now(Now);
  std::unique_lock lock(mu_);
  // Statuses: the per-site and per-host indexes follow the plan, whichever way load ends.
  struct Reindex {
    EngineImpl* e;
    ~Reindex() { e->indexPlan(); }
  } reindex{this};
  allowed_ = std::make_shared<const std::unordered_set<std::string>>(std::move(tables.allowed));
  atHost_ = tables.atHost;
  hostNames_ = tables.hostNames;
  spfExempt_ = tables.spfExempt;

  // 5.
  std::set<std::int64_t> present;
  std::map<CombKey, std::vector<CombEntry>> groups;
  for (auto& row : *rows) {
    const std::int64_t id = row.TargetRow.ID;
    present.insert(id);
    std::shared_ptr<planned>& slot = plan_[id];
    const bool known = slot != nullptr;
    if (!slot) slot = std::make_shared<planned>();
    planned& p = *slot;
    // The engine's own incident link is the newer one: a row whose writes were refused (a
    // full disk) would take the check back to no incident or an ended one, and the next
    // failure would open and announce the outage again.
    const std::int64_t holding = known ? p.Incident : 0;
    static_cast<store::ScheduledCheck&>(p) = std::move(row);
    if (holding != 0) p.Incident = holding;
    if (auto m = monitorsOf->find(id); m != monitorsOf->end()) {
      p.monitors = std::move(m->second);
    } else {
      p.monitors.clear();
    }

    const std::string& kind = p.TargetRow.Kind;
    Defaults d;
    d.failures = static_cast<int>(cfg_.FailuresFor(kind));
    d.successes = static_cast<int>(cfg_.SuccessesFor(kind));
    d.slow = cfg_.SlowFor(kind);
    d.certNotice = static_cast<int>(cfg_.CertNotice());
    d.certWarn = static_cast<int>(cfg_.CertWarn());
    d.certAlert = static_cast<int>(cfg_.CertAlert());
    d.interval = cfg_.Interval(kind);
    deriveFromMonitors(p, d, siteFacts);
    p.owner = ownerOf(p, *tops);

    if (p.TargetRow.OwnerHost != 0) {
      p.host = p.TargetRow.OwnerHost;
      p.hostLevel = true;
    }
    if (p.site != 0) {
      auto sf = siteFacts.find(p.site);
      if (sf != siteFacts.end()) {
        p.addrs = sf->second.addrs;
        if (auto hn = tables.name.find(sf->second.host); hn != tables.name.end()) {
          p.hostName = hn->second;
        }
      }
    }
    bool firstSite = true;
    for (std::int64_t site : p.sites()) {
      auto sf = siteFacts.find(site);
      const std::string state = sf == siteFacts.end() ? "" : sf->second.panel;
      if (firstSite) {
        p.panel = state;
        firstSite = false;
      } else if (state != p.panel) {
        p.panel.clear();
        break;
      }
    }
    if (auto g = tables.group.find(p.host); g != tables.group.end()) p.group = g->second;

    if (auto dst = tables.dest.find(p.host); p.host != 0 && dst != tables.dest.end()) {
      p.bucket = dst->second;
    } else if (p.bucket.empty()) {
      p.bucket = targetHost(p.TargetRow);
    }
    if (kind == "rdap") p.bucket = "registry:" + registryOf(registeredName(p.TargetRow));
    // Once the entry knows its machine and sites: a restored incident is named and graded
    // as its check's own would be.
    if (p.Incident != 0) healIncidentLink(p);

    groups[CombKey{kind, p.every}].push_back(
        CombEntry{scheduler::Entry{id, p.every, p.bucket, priorityOf(p), kind, p.owner},
                  base::is_zero(p.LastRun)});
  }

  // 6. Spread each group over its interval on a grid hung on the epoch.
  for (auto& [key, entries] : groups) {
    std::sort(entries.begin(), entries.end(),
              [](const CombEntry& a, const CombEntry& b) { return a.entry.ID < b.entry.ID; });
    for (std::size_t l = 0; l < entries.size(); ++l) {
      const auto& ce = entries[l];
      base::Time due = gridDue(key.interval, l, entries.size(), now);
      if (auto known = sched_->RoutineDue(ce.entry.ID);
          known && *known < due && plan_[ce.entry.ID]->State == "down") {
        // A failing check keeps its back-off time.
        due = *known;
      }
      sched_->SetAt(ce.entry, due);
      // One first look at a time: every rebuild until the check has run would otherwise add
      // another, each at the highest priority.
      if (ce.firstRun) sched_->ScheduleOnce(ce.entry.ID, now + 2s, -1, "first look");
    }
  }

  // Runs asked for before the plan held their checks.
  for (auto it = askedWhenPlanned_.begin(); it != askedWhenPlanned_.end();) {
    if (present.contains(it->first)) {
      sched_->Ask(it->first, now, -1, "asked for", kAskedSpacing);
    } else if (now - it->second < kAskedWhenPlanned) {
      ++it;
      continue;
    }
    it = askedWhenPlanned_.erase(it);
  }

  // 7. What went away.
  std::vector<std::shared_ptr<planned>> closed;
  // Incidents that ended with their check, and what their folded children are told.
  std::vector<std::pair<std::int64_t, std::string>> ended;
  std::set<std::int64_t> refresh;
  for (auto it = plan_.begin(); it != plan_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    const std::shared_ptr<planned> gone = it->second;
    bool elsewhere = false;
    if (gone->Incident != 0) {
      const Gone how = closeGone(*gone, now);
      if (how == Gone::moved) elsewhere = true;
      if (how == Gone::closed) closed.push_back(gone);
      if (how == Gone::closed || how == Gone::resolved) {
        // The check row stops naming the ended incident, as a recovery's would: a check that
        // comes back (a paused site resumed) starts with none, not with a link to heal.
        best_effort(store::DropCheckIncident(st_, it->first, gone->Incident), "unlink incident",
                    base::Attr("target", it->first));
        // As a recovery would: nothing may fold under an incident that is no longer open.
        forgetIncident(*gone, gone->Incident);
        ended.emplace_back(gone->Incident, describe(*gone) + " was replaced or stopped");
      }
    }
    unmarkDestination(*gone);
    if (!elsewhere) {
      for (std::int64_t s : gone->sites()) refresh.insert(s);
    }
    sched_->Remove(it->first);
    it = plan_.erase(it);
  }

  // 8. The closed incidents' "closed" alerts go out beside the loop (settling).
  if (!closed.empty() || !ended.empty()) {
    startTask([this, closed, ended = std::move(ended), now] {
      announceClosed(closed, now);
      // Children still failing alert on their next run, "still down after …".
      for (const auto& [incident, text] : ended) releaseChildren(incident, text, now);
    });
  }
  // Statuses: the sites of checks that went away are refreshed beside the loop.
  if (!refresh.empty()) {
    startTask([this, sites = std::move(refresh), now] {
      for (std::int64_t s : sites) RefreshSite(s, now);
    });
  }
  loads_.fetch_add(1);
  return {};
}

}  // namespace kestrane::engine
