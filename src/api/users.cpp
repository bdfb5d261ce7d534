// The account administration routes: list, create and change console accounts. A global actor
// manages every account; a non-global writing account manages the accounts it created
// ("managed" accounts: read-only viewers inside its own scope), and nobody else sees those.
#include "store/access/users.hpp"

#include <nlohmann/json.hpp>

#include "api/access.hpp"
#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "auth/password.hpp"
#include "base/text.hpp"
#include "store/access/tokens.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kUserDecl[] = {
    {"login", Type::string}, {"password", Type::string}, {"email", Type::string},
    {"scope", Type::string}, {"hosts", Type::array},     {"customers", Type::array},
    {"sites", Type::array},  {"write", Type::boolean},   {"role", Type::string},
};

constexpr Field kUserUpdateDecl[] = {
    {"login", Type::string},        {"email", Type::string},    {"scope", Type::string},
    {"hosts", Type::array},         {"customers", Type::array}, {"sites", Type::array},
    {"write", Type::boolean},       {"role", Type::string},     {"disabled", Type::boolean},
    {"password", Type::string},     {"totp", Type::boolean},    {"current_password", Type::string},
    {"current_code", Type::string},
};

constexpr std::string_view kManagedViewer = "a managed account is a viewer on your own tree";

struct UserUpdate {
  std::string login, scope, role, password;
  std::optional<std::string> email;
  std::optional<bool> disabled, totp;
  access::Proof proof;  // read only for the actor's own account
};

base::Result<UserUpdate> readUpdate(const nlohmann::json& body) {
  UserUpdate u;
  std::string email;
  bool disabled = false, totp = false;
  if (auto ok = decl::all(
          {decl::take(body, "login", u.login), decl::take(body, "scope", u.scope),
           decl::take(body, "role", u.role), decl::take(body, "password", u.password),
           decl::take(body, "email", email), decl::take(body, "disabled", disabled),
           decl::take(body, "totp", totp), decl::take(body, "current_password", u.proof.password),
           decl::take(body, "current_code", u.proof.code)});
      !ok) {
    return base::fail(ok.error());
  }
  if (decl::value(body, "email")) u.email = email;
  if (decl::value(body, "disabled")) u.disabled = disabled;
  if (decl::value(body, "totp")) u.totp = totp;
  return u;
}

}  // namespace

// A login held for the length of one account's creation; false when another creation holds it.
class loginHold {
 public:
  loginHold(Server& srv, std::string_view login)
      : srv_(srv), login_(base::to_lower(base::trim(login))) {
    std::lock_guard lock(srv_.loginsMu_);
    held_ = srv_.loginsMaking_.insert(login_).second;
  }
  ~loginHold() {
    if (!held_) return;
    std::lock_guard lock(srv_.loginsMu_);
    srv_.loginsMaking_.erase(login_);
  }
  loginHold(const loginHold&) = delete;
  loginHold& operator=(const loginHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Server& srv_;
  std::string login_;
  bool held_ = false;
};

base::Result<store::Scope> Server::scopeOf(const Actor& a, std::string_view kind,
                                           const std::vector<std::string>& hosts,
                                           const std::vector<std::int64_t>& customers,
                                           const std::vector<std::string>& sites,
                                           bool write) const {
  access::ScopeFields f{std::string(kind), hosts, customers, sites, write};
  auto sc = access::lookupScope(st_, a.Scope, f, write, true);
  if (!sc) return sc;
  if (auto v = sc->Validate(); !v) return base::fail(v.error());
  return sc;
}

void Server::users(http::ResponseWriter& w, http::Request&, const Actor& a) {
  if (a.Scope.IsGlobal()) {
    auto all = store::Users(st_, a.Scope);
    if (!all) return fail(w, all.error());
    return json(w, 200, JSON{{"users", jsonList(*all)}});
  }
  if (a.User == 0) return fail(w, base::Error::Forbidden());
  auto mine = store::UsersCreatedBy(st_, a.User);
  if (!mine) return fail(w, mine.error());
  json(w, 200, JSON{{"users", jsonList(*mine)}, {"managed", true}});
}

void Server::createUser(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kUserDecl);
  if (!body) return fail(w, body.error());
  store::User u;
  std::string password;
  if (auto ok =
          decl::all({decl::take(*body, "login", u.Login), decl::take(*body, "password", password),
                     decl::take(*body, "email", u.Email), decl::take(*body, "role", u.Role)});
      !ok) {
    return fail(w, ok.error());
  }
  auto fields = access::readScopeFields(*body);
  if (!fields) return fail(w, fields.error());
  if (auto ok = access::checkPassword(password); !ok) return fail(w, ok.error());
  bool write = fields->write.value_or(false);
  if (!a.Scope.IsGlobal()) {
    if (a.User == 0 || !a.Scope.Write) return fail(w, base::Error::Forbidden());
    if (fields->kind.empty() || fields->kind == store::kScopeGlobal) {
      return fail(w, bad("scope: an owner, hosts or sites of yours"));
    }
    write = false;
    u.Role = "viewer";
    u.CreatedBy = a.User;
  }
  auto scope = scopeOf(a, fields->kind, fields->hosts, fields->customers, fields->sites, write);
  if (!scope) return fail(w, scope.error());
  u.Scope = std::move(*scope);
  // Everything that needs no hash is refused before one is paid for: a login taken, or being
  // taken by a creation under way, among them.
  if (auto ok = store::CheckNewUser(st_, a.Scope, u); !ok) return fail(w, ok.error());
  loginHold hold(*this, u.Login);
  if (!hold) {
    return fail(w, base::Error::Conflict().wrap("user " + std::string(base::trim(u.Login))));
  }
  auto hash = access::hashFor(*this, w, password);
  if (!hash) return;
  auto made = store::CreateUser(st_, a.Scope, u, *hash, now());
  if (!made) return fail(w, made.error());
  audit(a, "user.create", "user", made->ID,
        {{"login", made->Login}, {"scope", made->Scope.String()}});
  json(w, 201, JSON{{"user", store::to_json(*made)}});
}

void Server::updateUser(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kUserUpdateDecl);
  if (!body) return fail(w, body.error());
  auto up = readUpdate(*body);
  if (!up) return fail(w, up.error());
  auto fields = access::readScopeFields(*body);
  if (!fields) return fail(w, fields.error());
  const std::int64_t id = queryID(r);

  // Who may change the account, and under which scope the store is asked.
  store::Scope as = a.Scope;
  const bool managed = !a.Scope.IsGlobal();
  if (managed) {
    // Someone else's account, or none at all, looks the same: absent.
    auto target = store::UserByID(st_, store::Global(), 0, id);
    if (!target || a.User == 0 || !a.Scope.Write || target->CreatedBy != a.User) {
      return fail(w, base::Error::NotFound());
    }
    if (up->scope == store::kScopeGlobal || up->role == "admin" || up->role == "editor") {
      return fail(w, bad(std::string(kManagedViewer)));
    }
    up->role = "viewer";
    as = store::Global();
  }

  auto current = store::UserByID(st_, as, a.User, id);
  if (!current) return fail(w, current.error());
  const std::string login = current->Login;
  // One's own account asks here the proof it asks on its own routes: an administrator's
  // session alone does not change its own login, address, password or second factor.
  if (a.User != 0 && id == a.User) {
    const bool factor_off = up->totp && !*up->totp;
    if (!access::proveOwn(*this, w, r, *current, up->proof,
                          access::ownChangeNeeds(*current, up->login, up->email,
                                                 !up->password.empty(), factor_off))) {
      return;
    }
  }

  // The new password's hash is made before anything changes, so that a busy service refuses
  // the whole request rather than half of it.
  std::optional<std::string> hash;
  if (!up->password.empty()) {
    if (auto ok = access::checkPassword(up->password); !ok) return fail(w, ok.error());
    hash = access::hashFor(*this, w, up->password);
    if (!hash) return;
  }

  if (!up->login.empty() && up->login != current->Login) {
    if (auto done = store::RenameUser(st_, id, up->login); !done) return fail(w, done.error());
    audit(a, "user.rename", "user", id, {{"from", current->Login}, {"to", up->login}});
  }
  if (up->email) {
    if (auto done = store::SetEmail(st_, id, *up->email); !done) return fail(w, done.error());
  }
  if (!up->scope.empty()) {
    const bool write = managed ? false : fields->write.value_or(current->Scope.Write);
    auto scope = scopeOf(a, up->scope, fields->hosts, fields->customers, fields->sites, write);
    if (!scope) return fail(w, scope.error());
    // The store is asked with the unrestricted scope on a creator's behalf, so the rule that
    // keeps a managed account inside its creator's reach is applied here, as at creation.
    if (managed && !store::scopeWithin(*scope, a.Scope)) {
      return fail(
          w, base::Error::Forbidden().wrap("user: scope " + scope->String() +
                                           " is wider than the creator's " + a.Scope.String()));
    }
    const std::string role = up->role.empty() ? current->Role : up->role;
    if (auto done = store::UpdateUserScope(st_, as, id, *scope, role); !done) {
      return fail(w, done.error());
    }
  }
  if (up->disabled) {
    if (auto done = store::SetUserDisabled(st_, as, id, *up->disabled, now()); !done) {
      return fail(w, done.error());
    }
  }
  if (hash) {
    if (auto done = store::SetPassword(st_, id, *hash); !done) return fail(w, done.error());
  }
  if (up->totp && !*up->totp) {
    if (auto done = store::SetTOTP(st_, id, ""); !done) return fail(w, done.error());
    audit(a, "user.totp_off", "user", id, {{"login", login}});
  }
  audit(a, "user.update", "user", id, {{"login", login}});
  auto after = store::UserByID(st_, as, a.User, id);
  if (!after) return fail(w, after.error());
  json(w, 200, JSON{{"user", store::to_json(*after)}});
}

}  // namespace kestrane::api
