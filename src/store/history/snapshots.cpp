/*
 * Adds dated rows to the history file's snapshots table and reads them back by domain, kind and
 * time. The reads share one SELECT prefix, add their own time clause and order, and decode rows
 * through one column table.
 */
#include "store/history/snapshots.hpp"

#include <string>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;

constexpr int kSnapshotsDefaultLimit = 100;

// Both the SELECT list and the row reader come from this table, so they stay in step; the INSERT
// in AddSnapshot names its columns itself and must be changed along with it.
constexpr auto kSnapshotKit = kit::table(
    kit::col<&Snapshot::ID>("id"), kit::col<&Snapshot::Domain>("domain"),
    kit::col<&Snapshot::Kind>("kind"), kit::col<&Snapshot::TS>("ts", kit::unix_seconds{}),
    kit::col<&Snapshot::Data>("data"), kit::col<&Snapshot::DiffFrom>("diff_from"));

Snapshot scan_snapshot(const Row& r) { return kSnapshotKit.read(r); }

// A domain's snapshots of one kind; callers add their time clause and order.
std::string select_snapshots() {
  // These two placeholders come first, so callers bind domain and kind before their own values.
  return "SELECT " + kSnapshotKit.list() + " FROM snapshots WHERE domain = ? AND kind = ?";
}

// One snapshot by a time clause and an order; "snapshot: not found" when none matches.
template <class... A>
Result<Snapshot> one_snapshot(Store& s, std::string_view tail, const A&... args) {
  // The tail is joined into the SQL as it stands, so values belong in args, in placeholder order.
  return mapErr(
      "snapshot",
      s.history().db().query(select_snapshots() + std::string(tail), args...).one(scan_snapshot));
}

}  // namespace

Result<std::int64_t> AddSnapshot(Store& s, const Snapshot& snap) {
  const std::string data = jsonText(RawJSON{snap.Data});
  return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
    auto ins =
        tx.exec("INSERT INTO snapshots (domain, kind, ts, data, diff_from) VALUES (?,?,?,?,?)",
                snap.Domain, snap.Kind, base::to_unix(snap.TS), data, snap.DiffFrom);
    if (!ins) return failAs("snapshot", ins);
    return ins->last_id;
  });
}

Result<Snapshot> LastSnapshot(Store& s, std::int64_t domain, std::string_view kind) {
  return one_snapshot(s, " ORDER BY ts DESC, id DESC LIMIT 1", domain, kind);
}

// With rows at 100 and 200, t = 199 gives the one at 100 and t = 200 the one at 200.
Result<Snapshot> SnapshotAt(Store& s, std::int64_t domain, std::string_view kind, base::Time t) {
  return one_snapshot(s, " AND ts <= ? ORDER BY ts DESC, id DESC LIMIT 1", domain, kind,
                      base::to_unix(t));
}

Result<Snapshot> SnapshotAfter(Store& s, std::int64_t domain, std::string_view kind, base::Time t) {
  return one_snapshot(s, " AND ts > ? ORDER BY ts, id LIMIT 1", domain, kind, base::to_unix(t));
}

Result<std::vector<Snapshot>> SnapshotsBefore(Store& s, std::int64_t domain, std::string_view kind,
                                              base::Time t, int limit) {
  // SQLite takes a negative LIMIT as no limit and 0 as no rows, so neither may reach the query.
  if (limit <= 0) limit = kSnapshotsDefaultLimit;
  return mapErr("snapshots",
                s.history()
                    .db()
                    .query(select_snapshots() + " AND ts < ? ORDER BY ts DESC, id DESC LIMIT ?",
                           domain, kind, base::to_unix(t), limit)
                    .all(scan_snapshot));
}

}  // namespace kestrane::store
