// What a public status page shows, computed from its record at one clock reading: the banner,
// the publications, the public maintenance windows and the lines of machines, sites and
// groups with their words, bars, sub-lines and charts.
//
// Only the public face of the estate shows: a machine's services are its network services,
// never its agent's readings nor the monitor's own health, and a line may hide services by
// name. Every store read uses the global scope; what cannot be read is left out, so a page
// always renders.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "checks/host_readings.hpp"
#include "engine/engine.hpp"
#include "store/alerting/windows.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/status_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Severity order used by worse. "unknown", "ext" and anything unlisted rank 0, so they never
// displace a known class.
int class_rank(std::string_view cls) {
  if (cls == "ok") return 1;
  if (cls == "maint") return 2;
  if (cls == "warn") return 3;
  if (cls == "down") return 4;
  return 0;
}

// A zero time means "not set" and becomes an empty string rather than a date.
std::string json_when(base::Time t) { return base::is_zero(t) ? "" : base::rfc3339(t, true); }

json days_data(const std::vector<statusDay>& days) {
  json out = json::array();
  for (const statusDay& d : days) out.push_back(json{{"Class", d.Class}, {"Title", d.Title}});
  return out;
}

json sub_data(const statusSub& s) {
  return json{{"Label", s.Label},      {"Class", s.Class},          {"Word", s.Word},
              {"Note", s.Note},        {"Days", days_data(s.Days)}, {"Avail", s.Avail},
              {"Measured", s.Measured}};
}

// The array is created explicitly so that a line without sub-lines sends [] and not null.
json subs_data(const std::vector<statusSub>& subs) {
  json out = json::array();
  for (const statusSub& s : subs) out.push_back(sub_data(s));
  return out;
}

json line_data(const statusLine& l) {
  json charts = json::array();
  for (const statusChart& c : l.Charts) charts.push_back(json{{"Title", c.Title}, {"SVG", c.SVG}});
  return json{{"Label", l.Label},
              {"Note", l.Note},
              {"Kind", l.Kind},
              {"Class", l.Class},
              {"Word", l.Word},
              {"Days", days_data(l.Days)},
              {"Avail", l.Avail},
              {"Measured", l.Measured},
              {"Members", subs_data(l.Members)},
              {"Services", subs_data(l.Services)},
              {"Open", l.Open},
              {"Admin", l.Admin},
              {"Charts", std::move(charts)}};
}

json incidents_data(const std::vector<statusPublicIncident>& list) {
  json out = json::array();
  for (const statusPublicIncident& v : list) out.push_back(statusIncidentData(v));
  return out;
}

// Stable order of sub-lines: svcRank of the label, then the label's bytes.
bool sub_before(const std::string& a, const std::string& b) {
  const int ra = svcRank(a), rb = svcRank(b);
  // Equal ranks fall through to the label, so two different labels never compare as equal and the
  // order does not depend on the order of reading.
  return ra != rb ? ra < rb : a < b;
}

// What one computation reads once: machines, groups, services and who is in maintenance.
struct estate {
  std::vector<store::Host> hosts;
  // Points into hosts. That vector must be complete before this map is filled and must not change
  // afterwards, or the pointers dangle.
  std::map<std::int64_t, const store::Host*> hostByID;
  std::map<std::int64_t, store::HostGroup> groups;
  std::map<std::int64_t, std::vector<engine::HostService>> services;
  bool allInMaint = false;
  std::set<std::int64_t> inMaint;

  bool maint(std::int64_t host) const { return allInMaint || inMaint.contains(host); }
  const std::vector<engine::HostService>& servicesOf(std::int64_t host) const {
    // The function returns a reference, so the empty result has to outlive the call.
    static const std::vector<engine::HostService> none;
    const auto it = services.find(host);
    return it == services.end() ? none : it->second;
  }
};

bool hidden(const store::StatusComponent& item, const std::string& name) {
  // Compares with the short name from serviceName, the one shown on the page, and needs an exact
  // match.
  return std::find(item.Hide.begin(), item.Hide.end(), name) != item.Hide.end();
}

// The services of a machine that count on a line: run at least once, public, not hidden.
std::vector<const engine::HostService*> counting(const estate& e, const store::Host& h,
                                                 const store::StatusComponent& item) {
  // The pointers lead into the estate's services and stay valid as long as that map is left
  // unchanged.
  std::vector<const engine::HostService*> out;
  for (const engine::HostService& s : e.servicesOf(h.ID)) {
    if (s.Status == "unknown" || !publicService(s.Kind)) continue;
    if (hidden(item, serviceName(h.Name, s.Name))) continue;
    out.push_back(&s);
  }
  return out;
}

// A service's class and words on the page: an advisory "down" only degrades, and a machine
// in maintenance shows its troubles as maintenance.
std::pair<std::string, std::string> service_words(const engine::HostService& s, bool maint) {
  auto cw = statusWords(s.Status);
  // The advisory step comes first, and maintenance then covers its result too: an advisory "down"
  // on a machine in maintenance ends as "maint". "ok" passes through both steps unchanged.
  if (cw.first == "down" && s.Advisory) cw = {"warn", "Degraded"};
  if (maint && (cw.first == "down" || cw.first == "warn")) cw = {"maint", "Maintenance"};
  return cw;
}

// Class and word of a whole machine, from the services that count on this line. Its own
// maintenance status wins outright, then come no data, maintenance with some trouble, a failed
// ping, and last the share of services.
std::pair<std::string, std::string> machine_status(const estate& e, const store::Host& h,
                                                   const store::StatusComponent& item) {
  if (statusWords(h.Status).first == "maint") return {"maint", "Maintenance"};
  std::int64_t up = 0, degraded = 0, total = 0;
  bool unreachable = false;
  for (const engine::HostService* s : counting(e, h, item)) {
    ++total;
    const std::string cls = statusWords(s->Status).first;
    if (cls == "ok") {
      ++up;
    } else if (cls != "down" || s->Advisory) {
      // For a web, a database and a ping service with only the database down and not advisory, the
      // counts are up 2, degraded 0, total 3, and the line reads "Partial — 2 of 3 operational".
      ++degraded;
    } else if (s->Kind == "ping") {
      unreachable = true;
    }
  }
  if (total == 0) return {"unknown", "No data"};
  // A maintenance window does not hide a healthy machine: when every counted service is up, the
  // line stays "Operational".
  if (e.maint(h.ID) && up < total) return {"maint", "Maintenance"};
  // A failed ping that is not advisory makes the machine down even if other services still report
  // up.
  if (unreachable) return {"down", "Down"};
  return share(up, degraded, total, false);
}

// Includes hidden and private services too. The list only serves to warm the bars, so extra
// targets add rows in memory but nothing on the page.
std::vector<std::int64_t> service_targets(const estate& e, const store::Host& h) {
  std::vector<std::int64_t> out;
  for (const engine::HostService& s : e.servicesOf(h.ID)) out.push_back(s.Target);
  return out;
}

// Fills the three bar fields that lines and sub-lines have in common. cls is the subject's present
// class, which colours the current bar while nothing has been measured in it.
void add_strip(statusBars& bars, std::span<const std::int64_t> targets, const std::string& cls,
               std::vector<statusDay>& days, std::string& avail, int& measured) {
  barStrip strip = bars.days(targets, cls);
  days = std::move(strip.bars);
  avail = std::move(strip.availability);
  measured = strip.measured;
}

}  // namespace

// Turns a stored status into the page's class and word. Anything not listed, the empty string
// included, becomes "No data", so a new status shows nothing wrong until it is added here.
std::pair<std::string, std::string> statusWords(std::string_view status) {
  if (status == "ok") return {"ok", "Operational"};
  if (status == "down" || status == "critical" || status == "unreachable" ||
      status == "acknowledged") {
    return {"down", "Down"};
  }
  if (status == "warning" || status == "shielded" || status == "degraded" ||
      status == "confirming" || status == "recovering" || status == "inconsistent") {
    return {"warn", "Degraded"};
  }
  if (status == "external") return {"ext", "Not served here"};
  if (status == "maintenance") return {"maint", "Maintenance"};
  return {"unknown", "No data"};
}

// Keeps the monitor's own health and whatever the agent feeds off public pages.
bool publicService(std::string_view kind) {
  if (kind == "health" || kind == "storage" || kind == "self") return false;
  return !checks::AgentFed(kind);
}

// Removes the machine's name from the front of a service's name, so "web1 http" on machine "web1"
// becomes "http". This also gives equal services of different machines one common name, by which a
// group adds them up.
std::string serviceName(std::string_view machine, std::string_view service) {
  std::string_view rest = service;
  if (!machine.empty() && rest.starts_with(machine)) rest.remove_prefix(machine.size());
  rest = base::trim(rest);
  // If nothing is left, because the service is named like its machine, the full name is kept and
  // the label is never blank for a named service.
  return std::string(rest.empty() ? service : rest);
}

// On equal rank the current class stays, so repeated calls build up a maximum.
std::string worse(std::string_view current, std::string_view candidate) {
  return std::string(class_rank(candidate) > class_rank(current) ? candidate : current);
}

// One sub-line per service name of a group, added up over its machines. names is taken by value
// because it is sorted here; a name without an entry in sums is skipped.
std::vector<statusSub> serviceLines(statusBars& bars, const std::map<std::string, svcAgg>& sums,
                                    std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(), sub_before);
  std::vector<statusSub> out;
  for (const std::string& name : names) {
    const auto it = sums.find(name);
    if (it == sums.end()) continue;
    const svcAgg& a = it->second;
    statusSub sub;
    sub.Label = name;
    std::tie(sub.Class, sub.Word) = share(a.up, a.degraded, a.total, a.maint);
    // The fraction appears only when several machines run the service: two up, one degraded and
    // one down give "3/4".
    if (a.total > 1) sub.Note = std::to_string(a.up + a.degraded) + "/" + std::to_string(a.total);
    add_strip(bars, a.targets, sub.Class, sub.Days, sub.Avail, sub.Measured);
    out.push_back(std::move(sub));
  }
  return out;
}

// Turns the computed page into the JSON the page script reads. Nothing is decided here; sections,
// lines and windows keep their order.
json statusContentData(const statusContent& c) {
  json sections = json::array();
  for (const statusSection& s : c.sections) {
    json lines = json::array();
    for (const statusLine& l : s.Lines) lines.push_back(line_data(l));
    sections.push_back(json{{"Title", s.Title},
                            {"Description", s.Description},
                            {"Lines", std::move(lines)},
                            {"Class", s.Class}});
  }
  json windows = json::array();
  for (const statusPublicWindow& w : c.windows) {
    windows.push_back(json{{"Word", w.Word},
                           {"Title", w.Title},
                           {"Note", w.Note},
                           {"From", json_when(w.From)},
                           {"To", json_when(w.To)},
                           {"Ongoing", w.Ongoing},
                           {"Where", w.Where}});
  }
  return json{{"page", json(store::to_json(c.page))},
              {"sections", std::move(sections)},
              {"banner", c.banner},
              {"bannerClass", c.bannerClass},
              {"open", incidents_data(c.open)},
              {"incidents", incidents_data(c.incidents)},
              {"windows", std::move(windows)},
              {"bars", c.bars},
              {"now", json_when(c.now)},
              {"admin", c.admin}};
}

// The machine's bars rest on its enabled ping monitors alone, so they show whether it was
// reachable, not how each service did. A failed read gives an empty list and therefore bars
// without data.
std::vector<std::int64_t> UI::hostTargets(std::int64_t machine) {
  store::MonitorFilter f;
  f.Host = machine;
  std::vector<std::int64_t> out;
  auto mons = store::Monitors(st_, store::Global(), f);
  if (!mons) return out;
  for (const store::Monitor& m : *mons) {
    if (!m.Enabled) continue;
    auto t = store::TargetByID(st_, store::Global(), m.Target);
    if (t && t->Kind == "ping") out.push_back(m.Target);
  }
  return out;
}

// Prefers the preset HTTP monitors for a site's bars. Another enabled monitor is considered only
// while nothing has been collected, and only if its target is of kind "http".
std::vector<std::int64_t> UI::siteTargets(std::int64_t site) {
  store::MonitorFilter f;
  f.Site = site;
  std::vector<std::int64_t> out;
  auto mons = store::Monitors(st_, store::Global(), f);
  if (!mons) return out;
  for (const store::Monitor& m : *mons) {
    if (!m.Enabled) continue;
    if (m.Source == "preset:http") {
      out.push_back(m.Target);
    } else if (out.empty()) {
      auto t = store::TargetByID(st_, store::Global(), m.Target);
      if (t && t->Kind == "http") out.push_back(m.Target);
    }
  }
  return out;
}

// Convenience form that takes the services from the engine; the other overload lets the caller
// supply them.
statusContent UI::statusData(const store::StatusPage& page, base::Time now, bool admin) {
  return statusData(page, now, admin, eng_.HostServices());
}

// Computes the whole page in one pass: read the estate, build the lines section by section while
// the worst class is collected for the banner, then add publications and windows. The order
// matters, because the windows are named by labels the lines leave behind.
statusContent UI::statusData(const store::StatusPage& page, base::Time now, bool admin,
                             std::map<std::int64_t, std::vector<engine::HostService>> services) {
  const store::Scope all = store::Global();
  statusContent c;
  c.page = page;
  c.now = now;
  c.admin = admin;
  c.bars = barsText(page.BarHours);

  estate e;
  if (auto gs = store::HostGroups(st_, all)) {
    for (auto& g : *gs) e.groups.emplace(g.ID, std::move(g));
  }
  if (auto hs = store::Hosts(st_, all, "", "", false)) e.hosts = std::move(*hs);
  // Filled only now that hosts has its final content, since the addresses of its elements are
  // stored.
  for (const store::Host& h : e.hosts) e.hostByID[h.ID] = &h;
  e.services = std::move(services);
  if (auto ws = store::Windows(st_, all, true, now)) {
    for (const store::MaintenanceWindow& w : *ws) {
      // Only platform-wide and host windows put machines into maintenance here; other scopes
      // change no machine's status.
      if (w.ScopeKind == "all") e.allInMaint = true;
      if (w.ScopeKind == "host") e.inMaint.insert(w.ScopeRef);
    }
  }
  // Shared by the whole page, so a target that appears on several lines is read from the store
  // once and all strips use the same clock reading.
  statusBars bars(*this, now, page.BarHours);
  // Published label by "kind:number", such as "host:12". The windows at the end are shown only if
  // their subject is in here, which keeps unpublished subjects off the page.
  std::map<std::string, std::string, std::less<>> labels;
  std::string banner = "unknown";

  for (const store::StatusSection& sec : page.Sections) {
    statusSection out;
    out.Title = sec.Title;
    out.Description = sec.Description;
    // Starts at "ok", which outranks "unknown", so a line without data does not change its
    // section. The banner starts at "unknown" instead.
    out.Class = "ok";
    for (const store::StatusComponent& item : sec.Items) {
      statusLine line;
      line.Note = item.Note;
      line.Kind = item.Kind;
      std::vector<std::int64_t> targets;
      std::vector<std::int64_t> machines;
      if (item.Kind == "host") {
        const auto found = e.hostByID.find(item.Ref);
        // An item whose subject is gone or could not be read is left out without an empty line.
        if (found == e.hostByID.end()) continue;
        const store::Host& h = *found->second;
        line.Label = item.Label.empty() ? h.Name : item.Label;
        std::tie(line.Class, line.Word) = machine_status(e, h, item);
        targets = hostTargets(h.ID);
        // The ping targets and those of the services are read together, so the strips below need
        // no query of their own.
        std::vector<std::int64_t> warm = targets;
        for (const std::int64_t t : service_targets(e, h)) warm.push_back(t);
        bars.warm(warm);
        labels["host:" + std::to_string(h.ID)] = line.Label;
        const bool maint = e.maint(h.ID);
        for (const engine::HostService* s : counting(e, h, item)) {
          statusSub sub;
          sub.Label = serviceName(h.Name, s->Name);
          std::tie(sub.Class, sub.Word) = service_words(*s, maint);
          const std::int64_t one[] = {s->Target};
          add_strip(bars, one, sub.Class, sub.Days, sub.Avail, sub.Measured);
          line.Services.push_back(std::move(sub));
        }
        std::stable_sort(
            line.Services.begin(), line.Services.end(),
            [](const statusSub& a, const statusSub& b) { return sub_before(a.Label, b.Label); });
        // The link into the administration is set for administrators only and stays empty on the
        // public page.
        if (admin) line.Admin = "/hosts/" + pathSegment(h.Name);
        machines.push_back(h.ID);
      } else if (item.Kind == "site") {
        auto site = store::SiteByID(st_, all, item.Ref);
        if (!site) continue;
        line.Label = item.Label.empty() ? site->Domain : item.Label;
        std::tie(line.Class, line.Word) = statusWords(site->Status);
        targets = siteTargets(site->ID);
        labels["site:" + std::to_string(site->ID)] = line.Label;
        if (admin) line.Admin = "/sites/" + pathSegment(site->Domain);
      } else if (item.Kind == "group") {
        const auto g = e.groups.find(item.Ref);
        if (g == e.groups.end()) continue;
        line.Label = item.Label.empty() ? g->second.Name : item.Label;
        std::vector<const store::Host*> members;
        // Runs parallel to members: entry i holds the ping targets of machine i, so that
        // hostTargets is called once per machine.
        std::vector<std::vector<std::int64_t>> pings;
        std::vector<std::int64_t> warm;
        for (const store::Host& h : e.hosts) {
          if (h.Group != g->first) continue;
          members.push_back(&h);
          pings.push_back(hostTargets(h.ID));
          for (const std::int64_t t : pings.back()) warm.push_back(t);
          for (const std::int64_t t : service_targets(e, h)) warm.push_back(t);
        }
        // One query for the whole group, before any strip of a member or a service is built.
        bars.warm(warm);
        std::int64_t known = 0, up = 0, degraded = 0;
        bool maint_seen = false;
        std::map<std::string, svcAgg> sums;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < members.size(); ++i) {
          const store::Host& h = *members[i];
          const auto [cls, words] = machine_status(e, h, item);
          // Machines without data are left out of the total. With one ok, one degraded, one down
          // and one unknown the group counts 2 of 3 as operational, not 2 of 4.
          if (cls != "unknown") ++known;
          if (cls == "ok") ++up;
          if (cls == "warn") ++degraded;
          if (cls == "maint") maint_seen = true;
          // Hiding the machines drops only their sub-lines; they still count in the group's
          // status, bars and services.
          if (!item.HideMachines) {
            statusSub sub;
            sub.Label = h.Name;
            sub.Class = cls;
            sub.Word = words;
            add_strip(bars, pings[i], cls, sub.Days, sub.Avail, sub.Measured);
            line.Members.push_back(std::move(sub));
          }
          // A machine in a group is registered under the group's label, so a window for it is
          // announced with that label and not with the machine's name. If a machine is on several
          // lines, the last one built decides.
          labels["host:" + std::to_string(h.ID)] = line.Label;
          for (const std::int64_t t : pings[i]) targets.push_back(t);
          machines.push_back(h.ID);
          const bool maint = e.maint(h.ID);
          for (const engine::HostService* s : counting(e, h, item)) {
            const std::string name = serviceName(h.Name, s->Name);
            // One entry per short service name. names records each name once, on its first
            // appearance, and serviceLines sorts them later.
            auto [it, fresh] = sums.try_emplace(name);
            if (fresh) names.push_back(name);
            svcAgg& a = it->second;
            ++a.total;
            const std::string sc = service_words(*s, maint).first;
            if (sc == "ok") {
              ++a.up;
            } else if (sc == "maint") {
              a.maint = true;
            } else if (sc != "down") {
              ++a.degraded;
            }
            a.targets.push_back(s->Target);
          }
        }
        std::tie(line.Class, line.Word) = share(up, degraded, known, maint_seen);
        line.Services = serviceLines(bars, sums, std::move(names));
        if (admin) line.Admin = "/settings/groups";
      } else {
        // An item of an unknown kind produces no line.
        continue;
      }

      // Every kind of line ends here. Host and group targets are already in memory; those of a
      // site are read by this call.
      add_strip(bars, targets, line.Class, line.Days, line.Avail, line.Measured);
      // Charts are drawn from machines, so a site line, which adds none, has no charts.
      if (!machines.empty()) {
        for (const std::string& key : item.Charts) {
          const publicChart* row = chartByID(key);
          // A chart key that is no longer known is passed over, as is a chart that comes back
          // empty.
          if (!row) continue;
          std::string svg = lineChart(key, machines, now);
          if (!svg.empty()) line.Charts.push_back({std::string(row->Title), std::move(svg)});
        }
      }
      // A line opens by itself when a sub-line needs attention; sub-lines that are fine or have no
      // data leave it folded.
      for (const statusSub& m : line.Members) {
        if (m.Class != "ok" && m.Class != "unknown" && m.Class != "ext") line.Open = true;
      }
      for (const statusSub& s : line.Services) {
        if (s.Class != "ok" && s.Class != "unknown") line.Open = true;
      }
      out.Class = worse(out.Class, line.Class);
      banner = worse(banner, line.Class);
      out.Lines.push_back(std::move(line));
    }
    c.sections.push_back(std::move(out));
  }

  auto [open, resolved] = pagePublished(page, daysBefore(now, page.IncidentDays));
  for (const statusPublicIncident& v : open) {
    // Open publications can raise the banner above what the lines measured, but never lower it;
    // informational ones leave it alone.
    if (v.Class != "info") banner = worse(banner, v.Class);
  }
  c.open = std::move(open);
  c.incidents = std::move(resolved);

  if (banner == "down") {
    c.bannerClass = "down";
    c.banner = "Some systems are down";
  } else if (banner == "warn") {
    c.bannerClass = "warn";
    c.banner = "Some systems are degraded";
  } else if (banner == "maint") {
    c.bannerClass = "maint";
    c.banner = "Maintenance in progress";
  } else if (banner == "unknown" && page.Sections.empty()) {
    // This text is for a page without sections, and the empty check keeps it from appearing on one
    // that has them.
    c.bannerClass = "unknown";
    c.banner = "Nothing is published here yet";
  } else {
    c.bannerClass = "ok";
    c.banner = "All systems operational";
  }

  if (auto ws = store::PublicWindows(st_, now)) {
    // The negative count looks ahead by WindowDays calendar days; windows that start later are not
    // announced yet.
    const base::Time horizon = daysBefore(now, -page.WindowDays);
    for (const store::MaintenanceWindow& w : *ws) {
      if (w.From > horizon) continue;
      statusPublicWindow pw;
      if (w.ScopeKind == "all") {
        pw.Where = "the whole platform";
      } else {
        const auto l = labels.find(w.ScopeKind + ":" + std::to_string(w.ScopeRef));
        // No published line carries this subject, so its window is skipped and its name stays
        // private.
        if (l == labels.end()) continue;
        pw.Where = l->second;
      }
      // A window that begins exactly now already counts as ongoing.
      pw.Ongoing = !(w.From > now);
      pw.Word = pw.Ongoing ? "Maintenance in progress" : "Planned maintenance";
      pw.Title = w.Title;
      pw.Note = w.Note;
      pw.From = w.From;
      pw.To = w.To;
      c.windows.push_back(std::move(pw));
    }
    // Ongoing windows move to the front; the stable sort leaves the store's order within both
    // halves.
    std::stable_sort(c.windows.begin(), c.windows.end(),
                     [](const statusPublicWindow& a, const statusPublicWindow& b) {
                       return a.Ongoing && !b.Ongoing;
                     });
  }
  return c;
}

}  // namespace kestrane::ui
