/*
 * Reads, adds and removes rows of the subscriptions table, with one column table supplying both
 * the SELECT list and the row reader. Adding checks the words first, then runs in one write
 * transaction: a search for an equal row, two count limits, the insert and a read-back. Removal is
 * a single statement whose change count tells whether a row matched.
 */
#include "store/alerting/subscriptions.hpp"

#include "store/access/trees.hpp"
#include "store/frame/bounds.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Result;

// The order here fixes both the SELECT list and how scanSubscription reads a row, so a query whose
// rows go to that reader has to take its columns from select_subscriptions.
constexpr auto kSubscriptionKit = kit::table(
    kit::col<&Subscription::ID>("id"), kit::col<&Subscription::User>("user"),
    kit::col<&Subscription::SubjectKind>("subject_kind"),
    kit::col<&Subscription::SubjectRef>("subject_ref"), kit::col<&Subscription::Channel>("channel"),
    kit::col<&Subscription::MinSeverity>("min_severity"),
    kit::col<&Subscription::Created>("created", kit::unix_seconds{}));

std::string select_subscriptions() {
  return std::string("SELECT ") + kSubscriptionKit.list() + " FROM subscriptions";
}

}  // namespace

Subscription scanSubscription(const Row& r) { return kSubscriptionKit.read(r); }

Result<std::vector<Subscription>> Subscriptions(Store& s, std::int64_t user) {
  auto rows =
      user != 0
          ? s.main()
                .db()
                .query(select_subscriptions() + " WHERE user = ? ORDER BY id", user)
                .all(scanSubscription)
          : s.main().db().query(select_subscriptions() + " ORDER BY id").all(scanSubscription);
  if (!rows) return failAs("subscriptions", rows);
  return rows;
}

Result<Subscription> AddSubscription(Store& s, Subscription sub, base::Time now, bool* made) {
  // Cleared before the first check, so a refusal or a duplicate leaves the caller's flag false.
  if (made != nullptr) *made = false;
  // Refusals are the caller's mistake, so they carry the invalid kind (a request answers 400).
  const std::string& k = sub.SubjectKind;
  if (k != "all" && k != "host" && k != "site" && k != "monitor") {
    return base::fail(ErrKind::invalid, "subscription: subject_kind is all, host, site or monitor");
  }
  // Filled in before the duplicate search: a request with no floor and one saying "warning" must
  // match the same stored row.
  if (sub.MinSeverity.empty()) sub.MinSeverity = "warning";
  const std::string& f = sub.MinSeverity;
  if (f != "info" && f != "warning" && f != "down" && f != "critical") {
    return base::fail(ErrKind::invalid,
                      "subscription: min_severity is info, warning, down or critical");
  }
  const std::int64_t created = base::is_zero(now) ? 0 : base::to_unix(now);
  // The search, the counts and the insert share one serialised write, so two simultaneous requests
  // cannot both find no equal row or both take the last free place.
  return s.main().write([&](Tx& tx) -> Result<Subscription> {
    // The same wish twice would alert twice: the one stored already is the answer.
    auto same = tx.query(select_subscriptions() +
                             " WHERE user = ? AND subject_kind = ? AND subject_ref = ? AND "
                             "channel = ? AND min_severity = ? ORDER BY id LIMIT 1",
                         sub.User, sub.SubjectKind, sub.SubjectRef, sub.Channel, sub.MinSeverity)
                    .one(scanSubscription);
    // Answered ahead of the limits: an account already holding 200 subscriptions that repeats one
    // of them gets that row back, not a conflict.
    if (same) return same;
    // Only the absence of a row lets the insert go ahead; a failed lookup proves nothing about
    // duplicates.
    if (!same.error().is(ErrKind::no_rows)) return failAs("subscription", same);
    if (auto room = underBound(tx, kMaxSubscriptions, "subscription", "subscriptions an account",
                               "SELECT count(*) FROM subscriptions WHERE user = ?", sub.User);
        !room) {
      return base::fail(room.error());
    }
    // And the subscriptions of every account of the subscriber's customer tree together.
    auto owner = accountScopeTx(tx, sub.User);
    if (!owner) return base::fail(owner.error());
    // An empty clause means there is no tree to count over, and only the account's own limit
    // applies.
    if (const clause users = treeUsersSQL(*owner); !users.empty()) {
      auto room = treeRoom(tx, *owner, kMaxTreeSubscriptions, "subscription", "subscriptions",
                           "SELECT count(*) FROM subscriptions WHERE user IN (" + users.text + ")",
                           users.args);
      if (!room) return base::fail(room.error());
    }
    if (made != nullptr) *made = true;
    auto ins = tx.exec(
        "INSERT INTO subscriptions (user, subject_kind, subject_ref, channel, min_severity, "
        "created) VALUES (?,?,?,?,?,?)",
        sub.User, sub.SubjectKind, sub.SubjectRef, sub.Channel, sub.MinSeverity, created);
    if (!ins) return failAs("subscription", ins);
    // Read back by the new id, so the caller gets the id and the creation time as stored.
    return mapErr(
        "subscription",
        tx.query(select_subscriptions() + " WHERE id = ?", ins->last_id).one(scanSubscription));
  });
}

Result<void> DeleteSubscription(Store& s, std::int64_t user, std::int64_t id) {
  // Matching id and user in the DELETE itself makes the ownership test and the removal one step,
  // with no separate lookup needed.
  auto del = s.main().writeOne("DELETE FROM subscriptions WHERE id = ? AND user = ?", id, user);
  if (!del) return failAs(named("subscription", id), del);
  // The bare "not found": whether the id exists under another account is nobody's business.
  if (del->changes == 0) return base::fail(base::Error::NotFound());
  return base::ok();
}

}  // namespace kestrane::store
