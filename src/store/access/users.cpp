/*
 * Keeps the console accounts: checks and creates them, looks them up, and changes their login,
 * scope, state and secrets. A new account passes through prepareUser, which brings it into its
 * stored form, and then through one write transaction that checks the scope's customers, counts
 * the actor's tree, inserts the row and reads it back. CheckNewUser runs the same preparation
 * ahead of time, so a caller can refuse before hashing a password. Reads share kUserKit, which
 * both names the columns and decodes them, so the SELECT list and the row reader stay in step.
 * Functions that take an actor check its rights themselves; those without one leave that to their
 * caller.
 */
#include "store/access/users.hpp"

#include <string>

#include "base/text.hpp"
#include "store/access/tokens.hpp"
#include "store/access/trees.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;

constexpr std::string_view kNotEmail =
    "user: a login is not an email address \xE2\x80\x94 email is a separate field";

std::string select_users() { return "SELECT " + userColumns() + " FROM users"; }

// Text that is empty, malformed or not a JSON object gives no preferences rather than an error, so
// a damaged value does not stop the user's row from being read.
Prefs decode_prefs(std::string_view text) {
  Prefs out;
  if (text.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

std::string encode_prefs(const Prefs& prefs) {
  if (prefs.empty()) return "{}";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : prefs) j[k] = v;
  try {
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw, and the catch below would then lose all the preferences.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

// The Write flag is tested first, so a read-only global scope gives "viewer", not "admin".
std::string default_role(const Scope& sc) {
  if (!sc.Write) return "viewer";
  return sc.IsGlobal() ? "admin" : "editor";
}

// One statement in a write of its own; "no such id" is no error for these small writes.
template <class... A>
Result<void> small_write(Store& s, std::string_view sql, const A&... args) {
  return done(s.main().writeOne(sql, args...));
}

// Fails with "user #<id>: not found" when a statement changed nothing.
Result<void> changed_one(const Result<sql::Exec>& e, std::int64_t id) {
  // The statement's own failure must be handled before its change count is read. SQLite counts a
  // row that WHERE matched even if its values stay the same, so storing equal values again is not
  // taken for a missing user.
  if (!e) return base::fail(e.error());
  if (e->changes == 0) return base::fail(Error::NotFound().wrap(named("user", id)));
  return base::ok();
}

}  // namespace

// The order here is the order of the SELECT list and of the positions read back, and
// UserCredentials appends its own columns after the last one. Three columns fill the one Scope.
// The sealed second-factor secret is reduced to whether it is non-empty, so its text does not
// enter a User.
constexpr auto kUserKit = kit::table(
    kit::col<&User::ID>("id"), kit::col<&User::Login>("login"),
    kit::col<&User::TOTP>("totp_secret", kit::nonempty_text{}),
    kit::col<&User::Scope, &Scope::Kind>("scope_kind"),
    kit::col<&User::Scope, &Scope::Refs>("scope_ref", kit::json_ints{}),
    kit::col<&User::Scope, &Scope::Write>("mode", kit::write_mode{}), kit::col<&User::Role>("role"),
    kit::col<&User::Created>("created", kit::unix_seconds{}),
    kit::col<&User::LastLogin>("last_login", kit::unix_seconds{}),
    kit::col<&User::Disabled>("disabled"), kit::col<&User::Email>("email"),
    kit::col<&User::Prefs>("prefs", kit::text_as<decode_prefs>{}),
    kit::col<&User::CreatedBy>("created_by"));

std::string userColumns() { return kUserKit.list(); }

User scanUser(const Row& r) { return kUserKit.read(r); }

namespace {

// A login is a name people read in lists, logs and the audit trail, and type to sign in: it
// holds no line break or NUL and is no e-mail address. `login` is trimmed already.
Result<void> check_login(std::string_view login) {
  // name_problem returns the rest of the sentence "must ..." for a bad name and an empty text for
  // a good one.
  if (const std::string why = base::name_problem(login, false); !why.empty()) {
    return base::fail(base::ErrKind::invalid, "user: login: must " + why);
  }
  if (login.find('@') != std::string_view::npos) {
    return base::fail(base::ErrKind::invalid, std::string(kNotEmail));
  }
  return base::ok();
}

// The rules of a new account that need neither its password hash nor a write: u comes out in
// the form it is stored in.
Result<void> prepareUser(const Scope& actor, User& u, bool hashed) {
  // The order matters. The write flag is tested first, the narrowing for non-global actors comes
  // before the scope and role are judged, and trimming comes before the login checks, so a login
  // of blanks counts as missing.
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  if (!actor.IsGlobal()) {
    // A narrower writer only ever makes read-only viewers of its own.
    if (u.CreatedBy == 0 || u.Scope.IsGlobal()) return base::fail(Error::Forbidden());
    // Whatever the caller asked for is overwritten, not refused: a request for a writable "editor"
    // comes out as a read-only "viewer".
    u.Scope.Write = false;
    u.Role = "viewer";
  }
  u.Login = std::string(base::trim(u.Login));
  if (u.Login.empty() || !hashed) {
    return base::fail(base::ErrKind::invalid, "user: a login and a password are required");
  }
  if (auto ok = check_login(u.Login); !ok) return ok;
  if (auto v = u.Scope.Validate(); !v) return base::fail(v.error().wrap("user"));
  // A managed account must not see more than its creator does.
  if (!scopeWithin(u.Scope, actor)) {
    return base::fail(Error::Forbidden().wrap("user: scope " + u.Scope.String() +
                                              " is wider than the creator's " + actor.String()));
  }
  // A non-global actor's account already has its role by now, so the default serves only global
  // actors who left the role empty.
  if (u.Role.empty()) u.Role = default_role(u.Scope);
  return base::ok();
}

}  // namespace

// u is taken by value, so the trimming and narrowing done here are not seen by the caller. There
// is no hash yet, hence the fixed true for hashed. The lookup succeeds when it finds no row; a
// found row is the conflict. Nothing is reserved: the login may be taken before CreateUser runs.
Result<void> CheckNewUser(Store& s, const Scope& actor, User u) {
  if (auto ok = prepareUser(actor, u, true); !ok) return ok;
  const std::string what = "user " + u.Login;
  auto taken = s.main()
                   .db()
                   .query("SELECT id FROM users WHERE lower(login) = lower(?)", u.Login)
                   .one<std::int64_t>();
  if (taken) return base::fail(Error::Conflict().wrap(what));
  if (!taken.error().is(base::ErrKind::no_rows)) return failAs(what, taken);
  return base::ok();
}

Result<User> CreateUser(Store& s, const Scope& actor, User u, std::string_view hash,
                        base::Time now) {
  if (auto ok = prepareUser(actor, u, !hash.empty()); !ok) return base::fail(ok.error());
  const std::string what = "user " + u.Login;
  // Stores the same word for every global scope, whatever text its Kind holds.
  const std::string kind = u.Scope.IsGlobal() ? std::string(kScopeGlobal) : u.Scope.Kind;

  return s.main().write([&](Tx& tx) -> Result<User> {
    // Checked inside the write, so a customer the scope names cannot be removed between this check
    // and the insert.
    if (auto e = scopeRefsExistTx(tx, u.Scope); !e) return base::fail(e.error());
    // A customer manager's accounts are bounded over its whole tree.
    if (const clause tree = treeUsersSQL(actor); !tree.empty()) {
      // Counted before the insert in the same transaction: with 99 accounts in the tree the new
      // one becomes the 100th, and with 100 it is refused. Actors that lie in no tree get an empty
      // clause and skip the count.
      auto room = treeRoom(tx, actor, kMaxTreeUsers, what, "accounts",
                           "SELECT count(*) FROM (" + tree.text + ")", tree.args);
      if (!room) return base::fail(room.error());
    }
    auto ins = tx.exec(
        "INSERT INTO users (login, password_hash, scope_kind, scope_ref, mode, role, created, "
        "email, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        u.Login, hash, kind, u.Scope.refsJSON(), u.Scope.Write ? "rw" : "ro", u.Role,
        base::to_unix(now), u.Email, u.CreatedBy);
    if (!ins) return failAs(what, ins);
    // Reads the row back by its new id, so the caller gets the account as stored, with its id and
    // with the creation time in whole seconds.
    return mapErr(what, tx.query(select_users() + " WHERE id = ?", ins->last_id).one(scanUser));
  });
}

Result<UserCreds> UserCredentials(Store& s, std::string_view login) {
  // The secrets follow the user's own columns.
  static constexpr auto kCredsKit = kit::table(kit::col<&UserCreds::password_hash>("password_hash"),
                                               kit::col<&UserCreds::totp_secret>("totp_secret"));
  const std::string q = "SELECT " + userColumns() + ", " + kCredsKit.list() +
                        " FROM users WHERE lower(login) = lower(?)";
  return mapErr("user " + std::string(login),
                s.main().db().query(q, std::string(base::trim(login))).one([](const Row& r) {
                  UserCreds c;
                  c.user = scanUser(r);
                  // The user's 13 columns take positions 0 to 12, so the hash is read at 13 and
                  // the sealed secret at 14. The offset comes from kUserKit.size(), so it follows
                  // when a column is added there. totp_secret is selected twice, once as a flag
                  // and once as text.
                  kCredsKit.read(r, c, kUserKit.size());
                  return c;
                }));
}

Result<void> RenameUser(Store& s, std::int64_t id, std::string_view login) {
  const std::string name(base::trim(login));
  if (name.empty()) return base::fail(base::ErrKind::invalid, "user: a login cannot be empty");
  if (auto ok = check_login(name); !ok) return ok;
  return s.main().write([&](Tx& tx) -> Result<void> {
    // Leaving out the user's own id lets "Anna" become "anna". The lookup and the update share one
    // write transaction, so no other write can take the login between them.
    auto other =
        tx.query("SELECT id FROM users WHERE lower(login) = lower(?) AND id <> ?", name, id)
            .one<std::int64_t>();
    if (other) {
      return base::fail(base::ErrKind::conflict,
                        "user: the login " + base::quote(name) +
                            " is already taken (logins are not case-sensitive)");
    }
    if (!other.error().is(base::ErrKind::no_rows)) return base::fail(other.error());
    auto up = tx.exec("UPDATE users SET login = ? WHERE id = ?", name, id);
    if (!up) return failAs("user " + name, up);
    return changed_one(up, id);
  });
}

Result<User> UserByID(Store& s, const Scope& actor, std::int64_t actor_user, std::int64_t id) {
  auto u = mapErr(named("user", id),
                  s.main().db().query(select_users() + " WHERE id = ?", id).one(scanUser));
  // The row is fetched before rights are judged, because the decision needs its CreatedBy; a
  // missing id therefore returns its own error here.
  if (!u || actor.IsGlobal()) return u;
  // The test for 0 is needed because CreatedBy is 0 for accounts nobody made: without it, a token,
  // whose actor_user is 0, would match all of them.
  if (actor_user != 0 && (u->ID == actor_user || u->CreatedBy == actor_user)) return u;
  return base::fail(Error::Forbidden());
}

Result<std::vector<User>> UsersCreatedBy(Store& s, std::int64_t creator) {
  return mapErr("users",
                s.main()
                    .db()
                    .query(select_users() + " WHERE created_by = ? ORDER BY login", creator)
                    .all(scanUser));
}

Result<std::vector<User>> Users(Store& s, const Scope& actor) {
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  return mapErr("users", s.main().db().query(select_users() + " ORDER BY login").all(scanUser));
}

Result<bool> AnyUser(Store& s) {
  // EXISTS yields one row holding 0 or 1 even for an empty table, so an empty table is not
  // reported as a missing row.
  auto n = mapErr("users",
                  s.main().db().query("SELECT EXISTS (SELECT 1 FROM users)").one<std::int64_t>());
  if (!n) return base::fail(n.error());
  return *n != 0;
}

Result<void> UpdateUserScope(Store& s, const Scope& actor, std::int64_t id, const Scope& scope,
                             std::string_view role) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  if (auto v = scope.Validate(); !v) return base::fail(v.error());
  const std::string kind = scope.IsGlobal() ? std::string(kScopeGlobal) : scope.Kind;
  return s.main().write([&](Tx& tx) -> Result<void> {
    if (auto e = scopeRefsExistTx(tx, scope); !e) return base::fail(e.error());
    // The role is written as given: unlike CreateUser, an empty one gets no default here.
    return changed_one(
        tx.exec("UPDATE users SET scope_kind = ?, scope_ref = ?, mode = ?, role = ? WHERE id = ?",
                kind, scope.refsJSON(), scope.Write ? "rw" : "ro", role, id),
        id);
  });
}

Result<void> SetUserDisabled(Store& s, const Scope& actor, std::int64_t id, bool disabled,
                             base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  // The column holds the time of disabling, with 0 for an enabled account. Disabling an account
  // again moves that time forward.
  const std::int64_t at = disabled ? base::to_unix(now) : 0;
  return s.main().write([&](Tx& tx) -> Result<void> {
    return changed_one(tx.exec("UPDATE users SET disabled = ? WHERE id = ?", at, id), id);
  });
}

Result<void> SetPassword(Store& s, std::int64_t id, std::string_view hash) {
  return small_write(s, "UPDATE users SET password_hash = ? WHERE id = ?", hash, id);
}

Result<void> SetTOTP(Store& s, std::int64_t id, std::string_view sealed) {
  return small_write(s, "UPDATE users SET totp_secret = ? WHERE id = ?", sealed, id);
}

Result<void> SetEmail(Store& s, std::int64_t id, std::string_view email) {
  // A text, never a view: the view of an all-blank text has no data, which binds as NULL.
  return small_write(s, "UPDATE users SET email = ? WHERE id = ?", std::string(base::trim(email)),
                     id);
}

Result<void> SetPrefs(Store& s, std::int64_t id, const Prefs& prefs) {
  return small_write(s, "UPDATE users SET prefs = ? WHERE id = ?", encode_prefs(prefs), id);
}

Result<void> TouchLogin(Store& s, std::int64_t id, base::Time now) {
  return small_write(s, "UPDATE users SET last_login = ? WHERE id = ?", base::to_unix(now), id);
}

}  // namespace kestrane::store
