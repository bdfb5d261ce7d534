/*
 * Records a site's stays on hosts as rows that are ended by setting to_ts, not deleted, so the
 * table doubles as history. placeTx works inside its caller's transaction and either leaves the
 * stays alone, switches the site at once or adds a pending row. ConfirmPlacementOn later turns
 * that pending row into the confirmed one in a write of its own. Unplace and UnplaceOn close open
 * rows, and the remaining functions read the history back.
 */
#include "store/inventory/placements.hpp"

#include <string>

#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Result;

// SitesMadeByInventories spells the same two sources out in its SQL; change both together.
bool from_inventory(std::string_view source) { return source == "plesk" || source == "agent"; }

// Leaves to_ts unset, so the new row counts as open only through the column's default.
Result<void> insert_placement(Tx& tx, std::int64_t site, std::int64_t host, std::string_view source,
                              bool confirmed, std::int64_t at) {
  auto ins = tx.exec(
      "INSERT INTO placements (site, host, from_ts, source, confirmed) VALUES (?, ?, ?, ?, ?)",
      site, host, at, source, confirmed ? 1 : 0);
  if (!ins) return failAs("placement", ins);
  return base::ok();
}

}  // namespace

Result<void> placeTx(Tx& tx, std::int64_t site, std::int64_t host, std::string_view source,
                     bool confirmed, base::Time now) {
  const std::int64_t at = base::to_unix(now);
  auto current = tx.query(
                       "SELECT host FROM placements WHERE site = ? AND to_ts = 0 AND "
                       "confirmed = 1",
                       site)
                     .one<std::int64_t>();
  // Having no confirmed row is normal and gives current_host 0, so callers must pass a real host
  // id: 0 would take the same-host branch and insert nothing.
  if (!current && !current.error().is(ErrKind::no_rows)) return base::fail(current.error());
  const std::int64_t current_host = current.value_or(0);

  if (current_host == host) {
    if (!from_inventory(source)) return base::ok();
    // Only a "file" source is replaced; a "manual" or "api" one stays, and matching no row still
    // counts as success.
    auto up = tx.exec(
        "UPDATE placements SET source = ? WHERE site = ? AND host = ? AND to_ts = 0 AND "
        "confirmed = 1 AND source = 'file'",
        source, site, host);
    if (!up) return failAs("placement", up);
    return base::ok();
  }

  if (confirmed) {
    // Must run before the insert, since it has no host or id test and would close the new row too.
    // Pending rows end here as well, including one on the target host.
    auto end = tx.exec("UPDATE placements SET to_ts = ? WHERE site = ? AND to_ts = 0", at, site);
    if (!end) return base::fail(end.error());
    return insert_placement(tx, site, host, source, true, at);
  }

  auto pending = tx.query(
                       "SELECT COUNT(*) FROM placements WHERE site = ? AND host = ? AND "
                       "to_ts = 0 AND confirmed = 0",
                       site, host)
                     .one<std::int64_t>();
  if (!pending) return base::fail(pending.error());
  // A repeated inventory report stops here, so the pending row keeps its first from_ts.
  if (*pending > 0) return base::ok();
  return insert_placement(tx, site, host, source, false, at);
}

Result<bool> ConfirmPlacementOn(Store& s, std::int64_t site, std::int64_t host, base::Time now) {
  const std::int64_t at = base::to_unix(now);
  return s.main().write([&](Tx& tx) -> Result<bool> {
    auto id = tx.query(
                    "SELECT id FROM placements WHERE site = ? AND host = ? AND to_ts = 0 AND "
                    "confirmed = 0",
                    site, host)
                  .one<std::int64_t>();
    if (!id) {
      if (id.error().is(ErrKind::no_rows)) return false;
      return base::fail(id.error());
    }
    // The id test spares the row about to be confirmed. With row 7 confirmed on host 3 and row 9
    // pending on host 5, confirming host 5 ends row 7 and makes row 9 start at the same second.
    auto end = tx.exec("UPDATE placements SET to_ts = ? WHERE site = ? AND to_ts = 0 AND id <> ?",
                       at, site, *id);
    if (!end) return base::fail(end.error());
    auto up = tx.exec("UPDATE placements SET confirmed = 1, from_ts = ? WHERE id = ?", at, *id);
    if (!up) return base::fail(up.error());
    return true;
  });
}

Result<void> Unplace(Store& s, const Scope& actor, std::int64_t site, base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  const std::int64_t at = base::to_unix(now);
  // Pending rows end too, so ConfirmPlacementOn finds nothing for the site until placeTx adds a
  // new pending row.
  return done(
      s.main().writeOne("UPDATE placements SET to_ts = ? WHERE site = ? AND to_ts = 0", at, site));
}

Result<void> UnplaceOn(Store& s, const Scope& actor, std::int64_t site, std::int64_t host,
                       base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  const std::int64_t at = base::to_unix(now);
  return done(s.main().writeOne(
      "UPDATE placements SET to_ts = ? WHERE site = ? AND host = ? AND to_ts = 0", at, site, host));
}

namespace {
constexpr auto kPlacementKit = kit::table(
    kit::col<&Placement::ID>("id"), kit::col<&Placement::Site>("site"),
    kit::col<&Placement::Host>("host"), kit::col<&Placement::From>("from_ts", kit::unix_seconds{}),
    kit::col<&Placement::To>("to_ts", kit::unix_seconds{}), kit::col<&Placement::Source>("source"),
    kit::col<&Placement::Confirmed>("confirmed", kit::exactly_one{}),
    kit::col<&Placement::Note>("note"));
}  // namespace

// The actor's scope is applied by the site lookup alone; the placements query then trusts the id
// it returned. Rows that start in the same second are ordered by the higher id first.
Result<std::vector<Placement>> Placements(Store& s, const Scope& actor, std::string_view domain) {
  auto site = SiteByDomain(s, actor, domain);
  if (!site) return base::fail(site.error());
  auto rows = s.main()
                  .db()
                  .query("SELECT " + kPlacementKit.list() +
                             " FROM placements WHERE site = ? ORDER BY from_ts DESC, id DESC",
                         site->ID)
                  .all(kPlacementKit.reader());
  return mapErr("placements", std::move(rows));
}

Result<std::int64_t> SitesMadeByInventories(Store& s, std::int64_t host) {
  // The lowest id marks the first stay, ended or not; from_ts would not do, as ConfirmPlacementOn
  // rewrites it. A site with row 4 (manual, host 2) and row 9 (plesk, host 3) is therefore not
  // counted for host 3.
  auto n = s.main()
               .db()
               .query(
                   "SELECT count(*) FROM placements p JOIN sites s ON s.id = p.site WHERE "
                   "p.host = ? AND p.source IN ('plesk', 'agent') AND s.archived = 0 AND p.id = "
                   "(SELECT MIN(q.id) FROM placements q WHERE q.site = p.site)",
                   host)
               .one<std::int64_t>();
  return mapErr("placements", std::move(n));
}

}  // namespace kestrane::store
