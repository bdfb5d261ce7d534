// Sign-in with a password and, for accounts that have one, a one-time code; one-time sign-in
// links; sign-out; and the refusal of cross-site posts.
//
// Nothing here logs a cookie, an anti-forgery token, a pending token or a code.
#include <array>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/password.hpp"
#include "base/text.hpp"
#include "base/zone.hpp"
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

std::string tooMany(base::Duration wait) {
  return "Too many attempts from this address; try again in " + auth::secondsText(wait) + ".";
}

std::string busyHashing(base::Duration wait) {
  return "The service is busy checking other sign-ins; try again in " + auth::secondsText(wait) +
         ".";
}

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
  signinPage(w, r, r.query_value("next"), !anyUser());
}

bool UI::anyUser() {
  if (usersSeen_.load(std::memory_order_relaxed)) return true;
  const auto any = store::AnyUser(st_);
  if (!any || !*any) return false;
  usersSeen_.store(true, std::memory_order_relaxed);
  return true;
}

namespace {

// The sign-in page's open texts: what differs between anonymous visitors of one shape, in the
// order of their marks. The clock's time is written only where the page writes it.
enum signinText : std::size_t { sNext, sFlash, sBlindWhy, sSelfClass, sSelfText, sSelfTitle, sNow };
constexpr std::size_t kSigninTexts = sNow + 1;
// The shape's bits beside one per text that is not empty (the time never is).
constexpr unsigned kNoUsers = 1u << kSigninTexts, kBlind = 2u << kSigninTexts;

}  // namespace

base::Result<std::vector<std::string>> signinMarks() { return templateMarks(kSigninTexts); }

base::Result<std::vector<std::string>> templateMarks(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < n; ++k) {
    auto m = platform::random_hex(16);
    if (!m) return std::unexpected(m.error());
    out.push_back("kt" + *m + std::to_string(k));
  }
  return out;
}

void UI::signinPage(http::ResponseWriter& w, const http::Request& r, const std::string& next,
                    bool nousers) {
  const auto whole = [&] { loginForm(w, r, "", json{{"next", next}, {"nousers", nousers}}); };
  if (regionsAsked(r)) return whole();
  // What render's completion reads for a visitor without a session.
  const auto sight = eng_.Blind();
  const badge self = selfTrouble();
  const std::string flash = r.query_value("flash");
  std::array<std::string_view, kSigninTexts> texts{};
  texts[sNext] = next;
  texts[sFlash] = flash;
  texts[sBlindWhy] = sight.reason;
  texts[sSelfClass] = self.Class;
  texts[sSelfText] = self.Text;
  texts[sSelfTitle] = self.Title;
  unsigned shape = (nousers ? kNoUsers : 0) | (sight.on ? kBlind : 0) | (1u << sNow);
  for (std::size_t k = 0; k < sNow; ++k) {
    if (!texts[k].empty()) shape |= 1u << k;
  }
  const auto prepared = signinShape(shape);
  if (!prepared) return whole();
  std::string time;
  if (prepared->writes(sNow)) time = base::json_time_local(now());
  texts[sNow] = time.empty() ? std::string_view("-") : std::string_view(time);
  std::string body;
  if (!prepared->fill(texts, body)) return whole();

  page p;
  auto& h = w.headers();
  h.add("Vary", "X-Requested-With");
  h.add("Vary", "X-Live-Regions");
  pageHeaders(h, r.header("X-Requested-With") == "fetch", p);
  w.write_header(200);
  w.write(body);
}

std::shared_ptr<const platform::tmpl::Prepared> UI::signinShape(unsigned shape) {
  {
    std::lock_guard lock(signinMu_);
    if (auto it = signinPages_.find(shape); it != signinPages_.end()) return it->second;
  }
  // The page value render would complete for a visitor without a session, with the marks in
  // place of the shape's texts that are not empty.
  const auto text = [&](signinText k) {
    return (shape & (1u << k)) ? signinMarks_[k] : std::string();
  };
  page p;
  p.Title = "Sign in";
  p.Version = version_;
  p.Flash = text(sFlash);
  p.Blind = (shape & kBlind) != 0;
  p.BlindWhy = text(sBlindWhy);
  p.Self = badge{text(sSelfClass), text(sSelfText), text(sSelfTitle)};
  p.Data = json{{"next", text(sNext)}, {"nousers", (shape & kNoUsers) != 0}};
  json view = pageJSON(p);
  view["Now"] = signinMarks_[sNow];
  std::shared_ptr<const platform::tmpl::Prepared> made;
  // Made outside the lock: no lock is held while a template runs.
  if (const auto set = tmpl_.find("login"); set != tmpl_.end()) {
    if (auto ready = set->second.prepare("layout", view, signinMarks_)) {
      made = std::make_shared<const platform::tmpl::Prepared>(std::move(*ready));
    }
  }
  std::lock_guard lock(signinMu_);
  return signinPages_.emplace(shape, std::move(made)).first->second;
}

void UI::login(http::ResponseWriter& w, http::Request& r) {
  const base::Time t = now();
  // Every POST counts, code steps included, so a code cannot be guessed faster than a
  // password.
  if (const auto wait = limiter_.Admit(limiterKey(r), t); wait != base::Duration::zero()) {
    return loginForm(w, r, tooMany(wait), json());
  }
  const auto form = r.form();
  const http::Values values = form ? *form : http::Values{};
  if (!values.get("token").empty()) return codeStep(w, r, values, t);
  loginStep(w, r, values, t);
}

void UI::loginStep(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                   base::Time t) {
  const std::string login(base::trim(form.get("login")));
  auto creds = store::UserCredentials(st_, login);
  const bool usable = creds && !creds->user.Disabled;
  // Mend: the answer, and its time, are the same whether or not the login exists; the check
  // waits its turn on the checker's threads, not on this request's, so that a flood of
  // sign-ins takes no worker of the console's, and a login's flood delays the others by one
  // turn at most (auth/admission.hpp).
  const std::string key = limiterKey(r);
  struct waiting {
    std::string next, key;
    std::optional<store::UserCreds> creds;
    auth::Signins::Outcome outcome;
  };
  auto wait = std::make_shared<waiting>();
  wait->next = form.get("next");
  wait->key = key;
  if (usable) wait->creds = std::move(*creds);
  const auto near = limiter_.Nearness(key, t);
  auth::Signins::Attempt attempt{login,
                                 usable ? std::optional(wait->creds->password_hash) : std::nullopt,
                                 form.get("password"),
                                 limiter_.Failing(key, t),
                                 auth::Limiter::Network(auth::Limiter::Key(key)),
                                 near != auth::Limiter::kClear,
                                 key,
                                 near == auth::Limiter::kNetworkFailed,
                                 limiter_.NetworkTries(key, t)};
  // Runs once the check is done (or refused): the request is as it was, on a worker again.
  http::Resume resume = w.defer([this, &w, &r, wait, t] {
    const auto& checked = wait->outcome;
    if (checked.verdict == auth::Signins::Verdict::busy) {
      limiter_.Crowded(wait->key, t);
      return loginForm(w, r, busyHashing(checked.retry), json{{"next", wait->next}});
    }
    if (checked.verdict != auth::Signins::Verdict::match || !wait->creds) {
      limiter_.Failed(wait->key, t);
      return loginForm(w, r, std::string(kWrongPassword), json{{"next", wait->next}});
    }
    const store::UserCreds& c = *wait->creds;
    if (c.totp_secret.empty()) return signIn(w, r, c.user, wait->next, t);
    const auto token = addPending(c.user, t);
    if (!token) return http::error(w, "sign-in is unavailable", 500);
    loginForm(
        w, r, "",
        json{{"next", wait->next}, {"totp", true}, {"token", *token}, {"login", c.user.Login}});
  });
  signins_->Submit(std::move(attempt), [wait, resume](auth::Signins::Outcome o) {
    wait->outcome = o;
    resume();
  });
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
                            json{{"from", http::client_address(r)}}, t);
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
                            json{{"login", user->Login}, {"from", http::client_address(r)}}, t);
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
