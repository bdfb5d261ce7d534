// Result: one run's outcome for one address family, as every check fills it.
//
// The record is made by the checks, completed by the engine (Host, Target, Pair, Signature,
// CDN) and stored only through the store's results batch write. It depends on nothing above
// base so that the store can include it without depending on the checks.
//
// Durations are nanoseconds in memory (the results files keep microseconds). `Extra` is a JSON
// object kept as its compact text with keys in lexical order ("" when there is none).
// A plain value: copy it freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace kestrane::checks {

struct Result {
  int64_t Host = 0;           // the target's host (0 = the service's own server); set by the engine
  int64_t Target = 0;         // the target's id; set by the engine          JSON "target"
  base::Time TS{};            // when the run started (the check's now)      "ts"
  int Family = 0;             // 4, 6, or 0 when not applicable              "family"
  std::string Pair;           // "single", "cold" or "warm"; empty is stored as "single"  "pair"
  int64_t Probe = 0;          // the probe that ran the check; 0 is this server  "probe"
  int64_t PairID = 0;         // warm result: unix millis of its cold result  "pair_id"
  std::string Status;         // "ok", "degraded", "down", "unknown" (+ "maintenance", "shielded")
  std::string Signature;      // matched page signature id (set by the engine)  "signature"
  std::string ErrorClass;     // "timeout", "dns", "connect", "tls", "ssrf", "protocol", "http",
                              // "content", "silent"; empty when ok              "error_class"
  std::string Error;          // the message for people                        "error"
  base::Duration RTT{};       // network round trip                            "rtt"
  base::Duration DNS{};       // "t_dns"
  base::Duration Connect{};   // "t_connect"
  base::Duration TLS{};       // "t_tls"
  base::Duration TTFB{};      // "t_ttfb"
  base::Duration Wait{};      // "t_wait": request written to first answer byte
  base::Duration Download{};  // "t_download"
  base::Duration Total{};     // "t_total": the whole run for this address
  int HTTPStatus = 0;         // the final HTTP status                      "http_status"
  int64_t Size = 0;           // bytes of the answer body read              "size"
  std::string FinalURL;       // "final_url"
  int Redirects = 0;          // redirects followed                         "redirects"
  std::string TLSVersion;     // "1.0" .. "1.3" or the protocol number      "tls_version"
  std::string Cipher;         // the cipher suite's standard name           "cipher"
  std::string CDN;            // the edge network that answered             "cdn"
  std::string Address;        // the address used, text form (IPv6 without brackets)  "address"
  std::string Extra;          // compact JSON object text, keys in lexical order; "" = none
  base::Duration RetryAfter{};        // a pause the peer asked for (not written to JSON)
  std::vector<std::string> Problems;  // problem codes in the order found (not written)
};

// Whether the result counts as failed: its status is "down".
inline bool Failed(const Result& r) { return r.Status == "down"; }

}  // namespace kestrane::checks
