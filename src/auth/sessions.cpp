#include "auth/sessions.hpp"

#include <chrono>

#include "platform/crypto/crypto.hpp"
#include "platform/http/headers.hpp"
#include "store/sessions.hpp"
#include "store/store.hpp"

namespace kestrane::auth {

namespace {

namespace http = platform::http;

constexpr std::size_t kTokenBytes = 24;

}  // namespace

base::Result<std::string> randomID() {
  auto raw = platform::random_bytes(kTokenBytes);
  if (!raw) return base::fail(raw.error());
  return platform::base64_url_raw(*raw);
}

std::string hashID(std::string_view token) { return platform::sha256_hex(token); }

Sessions::Sessions(store::Store& st, base::Duration ttl, bool secure, std::string name)
    : TTL(ttl), Secure(secure), Name(std::move(name)), st_(st) {}

std::unique_ptr<Sessions> NewSessions(store::Store& st, base::Duration ttl, bool secure,
                                      std::string name) {
  return std::make_unique<Sessions>(st, ttl, secure, std::move(name));
}

std::optional<std::string> Sessions::token_of(const http::Request& r) const {
  if (Name.empty()) return std::nullopt;
  return r.cookie(Name);
}

base::Result<void> Sessions::Login(http::ResponseWriter& w, const store::User& user,
                                   base::Time now) {
  auto token = randomID();
  if (!token) return base::fail(token.error().wrap("session"));
  auto csrf = randomID();
  if (!csrf) return base::fail(csrf.error().wrap("session"));

  store::Session row;
  row.User = user.ID;
  row.CSRF = *csrf;
  row.Expires = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(TTL);
  (void)store::PutSession(st_, hashID(*token), row, now);

  http::SetCookie c;
  c.name = Name;
  c.value = *token;
  c.path = "/";
  c.http_only = true;
  c.secure = Secure;
  c.same_site = "Lax";
  c.max_age = std::chrono::duration_cast<std::chrono::seconds>(TTL).count();
  w.headers().add("Set-Cookie", http::format_set_cookie(c));
  return base::ok();
}

std::optional<store::User> Sessions::Get(const http::Request& r, base::Time now) const {
  auto token = token_of(r);
  if (!token) return std::nullopt;
  auto found = store::GetSession(st_, hashID(*token), now);
  if (!found) return std::nullopt;
  return found->user;
}

std::string Sessions::CSRF(const http::Request& r) const {
  auto token = token_of(r);
  if (!token) return "";
  auto found = store::GetSession(st_, hashID(*token), st_.now());
  if (!found) return "";
  return found->session.CSRF;
}

bool Sessions::CheckCSRF(const http::Request& r) const {
  std::string presented;
  if (auto form = r.form(); form) presented = form->get("csrf");
  if (presented.empty()) presented = std::string(r.header("X-CSRF-Token"));
  const std::string expected = CSRF(r);
  if (expected.empty() || expected.size() != presented.size()) return false;
  return platform::constant_time_equal(expected, presented);
}

void Sessions::Logout(http::ResponseWriter& w, const http::Request& r) {
  if (auto token = token_of(r)) (void)store::DeleteSession(st_, hashID(*token));
  http::SetCookie c;
  c.name = Name;
  c.path = "/";
  c.http_only = true;
  c.max_age = -1;  // Max-Age=0: drop it now
  w.headers().add("Set-Cookie", http::format_set_cookie(c));
}

}  // namespace kestrane::auth
