#include "store/access/audit.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;

// Keys whose values are secrets wherever they appear in an audit record's data.
constexpr std::array<std::string_view, 6> kSecretKeys = {"password",    "secret",     "api_key",
                                                         "db_password", "credential", "token"};

bool secret_key(std::string_view key) {
  for (std::string_view k : kSecretKeys) {
    if (k == key) return true;
  }
  return false;
}

// Whether a secret key's value could carry the secret. A flag or a null says only that
// something was given, which the record needs to tell one change from another.
bool may_hold_secret(const nlohmann::json& v) { return !v.is_boolean() && !v.is_null(); }

// Replaces the value of every secret key that may hold one with "***", walking with its own
// stack of values left to look at.
void mask_secrets(nlohmann::json& root) {
  std::vector<nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    nlohmann::json* j = todo.back();
    todo.pop_back();
    if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (secret_key(it.key())) {
          if (may_hold_secret(*it)) *it = "***";
        } else {
          todo.push_back(&*it);
        }
      }
    } else if (j->is_array()) {
      for (auto& v : *j) todo.push_back(&v);
    }
  }
}

// The JSON text of a value, or the empty text when it cannot be written (invalid UTF-8 is
// replaced rather than refused, so only a broken value ends up empty).
std::string encode(const nlohmann::json& data) {
  try {
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

Event AuditEvent(std::string_view actor, std::string_view action, std::string_view subject_kind,
                 std::int64_t subject_id, const nlohmann::json& data, base::Time at) {
  nlohmann::json masked = data;
  mask_secrets(masked);
  Event e;
  e.TS = at;
  e.Kind = "audit";
  e.SubjectKind = std::string(subject_kind);
  e.SubjectID = subject_id;
  e.Summary = std::string(action);
  e.Data = encode(masked);
  e.Actor = std::string(actor);
  return e;
}

Result<void> Audit(Store& s, std::string_view actor, std::string_view action,
                   std::string_view subject_kind, std::int64_t subject_id,
                   const nlohmann::json& data, base::Time at) {
  auto id = AddEvent(s, AuditEvent(actor, action, subject_kind, subject_id, data, at));
  if (!id) return base::fail(id.error());
  return base::ok();
}

}  // namespace kestrane::store
