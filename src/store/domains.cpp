/*
 * Finds domain rows by name or id and creates a row for a name not yet stored. Both lookups share
 * one SELECT, whose row becomes a Domain in one scan function. Creation reads first and opens a
 * write transaction only when that read finds no row. Names pass through lower() before they are
 * bound, and database errors go through mapErr, so a lookup without a match fails as not_found.
 */
#include "store/domains.hpp"

#include <string>

#include "store/columns.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Result;
using platform::sqlite::Value;

// Columns are read by position, so the order here must match the SELECT list in domainWhere.
Domain scan_domain(const Row& r) {
  Domain d;
  d.ID = r.int64(0);
  d.Name = r.text(1);
  d.Site = r.int64(2);
  d.Registrar = r.text(3);
  d.Expires = base::from_unix(r.int64(4));
  d.Nameservers = strings_(r.text_view(5));
  d.DNSSEC = r.int64(6) == 1;
  d.LastRDAP = base::from_unix(r.int64(7));
  d.Created = base::from_unix(r.int64(8));
  return d;
}

// The one domain matching `condition` (an SQL comparison with one parameter).
Result<Domain> domainWhere(Store& s, std::string_view condition, const Value& arg,
                           const std::string& what) {
  // `condition` becomes part of the SQL text, so callers pass fixed text and leave the value to
  // the bound `?`.
  const std::string q =
      "SELECT id, name, COALESCE(site, 0), registrar, expires, nameservers, dnssec, last_rdap, "
      "created FROM domains WHERE " +
      std::string(condition);
  return mapErr(what, s.main().db().query(q, arg).one(scan_domain));
}

}  // namespace

Result<std::int64_t> EnsureDomain(Store& s, std::string_view name, base::Time now) {
  const std::string key = lower(name);
  const std::string what = "domain " + key;
  auto found =
      s.main().db().query("SELECT id FROM domains WHERE name = ?", key).one<std::int64_t>();
  if (found) return found;
  if (!found.error().is(ErrKind::no_rows)) return base::fail(mapErr(what, found.error()));

  auto made = s.main().write([&](Tx& tx) -> Result<std::int64_t> {
    // A site that cannot be read leaves the domain without one rather than failing it.
    std::optional<std::int64_t> site;
    if (auto id = tx.query("SELECT id FROM sites WHERE domain = ?", key).one<std::int64_t>(); id) {
      site = *id;
    }
    auto ins = tx.exec(
        "INSERT INTO domains (name, site, created) VALUES (?, ?, ?) "
        "ON CONFLICT (name) DO NOTHING",
        key, site, base::to_unix(now));
    if (!ins) return base::fail(ins.error());
    // An insert skipped by the conflict clause changes no row and does not set last_id, so the id
    // counts only when changes is above 0.
    if (ins->changes > 0) return ins->last_id;
    // Another caller made the row between the read above and this write.
    return tx.query("SELECT id FROM domains WHERE name = ?", key).one<std::int64_t>();
  });
  return mapErr(what, std::move(made));
}

Result<Domain> DomainByName(Store& s, std::string_view name) {
  return domainWhere(s, "name = ?", lower(name), "domain " + std::string(name));
}

Result<Domain> DomainByID(Store& s, std::int64_t id) {
  return domainWhere(s, "id = ?", id, "domain #" + std::to_string(id));
}

}  // namespace kestrane::store
