/*
 * Converts text to reals, whole numbers and durations, and reals back to text. The readers must
 * consume their entire input: parse_real and parse_whole answer nullopt for text they reject,
 * while parse_duration returns an error quoting it. Integers are gathered in unsigned 64-bit
 * values so that the magnitude 2^63, valid only with a minus sign, can be held before the sign is
 * applied. The functions share no state.
 */
#include "base/number.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace kestrane::base {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

// Checks the shape by hand before converting, since from_chars alone would also accept "inf" and
// "nan". The plus is stripped because from_chars takes none, and a minus after it is then refused,
// so "+-5" fails.
std::optional<double> parse_real(std::string_view text) {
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
  // Digits on both sides of the point are counted together: "5." and ".5" pass, "." does not.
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

std::optional<int64_t> parse_whole(std::string_view text) {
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
    // Tested before multiplying: v is at most 922337203685477580 here, so the next step cannot
    // wrap the unsigned value. The exact signed bounds are checked after the loop.
    if (v > (static_cast<uint64_t>(kMax) + 1) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    if (v > static_cast<uint64_t>(kMax) + 1) return std::nullopt;
    // For v = 2^63 the unsigned negation gives 2^63 again, which converts to the smallest int64_t;
    // negating a signed value would overflow.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(kMax)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string decimal_text(double v) {
  // Fixed notation can be long: 5e-324 takes 326 characters.
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, p);
}

std::string general_text(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  const std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  const auto e = sci.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = sci.substr(e + 1);
    // from_chars reads no leading plus, and the exponent of 1e+06 has one; left in, exp would stay
    // 0.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  // 123456 has exponent 5 and prints plainly, 1000000 has 6 and stays "1e+06". Infinity and NaN
  // have no exponent, so exp is 0 and decimal_text prints them.
  if (exp < -4 || exp >= 6) return std::string(sci);
  return decimal_text(v);
}

Result<Duration> parse_duration(std::string_view text) {
  const auto invalid = [&] {
    return fail(ErrKind::invalid, "time: invalid duration " + quote(text));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return Duration(0);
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
        // Digits too fine to hold are skipped but still consumed, so the unit after them is found;
        // scale stops growing along with f.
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
    // The unit runs to the next digit or point, which is how "1h30m" splits into "1h" and "30m".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return fail(ErrKind::invalid, "time: missing unit in duration " + quote(text));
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
      return fail(ErrKind::invalid,
                  "time: unknown unit " + quote(unit_text) + " in duration " + quote(text));
    }
    // Checked by division because v * unit could wrap.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 1,800,000,000,000 ns to the whole hour. The cast
      // drops any part below a nanosecond, so "1.5ns" gives 1.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // A positive duration ends at 2^63 - 1, one below what the negative branch above accepts.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace kestrane::base
