// The overview tree's pure steps: owner groups, block order, service marks, trouble options
// and a machine's figures.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/status/problems.hpp"
#include "store/json/records_json.hpp"
#include "ui/overview.hpp"
#include "ui/services.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// How far a subdomain's parent chain is followed to its top site.
constexpr int kChainSteps = 8;
// Ungrouped machines sort after every group, whatever its rank.
constexpr int kUngrouped = 1000000;
// The limit is inclusive: freshSample accepts a sample 180 seconds old and refuses one a moment
// older.
constexpr auto kSampleFresh = std::chrono::seconds(180);

json site_json(const store::Site& s) { return json(store::to_json(s)); }

// Ranks how bad a mark's colour class is, so that serviceMarks can keep the worse of two marks
// sharing a name. "ack" and "maint" tie at 1, and a class not listed counts as 0.
int mark_rank(std::string_view cls) {
  if (cls == "down") return 3;
  if (cls == "warn") return 2;
  if (cls == "ack" || cls == "maint") return 1;
  return 0;
}

}  // namespace

json siteTreeData(const siteTree& s) {
  json j = site_json(s.site);
  json kids = json::array();
  for (const auto& c : s.Children) kids.push_back(site_json(c));
  j["Children"] = std::move(kids);
  return j;
}

json ownerTreeData(const ownerTree& o) {
  json sites = json::array();
  for (const auto& s : o.Sites) sites.push_back(siteTreeData(s));
  return json{{"Customer", o.Customer ? json(store::to_json(*o.Customer)) : json(nullptr)},
              {"Name", o.Name},
              {"Sites", std::move(sites)},
              {"Under", o.Under},
              {"Depth", o.Depth}};
}

json svcViewData(const svcView& v) {
  return json{{"Name", v.Name}, {"Status", v.Status}, {"Class", v.Class},
              {"Ms", v.Ms},     {"Err", v.Err},       {"Monitor", v.Monitor}};
}

json hostTreeData(const hostTree& h) {
  json owners = json::array();
  for (const auto& o : h.Owners) owners.push_back(ownerTreeData(o));
  json marks = json::array();
  for (const auto& m : h.Services) marks.push_back(svcViewData(m));
  return json{{"Host", json(store::to_json(h.Host))},
              {"Owners", std::move(owners)},
              {"Sites", h.Sites},
              {"Down", h.Down},
              {"Warn", h.Warn},
              {"Maint", h.Maint},
              {"Elsewhere", h.Elsewhere},
              {"Open", h.Open},
              {"RTT", h.RTT.count()},
              {"Avg", h.Avg.count()},
              {"ChecksUp", h.ChecksUp},
              {"ChecksTotal", h.ChecksTotal},
              {"CPU", h.CPU},
              {"MemUsed", h.MemUsed},
              {"MemTot", h.MemTot},
              {"DiskIO", h.DiskIO},
              {"Net", h.Net},
              {"Zones", h.Zones},
              {"ChecksNew", h.ChecksNew},
              {"Services", std::move(marks)},
              {"SvcWarn", h.SvcWarn},
              {"SvcMaint", h.SvcMaint}};
}

json problemOptData(const problemOpt& p) {
  return json{{"Tag", p.Tag}, {"Label", p.Label}, {"N", p.N}};
}

// Works in two passes. The first puts each top site into its owner's group and notes the place;
// the second climbs from each remaining site to its top and hangs it there, whatever the order of
// the input. A subdomain follows its top site's group even when its own Customer differs. The
// second part of the result holds the sites for which no top was found.
std::pair<std::vector<ownerTree>, std::vector<store::Site>> groupByOwner(
    const std::vector<store::Site>& sites, const customerMap& customers) {
  std::map<std::int64_t, std::size_t> byID;
  for (std::size_t i = 0; i < sites.size(); ++i) byID.emplace(sites[i].ID, i);
  // A site whose parent is not in the list stands as a top itself, so a filtered list still shows
  // it.
  const auto isTop = [&](const store::Site& s) {
    return s.Type == "principal" || s.ParentSite == 0 || !byID.contains(s.ParentSite);
  };

  std::vector<ownerTree> groups;
  std::map<std::int64_t, std::size_t> groupOf;                            // customer → group
  // Holds indices, not pointers, because groups and each Sites vector may move their elements as
  // they grow.
  std::map<std::int64_t, std::pair<std::size_t, std::size_t>> placedTop;  // site → where
  std::vector<const store::Site*> children;
  for (const store::Site& s : sites) {
    if (!isTop(s)) {
      children.push_back(&s);
      continue;
    }
    auto [at, fresh] = groupOf.emplace(s.Customer, groups.size());
    if (fresh) {
      ownerTree g;
      g.Name = "The admin's own";
      if (auto c = customers.find(s.Customer); s.Customer != 0 && c != customers.end()) {
        g.Customer = c->second;
        g.Name = c->second.Name;
        if (c->second.Kind == "reseller") g.Name += " (reseller)";
        if (auto p = customers.find(c->second.Parent);
            c->second.Parent != 0 && p != customers.end()) {
          g.Under = p->second.Name;
        }
      }
      groups.push_back(std::move(g));
    }
    placedTop.emplace(s.ID, std::pair{at->second, groups[at->second].Sites.size()});
    groups[at->second].Sites.push_back(siteTree{s, {}});
  }

  std::vector<store::Site> leftover;
  for (const store::Site* child : children) {
    const store::Site* cur = child;
    const store::Site* home = nullptr;
    // With parents running 3 to 2 to 1 and only 1 a top, the first step moves cur to 2 and the
    // second finds 1. The bound also ends a loop of parents in which no site is a top: its members
    // go to leftover.
    for (int step = 0; step < kChainSteps; ++step) {
      const auto p = byID.find(cur->ParentSite);
      if (p == byID.end()) break;
      const store::Site& parent = sites[p->second];
      if (isTop(parent)) {
        home = &parent;
        break;
      }
      cur = &parent;
    }
    const auto where = home ? placedTop.find(home->ID) : placedTop.end();
    if (where == placedTop.end()) {
      leftover.push_back(*child);
      continue;
    }
    // Children are kept one level deep: a subdomain of a subdomain joins the top site's list, not
    // its direct parent's.
    groups[where->second.first].Sites[where->second.second].Children.push_back(*child);
  }
  // Ordering comes last, since it moves the groups about and the indices in placedTop would no
  // longer fit.
  return {orderOwners(std::move(groups), customers), std::move(leftover)};
}

// Lists each group directly before the groups of its own customers, siblings by lower-cased name,
// and sets Depth to the nesting level. With tops Zed and Beta, and Ann under Beta, the result is
// Beta 0, Ann 1, Zed 0. A group whose parent has no group in the list is a top.
std::vector<ownerTree> orderOwners(std::vector<ownerTree> groups, const customerMap& customers) {
  (void)customers;  // the groups carry their customers
  if (groups.size() < 2) return groups;
  std::map<std::int64_t, std::size_t> byCustomer;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].Customer) byCustomer.emplace(groups[i].Customer->ID, i);
  }
  std::vector<std::size_t> tops;
  std::map<std::size_t, std::vector<std::size_t>> subs;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& c = groups[i].Customer;
    const auto parent = c && c->Parent != 0 ? byCustomer.find(c->Parent) : byCustomer.end();
    if (parent != byCustomer.end()) {
      subs[parent->second].push_back(i);
    } else {
      tops.push_back(i);
    }
  }
  std::vector<std::string> lowered;
  lowered.reserve(groups.size());
  for (const auto& g : groups) lowered.push_back(base::to_lower(g.Name));
  const auto byName = [&lowered](std::size_t a, std::size_t b) { return lowered[a] < lowered[b]; };
  std::stable_sort(tops.begin(), tops.end(), byName);
  for (auto& [parent, list] : subs) std::stable_sort(list.begin(), list.end(), byName);

  std::vector<ownerTree> out;
  out.reserve(groups.size());
  std::vector<bool> placed(groups.size(), false);
  // Depth first without recursion: a long chain of resellers must not deepen the stack.
  std::vector<std::pair<std::size_t, int>> stack;
  // Pushed in reverse, because the stack gives back the last entry first and the output must
  // follow name order.
  for (auto top = tops.rbegin(); top != tops.rend(); ++top) stack.emplace_back(*top, 0);
  while (!stack.empty()) {
    const auto [i, depth] = stack.back();
    stack.pop_back();
    if (placed[i]) continue;
    placed[i] = true;
    groups[i].Depth = depth;
    out.push_back(std::move(groups[i]));
    if (auto s = subs.find(i); s != subs.end()) {
      for (auto sub = s->second.rbegin(); sub != s->second.rend(); ++sub) {
        stack.emplace_back(*sub, depth + 1);
      }
    }
  }
  // Parents that form a loop, such as A under B and B under A, put no member in tops, so the walk
  // never reaches them. They are appended here so that no group is lost.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!placed[i]) out.push_back(std::move(groups[i]));
  }
  return out;
}

std::vector<problemOpt> problemOptions(const std::vector<store::Site>& sites) {
  std::map<std::string, int> counts;
  for (const auto& s : sites) {
    for (const auto& tag : s.Problems) ++counts[tag];
  }
  const auto& help = engine::problemHelpByTag();
  std::vector<problemOpt> out;
  out.reserve(counts.size());
  for (const auto& [tag, n] : counts) {
    const auto h = help.find(tag);
    out.push_back(problemOpt{tag, h == help.end() ? tag : h->second.Label, n});
  }
  std::stable_sort(out.begin(), out.end(), [](const problemOpt& a, const problemOpt& b) {
    return a.N != b.N ? a.N > b.N : a.Label < b.Label;
  });
  return out;
}

int countAcked(const std::vector<engine::HostService>& rows) {
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const auto& s) {
    return s.Acked && s.Status != "ok" && s.Status != "unknown";
  }));
}

// Gives one mark for each shown name, carrying the worst class among the rows that share it.
// Machine readings and hardware kinds are skipped, so a machine with only those gets an empty
// list.
std::vector<svcView> serviceMarks(std::string_view host,
                                  const std::vector<engine::HostService>& rows) {
  std::vector<svcView> marks;
  std::map<std::string, std::size_t, std::less<>> byName;
  for (const auto& s : rows) {
    if (machineReading(s.Kind) || hardwareKind(s.Kind)) continue;
    std::string_view name = s.Name;
    // For host web1, the row name "web1 http" is cut and trimmed to "http"; a name that is only
    // the host falls back to the row's kind below.
    if (!host.empty() && name.starts_with(host)) name.remove_prefix(host.size());
    name = base::trim(name);
    svcView v;
    v.Name = name.empty() ? s.Kind : std::string(name);
    if (s.Kind == "ping" && s.RTT > base::Duration::zero()) {
      v.Ms = msText(s.RTT);
    } else if (s.Total > base::Duration::zero()) {
      v.Ms = msText(s.Total);
    }
    v.Status = s.Status;
    v.Class = statusClass(s.Status);
    // Must come before the acknowledged and held cases, whose class replaces this one.
    if (s.Advisory && v.Class == "down") v.Class = "warn";
    if (s.Acked) {
      v.Status = "acknowledged";
      v.Class = "ack";
    } else if (s.Held) {
      // The work a window declares, not an outage: drawn as the machine's word draws it.
      v.Status = "maintenance";
      v.Class = "maint";
    }
    v.Err = s.Error;
    v.Monitor = s.Monitor;
    if (auto seen = byName.find(v.Name); seen != byName.end()) {
      svcView& first = marks[seen->second];
      // Replaced in place, so the index in byName stays right. Only a strictly worse class wins:
      // warn then down shows down, while ack then maint keeps the first.
      if (mark_rank(v.Class) > mark_rank(first.Class)) first = std::move(v);
      continue;
    }
    byName.emplace(v.Name, marks.size());
    marks.push_back(std::move(v));
  }
  std::stable_sort(marks.begin(), marks.end(), [](const svcView& a, const svcView& b) {
    const int ra = svcRank(a.Name), rb = svcRank(b.Name);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
  return marks;
}

// Grouped machines sort by their group's rank. The others take the lowest rank their tags give, 9
// when none matches, shifted past the groups: tags app and dns give min(2, 1), so 1000001, and no
// tags give 1000009. A group id absent from ranks is treated as ungrouped.
blockKey blockKeyOf(const store::Host& h, const std::map<std::int64_t, int>& ranks) {
  if (auto g = ranks.find(h.Group); h.Group != 0 && g != ranks.end()) {
    return blockKey{g->second, h.GroupName, h.Name};
  }
  int rank = 9;
  for (const auto& tag : h.Tags) {
    if (tag == "app") rank = std::min(rank, 2);
    if (tag == "dns") rank = std::min(rank, 1);
    if (tag == "plesk") rank = 0;
  }
  return blockKey{rank + kUngrouped, base::join(h.Tags, ","), h.Name};
}

bool blockBefore(const blockKey& a, const blockKey& b) {
  if (a.Rank != b.Rank) return a.Rank < b.Rank;
  // Tested before the empty checks, so that two empty keys are ordered by name; at the last line
  // just one key is empty, and the filled one goes first.
  if (a.Key == b.Key) return a.Name < b.Name;
  if (!a.Key.empty() && !b.Key.empty()) return a.Key < b.Key;
  return !a.Key.empty();
}

std::int64_t byteSum(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::int64_t>::max();
  return r;
}

bool freshSample(const store::Sample& s, base::Time now) {
  return !base::is_zero(s.TS) && s.MemTotal > 0 && now - s.TS <= kSampleFresh;
}

// CPU comes in tenths of a percent, so 437 is 43.7 and prints as 44%. Reads and writes, and
// received and sent bytes, are each shown as one sum.
std::string vitalsHTML(const store::Sample& s) {
  return fmt::format(
      "<span class=\"v\"><i>cpu</i><b>{:.0f}%</b></span>"
      "<span class=\"v\"><i>ram</i><b>{}</b><u>/{}</u></span>"
      "<span class=\"v\"><i>disk</i><b>{}/s</b></span>"
      "<span class=\"v\"><i>net</i><b>{}/s</b></span>",
      static_cast<double>(s.CPU) / 10.0, humanBytes(s.MemUsed), humanBytes(s.MemTotal),
      humanBytes(byteSum(s.DiskRead, s.DiskWrite)), humanBytes(byteSum(s.NetRx, s.NetTx)));
}

// Reads bind.zones from the sample's JSON text; missing, malformed, too deeply nested or
// non-integer input gives 0.
int sampleZones(std::string_view extra) {
  if (extra.empty() || base::json_depth(extra) > base::kMaxJSONDepth) return 0;
  const json j = json::parse(extra, nullptr, false);
  if (!j.is_object()) return 0;
  const auto bind = j.find("bind");
  if (bind == j.end() || !bind->is_object()) return 0;
  const auto zones = bind->find("zones");
  if (zones == bind->end() || !zones->is_number_integer()) return 0;
  const auto n = zones->get<std::int64_t>();
  // Clamped before the narrowing cast: -3 becomes 0 and 5000000000 becomes 2147483647.
  return static_cast<int>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max()));
}

// In JSON these three characters occur only within strings, so the escapes change the text but not
// the value a parser reads back. A less-than sign can then no longer open or close a tag in the
// surrounding HTML. Invalid UTF-8 is replaced rather than making dump throw.
std::string htmlSafeJSON(const nlohmann::ordered_json& j) {
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kestrane::ui
