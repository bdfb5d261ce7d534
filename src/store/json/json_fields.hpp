// Field writers shared by the store records' JSON forms: times in RFC 3339 (the zero time as
// "0001-01-01T00:00:00Z"), and optional fields left out when zero or empty. Internal to the
// store's JSON writers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/time.hpp"

namespace kestrane::store::json_fields {

using J = nlohmann::ordered_json;

inline std::string when(base::Time t) { return base::json_time(t); }

inline void time_if(J& j, const char* key, base::Time t) {
  if (!base::is_zero(t)) j[key] = when(t);
}
inline void text_if(J& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}
inline void id_if(J& j, const char* key, std::int64_t id) {
  if (id != 0) j[key] = id;
}

}  // namespace kestrane::store::json_fields
