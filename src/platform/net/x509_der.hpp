// The DER bytes of a certificate, as the outbound clients hand chains to their callers. Used
// only inside the net part (it names an OpenSSL type); any thread may call it.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace kestrane::platform::net {

// The certificate's DER encoding; empty when it cannot be encoded.
std::string der_of(X509* x);

}  // namespace kestrane::platform::net
