/*
 * Lists and adds subscriptions, the rows that tie a user and a subject to a channel from a minimum
 * severity upward. Both paths select kColumns and read the rows with scanSubscription, so the two
 * must keep the same column order. Adding checks the input before the write begins, then inserts
 * and reads the row back in one transaction.
 */
#include "store/subscriptions.hpp"

#include "store/errors.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Result;

constexpr std::string_view kColumns =
    "SELECT id, user, subject_kind, subject_ref, channel, min_severity, created FROM "
    "subscriptions";

}  // namespace

// Reads by position: index 0 is the id and index 6 the creation time, as kColumns lists them. A
// column put in the middle there shifts the later indexes here.
Subscription scanSubscription(const Row& r) {
  Subscription s;
  s.ID = r.int64(0);
  s.User = r.int64(1);
  s.SubjectKind = r.text(2);
  s.SubjectRef = r.int64(3);
  s.Channel = r.int64(4);
  s.MinSeverity = r.text(5);
  s.Created = base::from_unix(r.int64(6));
  return s;
}

Result<std::vector<Subscription>> Subscriptions(Store& s, std::int64_t user) {
  // User 0 means no filter and lists the subscriptions of all users.
  auto rows =
      user != 0 ? s.main()
                      .db()
                      .query(std::string(kColumns) + " WHERE user = ? ORDER BY id", user)
                      .all(scanSubscription)
                : s.main().db().query(std::string(kColumns) + " ORDER BY id").all(scanSubscription);
  if (!rows) return base::fail(mapErr("subscriptions", rows.error()));
  return rows;
}

Result<Subscription> AddSubscription(Store& s, Subscription sub, base::Time now) {
  // Refusals are the caller's mistake, so they carry the invalid kind (a request answers 400).
  const std::string& k = sub.SubjectKind;
  if (k != "all" && k != "host" && k != "site" && k != "monitor") {
    return base::fail(ErrKind::invalid, "subscription: subject_kind is all, host, site or monitor");
  }
  // The default is filled in before the check, so an empty severity passes as "warning" and is
  // stored that way.
  if (sub.MinSeverity.empty()) sub.MinSeverity = "warning";
  const std::string& f = sub.MinSeverity;
  if (f != "info" && f != "warning" && f != "down" && f != "critical") {
    return base::fail(ErrKind::invalid,
                      "subscription: min_severity is info, warning, down or critical");
  }
  // A zero time is stored as a plain 0 and is not put through to_unix.
  const std::int64_t created = base::is_zero(now) ? 0 : base::to_unix(now);
  return s.main().write([&](Tx& tx) -> Result<Subscription> {
    auto ins = tx.exec(
        "INSERT INTO subscriptions (user, subject_kind, subject_ref, channel, min_severity, "
        "created) VALUES (?,?,?,?,?,?)",
        sub.User, sub.SubjectKind, sub.SubjectRef, sub.Channel, sub.MinSeverity, created);
    if (!ins) return base::fail(mapErr("subscription", ins.error()));
    // last_id is the row just inserted, so the caller gets the record as stored, including its new
    // id.
    return mapErr(
        "subscription",
        tx.query(std::string(kColumns) + " WHERE id = ?", ins->last_id).one(scanSubscription));
  });
}

}  // namespace kestrane::store
