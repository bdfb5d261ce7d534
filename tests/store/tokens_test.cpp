// API tokens: the secret's form and digest, scopes within the creator's, authentication with
// expiry and last use, listing and revocation.
#include "store/tokens.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using namespace std::chrono_literals;

// Tokens are made by CreateToken, and the secret it returns is what the tests present to
// Authenticate; the table keeps only a digest of it, so a test must hold on to the CreatedToken.
// Scope rules are tried from actors of different width, and the listing, the revocation and the
// count are checked against the same set of tokens. Stored times are whole seconds, which is why
// expected values pass through to_unix and from_unix.
class TokensTest : public InventoryTest {
 protected:
  // By default no expiry is given. A failure is recorded and an empty CreatedToken returned,
  // because the ASSERT macros cannot be used in a function that returns a value.
  CreatedToken make(const Scope& actor, Scope scope, base::Time expires = {}) {
    Token t;
    t.Label = "ops";
    t.Scope = std::move(scope);
    t.Expires = expires;
    auto r = CreateToken(st(), actor, t, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CreatedToken{};
  }
};

TEST_F(TokensTest, SecretIsStoredOnlyAsItsDigest) {
  CreatedToken c = make(Global(), Global());
  // 46 is the 3 characters of "kt_" plus 43 of base64url without padding, the length that 32 bytes
  // take.
  ASSERT_EQ(c.secret.size(), 46u);
  EXPECT_TRUE(base::starts_with(c.secret, "kt_"));
  EXPECT_TRUE(platform::base64_url_raw_decode(c.secret.substr(3)).has_value());
  // The part kept in clear is 11 characters: "kt_" and the first 8 of the encoded part.
  EXPECT_EQ(c.token.Prefix, c.secret.substr(0, 11));
  EXPECT_EQ(c.token.Label, "ops");
  EXPECT_EQ(c.token.Created, base::from_unix(base::to_unix(now_)));
  EXPECT_EQ(c.token.Scope.Kind, "global");
  EXPECT_TRUE(c.token.Scope.Write);

  const std::string hash = value<std::string>("SELECT hash FROM tokens WHERE id = ?", c.token.ID);
  // The digest covers the whole secret with its "kt_", so a caller must not strip the prefix
  // before hashing.
  EXPECT_EQ(hash, platform::sha256_hex(c.secret));
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash, base::to_lower(hash));
  // The full secret is looked for in both text columns, so neither may hold it in clear.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM tokens WHERE hash = ? OR prefix = ?",
                                c.secret, c.secret),
            0);

  // Two secrets never coincide.
  EXPECT_NE(make(Global(), Global()).secret, c.secret);
}

TEST_F(TokensTest, AuthenticateAcceptsOnlyTheExactSecret) {
  CreatedToken c = make(Global(), Global());
  auto ok = Authenticate(st(), c.secret, now_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ID, c.token.ID);

  std::string changed = c.secret;
  // Choosing between two letters makes sure that the last character really changes, whatever it
  // was.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  // The two texts show where a secret was refused: "token: not found" comes from a well-formed
  // secret that matches no row, plain "not found" from a wrong form. The "Bearer " of a request
  // header counts as wrong form, so the caller has to remove it first.
  const struct {
    std::string presented;
    std::string message;
  } refused[] = {
      {changed, "token: not found"},
      {"kt_", "not found"},  // the prefix alone is refused before any read
      {"kt", "not found"},
      {"", "not found"},
      {"xx_" + c.secret.substr(3), "not found"},
      {"Bearer " + c.secret, "not found"},
  };
  for (const auto& r : refused) {
    auto got = Authenticate(st(), r.presented, now_);
    ASSERT_FALSE(got) << r.presented;
    EXPECT_TRUE(got.error().is(base::ErrKind::not_found)) << r.presented;
    EXPECT_EQ(got.error().message(), r.message) << r.presented;
  }
}

TEST_F(TokensTest, ExpiredAndRevokedTokensLookUnknown) {
  const base::Time expires = now_ + 1h;
  CreatedToken c = make(Global(), Global(), expires);
  EXPECT_TRUE(Authenticate(st(), c.secret, expires - 1s));
  // The expiry moment itself is already too late: one second before it the secret works, at
  // exactly that time it does not. Half a second past covers times that are not whole seconds.
  for (base::Time at : {expires, expires + 500ms, expires + 1s}) {
    auto got = Authenticate(st(), c.secret, at);
    ASSERT_FALSE(got);
    // The same text as for an unknown secret, so the holder cannot tell that the token once
    // existed.
    EXPECT_EQ(got.error().message(), "token: not found");
  }

  CreatedToken r = make(Global(), Global());
  ASSERT_TRUE(RevokeToken(st(), Global(), r.token.ID, now_));
  auto got = Authenticate(st(), r.secret, now_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "token: not found");
}

TEST_F(TokensTest, LastUseIsWrittenAtMostOnceAMinute) {
  CreatedToken c = make(Global(), Global());
  auto last_used = [&] {
    return value<std::int64_t>("SELECT last_used FROM tokens WHERE id = ?", c.token.ID);
  };
  // The stored time moves only when more than 60 seconds have passed since the last write, not
  // since the last use. The calls at 30 and 60 leave 0; 61 is written; 100 is only 39 after that
  // and changes nothing; 122 is again 61 later and is written.
  const struct {
    std::chrono::seconds after;
    std::chrono::seconds stored;
  } steps[] = {{0s, 0s}, {30s, 0s}, {60s, 0s}, {61s, 61s}, {100s, 61s}, {122s, 122s}};
  for (const auto& s : steps) {
    auto got = Authenticate(st(), c.secret, now_ + s.after);
    ASSERT_TRUE(got);
    EXPECT_EQ(last_used(), base::to_unix(now_ + s.stored)) << s.after.count();
    // The returned token carries the stored time even when this call wrote nothing, so LastUsed
    // can lag behind the real use.
    EXPECT_EQ(got->LastUsed, base::from_unix(last_used())) << s.after.count();
  }
}

TEST_F(TokensTest, ScopesMustLieWithinTheCreators) {
  const std::int64_t h = insert("INSERT INTO hosts (name, created) VALUES ('h1', 1)");
  const std::int64_t s4 = site("four.example");
  const std::int64_t s9 = site("nine.example");
  const std::int64_t s5 = site("five.example");
  const Scope actor = scopeOf("site", {s4, s9});

  // A part of the creator's sites, or all of them, is allowed, and the right to write may be given
  // up.
  EXPECT_TRUE(CreateToken(st(), actor, Token{.Scope = scopeOf("site", {s4}, false)}, now_));
  EXPECT_TRUE(CreateToken(st(), actor, Token{.Scope = scopeOf("site", {s4, s9})}, now_));

  // Only the refused scope differs between the cases, so its place is marked with %s and filled in
  // on a copy for each.
  const std::string wider =
      "token: scope %s is wider than the creator's site:" + std::to_string(s4) + "," +
      std::to_string(s9) + " (rw): forbidden";
  // Sharing one site is not enough: with s4 and s5 the whole scope is refused. The host row
  // exists, so its refusal is about width and not about a missing row. An empty kind counts as
  // global, as the shown text tells.
  const struct {
    Scope scope;
    std::string shown;
  } refused[] = {
      {scopeOf("site", {s5}), "site:" + std::to_string(s5) + " (rw)"},
      {scopeOf("site", {s4, s5}),
       "site:" + std::to_string(s4) + "," + std::to_string(s5) + " (rw)"},
      {scopeOf("host", {h}), "host:" + std::to_string(h) + " (rw)"},
      {Global(), "global (rw)"},
      {scopeOf("", {}), "global (rw)"},
  };
  for (const auto& r : refused) {
    auto got = CreateToken(st(), actor, Token{.Scope = r.scope}, now_);
    ASSERT_FALSE(got) << r.shown;
    EXPECT_TRUE(got.error().is(base::ErrKind::forbidden));
    std::string want = wider;
    want.replace(want.find("%s"), 2, r.shown);
    EXPECT_EQ(got.error().message(), want);
  }

  auto ro =
      CreateToken(st(), scopeOf("site", {s4}, false), Token{.Scope = scopeOf("site", {s4})}, now_);
  // The wanted scope is also wider, since it can write and the creator cannot, but the answer is
  // read_only: the creator's own right to write is checked first.
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().is(base::ErrKind::read_only));
}

TEST_F(TokensTest, InvalidOrMissingScopesWriteNothing) {
  // A scope that names nothing or has an unknown kind is invalid. One that is well formed but
  // points at a missing row is not_found, and its text has no "token: " in front.
  const struct {
    Scope scope;
    std::string message;
    base::ErrKind kind;
  } cases[] = {
      {scopeOf("host", {}), "token: scope host names nothing", base::ErrKind::invalid},
      {scopeOf("group", {1}), "token: unknown scope kind \"group\"", base::ErrKind::invalid},
      {scopeOf("customer", {77}),
       "scope customer:77 (rw) names a customer that does not exist: "
       "not found",
       base::ErrKind::not_found},
      {scopeOf("host", {42, 42}),
       "scope host:42,42 (rw) names a host that does not exist: "
       "not found",
       base::ErrKind::not_found},
  };
  for (const auto& c : cases) {
    auto got = CreateToken(st(), Global(), Token{.Scope = c.scope}, now_);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().is(c.kind)) << c.message;
  }
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM tokens"), 0);

  // Repeated ids of rows that exist are fine, archived rows count as existing.
  const std::int64_t h = insert("INSERT INTO hosts (name, created, archived) VALUES ('h', 1, 5)");
  // The check must not compare the number of ids with the number of rows found: {h, h} has two ids
  // and one row.
  EXPECT_TRUE(CreateToken(st(), Global(), Token{.Scope = scopeOf("host", {h, h})}, now_));
}

TEST_F(TokensTest, ListingFollowsTheActorsScopeAndRevocation) {
  const std::int64_t s4 = site("four.example");
  const std::int64_t s9 = site("nine.example");
  const std::int64_t s5 = site("five.example");
  const std::int64_t c = customer("acme");
  CreatedToken g = make(Global(), Global());
  CreatedToken a = make(Global(), scopeOf("site", {s4}, false));
  CreatedToken b = make(Global(), scopeOf("site", {s5}));
  CreatedToken d = make(Global(), scopeOf("customer", {c}));
  // An expiry in the past is accepted at creation, which gives the listings below an expired
  // token.
  CreatedToken e = make(Global(), scopeOf("site", {s4, s9}), now_ - 1h);  // already expired

  // The ids are compared as lists, so the order, here that of creation, is checked too.
  auto ids = [](const std::vector<Token>& ts) {
    std::vector<std::int64_t> out;
    for (const Token& t : ts) out.push_back(t.ID);
    return out;
  };
  auto all = Tokens(st(), readOnlyGlobal(), false);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{g.token.ID, a.token.ID, b.token.ID, d.token.ID,
                                                  e.token.ID}));
  auto mine = Tokens(st(), scopeOf("site", {s4, s9}, false), false);
  ASSERT_TRUE(mine);
  // The actor sees tokens whose scope lies within its own sites: a with s4, and e with s4 and s9.
  // That e may write while the actor may not does not hide it.
  EXPECT_EQ(ids(*mine), (std::vector<std::int64_t>{a.token.ID, e.token.ID}));

  // A narrower actor cannot revoke what it cannot see, and learns nothing about it.
  auto hidden = RevokeToken(st(), scopeOf("site", {s4}), b.token.ID, now_);
  ASSERT_FALSE(hidden);
  // The same form of text as for an id that does not exist.
  EXPECT_EQ(hidden.error().message(), "token #" + std::to_string(b.token.ID) + ": not found");
  auto missing = RevokeToken(st(), Global(), 999, now_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "token #999: not found");
  auto ro = RevokeToken(st(), readOnlyGlobal(), a.token.ID, now_);
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().is(base::ErrKind::read_only));

  ASSERT_TRUE(RevokeToken(st(), scopeOf("site", {s4}), a.token.ID, now_));
  // Revoking again an hour later succeeds but changes nothing; the column keeps the first time.
  ASSERT_TRUE(RevokeToken(st(), Global(), a.token.ID, now_ + 1h));
  EXPECT_EQ(value<std::int64_t>("SELECT revoked FROM tokens WHERE id = ?", a.token.ID),
            base::to_unix(now_));

  auto live = Tokens(st(), Global(), false);
  ASSERT_TRUE(live);
  // Only the revoked token has gone; e is expired and still listed.
  EXPECT_EQ(ids(*live),
            (std::vector<std::int64_t>{g.token.ID, b.token.ID, d.token.ID, e.token.ID}));
  auto with_revoked = Tokens(st(), Global(), true);
  ASSERT_TRUE(with_revoked);
  ASSERT_EQ(with_revoked->size(), 5u);
  // Index 1 is a, the second token made. Its scope can still be read after revocation.
  EXPECT_TRUE((*with_revoked)[1].Revoked);
  EXPECT_EQ((*with_revoked)[1].Scope.Refs, std::vector<std::int64_t>{s4});
  EXPECT_FALSE((*with_revoked)[1].Scope.Write);

  auto n = CountTokens(st());
  ASSERT_TRUE(n);
  // Five were made and one revoked; the expired one is counted.
  EXPECT_EQ(*n, 4);
}

}  // namespace
}  // namespace kestrane::store::testing
