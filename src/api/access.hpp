// What the administration handlers share: the scope fields of token and account bodies, the
// password rule, and the proof a change of one's own account takes. Internal to the API's
// handlers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "base/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/users.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {
class Store;
}

namespace kestrane::api::access {

// The scope keys of a token or account body.
struct ScopeFields {
  std::string kind;  // "scope"
  std::vector<std::string> hosts;
  std::vector<std::int64_t> customers;
  std::vector<std::string> sites;
  std::optional<bool> write;  // absent or null: not given
};
base::Result<ScopeFields> readScopeFields(const nlohmann::json& body);

// The scope the fields name, unvalidated: kind "global" when empty; host and site refs are
// the ids of the names as the actor sees them (the first unseen one is the store's not-found
// error); customer refs are the ids as given, each first read within the actor's scope when
// check_customers is set. Other kinds take no refs.
base::Result<store::Scope> lookupScope(store::Store& st, const store::Scope& actor,
                                       const ScopeFields& f, bool write, bool check_customers);

inline constexpr std::size_t kMinPassword = 8;
// 400 "a password is at least 8 characters" when the password is shorter than 8 bytes.
base::Result<void> checkPassword(std::string_view password);

// The new password's hash, taken in one of the process's bounded hashing slots. When none
// came free in time the answer is 503 "password hashing is busy; try again shortly" with
// Retry-After, and any other failure is answered as fail does; both return nullopt.
std::optional<std::string> hashFor(const Server& srv, platform::http::ResponseWriter& w,
                                   std::string_view password);
// Answers a failed hash or check: 503 and Retry-After when every hashing slot was busy, else
// as fail does.
void failHash(const Server& srv, platform::http::ResponseWriter& w, const base::Error& err);

// What a session offers as proof that the person holds the account's secrets, not only its
// cookie: the current password, or a current code of the enrolled second factor.
struct Proof {
  std::string password;  // "current_password"
  std::string code;      // "current_code"
  bool empty() const { return password.empty() && code.empty(); }
};

// The proof a change asks for, and the refusal that names it when none is given.
struct ProofNeed {
  enum class Kind { nothing, password, password_or_code };
  Kind kind = Kind::nothing;
  std::string_view missing;  // the 400 message, naming the field
};

inline constexpr std::string_view kNeedPassword =
    "current_password: the current password is needed to set a new one";
inline constexpr std::string_view kNeedPasswordForReach =
    "current_password: the current password is needed to change the login or e-mail";
inline constexpr std::string_view kNeedPasswordToEnrol =
    "current_password: the current password is needed to enrol a second factor";
inline constexpr std::string_view kNeedFactor =
    "current_code: a code of the enrolled second factor (or current_password) is needed to "
    "change it";

// What a change of one's own account u needs. The login, the address and the password are how
// the account is signed in to and recovered, so changing any of them takes the current
// password; removing an enrolled second factor takes a code of it or the password. A login
// equal byte for byte, or an address equal once trimmed, is no change.
ProofNeed ownChangeNeeds(const store::User& u, std::string_view login,
                         const std::optional<std::string>& email, bool new_password,
                         bool factor_off);

// Whether the proof the need asks for holds for u. Missing proof is 400 with the need's
// message; a check counts toward the sign-in attempt limit of the caller's address (429 once
// spent), so a stolen session cannot guess faster than the sign-in page; a wrong secret is 403;
// a code that passes is spent as a sign-in spends one. Answers the refusal itself and returns
// false when the proof fails.
bool proveOwn(const Server& srv, platform::http::ResponseWriter& w,
              const platform::http::Request& r, const store::User& u, const Proof& proof,
              const ProofNeed& need);

}  // namespace kestrane::api::access
