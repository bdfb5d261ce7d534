// Compact JSON writing in the form the service's outbound documents and canonical keys use:
// no white space, object keys in ascending byte order, and strings escaped so that equal
// values always give equal bytes (<, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029
// escaped; invalid UTF-8 replaced by U+FFFD). Receivers that verify a signature over the
// bytes depend on this form staying exactly as it is.
//
// Plain functions and a plain value type; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::base {

// A JSON string literal, quotes included.
std::string json_string(std::string_view s);
// A JSON list of strings; "null" for an empty list when empty_is_null is set, else "[]".
std::string json_strings(const std::vector<std::string>& items, bool empty_is_null = false);

// How deep outside JSON (a request body, a peer's answer) may nest before it is parsed: the
// JSON library's reader is iterative, but its printer and comparisons recurse, so a value
// nested a million deep that parses fine still ends the process later.
inline constexpr int kMaxJSONDepth = 256;

// The deepest nesting of arrays and objects in the first JSON value of a text, counted
// without parsing it: brackets inside strings do not count, counting ends where the first
// value closes (what follows it is not looked at; a first value that is no array or object
// counts 0), and it stops once past limit. A parser that reads the same text never nests
// deeper than this, whatever else is wrong with the text.
int json_depth(std::string_view text, int limit = kMaxJSONDepth);

// One JSON object whose members are given as finished JSON texts; written with its keys in
// ascending byte order whatever order they were set in.
class JsonObject {
 public:
  JsonObject& raw(const std::string& key, std::string json_text);
  JsonObject& str(const std::string& key, std::string_view v) { return raw(key, json_string(v)); }
  JsonObject& num(const std::string& key, int64_t v) { return raw(key, std::to_string(v)); }
  bool empty() const { return items_.empty(); }
  // The compact object ("{}" when nothing was set).
  std::string text() const;

 private:
  std::map<std::string, std::string> items_;
};

}  // namespace kestrane::base
