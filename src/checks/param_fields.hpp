// Strict decoding of the checks' parameter records, shared by their decoders: each field is a
// setter that refuses a value of the wrong type (or out of its integer range) naming the key,
// and `decode` refuses unknown keys and skips nulls. Errors are of kind invalid. Internal to the
// checks module.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace kestrane::checks::fields {

using json = nlohmann::json;
using Setter = std::function<base::Result<void>(const json&)>;

inline base::Result<void> bad(std::string_view key, std::string_view want) {
  return base::fail(base::ErrKind::invalid,
                    "parameter " + base::quote(key) + ": expected " + std::string(want));
}

// Builds a setter that holds out by reference and key as a view, so the record and the key's
// characters must both outlive it. The setter makers below keep the same rule; decoders meet it
// with string literals and a local record.
template <class T>
Setter text(std::string_view key, T& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    if (!v.is_string()) return bad(key, "a string");
    out = v.get<std::string>();
    return {};
  };
}

template <class T>
Setter integer(std::string_view key, T& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    // True for signed and unsigned values alike, but not for 5.0, which parses as a floating
    // number.
    if (!v.is_number_integer()) return bad(key, "an integer");
    // The parser keeps numbers without a minus sign as unsigned, so each branch reads the value in
    // its own type and compares before narrowing. For an int, 3000000000 exceeds 2147483647 and is
    // refused instead of wrapping to a negative number.
    if (v.is_number_unsigned()
            ? v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())
            : (v.get<int64_t>() < std::numeric_limits<T>::min() ||
               v.get<int64_t>() > std::numeric_limits<T>::max())) {
      return bad(key, "an integer in range");
    }
    out = v.get<T>();
    return {};
  };
}

inline Setter duration(std::string_view key, base::Duration& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    int64_t ns = 0;
    // Goes through a local int64_t, so the integer setter's type and range checks apply and out
    // stays untouched on a refusal.
    if (auto r = integer(key, ns)(v); !r) return r;
    out = base::Duration(ns);
    return {};
  };
}

inline Setter real(std::string_view key, double& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    // Integers pass too: 1 is stored as 1.0.
    if (!v.is_number()) return bad(key, "a number");
    out = v.get<double>();
    return {};
  };
}

inline Setter texts(std::string_view key, std::vector<std::string>& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    if (!v.is_array()) return bad(key, "a list of texts");
    out.clear();
    for (const auto& item : v) {
      // A refusal here leaves the texts before the bad item in out, so the caller must drop the
      // record on error.
      if (!item.is_string()) return bad(key, "a list of texts");
      out.push_back(item.get<std::string>());
    }
    return {};
  };
}

inline Setter flag(std::string_view key, bool& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    if (!v.is_boolean()) return bad(key, "true or false");
    out = v.get<bool>();
    return {};
  };
}

inline base::Result<void> decode(std::string_view text_in,
                                 const std::map<std::string, Setter>& fields) {
  json doc;
  try {
    doc = json::parse(text_in);
  } catch (const json::exception& e) {
    return base::fail(base::ErrKind::invalid, std::string("parameters: ") + e.what());
  }
  if (!doc.is_object()) return base::fail(base::ErrKind::invalid, "parameters: expected an object");
  for (const auto& [k, v] : doc.items()) {
    // Looked up before the null test, so an unknown key is refused even when its value is null.
    auto f = fields.find(k);
    if (f == fields.end()) {
      return base::fail(base::ErrKind::invalid, "parameters: unknown key " + base::quote(k));
    }
    if (v.is_null()) continue;
    if (auto r = f->second(v); !r) return r;
  }
  return {};
}

}  // namespace kestrane::checks::fields
