// The server and mail settings pages, and the one-line word of an alert rule's importance.
// Both pages only read: what the operator changes goes to the live settings through the
// settings form of the page script. The mail page never carries the relay's password, opened
// or sealed: only whether one is in force.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// A saved live setting, or "" when none is saved.
std::string saved_setting(const std::map<std::string, std::string>& ov, const std::string& key) {
  const auto it = ov.find(key);
  return it == ov.end() ? std::string() : it->second;
}

std::string level_word(int level) {
  switch (level) {
    case 2:
      return "++";
    case 1:
      return "+";
    case 0:
      return "normal";
    case -1:
      return "\u2212";
    case -2:
      return "\u2212\u2212";
    default:
      return fmt::format("{:+d}", level);
  }
}

}  // namespace

std::string importanceWord(const std::map<std::string, int, std::less<>>& levels) {
  std::string out;
  for (const importanceKind& kind : importanceKinds()) {
    const auto it = levels.find(kind.Key);
    if (it == levels.end()) continue;
    if (!out.empty()) out += " · ";
    out += kind.Key == "all" ? std::string("everything") : base::to_lower(kind.Label);
    out += ' ';
    out += level_word(it->second);
  }
  return out;
}

void UI::serverPage(http::ResponseWriter& w, http::Request& r, const store::User&) {
  const config::Config& cfg = eng_.Config();
  const auto ov = cfg.OverrideValues();
  page p;
  p.Title = "Server";
  p.Nav = "settings";
  p.Data = json{
      {"ov", json{{"public_url", saved_setting(ov, "public_url")}}},
      {"file", cfg.public_url},
      {"public", cfg.PublicBase()},
      {"listen", cfg.listen},
      {"state", cfg.state},
      // The Host header is the browser's; a long or broken one is cut, not trusted.
      {"guessed", "https://" + base::cut_text(r.host(), 255)},
  };
  render(w, r, "server", std::move(p));
}

void UI::mailPage(http::ResponseWriter& w, http::Request& r, const store::User&) {
  const config::Config& cfg = eng_.Config();
  const auto ov = cfg.OverrideValues();
  const config::Mail live = eng_.MailConfig();
  const auto relay = [](const config::Mail& m) {
    return json{{"SMTP", m.smtp}, {"From", m.from}, {"User", m.user}};
  };
  json saved = json::object();
  for (const char* key : {"mail.smtp", "mail.from", "mail.user", "mail.rate"}) {
    saved[key] = saved_setting(ov, key);
  }
  page p;
  p.Title = "Mail";
  p.Nav = "settings";
  p.Data = json{
      {"ov", std::move(saved)},
      {"file", relay(cfg.mail)},
      {"mail", relay(live)},
      {"configured", live.Configured()},
      {"hasPassword", !live.password.empty()},
  };
  render(w, r, "mail", std::move(p));
}

}  // namespace kestrane::ui
