#include "base/json.hpp"

#include "base/text.hpp"

namespace kestrane::base {

std::string json_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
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
    uint32_t rune = 0;
    size_t n = decode_rune(s, i, &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028) {
      out += "\\u2028";
    } else if (rune == 0x2029) {
      out += "\\u2029";
    } else {
      out += s.substr(i, n);
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string json_strings(const std::vector<std::string>& items, bool empty_is_null) {
  if (items.empty()) return empty_is_null ? "null" : "[]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += json_string(items[i]);
  }
  return out + "]";
}

JsonObject& JsonObject::raw(const std::string& key, std::string json_text) {
  items_[key] = std::move(json_text);
  return *this;
}

std::string JsonObject::text() const {
  std::string out = "{";
  for (const auto& [k, v] : items_) {
    if (out.size() > 1) out += ",";
    out += json_string(k);
    out += ":";
    out += v;
  }
  return out + "}";
}

}  // namespace kestrane::base
