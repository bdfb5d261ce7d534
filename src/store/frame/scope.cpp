/*
 * Turns an actor's scope into SQL sub-selects that limit what its queries return. The sets build
 * on one another: customers lead to sites, sites to hosts, both to monitors, and monitors to
 * targets. Every clause carries its arguments in the order of its question marks, so a text
 * embedded twice needs its arguments appended twice. An empty clause lifts the restriction, which
 * is why kinds that must see nothing get a sub-select that matches no id. The guards at the end
 * return an error for the caller to pass on, and the Store methods apply the target set to id
 * lists.
 */
#include "store/frame/scope.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::store {

namespace {

using platform::sqlite::Args;

void append_ids(Args& args, const std::vector<std::int64_t>& ids) {
  for (std::int64_t id : ids) args.emplace_back(id);
}

void append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

std::string ids_in(const std::vector<std::int64_t>& ids) { return placeholders(ids.size()); }

}  // namespace

Scope Global() { return Scope{std::string(kScopeGlobal), {}, true}; }

Scope NarrowToCustomer(const Scope& viewer, std::int64_t customer) {
  Scope out{std::string(kScopeCustomer), {customer}, viewer.Write};
  if (viewer.IsGlobal()) return out;
  if (viewer.Kind != kScopeCustomer) {
    out.Refs.clear();  // names nothing, so sees nothing
    return out;
  }
  const bool named =
      std::find(viewer.Refs.begin(), viewer.Refs.end(), customer) != viewer.Refs.end();
  // A customer the viewer sees only as a child of one it names: its own children are beyond.
  out.Alone = viewer.Alone || !named;
  return out;
}

bool ActsForCustomers(const Scope& s) { return s.Kind == kScopeCustomer; }

bool Scope::IsGlobal() const { return Kind.empty() || Kind == kScopeGlobal; }

// Refs are not looked at for a global scope. An empty list is refused for the other kinds, though
// the SQL built from one would merely match nothing.
base::Result<void> Scope::Validate() const {
  if (IsGlobal()) return base::ok();
  if (Kind == kScopeHost || Kind == kScopeSite || Kind == kScopeCustomer) {
    if (Refs.empty()) return base::fail(base::ErrKind::invalid, "scope " + Kind + " names nothing");
    return base::ok();
  }
  return base::fail(base::ErrKind::invalid, "unknown scope kind " + base::quote(Kind));
}

std::string Scope::String() const {
  const std::string mode = Write ? "rw" : "ro";
  if (IsGlobal()) return "global (" + mode + ")";
  std::string s = Kind + ":";
  for (std::size_t i = 0; i < Refs.size(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(Refs[i]);
  }
  return s + " (" + mode + ")";
}

// Stricter than hostsSQL: a site or customer scope gets false here even for a host that its sites
// are placed on.
bool Scope::SeesMachine(std::int64_t host) const {
  if (IsGlobal()) return true;
  if (Kind != kScopeHost) return false;
  for (std::int64_t id : Refs) {
    if (id == host) return true;
  }
  return false;
}

std::string Scope::refsJSON() const { return jsonText(std::span<const std::int64_t>(Refs)); }

clause Scope::customersSQL() const {
  // Empty for host and site scopes as well, so here an empty clause does not prove the scope
  // global. customersOrNone tells the two apart, and targetsIn relies on the emptiness to skip its
  // customer part.
  if (Kind != kScopeCustomer) return {};
  clause c;
  if (Alone) {
    c.text = "SELECT id FROM customers WHERE id IN (" + ids_in(Refs) + ")";
    append_ids(c.args, Refs);
    return c;
  }
  // This reaches one level down: children of the named customers, not grandchildren. Refs {3, 7}
  // make four question marks, bound as 3, 7, 3, 7.
  c.text = "SELECT id FROM customers WHERE id IN (" + ids_in(Refs) + ") OR parent IN (" +
           ids_in(Refs) + ")";
  append_ids(c.args, Refs);
  append_ids(c.args, Refs);
  return c;
}

clause Scope::customersOrNone() const {
  if (IsGlobal()) return {};
  if (Kind == kScopeCustomer) return customersSQL();
  return clause{"SELECT -1", {}};
}

clause Scope::sitesSQL() const {
  if (IsGlobal()) return {};
  clause c;
  if (Kind == kScopeCustomer) {
    clause cu = customersSQL();
    // Sites of the customers directly, and through an account of theirs: two indexed reads.
    // The same set as one OR across a join of sites and accounts, which reads every site.
    c.text = "SELECT id FROM sites WHERE customer IN (" + cu.text +
             ") UNION SELECT s.id FROM sites s JOIN accounts a ON a.id = s.account WHERE "
             "a.customer IN (" +
             cu.text + ")";
    append(c.args, cu.args);
    append(c.args, cu.args);
  } else if (Kind == kScopeSite) {
    c.text = "SELECT id FROM sites WHERE id IN (" + ids_in(Refs) + ") OR parent_site IN (" +
             ids_in(Refs) + ")";
    append_ids(c.args, Refs);
    append_ids(c.args, Refs);
  } else if (Kind == kScopeHost) {
    // A row with to_ts = 0 is a placement that has not ended, so a site that moved away drops out
    // of the host's view.
    c.text = "SELECT site AS id FROM placements WHERE to_ts = 0 AND host IN (" + ids_in(Refs) + ")";
    append_ids(c.args, Refs);
  } else {
    // An unknown kind sees nothing rather than everything.
    c.text = "SELECT -1";
  }
  return c;
}

clause Scope::hostsSQL() const {
  if (IsGlobal()) return {};
  clause c;
  if (Kind == kScopeHost) {
    c.text = "SELECT id FROM hosts WHERE id IN (" + ids_in(Refs) + ")";
    append_ids(c.args, Refs);
  } else if (Kind == kScopeCustomer || Kind == kScopeSite) {
    clause s = sitesSQL();
    // Goes through the sites, so a host with no current placement of a visible site is left out.
    c.text = "SELECT host AS id FROM placements WHERE to_ts = 0 AND site IN (" + s.text + ")";
    append(c.args, s.args);
  } else {
    c.text = "SELECT -1";
  }
  return c;
}

clause Scope::monitorsSQL() const {
  if (IsGlobal()) return {};
  clause c;
  if (Kind == kScopeHost) {
    clause s = sitesSQL();
    c.text =
        "SELECT id FROM monitors WHERE host IN (" + ids_in(Refs) + ") OR site IN (" + s.text + ")";
    append_ids(c.args, Refs);
    append(c.args, s.args);
    return c;
  }
  if (Kind != kScopeCustomer && Kind != kScopeSite) return clause{"SELECT -1", {}};
  clause s = sitesSQL();
  // The host set contains the site set again, so the site arguments are bound once for s and once
  // more inside h. For a customer scope of {3} with Alone set, that makes 1 for cu, 2 for s and 2
  // for h, five in all.
  clause h = hostsSQL();
  // The operators' network checks of the hosts its sites live on; a customer's check of such a
  // host stays on its owner's side (seen above through `owner`), never its neighbours'.
  std::string hosted =
      " OR ((site IS NULL OR site = 0) AND (owner IS NULL OR owner = 0) AND host IN (" + h.text +
      ") AND target IN (" + std::string(kNetworkTargetsSQL) + "))";
  if (Kind == kScopeCustomer) {
    clause cu = customersSQL();
    c.text = "SELECT id FROM monitors WHERE owner IN (" + cu.text + ") OR site IN (" + s.text +
             ")" + hosted;
    append(c.args, cu.args);
  } else {
    c.text = "SELECT id FROM monitors WHERE site IN (" + s.text + ")" + hosted;
  }
  // These follow the customer arguments because the text names owner, then site, then the hosts in
  // hosted; kNetworkTargetsSQL has no question marks of its own.
  append(c.args, s.args);
  append(c.args, h.args);
  return c;
}

clause Scope::targetsSQL() const {
  if (IsGlobal()) return {};
  clause m = monitorsSQL();
  return clause{"SELECT target AS id FROM monitors WHERE id IN (" + m.text + ")", m.args};
}

std::string placeholders(std::size_t n) {
  // An empty IN () is not standard SQL, and IN (NULL) is true for no row.
  if (n == 0) return "NULL";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += '?';
  }
  return s;
}

// The column goes into the text as it stands, so it has to be a name fixed in code. args must
// already match the question marks in sql, since the new ones come last.
void restrict(std::string& sql, Args& args, std::string_view column, const clause& c, Join join) {
  if (c.empty()) return;
  sql += join == Join::Where ? " WHERE " : " AND ";
  sql.append(column).append(" IN (").append(c.text).append(")");
  append(args, c.args);
}

base::Result<void> needWrite(const Scope& actor) {
  if (!actor.Write) return base::fail(base::Error::ReadOnly());
  return base::ok();
}

base::Result<void> needGlobal(const Scope& actor) {
  if (!actor.IsGlobal()) return base::fail(base::Error::Forbidden());
  return base::ok();
}

base::Result<void> needGlobalWrite(const Scope& actor) {
  // The kind is checked first, so a read-only host scope hears Forbidden, not ReadOnly.
  if (auto r = needGlobal(actor); !r) return r;
  return needWrite(actor);
}

base::Result<std::vector<std::int64_t>> Store::visibleTargets(const Scope& actor,
                                                              std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> given(ids.begin(), ids.end());
  if (actor.IsGlobal() || given.empty()) return given;
  clause t = actor.targetsSQL();
  // The whole list travels as one JSON parameter, so its length does not count against SQLite's
  // limit on bound variables. json_each gives a row per element, repeats included: {5, 5, 8} with
  // 8 hidden returns two rows, and the size comparison below still works.
  const std::string q =
      "SELECT t FROM (SELECT value AS t FROM json_each(?)) WHERE t IN (" + t.text + ")";
  auto out = main()
                 .db()
                 .query(q, jsonText(std::span<const std::int64_t>(given)), t.args)
                 .all<std::int64_t>();
  if (!out) return base::fail(out.error().wrap("store: scope targets"));
  if (out->size() == given.size()) return out;
  // The rest may be the actor's side's past: targets whose monitors all moved away.
  const std::unordered_set<std::int64_t> seen(out->begin(), out->end());
  std::vector<std::int64_t> unseen;
  for (std::int64_t id : given) {
    if (!seen.contains(id)) unseen.push_back(id);
  }
  auto past = PastSideTargets(*this, actor, unseen);
  if (!past) return base::fail(past.error());
  if (past->empty()) return out;
  const std::unordered_set<std::int64_t> before(past->begin(), past->end());
  std::vector<std::int64_t> ordered;
  // Walking the given list again restores the caller's order and repeats, which joining the two
  // results would lose.
  for (std::int64_t id : given) {
    if (seen.contains(id) || before.contains(id)) ordered.push_back(id);
  }
  return ordered;
}

base::Result<Store::TargetSet> Store::targetsIn(const Scope& actor) {
  if (actor.IsGlobal()) return TargetSet{};
  clause t = actor.targetsSQL();
  std::string q = "SELECT DISTINCT target FROM monitors WHERE target IN (" + t.text + ")";
  Args args = t.args;
  // With the targets its side wrote whose monitors went elsewhere since, whose past it keeps.
  if (const clause c = actor.customersSQL(); !c.empty()) {
    // UNION drops a target found by both halves. The customer arguments go after those of t, as
    // their text does.
    q += " UNION SELECT id FROM targets WHERE side <> 0 AND side IN (" + c.text + ")";
    append(args, c.args);
  }
  auto out = main().db().query(q, args).all<std::int64_t>();
  if (!out) return base::fail(out.error().wrap("store: scope targets"));
  return TargetSet{std::move(*out), true};
}

base::Result<std::int64_t> ScopeChanges(Store& s) {
  auto n = s.main().db().query("SELECT n FROM scope_changes").one<std::int64_t>();
  if (!n) return failAs("scope", n);
  return *n;
}

}  // namespace kestrane::store
