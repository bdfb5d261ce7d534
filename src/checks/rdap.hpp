// The registration check: asks a domain's registry over RDAP (found through the IANA bootstrap
// file for DNS) when the domain expires, who its registrar is, which statuses and name
// servers the registry holds and whether the delegation is signed, and fails an expired,
// held, inactive or deleted registration.
//
// The only state is the process-wide bootstrap map, cached for 24 hours and read or refreshed
// under one lock (so at most one download is under way); everything else may run on any
// number of threads at once. Only https bootstrap and registry addresses are used, every
// request is pinned to an address the guard vetted, and only plain domain names are looked up.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "checks/checks.hpp"

namespace kestrane::checks {

struct RDAPParams {
  std::string Domain;  // "domain": the name to look up

  // "rdap:" and the canonical JSON.
  std::string Key() const;
};

// The registration facts of one answer (the result's "rdap" reading).
struct RDAPInfo {
  std::string Domain;                    // the name the registry answered for
  base::Time Registered{};               // last "registration" event; zero when none
  base::Time Expires{};                  // last "expiration" event; zero when none
  int DaysLeft = 0;                      // whole days from the run to Expires, toward zero
  std::vector<std::string> Statuses;     // as the registry wrote them, in order
  std::string Registrar;                 // from the registrar entity's vCard
  std::vector<std::string> Nameservers;  // lower-cased, without dots at either end
  bool DNSSEC = false;                   // secureDNS.delegationSigned
};

// The facts as JSON, keys in field order, empty optional fields left out.
std::string rdap_json(const RDAPInfo& info);

// Always exactly one result.
std::vector<Result> RDAP(const base::Context& ctx, Options o, RDAPParams p, base::Time now);

// Why no registry address was found: the TLD has no RDAP service (no_rdap), or the bootstrap
// file could not be had (text "rdap bootstrap: …").
struct RDAPBaseError {
  bool no_rdap = false;
  std::string tld;
  std::string text;
};
// "the .zz registry publishes no RDAP — nothing to check"
std::string errNoRDAP(std::string_view tld);

// The registry's base URL for the domain's TLD, always ending in "/".
std::expected<std::string, RDAPBaseError> rdapBase(const base::Context& ctx, const Options& o,
                                                   std::string_view domain);

// The facts of an RDAP answer; fails ("rdap: …") on a body that is not the expected JSON.
base::Result<RDAPInfo> ParseRDAP(std::string_view body, base::Time now);
// The registration problem, or "".
std::string rdapProblem(const RDAPInfo& info, base::Time now);
// The first registrar name found depth first in document order, or "".
std::string findRegistrar(const nlohmann::json& entities);
// The name of a jCard: the first non-empty "fn", else the last "org", else "".
std::string vcardName(const nlohmann::json& vcard);
// A server's requested pause from a Retry-After value (seconds or an HTTP date), or 0 when
// there is none or it is not within (0, 6 h].
base::Duration retryAfter(std::string_view value, base::Time now);
// Whether the name is one the check looks up: letters, digits, hyphens and dots only.
bool rdap_name(std::string_view name);

namespace test_hooks {
// Replaces the bootstrap file's address (https only; false otherwise) and empties the cache.
bool set_rdap_bootstrap(std::string url);
// Makes the cached map look older by d.
void age_rdap_bootstrap(base::Duration d);
}  // namespace test_hooks

}  // namespace kestrane::checks
