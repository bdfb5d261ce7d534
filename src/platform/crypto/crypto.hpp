// Small cryptographic helpers shared across the service: digests, HMACs, secure random bytes,
// hex and base64 codecs, and a constant-time comparison.
//
// Byte strings are carried in std::string (any byte values, not text). Every function is
// pure or draws only on OpenSSL's thread-safe random source, so all of them may be called from
// any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrane::platform {

// The 32-byte SHA-256 digest of data.
std::string sha256(std::string_view data);
// The SHA-256 digest of data as 64 lower-case hex digits (the stored form of tokens).
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 of data under key: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// HMAC-SHA1 of data under key: 20 raw bytes (one-time codes).
std::string hmac_sha1(std::string_view key, std::string_view data);

// n bytes from the system's secure random source; fails only when the source does.
base::Result<std::string> random_bytes(std::size_t n);
// n random bytes written as 2n lower-case hex digits.
base::Result<std::string> random_hex(std::size_t n);

// Lower-case hex of the bytes.
std::string hex_encode(std::string_view bytes);
// The bytes of a hex text (either case, even length); none for anything else.
std::optional<std::string> hex_decode(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_std(std::string_view bytes);
// URL-safe base64 ("-" and "_") without padding (API tokens).
std::string base64_url_raw(std::string_view bytes);
// Decodes standard padded base64. Line breaks (\r, \n) are skipped; any other byte outside
// the alphabet, missing or misplaced padding, or a dangling final character gives none.
std::optional<std::string> base64_std_decode(std::string_view text);
// Decodes URL-safe base64 without padding; none for anything else.
std::optional<std::string> base64_url_raw_decode(std::string_view text);

// Whether a and b are equal, in time that depends only on their lengths (secrets, digests).
bool constant_time_equal(std::string_view a, std::string_view b);

// Standard base64 without "=" padding (password hash texts), and its decoding; a text with
// padding or a byte outside the alphabet gives none.
std::string base64_std_raw(std::string_view bytes);
std::optional<std::string> base64_std_raw_decode(std::string_view text);

// Base32 with the standard alphabet ("A"-"Z", "2"-"7") without padding (one-time code
// secrets), and its decoding: upper case only, no "=", a length that no byte count gives
// (1, 3 or 6 characters past a multiple of 8) or a byte outside the alphabet gives none.
std::string base32_std_raw(std::string_view bytes);
std::optional<std::string> base32_std_raw_decode(std::string_view text);

}  // namespace kestrane::platform
