/*
 * Login draws two random tokens, stores a row under the hash of the first, and only then puts that
 * token in the cookie. Later requests go the other way: cookie, token, hash, then find, on which
 * Get and CSRF both rest, with CheckCSRF built on CSRF. A row the store did not take sits in a map
 * that Login fills, find drains and Logout clears. unwrittenMu_ guards that map and triedAt_, and
 * no store call is made while it is held.
 */
#include "auth/sessions.hpp"

#include <chrono>

#include "platform/crypto/crypto.hpp"
#include "platform/http/headers.hpp"
#include "store/access/sessions.hpp"
#include "store/access/users.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"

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

Sessions::Sessions(store::Store& st, base::Duration ttl, bool secure, std::string name,
                   base::Logger& log)
    : TTL(ttl), Secure(secure), Name(std::move(name)), st_(st), log_(log) {}

std::unique_ptr<Sessions> NewSessions(store::Store& st, base::Duration ttl, bool secure,
                                      std::string name, base::Logger& log) {
  return std::make_unique<Sessions>(st, ttl, secure, std::move(name), log);
}

// An empty Name reads as no cookie, so every request then counts as signed out.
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
  const std::string key = hashID(*token);
  if (auto put = store::PutSession(st_, key, row, now); !put) {
    // A full disk must not lock the operator out: the session lives in memory until written.
    std::lock_guard lock(unwrittenMu_);
    // Run-out entries go before the count is taken, so only sessions that are still valid use up
    // the limit.
    std::erase_if(unwritten_, [&](const auto& e) { return !(e.second.Expires > now); });
    if (unwritten_.size() >= kMaxUnwritten) {
      log_.error("session not stored",
                 {base::Attr("user", user.ID), base::Attr("err", put.error())});
      return base::fail("the session cannot be stored (" + put.error().message() +
                        ") and too many wait in memory already");
    }
    unwritten_[key] = row;
    log_.warn("session kept in memory until it can be stored",
              {base::Attr("user", user.ID), base::Attr("err", put.error())});
  }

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

// The store is asked first; the map is consulted only when that gives nothing. The lock covers
// just the copying of the row and the decision to write, so slow store calls do not hold up other
// requests.
std::optional<store::SignedIn> Sessions::find(const std::string& key, base::Time now) const {
  if (auto found = store::GetSession(st_, key, now)) return std::move(*found);
  std::optional<store::Session> row;
  bool tryWrite = false;
  {
    std::lock_guard lock(unwrittenMu_);
    auto it = unwritten_.find(key);
    if (it == unwritten_.end()) return std::nullopt;
    // A session is over at the very instant of Expires, the same test Login uses when it clears
    // the map.
    if (!(it->second.Expires > now)) {
      unwritten_.erase(it);
      return std::nullopt;
    }
    row = it->second;
    // With triedAt_ at 12:00:00, a look-up at 12:00:03 skips the write and one at 12:00:05 tries
    // it. The second test keeps a clock set back from blocking writes until it catches up.
    // triedAt_ is shared by all waiting sessions and set under the lock, so of several
    // simultaneous look-ups one tries.
    tryWrite = now - triedAt_ >= std::chrono::seconds(5) || now < triedAt_;
    if (tryWrite) triedAt_ = now;
  }
  // The user is read afresh at each look-up, so disabling an account also ends a session held only
  // in memory.
  auto user = store::UserByID(st_, store::Global(), 0, row->User);
  if (!user || user->Disabled) return std::nullopt;
  // The entry leaves the map only after the store has taken the row; a failed write keeps it for a
  // later try.
  if (tryWrite && store::PutSession(st_, key, *row, now)) {
    std::lock_guard lock(unwrittenMu_);
    unwritten_.erase(key);
    log_.info("session kept in memory is stored", {base::Attr("user", row->User)});
  }
  return store::SignedIn{*row, *user};
}

std::optional<store::User> Sessions::Get(const http::Request& r, base::Time now) const {
  auto token = token_of(r);
  if (!token) return std::nullopt;
  auto found = find(hashID(*token), now);
  if (!found) return std::nullopt;
  return found->user;
}

std::string Sessions::CSRF(const http::Request& r) const {
  auto token = token_of(r);
  if (!token) return "";
  auto found = find(hashID(*token), st_.now());
  if (!found) return "";
  return found->session.CSRF;
}

bool Sessions::CheckCSRF(const http::Request& r) const {
  std::string presented;
  if (auto form = r.form(); form) presented = form->get("csrf");
  if (presented.empty()) presented = std::string(r.header("X-CSRF-Token"));
  const std::string expected = CSRF(r);
  // Without a session the expected token is empty, and this refuses it before an equally empty
  // presented one could match.
  if (expected.empty() || expected.size() != presented.size()) return false;
  return platform::constant_time_equal(expected, presented);
}

void Sessions::Logout(http::ResponseWriter& w, const http::Request& r) {
  // The cookie goes whatever happens to the row, which runs out by itself at its expiry.
  if (auto token = token_of(r)) {
    {
      std::lock_guard lock(unwrittenMu_);
      unwritten_.erase(hashID(*token));
    }
    if (auto gone = store::DeleteSession(st_, hashID(*token)); !gone)
      log_.error("session not removed", {base::Attr("err", gone.error())});
  }
  // Name and path must equal those Login set, or the browser would keep the old cookie beside this
  // one.
  http::SetCookie c;
  c.name = Name;
  c.path = "/";
  c.http_only = true;
  c.max_age = -1;  // Max-Age=0: drop it now
  w.headers().add("Set-Cookie", http::format_set_cookie(c));
}

}  // namespace kestrane::auth
