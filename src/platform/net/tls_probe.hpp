// TLS probing on top of OpenSSL: a handshake that accepts any certificate (so that the caller
// can judge the certificate itself), and a separate chain verification against the system's
// trusted roots for a given name and time.
//
// The handshake allows TLS 1.0 and the old ciphers (security level 0) on purpose: an old
// server is measured and reported, not refused. Both calls are self-contained and may run on
// any number of threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"
#include "platform/net/fault.hpp"
#include "platform/net/socket.hpp"

namespace kestrane::platform::net {

// What a completed handshake showed.
struct Handshake {
  int version = 0;                  // the protocol number (769 = TLS 1.0 … 772 = TLS 1.3)
  std::string cipher;               // the suite's standard (IANA) name
  std::vector<std::string> chain;   // DER certificates in the order the server sent them
  bool ocsp_staple = false;         // the server stapled an OCSP response
  std::chrono::nanoseconds took{};  // the handshake's own duration
};

// Runs a TLS client handshake on a connected socket with SNI server_name, without judging
// the certificate. Faults: timeout, canceled, closed (the peer ended or reset), tls.
NetResult<Handshake> tls_handshake(const base::Context& ctx, Socket& sock,
                                   std::string_view server_name);

// Verifies chain[0] for server authentication against the system roots, with the other
// certificates as intermediates, for name (a DNS name or an IP literal; empty skips the name)
// at time at. None when it verifies, otherwise the verifier's text.
std::optional<std::string> verify_chain(const std::vector<std::string>& chain,
                                        std::string_view name, base::Time at);

// The standard protocol-version number of an OpenSSL version text ("TLSv1.2" → 771), 0 if
// unknown.
int tls_version_number(std::string_view openssl_name);

}  // namespace kestrane::platform::net
