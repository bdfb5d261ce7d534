// The compact, canonical JSON of parameter records, from which their identity keys are made.
//
// A KeyWriter writes one object's fields in the order the caller gives them: optional fields
// left out when zero, false or empty, map entries in ascending byte order, no white space,
// and strings escaped so that equal values always give equal bytes (<, > and & as \u003c,
// \u003e, \u0026; U+2028/U+2029 escaped; invalid UTF-8 replaced by U+FFFD).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kestrane::checks {

class KeyWriter {
 public:
  KeyWriter() { out_ = "{"; }
  // A text field; left out when empty and omit_empty.
  KeyWriter& str(std::string_view key, std::string_view v, bool omit_empty = true);
  // An integer field; left out when 0 and omit_empty.
  KeyWriter& num(std::string_view key, int64_t v, bool omit_empty = true);
  // A flag field; left out when false.
  KeyWriter& flag(std::string_view key, bool v);
  // A number field written as JSON writes a float; left out when 0 and omit_empty.
  KeyWriter& real(std::string_view key, double v, bool omit_empty = true);
  // A list of texts in the given order; left out when empty.
  KeyWriter& list(std::string_view key, const std::vector<std::string>& v);
  // A map of text to text; left out when empty. Keys come out in ascending byte order.
  KeyWriter& map(std::string_view key, const std::map<std::string, std::string>& v);
  // The finished object.
  std::string done() const { return out_ + "}"; }

 private:
  void name(std::string_view key);
  std::string out_;
  bool first_ = true;
};

// The readings of a result (its Extra object): each value given as JSON text, the keys
// written in lexical order whatever order they were set in.
class ExtraWriter {
 public:
  void set(const std::string& key, std::string json_text) { items_[key] = std::move(json_text); }
  bool empty() const { return items_.empty(); }
  // "" when nothing was set, else the compact object.
  std::string text() const;

 private:
  std::map<std::string, std::string> items_;
};

// A JSON string literal in the canonical escaping.
using base::json_string;

// A JSON number for a float: the shortest text that reads back as the same value, in plain
// decimal from 1e-6 up to 1e21 ("2", "0.5", "1234.5") and in exponent form outside
// ("1e+21", "1e-7"); NaN and the infinities, which JSON cannot hold, are written as 0.
std::string json_number(double v);

// A JSON array of texts in the canonical escaping.
std::string json_strings(const std::vector<std::string>& v);

// The text with every byte that does not belong to valid UTF-8 replaced by U+FFFD. Peers send
// what they like (Latin-1 server names, raw bytes in certificates); readings and messages are
// made of this so that every later writer, JSON included, can take them as they are.
std::string valid_utf8(std::string_view s);

}  // namespace kestrane::checks
