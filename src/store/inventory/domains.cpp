/*
 * Gives each domain name one lasting row id and reads the rows back by name or id. EnsureDomain
 * looks the name up first and opens a write transaction only when no row is found, so repeated
 * calls for a known name stay plain reads. Names pass through lower() before they reach the table,
 * and both lookups go through domainWhere, which shares the column list and the error mapping.
 */
#include "store/inventory/domains.hpp"

#include <string>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Result;
using platform::sqlite::Value;

// A row made without a site is read as Site 0, because COALESCE replaces the null.
constexpr auto kDomainKit = kit::table(
    kit::col<&Domain::ID>("id"), kit::col<&Domain::Name>("name"),
    kit::col<&Domain::Site>("COALESCE(site, 0)"), kit::col<&Domain::Registrar>("registrar"),
    kit::col<&Domain::Expires>("expires", kit::unix_seconds{}),
    kit::col<&Domain::Nameservers>("nameservers", kit::json_strings{}),
    kit::col<&Domain::DNSSEC>("dnssec", kit::exactly_one{}),
    kit::col<&Domain::LastRDAP>("last_rdap", kit::unix_seconds{}),
    kit::col<&Domain::Created>("created", kit::unix_seconds{}));

Domain scan_domain(const Row& r) { return kDomainKit.read(r); }

// The one domain matching `condition` (an SQL comparison with one parameter).
Result<Domain> domainWhere(Store& s, std::string_view condition, const Value& arg,
                           const std::string& what) {
  // The condition becomes part of the SQL text, so callers pass fixed text and hand the value over
  // in `arg`.
  const std::string q =
      "SELECT " + kDomainKit.list() + " FROM domains WHERE " + std::string(condition);
  return mapErr(what, s.main().db().query(q, arg).one(scan_domain));
}

}  // namespace

Result<std::int64_t> EnsureDomain(Store& s, std::string_view name, base::Time now) {
  const std::string key = lower(name);
  const std::string what = "domain " + key;
  auto found =
      s.main().db().query("SELECT id FROM domains WHERE name = ?", key).one<std::int64_t>();
  if (found) return found;
  // Only "no rows" leads on to the insert; any other read failure is returned under the domain's
  // name.
  if (!found.error().is(ErrKind::no_rows)) return failAs(what, found);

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
    // The last id belongs to this name only if a row was inserted; after a conflict SQLite still
    // reports an earlier insert's id.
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
  return domainWhere(s, "id = ?", id, named("domain", id));
}

}  // namespace kestrane::store
