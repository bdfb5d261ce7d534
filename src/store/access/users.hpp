// Console users: the people who sign in to the console, rows of the main file's `users`.
//
// A login is unique without regard to letter case and stored trimmed. Each user has one access
// scope and a role ("viewer", "editor" or "admin"); users are never deleted, only disabled. A
// global administrator manages everyone; a narrower writer may make managed accounts:
// read-only viewers whose scope lies inside its own, which it then sees (CreatedBy).
//
// The password hash and the sealed second-factor secret never travel in a User; only
// UserCredentials hands them out, beside it. The store neither hashes nor seals: callers pass
// the finished texts through.
//
// Every change is one transaction of the main file's serialised write; reads run on the pool.
// All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// Interface preferences of a user: any JSON value under a text key.
using Prefs = std::map<std::string, nlohmann::json>;

struct User {
  std::int64_t ID = 0;
  std::string Login;   // trimmed; unique without regard to case
  store::Scope Scope;  // from scope_kind, scope_ref and mode
  std::string Role;    // "viewer", "editor" or "admin"; not checked by the store
  std::string Email;   // empty = none
  bool TOTP = false;   // a second factor is set
  store::Prefs Prefs;  // empty when the stored text is empty or does not decode
  base::Time Created{};
  base::Time LastLogin{};  // zero = never
  bool Disabled = false;
  std::int64_t CreatedBy = 0;  // the user who made this managed account, 0 = none
};

// A user with the secrets sign-in needs.
struct UserCreds {
  User user;
  std::string password_hash;  // the encoded password hash
  std::string totp_secret;    // the sealed second-factor secret, empty = none
};

// The columns scanUser reads, in its order, for "SELECT <columns> FROM users".
std::string userColumns();
// Reads a row of userColumns().
User scanUser(const platform::sqlite::Row& r);

// Creates a user from u.Login, u.Scope, u.Role, u.Email and u.CreatedBy with the given
// password hash. A non-global actor makes a managed account: it must name a creator and a
// non-global scope that lies inside its own (same kind, every id among its ids), and the new
// user is a read-only viewer whatever was asked. Without a role the store gives "admin" to a
// writable global scope, "editor" to another writable scope and "viewer" otherwise.
// Errors: read-only scope; forbidden; "user: a login and a password are required";
// "user: login: must not hold control characters (a newline, a tab, NUL)" (or "be valid
// UTF-8": the rule of names, base::name_problem);
// "user: a login is not an email address — email is a separate field"; "user: <validation>";
// "user: scope <s> is wider than the creator's <s>: forbidden"; "scope <s> names a <record>
// that does not exist: not found"; "user <login>: conflict" for a login taken in any case.
base::Result<User> CreateUser(Store& s, const Scope& actor, User u, std::string_view hash,
                              base::Time now);

// The checks of CreateUser that need no password hash, with its errors: the actor may make the
// account, the login is well formed and free, the scope is valid and within the actor's. A
// caller runs it before paying for the hash; CreateUser checks all of it again.
base::Result<void> CheckNewUser(Store& s, const Scope& actor, User u);

// The user whose login equals the trimmed login without regard to case, disabled ones too
// (the caller refuses those), with its password hash and sealed second-factor secret.
// "user <login as given>: not found".
base::Result<UserCreds> UserCredentials(Store& s, std::string_view login);

// Renames a user. "user: a login cannot be empty", the name rule's and the "@" message,
// "user: the login <q> is already taken (logins are not case-sensitive)", "user #<id>: not
// found". Changing only the letter case of one's own login is allowed.
base::Result<void> RenameUser(Store& s, std::int64_t id, std::string_view login);

// One user. A global actor reads anyone; another actor itself (actor_user == id) or a user it
// created; a token (actor_user 0) with a narrower scope nobody. Missing ids are "user #<id>:
// not found" for every actor; others are forbidden.
base::Result<User> UserByID(Store& s, const Scope& actor, std::int64_t actor_user, std::int64_t id);

// The users made by a user, in login order.
base::Result<std::vector<User>> UsersCreatedBy(Store& s, std::int64_t creator);

// Every user in login order; global actors only.
base::Result<std::vector<User>> Users(Store& s, const Scope& actor);

// Whether any user exists, disabled ones too: a read that stops at the first row.
base::Result<bool> AnyUser(Store& s);

// Replaces a user's scope and role (the role as given). Write flag, then a global actor; the
// scope's validation error is returned bare.
base::Result<void> UpdateUserScope(Store& s, const Scope& actor, std::int64_t id,
                                   const Scope& scope, std::string_view role);

// Disables a user (disabled = now) or enables it again (0). Write flag, then a global actor.
base::Result<void> SetUserDisabled(Store& s, const Scope& actor, std::int64_t id, bool disabled,
                                   base::Time now);

// Small writes without a scope: their callers decide who may make them. An unknown id
// changes nothing and is no error.
base::Result<void> SetPassword(Store& s, std::int64_t id, std::string_view hash);
// The sealed secret, or the empty text to turn the second factor off.
base::Result<void> SetTOTP(Store& s, std::int64_t id, std::string_view sealed);
// Stored trimmed.
base::Result<void> SetEmail(Store& s, std::int64_t id, std::string_view email);
// Stored as a JSON object ("{}" when empty).
base::Result<void> SetPrefs(Store& s, std::int64_t id, const Prefs& prefs);
base::Result<void> TouchLogin(Store& s, std::int64_t id, base::Time now);

}  // namespace kestrane::store
