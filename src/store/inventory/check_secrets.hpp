// The secrets of a check and who reads them: the values of its request headers, its request
// body, passwords and tokens, and the user information of its URL, in its parameters and its
// stored key; and the evidence of its incidents (the answers it was given). A check belongs to
// the owner of its monitors: the operators (owner 0) or one customer. Only readers on the
// owner's side read its secrets; anyone else the scope rules show the check to reads that a
// header is set, not its value.
//
// Whose side a reader reads for: the operators (a global scope) read for every side; a host
// keeper for the operators' side, for which it acts on its hosts; a customer scope for its
// customers and their children; a site keeper for no side. Plain values, safe to copy between
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "checks/result.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::store {

class Store;

// The owners whose checks' secrets one reader reads.
struct SecretsSide {
  bool every = false;                   // the operators: every owner
  bool operators = false;               // owner 0
  std::vector<std::int64_t> customers;  // these customers

  // Whether the reader reads the secrets of a check of that owner (0: the operators).
  bool reads(std::int64_t owner) const;
};

// The side a reader with that scope reads secrets for.
base::Result<SecretsSide> SecretsSideOf(Store& s, const Scope& reader);

// The owner of the check of a target: the owner of its monitors (archived ones included), 0
// when they are the operators'; for a target no monitor names any more, the owner its key names.
base::Result<std::int64_t> CheckOwner(Store& s, std::int64_t target);
// The same for many targets in one read: target → owner, for the targets that exist.
base::Result<std::map<std::int64_t, std::int64_t>> CheckOwners(
    Store& s, std::span<const std::int64_t> targets);

// Whether the reader reads the secrets of the target's check: SecretsSideOf and CheckOwner.
base::Result<bool> ReadsSecrets(Store& s, const Scope& reader, std::int64_t target);

// What stands in a withheld value: the reader sees that it is set.
inline constexpr std::string_view kSecretSet = "(set)";

// The target as a reader on another side sees it: its parameters and its key with every
// header value, the request body, any password or token, a URL's user information and its
// query replaced by kSecretSet.
Target WithoutSecrets(Target t);
// A stored key (kind, colon, JSON parameters, and an owner's mark) with its secrets replaced
// the same way; a key whose parameters do not read is given as its kind alone.
std::string KeyWithoutSecrets(std::string_view key);

// A URL with its user information ("user:password@") and its query replaced by kSecretSet; a
// text without a scheme comes back as it is.
std::string URLWithoutSecrets(std::string url);

// A result as a reader on another side of its check reads it: the URL it ended at and the
// URLs of its redirect chain (the "url" and "to" of each of the extra facts' "hops") without
// their secrets, as the check's own URL is shown.
checks::Result ResultWithoutSecrets(checks::Result r);
// The same on a result's JSON form (checks::ResultJSON), for results sent as they come.
void MaskResultJSON(nlohmann::ordered_json& result);

// The results of one target's check as the reader may read them: unchanged for a reader on
// the check's side, each ResultWithoutSecrets for any other. Every reader of results asks here.
base::Result<std::vector<checks::Result>> ResultsForReader(Store& s, const Scope& reader,
                                                           std::int64_t target,
                                                           std::vector<checks::Result> rows);
// The same for the results of many targets, with one read of their owners.
base::Result<void> ResultsForReader(Store& s, const Scope& reader,
                                    std::map<std::int64_t, std::vector<checks::Result>>& byTarget);

}  // namespace kestrane::store
