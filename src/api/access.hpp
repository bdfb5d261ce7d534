// What the administration handlers share: the scope fields of token and account bodies, and
// the password rule. Internal to the API's handlers.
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

}  // namespace kestrane::api::access
