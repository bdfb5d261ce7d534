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
#include <optional>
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

// ---- raw views of JSON text ----
// For readers that need a value's text exactly as it was written (a pushed sample's "extra"
// is kept byte for byte) or that take a large document apart without building it whole. They
// do not check the text: check it first (json_depth, then the JSON reader); on malformed text
// they give views that make no sense, but they never read outside the text.

// The position just past the value that starts at pos, blanks before it skipped.
std::size_t json_value_end(std::string_view text, std::size_t pos = 0);
// The members of the object the text starts with (blanks skipped) as key and value text, a
// later duplicate replacing an earlier one; nothing when the text starts with no object or a
// key does not decode.
std::optional<std::map<std::string, std::string_view>> json_members(std::string_view text);
// The elements of the array the text starts with (blanks skipped), as value texts; nothing
// when the text starts with no array.
std::optional<std::vector<std::string_view>> json_elements(std::string_view text);
// The text a JSON string literal (quotes included) stands for; nothing when it is not one.
std::optional<std::string> json_unquote(std::string_view literal);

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
