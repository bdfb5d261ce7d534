#include "config/values.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.hpp"

namespace kestrane::config {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxDuration = std::numeric_limits<int64_t>::max();

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

bool unicode_space(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Parses the IPv4 dotted quad strictly: four decimal parts of 0..255, no leading zeros.
std::optional<Addr> parse_v4(std::string_view s) {
  Addr a;
  a.family = 4;
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    a.bytes[static_cast<size_t>(part)] = static_cast<uint8_t>(v);
    ++part;
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return a;
}

}  // namespace

// ---- numbers -------------------------------------------------------------------------------

std::optional<double> parseReal(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool plus = s[0] == '+';
  if (plus) s.remove_prefix(1);
  // Only plain decimal forms: a sign, digits with an optional fraction, an optional exponent.
  size_t i = 0;
  if (!plus && i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> parseWhole(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (static_cast<uint64_t>(kMaxDuration) + 1) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    if (v > static_cast<uint64_t>(kMaxDuration) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(kMaxDuration)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string shortestDecimal(double v) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, p);
}

// ---- Rate ----------------------------------------------------------------------------------

std::string Rate::String() const {
  if (per_second >= 1) return shortestDecimal(per_second) + "/s";
  return shortestDecimal(per_second * 60) + "/m";
}

base::Result<Rate> ParseRate(std::string_view text) {
  std::string_view num = text;
  std::string_view unit;
  bool slash = false;
  if (auto at = text.find('/'); at != std::string_view::npos) {
    num = text.substr(0, at);
    unit = base::trim(text.substr(at + 1));
    slash = true;
  }
  auto n = parseReal(base::trim(num));
  if (!n || !(*n > 0)) {
    return base::fail(base::ErrKind::invalid,
                      "a rate is a positive number per second or minute, like 50/s or 120/m");
  }
  if (!slash || unit == "s" || unit == "sec" || unit == "second") return Rate{*n};
  if (unit == "m" || unit == "min" || unit == "minute") return Rate{*n / 60};
  return base::fail(base::ErrKind::invalid, "a rate's unit is /s or /m, not /" + std::string(unit));
}

// ---- durations -----------------------------------------------------------------------------

std::string Duration::String() const { return base::duration_text(value); }

base::Result<base::Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return base::fail(base::ErrKind::invalid, "time: invalid duration " + base::quote(text));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return base::Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return base::fail(base::ErrKind::invalid,
                        "time: missing unit in duration " + base::quote(text));
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return base::fail(base::ErrKind::invalid, "time: unknown unit " + base::quote(unit_text) +
                                                    " in duration " + base::quote(text));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return base::Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return base::Duration(static_cast<int64_t>(total));
}

base::Result<base::Duration> ParseEvery(std::string_view text) {
  std::string s = base::to_lower(base::trim(text));
  s = replace_all(s, " ", "");
  for (std::string_view w : {"seconds", "second", "secs", "sec"}) s = replace_all(s, w, "s");
  for (std::string_view w : {"minutes", "minute", "mins", "min"}) s = replace_all(s, w, "m");
  for (std::string_view w : {"hours", "hour", "hrs", "hr"}) s = replace_all(s, w, "h");
  if (base::ends_with(s, "days")) s = s.substr(0, s.size() - 4) + "d";
  if (base::ends_with(s, "d")) {
    auto n = parseReal(std::string_view(s).substr(0, s.size() - 1));
    if (!n) return base::fail(base::ErrKind::invalid, base::quote(text) + " is not a duration");
    s = shortestDecimal(*n * 24) + "h";
  }
  auto d = ParseDuration(s);
  if (!d) {
    return base::fail(base::ErrKind::invalid,
                      base::quote(text) + " is not a duration (try 30s, 5m, 1h, 2d)");
  }
  return *d;
}

std::string Every(base::Duration d) {
  if (d <= base::Duration(0)) return "";
  constexpr base::Duration day = 24h;
  if (d % day == base::Duration(0)) return std::to_string(d / day) + "d";
  if (d >= 1h && d % base::Duration(1h) == base::Duration(0)) {
    return std::to_string(d / base::Duration(1h)) + "h";
  }
  if (d >= 1min && d % base::Duration(1min) == base::Duration(0)) {
    return std::to_string(d / base::Duration(1min)) + "m";
  }
  if (d >= 1s && d % base::Duration(1s) == base::Duration(0)) {
    return std::to_string(d / base::Duration(1s)) + "s";
  }
  return base::duration_text(d);
}

base::Result<Duration> ParseFileDuration(std::string_view text) {
  const auto refused = [] {
    return base::fail(base::ErrKind::invalid, "a duration is like 30s, 5m, 1h30m or 2d");
  };
  std::string_view t = text;
  bool whole = !t.empty();
  for (size_t i = 0; i < t.size(); ++i) {
    if (!(t[i] >= '0' && t[i] <= '9') && !(i == 0 && t[i] == '-' && t.size() > 1)) whole = false;
  }
  if (whole) {
    auto n = parseWhole(t);
    if (!n || *n > kMaxDuration / 1'000'000'000 || *n < -(kMaxDuration / 1'000'000'000)) {
      return refused();
    }
    return Duration{std::chrono::seconds(*n)};
  }
  auto d = ParseEvery(text);
  if (!d || *d < base::Duration(0)) return refused();
  return Duration{*d};
}

// ---- spans ---------------------------------------------------------------------------------

base::Duration Span::Duration() const {
  constexpr int64_t day_ns = 86'400'000'000'000;
  if (days > kMaxDuration / day_ns) return base::Duration(kMaxDuration);
  if (days < -(kMaxDuration / day_ns)) return base::Duration(-kMaxDuration);
  return base::Duration(days * day_ns);
}

std::string Span::String() const {
  if (days % 366 == 0) return fmt::format("{} years", days / 366);
  if (days % 31 == 0) return fmt::format("{} months", days / 31);
  return fmt::format("{} days", days);
}

std::optional<Span> ParseSpanDays(std::string_view text) {
  std::string s = base::to_lower(base::trim(text));
  size_t i = 0;
  int64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Beyond a billion the span means "for ever" anyway; refusing keeps the arithmetic sane.
    if (n > 1'000'000'000) return std::nullopt;
    n = n * 10 + (s[i] - '0');
    ++i;
  }
  if (i == 0) return std::nullopt;
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) {
    ++i;
  }
  std::string_view unit = std::string_view(s).substr(i);
  int64_t mult = 0;
  if (unit == "d" || unit == "day" || unit == "days") {
    mult = 1;
  } else if (unit == "w" || unit == "week" || unit == "weeks") {
    mult = 7;
  } else if (unit == "m" || unit == "month" || unit == "months") {
    mult = 31;
  } else if (unit == "y" || unit == "year" || unit == "years") {
    mult = 366;
  } else {
    return std::nullopt;
  }
  return Span{n * mult};
}

base::Result<base::Duration> ParseSpan(std::string_view text) {
  auto s = ParseSpanDays(text);
  if (!s) return base::fail(base::ErrKind::invalid, "a span is like 90 days, 3 months or 1 year");
  return s->Duration();
}

// ---- addresses -----------------------------------------------------------------------------

std::optional<HostPortParts> SplitHostPort(std::string_view s) {
  auto last = s.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == s.size()) return std::nullopt;  // no port
    if (end + 1 != last) return std::nullopt;      // "]" not followed by the last colon
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (s.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (s.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPortParts{std::string(host), std::string(s.substr(last + 1))};
}

base::Result<std::string> hostPort(std::string_view text, std::string_view port) {
  if (SplitHostPort(text)) return std::string(text);
  if (auto a = ParseAddr(text)) {
    std::string t = a->text();
    if (auto pct = text.find('%'); pct != std::string_view::npos && a->family == 6) {
      t += std::string(text.substr(pct));  // keep the zone as written
    }
    return (a->family == 6 ? "[" + t + "]" : t) + ":" + std::string(port);
  }
  if (text.empty() || text.find(' ') != std::string_view::npos ||
      text.find('/') != std::string_view::npos) {
    return base::fail(base::ErrKind::invalid, base::quote(text) + " is not a host or host:port");
  }
  if (text.find(':') == std::string_view::npos) return std::string(text) + ":" + std::string(port);
  return "[" + std::string(text) + "]:" + std::string(port);
}

Addr Addr::unmap() const {
  if (family != 6) return *this;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), mapped, 12) != 0) return *this;
  Addr a;
  a.family = 4;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

bool Addr::is_loopback() const {
  Addr a = unmap();
  if (a.family == 4) return a.bytes[0] == 127;
  if (a.family != 6) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::string Addr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  if (family == 6 && inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) != nullptr) return buf;
  return "invalid IP";
}

std::optional<Addr> ParseAddr(std::string_view text, bool allow_zone) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  if (text.find(':') == std::string_view::npos) return parse_v4(text);
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (!allow_zone || pct + 1 == s.size()) return std::nullopt;
    s.resize(pct);
  }
  Addr a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.family = 6;
  return a;
}

bool Prefix::contains(const Addr& a) const {
  if (a.family != addr.family) return false;
  size_t full = static_cast<size_t>(bits / 8);
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::string Prefix::text() const { return addr.text() + "/" + std::to_string(bits); }

base::Result<Prefix> parsePrefix(std::string_view text) {
  const auto refused = [&] {
    return base::fail(base::ErrKind::invalid, base::quote(text) + " is not an address or a prefix");
  };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = ParseAddr(text, true);
    if (!a) return refused();
    return Prefix{*a, a->family == 4 ? 32 : 128};
  }
  auto a = ParseAddr(text.substr(0, slash), false);
  std::string_view bits_text = text.substr(slash + 1);
  if (!a || bits_text.empty() || bits_text.size() > 3) return refused();
  if (bits_text.size() > 1 && bits_text[0] == '0') return refused();
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return refused();
    bits = bits * 10 + (c - '0');
  }
  int max = a->family == 4 ? 32 : 128;
  if (bits > max) return refused();
  Prefix p{*a, bits};
  // Mask to the network address.
  size_t len = a->family == 4 ? 4 : 16;
  for (size_t i = 0; i < len; ++i) {
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      p.addr.bytes[i] = 0;
    } else {
      p.addr.bytes[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
    }
  }
  return p;
}

// ---- texts ---------------------------------------------------------------------------------

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\t' || text[i] == '\n' || text[i] == ' ' ||
        text[i] == ',' || text[i] == ';') {
      std::string_view part = base::trim(text.substr(start, i - start));
      if (!part.empty()) out.emplace_back(part);
      start = i + 1;
    }
  }
  return out;
}

std::string cleanSuffix(std::string_view text) {
  // Control characters become blanks; bytes that do not begin a character become U+FFFD.
  std::vector<uint32_t> runes;
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = base::decode_rune(text, i, &r);
    if (n == 0) {
      chars.emplace_back("\xEF\xBF\xBD");
      runes.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (r < 0x20 || r == 0x7F) {
      chars.emplace_back(" ");
      runes.push_back(' ');
    } else {
      chars.emplace_back(text.substr(i, n));
      runes.push_back(r);
    }
    i += n;
  }
  // Runs of white space fold into one blank; the ends are trimmed.
  std::string folded;
  bool pending_space = false;
  for (size_t k = 0; k < runes.size(); ++k) {
    if (unicode_space(runes[k])) {
      pending_space = !folded.empty();
      continue;
    }
    if (pending_space) folded += ' ';
    pending_space = false;
    folded += chars[k];
  }
  // At most 60 bytes, cut at a character boundary so the header stays valid UTF-8.
  if (folded.size() > 60) {
    size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(folded[cut]) & 0xC0) == 0x80) --cut;
    folded.resize(cut);
    while (!folded.empty() && ascii_space(folded.back())) folded.pop_back();
  }
  std::string low = base::to_lower(folded);
  static constexpr std::string_view browser_words[] = {
      "mozilla", "chrome",  "safari", "firefox", "edge",    "opera", "webkit",
      "gecko",   "trident", "msie",   "bot",     "crawler", "spider"};
  for (auto w : browser_words) {
    if (low.find(w) != std::string::npos) return "";
  }
  return folded;
}

// ---- patterns ------------------------------------------------------------------------------

namespace {

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scan_chunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a bracket class, with its escape; Bad for a malformed class.
uint32_t get_esc(std::string_view& chunk, bool& bad) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') {
    bad = true;
    return 0;
  }
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) {
      bad = true;
      return 0;
    }
  }
  uint32_t r = 0;
  size_t n = base::decode_rune(chunk, 0, &r);
  if (n == 0) {
    bad = true;
    n = 1;
  }
  chunk.remove_prefix(n);
  if (chunk.empty()) bad = true;
  return r;
}

// Matches chunk at the start of s. After a mismatch the chunk is still read to the end, so a
// malformed pattern is reported whatever the name. Returns ok and the rest of s, or bad.
bool match_chunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* bad) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      uint32_t r = 0;
      if (!failed) {
        size_t n = base::decode_rune(s, 0, &r);
        if (n == 0) {
          r = 0xFFFD;
          n = 1;
        }
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        uint32_t lo = get_esc(chunk, *bad);
        if (*bad) return false;
        uint32_t hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          hi = get_esc(chunk, *bad);
          if (*bad) return false;
        }
        if (lo <= r && r <= hi) match = true;
        ++nrange;
      }
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        uint32_t r = 0;
        size_t n = base::decode_rune(s, 0, &r);
        s.remove_prefix(n == 0 ? 1 : n);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          *bad = true;
          return false;
        }
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

}  // namespace

base::Result<bool> glob_match(std::string_view pattern, std::string_view name) {
  const auto malformed = [] {
    return base::fail(base::ErrKind::invalid, "syntax error in pattern");
  };
  while (!pattern.empty()) {
    Chunk c = scan_chunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool bad = false;
    bool ok = match_chunk(c.chunk, name, &t, &bad);
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return malformed();
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2;
        bool bad2 = false;
        bool ok2 = match_chunk(c.chunk, name.substr(i + 1), &t2, &bad2);
        if (ok2) {
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          advanced = true;
          break;
        }
        if (bad2) return malformed();
      }
    }
    if (advanced) continue;
    // Before answering no, make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      Chunk r = scan_chunk(pattern);
      pattern = r.rest;
      std::string_view ignored;
      bool bad3 = false;
      match_chunk(r.chunk, "", &ignored, &bad3);
      if (bad3) return malformed();
    }
    return false;
  }
  return name.empty();
}

// ---- URLs ----------------------------------------------------------------------------------

namespace {

bool host_char_ok(unsigned char c) {
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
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
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  URLParts out;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t i = 0;
  while (i < rest.size() && rest[i] != ':') {
    auto c = static_cast<unsigned char>(rest[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == rest.size()) return std::nullopt;
  out.scheme = base::to_lower(rest.substr(0, i));
  rest = rest.substr(i + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.has_query = true;
    rest = rest.substr(0, q);
  }
  if (!base::starts_with(rest, "//")) return out;  // no authority: no host
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view name = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = authority.substr(1, close - 1);
    if (!ParseAddr(inner, true) || ParseAddr(inner, true)->family != 6) return std::nullopt;
    name = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      name = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    for (char c : name) {
      if (!host_char_ok(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  if (!valid_optional_port(port)) return std::nullopt;
  if (name.empty()) return out;
  out.host = std::string(authority);
  return out;
}

}  // namespace kestrane::config
