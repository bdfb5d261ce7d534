// The configuration's value types and the readers shared by the file, the run-time settings
// and the API: rates, durations, retention spans, host:port texts, address prefixes, lists and
// the user-agent suffix.
//
// Everything here is a pure function or a plain value, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::config {

// Checks started per second. Read from "50", "50/s", "120/m" (units s, sec, second, m, min,
// minute; blanks around either part ignored); written "50/s" when at least one per second,
// else per minute ("30/m").
struct Rate {
  double per_second = 0;

  std::string String() const;
  friend bool operator==(const Rate&, const Rate&) = default;
};
// Reads a rate's text; the error is the bare message (the file adds its line).
base::Result<Rate> ParseRate(std::string_view text);

// A duration of the file: a whole number counts seconds ("90" is 90s, "-5" is -5s), any other
// text is read by ParseEvery and must not be negative. Written in the standard duration text.
struct Duration {
  base::Duration value{};

  base::Duration D() const { return value; }
  std::string String() const;
  friend bool operator==(const Duration&, const Duration&) = default;
};
base::Result<Duration> ParseFileDuration(std::string_view text);

// A retention span in days. Read as digits and a unit (d, day, days; w, week, weeks ×7;
// m, month, months ×31; y, year, years ×366); written "%d years" for multiples of 366 (0 too),
// "%d months" for multiples of 31, else "%d days".
struct Span {
  int64_t days = 0;

  // days × 24h, held at the longest representable duration rather than wrapping around.
  base::Duration Duration() const;
  std::string String() const;
  friend bool operator==(const Span&, const Span&) = default;
};
// The span of a text, or none when the pattern does not match.
std::optional<Span> ParseSpanDays(std::string_view text);

// The standard duration syntax alone (base::parse_duration). The error quotes the text.
base::Result<base::Duration> ParseDuration(std::string_view text);

// The lenient duration reader of settings and the file: ignores case and blanks, takes unit
// words (seconds, mins, hours, ...) and days ("2d", "1.5 days"). Zero and negative results
// are returned as they are; callers apply their bounds.
base::Result<base::Duration> ParseEvery(std::string_view text);
// A duration for people: "" for zero or less, "2d", "3h", "5m", "30s" when whole, else the
// standard duration text.
std::string Every(base::Duration d);
// A span text read as days × 24h; "a span is like 90 days, 3 months or 1 year" on failure.
base::Result<base::Duration> ParseSpan(std::string_view text);

// Splits host:port the classic way (an IPv6 host in brackets). The port may be any text, even
// empty; none when the text does not split.
struct HostPortParts {
  std::string host;
  std::string port;
};
std::optional<HostPortParts> SplitHostPort(std::string_view text);
// Normalises an address to "host:port", adding port when the text has none.
base::Result<std::string> hostPort(std::string_view text, std::string_view port);

// An address_pool entry: "addr/bits" masked to its network, or a plain address as a
// full-length prefix; the error says the entry is neither.
base::Result<platform::net::Prefix> parsePrefix(std::string_view text);

// Splits at tabs, newlines, blanks, commas and semicolons; parts trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view text);
// The user-agent suffix as it may be sent: control characters blanked, invalid bytes replaced,
// white space runs folded, at most 60 bytes, and empty when it names a browser.
std::string cleanSuffix(std::string_view text);

// The readers' numbers: base::parse_real, base::parse_whole and base::decimal_text.
std::optional<double> parseReal(std::string_view text);
std::optional<int64_t> parseWhole(std::string_view text);
std::string shortestDecimal(double v);

// Shell-style matching of a whole name: "*" and "?" never match "/", bracket classes with
// "^" negation and ranges, backslash escapes. A malformed pattern is an error (also when the
// name fails to match before the fault is reached).
base::Result<bool> globMatch(std::string_view pattern, std::string_view name);

}  // namespace kestrane::config
