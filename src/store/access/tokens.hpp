// API tokens: the credentials of scripts, the command-line client and the JSON API, rows of
// the main file's `tokens`.
//
// A token's secret is "kt_" followed by the unpadded URL-safe base64 of 32 random bytes (46
// characters). The service never keeps it: the row holds only its digest (the lower-case hex
// SHA-256 of the whole secret), by which a presented token is found, and its first 11
// characters as the shown prefix. A token carries a scope, an optional owner and expiry, the
// time of its last use and a revocation time; rows are never deleted and revocation is final.
//
// Every change is one transaction of the main file's serialised write; reads run on the pool.
// All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// A `tokens` row as the program sees it; the secret and the digest are not part of it.
struct Token {
  std::int64_t ID = 0;
  std::string Prefix;  // the secret's first 11 characters
  std::string Label;
  std::int64_t OwnerUser = 0;  // the console user owning the token, 0 = none
  store::Scope Scope;
  base::Time Created{};
  base::Time Expires{};   // zero = never
  base::Time LastUsed{};  // zero = never
  bool Revoked = false;
};

// A fresh secret with its digest and shown prefix.
struct Secret {
  std::string text;    // "kt_…", 46 characters; shown once, never stored
  std::string digest;  // hashToken(text)
  std::string prefix;  // text's first 11 characters
};

// A stored token and its secret, as creation answers them.
struct CreatedToken {
  Token token;
  std::string secret;
};

inline constexpr std::string_view kTokenPrefix = "kt_";

// 32 bytes from the secure random source made into a secret; fails only when the source does.
base::Result<Secret> newSecret();
// The lower-case hex SHA-256 of the whole text: 64 characters.
std::string hashToken(std::string_view text);

// Whether `inner` lies within `outer`: a global outer holds every scope; otherwise inner is
// not global, has outer's kind and names only ids of outer. Write flags are not compared.
bool scopeWithin(const Scope& inner, const Scope& outer);

// Every id of a host, site or customer scope names an existing row (archived ones count);
// "scope <s> names a <host|site|customer> that does not exist: not found". A global scope is
// not checked.
base::Result<void> scopeRefsExistTx(platform::sqlite::Tx& tx, const Scope& scope);

// The columns scanToken reads, in its order, for "SELECT <columns> FROM tokens".
std::string tokenColumns();
Token scanToken(const platform::sqlite::Row& r);

// Makes a token from t.Label, t.OwnerUser, t.Scope and t.Expires, created at now, and answers
// it with its secret. Errors: read-only scope; "token: <validation>"; "token: scope <s> is
// wider than the creator's <s>: forbidden"; "scope <s> names a <record> that does not exist:
// not found"; "token: <random source failure>".
base::Result<CreatedToken> CreateToken(Store& s, const Scope& actor, Token t, base::Time now);

// The token a presented secret belongs to, while it is neither revoked nor expired (an expiry
// equal to now has passed). Unknown, malformed, expired and revoked tokens are all not found.
// Records the use at most once a minute (a failure of that write is ignored).
base::Result<Token> Authenticate(Store& s, std::string_view presented, base::Time now);

// Tokens in id order: revoked ones only with `all`. A non-global actor sees only tokens whose
// scope lies within its own.
base::Result<std::vector<Token>> Tokens(Store& s, const Scope& actor, bool all);

// Revokes a token at now; revoking again keeps the first time. "token #<id>: not found" for a
// missing token and for one outside a non-global actor's scope.
base::Result<void> RevokeToken(Store& s, const Scope& actor, std::int64_t id, base::Time now);

// The number of tokens not revoked, expired ones included.
base::Result<std::int64_t> CountTokens(Store& s);

}  // namespace kestrane::store
