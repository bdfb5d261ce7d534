#include "store/history/scope_subjects.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store::heads {

namespace {

using Ids = std::vector<std::int64_t>;
// From one id to the ids linked to it.
using Links = std::unordered_map<std::int64_t, Ids>;

// The links that decide what a scope sees. A NULL column links to nothing; 0 is an id like
// any other, as it is to the clauses.
struct inventoryCopy {
  std::unordered_set<std::int64_t> customers, sites, hosts;
  Links children;           // customer → the customers it is the parent of
  Links accounts_of;        // customer → its accounts
  Links sites_of_customer;  // customer → the sites naming it
  Links sites_of_account;   // account → its sites
  Links sites_of_parent;    // site → the sites under it
  Links hosts_of_site;      // site → the hosts it is placed on now
  Links sites_of_host;      // host → the sites placed on it now
  Links monitors_of_owner;  // customer → the monitors it owns
  Links monitors_of_site;   // site → its monitors
  Links monitors_of_host;   // host → its monitors
  Links hosted_of_host;     // host → the operators' monitors of no site that run a network check
  std::unordered_map<std::int64_t, std::int64_t> target_of;       // monitor → its target
  std::unordered_map<std::int64_t, std::int64_t> customer_since;  // site → when it came to its
                                                                  // customer, if it changed
};

struct subjectsState {
  std::mutex mu;
  std::int64_t at = -1;  // the main file's change count the copy was read at; guarded by mu
  std::shared_ptr<const inventoryCopy> copy;  // guarded by mu
};

// The copy and the change count it was read at, in one statement (one snapshot of the file).
base::Result<std::pair<std::int64_t, std::shared_ptr<const inventoryCopy>>> read_copy(Store& s) {
  const std::string q =
      "SELECT 0, n, NULL, NULL, NULL, NULL, NULL FROM scope_changes "
      "UNION ALL SELECT 1, id, parent, NULL, NULL, NULL, NULL FROM customers "
      "UNION ALL SELECT 2, id, customer, NULL, NULL, NULL, NULL FROM accounts "
      "UNION ALL SELECT 3, id, customer, account, parent_site, customer_since, NULL FROM sites "
      "UNION ALL SELECT 4, site, host, NULL, NULL, NULL, NULL FROM placements WHERE to_ts = 0 "
      "UNION ALL SELECT 5, id, NULL, NULL, NULL, NULL, NULL FROM hosts "
      "UNION ALL SELECT 6, id, owner, site, host, target, target IN (" +
      std::string(kNetworkTargetsSQL) + ") FROM monitors";
  auto c = std::make_shared<inventoryCopy>();
  std::int64_t at = -1;
  auto link = [](Links& m, const std::optional<std::int64_t>& from, std::int64_t to) {
    if (from) m[*from].push_back(to);
  };
  auto read = s.main().db().query(q).each([&](const Row& r) {
    using Opt = std::optional<std::int64_t>;
    const Opt a = r.get<Opt>(1), b = r.get<Opt>(2), d = r.get<Opt>(3), e = r.get<Opt>(4);
    if (!a) return;
    switch (r.int64(0)) {
      case 0:
        at = *a;
        break;
      case 1:
        c->customers.insert(*a);
        link(c->children, b, *a);
        break;
      case 2:
        link(c->accounts_of, b, *a);
        break;
      case 3:
        c->sites.insert(*a);
        link(c->sites_of_customer, b, *a);
        link(c->sites_of_account, d, *a);
        link(c->sites_of_parent, e, *a);
        if (const Opt since = r.get<Opt>(5); since && *since > 0) c->customer_since[*a] = *since;
        break;
      case 4:
        if (b) {
          c->hosts_of_site[*a].push_back(*b);
          c->sites_of_host[*b].push_back(*a);
        }
        break;
      case 5:
        c->hosts.insert(*a);
        break;
      case 6: {
        link(c->monitors_of_owner, b, *a);
        link(c->monitors_of_site, d, *a);
        link(c->monitors_of_host, e, *a);
        const Opt target = r.get<Opt>(5);
        if (target) c->target_of[*a] = *target;
        // The same rule as the monitors clause's: only the operators' checks of a host are
        // seen from the sites on it; a customer's stay on its own side (monitors_of_owner).
        if ((!b || *b == 0) && (!d || *d == 0) && e && r.int64(6) != 0) {
          c->hosted_of_host[*e].push_back(*a);
        }
        break;
      }
      default:
        break;
    }
  });
  if (!read) return failAs("scope", read);
  return std::pair{at, std::shared_ptr<const inventoryCopy>(std::move(c))};
}

void add_linked(Ids& out, const Links& links, std::int64_t from) {
  if (auto it = links.find(from); it != links.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

void sort_once(Ids& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The scope's rules applied to the copy.
Seen subjects_from(const inventoryCopy& c, const Scope& actor) {
  Seen seen;
  auto& [sites, hosts, monitors, targets] = seen.subjects;
  const bool customer = actor.Kind == kScopeCustomer;
  const bool site = actor.Kind == kScopeSite;
  const bool host = actor.Kind == kScopeHost;
  if (!customer && !site && !host) {
    // An unknown kind sees nothing rather than everything.
    sites = hosts = monitors = {-1};
  } else {
    Ids owners;
    for (std::int64_t r : actor.Refs) {
      if (customer) {
        if (c.customers.contains(r)) owners.push_back(r);
        if (!actor.Alone) add_linked(owners, c.children, r);
      } else if (site) {
        if (c.sites.contains(r)) sites.push_back(r);
        add_linked(sites, c.sites_of_parent, r);
      } else {
        add_linked(sites, c.sites_of_host, r);
        if (c.hosts.contains(r)) hosts.push_back(r);
        add_linked(monitors, c.monitors_of_host, r);
      }
    }
    sort_once(owners);
    for (std::int64_t o : owners) {
      add_linked(sites, c.sites_of_customer, o);
      if (auto it = c.accounts_of.find(o); it != c.accounts_of.end()) {
        for (std::int64_t a : it->second) add_linked(sites, c.sites_of_account, a);
      }
      add_linked(monitors, c.monitors_of_owner, o);
    }
    sort_once(sites);
    for (std::int64_t s : sites) {
      if (!host) add_linked(hosts, c.hosts_of_site, s);
      add_linked(monitors, c.monitors_of_site, s);
    }
    sort_once(hosts);
    if (!host) {
      for (std::int64_t h : hosts) add_linked(monitors, c.hosted_of_host, h);
    }
  }
  sort_once(monitors);
  for (std::int64_t m : monitors) {
    if (auto it = c.target_of.find(m); it != c.target_of.end()) targets.push_back(it->second);
  }
  sort_once(targets);
  // A customer's side reads a site from the time the site came to it; the operators' keepers
  // read the site's whole history.
  if (customer) {
    for (std::int64_t s : sites) {
      if (auto it = c.customer_since.find(s); it != c.customer_since.end()) {
        seen.since.push_back({s, it->second});
      }
    }
  }
  return seen;
}

}  // namespace

bool afterHandOver(const std::vector<SiteSince>& since, std::string_view subject_kind,
                   std::int64_t subject_id, std::int64_t target, std::int64_t ts) {
  if (since.empty() || target != 0 || subject_kind != "site") return true;
  auto it = std::lower_bound(since.begin(), since.end(), subject_id,
                             [](const SiteSince& a, std::int64_t id) { return a.site < id; });
  return it == since.end() || it->site != subject_id || ts > it->since;
}

base::Result<Seen> scopeSubjects(Store& s, const Scope& actor) {
  auto changes = ScopeChanges(s);
  if (!changes) return base::fail(changes.error());
  auto& st = s.main().ext<subjectsState>();
  std::shared_ptr<const inventoryCopy> copy;
  {
    std::lock_guard lock(st.mu);
    if (st.copy && st.at == *changes) {
      copy = st.copy;
    } else {
      // Read under the lock, so that callers arriving meanwhile wait for this copy rather than
      // each reading one of their own.
      auto read = read_copy(s);
      if (!read) return base::fail(read.error());
      st.at = read->first;
      st.copy = read->second;
      copy = std::move(read->second);
    }
  }
  return subjects_from(*copy, actor);
}

}  // namespace kestrane::store::heads
