// Parameter records decoded the lenient way a run reads them: what does not fit is left out.
#include <nlohmann/json.hpp>

#include "engine/impl.hpp"
#include "engine/run/internal.hpp"

namespace kestrane::engine {

using json = nlohmann::json;

namespace {

// Writes to out only when the key holds a JSON string; a missing key, null or number leaves the
// value the caller's struct already had.
void text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) out = it->get<std::string>();
}

// T is deduced from the field passed as out. A quoted number such as "5" is neither integer nor
// float here, so it leaves the field unchanged.
template <class T>
void integer(const json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  if (it->is_number_integer()) {
    out = static_cast<T>(it->get<std::int64_t>());
  } else if (it->is_number_float()) {
    // A number written with a fraction fits an integer field only when it is whole.
    const double d = it->get<double>();
    // 443.0 survives the round trip and is stored as 443; 443.5 truncates to 443, no longer
    // matches and is left out.
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -9e15 && d < 9e15) {
      out = static_cast<T>(d);
    }
  }
}

// Only true and false count; 1 or "true" changes nothing.
void flag(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it != o.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

// Never reports bad input: objectOf turns empty, malformed or non-object text into an empty
// object, so every lookup misses and the defaults are returned.
checks::HTTPParams lenient_http_params(std::string_view params) {
  checks::HTTPParams p;
  const json o = objectOf(params);
  text(o, "url", p.URL);
  text(o, "method", p.Method);
  if (auto h = o.find("headers"); h != o.end() && h->is_object()) {
    for (const auto& [k, v] : h->items()) {
      // A non-string value drops that one header and keeps the others.
      if (v.is_string()) p.Headers[k] = v.get<std::string>();
    }
  }
  text(o, "body", p.Body);
  text(o, "status", p.Status);
  integer(o, "follow", p.Follow);
  text(o, "keyword", p.Keyword);
  text(o, "forbidden", p.Forbidden);
  text(o, "json_path", p.JSONPath);
  text(o, "json_value", p.JSONValue);
  integer(o, "min_size", p.MinSize);
  integer(o, "max_size", p.MaxSize);
  flag(o, "insecure", p.Insecure);
  integer(o, "family", p.Family);
  flag(o, "paired", p.Paired);
  return p;
}

// Fields are decoded independently, so an ill-typed port still leaves host and the day limits
// read.
checks::TLSParams lenient_tls_params(std::string_view params) {
  checks::TLSParams p;
  const json o = objectOf(params);
  text(o, "host", p.Host);
  integer(o, "port", p.Port);
  integer(o, "family", p.Family);
  integer(o, "notice_days", p.NoticeDays);
  integer(o, "alert_days", p.AlertDays);
  integer(o, "warn_days", p.WarnDays);
  text(o, "starttls", p.StartTLS);
  return p;
}

}  // namespace kestrane::engine
