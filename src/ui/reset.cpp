// The forgotten-password flow: a person asks for a mailed one-time link, opens it and chooses
// a new password. Reset tokens live only in memory (a restart spends them all).
//
// Every request for a link answers the same page, whether or not an account matched, mail
// could be sent or the address was refused, so the form never tells which accounts exist.
// Nothing here logs a token, a link or a password.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/password.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "store/access/audit.hpp"
#include "store/frame/space.hpp"
#include "store/frame/store.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kResetLife = 30min;
constexpr auto kResetMailLimit = 30s;
// One reset mail per person at most this often: the form is anybody's to post, and the mails
// and history it makes must not be somebody else's flood of a person's mailbox.
constexpr auto kResetEvery = 5min;
constexpr std::string_view kShortPassword = "A password is at least 8 characters.";
constexpr std::string_view kNotSaved = "The new password could not be saved.";
constexpr std::string_view kChangedWithCode =
    "Your password is changed: sign in with it and your code.";

std::string reset_mail_body(std::string_view login, std::string_view link) {
  return "Somebody — you, we hope — asked for a new password for the Kestrane account " +
         std::string(login) + ".\n\nChoose it here, within thirty minutes:\n" + std::string(link) +
         "\n\nIf it was not you, nothing changes: the link expires on its own.\n";
}

}  // namespace

bool UI::resetMailReady() const {
  // Mend: the link is built only from the configured public URL. The request's Host header is
  // the asker's to choose, and a link to their host would carry the token to them.
  return eng_.MailConfig().Configured() && !eng_.Config().PublicBase().empty();
}

void UI::forgotForm(http::ResponseWriter& w, const http::Request& r, std::string flash, json data) {
  page p;
  p.Title = "Forgotten password";
  p.Flash = std::move(flash);
  p.Data = std::move(data);
  render(w, r, "forgot", std::move(p));
}

void UI::resetForm(http::ResponseWriter& w, const http::Request& r, std::string flash, json data) {
  page p;
  p.Title = "New password";
  p.Flash = std::move(flash);
  p.Data = std::move(data);
  // A password the full disk refused is not saved: the answer says so by its status too.
  const int code = p.Flash == store::kDiskFullWords ? 503 : 200;
  render(w, r, "reset", std::move(p), code);
}

void UI::forgotPage(http::ResponseWriter& w, http::Request& r) {
  forgotForm(w, r, "", json{{"mail", resetMailReady()}});
}

void UI::forgot(http::ResponseWriter& w, http::Request& r) {
  const base::Time t = now();
  // The same limiter as the password sign-in: asking for links counts as trying to get in.
  if (const auto wait = limiter_.Admit(limiterKey(r), t); wait != base::Duration::zero()) {
    return forgotForm(w, r, tooMany(wait), json{{"mail", true}});
  }
  const auto form = r.form();
  const std::string who = base::lower(form ? form->get("who") : std::string());
  if (!who.empty() && eng_.MailConfig().Configured()) {
    if (auto users = store::Users(st_, store::Global())) {
      for (const store::User& u : *users) {
        if (u.Disabled || u.Email.empty()) continue;
        if (base::to_lower(u.Login) != who && base::to_lower(u.Email) != who) continue;
        requestReset(r, u, t);
        break;
      }
    }
  }
  forgotForm(w, r, "", json{{"sent", true}});
}

void UI::requestReset(const http::Request& r, const store::User& u, base::Time t) {
  const auto warn = [&](std::string_view why) {
    log_.warn("password reset mail", {base::Attr("login", u.Login), base::Attr("err", why)});
  };
  const std::string base = eng_.Config().PublicBase();
  if (base.empty()) return warn("no public URL");
  auto token = randomToken();
  if (!token) return warn(token.error().message());
  {
    std::lock_guard lock(pmu_);
    // The link sent first in a burst stays good for its half hour: the person uses that one.
    // Requests read the clock before they queue for this lock, so one that arrives second may
    // carry the earlier time: a time up to an interval either side of the one kept is the same
    // burst (only a clock stepped back further frees the person at once).
    std::erase_if(resetSent_, [t](const auto& e) {
      return (t >= e.second ? t - e.second : e.second - t) >= kResetEvery;
    });
    if (!resetSent_.try_emplace(u.ID, t).second) return;
    if (!resets_) resets_ = std::make_unique<std::map<std::string, signinLink, std::less<>>>();
    std::erase_if(*resets_, [t](const auto& e) { return !(e.second.expires > t); });
    (*resets_)[*token] = signinLink{u.ID, http::client_address(r), t + kResetLife};
  }
  std::string body = reset_mail_body(u.Login, base + "/login/reset?token=" + *token);
  if (!sendResetMail(u, std::move(body))) {
    // Mend: a mail that never left must not hold the person's interval, or a request that came
    // while others' mails were in flight would leave them without a link for its length. The
    // next request is this one again: no link, no event.
    std::lock_guard lock(pmu_);
    if (auto it = resetSent_.find(u.ID); it != resetSent_.end() && it->second == t) {
      resetSent_.erase(it);
    }
    if (resets_) resets_->erase(*token);
    return;
  }
  if (auto a = store::Audit(st_, u.Login, "user.reset_requested", "user", u.ID,
                            json{{"from", http::client_address(r)}}, t);
      !a) {
    log_.warn("audit", {base::Attr("err", a.error())});
  }
}

bool UI::sendResetMail(const store::User& u, std::string body) {
  const auto warn = [this, login = u.Login](std::string_view why) {
    log_.warn("password reset mail", {base::Attr("login", login), base::Attr("err", why)});
  };
  // Mend: the mail goes out on a task the console owns, at most kMailTasks at once, each
  // ended after 30 s or when the console stops; a burst of requests cannot pile up threads.
  if (!mailSlots_.try_acquire()) {
    warn("too many in flight");
    return false;
  }
  std::function<void()> job = [this, warn, to = u.Email, body = std::move(body)] {
    const base::Context ctx = mailCtx_.with_timeout(kResetMailLimit);
    if (!ctx.done()) {
      if (auto sent = eng_.SendMail(ctx, {to}, "Kestrane — a new password", body); !sent) {
        warn(sent.error().message());
      }
    }
    mailSlots_.release();
  };
  if (!mailPool_.submit(std::move(job))) {
    mailSlots_.release();
    warn("the console is stopping");
    return false;
  }
  return true;
}

void UI::resetPage(http::ResponseWriter& w, http::Request& r) {
  const auto user = takeReset(r.query_value("token"), false, now());
  if (!user) return resetForm(w, r, "", json{{"bad", true}});
  resetForm(w, r, "", json{{"token", r.query_value("token")}, {"login", user->Login}});
}

void UI::reset(http::ResponseWriter& w, http::Request& r) {
  const base::Time t = now();
  const auto form = r.form();
  const http::Values values = form ? *form : http::Values{};
  const std::string token = values.get("token");
  const std::string password = values.get("password");
  const auto again = [&](std::string_view flash) {
    json data{{"token", token}};
    if (auto u = takeReset(token, false, t)) data["login"] = u->Login;
    resetForm(w, r, std::string(flash), std::move(data));
  };
  if (password.size() < 8) return again(kShortPassword);

  // A link that cannot be used costs no hash.
  if (!takeReset(token, false, t)) return resetForm(w, r, "", json{{"bad", true}});
  // The hash runs in one of the process's bounded hashing slots; without a slot the link is
  // kept for another try.
  auto hash = auth::HashPassword(password, auth::Asker::anonymous);
  if (!hash && auth::HashBusy(hash.error())) return again(busyHashing(auth::Signins::BusyRetry()));
  const auto user = takeReset(token, true, t);
  if (!user) return resetForm(w, r, "", json{{"bad", true}});
  base::Result<void> saved = hash ? store::SetPassword(st_, user->ID, *hash)
                                  : base::Result<void>(std::unexpected(hash.error()));
  if (!saved) {
    // Mend: the store's words are for the log; an anonymous visitor reads a fixed sentence.
    log_.error("password reset",
               {base::Attr("login", user->Login), base::Attr("err", saved.error())});
    if (store::isDiskFull(saved.error())) {
      w.headers().set("Retry-After", std::to_string(store::kDiskFullRetrySeconds));
      return resetForm(w, r, std::string(store::kDiskFullWords), json{{"bad", true}});
    }
    return resetForm(w, r, std::string(kNotSaved), json{{"bad", true}});
  }
  if (auto a = store::Audit(st_, user->Login, "user.reset", "user", user->ID,
                            json{{"from", http::client_address(r)}}, t);
      !a) {
    log_.warn("audit", {base::Attr("err", a.error())});
  }
  // Mend: a mailed link stands in for the password only; an account with a second factor
  // still signs in with its code.
  if (user->TOTP) {
    return http::redirect(w, r.method(), "/login?flash=" + pathSegment(kChangedWithCode), 302);
  }
  if (auto opened = sessions_.Login(w, *user, t); !opened) {
    log_.error("session", {base::Attr("err", opened.error())});
    return http::error(w, "sign-in is unavailable", 500);
  }
  http::redirect(w, r.method(), "/", 302);
}

std::optional<store::User> UI::takeReset(std::string_view token, bool consume, base::Time t) {
  std::optional<signinLink> link;
  {
    // Found and, when asked, spent in one step: two posts with one link cannot both use it.
    std::lock_guard lock(pmu_);
    if (resets_) {
      if (auto it = resets_->find(token); it != resets_->end()) {
        link = it->second;
        if (consume || !(link->expires > t)) resets_->erase(it);
      }
    }
  }
  if (!link || !(link->expires > t)) return std::nullopt;
  auto user = store::UserByID(st_, store::Global(), 0, link->user);
  if (!user || user->Disabled) return std::nullopt;
  return std::move(*user);
}

}  // namespace kestrane::ui
