// The port check: connects to one TCP port on each address family of a host and reports
// whether it answers, how long the connection took and, optionally, whether the service
// greets with an expected banner. In its closed mode the port must refuse or ignore
// connections. Plain functions without state; safe on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "checks/checks.hpp"

namespace kestrane::checks {

struct TCPParams {
  std::string Host;     // "host": name or literal address
  int Port = 0;         // "port" (always written): no default
  int Family = 0;       // "family"
  std::string Banner;   // "banner": must occur in the first bytes the server sends
  bool Closed = false;  // "closed": the port must refuse or ignore connections

  // "port:" and the canonical JSON.
  std::string Key() const;
};

// One result per resolved address, in resolution order; one when resolution fails.
std::vector<Result> TCP(const base::Context& ctx, Options o, TCPParams p, base::Time now);

// The first line of a greeting: up to the first line feed or carriage return, else its first
// 200 bytes.
std::string banner_line(std::string_view received);

}  // namespace kestrane::checks
