/*
 * Issues API tokens, recognises them when presented, and lists, counts and revokes them. A new
 * secret leaves through CreateToken's answer while its digest goes into the row; Authenticate
 * hashes the presented text the same way and finds the row by that digest. One containment test,
 * scopeWithin, decides what a limited actor may create, see and revoke. Rows are read through a
 * single column table, so each query that fills a Token must select tokenColumns().
 */
#include "store/access/tokens.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "store/frame/bounds.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;

// Uses closer together than this are not recorded, so a busy token costs one write a minute.
constexpr std::int64_t kLastUseGranularity = 60;

std::string select_tokens() { return "SELECT " + tokenColumns() + " FROM tokens"; }

// Whatever Kind text a global scope carries, the column gets the one constant, so stored rows are
// uniform.
std::string stored_kind(const Scope& sc) {
  return sc.IsGlobal() ? std::string(kScopeGlobal) : sc.Kind;
}

// The table holding the rows a scope kind names, and the record's singular name.
struct ScopeTable {
  std::string_view table;
  std::string_view record;
};

// Turns a kind into constant table names, which is what lets scopeRefsExistTx join the name into
// its SQL. On false, out is left untouched.
bool scope_table(std::string_view kind, ScopeTable* out) {
  if (kind == kScopeHost) {
    *out = {"hosts", "host"};
  } else if (kind == kScopeSite) {
    *out = {"sites", "site"};
  } else if (kind == kScopeCustomer) {
    *out = {"customers", "customer"};
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Drives both the select list and the reader, so a column added here reaches both. Three columns
// fill parts of the one Scope member. The digest is left out, so no Token carries it.
constexpr auto kTokenKit =
    kit::table(kit::col<&Token::ID>("id"), kit::col<&Token::Prefix>("prefix"),
               kit::col<&Token::Label>("label"), kit::col<&Token::OwnerUser>("owner_user"),
               kit::col<&Token::Scope, &Scope::Kind>("scope_kind"),
               kit::col<&Token::Scope, &Scope::Refs>("scope_ref", kit::json_ints{}),
               kit::col<&Token::Scope, &Scope::Write>("mode", kit::write_mode{}),
               kit::col<&Token::Created>("created", kit::unix_seconds{}),
               kit::col<&Token::Expires>("expires", kit::unix_seconds{}),
               kit::col<&Token::LastUsed>("last_used", kit::unix_seconds{}),
               kit::col<&Token::Revoked>("revoked"));

std::string tokenColumns() { return kTokenKit.list(); }

Token scanToken(const Row& r) { return kTokenKit.read(r); }

std::string hashToken(std::string_view text) { return platform::sha256_hex(text); }

Result<Secret> newSecret() {
  auto raw = platform::random_bytes(32);
  if (!raw) return base::fail(raw.error());
  Secret s;
  // The digest covers the whole text, "kt_" included, because Authenticate hashes what it is given
  // without stripping anything. The shown prefix is "kt_" plus 8 base64 characters, which reveals
  // 48 of the 256 random bits.
  s.text = std::string(kTokenPrefix) + platform::base64_url_raw(*raw);
  s.digest = hashToken(s.text);
  s.prefix = s.text.substr(0, 11);
  return s;
}

// With an outer scope of sites 3 and 5, an inner one of site 5 passes and one of sites 5 and 7
// does not. Different kinds never match: no look-up is made of which sites belong to a host or
// customer.
bool scopeWithin(const Scope& inner, const Scope& outer) {
  if (outer.IsGlobal()) return true;
  if (inner.IsGlobal() || inner.Kind != outer.Kind) return false;
  return std::all_of(inner.Refs.begin(), inner.Refs.end(), [&](std::int64_t id) {
    return std::find(outer.Refs.begin(), outer.Refs.end(), id) != outer.Refs.end();
  });
}

Result<void> scopeRefsExistTx(Tx& tx, const Scope& scope) {
  if (scope.IsGlobal()) return base::ok();
  ScopeTable t;
  if (!scope_table(scope.Kind, &t)) {
    return base::fail(base::ErrKind::invalid, "unknown scope kind " + base::quote(scope.Kind));
  }
  // Repeated ids must count once, as IN matches each row once: refs 4, 4, 9 give two distinct ids
  // and two rows, where comparing with the list's length of three would refuse a valid scope.
  const std::set<std::int64_t> distinct(scope.Refs.begin(), scope.Refs.end());
  // The table name comes from the fixed list above, never from the caller.
  auto n = tx.query("SELECT count(*) FROM " + std::string(t.table) +
                        " WHERE id IN (SELECT value FROM json_each(?))",
                    scope.refsJSON())
               .one<std::int64_t>();
  if (!n) return base::fail(n.error());
  if (*n != static_cast<std::int64_t>(distinct.size())) {
    return base::fail(Error::NotFound().wrap("scope " + scope.String() + " names a " +
                                             std::string(t.record) + " that does not exist"));
  }
  return base::ok();
}

Result<CreatedToken> CreateToken(Store& s, const Scope& actor, Token t, base::Time now) {
  // scopeWithin ignores write flags, so this check is what keeps a read-only actor from making a
  // token that can write.
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  if (auto v = t.Scope.Validate(); !v) return base::fail(v.error().wrap("token"));
  if (!scopeWithin(t.Scope, actor)) {
    return base::fail(Error::Forbidden().wrap("token: scope " + t.Scope.String() +
                                              " is wider than the creator's " + actor.String()));
  }
  auto secret = newSecret();
  if (!secret) return base::fail(secret.error().wrap("token"));

  // The existence check, the bound, the insert and the read-back share one serialised write, so no
  // named row can vanish in between and two creators cannot both take the last free place.
  auto stored = s.main().write([&](Tx& tx) -> Result<Token> {
    if (auto e = scopeRefsExistTx(tx, t.Scope); !e) return base::fail(e.error());
    // A limited actor's tokens all lie inside its scope: the live ones there are bounded, so
    // that no account can mint without end. The operators' are not counted.
    if (!actor.IsGlobal()) {
      // The NOT EXISTS clause is scopeWithin in SQL: a token counts when none of its ids is
      // missing from the actor's. For an actor on sites 3 and 5, a token on site 3 counts and one
      // on sites 3 and 8 does not. Expired tokens free their place.
      auto room = underBound(
          tx, kMaxOwnTokens, "token", "live tokens within a limited scope",
          "SELECT count(*) FROM tokens WHERE revoked = 0 AND (expires = 0 OR expires > ?) AND "
          "scope_kind = ? AND NOT EXISTS (SELECT 1 FROM json_each(scope_ref) WHERE value NOT IN "
          "(SELECT value FROM json_each(?)))",
          base::to_unix(now), stored_kind(actor), actor.refsJSON());
      if (!room) return base::fail(room.error());
    }
    auto ins = tx.exec(
        "INSERT INTO tokens (hash, prefix, label, owner_user, scope_kind, scope_ref, mode, "
        "created, expires) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        secret->digest, secret->prefix, t.Label, t.OwnerUser, stored_kind(t.Scope),
        t.Scope.refsJSON(), t.Scope.Write ? "rw" : "ro", base::to_unix(now),
        base::to_unix(t.Expires));
    if (!ins) return failAs("token", ins);
    // Reading the row back supplies the new id and the values as stored, such as times in whole
    // seconds.
    return mapErr("token",
                  tx.query(select_tokens() + " WHERE id = ?", ins->last_id).one(scanToken));
  });
  if (!stored) return base::fail(stored.error());
  return CreatedToken{std::move(*stored), std::move(secret->text)};
}

Result<Token> Authenticate(Store& s, std::string_view presented, base::Time now) {
  // The prefix alone names no token: refused like any unknown text, before the database.
  if (presented.size() <= kTokenPrefix.size() || !base::starts_with(presented, kTokenPrefix)) {
    return base::fail(Error::NotFound());
  }
  auto t = mapErr("token", s.main()
                               .db()
                               .query(select_tokens() + " WHERE hash = ?", hashToken(presented))
                               .one(scanToken));
  if (!t) return t;
  const std::int64_t at = base::to_unix(now);
  // Zero means no expiry and must be tested first, or every such token would count as expired.
  // With now at 1000, an expiry of 1000 is refused and 1001 is accepted.
  const std::int64_t expires = base::to_unix(t->Expires);
  // An expired or revoked token must look exactly like an unknown one.
  if (t->Revoked || (expires != 0 && expires <= at)) {
    return base::fail(Error::NotFound().wrap("token"));
  }
  // With the last use at 1000, a use at 1060 writes nothing and one at 1061 does. If the clock
  // steps back, the difference is negative and the stored time stays.
  if (at - base::to_unix(t->LastUsed) > kLastUseGranularity) {
    const std::int64_t id = t->ID;
    // The use itself is valid; a failure to note it only leaves last_used older.
    auto up = s.main().writeOne("UPDATE tokens SET last_used = ? WHERE id = ?", at, id);
    if (!up) logDropped(s, "last use of " + named("token", id), up.error());
    t->LastUsed = base::from_unix(at);
  }
  return t;
}

Result<std::vector<Token>> Tokens(Store& s, const Scope& actor, bool all) {
  std::string q = select_tokens();
  if (!all) q += " WHERE revoked = 0";
  q += " ORDER BY id";
  auto rows = mapErr("tokens", s.main().db().query(q).all(scanToken));
  if (!rows || actor.IsGlobal()) return rows;
  // A token naming even one id outside the actor's scope is hidden whole. Erasing keeps the id
  // order.
  std::erase_if(*rows, [&](const Token& t) { return !scopeWithin(t.Scope, actor); });
  return rows;
}

Result<void> RevokeToken(Store& s, const Scope& actor, std::int64_t id, base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  const std::string what = named("token", id);
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto t = tx.query(select_tokens() + " WHERE id = ?", id).one(scanToken);
    if (!t) return failAs(what, t);
    // Answers as for a missing row, so a limited actor cannot probe which ids exist.
    if (!actor.IsGlobal() && !scopeWithin(t->Scope, actor)) {
      return base::fail(Error::NotFound().wrap(what));
    }
    // A token revoked at 900 and again at 1000 keeps 900: the second update matches no row and
    // still succeeds.
    auto up = tx.exec("UPDATE tokens SET revoked = ? WHERE id = ? AND revoked = 0",
                      base::to_unix(now), id);
    if (!up) return failAs(what, up);
    return base::ok();
  });
}

Result<std::int64_t> CountTokens(Store& s) {
  // Unlike the bound in CreateToken, this count ignores expiry.
  return s.main().db().query("SELECT count(*) FROM tokens WHERE revoked = 0").one<std::int64_t>();
}

}  // namespace kestrane::store
