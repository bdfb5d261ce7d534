// Run-time settings: rows of the main file's `settings` table, one text value per dotted key.
// A key without a row has no override. The store checks neither keys nor values: callers
// validate them first (config::ValidateOverride) and seal secret values before saving them.
//
// Only a global actor reads or changes settings. Writes run in the main file's serialised
// write; reads run on the pool. All functions are safe to call from several threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// Saves a setting; the empty value deletes its row, removing the override. Errors: the
// read-only scope error unless the actor may write, forbidden unless it is global, database
// failures as they are.
base::Result<void> SetSetting(Store& s, const Scope& actor, std::string_view key,
                              std::string_view value);

// Every saved setting, key to value (empty when none). Forbidden unless the actor is global.
base::Result<std::map<std::string, std::string>> Settings(Store& s, const Scope& actor);

}  // namespace kestrane::store
