// Stand-ins for the verdict part, so settling builds and runs before it arrives: the worst
// non-warm result with its reason, the panel word, and the readings of the extra objects.
// Filled in by verdict.
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/internal.hpp"

namespace kestrane::engine {

using json = nlohmann::json;

namespace {

// The first result whose extra object holds a non-null value under key.
std::optional<json> firstExtra(const std::vector<checks::Result>& results, const char* key) {
  for (const auto& r : results) {
    if (r.Extra.empty()) continue;
    json j = json::parse(r.Extra, nullptr, false);
    if (!j.is_object()) continue;
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) return *it;
  }
  return std::nullopt;
}

}  // namespace

Verdict Engine::verdict(planned& c, const std::vector<checks::Result>& results, base::Time now) {
  // filled in by verdict
  Verdict v;
  const checks::Result* worst = nullptr;
  for (const auto& r : results) {
    if (r.Pair == "warm") continue;
    for (const auto& code : r.Problems) {
      if (!code.empty() &&
          std::find(v.problems.begin(), v.problems.end(), code) == v.problems.end()) {
        v.problems.push_back(code);
      }
    }
    if (!worst || statusRank(r.Status) > statusRank(worst->Status)) worst = &r;
  }
  if (!worst) {
    v.status = "unknown";
    return v;
  }
  v.status = worst->Status;
  v.reason = !worst->Error.empty() ? worst->Error : worst->Signature;
  if (!c.panel.empty() && v.status != "ok") {
    std::string reason = "the panel has this site " + c.panel;
    if (!v.reason.empty()) reason += " — " + v.reason;
    v.reason = std::move(reason);
    v.status = c.panel;
  }
  if (c.TargetRow.Kind == "http" && base::is_zero(c.SeenOK) && worst->HTTPStatus >= 200 &&
      worst->HTTPStatus < 400) {
    c.SeenOK = now;
  }
  return v;
}

std::string saysNow(std::string_view kind, const std::vector<checks::Result>& results) {
  // filled in by verdict
  if (auto says = firstExtra(results, "says");
      says && says->is_string() && !says->get<std::string>().empty()) {
    return says->get<std::string>();
  }
  if (kind == "http") {
    for (const auto& r : results) {
      if (r.Pair != "warm" && r.HTTPStatus != 0) return "HTTP " + std::to_string(r.HTTPStatus);
    }
  }
  return "";
}

int certValidFor(const std::vector<checks::Result>& results) {
  // filled in by verdict
  auto cert = firstExtra(results, "cert");
  if (!cert || !cert->is_object()) return 0;
  auto it = cert->find("issued_for_days");
  return it != cert->end() && it->is_number_integer() ? it->get<int>() : 0;
}

int certDaysLeft(const std::vector<checks::Result>& results) {
  // filled in by verdict
  auto cert = firstExtra(results, "cert");
  if (!cert || !cert->is_object()) return -1;
  auto it = cert->find("days_left");
  if (it == cert->end() || !it->is_number_integer()) return 0;
  return std::max(0, it->get<int>());
}

}  // namespace kestrane::engine
