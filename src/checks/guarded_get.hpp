// A GET that follows redirects itself, every hop's host resolved and vetted by the address
// guard and the connection pinned to that address, as the HTTP check does. Used by the checks
// that fetch documents named by others (registration data, robots.txt and sitemaps), so that a
// document cannot steer a request to the service's own machine or a private network.
// Plain functions; safe on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "checks/checks.hpp"
#include "platform/net/http_client.hpp"

namespace kestrane::checks {

struct GetRequest {
  std::string url;
  std::vector<platform::net::Header> headers;  // sent on every hop
  size_t limit = 1 << 20;                      // body bytes read at most
  int max_redirects = 10;
  bool https_only = false;  // every hop must be https (else http or https)
};

struct GetAnswer {
  int status = 0;
  std::vector<platform::net::Header> headers;
  std::string body;                   // at most limit bytes
  std::string url;                    // the URL that gave this answer
  std::optional<Failure> body_fault;  // the body broke off after the headers came
  std::string header(std::string_view name) const;
};

// The final answer, or the failure of a hop; failure texts read 'Get "URL": cause' and keep
// the cause's kind (refused for a guard refusal, timeout, name, connect, ...). A body that
// breaks off after the headers is reported with the answer.
Outcome<GetAnswer> guarded_get(const base::Context& ctx, const Options& o, const GetRequest& req);

}  // namespace kestrane::checks
