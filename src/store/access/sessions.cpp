/*
 * Stores, looks up and deletes sign-in sessions. PutSession and DeleteSession change rows inside
 * the main file's write transaction, while GetSession reads the session first and then uses its
 * user id to read the account.
 */
#include "store/access/sessions.hpp"

#include "store/frame/errors.hpp"
#include "store/frame/file.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

base::Result<void> PutSession(Store& s, std::string_view id, const Session& session,
                              base::Time now) {
  return s.main().write([&](Tx& tx) -> base::Result<void> {
    auto put = tx.exec(
        "INSERT OR REPLACE INTO sessions (id, user, csrf, created, expires) VALUES (?,?,?,?,?)", id,
        session.User, session.CSRF, base::to_unix(now), base::to_unix(session.Expires));
    if (!put) return base::fail(put.error());
    // Strictly earlier expiries go: with now at 1000, a row expiring at 1000 stays here although
    // GetSession already refuses it, and a put at 1001 removes it.
    auto sweep = tx.exec("DELETE FROM sessions WHERE expires < ?", base::to_unix(now));
    if (!sweep) return base::fail(sweep.error());
    return base::ok();
  });
}

namespace {
// The select list and the row reader both come from this table, so column order cannot drift
// between them.
constexpr auto kSessionKit =
    kit::table(kit::col<&Session::User>("user"), kit::col<&Session::CSRF>("csrf"),
               kit::col<&Session::Expires>("expires", kit::unix_seconds{}));
}  // namespace

base::Result<SignedIn> GetSession(Store& s, std::string_view id, base::Time now) {
  auto found =
      s.main()
          .db()
          .query("SELECT " + kSessionKit.list() + " FROM sessions WHERE id = ? AND expires > ?", id,
                 base::to_unix(now))
          .one(kSessionKit.reader());
  if (!found) return failAs("session", found);

  // Filtering on disabled here makes disabling an account stop its sessions at their next look-up,
  // with their rows still present.
  std::string q = "SELECT " + userColumns() + " FROM users WHERE id = ? AND disabled = 0";
  auto user = s.main().db().query(q, found->User).one([](const Row& r) { return scanUser(r); });
  if (!user) return failAs("session user", user);
  return SignedIn{*found, *user};
}

base::Result<void> DeleteSession(Store& s, std::string_view id) {
  return s.main().write([&](Tx& tx) -> base::Result<void> {
    auto del = tx.exec("DELETE FROM sessions WHERE id = ?", id);
    if (!del) return base::fail(del.error());
    return base::ok();
  });
}

}  // namespace kestrane::store
