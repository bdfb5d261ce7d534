/*
 * Writes sites and defines how a row becomes a Site. Each kit table pairs SQL expressions with the
 * fields they fill, so that the select list and the row reader come from one place. PutSite
 * normalizes the domain, then creates or updates the row, hands it over to another customer if
 * needed and places it on a host, all in one transaction; the incidents in the history file follow
 * only after the commit. Archiving, restoring and purging check the actor's rights first, while
 * most of the Set functions take no actor and record facts about a site already known by id or
 * domain.
 */
#include "store/inventory/sites.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "platform/url/url.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/patterns.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/placements.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;
using platform::sqlite::Args;
using platform::sqlite::Value;

Error not_a_domain(std::string_view text) {
  return Error::Invalid().wrap("site: " + base::quote(text) + " is not a domain");
}

// The host name of a URL without port and brackets; none when the URL does not parse.
std::optional<std::string> url_host(std::string_view url) {
  auto u = platform::url::parse(url);
  if (!u || u->scheme.empty() || !u->has_authority) return std::nullopt;
  return u->host;
}

// In memory 0 means "no reference"; in the table that is NULL. The reads undo this with
// COALESCE(..., 0), so both sides must keep the same convention.
std::optional<std::int64_t> nullable(std::int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

// The same rule for values collected in an Args list, where the element type is Value.
Value nullable_value(std::int64_t id) {
  if (id == 0) return nullptr;
  return id;
}

// Whether id lies in the sub-select c (any single-column sub-select; an empty clause holds
// every id).
Result<bool> inSet(Tx& tx, const clause& c, std::int64_t id) {
  // The empty clause is answered without a query. Otherwise id is bound ahead of the clause's own
  // arguments, because its placeholder comes first in the text.
  if (c.empty()) return true;
  return tx.query("SELECT ? IN (" + c.text + ")", id, c.args).one<bool>();
}

bool lists(const std::vector<std::int64_t>& refs, std::int64_t id) {
  return std::find(refs.begin(), refs.end(), id) != refs.end();
}

// The ownership columns a site holds now.
struct Owners {
  // 0 stands for a NULL column here, as the COALESCE calls of PutSite's lookup deliver it.
  std::int64_t id = 0;
  std::int64_t parent = 0;
  std::int64_t account = 0;
  std::int64_t customer = 0;
};

// A non-global actor may hang a site only under a parent, an account and a customer it
// sees; values the site already holds are not new grants and pass.
Result<void> check_links(Tx& tx, const Scope& actor, const Site& site, const Owners* stored,
                         bool writes_owners, const std::string& what) {
  if (actor.IsGlobal()) return base::ok();
  struct Link {
    // given is what the put names, held what the row has now, seen the sub-select that must
    // contain given, and name the label for the error.
    std::int64_t given;
    std::int64_t held;
    clause seen;
    std::string name;
  };
  std::vector<Link> links;
  // The parent is checked against the actor's sites whatever writes_owners says, because
  // update_site writes parent_site for every scope. Without a stored row held is 0, so each link
  // that is set gets checked.
  links.push_back({site.ParentSite, stored ? stored->parent : 0, actor.sitesSQL(),
                   named("parent site", site.ParentSite)});
  // A scope that owns sites but does not write their owners (a customer's, a site's keeper)
  // may name the owners a site has, never others: a put that names another is refused, not
  // stored without them as if it had been taken.
  const clause none{"SELECT -1", {}};
  // The sub-select none yields only -1, so a new owner id is not found in it. An empty clause
  // would do the opposite here, since inSet reads it as holding every id.
  links.push_back({site.Account, stored ? stored->account : 0,
                   writes_owners ? accountsSQL(actor) : none, named("account", site.Account)});
  links.push_back({site.Customer, stored ? stored->customer : 0,
                   writes_owners ? actor.customersOrNone() : none,
                   named("customer", site.Customer)});
  for (const Link& l : links) {
    // Naming nothing passes, and so does repeating the present value. If the site holds account 4,
    // a put with 4 passes even when the actor cannot see that account, while a put with 9 has to
    // be found in the sub-select.
    if (l.given == 0 || (stored && l.given == l.held)) continue;
    auto seen = inSet(tx, l.seen, l.given);
    // A lookup that fails refuses the link just as an unseen id does.
    if (!seen || !*seen) return base::fail(Error::Forbidden().wrap(what + ": " + l.name));
  }
  return base::ok();
}

Result<std::int64_t> insert_site(Tx& tx, const Site& site, base::Time now,
                                 const std::string& what) {
  // The statement sets only these columns; the status, the canonical URL and the other probed
  // facts start from the table's defaults. panel_state is written here but not by update_site, so
  // later changes to it go through SetPanelState.
  auto ins = tx.exec(
      "INSERT INTO sites (domain, type, parent_site, account, customer, tags, preset, "
      "panel_state, note, check_url, created) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      site.Domain, site.Type, nullable(site.ParentSite), nullable(site.Account),
      nullable(site.Customer), jsonText(std::span<const std::string>(site.Tags)), site.Preset,
      site.PanelState, site.Note, site.CheckURL, base::to_unix(now));
  if (!ins) return failAs(what, ins);
  return ins->last_id;
}

// Replaces the listed columns as a whole, so a put with an empty tag list or note clears the
// stored one. Setting archived to 0 means that a put on an archived site brings it back to life.
// The domain is the key of the lookup and stays as it is.
Result<void> update_site(Tx& tx, const Site& site, std::int64_t id, bool writes_owners,
                         const std::string& what) {
  std::string q =
      "UPDATE sites SET type = ?, parent_site = ?, tags = ?, preset = ?, note = ?, "
      "check_url = ?, archived = 0";
  Args args{site.Type,
            nullable_value(site.ParentSite),
            jsonText(std::span<const std::string>(site.Tags)),
            site.Preset,
            site.Note,
            site.CheckURL};
  // The owner columns are touched only for scopes that may write them. Their values must go in
  // before the id, because the placeholder of the WHERE stands last.
  if (writes_owners) {
    q += ", account = ?, customer = ?";
    args.push_back(nullable_value(site.Account));
    args.push_back(nullable_value(site.Customer));
  }
  q += " WHERE id = ?";
  args.emplace_back(id);
  auto up = tx.exec(q, args);
  if (!up) return failAs(what, up);
  return base::ok();
}

// PutSite lets these sources report a host but not overrule a confirmed placement on another one.
bool is_inventory_source(std::string_view source) { return source == "plesk" || source == "agent"; }

// The live or archived site of lower(domain) within the actor's sites, archived or live as
// asked; its id.
Result<std::int64_t> site_for_change(Tx& tx, const Scope& actor, std::string_view domain,
                                     bool archived) {
  // A site in the other state gives no row, the same as a missing one, so archiving a site twice
  // fails the second time.
  std::string q = archived ? "SELECT s.id FROM sites s WHERE s.domain = ? AND s.archived <> 0"
                           : "SELECT s.id FROM sites s WHERE s.domain = ? AND s.archived = 0";
  Args args{lower(domain)};
  restrict(q, args, "s.id", actor.sitesSQL());
  return mapErr("site " + std::string(domain), tx.query(q, args).one<std::int64_t>());
}

// A panel fact: writes `column` only when its stored text differs.
Result<bool> set_fact(Store& s, std::int64_t id, std::string_view column, std::string value) {
  // The column name is spliced into the SQL and cannot be bound, so it must be a fixed name from
  // the code, as the callers below pass it.
  const std::string col(column);
  return s.main().write([&](Tx& tx) -> Result<bool> {
    // Reading and writing share one transaction, so no other write can slip in between the
    // comparison and the update. An id without a row fails here instead of counting as unchanged.
    auto stored = tx.query("SELECT " + col + " FROM sites WHERE id = ?", id).one<std::string>();
    if (!stored) return failAs(named("site", id), stored);
    if (*stored == value) return false;
    auto up = tx.exec("UPDATE sites SET " + col + " = ? WHERE id = ?", value, id);
    if (!up) return base::fail(up.error());
    return true;
  });
}

}  // namespace

// The alias s is part of the contract: the derived columns and the callers' conditions refer to
// it. Callers append their own WHERE.
std::string siteSelect() { return "SELECT " + siteColumns() + " FROM sites s"; }

namespace {
// The last total time of the site's preset HTTP check, stored in milliseconds.
base::Duration response_of(const Row& r, int i) { return std::chrono::milliseconds(r.int64(i)); }
}  // namespace

// The host of the site's current placement, 0 without one.
constexpr std::string_view kSiteHostExpr =
    "COALESCE((SELECT p.host FROM placements p WHERE p.site = s.id AND p.to_ts = 0 ORDER BY "
    "p.confirmed DESC, p.from_ts DESC, p.id DESC LIMIT 1), 0)";
// The last total of the site's HTTP preset check in milliseconds, 0 without one.
constexpr std::string_view kSiteResponseExpr =
    "COALESCE((SELECT c.last_total FROM monitors m JOIN checks c ON c.target = m.target WHERE "
    "m.site = s.id AND m.archived = 0 AND m.enabled = 1 AND m.source = 'preset:http' ORDER BY "
    "m.id LIMIT 1), 0) AS response";

// One entry per field, holding both its SQL and its decoding, so a new column is added once.
// Response, Address, V4 and V6 each repeat the same choice of monitor: live, enabled, source
// preset:http, lowest id. They describe one check only as long as these conditions stay identical,
// and the MinResponse filter of siteWhere must follow them too.
constexpr auto kSiteKit = kit::table(
    kit::col<&Site::ID>("s.id"), kit::col<&Site::Domain>("s.domain"),
    kit::col<&Site::Type>("s.type"), kit::col<&Site::ParentSite>("COALESCE(s.parent_site, 0)"),
    kit::col<&Site::Account>("COALESCE(s.account, 0)"),
    kit::col<&Site::Customer>("COALESCE(s.customer, 0)"),
    kit::col<&Site::Tags>("s.tags", kit::json_strings{}), kit::col<&Site::Preset>("s.preset"),
    kit::col<&Site::CanonicalURL>("s.canonical_url"),
    kit::col<&Site::CanonicalChecked>("s.canonical_checked", kit::unix_seconds{}),
    kit::col<&Site::Status>("s.status"), kit::col<&Site::StatusReason>("s.status_reason"),
    kit::col<&Site::StatusSince>("s.status_since", kit::unix_seconds{}),
    kit::col<&Site::PanelState>("s.panel_state"), kit::col<&Site::SystemUser>("s.system_user"),
    kit::col<&Site::PanelAddrs>("s.panel_addrs", kit::json_strings{}),
    kit::col<&Site::Problems>("s.problems", kit::json_strings{}), kit::col<&Site::Note>("s.note"),
    kit::col<&Site::CheckURL>("s.check_url"),
    kit::col<&Site::Created>("s.created", kit::unix_seconds{}),
    kit::col<&Site::PanelCreated>("s.panel_created", kit::unix_seconds{}),
    kit::col<&Site::Archived>("s.archived", kit::unix_seconds{}),
    kit::col<&Site::Forward>("s.forward"), kit::col<&Site::NSManaged>("s.ns_managed"),
    kit::col<&Site::NSDetail>("s.ns_detail"), kit::col<&Site::MailService>("s.mail_service"),
    kit::col<&Site::MXState>("s.mx_state"), kit::col<&Site::MXDetail>("s.mx_detail"),
    kit::col<&Site::Host>(kSiteHostExpr),
    kit::col<&Site::Response>(kSiteResponseExpr, kit::cell_as<response_of>{}),
    kit::col<&Site::Address>(
        "COALESCE((SELECT c.last_address FROM monitors m JOIN checks c ON c.target = m.target "
        "WHERE m.site = s.id AND m.archived = 0 AND m.enabled = 1 AND m.source = 'preset:http' "
        "ORDER BY m.id LIMIT 1), '')"),
    kit::col<&Site::V4>("COALESCE((SELECT c.last_v4 FROM monitors m JOIN checks c ON c.target = "
                        "m.target WHERE m.site = s.id AND m.archived = 0 AND m.enabled = 1 AND "
                        "m.source = 'preset:http' ORDER BY m.id LIMIT 1), '')"),
    kit::col<&Site::V6>("COALESCE((SELECT c.last_v6 FROM monitors m JOIN checks c ON c.target = "
                        "m.target WHERE m.site = s.id AND m.archived = 0 AND m.enabled = 1 AND "
                        "m.source = 'preset:http' ORDER BY m.id LIMIT 1), '')"));

std::string siteColumns() { return kSiteKit.list(); }

// Expects a row selected with siteColumns, as siteSelect does; the columns of another list would
// land in the wrong fields.
Site scanSite(const Row& r) { return kSiteKit.read(r); }

// A listing that only counts reads a few short columns and the response: the other derived
// columns are a search each per site (the host's a sort each too), and the long texts a copy
// each. The host comes from one pass over the open placements (SiteFigures).
constexpr auto kSiteFigureKit =
    kit::table(kit::col<&Site::ID>("s.id"), kit::col<&Site::Tags>("s.tags", kit::json_strings{}),
               kit::col<&Site::Status>("s.status"),
               kit::col<&Site::Problems>("s.problems", kit::json_strings{}),
               kit::col<&Site::Archived>("s.archived", kit::unix_seconds{}),
               kit::col<&Site::NSManaged>("s.ns_managed"),
               kit::col<&Site::Response>(kSiteResponseExpr, kit::cell_as<response_of>{}));

std::string siteFigureColumns() { return kSiteFigureKit.list(); }

// Expects a row selected with siteFigureColumns. Fields outside that kit keep the defaults of
// Site, so the result must not be used as a whole site or written back.
Site scanSiteFigures(const Row& r) { return kSiteFigureKit.read(r); }

Result<std::string> NormalizeDomain(std::string_view text) {
  std::string s = lower(text);
  if (s.find("://") != std::string::npos) {
    auto host = url_host(s);
    if (!host || host->empty()) return base::fail(not_a_domain(s));
    s = std::move(*host);
  }
  // The path has to go before the port: in example.com:80/a:b the last colon belongs to the path,
  // and cutting there first would leave the port in place.
  s = s.substr(0, s.find_first_of("/?#"));
  // A closing bracket marks an address literal, whose colons do not introduce a port; it is left
  // whole for isDomain to judge.
  if (s.find(':') != std::string::npos && s.find(']') == std::string::npos) {
    s = s.substr(0, s.rfind(':'));
  }
  // Comes after the port cut, because in example.com.:80 the root dot stands before the port. Only
  // one dot is removed.
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (!isDomain(s)) return base::fail(not_a_domain(s));
  return s;
}

// Creates or updates the site of a domain and optionally places it on a host. The rights depend on
// the scope: a global actor may do everything, a host scope works on sites of its own hosts, and
// the remaining scopes may only change sites they already see. An error returned inside the write
// lambda ends the put before the later steps run.
Result<SitePut> PutSite(Store& s, const Scope& actor, Site site, std::string_view host_name,
                        std::string_view source, base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  auto domain = NormalizeDomain(site.Domain);
  if (!domain) return base::fail(domain.error());
  // From here on the lookup, the insert and the messages use the normalized spelling, so one
  // domain in two spellings cannot become two rows.
  site.Domain = *domain;
  if (site.Type.empty()) site.Type = "principal";
  if (site.Type != "principal" && site.Type != "alias" && site.Type != "subdomain") {
    return base::fail(base::ErrKind::invalid,
                      "site " + site.Domain + ": type must be principal, alias or subdomain");
  }
  const std::string src = source.empty() ? std::string("manual") : std::string(source);
  const std::string what = "site " + site.Domain;
  const bool global = actor.IsGlobal();
  const bool host_scope = actor.Kind == kScopeHost;
  // Customer and site scopes (and any kind this code does not know) own sites but neither
  // create them nor place them.
  const bool owner_scope = !global && !host_scope;
  // A host scope may write owners too, but only those that check_links lets through.
  const bool writes_owners = global || host_scope;

  // Lives outside the transaction: handOverSiteTx fills it inside, and FinishHandOver reads it
  // after the commit.
  HandOver moved;
  auto put = s.main().write([&](Tx& tx) -> Result<SitePut> {
    // The host is resolved before the site is touched, so an unknown, archived or foreign host
    // stops the put at once. Without a host name the id stays 0 and the placement step is skipped.
    std::int64_t host_id = 0;
    if (!host_name.empty()) {
      const std::string host_what = "host " + std::string(host_name);
      auto h = tx.query("SELECT id FROM hosts WHERE name = ? AND archived = 0", lower(host_name))
                   .one<std::int64_t>();
      if (!h) return failAs(host_what, h);
      host_id = *h;
      if (host_scope && !lists(actor.Refs, host_id)) {
        return base::fail(Error::Forbidden().wrap(host_what));
      }
      if (owner_scope)
        return base::fail(Error::Forbidden().wrap(what + ": placing is the admin's"));
    }

    // Looks at archived rows too, so a put on an archived domain updates that row instead of
    // inserting the domain again.
    auto found = tx.query(
                       "SELECT id, COALESCE(parent_site, 0), COALESCE(account, 0), "
                       "COALESCE(customer, 0) FROM sites WHERE domain = ?",
                       site.Domain)
                     .one([](const Row& r) {
                       Owners o;
                       r.scan(o.id, o.parent, o.account, o.customer);
                       return o;
                     });
    // No row is the normal case of a new site; any other error ends the put.
    if (!found && !found.error().is(ErrKind::no_rows)) {
      return failAs(what, found);
    }
    SitePut out;
    std::int64_t id = 0;
    if (!found) {
      if (owner_scope) return base::fail(Error::Forbidden().wrap(what));
      // Without a host the new site would have no placement, which is what ties a site to a host
      // scope.
      if (host_scope && host_name.empty()) {
        return base::fail(
            Error::Forbidden().wrap(what + ": a host scope declares sites on its hosts"));
      }
      if (auto c = check_links(tx, actor, site, nullptr, writes_owners, what); !c) {
        return base::fail(c.error());
      }
      auto ins = insert_site(tx, site, now, what);
      if (!ins) return base::fail(ins.error());
      id = *ins;
      out.created = true;
    } else {
      id = found->id;
      // The lookup by domain ignored the scope, so an existing row must be checked against the
      // actor's sites before anything of it is changed.
      if (!global) {
        auto seen = inSet(tx, actor.sitesSQL(), id);
        if (!seen || !*seen) return base::fail(Error::Forbidden().wrap(what));
      }
      // A keeper of hosts places and describes the sites on them; a put that names no owner
      // leaves the owners as they are, so that the customer does not lose its site to it.
      if (host_scope) {
        // Must run before check_links and update_site. With stored customer 7 and none in the put,
        // the value becomes 7: it passes as already held, is written back unchanged and starts no
        // handover. Left at 0, it would clear the column and hand the site from 7 to nobody.
        if (site.Customer == 0) site.Customer = found->customer;
        if (site.Account == 0) site.Account = found->account;
      }
      if (auto c = check_links(tx, actor, site, &*found, writes_owners, what); !c) {
        return base::fail(c.error());
      }
      if (auto u = update_site(tx, site, id, writes_owners, what); !u) return base::fail(u.error());
      // found still holds the values read before the update, so this compares the old customer
      // with the new one. Scopes that do not write owners never get here, since their update left
      // the customer column alone.
      if (writes_owners && found->customer != site.Customer) {
        auto h = handOverSiteTx(tx, id, found->customer, site.Customer, now, moved);
        if (!h) return base::fail(h.error());
        out.dropped_channels = std::move(*h);
        out.handed_over = true;
      }
    }

    if (host_id != 0) {
      bool confirmed = true;
      // An inventory report that contradicts a confirmed placement is stored as unconfirmed. With
      // the site confirmed on host 3, an agent naming 5 gives false, while one naming 3 gives
      // true. With no confirmed placement, or a source such as "manual", it stays true.
      if (is_inventory_source(src)) {
        auto current = tx.query(
                             "SELECT host FROM placements WHERE site = ? AND to_ts = 0 AND "
                             "confirmed = 1",
                             id)
                           .one<std::int64_t>();
        if (current && *current != host_id) confirmed = false;
      }
      if (auto p = placeTx(tx, id, host_id, src, confirmed, now); !p) return base::fail(p.error());
    }

    // Read again inside the transaction, so the result carries the new id, the table's defaults
    // and the host just placed rather than the caller's input.
    auto stored = tx.query(siteSelect() + " WHERE s.id = ?", id).one(scanSite);
    if (!stored) return base::fail(stored.error());
    out.site = std::move(*stored);
    return out;
  });
  if (!put) return put;
  // Runs only once the main file is committed. If it fails, the put reports the error although the
  // site itself is already stored.
  if (auto r = FinishHandOver(s, moved); !r) return base::fail(r.error());
  return put;
}

// Works inside the caller's transaction, so the new owner, the moved monitors, the shortened rule
// and the new customer_since are stored together or not at all. It returns the channels dropped
// from the site's rule, which PutSite passes on to its caller, and collects in moved what
// FinishHandOver needs.
Result<std::vector<std::int64_t>> handOverSiteTx(Tx& tx, std::int64_t site, std::int64_t from,
                                                 std::int64_t to, base::Time now, HandOver& moved) {
  // A site handed to another customer takes along everything that refers to it: the checks
  // on it, and its rule no longer reaches the previous side's channels.
  if (auto h = handOverSiteMonitorsTx(tx, site, from, to, now, &moved); !h) {
    return base::fail(h.error());
  }
  // The side is worked out for the new customer, and the rule is then cut down to it. to is 0 when
  // the site is left without a customer.
  auto side = customerSideTx(tx, to);
  if (!side) return base::fail(side.error());
  auto dropped = DropSiteRuleChannelsTx(tx, site, *side);
  if (!dropped) return base::fail(dropped.error());
  // And leaves what was said of it until now with the old one.
  if (auto since =
          tx.exec("UPDATE sites SET customer_since = ? WHERE id = ?", base::to_unix(now), site);
      !since) {
    return failAs("site", since);
  }
  return dropped;
}

Result<void> FinishHandOver(Store& s, const HandOver& moved) {
  // The open incidents follow their checks in the history file; the main file's part is
  // committed whatever comes of this, as with a monitor moved by hand.
  for (const auto& [from, to] : moved.carried) {
    // The first failure ends the loop, so the pairs after it are not carried by this call.
    if (auto r = CarryIncidents(s, from, to); !r) return r;
  }
  return base::ok();
}

Result<void> RestoreSite(Store& s, const Scope& actor, std::string_view domain) {
  if (auto g = needWrite(actor); !g) return g;
  // Seeing a site is not enough here: customer and site scopes are refused even for their own
  // sites.
  if (actor.Kind == kScopeCustomer || actor.Kind == kScopeSite) {
    return base::fail(Error::Forbidden());
  }
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto id = site_for_change(tx, actor, domain, /*archived=*/true);
    if (!id) return base::fail(id.error());
    // Only the archive mark is cleared. The placements that ArchiveSite closed stay closed, so the
    // restored site has no current host until it is placed again.
    auto up = tx.exec("UPDATE sites SET archived = 0 WHERE id = ?", *id);
    if (!up) return base::fail(up.error());
    return base::ok();
  });
}

Result<void> ArchiveSite(Store& s, const Scope& actor, std::string_view domain, base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  if (actor.Kind == kScopeCustomer || actor.Kind == kScopeSite) {
    return base::fail(Error::Forbidden());
  }
  // One timestamp serves both updates, so the site's archive time and the end of its placements
  // agree. The column holds 0 for a live site, which is why now must not convert to 0.
  const std::int64_t at = base::to_unix(now);
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto id = site_for_change(tx, actor, domain, /*archived=*/false);
    if (!id) return base::fail(id.error());
    if (auto up = tx.exec("UPDATE sites SET archived = ? WHERE id = ?", at, *id); !up) {
      return base::fail(up.error());
    }
    // Only open placements get an end; those closed earlier keep theirs. Afterwards the current
    // host of the site reads as 0.
    auto end = tx.exec("UPDATE placements SET to_ts = ? WHERE site = ? AND to_ts = 0", at, *id);
    if (!end) return base::fail(end.error());
    return base::ok();
  });
}

Result<void> PurgeSite(Store& s, const Scope& actor, std::string_view domain, base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  const std::string what = "site " + std::string(domain);
  return s.main().write([&](Tx& tx) -> Result<void> {
    // Finds live and archived sites alike. No scope condition is needed, as only a global actor
    // gets this far. The domain is lowercased but not normalized, so a URL finds nothing here.
    auto id = tx.query("SELECT id FROM sites WHERE domain = ?", lower(domain)).one<std::int64_t>();
    if (!id) return failAs(what, id);
    // The live monitors are detached before the delete, so that none of them is left pointing at a
    // row that is gone. They remain as disabled, archived rows without a site.
    auto mons = tx.exec(
        "UPDATE monitors SET site = NULL, enabled = 0, archived = ? WHERE site = ? AND "
        "archived = 0",
        base::to_unix(now), *id);
    if (!mons) return base::fail(mons.error());
    if (auto del = tx.exec("DELETE FROM sites WHERE id = ?", *id); !del) {
      return failAs(what, del);
    }
    // Comes last, so that the checks are worked out with these monitors already archived. Its
    // result decides the outcome of the whole transaction.
    return recomputeChecksTx(tx, now);
  });
}

Result<bool> SetSiteStatus(Store& s, std::int64_t id, std::string_view status,
                           std::string_view reason, base::Time since) {
  return s.main().write([&](Tx& tx) -> Result<bool> {
    // The comparison sits in the WHERE, so status_since moves only when the status or its reason
    // changes. "down" with "timeout" stored at 100 and reported again at 160 matches no row: since
    // stays 100 and the result is false. An unknown id gives false as well, not an error.
    auto up = tx.exec(
        "UPDATE sites SET status = ?, status_reason = ?, status_since = ? WHERE id = ? AND "
        "(status <> ? OR status_reason <> ?)",
        status, reason, base::to_unix(since), id, status, reason);
    if (!up) return base::fail(up.error());
    return up->changes > 0;
  });
}

Result<bool> SetPanelState(Store& s, std::int64_t id, std::string_view state) {
  return set_fact(s, id, "panel_state", std::string(state));
}

Result<bool> SetSystemUser(Store& s, std::int64_t id, std::string_view user) {
  return set_fact(s, id, "system_user", std::string(user));
}

Result<bool> SetPanelAddrs(Store& s, std::int64_t id, const std::vector<std::string>& addrs) {
  // The comparison is made on the JSON text, so the same addresses in another order count as a
  // change.
  return set_fact(s, id, "panel_addrs", jsonText(std::span<const std::string>(addrs)));
}

Result<bool> SetPanelCreated(Store& s, std::int64_t id, base::Time created) {
  // A zero time means the creation date is not known; it is ignored, so it cannot erase a date
  // stored earlier.
  if (base::is_zero(created)) return false;
  // Compared in stored form, as whole seconds, so a difference below one second is no change.
  const std::int64_t at = base::to_unix(created);
  return s.main().write([&](Tx& tx) -> Result<bool> {
    auto stored = tx.query("SELECT panel_created FROM sites WHERE id = ?", id).one<std::int64_t>();
    if (!stored) return failAs(named("site", id), stored);
    if (*stored == at) return false;
    auto up = tx.exec("UPDATE sites SET panel_created = ? WHERE id = ?", at, id);
    if (!up) return base::fail(up.error());
    return true;
  });
}

Result<bool> SetSiteProblems(Store& s, std::int64_t id, const std::vector<std::string>& problems) {
  const std::string text = tagList(std::span<const std::string>(problems));
  // Read through the pool first, so that an unchanged list returns without opening a write
  // transaction. An id without a row already fails here.
  auto stored =
      s.main().db().query("SELECT problems FROM sites WHERE id = ?", id).one<std::string>();
  if (!stored) return failAs("site problems", stored);
  if (*stored == text) return false;
  auto w = s.main().write([&](Tx& tx) -> Result<void> {
    auto up = tx.exec("UPDATE sites SET problems = ? WHERE id = ?", text, id);
    if (!up) return base::fail(up.error());
    return base::ok();
  });
  if (!w) return base::fail(w.error());
  return true;
}

Result<void> SetCheckURL(Store& s, const Scope& actor, std::int64_t id, std::string_view url) {
  if (auto g = needWrite(actor); !g) return g;
  const std::string trimmed(base::trim(url));
  return s.main().write([&](Tx& tx) -> Result<void> {
    std::string q = "UPDATE sites SET check_url = ? WHERE id = ?";
    Args args{trimmed, id};
    // The column is plain id, since the UPDATE gives the table no alias s.
    restrict(q, args, "id", actor.sitesSQL());
    auto up = tx.exec(q, args);
    if (!up) return failAs(named("site", id), up);
    // No changed row means the site is missing or outside the scope, and both are answered the
    // same way. SQLite counts a matched row even when the value stays the same, so saving the same
    // URL twice does not end up here.
    if (up->changes == 0) return base::fail(Error::NotFound().wrap(named("site", id)));
    return base::ok();
  });
}

Result<void> SetSiteMailService(Store& s, std::int64_t id, std::string_view service) {
  // The service is bound twice, as the new value and for the comparison that skips a row already
  // holding it.
  return done(
      s.main().writeOne("UPDATE sites SET mail_service = ? WHERE id = ? AND mail_service <> ?",
                        service, id, service));
}

Result<void> SetCanonical(Store& s, std::int64_t id, std::string_view url, std::string_view forward,
                          base::Time checked) {
  // Has no comparison with the stored values, because the time of the check must move forward even
  // when the URL and the forward stay the same.
  return done(s.main().writeOne(
      "UPDATE sites SET canonical_url = ?, forward = ?, canonical_checked = ? WHERE id = ?", url,
      forward, base::to_unix(checked), id));
}

Result<void> SetSiteMX(Store& s, std::string_view domain, std::string_view state,
                       std::string_view detail) {
  // Only a live site is updated, so an archived one keeps its last known state. The values are
  // bound in the order of the text: the new pair, the domain, then the pair again for the
  // comparison.
  return done(s.main().writeOne(
      "UPDATE sites SET mx_state = ?, mx_detail = ? WHERE domain = ? AND archived = 0 AND "
      "(mx_state <> ? OR mx_detail <> ?)",
      state, detail, lower(domain), state, detail));
}

Result<void> SetSiteNS(Store& s, std::string_view domain, std::string_view managed,
                       std::string_view detail) {
  // Follows the same pattern as SetSiteMX: live rows only, and no write when both values already
  // match.
  return done(s.main().writeOne(
      "UPDATE sites SET ns_managed = ?, ns_detail = ? WHERE domain = ? AND archived = 0 AND "
      "(ns_managed <> ? OR ns_detail <> ?)",
      managed, detail, lower(domain), managed, detail));
}

}  // namespace kestrane::store
