#include "checks/probe_util.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace kestrane::checks {

Result resolve_failure(const Failure& f, base::Time now) {
  Result r;
  r.TS = now;
  r.Pair = "single";
  r.Status = "down";
  Classified c = classify(f);
  r.ErrorClass = f.kind == FaultKind::refused ? "ssrf" : c.cls;
  r.Error = c.message;
  return r;
}

std::string rounded_text(base::Duration d, base::Duration unit) {
  if (unit.count() <= 0) return base::duration_text(d);
  // Halves away from zero, as people round.
  auto n = d / unit;
  auto rest = d % unit;
  if (rest * 2 >= unit) ++n;
  if (rest * 2 <= -unit) --n;
  return base::duration_text(n * unit);
}

std::string slow_message(base::Duration d) {
  return "slow: " + rounded_text(d, std::chrono::milliseconds(1));
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t n = base::decode_rune(s, i, &rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "0";
  if (v == 0) return "0";
  char buf[64];
  double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // Exponents without leading zeros: 1e-07 → 1e-7.
  auto e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  return s;
}

}  // namespace kestrane::checks
