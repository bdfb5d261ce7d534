/*
 * Turns a SiteFilter and the actor's scope into SQL over the sites table and reads the rows back
 * through the scan functions of sites.hpp. siteWhere builds the conditions that Sites, SiteFigures
 * and CountSites share, so these three agree on what matches; CountByStatus and SiteUsers assemble
 * smaller selections of their own, and the single-site reads go through one_site. The conditions
 * name the table by the alias s, so a query that takes them must select FROM sites s.
 */
#include "store/inventory/site_queries.hpp"

#include <string>
#include <tuple>
#include <unordered_map>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;

// Divides a Duration's count, taken as nanoseconds, down to the milliseconds that last_total is
// stored in.
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Conditions joined after "WHERE " with " AND ", with their arguments in order.
struct Selection {
  // The n-th placeholder of the joined text takes the n-th of args, so a condition and its values
  // must be appended together, before the next condition.
  std::vector<std::string> conds;
  Args args;

  void add(std::string cond) { conds.push_back(std::move(cond)); }
  template <class... A>
  void add(std::string cond, A&&... values) {
    conds.push_back(std::move(cond));
    (args.emplace_back(std::forward<A>(values)), ...);
  }
  // An empty clause means no limit rather than an empty set, so it adds no condition; a scope that
  // sees nothing must come as a sub-select without rows.
  void in(std::string_view column, const clause& c) {
    if (c.empty()) return;
    conds.push_back(std::string(column) + " IN (" + c.text + ")");
    args.insert(args.end(), c.args.begin(), c.args.end());
  }
  // Starts with a space and is empty without conditions, so callers append it straight after "FROM
  // sites s".
  std::string text() const {
    if (conds.empty()) return "";
    return " WHERE " + base::join(conds, " AND ");
  }
};

Selection siteWhere(const Scope& actor, const SiteFilter& f) {
  Selection w;
  // Archived alone adds no condition, which lets live and archived rows through together.
  if (f.ArchivedOnly) {
    w.add("s.archived <> 0");
  } else if (!f.Archived) {
    w.add("s.archived = 0");
  }
  // A host name that matches no row makes the inner select NULL, and a comparison with NULL holds
  // for no placement: the list comes out empty, not as an error.
  if (!f.Host.empty()) {
    w.add(
        "s.id IN (SELECT site FROM placements WHERE to_ts = 0 AND host = "
        "(SELECT id FROM hosts WHERE name = ?))",
        lower(f.Host));
  }
  if (f.Customer != 0) {
    w.add("(s.customer = ? OR s.account IN (SELECT id FROM accounts WHERE customer = ?))",
          f.Customer, f.Customer);
  }
  if (f.Account != 0) w.add("s.account = ?", f.Account);
  // An empty list means no filter, not no sites, so a caller whose computed list came out empty
  // must not ask here.
  if (!f.IDs.empty()) {
    w.add("s.id IN (" + placeholders(f.IDs.size()) + ")");
    for (std::int64_t id : f.IDs) w.args.emplace_back(id);
  }
  if (f.Parent != 0) w.add("s.parent_site = ?", f.Parent);
  if (!f.Type.empty()) w.add("s.type = ?", f.Type);
  if (!f.Status.empty()) w.add("s.status = ?", f.Status);
  if (!f.Tag.empty()) {
    // A malformed tag list holds no tag rather than failing the whole listing.
    w.add(
        "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(s.tags) THEN s.tags ELSE '[]' "
        "END) WHERE value = ?)",
        f.Tag);
  }
  // instr compares plain text, so % and _ in the search have no special meaning. Tags are searched
  // as the stored JSON text, not tag by tag.
  if (!f.Search.empty()) {
    const std::string q = base::to_lower(f.Search);
    w.add(
        "(instr(lower(s.domain), ?) OR instr(lower(s.canonical_url), ?) OR "
        "instr(lower(s.tags), ?) OR instr(lower(s.note), ?))",
        q, q, q, q);
  }
  // The scope is joined with AND like the filter's conditions, so no filter field can widen what
  // the actor sees.
  w.in("s.id", actor.sitesSQL());
  // A site without such a check yields NULL here and drops out. The division cuts to whole
  // milliseconds: 1'500'000 ns asks for at least 1, and 500'000 ns for at least 0.
  if (f.MinResponse > base::Duration::zero()) {
    w.add(
        "(SELECT c.last_total FROM monitors m JOIN checks c ON c.target = m.target "
        "WHERE m.site = s.id AND m.archived = 0 AND m.enabled = 1 AND m.source = 'preset:http' "
        "ORDER BY m.id LIMIT 1) >= ?",
        static_cast<std::int64_t>(f.MinResponse.count() / kNanosPerMilli));
  }
  return w;
}

// cond goes into the SQL as it is, so it must be fixed text with exactly one placeholder. arg
// fills that one, and restrict adds the scope's part after it.
Result<Site> one_site(Store& s, const Scope& actor, std::string cond, platform::sqlite::Value arg,
                      const std::string& what) {
  std::string q = siteSelect() + " WHERE " + cond;
  Args args{std::move(arg)};
  restrict(q, args, "s.id", actor.sitesSQL());
  return mapErr(what, s.main().db().query(q, args).one(scanSite));
}

}  // namespace

Result<Site> SiteByDomain(Store& s, const Scope& actor, std::string_view domain) {
  return one_site(s, actor, "s.domain = ?", lower(domain), "site " + std::string(domain));
}

Result<Site> SiteByID(Store& s, const Scope& actor, std::int64_t id) {
  return one_site(s, actor, "s.id = ?", id, named("site", id));
}

Result<std::vector<Site>> Sites(Store& s, const Scope& actor, const SiteFilter& f) {
  const Selection w = siteWhere(actor, f);
  std::string q = siteSelect() + w.text();
  // "response" is the alias that kSiteResponseExpr gives its column in sites.cpp; renaming it
  // there breaks this order. An unknown Sort falls back to the domain.
  q += f.Sort == "response" ? " ORDER BY response DESC, s.domain" : " ORDER BY s.domain";
  return mapErr("sites", s.main().db().query(q, w.args).all(scanSite));
}

Result<std::vector<Site>> SiteFigures(Store& s, const Scope& actor, const SiteFilter& f) {
  const Selection w = siteWhere(actor, f);
  auto& db = s.main().db();
  auto sites =
      mapErr("sites", db.query("SELECT " + siteFigureColumns() + " FROM sites s" + w.text(), w.args)
                          .all(scanSiteFigures));
  if (!sites) return sites;
  // Each site's host is its open placement first in the whole rows' order (confirmed, then
  // the latest start, then the latest row); one pass over the open placements costs far less
  // than a sorted search per site.
  struct pick {
    // The first three fields are the rank, in this order; host is only carried along.
    std::int64_t confirmed, from, id, host;
  };
  std::unordered_map<std::int64_t, pick> best;
  best.reserve(sites->size());
  // This pass is not narrowed to the selection: placements of other sites enter the map too, but
  // are never looked up below.
  auto placed =
      db.query("SELECT site, confirmed, from_ts, id, host FROM placements WHERE to_ts = 0")
          .each([&](const Row& r) {
            const pick p{r.int64(1), r.int64(2), r.int64(3), r.int64(4)};
            // The first placement of a site is inserted as it is, and a later one replaces it only
            // if it ranks higher. (1, 100, 7) beats (0, 900, 9), since confirmed is compared
            // before the start. The rank must stay the same as the ORDER BY of kSiteHostExpr, or
            // the two listings name different hosts.
            auto [at, fresh] = best.try_emplace(r.int64(0), p);
            if (!fresh && std::tie(p.confirmed, p.from, p.id) >
                              std::tie(at->second.confirmed, at->second.from, at->second.id)) {
              at->second = p;
            }
          });
  if (!placed) return failAs("sites", placed);
  for (Site& site : *sites) {
    if (auto it = best.find(site.ID); it != best.end()) site.Host = it->second.host;
  }
  return sites;
}

Result<std::int64_t> CountSites(Store& s, const Scope& actor, const SiteFilter& f) {
  const Selection w = siteWhere(actor, f);
  return mapErr(
      "count sites",
      s.main().db().query("SELECT COUNT(*) FROM sites s" + w.text(), w.args).one<std::int64_t>());
}

Result<std::map<std::string, std::int64_t>> CountByStatus(Store& s, const Scope& actor) {
  Selection w;
  w.add("s.archived = 0");
  w.in("s.id", actor.sitesSQL());
  std::map<std::string, std::int64_t> out;
  auto r =
      s.main()
          .db()
          .query("SELECT s.status, COUNT(*) FROM sites s" + w.text() + " GROUP BY s.status", w.args)
          .each([&](const Row& row) {
            std::string status = row.text(0);
            if (status.empty()) status = "unknown";
            // Adds rather than assigns, because the empty status and a stored "unknown" are two
            // groups that share one key: 3 and 2 make 5.
            out[status] += row.int64(1);
          });
  if (!r) return failAs("count sites by status", r);
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> SiteUsers(Store& s, const Scope& actor,
                                                                  std::string_view host) {
  Selection w;
  w.add("s.archived = 0 AND s.system_user <> ''");
  if (!host.empty()) {
    w.add(
        "EXISTS (SELECT 1 FROM placements p JOIN hosts h ON h.id = p.host WHERE p.site = s.id "
        "AND p.to_ts = 0 AND h.name = ?)",
        lower(host));
  }
  // A host scope is matched through the open placements on its hosts. The hosts' text is wrapped
  // in a new sub-select with its arguments unchanged, so their order still fits. A global actor
  // gets no condition from this chain.
  if (actor.Kind == kScopeHost) {
    const clause hosts = actor.hostsSQL();
    w.in("s.id", clause{"SELECT site AS id FROM placements WHERE to_ts = 0 AND host IN (" +
                            hosts.text + ")",
                        hosts.args});
  } else if (actor.Kind == kScopeCustomer) {
    w.in("s.customer", actor.customersSQL());
  } else if (!actor.IsGlobal()) {
    w.in("s.id", actor.sitesSQL());
  }
  std::map<std::string, std::vector<std::string>> out;
  // The domains of a user keep the order in which the rows arrive, so the ORDER BY sets the order
  // inside each list: example.com comes before shop.example.com.
  auto r = s.main()
               .db()
               .query("SELECT s.system_user, s.domain FROM sites s" + w.text() +
                          " ORDER BY s.system_user, LENGTH(s.domain), s.domain",
                      w.args)
               .each([&](const Row& row) { out[row.text(0)].push_back(row.text(1)); });
  if (!r) return failAs("site users", r);
  return out;
}

}  // namespace kestrane::store
