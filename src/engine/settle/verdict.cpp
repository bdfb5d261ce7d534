// The verdict of a run: the worst result, refined by what the engine knows of the check (its
// slow threshold, the stored IPv4 status, where its site is served from, the panel's word, the
// edge network in front of it, whether it ever answered well, its average time).
#include "engine/settle/verdict.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "cdn/cdn.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/results/results.hpp"

namespace kestrane::engine {

using json = nlohmann::json;

namespace {

bool warm(const checks::Result& r) { return r.Pair == "warm"; }

std::string reasonOf(const checks::Result& r) { return r.Error.empty() ? r.Signature : r.Error; }

// The Extra object of a result; none when it does not parse or is not an object.
std::optional<json> extraOf(const checks::Result& r) {
  if (r.Extra.empty()) return std::nullopt;
  json j = json::parse(r.Extra, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The "cert" object of a result's Extra; none when absent, null or not an object.
std::optional<json> certOf(const checks::Result& r) {
  auto j = extraOf(r);
  if (!j) return std::nullopt;
  auto it = j->find("cert");
  if (it == j->end() || !it->is_object()) return std::nullopt;
  return *it;
}

int daysLeftOf(const json& cert) {
  auto it = cert.find("days_left");
  if (it == cert.end() || !it->is_number()) return -1;
  return std::max(0, intOf(*it));
}

std::string compactMs(base::Duration d) {
  return base::duration_text(std::chrono::round<std::chrono::milliseconds>(d));
}

bool isCodeOf(const std::vector<std::string>& codes, std::string_view code) {
  for (const auto& c : codes) {
    if (c == code) return true;
  }
  return false;
}

// The expected answer a person set on an HTTP check ("status" parameter, when it is text).
std::string expectedStatus(const std::string& params) {
  const json p = objectOf(params);
  auto it = p.find("status");
  if (it == p.end() || !it->is_string()) return "";
  return std::string(base::trim(it->get<std::string>()));
}

}  // namespace

int verdictRank(std::string_view status) {
  if (status == "unknown") return 1;
  if (status == "degraded") return 2;
  if (status == "shielded") return 3;
  if (status == "maintenance") return 4;
  if (status == "down") return 5;
  return 0;
}

std::string ipv6Reason(std::string_view text) {
  if (text.empty()) return "IPv6 unreachable";
  if (text.starts_with("IPv6")) return std::string(text);
  return "IPv6: " + std::string(text);
}

std::pair<std::string, std::string> verdictOf(const std::vector<checks::Result>& results,
                                              std::string_view v4) {
  const checks::Result* worst = nullptr;
  bool v6Failed = false, v4Down = false, v4OK = false;
  std::string v6Text;
  for (const auto& r : results) {
    if (warm(r)) continue;
    if (r.Family == 6 && r.Status == "down") {
      v6Failed = true;
      if (v6Text.empty()) v6Text = r.Error;
      continue;
    }
    if (r.Family == 4 && r.Status == "down") v4Down = true;
    if (r.Family == 4 && r.Status == "ok") v4OK = true;
    if (!worst || verdictRank(r.Status) > verdictRank(worst->Status)) worst = &r;
  }
  if (!v6Failed) {
    if (!worst) return {"unknown", ""};
    return {worst->Status, reasonOf(*worst)};
  }
  if (!v4Down && v4OK && (!worst || worst->Status == "ok")) {
    return {"degraded", ipv6Reason(v6Text)};
  }
  if (worst) return {worst->Status, reasonOf(*worst)};
  // Only failing IPv6 answers: the stored IPv4 status says whether the site is down as a whole.
  if (v4 == "down" && !v6Text.empty()) return {"down", v6Text};
  return {"down", ipv6Reason(v6Text)};
}

std::string saysNow(std::string_view kind, const std::vector<checks::Result>& results) {
  for (const auto& r : results) {
    auto j = extraOf(r);
    if (!j) continue;
    auto it = j->find("says");
    if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  if (kind != "http") return "";
  for (const auto& r : results) {
    if (warm(r) || r.HTTPStatus == 0) continue;
    std::string out = "HTTP " + std::to_string(r.HTTPStatus);
    if (auto cert = certOf(r)) {
      if (int left = daysLeftOf(*cert); left >= 0) {
        out += fmt::format(", certificate {} days left", left);
      }
    }
    return out;
  }
  return "";
}

int certValidFor(const std::vector<checks::Result>& results) {
  for (const auto& r : results) {
    auto cert = certOf(r);
    if (!cert) continue;
    auto it = cert->find("issued_for_days");
    return it != cert->end() && it->is_number() ? intOf(*it) : 0;
  }
  return 0;
}

int certDaysLeft(const std::vector<checks::Result>& results) {
  for (const auto& r : results) {
    auto cert = certOf(r);
    if (!cert) continue;
    if (int left = daysLeftOf(*cert); left >= 0) return left;
  }
  return -1;
}

std::vector<std::string> uniqueCodes(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& c : codes) {
    if (!c.empty() && !isCodeOf(out, c)) out.push_back(c);
  }
  return out;
}

std::string EngineImpl::edgeBlamed(const std::vector<checks::Result>& results) const {
  const auto edges = Edges();
  std::string provider;
  for (const auto& r : results) {
    if (warm(r) || r.Status != "down") continue;
    const std::string name = edges ? edges->OfString(r.Address) : "";
    // An edge answering 521-526 says the origin behind it failed: that is the site's own fault.
    if (name.empty() || (r.HTTPStatus >= 521 && r.HTTPStatus <= 526)) return "";
    if (!provider.empty() && provider != name) return "";
    provider = name;
  }
  return provider;
}

bool EngineImpl::refusedSinceSplit(std::int64_t target,
                                   const std::vector<checks::Result>& results) const {
  {
    std::lock_guard lock(mu_);
    if (!splitRefused_.contains(target)) return false;
  }
  bool any = false;
  for (const auto& r : results) {
    if (warm(r) || r.Status != "down") continue;
    if (r.ErrorClass != "ssrf") return false;
    any = true;
  }
  return any;
}

Verdict EngineImpl::verdict(const std::shared_ptr<planned>& p,
                            const std::vector<checks::Result>& results, base::Time now) {
  planned snap;
  {
    std::lock_guard lock(mu_);
    snap = *p;
  }
  const std::string& kind = snap.TargetRow.Kind;
  Verdict v;
  v.seenOK = snap.SeenOK;
  std::string& status = v.status;
  std::string& reason = v.reason;
  std::tie(status, reason) = verdictOf(results, snap.V4);

  std::vector<std::string> codes;
  for (const auto& r : results) {
    if (!warm(r)) codes.insert(codes.end(), r.Problems.begin(), r.Problems.end());
  }

  if (status == "degraded" && reason.starts_with("slow: ")) {
    reason = snap.slow.count() > 0 ? "slow, past " + compactMs(snap.slow) : "slow";
  }

  // Every answer over IPv6 failed while IPv4 was last seen fine: the site is only half gone.
  if (status == "down" && !results.empty() && snap.V4 == "ok") {
    bool only6 = true;
    for (const auto& r : results) only6 = only6 && r.Family == 6;
    if (only6) {
      status = "degraded";
      reason = ipv6Reason(reason);
    }
  }

  if (Pointing pt = pointing(snap, results, now); !pt.status.empty()) {
    status = pt.status;
    reason = pt.reason;
    codes.push_back(pt.tag);
  }

  if (!snap.panel.empty() && status != "ok") {
    reason = "the panel has this site " + snap.panel + (reason.empty() ? "" : " — " + reason);
    status = snap.panel;
  }

  if (status == "down") {
    if (std::string provider = edgeBlamed(results); !provider.empty()) {
      const auto edges = Edges();
      const std::string label = edges ? edges->Label(provider) : provider;
      reason = "behind " + label + ", cannot tell: " + reason;
      status = "unknown";
    }
  }

  // A customer's check that the split of shared targets gave its own target, at an address
  // only the operators' checks may reach: the guard did not let it look, which says nothing
  // of the site. It reads unknown, in the guard's words and what its owner can do about it,
  // rather than as an outage of a site that may well answer.
  if (status == "down" && refusedSinceSplit(snap.TargetRow.ID, results)) {
    reason = "not checked: " + reason +
             " — since the upgrade this monitor has a check of its own, and a customer's check "
             "may reach only public addresses; point the monitor at the site's public name or "
             "address, or ask your provider to watch this address for you";
    status = "unknown";
  }

  bool seen = false;  // SeenOK was set by this run
  if (kind == "http") {
    int code = 0;
    bool first = true;
    for (const auto& r : results) {
      if (warm(r) || r.HTTPStatus == 0) continue;
      if (first || r.Family == 4) code = r.HTTPStatus;
      first = false;
    }
    if (code >= 200 && code <= 399 && base::is_zero(v.seenOK)) {
      v.seenOK = now;
      seen = true;
    }
    // A site that has asked for credentials since the day it was first checked is doing what
    // its owner wants; once it has answered openly, a refusal is an outage.
    if (status == "down" && (code == 401 || code == 403) && base::is_zero(v.seenOK) &&
        expectedStatus(snap.TargetRow.Params).empty()) {
      status = "ok";
      reason =
          fmt::format("answers HTTP {} — protected, its usual state since it was first seen", code);
    }
  }
  if (kind == "dns" && status != "down" && status != "unknown" && base::is_zero(v.seenOK)) {
    v.seenOK = now;
    seen = true;
  }
  if (seen) {
    std::lock_guard lock(mu_);
    if (base::is_zero(p->SeenOK)) p->SeenOK = now;
  }

  if (status == "down" && snap.Incident == 0 && base::is_zero(v.seenOK) && !snap.addrs.empty() &&
      (kind == "http" || kind == "dns") && isCodeOf(codes, "nxdomain")) {
    reason = "not live yet: the name does not resolve and the site has never answered — " + reason;
    status = "unknown";
  }

  v.problems = uniqueCodes(codes);

  if (status != "down" && snap.avgMs >= 1) {
    auto avg = store::Average(st_, snap.TargetRow.ID, "total", now - snap.avgWindow, now);
    if (avg && avg->Count >= 3 && avg->Mean > std::chrono::milliseconds(snap.avgMs)) {
      status = "degraded";
      reason = fmt::format("average {} over {}, above {} ms", compactMs(avg->Mean),
                           base::duration_text(snap.avgWindow), snap.avgMs);
    }
  }
  return v;
}

}  // namespace kestrane::engine
