// The overview's records and the pure steps that build its tree: owner groups of one machine,
// the order of the machine blocks, a machine's service marks, the trouble filter's options and
// a machine's live figures. The handler and the live diff that use them are UI::index and
// UI::treeDiff (overview.cpp); the host page draws the same owner groups.
//
// Everything here is built per request and dropped after rendering; pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "engine/run/views.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/samples.hpp"

namespace kestrane::ui {

// A site drawn in the tree with the subdomains drawn beneath it.
struct siteTree {
  store::Site site;
  std::vector<store::Site> Children;
};

// One owner group of one machine.
struct ownerTree {
  std::optional<store::Customer> Customer;  // none for the service's own sites
  std::string Name;
  std::vector<siteTree> Sites;  // in the order the sites were given
  std::string Under;            // the parent customer's name; empty at the top
  int Depth = 0;
};

// One service mark of a machine's line.
struct svcView {
  std::string Name;
  std::string Status;
  std::string Class;
  std::string Ms;  // the timing as text, or empty
  std::string Err;
  std::int64_t Monitor = 0;
};

// One machine block of the tree, with the figures of its line.
struct hostTree {
  store::Host Host;
  std::vector<ownerTree> Owners;
  int Sites = 0;
  int Down = 0;
  int Warn = 0;       // "warn"
  int Maint = 0;      // "maint": failing under a maintenance window
  int Elsewhere = 0;  // "ext"
  bool Open = false;
  base::Duration RTT{};
  base::Duration Avg{};
  int ChecksUp = 0;
  int ChecksTotal = 0;
  std::int64_t CPU = 0;  // per mille
  std::int64_t MemUsed = 0;
  std::int64_t MemTot = 0;  // 0 without a fresh sample
  std::int64_t DiskIO = 0;
  std::int64_t Net = 0;
  int Zones = 0;
  int ChecksNew = 0;
  std::vector<svcView> Services;
  int SvcWarn = 0;
  int SvcMaint = 0;  // failing services a maintenance window holds
};

// One entry of the trouble filter.
struct problemOpt {
  std::string Tag;
  std::string Label;
  int N = 0;
};

using customerMap = std::map<std::int64_t, store::Customer>;

nlohmann::json siteTreeData(const siteTree& s);
nlohmann::json ownerTreeData(const ownerTree& o);
nlohmann::json svcViewData(const svcView& v);
nlohmann::json hostTreeData(const hostTree& h);
nlohmann::json problemOptData(const problemOpt& p);

// The owner groups of one machine's sites, and the sites whose parent chain could not be
// followed to a top site within 8 steps among the given ones.
std::pair<std::vector<ownerTree>, std::vector<store::Site>> groupByOwner(
    const std::vector<store::Site>& sites, const customerMap& customers);
// Sub-groups under their present parent group, each level by lower-cased name (stable),
// depth first with Depth set; groups a loop kept out of the walk appended as given.
std::vector<ownerTree> orderOwners(std::vector<ownerTree> groups, const customerMap& customers);

// Every problem tag over the sites with its label and count, most frequent first, ties by label.
std::vector<problemOpt> problemOptions(const std::vector<store::Site>& sites);

// How many rows are acknowledged while neither "ok" nor "unknown".
int countAcked(const std::vector<engine::HostService>& rows);
// The marks of a machine's service rows, machine readings and hardware left out: named without
// the host's name in front, merged by name (a later mark wins only with a strictly graver
// class), ordered by svcRank then name.
std::vector<svcView> serviceMarks(std::string_view host,
                                  const std::vector<engine::HostService>& rows);

// Where a machine block sorts: grouped machines by their group's rank, then the others by the
// class of their tags and their tag set.
struct blockKey {
  int Rank = 0;
  std::string Key;
  std::string Name;
};
// The key of a host; ranks maps the visible host groups' ids to their rank.
blockKey blockKeyOf(const store::Host& h, const std::map<std::int64_t, int>& ranks);
bool blockBefore(const blockKey& a, const blockKey& b);

// Two rates an agent reported, added without overflow (held at the top).
std::int64_t byteSum(std::int64_t a, std::int64_t b);
// Whether an agent sample may fill a machine's figures at now: it has a time and a memory
// total and is at most 180 s old.
bool freshSample(const store::Sample& s, base::Time now);
// The figures' HTML of a fresh sample: four spans of numbers and byte texts.
std::string vitalsHTML(const store::Sample& s);
// The zone count an agent reports in its extra JSON ("bind" → "zones"); 0 when absent.
int sampleZones(std::string_view extra);

// JSON text safe to embed in HTML: "<", ">" and "&" written as \u escapes.
std::string htmlSafeJSON(const nlohmann::ordered_json& j);

}  // namespace kestrane::ui
