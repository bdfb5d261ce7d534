// The audit trail: the events of kind "audit" (events.hpp) written for changes that people,
// tokens and the administrative verbs make.
//
// An audit event never carries a secret: callers put names, ids and scope texts in its data,
// never a password or a token. Should one slip through anyway, Audit masks it (below). Every
// insert is one transaction of the history file's serialised write; Audit is safe to call
// from several threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/history/events.hpp"

namespace kestrane::store {

class Store;

// Records an "audit" event: the action ("user.create", "token.revoke") as its summary, the
// data as JSON (a null value is stored as "null"), the subject and the actor, at time at.
// The value of every object key named "password", "secret", "api_key", "db_password",
// "credential" or "token", at any depth, is stored as "***".
base::Result<void> Audit(Store& s, std::string_view actor, std::string_view action,
                         std::string_view subject_kind, std::int64_t subject_id,
                         const nlohmann::json& data, base::Time at);
// The event Audit adds, for a writer that adds it inside its own transaction (insertEvent).
Event AuditEvent(std::string_view actor, std::string_view action, std::string_view subject_kind,
                 std::int64_t subject_id, const nlohmann::json& data, base::Time at);

}  // namespace kestrane::store
