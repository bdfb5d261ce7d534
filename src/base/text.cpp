/*
 * Decodes, checks, escapes, cuts, splits and encodes byte strings, and renders durations as text.
 * decode_rune is the base for the character-aware work: name_problem and quote walk a text with
 * it, stepping by the length it returns and treating 0 as a bad byte. quote then asks printable
 * which code points to show, while duration_text builds its fractions with fixed. Nothing is kept
 * between calls, but the view trim returns points into the caller's text and must not outlive it.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include "base/number.hpp"

namespace kestrane::base {

// The caller must pass i < s.size(), since s[i] is read unchecked. *r is written only on success.
size_t decode_rune(std::string_view s, size_t i, uint32_t* r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *r = b;
    return 1;
  }
  size_t n;
  uint32_t v;
  // The lead byte's high bits give the length and its low bits the first part of the value. For C3
  // A9, n is 2 and v starts as 0x03; the second byte makes it (0x03 << 6) | 0x29 = 0xE9.
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    v = b & 0x07;
  } else {
    // A continuation byte with no lead before it (80 to BF) ends up here, as do F8 to FF.
    return 0;
  }
  // Checked before the loop, so a character cut off by the end of the text is not read past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // Indexed by n: the smallest value that needs that many bytes. C0 80 decodes to 0, which is
  // below 0x80, so it is refused as overlong. The upper bound is needed because four bytes can
  // carry values up to 0x1FFFFF.
  static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min_for_len[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

namespace {

// Which code points quoted texts show as they are: controls, the C1 range, surrogates,
// unassigned planes' private use and format characters are escaped instead.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators and embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r == 0xFEFF) return false;                 // byte order mark
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFF) return false;  // specials
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

}  // namespace

std::string cut_text(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  constexpr std::string_view mark = "\u2026";
  // The mark takes three bytes in UTF-8, so a max of 300 leaves at most 297 bytes of the text. The
  // comparison keeps the unsigned subtraction from wrapping. s[keep] below is in range because
  // keep <= max < s.size().
  size_t keep = max > mark.size() ? max - mark.size() : 0;
  // Back to the start of a character, so the cut splits none.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return std::string(s.substr(0, keep)) + std::string(mark);
}

std::string name_problem(std::string_view name, bool path_segment) {
  for (size_t i = 0; i < name.size();) {
    uint32_t r = 0;
    const size_t n = decode_rune(name, i, &r);
    if (n == 0) return "be valid UTF-8";
    // Tested on the decoded value, not on bytes: 0x85 is an ordinary continuation byte inside many
    // characters, and only C2 85 decodes to the control U+0085.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
      return "not hold control characters (a newline, a tab, NUL)";
    }
    i += n;
  }
  if (path_segment) {
    if (name.find('/') != std::string_view::npos) return "not hold \"/\"";
    if (name == "." || name == "..") return "not be \".\" or \"..\"";
  }
  // An empty name skips the loop and reaches this point, so it counts as having no problem.
  return {};
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decode_rune(s, i, &r);
    // Only one byte is consumed, so the walk picks up again at the next intact character: E2 82
    // followed by "a" becomes \xe2\x82a.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros (and a bare point) dropped.
std::string fixed(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string s = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return s;
  // Padding to prec digits keeps each digit's place: fixed(1050, 3) has frac 50, written "050" and
  // trimmed to "05", which gives "1.05".
  std::string f = fmt::format("{:0{}}", frac, prec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string duration_text(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the lowest int64_t would overflow, so ns + 1 is negated instead and the 1 is added
  // back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fixed(u, 3) + "\xC2\xB5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // For 123.5 s, secs is 123, m is 2 and s is 3; fixed(3'500'000'000, 9) gives "3.5" and the
    // result is "2m3.5s".
    std::string sec = fixed(s * 1'000'000'000ULL + frac, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  // Empty or all-blank text stops here; substr would throw on a start of npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // Only the bytes A to Z change, so multi-byte UTF-8 characters pass through intact and the
  // locale has no say.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view s) { return to_lower(trim(s)); }

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty sep would match at pos without moving it on, and the loop below would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  while (true) {
    auto i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      // The rest is added even when empty, so "a,b," split on "," gives "a", "b" and "".
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

bool parse_int(std::string_view s, int64_t* out) {
  auto v = parse_whole(s);
  // *out keeps its old value on failure.
  if (!v) return false;
  *out = *v;
  return true;
}

std::string replace_all(std::string_view s, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  // The search resumes after the whole match, so matches never overlap: replacing "aa" in "aaa"
  // changes the first two bytes and keeps the last.
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, from)) {
    out.append(s, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  out.append(s, from);
  return out;
}

std::string percent_encode(std::string_view s, std::string_view keep, bool blank_as_plus) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // A negative char would make c >> 4 index outside the digit table.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || keep.find(ch) != std::string_view::npos;
    // keep is consulted before blank_as_plus, so a blank listed in keep stays a blank. A literal
    // "+" becomes %2B unless kept, which tells it apart from an encoded blank.
    if (unreserved) {
      out += ch;
    } else if (blank_as_plus && ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out;
}

}  // namespace kestrane::base
