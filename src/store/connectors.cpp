/*
 * Keeps the connectors in the main file's `connectors` table, with their settings, sealed key and
 * last sync result. PutConnector creates or updates a row by its lower-case name, and the lookups
 * by name lower their argument to match. Functions that take a scope require a global one, and
 * those that change rows also require write access; ConnectorKey and SetConnectorResult work by id
 * and take no scope. The sealed key travels apart from the record: ConnectorKey alone reads it.
 */
#include "store/connectors.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "store/columns.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;

// Callers append their own WHERE to this text. The column order must match the indexes in
// scan_connector, and key_sealed is left out so that listing connectors does not load keys.
constexpr std::string_view kConnectorColumns =
    "SELECT id, kind, name, url, host, sync_interval, last_sync, last_status, last_error, "
    "report, created FROM connectors";
constexpr int kDefaultSync = 3600;
constexpr int kShortestSync = 300;

Connector scan_connector(const Row& r) {
  Connector c;
  c.ID = r.int64(0);
  c.Kind = r.text(1);
  c.Name = r.text(2);
  c.URL = r.text(3);
  c.Host = r.int64(4);
  c.SyncInterval = r.get<int>(5);
  c.LastSync = base::from_unix(r.int64(6));
  c.LastStatus = r.text(7);
  c.LastError = r.text(8);
  std::string_view report = r.text_view(9);
  // "{}" is what SetConnectorResult stores for an empty report, so it is read back as no report.
  if (!report.empty() && report != "{}") c.Report = std::string(report);
  c.Created = base::from_unix(r.int64(10));
  return c;
}

// The sealed key is binary and is bound as a BLOB, never as text.
std::span<const std::uint8_t> blob(std::string_view bytes) {
  // The span points into the caller's bytes without copying them, so they must outlive the
  // statement they are bound to.
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Anything below 1 means the default, and short intervals are raised to the minimum: 0 gives 3600,
// 60 gives 300, 900 stays 900. There is no upper bound.
int sync_interval(int given) {
  if (given < 1) return kDefaultSync;
  if (given < kShortestSync) return kShortestSync;
  return given;
}

Result<void> need_global_writer(const Scope& actor) {
  if (auto g = needWrite(actor); !g) return g;
  return needGlobal(actor);
}

}  // namespace

Result<ConnectorPut> PutConnector(Store& s, const Scope& actor, Connector c,
                                  std::string_view sealed_key, base::Time now) {
  if (auto g = need_global_writer(actor); !g) return base::fail(g.error());
  // Lowered before the lookup, so names that differ only in case reach the same row.
  c.Name = lower(c.Name);
  if (c.Name.empty()) return base::fail(base::ErrKind::invalid, "connector: a name is required");
  const std::string label = "connector " + c.Name;
  if (c.Kind != "plesk") return base::fail(base::ErrKind::invalid, label + ": kind must be plesk");
  if (c.URL.empty()) return base::fail(base::ErrKind::invalid, label + ": a URL is required");
  if (c.Host == 0)
    return base::fail(base::ErrKind::invalid, label + ": the host the panel runs on is required");
  c.SyncInterval = sync_interval(c.SyncInterval);

  return s.main().write([&](Tx& tx) -> Result<ConnectorPut> {
    ConnectorPut out;
    std::int64_t id = 0;
    auto found = tx.query("SELECT id FROM connectors WHERE name = ?", c.Name).one<std::int64_t>();
    // A missing row is the normal sign of a new connector; any other error ends the write. Past
    // this point an empty result can only mean "insert".
    if (!found && !found.error().is(ErrKind::no_rows)) {
      return base::fail(mapErr(label, found.error()));
    }
    if (!found) {
      if (sealed_key.empty())
        return base::fail(base::ErrKind::invalid, label + ": an API key is required");
      auto ins = tx.exec(
          "INSERT INTO connectors (kind, name, url, key_sealed, host, sync_interval, created) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          c.Kind, c.Name, c.URL, blob(sealed_key), c.Host, c.SyncInterval, base::to_unix(now));
      if (!ins) return base::fail(mapErr(label, ins.error()));
      id = ins->last_id;
      out.created = true;
    } else {
      id = *found;
      // An empty key keeps the stored one, so settings can be edited without giving the key again.
      // The lookup above also finds archived rows, and both forms clear the flag: putting an
      // archived name brings the row back under its old id, with `created` false.
      auto up = sealed_key.empty()
                    ? tx.exec(
                          "UPDATE connectors SET kind = ?, url = ?, host = ?, sync_interval = ?, "
                          "archived = 0 WHERE id = ?",
                          c.Kind, c.URL, c.Host, c.SyncInterval, id)
                    : tx.exec(
                          "UPDATE connectors SET kind = ?, url = ?, key_sealed = ?, host = ?, "
                          "sync_interval = ?, archived = 0 WHERE id = ?",
                          c.Kind, c.URL, blob(sealed_key), c.Host, c.SyncInterval, id);
      if (!up) return base::fail(mapErr(label, up.error()));
    }
    // Read back inside the same transaction, so the answer also carries columns the caller did not
    // set here, such as the last sync result of an existing row.
    auto stored =
        tx.query(std::string(kConnectorColumns) + " WHERE id = ?", id).one(scan_connector);
    if (!stored) return base::fail(mapErr(label, stored.error()));
    out.connector = std::move(*stored);
    return out;
  });
}

Result<std::vector<Connector>> Connectors(Store& s, const Scope& actor) {
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  return s.main()
      .db()
      .query(std::string(kConnectorColumns) + " WHERE archived = 0 ORDER BY name")
      .all(scan_connector);
}

Result<Connector> ConnectorByName(Store& s, const Scope& actor, std::string_view name) {
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  // An archived connector counts as not found here, although PutConnector would still find its
  // name.
  return mapErr(
      "connector " + std::string(name),
      s.main()
          .db()
          .query(std::string(kConnectorColumns) + " WHERE name = ? AND archived = 0", lower(name))
          .one(scan_connector));
}

// Answers the key still sealed, as raw bytes in a string. Archived rows are not filtered out.
Result<std::string> ConnectorKey(Store& s, std::int64_t id) {
  auto key = s.main()
                 .db()
                 .query("SELECT key_sealed FROM connectors WHERE id = ?", id)
                 .one([](const Row& r) {
                   auto b = r.blob(0);
                   return std::string(b.begin(), b.end());
                 });
  return mapErr("connector #" + std::to_string(id), std::move(key));
}

// Overwrites the previous result as a whole, so an empty error clears the last one. An id without
// a row is not reported.
Result<void> SetConnectorResult(Store& s, std::int64_t id, std::string_view status,
                                std::string_view error, std::string_view report, base::Time at) {
  const std::string stored = report.empty() ? std::string("{}") : std::string(report);
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto up = tx.exec(
        "UPDATE connectors SET last_sync = ?, last_status = ?, last_error = ?, report = ? "
        "WHERE id = ?",
        base::to_unix(at), status, error, stored, id);
    if (!up) return base::fail(up.error());
    return base::ok();
  });
}

Result<void> DeleteConnector(Store& s, const Scope& actor, std::string_view name) {
  if (auto g = need_global_writer(actor); !g) return g;
  const std::string label = "connector " + std::string(name);
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto del = tx.exec("DELETE FROM connectors WHERE name = ?", lower(name));
    if (!del) return base::fail(mapErr(label, del.error()));
    // A DELETE that matches nothing is no SQL error, so the change count is what tells a missing
    // name from a removed one.
    if (del->changes == 0) return base::fail(Error::NotFound().wrap(label));
    return base::ok();
  });
}

}  // namespace kestrane::store
