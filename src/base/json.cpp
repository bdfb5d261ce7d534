/*
 * Writes compact JSON and takes JSON text apart without building a tree. The writers escape
 * strings through json_string and join finished texts. The readers move a position through a
 * string_view: json_members and json_elements advance with skip_blanks, string_end and
 * json_value_end, and return views into the caller's text, which must outlive them. json_unquote
 * decodes a literal into a string of its own, and json_members uses it for keys.
 */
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

// The text is stored unchecked and later written verbatim, so it must already be a complete JSON
// value. Setting a key again replaces its earlier text.
JsonObject& JsonObject::raw(const std::string& key, std::string json_text) {
  items_[key] = std::move(json_text);
  return *this;
}

std::string JsonObject::text() const {
  std::string out = "{";
  for (const auto& [k, v] : items_) {
    // Anything beyond the opening brace means a member has already been written.
    if (out.size() > 1) out += ",";
    out += json_string(k);
    out += ":";
    out += v;
  }
  return out + "}";
}

// For {"a":[1,{}]} the depth climbs 1, 2, 3 and the final brace returns 3. Text that ends while
// still open returns the deepest level seen so far.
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
        // Depth rises one at a time, so with a limit of 256 this returns 257; callers detect
        // excess by comparing the result with the limit.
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

namespace {

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t pos) {
  while (pos < t.size() && json_blank(t[pos])) ++pos;
  return pos;
}

// The position after the string literal that starts at pos (an opening quote).
std::size_t string_end(std::string_view t, std::size_t pos) {
  // The character after a backslash is skipped whatever it is, so \" does not end the string. An
  // unterminated string ends at the end of the text.
  for (++pos; pos < t.size(); ++pos) {
    if (t[pos] == '\\') {
      ++pos;
    } else if (t[pos] == '"') {
      return pos + 1;
    }
  }
  return t.size();
}

// Lead bits first, then six bits per byte: U+00E9 becomes C3 A9. There is no range check here;
// json_unquote passes neither surrogates nor values above U+10FFFF.
void append_utf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<uint32_t> hex4(std::string_view t, std::size_t pos) {
  // All four digits must lie within the view, so an escape cut short is refused rather than read
  // past the end.
  if (pos + 4 > t.size()) return std::nullopt;
  uint32_t v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = t[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

std::size_t json_value_end(std::string_view t, std::size_t pos) {
  pos = skip_blanks(t, pos);
  if (pos >= t.size()) return t.size();
  if (t[pos] == '"') return string_end(t, pos);
  if (t[pos] == '{' || t[pos] == '[') {
    int depth = 0;
    // One counter serves both bracket kinds, without checking that they pair up. Strings are
    // jumped over whole so that brackets inside them do not count, and an unclosed value runs to
    // the end of the text.
    while (pos < t.size()) {
      const char c = t[pos];
      if (c == '"') {
        pos = string_end(t, pos);
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
    return pos;
  }
  // A number or literal runs up to a blank, comma or closer. When pos already stands on one of
  // these, it comes back unchanged, and json_elements relies on that to stop instead of looping
  // forever.
  while (pos < t.size() && !json_blank(t[pos]) && t[pos] != ',' && t[pos] != '}' && t[pos] != ']') {
    ++pos;
  }
  return pos;
}

std::optional<std::map<std::string, std::string_view>> json_members(std::string_view t) {
  std::size_t pos = skip_blanks(t, 0);
  if (pos >= t.size() || t[pos] != '{') return std::nullopt;
  std::map<std::string, std::string_view> out;
  pos = skip_blanks(t, pos + 1);
  // Stops at the first thing that is not a key, normally the closing brace. Each round consumes at
  // least the key's opening quote, so the loop ends on malformed text too.
  while (pos < t.size() && t[pos] == '"') {
    const std::size_t key_end = string_end(t, pos);
    auto key = json_unquote(t.substr(pos, key_end - pos));
    if (!key) return std::nullopt;
    pos = skip_blanks(t, key_end);
    if (pos < t.size() && t[pos] == ':') ++pos;
    pos = skip_blanks(t, pos);
    const std::size_t end = json_value_end(t, pos);
    out.insert_or_assign(std::move(*key), t.substr(pos, end - pos));
    pos = skip_blanks(t, end);
    if (pos < t.size() && t[pos] == ',') pos = skip_blanks(t, pos + 1);
  }
  return out;
}

std::optional<std::vector<std::string_view>> json_elements(std::string_view t) {
  std::size_t pos = skip_blanks(t, 0);
  if (pos >= t.size() || t[pos] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  pos = skip_blanks(t, pos + 1);
  while (pos < t.size() && t[pos] != ']') {
    const std::size_t end = json_value_end(t, pos);
    if (end == pos) break;  // a stray character: the text was not checked
    out.push_back(t.substr(pos, end - pos));
    pos = skip_blanks(t, end);
    if (pos < t.size() && t[pos] == ',') pos = skip_blanks(t, pos + 1);
  }
  return out;
}

std::optional<std::string> json_unquote(std::string_view lit) {
  // The length test matters for a lone quote character, which would otherwise count as both the
  // opening and the closing one.
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return std::nullopt;
  std::string out;
  out.reserve(lit.size() - 2);
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    const char c = lit[i];
    if (c != '\\') {
      // Inside a literal a bare quote or control character is invalid, so the whole literal is
      // refused.
      if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      out += c;
      continue;
    }
    // Steps onto the escaped character, which must come before the closing quote: a literal
    // holding just one backslash fails here.
    if (++i + 1 >= lit.size()) return std::nullopt;
    switch (lit[i]) {
      case '"':
      case '\\':
      case '/':
        out += lit[i];
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hi = hex4(lit.substr(0, lit.size() - 1), i + 1);
        if (!hi) return std::nullopt;
        // Leaves i on the last hex digit; the loop's own increment then moves past the escape.
        i += 4;
        uint32_t rune = *hi;
        if (rune >= 0xD800 && rune < 0xDC00 && i + 2 < lit.size() - 1 && lit[i + 1] == '\\' &&
            lit[i + 2] == 'u') {
          auto lo = hex4(lit.substr(0, lit.size() - 1), i + 3);
          if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (*lo - 0xDC00);
            i += 6;
          }
        }
        // A lone surrogate stands for no character: the replacement character, as readers do.
        if (rune >= 0xD800 && rune < 0xE000) rune = 0xFFFD;
        append_utf8(out, rune);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace kestrane::base
