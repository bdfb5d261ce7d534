// The API token routes: list, mint (the secret is answered once and never kept) and revoke.
#include "store/access/tokens.hpp"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/access.hpp"
#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "base/number.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kTokenDecl[] = {
    {"label", Type::string},    {"scope", Type::string}, {"hosts", Type::array},
    {"customers", Type::array}, {"sites", Type::array},  {"write", Type::boolean},
    {"expires", Type::string},
};

// The expiry `expires` names: an RFC 3339 instant, else a signed duration from now (a negative
// one has already passed); 400 "expires: RFC 3339 or a duration" for anything else, an
// instant beyond the clock included.
base::Result<base::Time> expiryOf(std::string_view text, base::Time now) {
  std::optional<base::Time> at = base::parse_rfc3339(text);
  if (!at) {
    if (auto d = base::parse_duration(text)) at = base::add_span(now, *d);
  }
  if (!at) return base::fail(bad("expires: RFC 3339 or a duration"));
  // Expiries are kept in whole seconds and 0 means never: an instant in the epoch's first
  // second has passed all the same, so it is kept one second earlier.
  if (base::to_unix(*at) == 0) at = base::from_unix(-1);
  return *at;
}

}  // namespace

void Server::tokens(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto list_of = store::Tokens(st_, a.Scope, queryBool(r, "revoked"));
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"tokens", jsonList(*list_of)}});
}

void Server::createToken(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kTokenDecl);
  if (!body) return fail(w, body.error());
  store::Token t;
  std::string expires;
  if (auto ok =
          decl::all({decl::take(*body, "label", t.Label), decl::take(*body, "expires", expires),
                     checkName("label", t.Label, false)});
      !ok) {
    return fail(w, ok.error());
  }
  auto fields = access::readScopeFields(*body);
  if (!fields) return fail(w, fields.error());
  // Customer refs are left to the store, which tells a missing customer from one outside the
  // actor's scope.
  auto scope = access::lookupScope(st_, a.Scope, *fields, fields->write.value_or(false), false);
  if (!scope) return fail(w, scope.error());
  t.Scope = std::move(*scope);
  const base::Time at = now();
  if (!expires.empty()) {
    auto when = expiryOf(expires, at);
    if (!when) return fail(w, when.error());
    t.Expires = *when;
  }
  auto made = store::CreateToken(st_, a.Scope, t, at);
  if (!made) return fail(w, made.error());
  audit(a, "token.create", "token", made->token.ID,
        {{"label", made->token.Label}, {"scope", made->token.Scope.String()}});
  json(w, 201, JSON{{"token", store::to_json(made->token)}, {"secret", made->secret}});
}

void Server::revokeToken(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  if (auto done = store::RevokeToken(st_, a.Scope, id, now()); !done) {
    return fail(w, done.error());
  }
  audit(a, "token.revoke", "token", id, nullptr);
  json(w, 200, JSON{{"ok", true}});
}

}  // namespace kestrane::api
