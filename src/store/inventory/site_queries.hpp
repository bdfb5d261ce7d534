// Reading sites: one by domain or id, filtered lists with their counts, live sites per
// status, and which system users own which sites.
//
// Every read shows only the sites of the actor's scope (a site outside it is "not found",
// never "forbidden") and carries the site's current host and the figures of its HTTP preset
// check (sites.hpp's site row query). Sites and CountSites build one selection from a
// SiteFilter, so a count always equals the length of the list for the same filter. Every
// value of a filter is bound as a parameter. Reads run on the main file's pool, never write,
// and are safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::store {

class Store;

// The selection of Sites and CountSites; an empty or zero field selects nothing away. The API
// fills it from the query parameters host, customer, account, parent, type, tag, status,
// archived, q (Search), sort and min_ms (MinResponse).
struct SiteFilter {
  std::string Host{};               // sites with an open placement (confirmed or pending) there
  std::int64_t Customer = 0;        // sites of this customer, directly or through their account
  std::int64_t Account = 0;         // sites of this account
  std::int64_t Parent = 0;          // sites whose parent site is this one
  std::string Type{};               // "principal", "alias" or "subdomain"
  std::string Tag{};                // sites carrying exactly this tag
  std::string Status{};             // sites with this status
  bool Archived = false;            // archived sites too
  bool ArchivedOnly = false;        // archived sites only; wins over Archived
  std::string Search{};             // domain, canonical URL, tags or note contain it, any case
  std::vector<std::int64_t> IDs{};  // sites with one of these ids
  base::Duration MinResponse{};     // HTTP preset check's last total at least this (whole ms)
  std::string Sort{};               // "response": slowest first; otherwise by domain
};

// The site of lower(domain), archived too, within the actor's sites; "site <domain as
// given>: not found".
base::Result<Site> SiteByDomain(Store& s, const Scope& actor, std::string_view domain);
// The site with that id within the actor's sites; "site #<id>: not found".
base::Result<Site> SiteByID(Store& s, const Scope& actor, std::int64_t id);
// Every matching site the actor sees, by domain (or slowest first, ties by domain, with Sort
// "response"); no limit.
base::Result<std::vector<Site>> Sites(Store& s, const Scope& actor, const SiteFilter& f);
// The sites Sites gives for the same filter, in no set order, each with only the fields
// siteFigureColumns names (sites.hpp): what counting them by status, response, delegation and
// problem needs, at a fraction of the whole rows' cost.
base::Result<std::vector<Site>> SiteFigures(Store& s, const Scope& actor, const SiteFilter& f);
// The number of sites Sites gives for the same filter.
base::Result<std::int64_t> CountSites(Store& s, const Scope& actor, const SiteFilter& f);
// Live sites the actor sees per status; an empty status counts as "unknown".
base::Result<std::map<std::string, std::int64_t>> CountByStatus(Store& s, const Scope& actor);
// For each system user, the domains of the live sites it owns (shortest first, then in text
// order), on the host named lower(host) when it is not empty. A customer scope counts only
// the sites its customers own directly.
base::Result<std::map<std::string, std::vector<std::string>>> SiteUsers(Store& s,
                                                                        const Scope& actor,
                                                                        std::string_view host);

}  // namespace kestrane::store
