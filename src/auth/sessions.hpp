// Sessions: the console's browser sessions on top of the store's session rows.
//
// Signing in makes a random session token (24 bytes, URL-safe base64 without padding: 32
// characters) that becomes the cookie's value; the row is kept under the token's lower-case
// hex SHA-256, so the database never holds a usable cookie. Each session also carries its own
// random anti-forgery token. A session lasts TTL from sign-in and is never extended; it ends
// at sign-out, at its expiry, or when its user is disabled.
//
// A session whose row the store refuses (a full disk) is kept in memory until a later look-up
// writes it, so that a sign-in works while the disk is full; at most kMaxUnwritten of them,
// beyond which the sign-in fails and says why. Every method may run on any request task at
// once. It refers to the Store it was built with, which must outlive it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/sessions.hpp"
#include "store/access/users.hpp"

namespace kestrane::store {
class Store;
}

namespace kestrane::auth {

// The cookie name `serve` gives its manager.
inline constexpr std::string_view kSessionCookie = "kestrane_session";

// 24 random bytes in URL-safe base64 without padding (session and anti-forgery tokens).
base::Result<std::string> randomID();
// The lower-case hex SHA-256 of a token: the key of its session row.
std::string hashID(std::string_view token);

class Sessions {
 public:
  // The manager over a store, with the session lifetime, whether cookies carry the Secure
  // attribute, and the cookie name. A session row that cannot be written or removed leaves an
  // error record on log.
  Sessions(store::Store& st, base::Duration ttl, bool secure, std::string name,
           base::Logger& log = base::quiet_logger());
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Opens a session for the user and sets its cookie on the response (path "/", HttpOnly,
  // SameSite Lax, Max-Age the lifetime in whole seconds, Secure when configured). A row the
  // store refuses is logged and kept in memory until it can be written. Fails, setting no
  // cookie, when the random source does or when too many sessions wait to be written (the
  // error says why).
  base::Result<void> Login(platform::http::ResponseWriter& w, const store::User& user,
                           base::Time now);

  // The signed-in user of the request at now: the session named by the request's first
  // cookie of our name must not have run out and its user must exist and be enabled.
  std::optional<store::User> Get(const platform::http::Request& r, base::Time now) const;

  // The anti-forgery token of the request's valid session (at the store's clock), or "".
  std::string CSRF(const platform::http::Request& r) const;

  // Whether the request presents its session's anti-forgery token: the form value "csrf" (body
  // or query), or when that is empty the header "X-CSRF-Token". Always false without a valid
  // session. Compared in constant time.
  bool CheckCSRF(const platform::http::Request& r) const;

  // Ends the request's session, if it names one, and always sends a cookie that makes the
  // browser drop ours at once.
  void Logout(platform::http::ResponseWriter& w, const platform::http::Request& r);

  const base::Duration TTL;
  const bool Secure;
  const std::string Name;

 private:
  static constexpr std::size_t kMaxUnwritten = 1000;
  std::optional<std::string> token_of(const platform::http::Request& r) const;
  // The valid session under a row key: the store's row, or one kept in memory (written now
  // when the store takes it, tried at most every few seconds).
  std::optional<store::SignedIn> find(const std::string& key, base::Time now) const;

  store::Store& st_;
  base::Logger& log_;
  mutable std::mutex unwrittenMu_;
  mutable std::map<std::string, store::Session, std::less<>> unwritten_;  // by row key
  mutable base::Time triedAt_{};
};

// A manager as `serve` builds one.
std::unique_ptr<Sessions> NewSessions(store::Store& st, base::Duration ttl, bool secure,
                                      std::string name, base::Logger& log = base::quiet_logger());

}  // namespace kestrane::auth
