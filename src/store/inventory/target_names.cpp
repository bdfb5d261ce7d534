/*
 * Resolves ids to names in bulk: each read binds its whole id list as one JSON argument and adds
 * the actor's scope clause to its WHERE. NamesOfTargets reads the targets, then their monitors,
 * and collects the site and host ids it meets on the way. It hands those to DomainsOfSites and
 * NamesOfHosts, which share names_by_id, and joins the answers back in memory. What the scope
 * hides is simply missing from a map, not an error.
 */
#include "store/inventory/target_names.hpp"

#include <algorithm>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;

// "<column> IN (the ids)" through one bound JSON list, whatever their number.
std::string names_in(std::string_view column) {
  return std::string(column) + " IN (SELECT value FROM json_each(?))";
}

std::string names_ids(std::vector<std::int64_t> ids) {
  // std::unique drops only neighbouring repeats, so the sort must come first: {7, 3, 7} becomes
  // {3, 7} and is bound as one list of two ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return jsonText(std::span<const std::int64_t>(ids));
}

// id -> name of the rows of `table` with the given ids that the scope clause lets through.
Result<std::map<std::int64_t, std::string>> names_by_id(Store& s, std::string_view select,
                                                        std::string_view column,
                                                        std::span<const std::int64_t> given,
                                                        const clause& visible) {
  std::vector<std::int64_t> ids(given.begin(), given.end());
  // An id of 0 stands for "none", so it is never looked up; a list of zeros alone returns the
  // empty map without a query.
  std::erase(ids, 0);
  std::map<std::int64_t, std::string> out;
  if (ids.empty()) return out;
  std::string q = std::string(select) + " WHERE " + names_in(column);
  Args args{names_ids(std::move(ids))};
  restrict(q, args, column, visible);
  auto r = s.main().db().query(q, args).each(
      [&](const Row& row) { out.emplace(row.int64(0), row.text(1)); });
  if (!r) return base::fail(r.error());
  return out;
}

}  // namespace

Result<std::map<std::int64_t, std::string>> DomainsOfSites(Store& s, const Scope& actor,
                                                           std::span<const std::int64_t> sites) {
  return names_by_id(s, "SELECT s.id, s.domain FROM sites s", "s.id", sites, actor.sitesSQL());
}

Result<std::map<std::int64_t, std::string>> NamesOfHosts(Store& s, const Scope& actor,
                                                         std::span<const std::int64_t> hosts) {
  return names_by_id(s, "SELECT h.id, h.name FROM hosts h", "h.id", hosts, actor.hostsSQL());
}

Result<std::map<std::int64_t, TargetNames>> NamesOfTargets(Store& s, const Scope& actor,
                                                           std::span<const std::int64_t> targets) {
  std::map<std::int64_t, TargetNames> out;
  std::vector<std::int64_t> wanted(targets.begin(), targets.end());
  std::erase(wanted, 0);
  if (wanted.empty()) return out;
  const std::string list = names_ids(wanted);

  std::string q = "SELECT id, kind, key FROM targets WHERE " + names_in("id");
  Args args{list};
  restrict(q, args, "id", actor.targetsSQL());
  auto seen = s.main().db().query(q, args).each([&](const Row& row) {
    // Indexing creates the entry, so a target the actor sees is in the result even when no monitor
    // follows.
    TargetNames& t = out[row.int64(0)];
    t.Seen = true;
    t.Kind = row.text(1);
    t.Key = row.text(2);
  });
  if (!seen) return failAs("targets", seen);

  q = "SELECT id, name, COALESCE(site, 0), COALESCE(host, 0), target FROM monitors WHERE " +
      names_in("target");
  // The arguments start again from the id list, because those of the previous query belong to its
  // own scope clause.
  args = Args{list};
  restrict(q, args, "id", actor.monitorsSQL());
  // Added after restrict, which still extends the WHERE; the push_back below then keeps each
  // target's monitors in name and id order.
  q += " ORDER BY target, name, id";
  std::vector<std::int64_t> sites;
  std::vector<std::int64_t> hosts;
  auto mons = s.main().db().query(q, args).each([&](const Row& row) {
    NamedMonitor m;
    m.ID = row.int64(0);
    m.Name = row.text(1);
    m.Site = row.int64(2);
    m.Host = row.int64(3);
    if (m.Site != 0) sites.push_back(m.Site);
    if (m.Host != 0) hosts.push_back(m.Host);
    // This may create the entry of a target the first read did not return; its Seen stays false
    // and its Kind and Key empty.
    out[row.int64(4)].Monitors.push_back(std::move(m));
  });
  if (!mons) return failAs("monitors", mons);

  auto domains = DomainsOfSites(s, actor, sites);
  if (!domains) return failAs("sites", domains);
  auto names = NamesOfHosts(s, actor, hosts);
  if (!names) return failAs("hosts", names);
  for (auto& [id, t] : out) {
    for (NamedMonitor& m : t.Monitors) {
      // A site of 0 is never a key of the map, so SiteDomain stays unset both for no site and for
      // one the actor cannot see; a nonzero Site tells the second case apart.
      if (auto d = domains->find(m.Site); d != domains->end()) m.SiteDomain = d->second;
      if (auto h = names->find(m.Host); h != names->end()) m.HostName = h->second;
    }
  }
  return out;
}

}  // namespace kestrane::store
