// The settings routes: the effective run-time settings, saving overrides on top of the
// configuration file (applied live), and a test mail through the effective relay.
//
// The mail password is sealed with the service's key before it is stored, and only its sealed
// form is ever shown, audited or kept: a form that sends the sealed form back stores it as it
// is.
#include "store/access/settings.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/alerting_admin.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "secrets/key.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// The check kinds whose intervals the settings show, in this order.
constexpr std::array<std::string_view, 11> kIntervalKinds = {
    "http", "paired", "redirect", "tls", "dns", "ping", "port", "mysql", "rdap", "sitemap", "push"};

constexpr std::size_t kMostSettings = 64;
constexpr std::string_view kMailPassword = "mail.password";

constexpr Field kMailTestDecl[] = {{"to", Type::string}};
constexpr auto kMailTestLimit = std::chrono::seconds(20);

// The PUT body: one object of texts (null reads as the empty text, which clears the key).
base::Result<std::map<std::string, std::string>> settingsBody(const http::Request& r) {
  auto body = decode(r, {});
  if (!body) return base::fail(body.error());
  if (!body->is_object()) {
    return base::fail(
        bad(std::string("body: a JSON object is expected, not ") + body->type_name()));
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : body->items()) {
    if (!value.is_string() && !value.is_null()) {
      return base::fail(bad("body: field " + base::quote(key) + ": a string is expected, not " +
                            value.type_name()));
    }
    out[key] = value.is_string() ? value.get<std::string>() : std::string();
  }
  return out;
}

}  // namespace

void Server::settings(http::ResponseWriter& w, http::Request&, const Actor& a) {
  if (!administrator(a)) return error(w, 403, "settings are the admin's");
  const config::Config& cfg = eng_.Config();
  JSON intervals = JSON::object();
  for (std::string_view kind : kIntervalKinds) {
    intervals[std::string(kind)] = base::duration_text(cfg.Interval(kind));
  }
  const config::BudgetFigures budget = cfg.BudgetRates();
  JSON effective = {
      {"intervals", std::move(intervals)},
      {"cert_warn_days", cfg.CertWarn()},
      {"slow", base::duration_text(cfg.SlowDur())},
      {"paired", cfg.PairedMode()},
      {"paired_over", base::duration_text(cfg.PairedOver())},
      {"budget",
       {{"global", budget.global},
        {"per_host", budget.per_host},
        {"incident_share", cfg.budget.incident_share}}},
  };
  json(w, 200,
       JSON{{"effective", std::move(effective)},
            {"overrides", cfg.OverrideValues()},
            {"file", cfg.file}});
}

void Server::putSettings(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!administrator(a)) return error(w, 403, "settings are the admin's");
  auto changed = settingsBody(r);
  if (!changed) return fail(w, changed.error());
  if (changed->empty() || changed->size() > kMostSettings) {
    return fail(w, bad("one to 64 settings at a time"));
  }
  // Every value passes before any is stored.
  for (const auto& [key, value] : *changed) {
    if (value.empty()) continue;
    if (auto ok = config::ValidateOverride(key, value); !ok) {
      return error(w, 400, ok.error().message());
    }
  }
  for (auto& [key, value] : *changed) {
    if (key == kMailPassword && !value.empty() && !value.starts_with(secrets::kSealedPrefix)) {
      const secrets::Key* k = eng_.Key();
      if (k == nullptr) {
        return fail(w, base::Error(base::ErrKind::other, "mail.password: no key to seal it with"));
      }
      auto sealed = k->SealText(value);
      if (!sealed) return fail(w, sealed.error());
      value = std::move(*sealed);
    }
    if (auto saved = store::SetSetting(st_, a.Scope, key, value); !saved) {
      return fail(w, saved.error());
    }
  }
  audit(a, "settings.put", "settings", 0, {{"changed", *changed}});
  if (auto applied = eng_.ApplySettings(); !applied) return fail(w, applied.error());
  json(w, 200, JSON{{"ok", true}, {"overrides", eng_.Config().OverrideValues()}});
}

void Server::mailTest(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!administrator(a)) return error(w, 403, "settings are the admin's");
  auto body = decode(r, kMailTestDecl);
  if (!body) return fail(w, body.error());
  std::string to;
  if (auto v = body->find("to"); v != body->end() && v->is_string()) {
    to = std::string(base::trim(v->get<std::string>()));
  }
  if (to.empty() || to.find('@') == std::string::npos) return fail(w, bad("to: an address"));
  const config::Mail relay = eng_.MailConfig();
  const std::string text = "This is a test mail from Kestrane, sent through " + relay.smtp +
                           " as " + relay.from +
                           ".\n\nIf you read this, the panel can send mail: alerts by email and "
                           "password resets will work.\n";
  auto sent =
      eng_.SendMail(r.context().with_timeout(kMailTestLimit), {to}, "Kestrane test mail", text);
  if (!sent) {
    // A cancelled request is no failure of the relay's: nothing is answered.
    if (r.context().done()) return;
    return error(w, 400, sent.error().message());
  }
  audit(a, "mail.test", "settings", 0, {{"to", to}});
  json(w, 200, JSON{{"ok", true}, {"to", to}, {"via", relay.smtp}});
}

}  // namespace kestrane::api
