// Password hashing for console accounts: Argon2id in its usual encoded text form,
//   $argon2id$v=19$m=65536,t=2,p=2$<salt>$<key>
// with the salt and the derived key in standard base64 without padding. New hashes use 64 MiB,
// 2 passes, parallelism 2, a 16-byte random salt and a 32-byte key; verification reads the
// parameters from the text, so hashes made with other parameters still verify.
//
// Both functions are free of shared state and may run on any number of threads at once. Each
// call takes about 64 MiB of memory and tens of milliseconds of processor time by design.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrane::auth {

// The encoded Argon2id hash of a password under a fresh random salt. Fails only when the
// random source or the hashing library does.
base::Result<std::string> HashPassword(std::string_view password);

// Whether the password matches the encoded hash. Any malformed text (wrong number of "$"
// parts, another algorithm, unreadable or zero parameters, bad base64, an empty key) gives
// false, never an error. The derived and stored keys are compared in constant time.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace kestrane::auth
