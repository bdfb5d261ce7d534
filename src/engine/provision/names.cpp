// Names and parameters of derived monitors: target parameters from check keys, a site's own
// names, registrable domains through the public-suffix list.
#include "engine/provision/names.hpp"

#include <libpsl.h>

#include <algorithm>

#include "base/text.hpp"
#include "checks/host_readings.hpp"
#include "platform/url/url.hpp"

namespace kestrane::engine {

// Splits at the first colon only, so colons inside the JSON survive: "ping:{"host":"::1"}" gives
// {"host":"::1"}.
nlohmann::json paramsOfKey(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return nlohmann::json::object();
  // With exceptions off, bad JSON comes back as a discarded value, caught below.
  auto v = nlohmann::json::parse(key.substr(colon + 1), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nlohmann::json::object();
  return v;
}

bool ownName(const store::Site& site, std::string_view url) {
  auto u = platform::url::parse(url);
  if (!u) return false;
  const std::string host = base::to_lower(u->host);
  const std::string& domain = site.Domain;
  return host == domain || host == "www." + domain || "www." + host == domain;
}

std::string registrable(std::string_view name) {
  const std::string lowered = base::to_lower(name);
  std::string_view trimmed = lowered;
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  const std::string text(trimmed);
  // The built-in list is read-only and shared; libpsl allows any number of concurrent
  // look-ups on it.
  static const psl_ctx_t* list = psl_builtin();
  if (list != nullptr && !text.empty()) {
    // The result points into text; returning it as a std::string copies it before text is
    // destroyed. "ns1.example.co.uk." gives "example.co.uk".
    if (const char* r = psl_registrable_domain(list, text.c_str()); r != nullptr) return r;
  }
  // The fallback keeps outer dots: "com." stays "com.".
  return lowered;
}

bool hasTag(const store::Site& site, std::string_view tag) {
  return std::find(site.Tags.begin(), site.Tags.end(), tag) != site.Tags.end();
}

// Blanks go first, or they would hide the final dot. "." becomes empty, which ApplyCoreChecks
// skips.
std::string coreName(std::string_view name) {
  std::string_view n = base::trim(name);
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return base::to_lower(n);
}

bool smartAsked(const nlohmann::json& info) {
  if (!info.is_object()) return false;
  auto it = info.find("disks");
  if (it == info.end()) return false;
  std::string text;
  try {
    // dump throws on invalid UTF-8; such facts count as no drives.
    text = it->dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  for (const auto& d : checks::SMARTDisksOf(text)) {
    if (d.Health == "passed" || d.Health == "failing") return true;
  }
  return false;
}

bool pingStillDeclared(std::string_view pinged, const store::Host& host) {
  // An empty value, as from unreadable parameters, counts as declared, so ApplyHostPreset leaves
  // that monitor's target alone.
  if (pinged.empty() || pinged == host.Name || host.Addresses.empty()) return true;
  return std::find(host.Addresses.begin(), host.Addresses.end(), pinged) != host.Addresses.end();
}

}  // namespace kestrane::engine
