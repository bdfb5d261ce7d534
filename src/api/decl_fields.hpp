// Reading the values of a declaration body that `decode` has already checked for its keys and
// JSON types: each `take` copies one present, non-null value into a record's field, refusing
// what the field cannot hold (a list item of the wrong type, an integer out of range) with the
// same "body: …" form as `decode`. Internal to the API's handlers.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/api.hpp"
#include "base/text.hpp"

namespace kestrane::api::decl {

using nlohmann::json;

inline base::Error wrong(std::string_view key, std::string_view want) {
  return bad("body: field " + base::quote(key) + ": " + std::string(want) + " is expected");
}

// The value under key, or null when it is absent or null.
inline const json* value(const json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

inline base::Result<void> take(const json& body, std::string_view key, std::string& out) {
  const json* v = value(body, key);
  if (!v) return {};
  if (!v->is_string()) return base::fail(wrong(key, "a string"));
  out = v->get<std::string>();
  return {};
}

inline base::Result<void> take(const json& body, std::string_view key, bool& out) {
  const json* v = value(body, key);
  if (!v) return {};
  if (!v->is_boolean()) return base::fail(wrong(key, "a boolean"));
  out = v->get<bool>();
  return {};
}

template <class Int>
requires std::is_integral_v<Int> base::Result<void> take(const json& body, std::string_view key,
                                                         Int& out) {
  const json* v = value(body, key);
  if (!v) return {};
  if (!v->is_number_integer()) return base::fail(wrong(key, "an integer"));
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return base::fail(wrong(key, "an integer in range"));
    }
  } else {
    const auto n = v->get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return base::fail(wrong(key, "an integer in range"));
    }
  }
  out = static_cast<Int>(v->get<std::int64_t>());
  return {};
}

inline base::Result<void> take(const json& body, std::string_view key,
                               std::vector<std::string>& out) {
  const json* v = value(body, key);
  if (!v) return {};
  if (!v->is_array()) return base::fail(wrong(key, "a list of strings"));
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return base::fail(wrong(key, "a list of strings"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

inline base::Result<void> take(const json& body, std::string_view key,
                               std::vector<std::int64_t>& out) {
  const json* v = value(body, key);
  if (!v) return {};
  if (!v->is_array()) return base::fail(wrong(key, "a list of integers"));
  std::vector<std::int64_t> items;
  for (const auto& item : *v) {
    if (!item.is_number_integer() ||
        (item.is_number_unsigned() &&
         item.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return base::fail(wrong(key, "a list of integers"));
    }
    items.push_back(item.get<std::int64_t>());
  }
  out = std::move(items);
  return {};
}

// The list without its repeats, the first of each kept in place: a body that names one item
// many times is looked up and stored once per distinct item.
template <class T>
void distinct(std::vector<T>& items) {
  std::unordered_set<T> seen;
  std::erase_if(items, [&](const T& item) { return !seen.insert(item).second; });
}

// The first failure of several takes.
inline base::Result<void> all(std::initializer_list<base::Result<void>> steps) {
  for (const auto& s : steps) {
    if (!s) return s;
  }
  return {};
}

}  // namespace kestrane::api::decl
