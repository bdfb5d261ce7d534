// Sign-in with a password and, for accounts that have one, a one-time code; one-time sign-in
// links; sign-out; and the refusal of cross-site posts.
//
// Nothing here logs a cookie, an anti-forgery token, a pending token or a code.
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/password.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "platform/crypto/crypto.hpp"
#include "secrets/key.hpp"
#include "store/access/audit.hpp"
#include "store/frame/store.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTooMany = "Too many attempts; wait a minute.";
constexpr std::string_view kWrongPassword = "Wrong login or password.";
constexpr std::string_view kTooLong = "That took too long — sign in again.";
constexpr std::string_view kWrongCode = "Wrong code.";
constexpr std::string_view kSpentLink = "This sign-in link is spent or expired.";
constexpr auto kPendingLife = 5min;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<std::string> randomToken() {
  auto bytes = platform::random_bytes(18);
  if (!bytes) return std::unexpected(bytes.error());
  return platform::base64_url_raw(*bytes);
}

// Mend: a "next" such as "//evil.test" or "/\evil.test" is read by browsers as another host,
// so only a plain path on this site is followed.
std::string safeNext(std::string_view next) {
  if (!next.starts_with('/') || next.starts_with("//") || next.starts_with("/\\")) return "/";
  for (char c : next) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7f) return "/";
  }
  return std::string(next);
}

std::string urlAuthority(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return lower(url);
}

// Hardening: a form on another site can post to ours with the visitor's cookie (and sign the
// visitor in to an account of the attacker's). Browsers say where a request comes from in
// Sec-Fetch-Site; older ones only in Origin, which must then name this host or the public one.
bool UI::crossSite(const http::Request& r) const {
  if (r.headers().has("Sec-Fetch-Site")) {
    const std::string_view site = r.header("Sec-Fetch-Site");
    return site != "same-origin" && site != "none";
  }
  if (!r.headers().has("Origin")) return false;
  const std::string origin = urlAuthority(r.header("Origin"));
  if (origin.empty()) return true;
  if (origin == lower(r.host())) return false;
  return publicHost_.empty() || origin != publicHost_;
}

void UI::loginForm(http::ResponseWriter& w, const http::Request& r, std::string flash, json data) {
  page p;
  p.Title = "Sign in";
  p.Flash = std::move(flash);
  p.Data = std::move(data);
  render(w, r, "login", std::move(p));
}

void UI::loginPage(http::ResponseWriter& w, http::Request& r) {
  const std::string as = r.query_value("as");
  if (!as.empty()) {
    if (signinAs(w, r, as)) return http::redirect(w, r.method(), "/", 302);
    return loginForm(w, r, std::string(kSpentLink), json());
  }
  if (sessions_.Get(r, now())) return http::redirect(w, r.method(), "/", 302);
  const auto users = store::Users(st_, store::Global());
  loginForm(w, r, "", json{{"next", r.query_value("next")}, {"nousers", !users || users->empty()}});
}

void UI::login(http::ResponseWriter& w, http::Request& r) {
  const base::Time t = now();
  // Every POST counts, code steps included, so a code cannot be guessed faster than a
  // password.
  if (!limiter_.Allow(limiterKey(r), t)) return loginForm(w, r, std::string(kTooMany), json());
  const auto form = r.form();
  const http::Values values = form ? *form : http::Values{};
  if (!values.get("token").empty()) return codeStep(w, r, values, t);
  loginStep(w, r, values, t);
}

void UI::loginStep(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                   base::Time t) {
  const std::string next = form.get("next");
  const auto creds = store::UserCredentials(st_, base::trim(form.get("login")));
  const bool usable = creds && !creds->user.Disabled;
  bool verified = false;
  {
    // Mend: a login that names no usable account is verified against a hash of a random
    // password, so the answer's time does not tell which logins exist.
    ArgonSlot slot(*this);
    if (!slot) return loginForm(w, r, std::string(kTooMany), json());
    verified =
        auth::VerifyPassword(usable ? creds->password_hash : dummyHash_, form.get("password"));
  }
  if (!usable || !verified) {
    return loginForm(w, r, std::string(kWrongPassword), json{{"next", next}});
  }
  if (creds->totp_secret.empty()) return signIn(w, r, creds->user, next, t);
  const auto token = addPending(creds->user, t);
  if (!token) return http::error(w, "sign-in is unavailable", 500);
  loginForm(w, r, "",
            json{{"next", next}, {"totp", true}, {"token", *token}, {"login", creds->user.Login}});
}

void UI::codeStep(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                  base::Time t) {
  const std::string next = form.get("next");
  std::optional<pendingTOTP> entry;
  {
    // Found and spent in one step: two requests with one token cannot both go on.
    std::lock_guard lock(pmu_);
    if (auto it = pending_.find(form.get("token")); it != pending_.end()) {
      entry = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!entry || t > entry->expires) {
    return loginForm(w, r, std::string(kTooLong), json{{"next", next}});
  }
  bool accepted = false;
  const auto creds = store::UserCredentials(st_, entry->user.Login);
  if (creds && creds->user.ID == entry->user.ID && !creds->user.Disabled &&
      !creds->totp_secret.empty()) {
    // A secret without the "sealed:" prefix is used as it stands.
    const secrets::Key* key = eng_.Key();
    std::optional<std::string> secret;
    if (!creds->totp_secret.starts_with(secrets::kSealedPrefix)) {
      secret = creds->totp_secret;
    } else if (key != nullptr) {
      if (auto opened = key->OpenText(creds->totp_secret)) secret = std::move(*opened);
    }
    // Mend: a code whose step is at or before the account's last accepted one is a replay
    // and is refused (RFC 6238 §5.2).
    if (secret) {
      accepted =
          auth::TOTPAccept(lastStep_, entry->user.ID, *secret, form.get("code"), t).has_value();
    }
  }
  if (accepted) return signIn(w, r, creds->user, next, t);
  const auto token = addPending(entry->user, t);
  if (!token) return http::error(w, "sign-in is unavailable", 500);
  loginForm(w, r, std::string(kWrongCode),
            json{{"next", next}, {"totp", true}, {"token", *token}, {"login", entry->user.Login}});
}

base::Result<std::string> UI::addPending(const store::User& user, base::Time t) {
  auto token = randomToken();
  if (!token) return token;
  std::lock_guard lock(pmu_);
  // Mend: entries whose token never comes back would otherwise stay until the process ends.
  std::erase_if(pending_, [t](const auto& e) { return e.second.expires < t; });
  pending_[*token] = pendingTOTP{user, t + kPendingLife};
  return token;
}

void UI::signIn(http::ResponseWriter& w, const http::Request& r, const store::User& user,
                std::string_view next, base::Time t) {
  if (auto touched = store::TouchLogin(st_, user.ID, t); !touched) {
    log_.warn("sign-in time",
              {base::Attr("login", user.Login), base::Attr("err", touched.error())});
  }
  if (auto opened = sessions_.Login(w, user, t); !opened) {
    log_.error("session", {base::Attr("err", opened.error())});
    return http::error(w, "sign-in is unavailable", 500);
  }
  if (auto a = store::Audit(st_, user.Login, "user.login", "user", user.ID,
                            json{{"from", r.remote_addr()}}, t);
      !a) {
    log_.warn("audit", {base::Attr("err", a.error())});
  }
  http::redirect(w, r.method(), safeNext(next), 302);
}

void UI::logout(http::ResponseWriter& w, http::Request& r) {
  if (sessions_.CheckCSRF(r)) sessions_.Logout(w, r);
  http::redirect(w, r.method(), "/login", 302);
}

bool UI::signinAs(http::ResponseWriter& w, const http::Request& r, std::string_view token) {
  const base::Time t = now();
  std::optional<signinLink> link;
  {
    std::lock_guard lock(pmu_);
    if (signin_) {
      if (auto it = signin_->find(token); it != signin_->end()) {
        link = it->second;
        signin_->erase(it);
      }
    }
  }
  if (!link || !(link->expires > t)) return false;
  const auto user = store::UserByID(st_, store::Global(), 0, link->user);
  if (!user || user->Disabled) return false;
  if (!sessions_.Login(w, *user, t)) return false;
  if (auto a = store::Audit(st_, link->by, "user.signin_link_used", "user", user->ID,
                            json{{"login", user->Login}, {"from", r.remote_addr()}}, t);
      !a) {
    log_.warn("audit", {base::Attr("err", a.error())});
  }
  return true;
}

base::Result<std::string> UI::addSigninLink(std::int64_t user, std::string_view by, base::Time t) {
  auto token = randomToken();
  if (!token) return token;
  std::lock_guard lock(pmu_);
  if (!signin_) signin_ = std::make_unique<std::map<std::string, signinLink, std::less<>>>();
  std::erase_if(*signin_, [t](const auto& e) { return !(e.second.expires > t); });
  (*signin_)[*token] = signinLink{user, std::string(by), t + kSigninLinkLife};
  return token;
}

}  // namespace kestrane::ui
