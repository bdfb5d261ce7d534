/*
 * Keeps customers, the tree their parents form, and the identities that name them on other
 * systems. Writes need the write flag and the global scope; those that set a parent run
 * check_parent in the same transaction as the row change, so the tree cannot shift between check
 * and write. CustomerByID and Customers narrow their query by the actor's scope and fill the
 * contact only for a global reader, and the identity reads go through CustomerByID to get the same
 * rule. CustomerTops, CustomerTop and CustomersNamedOnHost take no actor and apply no scope.
 */
#include "store/inventory/customers.hpp"

#include <functional>
#include <string>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

// How far a walk to a customer's top goes: past the depth bound, so rows written before
// loops were refused end the walk all the same.
constexpr int kTopWalk = kMaxCustomerDepth * 4;

using base::ErrKind;
using base::Error;
using base::Result;
using nlohmann::json;
using platform::sqlite::Args;

std::string select_customers();

std::string identity_name(std::string_view kind, std::string_view value) {
  return "identity " + std::string(kind) + ":" + std::string(value);
}

// Decodes a JSON object column; what does not decode leaves the value empty, unreported.
json object_of(std::string_view text) {
  if (text.empty()) return json::object();
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value instead of an exception; arrays, numbers and other
  // non-objects are treated like it.
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// The counterpart of object_of: whatever is not an object is written as "{}", so the column holds
// text that object_of can read. Invalid UTF-8 is replaced, and a dump that still throws also ends
// as "{}".
std::string object_text(const json& j) {
  if (!j.is_object() || j.empty()) return "{}";
  try {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::map<std::string, std::string> contact_of(std::string_view text) {
  std::map<std::string, std::string> out;
  const json j = object_of(text);
  for (const auto& [k, v] : j.items()) {
    // Values that are not strings are dropped, so they are gone from the row once a record read
    // this way is written back.
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

// A NULL parent reads as 0, which stands for a top customer in the record; parent_of makes the
// reverse change on writing.
constexpr auto kCustomerKit = kit::table(
    kit::col<&Customer::ID>("id"), kit::col<&Customer::Kind>("kind"),
    kit::col<&Customer::Parent>("COALESCE(parent, 0)"), kit::col<&Customer::Name>("name"),
    kit::col<&Customer::Company>("company"), kit::col<&Customer::Status>("status"),
    kit::col<&Customer::Settings>("settings", kit::text_as<object_of>{}),
    kit::col<&Customer::Created>("created", kit::unix_seconds{}),
    kit::col<&Customer::Archived>("archived", kit::unix_seconds{}));
// The contact, selected after kCustomerKit's columns and read only for those who may see it.
constexpr auto kContactKit =
    kit::table(kit::col<&Customer::Contact>("contact", kit::text_as<contact_of>{}));

// The contact has to stay last: scanner reads it at the offset kCustomerKit.size().
std::string select_customers() {
  return "SELECT " + kCustomerKit.list() + ", " + kContactKit.list() + " FROM customers";
}

constexpr auto kIdentityKit =
    kit::table(kit::col<&Identity::Customer>("customer"), kit::col<&Identity::Kind>("kind"),
               kit::col<&Identity::Value>("value"), kit::col<&Identity::Host>("host"));

// Reads one customer row; the contact only when asked for.
std::function<Customer(const Row&)> scanner(bool with_contact) {
  return [with_contact](const Row& r) {
    Customer c = kCustomerKit.read(r);
    // Without this step Contact is left untouched, so a reader who may not see the contact gets
    // none, even though the query selected it.
    if (with_contact) kContactKit.read(r, c, kCustomerKit.size());
    return c;
  };
}

std::optional<std::int64_t> parent_of(std::int64_t parent) {
  if (parent == 0) return std::nullopt;
  return parent;
}

// A contact without a value is written as an empty map. Since UpdateCustomer writes this column
// each time, a record that was read without its contact would clear the stored one.
std::string contact_text(const Customer& c) {
  return jsonText(c.Contact.value_or(std::map<std::string, std::string>{}));
}

Result<void> need_global_customers_writer(const Scope& actor) {
  if (auto g = needWrite(actor); !g) return g;
  return needGlobal(actor);
}

// The rules a stored customer keeps, checked before the database sees it so that a refusal
// is the caller's mistake (invalid) rather than a failed statement.
Result<void> check_customer(const Customer& c) {
  // An empty kind is refused too; create_customer fills in its default before it calls this, and
  // an update has to bring a kind.
  if (c.Kind != "customer" && c.Kind != "reseller") {
    return base::fail(base::ErrKind::invalid,
                      "customer: kind must be customer or reseller, not " + base::quote(c.Kind));
  }
  if (c.Name.empty()) return base::fail(base::ErrKind::invalid, "customer: a name is required");
  return base::ok();
}

// How many levels a customer has above it and itself (1 for a top customer); a chain that
// runs past the bound stops counting there, so stored loops and deep chains end the walk.
Result<std::int64_t> levels_to_top(Tx& tx, std::int64_t id) {
  // For a chain 7 under 4 under 1, starting at 7 gives the rows (7,1), (4,2), (1,3) and so 3.
  // UNION ALL keeps repeated ids, so only the level bound ends a loop. The last row may reach
  // kMaxCustomerDepth + 1, one past the limit, which is enough for check_parent to refuse it.
  return tx
      .query(
          "WITH RECURSIVE up(id, n) AS (SELECT ?, 1 UNION ALL SELECT c.parent, up.n + 1 FROM "
          "customers c JOIN up ON c.id = up.id WHERE c.parent IS NOT NULL AND up.n <= ?) "
          "SELECT MAX(n) FROM up",
          id, kMaxCustomerDepth)
      .one<std::int64_t>();
}

// How many levels a customer and the customers below it take (1 for one without children).
Result<std::int64_t> levels_below(Tx& tx, std::int64_t id) {
  // Walks every branch and keeps the longest: a customer with one childless child and another
  // child that has a child of its own takes 3 levels. The bound ends loops as in levels_to_top.
  return tx
      .query(
          "WITH RECURSIVE down(id, n) AS (SELECT ?, 1 UNION ALL SELECT c.id, down.n + 1 FROM "
          "customers c JOIN down ON c.parent = down.id WHERE down.n <= ?) SELECT MAX(n) FROM down",
          id, kMaxCustomerDepth)
      .one<std::int64_t>();
}

// Whether `id` is `parent` or one of its ancestors.
Result<bool> above_or_self(Tx& tx, std::int64_t id, std::int64_t parent) {
  // UNION drops ids already found, so a stored loop ends the walk without a level count. If 8 lies
  // under 3 and 3 is to move under 8, the walk from 8 finds 8 and 3, so the answer is true. The
  // walk starts at the parent itself, which also catches a customer made its own parent.
  auto n = tx.query(
                 "WITH RECURSIVE up(id) AS (SELECT ? UNION SELECT c.parent FROM customers c "
                 "JOIN up ON c.id = up.id WHERE c.parent IS NOT NULL) "
                 "SELECT count(*) FROM up WHERE id = ?",
                 parent, id)
               .one<std::int64_t>();
  if (!n) return base::fail(n.error());
  return *n > 0;
}

// A parent keeps the tree free of loops and within its depth: `id` 0 for a new customer.
Result<void> check_parent(Tx& tx, std::int64_t id, std::int64_t parent) {
  // A customer without a parent closes no loop, and moving a subtree to the top only shortens its
  // paths, so neither walk is needed.
  if (parent == 0) return base::ok();
  // A new customer has no row yet and nothing below it, so it cannot close a loop and counts as
  // one level.
  if (id != 0) {
    auto loop = above_or_self(tx, id, parent);
    if (!loop) return base::fail(loop.error().wrap("customer"));
    if (*loop) {
      return base::fail(ErrKind::invalid, "customer: " + named("parent", parent) + " lies below " +
                                              named("customer", id));
    }
  }
  auto above = levels_to_top(tx, parent);
  if (!above) return base::fail(above.error().wrap("customer"));
  std::int64_t below = 1;
  if (id != 0) {
    auto b = levels_below(tx, id);
    if (!b) return base::fail(b.error().wrap("customer"));
    below = *b;
  }
  // above counts the parent and all over it, below counts the customer and all under it, so the
  // sum is the longest path through the new link. A parent at level 2 and a customer with children
  // but no grandchildren make 2 + 2 = 4 levels.
  if (*above + below <= kMaxCustomerDepth) return base::ok();
  return base::fail(ErrKind::invalid, "customer: " + named("parent", parent) +
                                          " is too deep: a customer tree has at most " +
                                          std::to_string(kMaxCustomerDepth) + " levels");
}

Result<Customer> read_back(Tx& tx, std::int64_t id) {
  // Reads the contact too: the callers have already required the global scope.
  return tx.query(select_customers() + " WHERE id = ?", id).one(scanner(true));
}

Result<void> check_identity(const Identity& id) {
  if (id.Kind.empty() || id.Value.empty()) {
    return base::fail(base::ErrKind::invalid, "identity: kind and value are required");
  }
  // The value is a login on another system (a panel's client): a name people read in lists
  // and log lines, held to the same rule as the logins of this one.
  if (const std::string why = base::name_problem(id.Value, false); !why.empty()) {
    return base::fail(base::ErrKind::invalid, "identity: value: must " + why);
  }
  return base::ok();
}

Result<void> insert_identity(Tx& tx, const Identity& id) {
  auto ins =
      tx.exec("INSERT INTO customer_identities (customer, kind, value, host) VALUES (?, ?, ?, ?)",
              id.Customer, id.Kind, id.Value, id.Host);
  if (!ins) return failAs(identity_name(id.Kind, id.Value), ins);
  return base::ok();
}

// A new customer, with the identity that names it when there is one: both in one transaction,
// so that a customer never stands without the name it was made for (nothing would find it, nor
// count it, again).
Result<Customer> create_customer(Store& s, const Scope& actor, Customer c,
                                 std::optional<Identity> named, base::Time now) {
  if (auto g = need_global_customers_writer(actor); !g) return base::fail(g.error());
  // The default has to come before check_customer, which refuses an empty kind.
  if (c.Kind.empty()) c.Kind = "customer";
  if (auto v = check_customer(c); !v) return base::fail(v.error());
  // A new name is held to the rule of every name a person reads (stored ones stay as they are).
  if (const std::string why = base::name_problem(c.Name, false); !why.empty()) {
    return base::fail(base::ErrKind::invalid, "customer: name: must " + why);
  }
  if (named) {
    if (auto v = check_identity(*named); !v) return base::fail(v.error());
  }
  if (c.Status.empty()) c.Status = "active";
  const std::string what = "customer " + c.Name;
  return s.main().write([&](Tx& tx) -> Result<Customer> {
    // Checked inside the transaction, so no other write can change the parent's place before the
    // insert. The 0 says that the customer has no row yet.
    if (auto p = check_parent(tx, 0, c.Parent); !p) return base::fail(p.error());
    auto ins = tx.exec(
        "INSERT INTO customers (kind, parent, name, company, contact, status, settings, created) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        c.Kind, parent_of(c.Parent), c.Name, c.Company, contact_text(c), c.Status,
        object_text(c.Settings), base::to_unix(now));
    if (!ins) return failAs(what, ins);
    if (named) {
      // The id exists only after the insert, so whatever the caller put in Customer is
      // overwritten. A failed identity insert fails the whole transaction, the customer included.
      named->Customer = ins->last_id;
      if (auto id = insert_identity(tx, *named); !id) return base::fail(id.error());
    }
    return mapErr(what, read_back(tx, ins->last_id));
  });
}

}  // namespace

Result<Customer> CreateCustomer(Store& s, const Scope& actor, Customer c, base::Time now) {
  return create_customer(s, actor, std::move(c), std::nullopt, now);
}

Result<Customer> CreateNamedCustomer(Store& s, const Scope& actor, Customer c, Identity named,
                                     base::Time now) {
  return create_customer(s, actor, std::move(c), std::move(named), now);
}

// Writes each editable column from c, so the caller passes a whole record and not just the changed
// fields; creation and archive times stay. No default kind or status is filled in, and
// name_problem is not applied, so a customer with an older name can still be edited.
Result<Customer> UpdateCustomer(Store& s, const Scope& actor, const Customer& c) {
  if (auto g = need_global_customers_writer(actor); !g) return base::fail(g.error());
  if (auto v = check_customer(c); !v) return base::fail(v.error());
  return s.main().write([&](Tx& tx) -> Result<Customer> {
    if (auto p = check_parent(tx, c.ID, c.Parent); !p) return base::fail(p.error());
    auto up = tx.exec(
        "UPDATE customers SET kind = ?, parent = ?, name = ?, company = ?, contact = ?, "
        "status = ?, settings = ? WHERE id = ?",
        c.Kind, parent_of(c.Parent), c.Name, c.Company, contact_text(c), c.Status,
        object_text(c.Settings), c.ID);
    if (!up) return failAs("customer", up);
    // An UPDATE that matches no row still succeeds, so the change count is what shows an unknown
    // id.
    if (up->changes == 0) return base::fail(Error::NotFound().wrap(named("customer", c.ID)));
    return mapErr(named("customer", c.ID), read_back(tx, c.ID));
  });
}

Result<std::unordered_map<std::int64_t, std::int64_t>> CustomerTops(Store& s) {
  auto rows =
      s.main().db().query("SELECT id, COALESCE(parent, 0) FROM customers").all([](const Row& r) {
        return std::pair<std::int64_t, std::int64_t>(r.int64(0), r.int64(1));
      });
  if (!rows) return base::fail(rows.error().wrap("customers"));
  // One query loads every id with its parent, and the walks below run in memory instead of asking
  // the database for each customer.
  std::unordered_map<std::int64_t, std::int64_t> parent(rows->begin(), rows->end());
  std::unordered_map<std::int64_t, std::int64_t> tops;
  tops.reserve(parent.size());
  for (const auto& [id, up] : parent) {
    std::int64_t top = id;
    // With the parents 7 to 4, 4 to 1 and 1 to 0, the walk from 7 goes to 4, then 1, and stops
    // there. It also stops at an id without a row, which then counts as the top. In a loop the
    // bound ends it at some member of that loop.
    for (int level = 0; level < kTopWalk; ++level) {
      auto p = parent.find(top);
      if (p == parent.end() || p->second == 0) break;
      top = p->second;
    }
    tops.emplace(id, top);
  }
  return tops;
}

// Takes at most kTopWalk steps up, as CustomerTops does, so the two agree even on a stored loop.
// The row with the highest n is the last one reached. An id without a row comes back as its own
// top, whereas CustomerTops has no entry for it.
Result<std::int64_t> CustomerTop(Store& s, std::int64_t id) {
  return mapErr("customers",
                s.main()
                    .db()
                    .query("WITH RECURSIVE up(id, n) AS (SELECT ?, 0 UNION ALL SELECT c.parent, "
                           "up.n + 1 FROM customers c JOIN up ON c.id = up.id WHERE c.parent IS "
                           "NOT NULL AND c.parent != 0 AND up.n < ?) "
                           "SELECT id FROM up ORDER BY n DESC LIMIT 1",
                           id, kTopWalk)
                    .one<std::int64_t>());
}

// DISTINCT counts a customer with several logins on the host once: two logins of one customer and
// one of another give 2. The host must match exactly, so identities stored with host 0 are not
// counted for other hosts.
Result<std::int64_t> CustomersNamedOnHost(Store& s, std::string_view kind, std::int64_t host) {
  auto n = s.main()
               .db()
               .query(
                   "SELECT count(DISTINCT i.customer) FROM customer_identities i JOIN customers "
                   "c ON c.id = i.customer WHERE i.kind = ? AND i.host = ? AND c.archived = 0",
                   kind, host)
               .one<std::int64_t>();
  return mapErr("identities", std::move(n));
}

Result<Customer> CustomerByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = select_customers() + " WHERE id = ?";
  Args args{id};
  // A customer outside the actor's scope gives no row, so the caller gets the same error as for an
  // unknown id. Archived customers are found here.
  restrict(q, args, "id", actor.customersOrNone());
  return mapErr(named("customer", id), s.main().db().query(q, args).one(scanner(actor.IsGlobal())));
}

Result<std::vector<Customer>> Customers(Store& s, const Scope& actor, std::int64_t parent,
                                        std::string_view identity, bool include_archived) {
  // Conditions and arguments grow side by side; each new condition must add its arguments at the
  // same point, or the placeholders are bound to the wrong values.
  std::vector<std::string> conds;
  Args args;
  if (!include_archived) conds.emplace_back("archived = 0");
  if (parent != 0) {
    conds.emplace_back("parent = ?");
    args.emplace_back(parent);
  }
  if (!identity.empty()) {
    // EXISTS keeps one row per customer, where a join would repeat a customer that has the value
    // under several kinds or hosts. Kind and host are not compared.
    conds.emplace_back(
        "EXISTS (SELECT 1 FROM customer_identities i WHERE i.customer = customers.id AND "
        "i.value = ?)");
    args.emplace_back(std::string(identity));
  }
  const clause visible = actor.customersOrNone();
  // An empty clause adds no condition, so a limited actor's scope has to give a clause that is not
  // empty.
  if (!visible.empty()) {
    conds.push_back("id IN (" + visible.text + ")");
    args.insert(args.end(), visible.args.begin(), visible.args.end());
  }
  std::string q = select_customers();
  if (!conds.empty()) q += " WHERE " + base::join(conds, " AND ");
  // The id settles the order of customers with equal names.
  q += " ORDER BY name, id";
  return mapErr("customers", s.main().db().query(q, args).all(scanner(actor.IsGlobal())));
}

Result<void> ArchiveCustomer(Store& s, const Scope& actor, std::int64_t id, base::Time now) {
  if (auto g = need_global_customers_writer(actor); !g) return g;
  return s.main().write([&](Tx& tx) -> Result<void> {
    // The archived = 0 condition keeps the first archive time; a second call changes nothing and
    // reports not found. Customers below this one are not touched.
    auto up = tx.exec("UPDATE customers SET archived = ? WHERE id = ? AND archived = 0",
                      base::to_unix(now), id);
    if (!up) return base::fail(up.error());
    if (up->changes == 0) return base::fail(Error::NotFound().wrap(named("customer", id)));
    return base::ok();
  });
}

Result<void> AddIdentity(Store& s, const Scope& actor, const Identity& id) {
  if (auto g = need_global_customers_writer(actor); !g) return g;
  if (auto v = check_identity(id); !v) return v;
  return s.main().write([&](Tx& tx) { return insert_identity(tx, id); });
}

Result<void> RemoveIdentity(Store& s, const Scope& actor, const Identity& id) {
  if (auto g = need_global_customers_writer(actor); !g) return g;
  return s.main().write([&](Tx& tx) -> Result<void> {
    // All four columns must match, so the same login on another host, or of another customer,
    // stays.
    auto del = tx.exec(
        "DELETE FROM customer_identities WHERE customer = ? AND kind = ? AND value = ? AND "
        "host = ?",
        id.Customer, id.Kind, id.Value, id.Host);
    if (!del) return base::fail(del.error());
    if (del->changes == 0) return base::fail(Error::NotFound().wrap("identity"));
    return base::ok();
  });
}

Result<std::vector<Identity>> Identities(Store& s, const Scope& actor, std::int64_t customer) {
  // Puts the scope rule on the identities: for a customer the actor cannot see, the result is an
  // error, not an empty list.
  if (auto c = CustomerByID(s, actor, customer); !c) return base::fail(c.error());
  auto rows =
      s.main()
          .db()
          .query("SELECT " + kIdentityKit.list() +
                     " FROM customer_identities WHERE customer = ? ORDER BY kind, host, value",
                 customer)
          .all(kIdentityKit.reader());
  return mapErr("identities", std::move(rows));
}

Result<Customer> CustomerByIdentity(Store& s, const Scope& actor, std::string_view kind,
                                    std::string_view value, std::int64_t host) {
  // An identity on the given host wins over one stored with host 0, which fits any host. With host
  // 0 naming customer 5 and host 3 naming customer 8, asking for host 3 gives 8 and asking for
  // host 4 gives 5.
  auto id = s.main()
                .db()
                .query(
                    "SELECT customer FROM customer_identities WHERE kind = ? AND value = ? AND "
                    "host IN (?, 0) ORDER BY host DESC LIMIT 1",
                    kind, value, host)
                .one<std::int64_t>();
  if (!id) return failAs(identity_name(kind, value), id);
  // The lookup above ignores the scope; this call applies it and decides whether the contact is
  // read.
  return CustomerByID(s, actor, *id);
}

}  // namespace kestrane::store
