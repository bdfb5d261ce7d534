// Browser sessions: rows of the main file's `sessions` table, keyed by the lower-case hex
// SHA-256 of the cookie's value (the session manager computes it; the cookie itself is never
// stored).
//
// A session is valid while its expiry lies strictly after the time asked about; it is never
// extended by a look-up. Storing a session also sweeps every session that has run out, which
// is the table's only clean-up. Writes run in the main file's serialised write; look-ups read
// through the pool. All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/access/users.hpp"

namespace kestrane::store {

class Store;

// A sessions row as the program sees it; its key stays with the caller.
struct Session {
  std::int64_t User = 0;  // the signed-in user's id
  std::string CSRF;       // the session's anti-forgery token
  base::Time Expires{};   // the end of the session (stored in unix seconds)
};

// A valid session and its user.
struct SignedIn {
  store::Session session;
  store::User user;
};

// Stores (or replaces) the session under id, created at now, then removes every session whose
// expiry is before now; both in one transaction, kept only when both succeed.
base::Result<void> PutSession(Store& s, std::string_view id, const Session& session,
                              base::Time now);

// The session under id and its user. A missing or run-out session is "session: not found"; a
// missing or disabled user is "session user: not found" (both ErrKind::not_found).
base::Result<SignedIn> GetSession(Store& s, std::string_view id, base::Time now);

// Ends a session; an id without a row is no error.
base::Result<void> DeleteSession(Store& s, std::string_view id);

}  // namespace kestrane::store
