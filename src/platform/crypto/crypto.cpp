/*
 * Wraps OpenSSL's digest, HMAC and random calls, and does the hex, base64 and base32 coding by
 * hand. The base64 functions share encode64 and decode64, which take the alphabet as a parameter;
 * the padded decoder first strips line breaks and "=". A decoder returns none for input it cannot
 * accept, so no partial result gets out, while empty text decodes to an empty string. The
 * functions share only constant data and keep no state between calls.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

namespace kestrane::platform {

namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The buffer fits OpenSSL's largest digest, and n receives the length really written, so a SHA-256
// result is cut to 32 bytes.
std::string digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char empty = 0;
  const unsigned char* k = key.empty() ? &empty : bytes_of(key);
  HMAC(md, k, static_cast<int>(key.size()), bytes_of(data), data.size(), out.data(), &n);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters: where char is signed, a byte from 0x80 up would
  // otherwise sign-extend and spoil the neighbouring bits of v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // Missing bytes count as zero bits. The single byte 0x66 makes v = 0x660000, whose top two 6-bit
  // values are 25 and 32, giving "Zg" and, when padded, "Zg==".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes the characters of an unpadded base64 body; none when a character is foreign or the
// length leaves a dangling character.
std::optional<std::string> decode64(std::string_view body, std::string_view alphabet) {
  // One character past a multiple of four carries only 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  std::array<int, 256> value{};
  // Zero is the value of "A", so characters outside the alphabet need -1 as their mark.
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) {
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  }
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc by unsigned wraparound, which does no harm: at most 12 bits
    // are still wanted at any time, and the mask below drops the rest.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}

base::Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes its count as an int, so a larger n would not survive the cast.
  if (n > static_cast<std::size_t>(INT_MAX)) return base::fail("random: request too large");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    // This text stands when OpenSSL's error queue is empty; otherwise the queued error's own text
    // overwrites it.
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return base::fail(std::string("random: ") + text);
  }
  return out;
}

base::Result<std::string> random_hex(std::size_t n) {
  auto b = random_bytes(n);
  if (!b) return base::fail(b.error());
  return hex_encode(*b);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // -1 marks a character that is not a hex digit, so both halves are checked before they are
    // joined: "4F" gives 4 << 4 | 15 = 0x4F.
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64_std(std::string_view bytes) { return encode64(bytes, kStdAlphabet, true); }

std::string base64_url_raw(std::string_view bytes) { return encode64(bytes, kURLAlphabet, false); }

std::optional<std::string> base64_std_decode(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') body += c;
  }
  // Padding still counts here, so "Zg" without its "==" is refused.
  if (body.size() % 4 != 0) return std::nullopt;
  // At most two "=" are taken off. A third stays in the body and decode64 refuses it as foreign:
  // "Z===" leaves "Z=", which gives none.
  size_t pad = 0;
  while (pad < 2 && pad < body.size() && body[body.size() - 1 - pad] == '=') ++pad;
  body.resize(body.size() - pad);
  // Padding must complete the last group exactly: two characters take "==", three take "=".
  if (pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;
  if (pad == 1 && body.size() % 4 != 3) return std::nullopt;
  if (pad == 2 && body.size() % 4 != 2) return std::nullopt;
  return decode64(body, kStdAlphabet);
}

// Unlike base64_std_decode, this skips nothing: a line break or "=" is outside the alphabet and
// gives none.
std::optional<std::string> base64_url_raw_decode(std::string_view text) {
  return decode64(text, kURLAlphabet);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // An ordinary comparison may stop at the first difference and so show through its timing how
  // much of a guess matched; CRYPTO_memcmp reads all the bytes.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_std_raw(std::string_view bytes) { return encode64(bytes, kStdAlphabet, false); }

std::optional<std::string> base64_std_raw_decode(std::string_view text) {
  return decode64(text, kStdAlphabet);
}

namespace {
// A character's position is its 5-bit value, both for writing and, through find, for reading.
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

std::string base32_std_raw(std::string_view bytes) {
  std::string out;
  // The bit count divided by five, rounded up: one byte needs (8 + 4) / 5 = 2 characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = acc << 8 | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[acc >> bits & 0x1F];
    }
  }
  // The last bits are moved up to fill a 5-bit value with zeros on the right. For the byte 0x66
  // the loop writes 12, "M"; the remaining 110 becomes 11000, which is 24, "Y".
  if (bits > 0) out += kBase32Alphabet[acc << (5 - bits) & 0x1F];
  return out;
}

std::optional<std::string> base32_std_raw_decode(std::string_view text) {
  const size_t rest = text.size() % 8;
  // One character holds no whole byte; three or six hold no more whole bytes than two or five do,
  // so the encoder does not produce these lengths.
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kBase32Alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = acc << 5 | static_cast<uint32_t>(v);
    bits += 5;
    // With "MY", acc is 12 << 5 | 24 = 408 and bits is 10; shifting right by 2 gives back 0x66.
    // The spare bits after the last byte are not written out.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

}  // namespace kestrane::platform
