/*
 * Keeps the accounts that live on hosts, and the rules for who sees or changes them. Reads narrow
 * their SELECT by accountsSQL, which turns the actor's scope into a subselect of account ids.
 * Writes need a global actor or a host scope that lists the account's host. Giving an account to
 * another customer also moves sites: the rows change inside the transaction, and FinishHandOver
 * runs after it with what was collected.
 */
#include "store/inventory/accounts.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;
using platform::sqlite::Args;

// Global, or a host scope that lists the host.
bool may_change(const Scope& actor, std::int64_t host) {
  if (actor.IsGlobal()) return true;
  if (actor.Kind != kScopeHost) return false;
  return std::find(actor.Refs.begin(), actor.Refs.end(), host) != actor.Refs.end();
}

// No customer is 0 in the code and NULL in the table; the reads here turn NULL back with
// COALESCE(customer, 0).
std::optional<std::int64_t> customer_of(std::int64_t customer) {
  if (customer == 0) return std::nullopt;
  return customer;
}

}  // namespace

namespace {

// The column list and the row reader both come from this one table, so their order cannot drift
// apart.
constexpr auto kAccountKit =
    kit::table(kit::col<&Account::ID>("id"), kit::col<&Account::Host>("host"),
               kit::col<&Account::Customer>("COALESCE(customer, 0)"),
               kit::col<&Account::ProviderRef>("provider_ref"), kit::col<&Account::Name>("name"),
               kit::col<&Account::Status>("status"), kit::col<&Account::Plan>("plan"),
               kit::col<&Account::PlanSync>("plan_sync"),
               kit::col<&Account::Created>("created", kit::unix_seconds{}),
               kit::col<&Account::Archived>("archived", kit::unix_seconds{}));

std::string select_accounts() {
  return std::string("SELECT ") + kAccountKit.list() + " FROM accounts";
}

}  // namespace

Account scanAccount(const Row& r) { return kAccountKit.read(r); }

// An empty clause means no restriction, which only a global actor gets. Host, site and customer
// scopes find account ids by the account's host, through the sites that name the account, or by
// its customer.
clause accountsSQL(const Scope& actor) {
  if (actor.IsGlobal()) return {};
  clause c;
  clause inner;
  if (actor.Kind == kScopeHost) {
    inner = actor.hostsSQL();
    c.text = "SELECT id FROM accounts WHERE host IN (" + inner.text + ")";
  } else if (actor.Kind == kScopeSite) {
    inner = actor.sitesSQL();
    c.text = "SELECT account AS id FROM sites WHERE id IN (" + inner.text + ")";
  } else if (actor.Kind == kScopeCustomer) {
    inner = actor.customersSQL();
    c.text = "SELECT id FROM accounts WHERE customer IN (" + inner.text + ")";
  } else {
    // An empty clause here would show every account to a scope kind not handled above; -1 matches
    // no id that an insert hands out.
    return clause{"SELECT -1", {}};
  }
  c.args = std::move(inner.args);
  return c;
}

namespace {

// An account moved to another customer takes its sites along, each as a site put for that
// customer would go: those still with the account's previous customer (a site a person gave
// someone else stays with them).
Result<void> carrySites(Tx& tx, std::int64_t account, std::int64_t to, base::Time now,
                        HandOver& moved) {
  // The previous customer is read from the account's row, so this must run before that row is
  // updated. When an account goes from customer 3 to 5 and its sites belong to 3, 3 and 7, the
  // first two move and the third stays. From no customer, `*from` is 0 and the sites without a
  // customer move.
  auto from = tx.query("SELECT COALESCE(customer, 0) FROM accounts WHERE id = ?", account)
                  .one<std::int64_t>();
  if (!from) return base::fail(from.error());
  if (*from == to) return base::ok();
  // The ids are read in full before the loop, since each update there changes the customer this
  // query filters on.
  auto sites = tx.query("SELECT id FROM sites WHERE account = ? AND COALESCE(customer, 0) = ?",
                        account, *from)
                   .all<std::int64_t>();
  if (!sites) return base::fail(sites.error());
  for (std::int64_t site : *sites) {
    auto up = tx.exec("UPDATE sites SET customer = ? WHERE id = ?", customer_of(to), site);
    if (!up) return failAs("site", up);
    auto h = handOverSiteTx(tx, site, *from, to, now, moved);
    if (!h) return base::fail(h.error());
  }
  return base::ok();
}

}  // namespace

Result<AccountPut> PutAccount(Store& s, const Scope& actor, Account a, base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  // The look-up below uses this same host, so an actor cannot reach an account on a host outside
  // its scope.
  if (!may_change(actor, a.Host)) return base::fail(Error::Forbidden());
  if (a.Name.empty() || a.Host == 0)
    return base::fail(base::ErrKind::invalid, "account: a host and a name are required");
  if (a.Status.empty()) a.Status = "active";
  const std::string what = "account " + a.Name;
  HandOver moved;
  auto put = s.main().write([&](Tx& tx) -> Result<AccountPut> {
    AccountPut out;
    std::int64_t id = 0;
    auto found = tx.query("SELECT id FROM accounts WHERE host = ? AND name = ?", a.Host, a.Name)
                     .one<std::int64_t>();
    if (!found && !found.error().is(ErrKind::no_rows)) return base::fail(found.error());
    if (!found) {
      auto ins = tx.exec(
          "INSERT INTO accounts (host, customer, provider_ref, name, status, plan, plan_sync, "
          "created) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          a.Host, customer_of(a.Customer), a.ProviderRef, a.Name, a.Status, a.Plan, a.PlanSync,
          base::to_unix(now));
      if (!ins) return failAs(what, ins);
      id = ins->last_id;
      out.created = true;
    } else {
      // Archived accounts are found too, and the update clears their mark; it does not itself
      // bring back the sites archived with them.
      id = *found;
      if (auto c = carrySites(tx, id, a.Customer, now, moved); !c) return base::fail(c.error());
      auto up = tx.exec(
          "UPDATE accounts SET customer = ?, provider_ref = ?, status = ?, plan = ?, "
          "plan_sync = ?, archived = 0 WHERE id = ?",
          customer_of(a.Customer), a.ProviderRef, a.Status, a.Plan, a.PlanSync, id);
      if (!up) return failAs(what, up);
    }
    auto stored = tx.query(select_accounts() + " WHERE id = ?", id).one(scanAccount);
    if (!stored) return base::fail(stored.error());
    out.account = std::move(*stored);
    return out;
  });
  if (!put) return put;
  // Runs only once the write has succeeded. The account is already stored by then, so an error
  // from here does not mean the put was undone.
  if (auto r = FinishHandOver(s, moved); !r) return base::fail(r.error());
  return put;
}

Result<Account> AccountByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = select_accounts() + " WHERE id = ?";
  Args args{id};
  restrict(q, args, "id", accountsSQL(actor));
  return mapErr(named("account", id), s.main().db().query(q, args).one(scanAccount));
}

Result<std::vector<Account>> Accounts(Store& s, const Scope& actor, std::string_view host,
                                      bool all) {
  std::vector<std::string> conds;
  Args args;
  if (!all) conds.emplace_back("archived = 0");
  // An unknown host name makes the subselect NULL, which gives an empty list and no error.
  if (!host.empty()) {
    conds.emplace_back("host = (SELECT id FROM hosts WHERE name = ?)");
    args.emplace_back(lower(host));
  }
  const clause visible = accountsSQL(actor);
  if (!visible.empty()) {
    conds.push_back("id IN (" + visible.text + ")");
    args.insert(args.end(), visible.args.begin(), visible.args.end());
  }
  std::string q(select_accounts());
  if (!conds.empty()) q += " WHERE " + base::join(conds, " AND ");
  q += " ORDER BY host, name";
  return mapErr("accounts", s.main().db().query(q, args).all(scanAccount));
}

Result<void> ArchiveAccount(Store& s, const Scope& actor, std::int64_t id, base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  const std::int64_t at = base::to_unix(now);
  return s.main().write([&](Tx& tx) -> Result<void> {
    // The caller gives only the account's id, so its host is read first to judge the scope. An
    // account already archived is not found, and its first archive time stands.
    auto host =
        tx.query("SELECT host FROM accounts WHERE id = ? AND archived = 0", id).one<std::int64_t>();
    if (!host) return failAs(named("account", id), host);
    if (!may_change(actor, *host)) return base::fail(Error::Forbidden());
    // The order matters: the second step picks sites by their open placements (to_ts = 0), which
    // the third step closes. Swapped, no site would be archived. Each step binds the time first,
    // then the account id.
    const std::string_view steps[] = {
        "UPDATE accounts SET archived = ? WHERE id = ?",
        // Only the sites still hosted somewhere go with it: one already off every host
        // (unhosted) stays on watch.
        "UPDATE sites SET archived = ? WHERE account = ? AND archived = 0 AND id IN "
        "(SELECT site FROM placements WHERE to_ts = 0)",
        "UPDATE placements SET to_ts = ? WHERE to_ts = 0 AND site IN "
        "(SELECT id FROM sites WHERE account = ?)",
    };
    for (std::string_view step : steps) {
      if (auto r = tx.exec(step, at, id); !r) return base::fail(r.error());
    }
    return base::ok();
  });
}

}  // namespace kestrane::store
