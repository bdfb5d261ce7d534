#include "base/json.hpp"

#include <algorithm>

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

int json_depth(std::string_view text, int limit) {
  // Readers skip a byte order mark before the value.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        // A string at the top is the whole first value.
        if (depth == 0) return deepest;
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        // The first value closes here (or a stray closer ends the reader's attempt).
        if (--depth <= 0) return deepest;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        // A number, a literal or a stray character at the top is the whole first value.
        if (depth == 0) return deepest;
    }
  }
  return deepest;
}

}  // namespace kestrane::base
