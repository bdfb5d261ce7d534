// The HTTP check: fetches a URL against each address family of its host, follows redirects
// itself (every hop's host resolved and vetted by the address guard), times the phases of the
// last request, keeps the start of the body as evidence and judges the answer: accepted
// status, size, keyword, forbidden text and JSON tests, slowness, then the certificate's
// remaining days. Plain functions without state; safe on any number of threads.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "checks/checks.hpp"
#include "checks/tls.hpp"
#include "platform/net/http_client.hpp"

namespace kestrane::checks {

struct HTTPParams {
  std::string URL;                             // "url": http or https, naming a host
  std::string Method;                          // "method": empty means GET
  std::map<std::string, std::string> Headers;  // "headers": "host" sets the request's host
  std::string Body;                            // "body"
  std::string Status;                          // "status": accepted-status expression
  int Follow = 0;                              // "follow": redirects that may be followed
  std::string Keyword;                         // "keyword": must occur in the kept body
  std::string Forbidden;                       // "forbidden": must not occur in it
  std::string JSONPath;                        // "json_path"
  std::string JSONValue;                       // "json_value"
  int64_t MinSize = 0;                         // "min_size"
  int64_t MaxSize = 0;                         // "max_size"
  bool Insecure = false;                       // "insecure": any certificate, no day test
  int Family = 0;                              // "family"
  bool Paired = false;                         // "paired": read by the engine only

  // "http:" and the canonical JSON.
  std::string Key() const;
};

// The most redirects a check may follow. Browsers give up after 20; a chain longer than that is
// a loop or a mistake, and following it only makes every run slower.
inline constexpr int kMaxFollow = 20;
// A result keeps the first kFirstHops requests of a chain and its last kLastHops; the requests
// between are only counted (in Redirects).
inline constexpr std::size_t kFirstHops = 3;
inline constexpr std::size_t kLastHops = 7;

// One request of a chain.
struct Hop {
  std::string URL;
  int Status = 0;  // 0 when the request failed
  base::Duration Took{};
  std::string To;  // a redirect's target
};
nlohmann::ordered_json to_json(const Hop& h);

// The outcome of one chain (one per address family).
struct HTTPOutcome {
  checks::Result Result;
  std::optional<std::vector<platform::net::Header>>
      Headers;            // the final answer's; none without one
  std::string Body;       // the kept start of its body
  std::vector<Hop> Hops;  // the chain's first and last requests, kFirstHops + kLastHops at most
  int HopCount = 0;       // the chain's requests, kept or not
  std::optional<CertInfo> Cert;  // the final answer's certificate facts, over TLS
};

std::vector<HTTPOutcome> HTTP(const base::Context& ctx, Options o, HTTPParams p, base::Time now);

// The page title of a body ("" when there is none).
std::string Title(std::string_view body);
// Whether the status is accepted by the parameters' expression.
bool statusOK(const HTTPParams& p, int status);
// The first failing content test's message, "" when all pass.
std::string contentProblem(const HTTPParams& p, std::string_view kept, int64_t size);
// The value a dotted path leads to, or none.
std::optional<nlohmann::json> jsonPath(const nlohmann::json& value, std::string_view path);
// A JSON value printed as text ("1e+06", "map[a:1 b:[1 2]]", "<nil>").
std::string value_text(const nlohmann::json& v);
// The edge network an answer's headers reveal, "" for none.
std::string detectCDN(const std::vector<platform::net::Header>& headers);
// 769…772 → "1.0"…"1.3", else the number.
std::string tlsVersion(int number);

}  // namespace kestrane::checks
