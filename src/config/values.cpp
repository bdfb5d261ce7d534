/*
 * Turns configuration text into rates, durations, spans, addresses, lists and patterns, and writes
 * the first three back as text. The functions keep no state between calls and report refused input
 * through their return value. Duration text passes through layers: ParseFileDuration takes bare
 * seconds itself and leaves the rest to ParseEvery, which rewrites unit words into the short form
 * ParseDuration is given. hostPort likewise tries SplitHostPort before it adds a port. glob_match
 * cuts a pattern at its stars with scan_chunk and places each piece with match_chunk.
 */
#include "config/values.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/number.hpp"
#include "base/text.hpp"

namespace kestrane::config {

namespace {

using namespace std::chrono_literals;

// The largest count of nanoseconds an int64_t holds, about 292 years. Conversions test against it
// before they multiply, because signed overflow is undefined.
constexpr int64_t kMaxDuration = std::numeric_limits<int64_t>::max();

// Takes a decoded code point, not a byte: 0xA0 also occurs as the second byte of other characters
// in UTF-8, so testing raw bytes would split them.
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

}  // namespace

// ---- numbers -------------------------------------------------------------------------------

std::optional<double> parseReal(std::string_view text) { return base::parse_real(text); }

std::optional<int64_t> parseWhole(std::string_view text) { return base::parse_whole(text); }

std::string shortestDecimal(double v) { return base::decimal_text(v); }

// ---- Rate ----------------------------------------------------------------------------------

std::string Rate::String() const {
  // Rates below one per second are written per minute to stay readable: 0.5 becomes 30/m, while
  // 120/m, held as 2, comes back as 2/s.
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
  // The negated comparison refuses NaN along with zero and negative numbers.
  if (!n || !(*n > 0)) {
    return base::fail(base::ErrKind::invalid,
                      "a rate is a positive number per second or minute, like 50/s or 120/m");
  }
  // Without a slash the number is per second, so 50 equals 50/s. A slash with nothing after it
  // leaves an empty unit, which is refused below.
  if (!slash || unit == "s" || unit == "sec" || unit == "second") return Rate{*n};
  if (unit == "m" || unit == "min" || unit == "minute") return Rate{*n / 60};
  return base::fail(base::ErrKind::invalid, "a rate's unit is /s or /m, not /" + std::string(unit));
}

// ---- durations -----------------------------------------------------------------------------

std::string Duration::String() const { return base::duration_text(value); }

base::Result<base::Duration> ParseDuration(std::string_view text) {
  return base::parse_duration(text);
}

// Accepts looser spellings than ParseDuration by rewriting them first: "1 Hour 30 mins" becomes
// "1h30m". The refusals quote the text as given, not the rewritten form.
base::Result<base::Duration> ParseEvery(std::string_view text) {
  std::string s = base::to_lower(base::trim(text));
  s = base::replace_all(s, " ", "");
  // Longer words must come before the words they contain. Replacing "sec" first would turn
  // "seconds" into "sonds", which no later step repairs.
  for (std::string_view w : {"seconds", "second", "secs", "sec"}) s = base::replace_all(s, w, "s");
  for (std::string_view w : {"minutes", "minute", "mins", "min"}) s = base::replace_all(s, w, "m");
  for (std::string_view w : {"hours", "hour", "hrs", "hr"}) s = base::replace_all(s, w, "h");
  if (base::ends_with(s, "days")) s = s.substr(0, s.size() - 4) + "d";
  // Days count only as the final unit, and all that precedes them must be one number. It is
  // rewritten in hours: 1.5d becomes 36h.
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

// Picks the largest unit that divides the duration exactly, so nothing is rounded: 48h gives 2d,
// 36h gives 36h and 90s stays 90s. Zero and negative durations give an empty text; fractions of a
// second go to duration_text.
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
  // A text of digits alone, with an optional leading minus, is a count of seconds: 90 means 90s. A
  // lone minus does not qualify, and neither does an empty text.
  bool whole = !t.empty();
  for (size_t i = 0; i < t.size(); ++i) {
    if (!(t[i] >= '0' && t[i] <= '9') && !(i == 0 && t[i] == '-' && t.size() > 1)) whole = false;
  }
  if (whole) {
    auto n = parseWhole(t);
    // Checked before the conversion to nanoseconds, which would overflow beyond 9,223,372,036
    // seconds on either side of zero.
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
  // Spans too long for a duration stop at the limit instead of overflowing. The last one converted
  // exactly is 106,751 days, so a span of 300 years gives the maximum.
  if (days > kMaxDuration / day_ns) return base::Duration(kMaxDuration);
  if (days < -(kMaxDuration / day_ns)) return base::Duration(-kMaxDuration);
  return base::Duration(days * day_ns);
}

// Uses the same 366 and 31 days as ParseSpanDays, so the text of a span that is not negative reads
// back to the same number of days: 93 gives "3 months". Years are tried first.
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
    // The test above sees the number before this digit is added, so n ends at 10,000,000,009 at
    // most. Even times 366 that fits easily in 64 bits.
    n = n * 10 + (s[i] - '0');
    ++i;
  }
  // At least one digit is required, which also refuses a leading sign.
  if (i == 0) return std::nullopt;
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) {
    ++i;
  }
  // The unit is the whole remainder and is mandatory: a bare 90 is refused, and so is "1 year 2
  // months".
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
  // The last colon separates the port. An IPv6 address must stand in brackets, since its own
  // colons would make the split ambiguous: [::1]:80 gives ::1 and 80, while ::1:80 is refused.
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
  // Offsets j and k step past the brackets already accepted, so any bracket found from there on is
  // a stray one.
  if (s.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (s.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  // Either part may be empty and the port is not checked to be a number: ":8080" gives an empty
  // host.
  return HostPortParts{std::string(host), std::string(s.substr(last + 1))};
}

base::Result<std::string> hostPort(std::string_view text, std::string_view port) {
  // A text that already has a port is returned unchanged and the default is ignored. A bare IPv6
  // address cannot be caught here, as it has at least two colons and no brackets.
  if (SplitHostPort(text)) return std::string(text);
  if (auto a = platform::net::IP::parse(text, true)) {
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

base::Result<platform::net::Prefix> parsePrefix(std::string_view text) {
  auto p = platform::net::Prefix::parse(text);
  if (!p) {
    return base::fail(base::ErrKind::invalid, base::quote(text) + " is not an address or a prefix");
  }
  return *p;
}

// ---- texts ---------------------------------------------------------------------------------

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last item is closed like the others. Adjacent
  // separators yield empty parts, which are dropped: "a, b;;c" gives three items.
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
  // Kept in step with runes, one entry per character: runes decides what is white space, chars
  // holds the bytes to write out.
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
      // A blank is written only when another character follows, and never before the first one.
      // That trims both ends without a separate pass.
      pending_space = !folded.empty();
      continue;
    }
    if (pending_space) folded += ' ';
    pending_space = false;
    folded += chars[k];
  }
  // At most 60 bytes, cut at a character boundary so the header stays valid UTF-8.
  if (folded.size() > 60) {
    // The byte at cut is the first one dropped. While it is a continuation byte, its character
    // would be split, so cut moves back: a three-byte character starting at 59 is dropped whole.
    size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(folded[cut]) & 0xC0) == 0x80) --cut;
    // The cut can leave a blank at the end, so the end is trimmed once more.
    folded.resize(cut);
    while (!folded.empty() && ascii_space(folded.back())) folded.pop_back();
  }
  std::string low = base::to_lower(folded);
  static constexpr std::string_view browser_words[] = {
      "mozilla", "chrome",  "safari", "firefox", "edge",    "opera", "webkit",
      "gecko",   "trident", "msie",   "bot",     "crawler", "spider"};
  // Matches anywhere in the lowercased text, not only whole words, so "robotics" is refused for
  // containing "bot". The whole suffix is then given up, not just the word.
  for (auto w : browser_words) {
    if (low.find(w) != std::string::npos) return "";
  }
  return folded;
}

// ---- patterns ------------------------------------------------------------------------------

namespace {

// One step of a pattern: whether stars came first, the piece up to the next star, and what
// remains. The views point into the caller's pattern and must not outlive it.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Consecutive stars count as one. A star that is escaped or inside brackets does not end the
// piece: "*.ex*e" gives star, ".ex" and the rest "*e".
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
  // A class still needs its closing bracket after any character. Refusing an empty remainder here
  // is also what lets match_chunk read chunk[0] right after this call.
  if (chunk.empty()) bad = true;
  return r;
}

// Matches chunk at the start of s. After a mismatch the chunk is still read to the end, so a
// malformed pattern is reported whatever the name. Returns ok and the rest of s, or bad.
bool match_chunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* bad) {
  bool failed = false;
  while (!chunk.empty()) {
    // From here on, an unset failed means s has at least one byte, which the reads of s[0] below
    // rely on.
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
        // A closing bracket counts only after one entry. In "[]" it goes to get_esc instead, which
        // reports the class as malformed.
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
      // With [^a-c] and the character b, match and negated are both true, so the piece fails; with
      // d only negated is true and it goes on.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        // A question mark takes one whole character, however many bytes it has, but not a slash.
        if (s[0] == '/') failed = true;
        uint32_t r = 0;
        size_t n = base::decode_rune(s, 0, &r);
        s.remove_prefix(n == 0 ? 1 : n);
      }
      chunk.remove_prefix(1);
    } else {
      // The backslash is skipped and the next byte is compared literally; a backslash with nothing
      // after it is malformed.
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
    // Tries the piece with the star standing for nothing. If it is the last piece it must also use
    // up the name; otherwise the star has to take more.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return malformed();
    bool advanced = false;
    if (c.star) {
      // Each step gives name[i] to the star and tries the piece after it; stopping at a slash
      // keeps the star within its segment.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2;
        bool bad2 = false;
        bool ok2 = match_chunk(c.chunk, name.substr(i + 1), &t2, &bad2);
        if (ok2) {
          // The last piece must end where the name ends, so an earlier fit is passed over: "*a" on
          // "aba" matches only at the final a.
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
      // The empty name cannot satisfy a non-empty piece; the call is made only for its syntax
      // check.
      match_chunk(r.chunk, "", &ignored, &bad3);
      if (bad3) return malformed();
    }
    return false;
  }
  // An empty pattern matches only an empty name. After at least one piece, the loop ends here only
  // with the name used up.
  return name.empty();
}

}  // namespace kestrane::config
