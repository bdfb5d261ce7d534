// The own-account routes: the signed-in person reads and changes their own account, saves
// their interface preferences and enrols or removes a second factor. They act only on the
// account behind the request; an API token has none.
#include <nlohmann/json.hpp>

#include "api/access.hpp"
#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "auth/limiter.hpp"
#include "auth/password.hpp"
#include "auth/totp.hpp"
#include "engine/engine.hpp"
#include "secrets/key.hpp"
#include "store/access/users.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kAccountDecl[] = {
    {"login", Type::string},
    {"password", Type::string},
    {"email", Type::string},
    {"current_password", Type::string},
};

constexpr Field kTOTPDecl[] = {
    {"secret", Type::string},
    {"code", Type::string},
    {"current_code", Type::string},
    {"current_password", Type::string},
};

constexpr Field kTOTPOffDecl[] = {
    {"current_code", Type::string},
    {"current_password", Type::string},
};

constexpr std::size_t kMaxPrefs = 64;
constexpr std::string_view kIssuer = "Kestrane";
constexpr std::string_view kCodeMismatch =
    "the code does not match the secret \xE2\x80\x94 try the app's current code";
constexpr std::string_view kNeedPassword =
    "current_password: the current password is needed to set a new one";
constexpr std::string_view kNeedFactor =
    "current_code: a code of the enrolled second factor (or current_password) is needed to "
    "change it";
constexpr std::string_view kWrongSecret = "the current password or code is wrong";
constexpr std::string_view kTooMany = "too many attempts; wait a minute";

// The account of the request, read as itself; a token (or an account gone since the session
// began) has none.
base::Result<store::User> ownAccount(const Server& srv, const Actor& a) {
  if (a.User != 0) {
    if (auto u = store::UserByID(srv.st(), a.Scope, a.User, a.User)) return u;
  }
  return base::fail(bad("no account for this session (a token has none)"));
}

// What a session offers as proof that the person holds the account's secrets, not only its
// cookie: the current password, or a current code of the enrolled second factor.
struct Proof {
  std::string password, code;
  bool empty() const { return password.empty() && code.empty(); }
};

// Whether the proof holds for the account. Each check counts toward the sign-in attempt limit
// of the caller's address, so a stolen session cannot guess faster than the sign-in page; a
// code that passes is spent as a sign-in spends one. Answers the refusal itself and returns
// false when the proof fails.
bool proven(const Server& srv, http::ResponseWriter& w, const http::Request& r,
            const store::User& u, const Proof& proof) {
  const base::Time t = srv.now();
  if (srv.Attempts != nullptr && !srv.Attempts->Allow(auth::limiterKey(r), t)) {
    srv.error(w, 429, kTooMany);
    return false;
  }
  auto creds = store::UserCredentials(srv.st(), u.Login);
  if (!creds) {
    srv.fail(w, creds.error());
    return false;
  }
  bool ok = false;
  if (creds->user.ID != u.ID) {
    // Another account took the login since the request began: nothing to check against.
  } else if (!proof.password.empty()) {
    ok = auth::VerifyPassword(creds->password_hash, proof.password);
  } else if (!creds->totp_secret.empty()) {
    std::optional<std::string> secret;
    if (!creds->totp_secret.starts_with(secrets::kSealedPrefix)) {
      secret = creds->totp_secret;
    } else if (const secrets::Key* key = srv.eng().Key(); key != nullptr) {
      if (auto opened = key->OpenText(creds->totp_secret)) secret = std::move(*opened);
    }
    if (secret) {
      ok = srv.Steps != nullptr
               ? auth::TOTPAccept(*srv.Steps, u.ID, *secret, proof.code, t).has_value()
               : auth::TOTPStep(*secret, proof.code, t).has_value();
    }
  }
  if (!ok) srv.error(w, 403, kWrongSecret);
  return ok;
}

}  // namespace

void Server::account(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  json(w, 200, JSON{{"user", store::to_json(*u)}});
}

void Server::updateAccount(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kAccountDecl);
  if (!body) return fail(w, body.error());
  std::string login, password, email;
  Proof proof;
  if (auto ok =
          decl::all({decl::take(*body, "login", login), decl::take(*body, "password", password),
                     decl::take(*body, "email", email),
                     decl::take(*body, "current_password", proof.password)});
      !ok) {
    return fail(w, ok.error());
  }
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  // Mend: a session alone could set a password and lock the owner out for good. The current
  // password is checked before anything changes, so a refused request changes nothing.
  if (!password.empty()) {
    if (proof.password.empty()) return fail(w, bad(std::string(kNeedPassword)));
    if (!proven(*this, w, r, *u, proof)) return;
  }
  std::string now_login = u->Login;
  if (!login.empty() && login != u->Login) {
    if (auto done = store::RenameUser(st_, u->ID, login); !done) return fail(w, done.error());
    audit(a, "user.rename", "user", u->ID, {{"from", u->Login}, {"to", login}});
    now_login = std::string(base::trim(login));
  }
  if (decl::value(*body, "email")) {
    if (auto done = store::SetEmail(st_, u->ID, email); !done) return fail(w, done.error());
  }
  const bool new_password = !password.empty();
  if (new_password) {
    if (auto ok = access::checkPassword(password); !ok) return fail(w, ok.error());
    auto hash = auth::HashPassword(password);
    if (!hash) return fail(w, hash.error());
    if (auto done = store::SetPassword(st_, u->ID, *hash); !done) return fail(w, done.error());
  }
  audit(a, "user.account", "user", u->ID, {{"login", now_login}, {"password", new_password}});
  auto after = ownAccount(*this, a);
  if (!after) return fail(w, after.error());
  json(w, 200, JSON{{"user", store::to_json(*after)}});
}

void Server::accountPrefs(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, {});
  if (!body) return fail(w, body.error());
  if (!body->is_object() && !body->is_null()) {
    return fail(w, bad(std::string("body: a JSON object is expected, not ") + body->type_name()));
  }
  // Counted before the account is read: the size rule holds for every caller alike.
  if (body->size() > kMaxPrefs) return fail(w, bad("too many preferences"));
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  store::Prefs prefs;
  if (body->is_object()) {
    for (const auto& [k, v] : body->items()) prefs.emplace(k, v);
  }
  if (auto done = store::SetPrefs(st_, u->ID, prefs); !done) return fail(w, done.error());
  json(w, 200, JSON{{"ok", true}});
}

void Server::accountTOTPBegin(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  // Only a candidate: nothing is kept until a code from the app confirms it.
  auto secret = auth::NewTOTPSecret();
  if (!secret) return fail(w, secret.error());
  json(w, 200, JSON{{"secret", *secret}, {"uri", auth::TOTPURI(*secret, u->Login, kIssuer)}});
}

void Server::accountTOTPConfirm(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kTOTPDecl);
  if (!body) return fail(w, body.error());
  std::string secret, code;
  Proof proof;
  if (auto ok = decl::all({decl::take(*body, "secret", secret), decl::take(*body, "code", code),
                           decl::take(*body, "current_code", proof.code),
                           decl::take(*body, "current_password", proof.password)});
      !ok) {
    return fail(w, ok.error());
  }
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  const base::Time t = now();
  // A mistyped code is an everyday event, answered without a log record.
  const auto step = secret.empty() ? std::nullopt : auth::TOTPStep(secret, code, t);
  if (!step) return error(w, 403, kCodeMismatch);
  // Mend: replacing an enrolled factor is as good as removing it, so it needs that factor too.
  if (u->TOTP) {
    if (proof.empty()) return fail(w, bad(std::string(kNeedFactor)));
    if (!proven(*this, w, r, *u, proof)) return;
  }
  const secrets::Key* key = eng_.Key();
  if (key == nullptr) return fail(w, base::Error::msg("no sealing key"));
  auto sealed = key->SealText(secret);
  if (!sealed) return fail(w, sealed.error());
  if (auto done = store::SetTOTP(st_, u->ID, *sealed); !done) return fail(w, done.error());
  // The code just typed is spent, as a sign-in spends one: within its window it cannot sign
  // in again. A later step recorded already stays.
  if (Steps != nullptr) (void)Steps->Claim(u->ID, *step, t);
  audit(a, "user.totp", "user", u->ID, {{"enabled", true}});
  json(w, 200, JSON{{"totp", true}});
}

void Server::accountTOTPDisable(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The body is optional: an account without a factor has nothing to prove.
  Proof proof;
  if (!r.body().empty()) {
    auto body = decode(r, kTOTPOffDecl);
    if (!body) return fail(w, body.error());
    if (auto ok = decl::all({decl::take(*body, "current_code", proof.code),
                             decl::take(*body, "current_password", proof.password)});
        !ok) {
      return fail(w, ok.error());
    }
  }
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  // Mend: a session alone could remove the factor; it takes a current code or the password.
  if (u->TOTP) {
    if (proof.empty()) return fail(w, bad(std::string(kNeedFactor)));
    if (!proven(*this, w, r, *u, proof)) return;
  }
  if (auto done = store::SetTOTP(st_, u->ID, ""); !done) return fail(w, done.error());
  audit(a, "user.totp", "user", u->ID, {{"enabled", false}});
  json(w, 200, JSON{{"totp", false}});
}

}  // namespace kestrane::api
