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
constexpr std::string_view kWrongSecret = "the current password or code is wrong";

// The account of the request, read as itself; a token (or an account gone since the session
// began) has none.
base::Result<store::User> ownAccount(const Server& srv, const Actor& a) {
  if (a.User != 0) {
    if (auto u = store::UserByID(srv.st(), a.Scope, a.User, a.User)) return u;
  }
  return base::fail(bad("no account for this session (a token has none)"));
}

}  // namespace

namespace access {

ProofNeed ownChangeNeeds(const store::User& u, std::string_view login,
                         const std::optional<std::string>& email, bool new_password,
                         bool factor_off) {
  using K = ProofNeed::Kind;
  if (new_password) return {K::password, kNeedPassword};
  const bool renames = !login.empty() && login != u.Login;
  const bool readdresses = email && base::trim(*email) != u.Email;
  if (renames || readdresses) return {K::password, kNeedPasswordForReach};
  if (factor_off && u.TOTP) return {K::password_or_code, kNeedFactor};
  return {};
}

bool proveOwn(const Server& srv, http::ResponseWriter& w, const http::Request&,
              const store::User& u, const Proof& given, const ProofNeed& need) {
  using K = ProofNeed::Kind;
  if (need.kind == K::nothing) return true;
  Proof proof = given;
  // Where only the password will do, a code is not looked at.
  if (need.kind == K::password) proof.code.clear();
  if (proof.empty()) {
    srv.fail(w, bad(std::string(need.missing)));
    return false;
  }
  const base::Time t = srv.now();
  // Counted per account: a signed-in account's own proofs are its own guesses, and sign-ins
  // sent from its network by anybody must not spend them.
  if (srv.Attempts != nullptr) {
    if (const auto wait = srv.Attempts->Admit("account " + std::to_string(u.ID), t);
        wait != base::Duration::zero()) {
      srv.error(w, 429, "too many attempts; try again in " + auth::secondsText(wait));
      return false;
    }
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
    auto checked = auth::CheckPassword(creds->password_hash, proof.password);
    if (!checked) {
      failHash(srv, w, checked.error());
      return false;
    }
    ok = *checked;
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

}  // namespace access

void Server::account(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  json(w, 200, JSON{{"user", store::to_json(*u)}});
}

void Server::updateAccount(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kAccountDecl);
  if (!body) return fail(w, body.error());
  std::string login, password, email;
  access::Proof proof;
  if (auto ok =
          decl::all({decl::take(*body, "login", login), decl::take(*body, "password", password),
                     decl::take(*body, "email", email),
                     decl::take(*body, "current_password", proof.password)});
      !ok) {
    return fail(w, ok.error());
  }
  auto u = ownAccount(*this, a);
  if (!u) return fail(w, u.error());
  // A session alone must not change how the account is signed in to or recovered: a new
  // password, login or address would lock the owner out for good (a reset link goes to the
  // address). The proof is checked before anything changes, so a refused request changes
  // nothing.
  std::optional<std::string> new_email;
  if (decl::value(*body, "email")) new_email = email;
  if (!access::proveOwn(*this, w, r, *u, proof,
                        access::ownChangeNeeds(*u, login, new_email, !password.empty(), false))) {
    return;
  }
  // The new password's hash is made before anything changes, so that a busy service refuses
  // the whole request rather than half of it.
  const bool new_password = !password.empty();
  std::optional<std::string> hash;
  if (new_password) {
    if (auto ok = access::checkPassword(password); !ok) return fail(w, ok.error());
    hash = access::hashFor(*this, w, password);
    if (!hash) return;
  }
  std::string now_login = u->Login;
  if (!login.empty() && login != u->Login) {
    if (auto done = store::RenameUser(st_, u->ID, login); !done) return fail(w, done.error());
    audit(a, "user.rename", "user", u->ID, {{"from", u->Login}, {"to", login}});
    now_login = std::string(base::trim(login));
  }
  if (new_email) {
    if (auto done = store::SetEmail(st_, u->ID, *new_email); !done) return fail(w, done.error());
  }
  if (hash) {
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
  access::Proof proof;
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
  // A first factor takes the password: otherwise whoever holds the cookie enrols their own
  // authenticator. Replacing an enrolled factor is as good as removing it, so it takes that
  // factor's code or the password.
  using K = access::ProofNeed::Kind;
  const access::ProofNeed need = u->TOTP
                                     ? access::ProofNeed{K::password_or_code, access::kNeedFactor}
                                     : access::ProofNeed{K::password, access::kNeedPasswordToEnrol};
  if (!access::proveOwn(*this, w, r, *u, proof, need)) return;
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
  access::Proof proof;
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
  // A session alone cannot remove the factor; it takes a current code or the password.
  if (!access::proveOwn(*this, w, r, *u, proof,
                        access::ownChangeNeeds(*u, "", std::nullopt, false, true))) {
    return;
  }
  if (auto done = store::SetTOTP(st_, u->ID, ""); !done) return fail(w, done.error());
  audit(a, "user.totp", "user", u->ID, {{"enabled", false}});
  json(w, 200, JSON{{"totp", false}});
}

}  // namespace kestrane::api
