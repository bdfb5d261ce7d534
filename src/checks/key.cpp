/*
 * Builds compact JSON text piece by piece, for identity keys and for a result's readings. Each
 * KeyWriter field method first decides whether to leave its value out, then has name() write the
 * comma and key, and appends the value itself. Call order is therefore part of the key: the same
 * fields written in another order give a different text.
 */
#include "checks/key.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace kestrane::checks {

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    const size_t n = base::decode_rune(s, i, &rune);
    if (n == 0) {
      // One bad byte becomes three, so the result can outgrow the reserved size. Stepping a single
      // byte lets decoding resume at the next one: "a\xFFb" keeps both letters.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string ExtraWriter::text() const {
  if (items_.empty()) return "";
  std::string out = "{";
  for (const auto& [k, v] : items_) {
    // A length above 1 means a member already follows the opening brace.
    if (out.size() > 1) out += ",";
    out += json_string(k) + ":" + v;
  }
  return out + "}";
}

// Call this only once the field is sure to be written, since it emits the comma and key at once.
void KeyWriter::name(std::string_view key) {
  if (!first_) out_ += ",";
  first_ = false;
  out_ += json_string(key);
  out_ += ":";
}

KeyWriter& KeyWriter::str(std::string_view key, std::string_view v, bool omit_empty) {
  if (omit_empty && v.empty()) return *this;
  name(key);
  out_ += json_string(v);
  return *this;
}

KeyWriter& KeyWriter::num(std::string_view key, int64_t v, bool omit_empty) {
  if (omit_empty && v == 0) return *this;
  name(key);
  out_ += std::to_string(v);
  return *this;
}

KeyWriter& KeyWriter::flag(std::string_view key, bool v) {
  if (!v) return *this;
  name(key);
  out_ += "true";
  return *this;
}

KeyWriter& KeyWriter::map(std::string_view key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return *this;
  name(key);
  out_ += "{";
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out_ += ",";
    first = false;
    out_ += json_string(k) + ":" + json_string(val);
  }
  out_ += "}";
  return *this;
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  const double a = std::fabs(v);
  // Zero has to be excluded by hand, as it is below 1e-6 and would otherwise get an exponent.
  const auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                          : std::chars_format::fixed;
  auto done = std::to_chars(buf, buf + sizeof buf, v, format);
  std::string out(buf, done.ptr);
  // Exponents without leading zeros: "1e-07" is written "1e-7".
  if (const auto e = out.find('e');
      e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0' && e + 3 < out.size()) {
    // Exponents are padded to two digits at most, so removing one zero is enough; "1e+21" has none
    // and stays.
    out.erase(e + 2, 1);
  }
  return out;
}

std::string json_strings(const std::vector<std::string>& v) { return base::json_strings(v); }

KeyWriter& KeyWriter::real(std::string_view key, double v, bool omit_empty) {
  if (omit_empty && v == 0) return *this;
  name(key);
  out_ += json_number(v);
  return *this;
}

KeyWriter& KeyWriter::list(std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return *this;
  name(key);
  out_ += json_strings(v);
  return *this;
}

}  // namespace kestrane::checks
