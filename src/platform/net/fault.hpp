// Fault: a failure of an outbound network operation, with what callers need to judge it.
//
// Callers decide how to report a failure by its kind (a time-out, a name that does not exist,
// a refused certificate, a peer that closed the connection) rather than by parsing texts; the
// text is the one people see, built by the layer that failed.
#pragma once

#include <expected>
#include <string>

namespace kestrane::platform::net {

enum class FaultKind {
  other,
  timeout,   // the operation ran out of time (the run's deadline included)
  canceled,  // the caller's context was stopped
  name,      // a name could not be resolved (see not_found / timed_out)
  connect,   // the connection could not be made
  closed,    // the peer ended or reset the connection
  tls,       // the TLS handshake failed
  cert,      // the peer's certificate failed verification
  refused,   // the address was refused before anything was sent
  protocol,  // the peer did not speak the protocol, or the request could not be made
};

struct Fault {
  FaultKind kind = FaultKind::other;
  std::string text;
  bool not_found = false;  // name faults: the name does not exist
  bool timed_out = false;  // name faults: the lookup timed out
  // A time-out somewhere beneath the outermost failure (a wrapped one).
  bool inner_timeout = false;

  bool is(FaultKind k) const { return kind == k; }
};

template <class T>
using NetResult = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(FaultKind k, std::string text) {
  return std::unexpected<Fault>(Fault{k, std::move(text)});
}

}  // namespace kestrane::platform::net
