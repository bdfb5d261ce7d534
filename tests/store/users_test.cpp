// Console users: creation with its defaults and refusals, case-insensitive logins, renaming,
// reading under scopes, scope changes, disabling and the small writes.
#include "store/access/users.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "store/access/tokens.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using namespace std::chrono_literals;

// Accounts are created by CreateUser, mostly through make(), and then renamed, read, rescoped or
// disabled under actors of different scope, with refusals compared by their exact text.
// UserCredentials looks an account up by login and gives the hash and the second-factor secret,
// while UserByID and Users apply the actor's scope. Tables of refused calls are followed by a read
// of the table or of the account where it matters that nothing was written.
const std::string kNotEmail =
    "user: a login is not an email address \xE2\x80\x94 email is a separate field";
// Creation and renaming share both texts, so the two paths must refuse a bad login in the same
// words.
const std::string kControl =
    "user: login: must not hold control characters (a newline, a tab, NUL)";

class UsersTest : public InventoryTest {
 protected:
  // The hash is built from the login as passed, before the store trims it, so "  Alice " is stored
  // with "hash-of-  Alice ". After a recorded failure the result is an empty User.
  User make(const std::string& login, Scope scope = Global(), const Scope& actor = Global(),
            std::int64_t created_by = 0) {
    User u;
    u.Login = login;
    u.Scope = std::move(scope);
    u.CreatedBy = created_by;
    auto r = CreateUser(st(), actor, u, "hash-of-" + login, now_);
    EXPECT_TRUE(r) << login << ": " << r.error().message();
    return r ? *r : User{};
  }
};

TEST_F(UsersTest, DefaultRolesFollowTheScope) {
  const std::int64_t h = insert("INSERT INTO hosts (name, created) VALUES ('h1', 1)");
  // Without the right to write the role is viewer, whatever the scope. With it, a global scope
  // gives admin and a narrower one editor. An empty kind counts as global.
  const struct {
    Scope scope;
    std::string role;
  } cases[] = {
      {Global(), "admin"},
      {scope_of("", {}), "admin"},
      {scope_of("host", {h}), "editor"},
      {read_only_global(), "viewer"},
      {scope_of("host", {h}, false), "viewer"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Logins must be unique, so each case gets a numbered one.
    User u = make("person" + std::to_string(i++), c.scope);
    EXPECT_EQ(u.Role, c.role) << c.scope.String();
    EXPECT_EQ(u.Scope.Write, c.scope.Write);
    // The second case passes an empty kind, which must come back filled in.
    EXPECT_FALSE(u.Scope.Kind.empty());
  }
  User given;
  given.Login = "chosen";
  // A role that is given wins over the default; this scope alone would have made the account an
  // admin.
  given.Role = "viewer";
  given.Scope = Global();
  auto r = CreateUser(st(), Global(), given, "h", now_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Role, "viewer");
}

TEST_F(UsersTest, LoginsAreTrimmedAndUniqueWithoutRegardToCase) {
  User alice = make("  Alice ");
  // Only the blanks are removed. The capitals stay as typed, and case is ignored just when logins
  // are compared.
  EXPECT_EQ(alice.Login, "Alice");
  EXPECT_EQ(alice.Created, base::from_unix(base::to_unix(now_)));
  EXPECT_FALSE(alice.Disabled);
  EXPECT_FALSE(alice.TOTP);

  User dup;
  dup.Login = "ALICE";
  dup.Scope = Global();
  auto taken = CreateUser(st(), Global(), dup, "h", now_);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(base::ErrKind::conflict));
  // The text names the login that was asked for, not the stored "Alice".
  EXPECT_EQ(taken.error().message(), "user ALICE: conflict");

  for (std::string_view asked : {"alice", "ALICE", " aLiCe  "}) {
    auto c = UserCredentials(st(), asked);
    ASSERT_TRUE(c) << asked;
    EXPECT_EQ(c->user.ID, alice.ID);
    EXPECT_EQ(c->user.Login, "Alice");
    // Unlike the login, the hash is kept exactly as given, blanks included.
    EXPECT_EQ(c->password_hash, "hash-of-  Alice ");
    EXPECT_EQ(c->totp_secret, "");
  }
  auto missing = UserCredentials(st(), "Bob");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrKind::not_found));
  EXPECT_EQ(missing.error().message(), "user Bob: not found");
}

TEST_F(UsersTest, CreationRefusals) {
  // Each row breaks one rule. The login with a NUL needs its length, 9 for "bob", the NUL and
  // "admin": built from the literal alone, the string would end at "bob" and be accepted. The byte
  // 0xff cannot occur in UTF-8.
  const struct {
    std::string login;
    std::string hash;
    Scope scope;
    std::string message;
  } cases[] = {
      {"   ", "h", Global(), "user: a login and a password are required"},
      {"bob", "", Global(), "user: a login and a password are required"},
      {"bob@example.com", "h", Global(), kNotEmail},
      {"bob\nadmin", "h", Global(), kControl},
      {std::string("bob\0admin", 9), "h", Global(), kControl},
      {"bob\tx", "h", Global(), kControl},
      {"bob\xff", "h", Global(), "user: login: must be valid UTF-8"},
      {"bob", "h", scope_of("site", {}), "user: scope site names nothing"},
      {"bob", "h", scope_of("team", {1}), "user: unknown scope kind \"team\""},
      {"bob", "h", scope_of("site", {12}),
       "scope site:12 (rw) names a site that does not exist: not found"},
  };
  for (const auto& c : cases) {
    User u;
    u.Login = c.login;
    u.Scope = c.scope;
    auto got = CreateUser(st(), Global(), u, c.hash, now_);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  User u;
  u.Login = "bob";
  // The login is a good one here, so it is the actor that is refused.
  auto ro = CreateUser(st(), read_only_global(), u, "h", now_);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message(), "read-only scope");
  // None of the refused calls left a row, not even those that failed on the scope.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM users"), 0);
}

TEST_F(UsersTest, ManagedAccountsAreViewersInsideTheCreatorsScope) {
  const std::int64_t h1 = insert("INSERT INTO hosts (name, created) VALUES ('h1', 1)");
  const std::int64_t h2 = insert("INSERT INTO hosts (name, created) VALUES ('h2', 1)");
  // Made by the global actor, so boss gets its full scope; the accounts below are made with that
  // scope and name boss as their creator.
  User boss = make("boss", scope_of("host", {h1}));
  const Scope actor = scope_of("host", {h1});

  User asked;
  asked.Login = "helper";
  asked.Scope = scope_of("host", {h1});
  // Neither the admin role nor the right to write is refused. Both are lowered without an error,
  // so a caller has to read the result to see what was granted.
  asked.Role = "admin";
  asked.CreatedBy = boss.ID;
  auto made = CreateUser(st(), actor, asked, "h", now_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Role, "viewer");
  EXPECT_FALSE(made->Scope.Write);
  EXPECT_EQ(made->Scope.Kind, "host");
  EXPECT_EQ(made->CreatedBy, boss.ID);

  // An actor that is not global must name a creator: with 0 even a fitting scope is forbidden.
  // Asking for a global scope gets the plain refusal, and a scope beyond host h1 gets the longer
  // text. That text shows "(ro)" although write was asked for, so the right is taken away before
  // the widths are compared.
  const struct {
    Scope scope;
    std::int64_t creator;
    std::string message;
  } refused[] = {
      {scope_of("host", {h1}), 0, "forbidden"},
      {Global(), boss.ID, "forbidden"},
      {scope_of("", {}), boss.ID, "forbidden"},
      {scope_of("host", {h2}), boss.ID,
       "user: scope host:" + std::to_string(h2) +
           " (ro) is wider than the creator's host:" + std::to_string(h1) + " (rw): forbidden"},
      {scope_of("host", {h1, h2}), boss.ID,
       "user: scope host:" + std::to_string(h1) + "," + std::to_string(h2) +
           " (ro) is wider than the creator's host:" + std::to_string(h1) + " (rw): forbidden"},
  };
  int i = 0;
  for (const auto& r : refused) {
    User u;
    // A login of its own for each case keeps a clash of names from being the cause of the refusal.
    u.Login = "x" + std::to_string(i++);
    u.Scope = r.scope;
    u.CreatedBy = r.creator;
    auto got = CreateUser(st(), actor, u, "h", now_);
    ASSERT_FALSE(got) << r.message;
    EXPECT_TRUE(got.error().is(base::ErrKind::forbidden)) << r.message;
    EXPECT_EQ(got.error().message(), r.message);
  }
  auto created = UsersCreatedBy(st(), boss.ID);
  ASSERT_TRUE(created);
  // Only helper is listed. boss was made without a creator, and the refused accounts were not
  // stored.
  ASSERT_EQ(created->size(), 1u);
  EXPECT_EQ((*created)[0].Login, "helper");
}

TEST_F(UsersTest, Renaming) {
  User alice = make("alice");
  User bob = make("bob");
  // The new login equals the old one apart from case and blanks, so the check for a taken login
  // must leave out the account being renamed.
  EXPECT_TRUE(RenameUser(st(), alice.ID, "  ALICE "));
  EXPECT_EQ(value<std::string>("SELECT login FROM users WHERE id = ?", alice.ID), "ALICE");

  // The clash is reported with the login as asked, "Alice", though "ALICE" is now stored. The
  // length 4 keeps the NUL at the end of the string. Id 999 comes with a free, valid login, so
  // only the id is at fault.
  const struct {
    std::int64_t id;
    std::string login;
    std::string message;
  } refused[] = {
      {bob.ID, "Alice",
       "user: the login \"Alice\" is already taken (logins are not "
       "case-sensitive)"},
      {bob.ID, " ", "user: a login cannot be empty"},
      {bob.ID, "b@x", kNotEmail},
      {bob.ID, "bob\nadmin", kControl},
      {bob.ID, std::string("bob\0", 4), kControl},
      {999, "carol", "user #999: not found"},
  };
  for (const auto& r : refused) {
    auto got = RenameUser(st(), r.id, r.login);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().message(), r.message);
  }
  // After five refusals the login of bob is unchanged.
  EXPECT_EQ(value<std::string>("SELECT login FROM users WHERE id = ?", bob.ID), "bob");
}

TEST_F(UsersTest, ReadingUnderScopes) {
  const std::int64_t h = insert("INSERT INTO hosts (name, created) VALUES ('h1', 1)");
  const std::int64_t c = customer("acme");
  User admin = make("admin");
  User boss = make("boss", scope_of("host", {h}));
  // Created under the scope of boss and in its name, so boss may read this account later.
  User helper = make("helper", scope_of("host", {h}, false), scope_of("host", {h}), boss.ID);

  // A global reader may read any account; others may read their own and those they created. helper
  // has the same host as boss but may not read its creator. An id that does not exist is reported
  // as not found even to a customer scope, so existence is checked before permission.
  const struct {
    Scope actor;
    std::int64_t actor_user;
    std::int64_t id;
    std::string error;  // empty: readable
  } cases[] = {
      {read_only_global(), 0, boss.ID, ""},
      {scope_of("host", {h}), boss.ID, boss.ID, ""},
      {scope_of("host", {h}), boss.ID, helper.ID, ""},
      {scope_of("host", {h}, false), helper.ID, boss.ID, "forbidden"},
      {scope_of("host", {h}), boss.ID, admin.ID, "forbidden"},
      {scope_of("customer", {c}), 0, boss.ID, "forbidden"},
      {scope_of("customer", {c}), 0, 999, "user #999: not found"},
      {Global(), 0, 999, "user #999: not found"},
  };
  for (const auto& k : cases) {
    auto got = UserByID(st(), k.actor, k.actor_user, k.id);
    if (k.error.empty()) {
      ASSERT_TRUE(got) << k.actor.String() << " " << k.id;
      EXPECT_EQ(got->ID, k.id);
    } else {
      ASSERT_FALSE(got) << k.actor.String() << " " << k.id;
      EXPECT_EQ(got.error().message(), k.error);
    }
  }

  auto everyone = Users(st(), read_only_global());
  ASSERT_TRUE(everyone);
  // The creation order and the alphabetical order of the logins are the same here, so the two
  // checks below do not tell which one the list follows.
  ASSERT_EQ(everyone->size(), 3u);
  EXPECT_EQ((*everyone)[0].Login, "admin");
  EXPECT_EQ((*everyone)[2].Login, "helper");
  auto refused = Users(st(), scope_of("host", {h}));
  // A narrower actor is refused outright; the list is not cut down to the accounts it may read.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrKind::forbidden));
}

TEST_F(UsersTest, ScopeChangesAndDisabling) {
  const std::int64_t s = site("shop.example");
  User u = make("u");

  // Scope and role are passed together and both replaced: a global writer becomes a viewer of one
  // site.
  EXPECT_TRUE(UpdateUserScope(st(), Global(), u.ID, scope_of("site", {s}, false), "viewer"));
  auto back = UserByID(st(), Global(), 0, u.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Scope.Kind, "site");
  EXPECT_EQ(back->Scope.Refs, std::vector<std::int64_t>{s});
  EXPECT_FALSE(back->Scope.Write);
  EXPECT_EQ(back->Role, "viewer");

  // The right to write is checked before the width: the site scope without it gets "read-only
  // scope", the one with it "forbidden". A scope that names nothing is reported here without the
  // "user: " that creation puts in front.
  const struct {
    Scope actor;
    std::int64_t id;
    Scope scope;
    std::string message;
  } refused[] = {
      {read_only_global(), u.ID, Global(), "read-only scope"},
      {scope_of("site", {s}), u.ID, Global(), "forbidden"},
      {scope_of("site", {s}, false), u.ID, Global(), "read-only scope"},
      {Global(), u.ID, scope_of("site", {}), "scope site names nothing"},
      {Global(), u.ID, scope_of("site", {404}),
       "scope site:404 (rw) names a site that does not exist: not found"},
      {Global(), 999, Global(), "user #999: not found"},
  };
  for (const auto& r : refused) {
    auto got = UpdateUserScope(st(), r.actor, r.id, r.scope, "admin");
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().message(), r.message);
  }

  ASSERT_TRUE(SetUserDisabled(st(), Global(), u.ID, true, now_));
  // The column holds the time of disabling in whole seconds, and 0 means enabled.
  EXPECT_EQ(value<std::int64_t>("SELECT disabled FROM users WHERE id = ?", u.ID),
            base::to_unix(now_));
  auto creds = UserCredentials(st(), "u");
  ASSERT_TRUE(creds);
  // The credentials of a disabled account can still be read, so a login has to check this flag
  // itself.
  EXPECT_TRUE(creds->user.Disabled);
  ASSERT_TRUE(SetUserDisabled(st(), Global(), u.ID, false, now_));
  EXPECT_EQ(value<std::int64_t>("SELECT disabled FROM users WHERE id = ?", u.ID), 0);

  auto missing = SetUserDisabled(st(), Global(), 999, true, now_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "user #999: not found");
  auto forbidden = SetUserDisabled(st(), scope_of("site", {s}), u.ID, true, now_);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "forbidden");
}

TEST_F(UsersTest, SmallWrites) {
  User u = make("u");
  ASSERT_TRUE(SetPassword(st(), u.ID, "new-hash"));
  ASSERT_TRUE(SetTOTP(st(), u.ID, "sealed-secret"));
  // The address is trimmed like a login, including the newline at its end.
  ASSERT_TRUE(SetEmail(st(), u.ID, "  u@example.com \n"));
  ASSERT_TRUE(SetPrefs(st(), u.ID, Prefs{{"theme", "dark"}, {"rows", 50}}));
  // Five seconds on, so the stored time cannot be mistaken for that of creation.
  ASSERT_TRUE(TouchLogin(st(), u.ID, now_ + 5s));

  auto c = UserCredentials(st(), "u");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->password_hash, "new-hash");
  EXPECT_EQ(c->totp_secret, "sealed-secret");
  EXPECT_TRUE(c->user.TOTP);
  EXPECT_EQ(c->user.Email, "u@example.com");
  EXPECT_EQ(c->user.Prefs.at("theme"), "dark");
  EXPECT_EQ(c->user.Prefs.at("rows"), 50);
  EXPECT_EQ(c->user.LastLogin, base::from_unix(base::to_unix(now_ + 5s)));

  ASSERT_TRUE(SetPrefs(st(), u.ID, Prefs{}));
  // No preferences are stored as an empty JSON object, not as empty text.
  EXPECT_EQ(value<std::string>("SELECT prefs FROM users WHERE id = ?", u.ID), "{}");
  // The TOTP flag follows the secret: an empty one turns it off again.
  ASSERT_TRUE(SetTOTP(st(), u.ID, ""));
  EXPECT_FALSE(UserCredentials(st(), "u")->user.TOTP);
  // Blanks, or nothing, clear the address.
  for (const char* none : {" \t", ""}) {
    // An address is set anew on each pass; otherwise the second pass would clear what is already
    // empty and prove nothing.
    ASSERT_TRUE(SetEmail(st(), u.ID, "u@example.com"));
    ASSERT_TRUE(SetEmail(st(), u.ID, none)) << "[" << none << "]";
    EXPECT_EQ(UserCredentials(st(), "u")->user.Email, "");
  }

  // Undecodable preferences read as none; unknown ids are no error.
  insert("UPDATE users SET prefs = 'not json' WHERE id = ?", u.ID);
  EXPECT_TRUE(UserCredentials(st(), "u")->user.Prefs.empty());
  EXPECT_TRUE(SetPassword(st(), 999, "x"));
  EXPECT_TRUE(TouchLogin(st(), 999, now_));
}

}  // namespace
}  // namespace kestrane::store::testing
