// How handlers read their input: JSON bodies, query parameters and the "{id}" path value.
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/api.hpp"
#include "base/json.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "config/values.hpp"

namespace kestrane::api {

namespace {

// The reason of a JSON library failure without the library's "[json.exception…] " label.
std::string reason(const std::exception& e) {
  std::string_view w = e.what();
  if (w.starts_with("[json.exception.")) {
    if (auto cut = w.find("] "); cut != std::string_view::npos) w.remove_prefix(cut + 2);
  }
  return std::string(w);
}

std::string_view type_word(Field::Type t) {
  switch (t) {
    case Field::Type::string:
      return "string";
    case Field::Type::integer:
      return "integer";
    case Field::Type::number:
      return "number";
    case Field::Type::boolean:
      return "boolean";
    case Field::Type::object:
      return "object";
    case Field::Type::array:
      return "array";
    case Field::Type::any:
      break;
  }
  return "value";
}

bool fits(const nlohmann::json& v, Field::Type t) {
  if (v.is_null()) return true;
  switch (t) {
    case Field::Type::string:
      return v.is_string();
    case Field::Type::integer:
      return v.is_number_integer();
    case Field::Type::number:
      return v.is_number();
    case Field::Type::boolean:
      return v.is_boolean();
    case Field::Type::object:
      return v.is_object();
    case Field::Type::array:
      return v.is_array();
    case Field::Type::any:
      return true;
  }
  return false;
}

// Seconds (or milliseconds) since the epoch as a time, within the years a time may name.
std::optional<base::Time> unix_time(std::int64_t n, bool millis) {
  if (!millis) return base::time_of(n, 0, base::Beyond::refuse);
  return base::time_of(n / 1000, (n % 1000) * 1'000'000, base::Beyond::refuse);
}

// "YYYY-MM-DD" of a real calendar day, as midnight UTC.
std::optional<base::Time> date_only(std::string_view v) {
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return std::nullopt;
  return base::parse_rfc3339(std::string(v) + "T00:00:00Z");
}

// The form of a time parameter that reads as a calendar time whatever its year: such a value
// is a time, only not one the clock can hold.
bool time_shaped(std::string_view v) {
  auto relaxed = [](std::string s) {
    // Any year reads, so the year alone decides; 2000 is always within range.
    if (s.size() >= 4) s.replace(0, 4, "2000");
    return base::parse_rfc3339(s).has_value();
  };
  if (relaxed(std::string(v))) return true;
  if (v.size() == 10 && relaxed(std::string(v) + "T00:00:00Z")) return true;
  std::int64_t n = 0;
  return base::parse_int(v, &n);
}

}  // namespace

base::Error bad(std::string msg) { return base::Error(base::ErrKind::invalid, std::move(msg)); }

namespace {

base::Error out_of_range(std::string_view name, std::string_view v) {
  return bad(std::string(name) + ": " + base::quote(v) + " is outside the years " +
             std::to_string(base::kFirstYear) + " to " + std::to_string(base::kLastYear));
}

}  // namespace

base::Result<nlohmann::json> decode(const http::Request& r, std::span<const Field> fields) {
  const std::string& body = r.body();
  if (body.size() > kBodyLimit) {
    return base::fail(
        bad("body: the body is larger than " + std::to_string(kBodyLimit) + " bytes"));
  }
  // The JSON library reads any depth, but its printer and comparisons recurse: a value
  // nested a million deep would end the process in whatever handler touched it next.
  if (base::json_depth(body) > base::kMaxJSONDepth) {
    return base::fail(
        bad("body: nested deeper than " + std::to_string(base::kMaxJSONDepth) + " levels"));
  }
  nlohmann::json v;
  try {
    // The stream form reads one value and leaves whatever follows it unread.
    std::istringstream in(body);
    in >> v;
  } catch (const std::exception& e) {
    // The parser quotes what it read up to the fault, which may be a password or a key the
    // caller typed: the answer (and any log of it) names the place, never the bytes.
    std::string why = reason(e);
    if (auto cut = why.find("; last read:"); cut != std::string::npos) why.erase(cut);
    return base::fail(bad("body: " + why));
  }
  if (fields.empty()) return v;
  if (!v.is_object()) {
    return base::fail(bad(std::string("body: a JSON object is expected, not ") + v.type_name()));
  }
  for (const auto& [key, value] : v.items()) {
    const Field* f = nullptr;
    for (const auto& cand : fields) {
      if (cand.key == key) {
        f = &cand;
        break;
      }
    }
    if (!f) return base::fail(bad("body: unknown field " + base::quote(key)));
    if (!fits(value, f->type)) {
      return base::fail(bad("body: field " + base::quote(key) + ": a " +
                            std::string(type_word(f->type)) + " is expected, not " +
                            value.type_name()));
    }
  }
  return v;
}

std::int64_t queryInt64(const http::Request& r, std::string_view name) {
  const std::string v = r.query_value(name);
  if (v.empty()) return 0;
  std::string_view digits = v;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t n = 0;
  const std::string signed_text = (neg ? "-" : "") + std::string(digits);
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return neg ? std::numeric_limits<std::int64_t>::min()
               : std::numeric_limits<std::int64_t>::max();
  }
  return ec == std::errc() ? n : 0;
}

PageLimit pageLimit(const http::Request& r, int fallback, int maximum) {
  const std::int64_t asked = queryInt64(r, "limit");
  if (asked < 1) return PageLimit{fallback, false};
  if (asked > maximum) return PageLimit{maximum, true};
  return PageLimit{static_cast<int>(asked), false};
}

void notePage(JSON& out, const PageLimit& page) {
  if (page.capped) out["limit"] = page.size;
}

base::Result<void> checkName(std::string_view field, std::string_view name, bool path_segment) {
  const std::string problem = base::name_problem(name, path_segment);
  if (problem.empty()) return base::ok();
  return base::fail(bad(std::string(field) + ": must " + problem));
}

std::optional<std::int64_t> unreachableNameID(std::string_view segment) {
  if (!segment.starts_with('#')) return std::nullopt;
  segment.remove_prefix(1);
  if (segment.empty() || segment.front() == '+' || segment.front() == '-') return std::nullopt;
  const auto id = base::parse_whole(segment);
  if (!id || *id <= 0) return std::nullopt;
  return *id;
}

bool unreachableName(std::string_view name) { return !base::name_problem(name, true).empty(); }

bool queryBool(const http::Request& r, std::string_view name) {
  return http::flagTrue(r.query_value(name));
}

base::Result<base::Time> queryTime(const http::Request& r, std::string_view name, base::Time now) {
  const std::string raw = r.query_value(name);
  const std::string_view v = base::trim(raw);
  if (v.empty()) return base::Time{};
  if (auto t = base::parse_rfc3339(v)) return *t;
  if (auto t = date_only(v)) return *t;
  if (std::int64_t n = 0; base::parse_int(v, &n)) {
    if (auto t = unix_time(n, n > 1'000'000'000'000)) return *t;
  } else if (v.starts_with("-")) {
    if (auto d = config::ParseDuration(v.substr(1))) return now - *d;
  }
  if (time_shaped(v)) return base::fail(out_of_range(name, v));
  return base::fail(bad(std::string(name) + ": " + base::quote(v) +
                        " is not a time (RFC 3339, a date, a unix time or -24h)"));
}

base::Result<void> queryTimes(
    const http::Request& r, base::Time now,
    std::initializer_list<std::pair<std::string_view, base::Time*>> into) {
  for (const auto& [name, place] : into) {
    auto t = queryTime(r, name, now);
    if (!t) return base::fail(t.error());
    *place = *t;
  }
  return base::ok();
}

std::optional<base::Duration> sinceParam(const http::Request& r) {
  return sinceSpan(r.query_value("since"));
}

std::optional<base::Duration> sinceSpan(std::string_view text) {
  std::string_view v = text;
  if (v.starts_with("-")) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  if (v.ends_with("d")) {
    v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t days = 0;
    // Beyond a century the span no longer fits the clock; such a window means nothing.
    if (!base::parse_int(v, &days) || days <= 0 || days > 36600) return std::nullopt;
    return std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * days));
  }
  auto d = config::ParseDuration(v);
  if (!d || *d <= base::Duration::zero()) return std::nullopt;
  return *d;
}

std::int64_t pathInt64(const http::Request& r, std::string_view name) {
  const std::string_view v = r.path_value(name);
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() ? n : 0;
}

std::int64_t queryID(const http::Request& r) { return pathInt64(r, "id"); }

}  // namespace kestrane::api
