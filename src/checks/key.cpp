#include "checks/key.hpp"

#include <charconv>
#include <cmath>

namespace kestrane::checks {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string json_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string ExtraWriter::text() const {
  if (items_.empty()) return "";
  std::string out = "{";
  for (const auto& [k, v] : items_) {
    if (out.size() > 1) out += ",";
    out += json_string(k) + ":" + v;
  }
  return out + "}";
}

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
  const auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                          : std::chars_format::fixed;
  auto done = std::to_chars(buf, buf + sizeof buf, v, format);
  std::string out(buf, done.ptr);
  // Exponents without leading zeros: "1e-07" is written "1e-7".
  if (const auto e = out.find('e');
      e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0' && e + 3 < out.size()) {
    out.erase(e + 2, 1);
  }
  return out;
}

std::string json_strings(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    out += json_string(v[i]);
  }
  return out + "]";
}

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
