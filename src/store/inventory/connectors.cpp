/*
 * Keeps connector rows and turns them into Connector records. PutConnector lowers the name, checks
 * the fields and settles the interval before it opens its transaction, then inserts or updates by
 * name and reads the row back. Reads of records share one column table, which leaves out the
 * sealed key, so that key comes out only through ConnectorKey. Listing and finding skip archived
 * rows; ConnectorKey, SetConnectorResult and DeleteConnector do not look at that flag.
 */
#include "store/inventory/connectors.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;

constexpr int kDefaultSync = 3600;
constexpr int kShortestSync = 300;

// The last sync's counts; an empty object reads as none.
std::string report_of(std::string_view report) {
  // SetConnectorResult stores "{}" for an empty report; this turns it back, so empty in gives
  // empty out.
  if (report.empty() || report == "{}") return {};
  return std::string(report);
}

// The select list and the row reader both come from this table, so a column added here reaches the
// two in the same order.
constexpr auto kConnectorKit = kit::table(
    kit::col<&Connector::ID>("id"), kit::col<&Connector::Kind>("kind"),
    kit::col<&Connector::Name>("name"), kit::col<&Connector::URL>("url"),
    kit::col<&Connector::Host>("host"), kit::col<&Connector::SyncInterval>("sync_interval"),
    kit::col<&Connector::LastSync>("last_sync", kit::unix_seconds{}),
    kit::col<&Connector::LastStatus>("last_status"), kit::col<&Connector::LastError>("last_error"),
    kit::col<&Connector::Report>("report", kit::text_as<report_of>{}),
    kit::col<&Connector::Created>("created", kit::unix_seconds{}));

std::string select_connectors() {
  return std::string("SELECT ") + kConnectorKit.list() + " FROM connectors";
}

Connector scan_connector(const Row& r) { return kConnectorKit.read(r); }

// The sealed key is binary and is bound as a BLOB, never as text.
std::span<const std::uint8_t> blob(std::string_view bytes) {
  // A view of the caller's bytes, not a copy: they must live until the statement has run.
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

int sync_interval(int given) {
  // Zero and negative values give 3600, 1 to 299 give 300, and the rest pass: 60 becomes 300, 900
  // stays 900. There is no upper limit.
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
  // Lowered first, so that the label, the lookup and the stored name agree.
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
    // The lookup sits in the same transaction as the write, so two calls with one name cannot both
    // find it missing. It does not filter on archived, so an archived connector of that name is
    // updated and brought back rather than inserted again. No row is the expected answer for a new
    // name; other errors end the call.
    auto found = tx.query("SELECT id FROM connectors WHERE name = ?", c.Name).one<std::int64_t>();
    if (!found && !found.error().is(ErrKind::no_rows)) {
      return failAs(label, found);
    }
    if (!found) {
      if (sealed_key.empty())
        return base::fail(base::ErrKind::invalid, label + ": an API key is required");
      auto ins = tx.exec(
          "INSERT INTO connectors (kind, name, url, key_sealed, host, sync_interval, created) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          c.Kind, c.Name, c.URL, blob(sealed_key), c.Host, c.SyncInterval, base::to_unix(now));
      if (!ins) return failAs(label, ins);
      id = ins->last_id;
      out.created = true;
    } else {
      id = *found;
      // With an empty sealed_key the statement leaves key_sealed out, so an edit that does not
      // bring the key keeps the stored one.
      auto up = sealed_key.empty()
                    ? tx.exec(
                          "UPDATE connectors SET kind = ?, url = ?, host = ?, sync_interval = ?, "
                          "archived = 0 WHERE id = ?",
                          c.Kind, c.URL, c.Host, c.SyncInterval, id)
                    : tx.exec(
                          "UPDATE connectors SET kind = ?, url = ?, key_sealed = ?, host = ?, "
                          "sync_interval = ?, archived = 0 WHERE id = ?",
                          c.Kind, c.URL, blob(sealed_key), c.Host, c.SyncInterval, id);
      if (!up) return failAs(label, up);
    }
    // Read back so that the caller gets the id, creation time and last sync as stored.
    auto stored = tx.query(select_connectors() + " WHERE id = ?", id).one(scan_connector);
    if (!stored) return failAs(label, stored);
    out.connector = std::move(*stored);
    return out;
  });
}

Result<std::vector<Connector>> Connectors(Store& s, const Scope& actor) {
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  return s.main()
      .db()
      .query(select_connectors() + " WHERE archived = 0 ORDER BY name")
      .all(scan_connector);
}

Result<Connector> ConnectorByName(Store& s, const Scope& actor, std::string_view name) {
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  return mapErr("connector " + std::string(name),
                s.main()
                    .db()
                    .query(select_connectors() + " WHERE name = ? AND archived = 0", lower(name))
                    .one(scan_connector));
}

Result<std::string> ConnectorKey(Store& s, std::int64_t id) {
  auto key = s.main()
                 .db()
                 .query("SELECT key_sealed FROM connectors WHERE id = ?", id)
                 .one([](const Row& r) {
                   // Built from the byte range, so zero bytes in the binary key do not cut it
                   // short.
                   auto b = r.blob(0);
                   return std::string(b.begin(), b.end());
                 });
  return mapErr(named("connector", id), std::move(key));
}

Result<void> SetConnectorResult(Store& s, std::int64_t id, std::string_view status,
                                std::string_view error, std::string_view report, base::Time at) {
  // The report is not parsed here; the caller has to pass valid JSON text.
  const std::string stored = report.empty() ? std::string("{}") : std::string(report);
  return done(s.main().writeOne(
      "UPDATE connectors SET last_sync = ?, last_status = ?, last_error = ?, report = ? "
      "WHERE id = ?",
      base::to_unix(at), status, error, stored, id));
}

Result<void> DeleteConnector(Store& s, const Scope& actor, std::string_view name) {
  if (auto g = need_global_writer(actor); !g) return g;
  const std::string label = "connector " + std::string(name);
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto del = tx.exec("DELETE FROM connectors WHERE name = ?", lower(name));
    if (!del) return failAs(label, del);
    // A DELETE that matches nothing still succeeds, so the change count is what tells an unknown
    // name.
    if (del->changes == 0) return base::fail(Error::NotFound().wrap(label));
    return base::ok();
  });
}

}  // namespace kestrane::store
