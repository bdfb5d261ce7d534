/*
 * Keeps header fields and query parameters as ordered lists of name/value pairs, and converts
 * between them and their text form: percent-coding, query strings and cookies. Header names match
 * without regard to ASCII case, while Values names must match exactly. Both lists allow
 * duplicates, which add() appends and set() collapses to one. A malformed query fails as a whole,
 * whereas a malformed cookie is skipped and its neighbours are kept.
 */
#include "platform/http/headers.hpp"

#include <algorithm>
#include <ctime>

#include "base/text.hpp"

namespace kestrane::platform::http {

namespace {

// ASCII only, so header matching doesn't depend on the process locale as std::tolower would.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for form encoding.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%41" has size 3 and passes at i = 0, "%4" has size 2 and
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, 'A'. Any byte can come out, including NUL from "%00" and '/'
      // from "%2F", and the result isn't decoded again.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view s, bool (*keep)(char), bool space_plus) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // keep is asked first, so a space becomes '+' only if keep refuses it.
    if (keep(c)) {
      out.push_back(c);
    } else if (c == ' ' && space_plus) {
      out.push_back('+');
    } else {
      // Unsigned, so that the shift gives an index of 0 to 15 for bytes from 0x80 up too: 0xE9
      // becomes "%E9".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  return out;
}

// '/' is refused, so an escaped segment can't split into two; '%', '?' and '#' are refused as well
// and keep their literal meaning after decoding.
bool path_keep(char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

// '&', '=', ';' and '+' must all be escaped here, since parse_query gives each of them a meaning.
bool query_keep(char c) { return unreserved(c); }

bool token_char(char c) {
  // Bytes from 0x80 up fail either way: as negative values where char is signed, as values above
  // 127 where it isn't.
  if (c <= 32 || c >= 127) return false;
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return separators.find(c) == std::string_view::npos;
}

// Lets space and comma through; both users of this test exclude those two themselves.
bool cookie_value_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// The first match wins. The view points into the stored field, so changing the list can invalidate
// it. A missing field and an empty one look alike here; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (same_name(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (same_name(k, name)) out.emplace_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return same_name(f.first, name); });
}

// The first match keeps its place and its spelling of the name, and later duplicates go: A:1, B:2,
// a:3 after set("A", "9") is A:9, B:2.
void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return same_name(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  auto first = it;
  // Starts after the field just written, which would otherwise match and be erased too.
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return same_name(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return same_name(f.first, name); }),
                fields_.end());
}

std::string Values::get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (k == name) return v;
  return {};
}

std::vector<std::string> Values::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (k == name) out.push_back(v);
  return out;
}

bool Values::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == name; });
}

void Values::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// Unlike Headers::set, this moves the name to the end of the list rather than keeping its first
// place.
void Values::set(std::string_view name, std::string value) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
  entries_.emplace_back(std::string(name), std::move(value));
}

// Splitting comes before decoding, so an escaped "%26" or "%3D" stays data. The first bad pair
// fails the call and the pairs already read are discarded.
base::Result<Values> parse_query(std::string_view text) {
  Values out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view pair =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // size() + 1 ends the loop. pos may equal size() after a trailing '&'; substr then yields an
    // empty pair, which is skipped, as in "a=1&&b=2".
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos)
      return base::fail(base::ErrKind::invalid, "invalid semicolon separator in query");
    size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole pair is the name, with an empty value. Only the first
    // '=' splits: "a=b=c" is name "a", value "b=c".
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto name = unescape(raw_name, true);
    auto value = unescape(raw_value, true);
    if (!name || !value)
      return base::fail(base::ErrKind::invalid, "invalid URL escape in " + base::quote(pair));
    out.add(std::move(*name), std::move(*value));
  }
  return out;
}

std::string encode_query(const Values& v) {
  // A copy, as sorting must not reorder the caller's list. The stable sort keeps values of one
  // name in their order: b=2, a=1, b=1 gives "a=1&b=2&b=1".
  auto entries = v.entries();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, val] : entries) {
    if (!out.empty()) out.push_back('&');
    out += escape_query(k);
    out.push_back('=');
    out += escape_query(val);
  }
  return out;
}

// '+' stays a plus in a path; only query decoding reads it as a space.
std::optional<std::string> unescape_path(std::string_view s) { return unescape(s, false); }

std::string escape_path_segment(std::string_view s) { return escape(s, path_keep, false); }

std::string escape_query(std::string_view s) { return escape(s, query_keep, true); }

// Returns cookies in the order sent, across several Cookie lines, with repeated names kept;
// choosing among duplicates is up to the caller.
std::vector<Cookie> parse_cookies(const Headers& h) {
  std::vector<Cookie> out;
  for (std::string_view line : h.values("Cookie")) {
    for (const auto& part : base::split(line, ";")) {
      std::string_view p = base::trim(part);
      if (p.empty()) continue;
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = base::trim(p.substr(0, eq));
      std::string_view value = base::trim(p.substr(eq + 1));
      if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) continue;
      // Strips one pair of quotes. The size test stops a lone '"' from counting as both ends; it
      // is then refused below as a value byte.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return cookie_value_char(c) && c != ' ' && c != ','; }))
        continue;
      out.push_back({std::string(name), std::string(value)});
    }
  }
  return out;
}

std::string format_set_cookie(const SetCookie& c) {
  std::string out = c.name;
  out.push_back('=');
  // Bytes a cookie value can't carry are left out without notice: "a b;c" is written as "abc". A
  // value that needs them must be encoded beforehand.
  for (char ch : c.value)
    if (cookie_value_char(ch) && ch != ',' && ch != ' ') out.push_back(ch);
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (c.expires_unix) {
    // RFC 1123 date in GMT, the form browsers read.
    std::time_t t = static_cast<std::time_t>(*c.expires_unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    out += "; Expires=";
    out += buf;
  }
  // Zero writes no Max-Age at all; a negative value writes "Max-Age=0", which makes the browser
  // drop the cookie at once.
  if (c.max_age > 0) out += "; Max-Age=" + std::to_string(c.max_age);
  if (c.max_age < 0) out += "; Max-Age=0";
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

}  // namespace kestrane::platform::http
