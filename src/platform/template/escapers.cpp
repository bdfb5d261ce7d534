// Writing values as text, JSON and escaped output.
#include <charconv>
#include <cmath>

#include "platform/template/internal.hpp"

namespace kestrane::platform::tmpl {

namespace {

// Upper-case digits for the percent escapes in pct; u_escape has its own lower-case table.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_len(std::string_view s, size_t i, std::uint32_t* cp = nullptr) {
  // Bytes go through unsigned char because plain char may be signed, and the range tests below
  // need 0 to 255.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 could only start overlong forms, so
  // neither may begin a sequence. The bounds test after this must come before the loop reads
  // ahead.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
  // 82 AC starts with v = 2, then becomes 0x82, then 0x20AC.
  std::uint32_t v = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and UTF-16 surrogates, which can pass the byte
  // pattern checks. On every return of 0 the caller's cp is left untouched; css_string_escape
  // relies on that.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  if (cp) *cp = v;
  return n;
}

void number_text(const nlohmann::json& v, std::string& out) {
  // Large enough for any 64-bit integer (20 characters at most) and for the shortest round-trip
  // form of a double (24), so the to_chars results need no error check.
  char buf[32];
  std::to_chars_result r{};
  // is_number_integer is also true for unsigned values, so they are excluded here; read as
  // int64_t, those above its maximum would come out wrong.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
  } else {
    double d = v.get<double>();
    if (std::isnan(d)) {
      out += "NaN";
      return;
    }
    if (std::isinf(d)) {
      out += d > 0 ? "+Inf" : "-Inf";
      return;
    }
    r = std::to_chars(buf, buf + sizeof buf, d);
  }
  // to_chars writes no terminating zero, so r.ptr marks the end of the text.
  out.append(buf, r.ptr);
}

// Writes exactly four hex digits, so cp must not exceed 0xFFFF. The callers pass only ASCII
// values, U+2028 or U+2029.
void u_escape(std::uint32_t cp, std::string& out) {
  static constexpr char kLower[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLower[(cp >> shift) & 0xF]);
}

// A JSON string; js_safe also escapes what could end a script or open markup in it.
void json_string(std::string_view s, bool js_safe, std::string& out) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    size_t n = utf8_len(s, i, &cp);
    // Each bad byte gives one replacement character and moves on by one, so a valid sequence right
    // after it is still read. With js_safe the replacement is written as an ASCII escape.
    if (n == 0) {
      if (js_safe) {
        out += "\\ufffd";
      } else {
        out += kReplacement;
      }
      ++i;
      continue;
    }
    char c = s[i];
    if (n > 1) {
      // These two separators are valid in JSON but ended a line inside string literals in older
      // JavaScript, so both modes escape them.
      if (cp == 0x2028 || cp == 0x2029) {
        u_escape(cp, out);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        // The js_safe form leaves no raw double quote inside the string, which matters when the
        // script sits in an HTML attribute.
        out += js_safe ? "\\u0022" : "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    bool special = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
                   (js_safe && (c == '<' || c == '>' || c == '&' || c == '\'' || c == '/' ||
                                c == '`' || c == '$' || c == '+' || c == '='));
    if (special) {
      u_escape(static_cast<unsigned char>(c), out);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Appends v to out by recursion, with the top value at depth 0. out is written as the walk goes,
// so after a failure it holds an unfinished value that the caller must not use as JSON.
base::Result<void> json_value(const nlohmann::json& v, bool js_safe, std::string& out, int depth) {
  if (depth > kMaxJsonDepth) return base::fail(base::ErrKind::invalid, "value nested too deep");
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_float:
      // JSON has no NaN or infinity, and number_text would write them as words, so they are caught
      // before it is called.
      if (!std::isfinite(v.get<double>())) {
        out += "null";
        break;
      }
      number_text(v, out);
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      number_text(v, out);
      break;
    case nlohmann::json::value_t::string:
      json_string(v.get_ref<const std::string&>(), js_safe, out);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        auto r = json_value(e, js_safe, out, depth + 1);
        if (!r) return r;
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        // Keys get the same escaping as string values, since they can carry the same characters.
        json_string(it.key(), js_safe, out);
        out.push_back(':');
        auto r = json_value(it.value(), js_safe, out, depth + 1);
        if (!r) return r;
      }
      out.push_back('}');
      break;
    }
  }
  return base::ok();
}

// HTML text and attribute values: the markup characters as references.
void html_escape(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    // Finds the longest run that needs no change and copies it in one append; the loop stops at
    // markup, NUL or any non-ASCII byte.
    while (i < s.size()) {
      char c = s[i];
      if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == 0 ||
          static_cast<unsigned char>(c) >= 0x80) {
        break;
      }
      ++i;
    }
    out.append(s.substr(start, i - start));
    if (i == s.size()) break;
    char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        // Inside the switch, continue goes to the outer while loop and so skips the UTF-8 step
        // below, which only bytes from 0x80 up reach.
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&#34;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      case 0:
        out += kReplacement;
        ++i;
        continue;
      default:
        break;
    }
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

bool url_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool url_reserved(char c) {
  return std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void pct(unsigned char c, std::string& out) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Percent-encodes what a URL cannot hold; keep_reserved keeps the URL's own delimiters (and
// well-formed %XX), encode_colon encodes ":" among them.
std::string url_encode(std::string_view s, bool keep_reserved, bool encode_colon) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = url_unreserved(c);
    if (!keep && keep_reserved) {
      if (c == '%') {
        // An existing escape is kept so that it is not encoded twice: "%20" stays, while "%zz"
        // becomes "%25zz". A "%" with fewer than two characters after it is encoded too. Without
        // keep_reserved, "%20" becomes "%2520".
        keep = i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
      } else {
        keep = url_reserved(c) && !(encode_colon && c == ':');
      }
    }
    if (keep) {
      out.push_back(c);
    } else {
      // Works byte by byte, so a multi-byte character becomes several escapes: U+00E9 is written
      // "%C3%A9".
      pct(static_cast<unsigned char>(c), out);
    }
  }
  return out;
}

// Whether a whole URL may stand: no scheme, or http, https or mailto.
bool url_scheme_ok(std::string_view s) {
  size_t end = s.find_first_of(":/?#");
  // A colon marks a scheme only when it comes before any "/", "?" or "#", so "/a:b" and
  // "page?t=1:2" count as having none.
  if (end == std::string_view::npos || s[end] != ':') return true;
  // Browsers drop blanks and control characters around and inside a scheme.
  std::string scheme;
  for (char c : s.substr(0, end)) {
    if (static_cast<unsigned char>(c) > 0x20) {
      scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  // The list is closed: any other name is refused, and so is an empty one, as in ":x".
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void js_string_escape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    size_t n = utf8_len(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      if (cp == 0x2028 || cp == 0x2029) {
        u_escape(cp, out);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = s[i++];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view(" _,.:;!?#@%*()[]{}|^~-").find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      u_escape(static_cast<unsigned char>(c), out);
    }
  }
}

void css_string_escape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    // utf8_len sets cp only on success, so an invalid byte keeps this default and comes out as
    // "\fffd ".
    std::uint32_t cp = 0xFFFD;
    size_t n = utf8_len(s, i, &cp);
    if (n == 0) n = 1;
    char c = s[i];
    bool plain =
        n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == ' ' || c == '.' || c == ',' || c == '-' || c == '_');
    if (plain) {
      out.push_back(c);
    } else {
      char buf[12];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out.push_back('\\');
      out.append(buf, r.ptr);
      // The space ends the hex escape and is consumed with it. "<a" gives "\3c a"; without the
      // space, "\3ca" would read as one other code point.
      out.push_back(' ');
    }
    i += n;
  }
}

// Accepts or refuses the value as a whole. "10px" and "#fff" pass; "url(x)" fails on the
// parenthesis, and quotes, ":", ";", "/" and backslash fail too. An empty value passes.
bool css_value_ok(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" #%.,_+-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  html_escape(text, out);
  return out;
}

// Appends the plain, unescaped form. Null adds nothing here, whereas json_value writes "null", and
// strings come without quotes.
void to_text(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return;
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      number_text(v, out);
      return;
    default: {
      // Arrays, objects and binary values are built as JSON in a temporary, so one nested too deep
      // adds nothing to out instead of a fragment.
      std::string j;
      if (json_value(v, false, j, 0)) out += j;
      return;
    }
  }
}

base::Result<void> write_json(const nlohmann::json& v, bool js_safe, std::string& out) {
  return json_value(v, js_safe, out, 0);
}

// Chooses the form of the value, then leaves the escaping of text to escape_text. Only a container
// nested too deep makes it fail.
base::Result<void> escape_value(Esc esc, const Value& v, std::string& out) {
  if (esc == Esc::none) return base::ok();
  if (esc == Esc::js_value && !v.json().is_string()) {
    // The spaces keep the value from joining the code around it: after "return", the number 1 must
    // not become "return1".
    out.push_back(' ');
    auto r = json_value(v.json(), true, out, 0);
    out.push_back(' ');
    return r;
  }
  // Only the html context takes such a value as it is; in rcdata, attributes and the rest it is
  // escaped like other text. The value must hold a string, because get_ref throws on another type.
  if (esc == Esc::html && v.is_safe_html()) {
    out += v.json().get_ref<const std::string&>();
    return base::ok();
  }
  // Everything else works on the value's text.
  if (v.json().is_string()) {
    escape_text(esc, v.json().get_ref<const std::string&>(), out);
    return base::ok();
  }
  std::string owned;
  if (v.json().is_array() || v.json().is_object()) {
    // Calls json_value directly because to_text would drop the depth error and leave the output
    // silently empty.
    auto r = json_value(v.json(), false, owned, 0);
    if (!r) return r;
  } else {
    to_text(v.json(), owned);
  }
  escape_text(esc, owned, out);
  return base::ok();
}

void escape_text(Esc esc, std::string_view text, std::string& out) {
  switch (esc) {
    case Esc::html:
    case Esc::rcdata:
    case Esc::attr:
      html_escape(text, out);
      break;
    case Esc::url_start:
      // The scheme is checked on the raw text, and a refused URL is replaced whole by "#". HTML
      // escaping comes last because url_encode keeps "&" and "'": "?a=1&b=2" ends as
      // "?a=1&amp;b=2".
      html_escape(url_scheme_ok(text) ? url_encode(text, true, false) : "#", out);
      break;
    case Esc::url_pre:
      // Encoding ":" keeps the text from forming a scheme: "javascript:x" becomes
      // "javascript%3Ax".
      html_escape(url_encode(text, true, true), out);
      break;
    case Esc::url_path:
      html_escape(url_encode(text, true, false), out);
      break;
    case Esc::url_query:
      // Needs no html_escape: without reserved characters the result holds only letters, digits,
      // "-._~" and percent escapes.
      out += url_encode(text, false, false);
      break;
    case Esc::js_value:
      // A text, safe HTML included, is a JSON string in code.
      out.push_back(' ');
      json_string(text, true, out);
      out.push_back(' ');
      break;
    case Esc::js_string:
      js_string_escape(text, out);
      break;
    case Esc::css_value:
      // A refused value is replaced whole, not stripped, so no part of it reaches the style.
      if (css_value_ok(text)) {
        out += text;
      } else {
        out += "unsafe";
      }
      break;
    case Esc::css_string:
      css_string_escape(text, out);
      break;
    case Esc::none:
      break;
  }
}

}  // namespace kestrane::platform::tmpl
