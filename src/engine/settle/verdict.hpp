// The verdict of a run: one status word, one reason for people and the run's problem codes,
// reduced from the results of the run (one per address family tried), and the small readings
// of a run's results that settling and alerting share.
//
// The reduction keeps the worst result and then refines it in a fixed order: a slow answer,
// an IPv6-only failure, a site answering from elsewhere, the hosting panel's word, a failure an
// edge network hides, an answer that asks for credentials from the start, a name not live yet,
// and a slow average. The refinements that need the engine (its edge set, the store, the plan
// entry) are Engine::verdict (settle/verdict.cpp) and Engine::pointing (settle/pointing.cpp);
// the pure ones live here. Warm-up results ("warm" pair) never count unless a reading says so.
//
// Everything here is a plain function of its arguments and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "checks/result.hpp"

namespace kestrane::engine {

// The verdict of one run.
struct Verdict {
  std::string status;  // "ok", "unknown", "degraded", "shielded", "maintenance", "down",
                       // "external" or the hosting panel's own word
  std::string reason;  // for people; may be empty
  // Problem codes of the non-warm results and of the pointing step: no empty ones, each once,
  // in order of first appearance.
  std::vector<std::string> problems;
  // The plan entry's SeenOK after the run (zero while the check has never answered well).
  base::Time seenOK{};
};

// What the pointing step says of a run: three empty texts when nothing is to be said.
struct Pointing {
  std::string status;
  std::string reason;
  std::string tag;  // the problem code it adds ("elsewhere")
};

// The rank of a status word within a verdict: "ok" 0, "unknown" 1, "degraded" 2, "shielded" 3,
// "maintenance" 4, "down" 5, any other word 0. (Not the per-family rank of the check row.)
int verdictRank(std::string_view status);

// The worst of the non-warm results (ties keep the earlier one) with its reason (its Error,
// else its Signature). Failing IPv6 results are weighed apart: beside a good IPv4 answer they
// make the run "degraded"; alone, they are judged against the stored IPv4 status `v4`. Only
// warm results (or none) give "unknown" with an empty reason.
std::pair<std::string, std::string> verdictOf(const std::vector<checks::Result>& results,
                                              std::string_view v4);

// The reason of an IPv6 failure: "IPv6 unreachable" for an empty text, the text itself when it
// begins with "IPv6", else "IPv6: " and the text.
std::string ipv6Reason(std::string_view text);

// What the target says now: the first "says" of a result's Extra (warm ones included); else,
// for kind "http", "HTTP <code>" of the first non-warm result with a code, with
// ", certificate <n> days left" when that result carries a certificate; else "".
std::string saysNow(std::string_view kind, const std::vector<checks::Result>& results);

// The issued life in days of the first certificate among the results (warm ones included);
// 0 without one or without "issued_for_days".
int certValidFor(const std::vector<checks::Result>& results);
// The days left of that certificate, never below 0; -1 without one.
int certDaysLeft(const std::vector<checks::Result>& results);

// Codes without empty ones, each kept once at its first place.
std::vector<std::string> uniqueCodes(const std::vector<std::string>& codes);

}  // namespace kestrane::engine
