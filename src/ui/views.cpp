// How console pages name incidents, events and publications: what each is about, linked to
// that subject's page. Every lookup runs under the viewer's scope, so a subject the viewer may
// not see is simply not named; a failed lookup leaves the text empty and is never reported.
#include <zlib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/incidents.hpp"
#include "store/history/wording.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/target_names.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/history_json.hpp"
#include "store/json/status_json.hpp"
#include "ui/host.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Inflation stops here: a small blob must not unpack into unbounded memory.
constexpr std::size_t kEvidenceTextMax = 262144;

// Returns the inflated text of the first gzip member in the blob. Input without a gzip header
// yields an empty string, and damaged input yields whatever was inflated before the error, so a
// caller cannot tell partial text from complete text.
std::string gunzip_evidence(std::string_view blob) {
  z_stream zs{};
  // 15 window bits plus 16: only the gzip wrapper is accepted.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  // zlib declares its input pointer non-const by default, hence the const_cast; inflate only reads
  // these bytes.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.data()));
  // avail_in is narrower than size_t on 64-bit platforms, so the length is clamped; a plain cast
  // would wrap a huge size round to a small one.
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(blob.size(), 0xFFFFFFFFu));
  std::string out;
  char buf[16384];
  while (out.size() < kEvidenceTextMax) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    // The last chunk is cut to what the cap still allows, so the result never exceeds 262144
    // bytes: sixteen full buffers of 16384. The loop condition keeps room at 1 or more, so inflate
    // is never handed an empty output buffer.
    const std::size_t room = std::min(sizeof buf, kEvidenceTextMax - out.size());
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, room - zs.avail_out);
    // If the input ran out just as the buffer filled, the truncation test below does not fire. The
    // next pass then drains what zlib still holds, or gets Z_BUF_ERROR and stops here.
    if (rc == Z_STREAM_END || rc != Z_OK) break;
    if (zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated: keep what came out
  }
  // Both breaks and the size cap lead here, which frees the state that inflateInit2 allocated.
  inflateEnd(&zs);
  return out;
}

json subject_fields(json j, const std::string& subject, const std::string& link) {
  j["Subject"] = subject;
  j["Link"] = link;
  return j;
}

}  // namespace

json incidentViewData(const incidentView& v) {
  json j = subject_fields(json(store::to_json(v.incident)), v.Subject, v.Link);
  j["Kind"] = v.Kind;
  j["Monitor"] = v.Monitor;
  j["Check"] = v.Check;
  j["HostCheck"] = v.HostCheck;
  j["Folded"] = v.Folded;
  // How long it lasted, in nanoseconds, for the templates' "dur"; 0 while open.
  j["Took"] = v.incident.open() ? 0 : (v.incident.Resolved - v.incident.Opened).count();
  return j;
}

// For window 7 this gives its title, or "maintenance window #7" if the title is empty. When the
// lookup gives nothing, a global viewer still gets the number, while a scoped viewer gets wording
// that does not reveal it.
std::string windowNameFor(store::Store& st, const store::Scope& viewer, std::int64_t window) {
  auto w = store::WindowByID(st, viewer, window);
  const std::string numbered = "maintenance window #" + std::to_string(window);
  if (!w) return viewer.IsGlobal() ? numbered : "a maintenance window";
  return !w->Title.empty() ? w->Title : numbered;
}

// Sets "ackable" on the open incidents whose target the viewer may acknowledge, using one store
// call for the whole array. An incident counts as open when it has no "resolved" key. The mark is
// only ever true or absent, so readers must treat absence as no. Elements must be JSON objects,
// since value() throws on anything else.
json markAckable(store::Store& st, const store::Scope& viewer, json incidents) {
  if (!incidents.is_array()) return incidents;
  std::vector<std::int64_t> targets;
  for (const json& j : incidents) {
    if (!j.contains("resolved") && j.value("target", std::int64_t{0}) != 0) {
      targets.push_back(j["target"].get<std::int64_t>());
    }
  }
  // A failed read offers no form: the API would be asked what it cannot be shown to take.
  const auto mine = store::AcknowledgeableTargets(st, viewer, targets);
  if (!mine) return incidents;
  for (json& j : incidents) {
    if (j.contains("resolved")) continue;
    if (mine->contains(j.value("target", std::int64_t{0}))) j["ackable"] = true;
  }
  return incidents;
}

// Adds both marks in one call: "ackable" through markAckable, then "held_by" with the name of the
// maintenance window holding the incident's target. Resolved incidents and those without a target
// get no "held_by".
json UI::markHeld(const store::Scope& viewer, json incidents) {
  incidents = markAckable(st_, viewer, std::move(incidents));
  if (!incidents.is_array()) return incidents;
  std::vector<std::int64_t> targets;
  for (const json& j : incidents) {
    if (!j.contains("resolved") && j.value("target", std::int64_t{0}) != 0) {
      targets.push_back(j["target"].get<std::int64_t>());
    }
  }
  // With no open incident that has a target, the engine is not asked at all.
  if (targets.empty()) return incidents;
  const auto holding = eng_.Holding(viewer, targets, now());
  std::map<std::int64_t, std::string> names;
  for (json& j : incidents) {
    if (j.contains("resolved")) continue;
    const auto it = holding.find(j.value("target", std::int64_t{0}));
    if (it == holding.end()) continue;
    // One window can hold many targets, so its name is looked up on first sight and reused. Three
    // incidents held by window 7 cost one windowNameFor call.
    auto [name, fresh] = names.try_emplace(it->second.ID);
    if (fresh) name->second = windowNameFor(st_, viewer, it->second.ID);
    j["held_by"] = name->second;
  }
  return incidents;
}

json eventViewData(const eventView& v) {
  json j = subject_fields(json(store::to_json(v.event)), v.Subject, v.Link);
  j["History"] = v.History;
  return j;
}

json pagerData(const pager& p) {
  return json{{"Param", p.Param},
              {"Older", p.Older},
              {"Newer", p.Newer},
              {"NewerParam", p.NewerParam},
              {"NewerAt", p.NewerAt}};
}

std::string queryComponent(std::string_view s) { return base::percent_encode(s, "", true); }

// Only the "gzip" encoding is unpacked and capped at kEvidenceTextMax; any other encoding returns
// the stored bytes unchanged and at full length.
std::string decodeEvidence(const store::Evidence& e) {
  const std::string_view blob(reinterpret_cast<const char*>(e.Blob.data()), e.Blob.size());
  if (e.Encoding == "gzip") return gunzip_evidence(blob);
  return std::string(blob);
}

// Returns one view per incident, in the order given, so callers may pair the two lists by
// position. The subject is first taken from the target's key and then replaced by what its
// monitors name, if there are any.
std::vector<incidentView> UI::describe(const store::Scope& scope,
                                       const std::vector<store::Incident>& list) {
  // One batch of reads for every row's target, its monitors and their sites and hosts.
  std::vector<std::int64_t> targets;
  targets.reserve(list.size());
  for (const store::Incident& inc : list) targets.push_back(inc.Target);
  auto named = store::NamesOfTargets(st_, scope, targets);
  std::vector<incidentView> out;
  out.reserve(list.size());
  for (const store::Incident& inc : list) {
    incidentView v;
    v.incident = inc;
    const store::TargetNames* t = nullptr;
    if (named) {
      if (auto it = named->find(inc.Target); it != named->end()) t = &it->second;
    }
    // Either the batch read failed or it did not return this target. The row is kept, carrying the
    // incident alone with no subject or link.
    if (!t) {
      out.push_back(std::move(v));
      continue;
    }
    if (t->Seen) {
      v.Kind = t->Kind;
      // Named by its key only while no monitor names it: the key's secrets are the owner's.
      std::string key = t->Key;
      if (t->Monitors.empty()) {
        // A failed permission read counts as a refusal: the key is stripped of its secrets unless
        // the store positively says the viewer may read them.
        auto reads = store::ReadsSecrets(st_, scope, inc.Target);
        if (!reads || !*reads) key = store::KeyWithoutSecrets(key);
      }
      // When monitors exist, this unstripped value never leaves the function: each pass of the
      // loop below sets Subject, so it is always overwritten.
      v.Subject = std::string(store::BaseKey(key));
    }
    if (!t->Monitors.empty()) {
      // Monitor and Check come from the first monitor listed, even when a later one supplies the
      // subject. If monitor 4 names no site or host and monitor 9 names a site, Monitor is 4 while
      // Subject and Link are that site's.
      v.Monitor = t->Monitors.front().ID;
      v.Check = t->Monitors.front().Name;
      // The first monitor naming a site or host the viewer sees gives the subject; until
      // one does, the last one listed stands for it.
      for (const store::NamedMonitor& m : t->Monitors) {
        if (m.SiteDomain) {
          v.Subject = *m.SiteDomain;
          v.Link = "/sites/" + pathSegment(*m.SiteDomain);
          break;
        }
        if (m.HostName) {
          v.Subject = *m.HostName;
          v.Link = "/hosts/" + pathSegment(*m.HostName);
          v.HostCheck = hostLocalName(m.Name, *m.HostName, v.Kind);
          break;
        }
        v.Subject = m.Name;
        v.Link = "/monitors/" + std::to_string(m.ID);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Returns the name and the link. Both are empty for an unknown kind or a failed lookup, and a
// domain can have a name with an empty link.
std::pair<std::string, std::string> UI::eventSubject(const store::Scope& scope,
                                                     std::string_view kind, std::int64_t id) {
  if (kind == "host") {
    if (auto h = store::HostByID(st_, scope, id))
      return {h->Name, "/hosts/" + pathSegment(h->Name)};
  } else if (kind == "site") {
    if (auto s = store::SiteByID(st_, scope, id)) {
      return {s->Domain, "/sites/" + pathSegment(s->Domain)};
    }
  } else if (kind == "domain") {
    // The registry row is read whatever the scope; the link still needs the site in scope.
    if (auto d = store::DomainByID(st_, id)) {
      std::string link;
      if (d->Site != 0) {
        if (auto s = store::SiteByID(st_, scope, d->Site))
          link = "/sites/" + pathSegment(s->Domain);
      }
      return {d->Name, link};
    }
  } else if (kind == "server") {
    return {"this server", "/self"};
  } else if (kind == "target" && id != 0) {
    // A target filter of 0 selects every monitor: no target id names none.
    store::MonitorFilter f;
    f.Target = id;
    f.Archived = true;
    // Several monitors may share a target; the first one listed under this scope lends its name
    // and page.
    if (auto mons = store::Monitors(st_, scope, f); mons && !mons->empty()) {
      return {mons->front().Name, "/monitors/" + std::to_string(mons->front().ID)};
    }
  } else if (kind == "channel") {
    if (auto c = store::ChannelByID(st_, scope, id)) {
      return {c->Name, "/channels/" + pathSegment(c->Name)};
    }
  }
  return {};
}

// Returns one view per event, in the order given. It works on a copy because the rewording changes
// events in place and the caller's list is const.
std::vector<eventView> UI::eventViews(const store::Scope& scope,
                                      const std::vector<store::Event>& stored) {
  // Mend: a shared target's events were written naming whichever monitor came first, which
  // may be another customer's; a scoped viewer reads them in its own words, as the API gives
  // them.
  std::vector<store::Event> events(stored);
  store::WordEvents(st_, scope, events);
  // Maps kind and id to name and link. Empty results are stored too, so a subject that cannot be
  // named is looked up once, however many events mention it.
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::string, std::string>> seen;
  // Sites and hosts, the usual subjects, are named in one read each; a failed read leaves
  // them to the lookups one by one below.
  std::vector<std::int64_t> sites;
  std::vector<std::int64_t> hosts;
  for (const store::Event& e : events) {
    if (e.SubjectKind == "site") sites.push_back(e.SubjectID);
    if (e.SubjectKind == "host") hosts.push_back(e.SubjectID);
  }
  const auto named = [&seen](const std::string& kind, const std::vector<std::int64_t>& ids,
                             const auto& names, std::string_view path) {
    if (!names) return;
    for (std::int64_t id : ids) {
      // Indexing creates an empty entry even for an id the read did not return. That marks it as
      // settled, so the loop below does not query it again; after a failed read no entries are
      // made and each id is tried singly.
      auto& entry = seen[{kind, id}];
      if (auto it = names->find(id); it != names->end()) {
        entry = {it->second, std::string(path) + pathSegment(it->second)};
      }
    }
  };
  if (!sites.empty()) named("site", sites, store::DomainsOfSites(st_, scope, sites), "/sites/");
  if (!hosts.empty()) named("host", hosts, store::NamesOfHosts(st_, scope, hosts), "/hosts/");
  std::vector<eventView> out;
  out.reserve(events.size());
  for (const store::Event& e : events) {
    eventView v;
    v.event = e;
    if (!e.SubjectKind.empty() && e.SubjectID != 0) {
      const auto key = std::make_pair(e.SubjectKind, e.SubjectID);
      auto it = seen.find(key);
      if (it == seen.end())
        it = seen.emplace(key, eventSubject(scope, e.SubjectKind, e.SubjectID)).first;
      v.Subject = it->second.first;
      v.Link = it->second.second;
      // Set even when the subject has no name. Site 12 gives "subject=site:12" followed by the
      // event's kind, escaped for the query string.
      v.History = "/history/changes?subject=" + e.SubjectKind + ":" + std::to_string(e.SubjectID) +
                  "&kind=" + queryComponent(e.Kind);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Any impact other than these two, including an unrecognised one, falls through to "info".
std::string impactClass(std::string_view impact) {
  if (impact == "outage") return "down";
  if (impact == "degraded") return "warn";
  return "info";
}

json publishedRowData(const publishedRow& r) {
  json j = store::to_json(r.pub);
  j["PageTitle"] = r.PageTitle;
  j["PageSlug"] = r.PageSlug;
  j["ImpactWord"] = r.ImpactWord;
  j["StatusWord"] = r.StatusWord;
  j["Class"] = r.Class;
  j["Affected"] = r.Affected;
  j["PublicURL"] = r.PublicURL;
  return j;
}

// Builds the page's wording, keyed by kind and id as in "host:5", which is the form affectedWords
// looks up. A line's own label comes first, then the stored name of its host, site or group. Reads
// use the global scope, so the result does not depend on who is viewing.
pageLabelMap UI::pageLabels(const store::StatusPage& page) {
  const store::Scope all = store::Global();
  std::map<std::int64_t, std::string> groups;
  if (auto gs = store::HostGroups(st_, all)) {
    for (const auto& g : *gs) groups[g.ID] = g.Name;
  }
  std::vector<store::Host> hosts;
  if (auto hs = store::Hosts(st_, all, "", "", false)) hosts = std::move(*hs);
  pageLabelMap labels;
  for (const store::StatusSection& sec : page.Sections) {
    for (const store::StatusComponent& line : sec.Items) {
      const std::string key = line.Kind + ":" + std::to_string(line.Ref);
      std::string label = line.Label;
      if (label.empty()) {
        if (line.Kind == "host") {
          for (const auto& h : hosts) {
            if (h.ID == line.Ref) label = h.Name;
          }
        } else if (line.Kind == "site") {
          if (auto s = store::SiteByID(st_, all, line.Ref)) label = s->Domain;
        } else if (line.Kind == "group") {
          if (auto g = groups.find(line.Ref); g != groups.end()) label = g->second;
        }
      }
      if (line.Kind == "group") {
        for (const auto& h : hosts) {
          // A group line also labels its member hosts, but emplace never replaces an entry, while
          // the host's own line assigns over one. If group 3 is "Web" and host 5 has its own line
          // "Edge", "host:5" ends up as "Edge" whichever line comes first.
          if (h.Group == line.Ref) labels.emplace("host:" + std::to_string(h.ID), label);
        }
      }
      if (!label.empty()) labels[key] = label;
    }
  }
  return labels;
}

std::vector<std::string> UI::affectedWords(const store::PublishedIncident& p,
                                           const pageLabelMap& labels) {
  const store::Scope all = store::Global();
  std::vector<std::string> out;
  // Drops empty words and repeats, keeping first-seen order. Two hosts both labelled "Web" by
  // their group therefore appear as one "Web" when names are hidden.
  const auto add = [&out](std::string w) {
    if (!w.empty() && std::find(out.begin(), out.end(), w) == out.end())
      out.push_back(std::move(w));
  };
  for (const store::Affected& a : p.Affected) {
    const auto found = labels.find(a.Kind + ":" + std::to_string(a.Ref));
    const std::string label = found == labels.end() ? "" : found->second;
    if (a.Kind == "host") {
      // With names hidden, only the page's label may appear. A host without one adds nothing,
      // because add ignores the empty string, so its real name is not disclosed.
      if (!p.ShowNames) {
        add(label);
        continue;
      }
      auto h = store::HostByID(st_, all, a.Ref);
      if (!h) {
        add(label);
      } else if (label.empty() || label == h->Name) {
        // The host's name is appended only when it adds something: label "Edge" on host web-1
        // gives "Edge (web-1)", while a label equal to the name is shown once.
        add(h->Name);
      } else {
        add(label + " (" + h->Name + ")");
      }
    } else if (a.Kind == "site") {
      // ShowNames governs hosts only; a site, like a group below, falls back to its stored name
      // whenever the page has no label for it.
      if (!label.empty()) {
        add(label);
      } else if (auto s = store::SiteByID(st_, all, a.Ref)) {
        add(s->Domain);
      }
    } else if (a.Kind == "group") {
      if (!label.empty()) {
        add(label);
      } else if (auto g = store::HostGroupByID(st_, all, a.Ref)) {
        add(g->Name);
      }
    }
  }
  return out;
}

std::vector<publishedRow> UI::publishedRows(const std::vector<store::PublishedIncident>& list) {
  std::map<std::int64_t, store::StatusPage> pages;
  if (auto ps = store::StatusPages(st_, store::Global())) {
    for (auto& p : *ps) pages.emplace(p.ID, std::move(p));
  }
  std::map<std::int64_t, pageLabelMap> labels;
  std::vector<publishedRow> out;
  for (const store::PublishedIncident& pub : list) {
    publishedRow row;
    row.pub = pub;
    row.ImpactWord = impactWord(pub.Impact);
    row.StatusWord = incidentStatusWord(pub.Status);
    row.Class = impactClass(pub.Impact);
    const store::StatusPage* page = nullptr;
    if (auto it = pages.find(pub.Page); it != pages.end()) {
      page = &it->second;
    } else if (!pages.empty()) {
      // A publication with Page 0 has no page of its own, so it borrows the slug and labels of the
      // page with the lowest ID, the first in the ordered map. The page pointer stays null only
      // when no pages were read, and the row then has no public link or affected list.
      page = &pages.begin()->second;
    }
    if (pub.Page == 0) {
      row.PageTitle = "every page";
    } else if (page) {
      row.PageTitle = page->Title;
    }
    if (page) {
      row.PageSlug = page->Slug;
      row.PublicURL = "/status/" + page->Slug + "/incidents/" + std::to_string(pub.ID);
      // Labels are built once per page and reused, since pageLabels reads the groups and hosts
      // again on each call.
      auto l = labels.find(page->ID);
      if (l == labels.end()) l = labels.emplace(page->ID, pageLabels(*page)).first;
      store::PublishedIncident named = pub;
      // Set on a copy, so these rows show host names whatever the publication says, while row.pub
      // keeps its own setting.
      named.ShowNames = true;
      row.Affected = affectedWords(named, l->second);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Maps an incident's id to the id of its publication. A failed read gives an empty map, which
// looks the same as nothing being published.
std::map<std::int64_t, std::int64_t> UI::publishedByIncident() {
  std::map<std::int64_t, std::int64_t> out;
  auto list = store::PublishedIncidents(st_, -1, false, base::Time{}, 1000);
  if (!list) return out;
  for (const auto& p : *list) {
    // Publications tied to no incident are skipped. If several share an incident, the last one in
    // the store's order wins.
    if (p.Incident != 0) out[p.Incident] = p.ID;
  }
  return out;
}

}  // namespace kestrane::ui
