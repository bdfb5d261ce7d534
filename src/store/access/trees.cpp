/*
 * Finds the customer tree a customer scope lies in and caps what that tree may hold. One recursive
 * walk climbs from the scope's customers to their tops, a second descends from every row of the
 * climb, and treeUsersSQL wraps the result to reach accounts. A clause keeps its text and bind
 * values together, so whoever embeds the text must pass the args too. treeRoom counts inside the
 * caller's transaction, and the insert it guards belongs in that same transaction.
 */
#include "store/access/trees.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

bool inTree(const Scope& actor) { return actor.Kind == kScopeCustomer && !actor.Refs.empty(); }

// marks(3) gives "?,?,?"; the callers test inTree first, so upSQL is never built with an empty
// list.
std::string marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The named customers and every customer above them, up to their tops. UNION drops the rows
// already seen, so a loop stored before loops were refused ends the walk too.
std::string upSQL(const Scope& actor) {
  return "up(id, parent) AS (SELECT id, parent FROM customers WHERE id IN (" +
         marks(actor.Refs.size()) +
         ") UNION SELECT c.id, c.parent FROM customers c JOIN up ON c.id = up.parent)";
}

void addRefs(platform::sqlite::Args& args, const Scope& actor) {
  for (const std::int64_t id : actor.Refs) args.emplace_back(id);
}

}  // namespace

clause customerTreeSQL(const Scope& actor) {
  if (!inTree(actor)) return {};
  // Every customer below a top lies below some customer on the way up to it, so the walk down
  // from all of them finds the whole tree.
  clause c;
  // With 2 and 4 under 1, and 3 under 2, a scope naming 3 climbs to 3, 2, 1 and then descends to
  // add 4. The ids are bound once, since down reads from up.
  c.text = "WITH RECURSIVE " + upSQL(actor) +
           ", down(id) AS (SELECT id FROM up UNION SELECT c.id FROM customers c JOIN down ON "
           "c.parent = down.id) SELECT id FROM down";
  addRefs(c.args, actor);
  return c;
}

clause treeUsersSQL(const Scope& actor) {
  clause tree = customerTreeSQL(actor);
  if (tree.empty()) return {};
  // json_each gives one row per id in scope_ref, so an account naming two customers of the tree
  // would count twice without DISTINCT.
  tree.text =
      "SELECT DISTINCT u.id FROM users u, json_each(u.scope_ref) j WHERE u.scope_kind = "
      "'customer' AND j.value IN (" +
      tree.text + ")";
  return tree;
}

base::Result<std::int64_t> customerTreeTop(Store& s, const Scope& actor) {
  if (!inTree(actor)) return std::int64_t{0};
  platform::sqlite::Args args;
  addRefs(args, actor);
  // A row without a parent is a top. If the climb meets none, as in a loop, the smallest id
  // reached stands in, and 0 means that no named customer exists.
  auto top =
      s.main()
          .db()
          .query(
              "WITH RECURSIVE " + upSQL(actor) +
                  " SELECT COALESCE(MIN(CASE WHEN parent IS NULL THEN id END), MIN(id), 0) FROM up",
              args)
          .one<std::int64_t>();
  if (!top) return base::fail(top.error().wrap("customer tree"));
  return *top;
}

base::Result<Scope> accountScopeTx(platform::sqlite::Tx& tx, std::int64_t user) {
  auto row = tx.query("SELECT scope_kind, scope_ref FROM users WHERE id = ?", user)
                 .one([](const platform::sqlite::Row& r) {
                   return std::pair<std::string, std::string>(r.text(0), r.text(1));
                 });
  Scope sc;
  sc.Kind = std::string(kScopeGlobal);
  if (!row) {
    if (row.error().is(base::ErrKind::no_rows)) return sc;
    return base::fail(row.error().wrap("account scope"));
  }
  sc.Kind = row->first;
  // Parsing without exceptions turns bad JSON into a value that is no array, which leaves Refs
  // empty.
  const auto refs = nlohmann::json::parse(row->second, nullptr, false);
  if (refs.is_array()) {
    for (const auto& id : refs) {
      if (id.is_number_integer()) sc.Refs.push_back(id.get<std::int64_t>());
    }
  }
  return sc;
}

base::Result<void> treeRoom(platform::sqlite::Tx& tx, const Scope& actor, int max,
                            std::string_view what, std::string_view plural, std::string_view sql,
                            const platform::sqlite::Args& args) {
  if (!inTree(actor)) return base::ok();
  auto n = tx.query(std::string(sql), args).one<std::int64_t>();
  if (!n) return base::fail(n.error().wrap(what));
  // With max 100, a count of 99 leaves room for one more and a count of 100 is refused.
  if (*n < max) return base::ok();
  return base::fail(base::ErrKind::conflict, std::string(what) + ": at most " +
                                                 std::to_string(max) + " " + std::string(plural) +
                                                 " one customer's accounts hold; remove one first");
}

}  // namespace kestrane::store
