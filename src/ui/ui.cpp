// Building the console: templates, function map, the dummy hash and the route table.
#include "ui/ui.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "auth/password.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::ui {

namespace tmpl = platform::tmpl;
using nlohmann::json;

namespace {

// A time as the page data writes it; the zero time for absent, null, "", the year-one zero of
// other writers or anything that does not read.
base::Time page_time(const json& v) {
  if (!v.is_string()) return base::Time{};
  const auto& text = v.get_ref<const std::string&>();
  if (text.empty() || text.starts_with("0001-01-01")) return base::Time{};
  return base::parse_rfc3339(text).value_or(base::Time{});
}

tmpl::Value text_value(std::string s) { return tmpl::Value(json(std::move(s))); }

}  // namespace

UI::UI(engine::Engine& eng, auth::Sessions& sessions, base::Logger& log, std::string version,
       const platform::embedded::Tree& tree)
    : eng_(eng),
      st_(eng.Store()),
      sessions_(sessions),
      log_(log),
      version_(std::move(version)),
      tree_(tree),
      assetHash_(hashStatic(tree)),
      publicHost_(urlAuthority(eng.Config().PublicBase())) {}

UI::ArgonSlot::ArgonSlot(UI& ui)
    : ui_(ui), held_(ui.argon_.try_acquire_for(std::chrono::seconds(2))) {}
UI::ArgonSlot::~ArgonSlot() {
  if (held_) ui_.argon_.release();
}

tmpl::FuncMap UI::funcs() const {
  tmpl::FuncMap m;
  m["T"] = {[](std::span<const tmpl::Value> a) -> base::Result<tmpl::Value> { return a[0]; }, 1, 1};
  m["asset"] = {[hash = assetHash_](std::span<const tmpl::Value> a) -> base::Result<tmpl::Value> {
                  const json& name = a[0].json();
                  const std::string n = name.is_string() ? name.get<std::string>() : "";
                  return text_value("/static/" + n + "?v=" + hash);
                },
                1, 1};
  m["json"] = {[](std::span<const tmpl::Value> a) -> base::Result<tmpl::Value> {
                 try {
                   return text_value(a[0].json().dump());
                 } catch (const json::exception&) {
                   return text_value("");
                 }
               },
               1, 1};
  m["statusClass"] = {[](std::span<const tmpl::Value> a) -> base::Result<tmpl::Value> {
                        const json& w = a[0].json();
                        return text_value(statusClass(w.is_string() ? w.get<std::string>() : ""));
                      },
                      1, 1};
  m["ago"] = {[this](std::span<const tmpl::Value> a) -> base::Result<tmpl::Value> {
                return text_value(ago(page_time(a[0].json()), now()));
              },
              1, 1};
  m["ms"] = {[](std::span<const tmpl::Value> a) -> base::Result<tmpl::Value> {
               const json& d = a[0].json();
               const auto ns = d.is_number() ? d.get<std::int64_t>() : 0;
               return text_value(msText(base::Duration(ns)));
             },
             1, 1};
  return m;
}

base::Result<void> UI::parse() {
  auto sets = tmpl::parse_tree(tree_, "templates", funcs());
  if (!sets) return std::unexpected(sets.error());
  tmpl_ = std::move(*sets);
  return base::ok();
}

base::Result<std::unique_ptr<UI>> New(engine::Engine& eng, auth::Sessions& sessions,
                                      base::Logger& log, std::string version,
                                      const platform::embedded::Tree& tree) {
  auto ui = std::make_unique<UI>(eng, sessions, log, std::move(version), tree);
  if (auto parsed = ui->parse(); !parsed) {
    return std::unexpected(parsed.error().wrap("templates"));
  }
  // Verified in place of a missing or disabled account's hash, so that the answer takes as
  // long whether or not the login exists.
  auto secret = platform::random_bytes(32);
  if (!secret) return std::unexpected(secret.error());
  auto dummy = auth::HashPassword(platform::base64_std(*secret));
  if (!dummy) return std::unexpected(dummy.error());
  ui->dummyHash_ = std::move(*dummy);
  ui->routes();
  if (auto ok = ui->mux_.check(); !ok) return std::unexpected(ok.error());
  return ui;
}

}  // namespace kestrane::ui
