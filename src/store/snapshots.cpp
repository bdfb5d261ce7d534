/*
 * Stores snapshots in the history file and finds them again by domain, kind and time. The readers
 * share one SELECT and one row scanner and differ only in the time clause and the order they
 * append. Rows with the same ts are ordered by id, so the choice among them is stable.
 */
#include "store/snapshots.hpp"

#include <string>

#include "store/columns.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;

// Stands in for a limit of zero or less.
constexpr int kDefaultLimit = 100;

// scan_snapshot reads these columns by position, so the two must change together. The text ends
// inside the WHERE clause, which lets callers append either AND or ORDER BY.
constexpr std::string_view kSelect =
    "SELECT id, domain, kind, ts, data, diff_from FROM snapshots WHERE domain = ? AND kind = ?";

Snapshot scan_snapshot(const Row& r) {
  Snapshot s;
  s.ID = r.int64(0);
  s.Domain = r.int64(1);
  s.Kind = r.text(2);
  s.TS = base::from_unix(r.int64(3));
  s.Data = r.text(4);
  s.DiffFrom = r.int64(5);
  return s;
}

// One snapshot by a time clause and an order; "snapshot: not found" when none matches.
template <class... A>
Result<Snapshot> one_snapshot(Store& s, std::string_view tail, const A&... args) {
  return mapErr(
      "snapshot",
      s.history().db().query(std::string(kSelect) + std::string(tail), args...).one(scan_snapshot));
}

}  // namespace

Result<std::int64_t> AddSnapshot(Store& s, const Snapshot& snap) {
  const std::string data = jsonText(RawJSON{snap.Data});
  return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
    auto ins =
        tx.exec("INSERT INTO snapshots (domain, kind, ts, data, diff_from) VALUES (?,?,?,?,?)",
                snap.Domain, snap.Kind, base::to_unix(snap.TS), data, snap.DiffFrom);
    if (!ins) return base::fail(mapErr("snapshot", ins.error()));
    return ins->last_id;
  });
}

Result<Snapshot> LastSnapshot(Store& s, std::int64_t domain, std::string_view kind) {
  return one_snapshot(s, " ORDER BY ts DESC, id DESC LIMIT 1", domain, kind);
}

// Includes a snapshot taken exactly at t, which SnapshotAfter leaves out: with rows at 100 and 200
// and t = 100, this returns the first and SnapshotAfter the second.
Result<Snapshot> SnapshotAt(Store& s, std::int64_t domain, std::string_view kind, base::Time t) {
  return one_snapshot(s, " AND ts <= ? ORDER BY ts DESC, id DESC LIMIT 1", domain, kind,
                      base::to_unix(t));
}

Result<Snapshot> SnapshotAfter(Store& s, std::int64_t domain, std::string_view kind, base::Time t) {
  return one_snapshot(s, " AND ts > ? ORDER BY ts, id LIMIT 1", domain, kind, base::to_unix(t));
}

// Strictly before t, newest first, so the limit drops the oldest rows.
Result<std::vector<Snapshot>> SnapshotsBefore(Store& s, std::int64_t domain, std::string_view kind,
                                              base::Time t, int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  return mapErr("snapshots",
                s.history()
                    .db()
                    .query(std::string(kSelect) + " AND ts < ? ORDER BY ts DESC, id DESC LIMIT ?",
                           domain, kind, base::to_unix(t), limit)
                    .all(scan_snapshot));
}

}  // namespace kestrane::store
