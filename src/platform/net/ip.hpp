// IP: one IPv4 or IPv6 address as a plain value.
//
// An IPv4 address is held as family 4 with its four bytes at the front; IPv6 as family 6 with
// sixteen bytes. The zero value (family 0) is "not an address" and prints as "invalid IP".
// Parsing accepts only literals (no brackets, no zone); IPv6 prints in its compressed form.
// A plain value: safe to copy and share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::platform::net {

struct IP {
  std::array<uint8_t, 16> bytes{};
  int family = 0;  // 0 = not an address, 4 or 6

  // The address of a literal ("192.0.2.1", "2001:db8::1", "::ffff:10.0.0.1"), or none.
  // With allow_zone, an IPv6 zone ("fe80::1%eth0") is accepted and dropped.
  static std::optional<IP> parse(std::string_view text, bool allow_zone = false);
  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool valid() const { return family == 4 || family == 6; }
  // An IPv4-mapped IPv6 address in its IPv4 form; every other address as it is.
  IP unmap() const;
  // Whether the address lies in prefix/bits (families must match).
  bool in(const IP& prefix, int bits) const;
  // 127.0.0.0/8 or ::1 (an IPv4-mapped address by its IPv4 form).
  bool is_loopback() const;
  // "192.0.2.1", "2001:db8::1"; "invalid IP" for the zero value.
  std::string text() const;
  // The text with IPv6 in brackets, as host:port forms want it.
  std::string host_text() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// Whether a host names this machine for certain: a literal loopback address (127.0.0.0/8, ::1,
// an IPv6 one also in brackets) or the name "localhost" exactly, in any letter case. The host
// is a URL's host as the URL parser gives it, or a configured host name; a name that only
// starts like one ("127.0.0.1.example", "localhost.example") is not this machine. Credentials
// go in the clear only where this holds.
bool loopback_host(std::string_view host);

// The address of this machine that a loopback host stands for, asked of no resolver: a loopback
// literal itself (unmapped), 127.0.0.1 for "localhost"; none for any host loopback_host refuses.
// Whatever a resolver says of "localhost", a connection meant for this machine is pinned here.
std::optional<IP> loopback_address(std::string_view host);

// An address prefix, held masked to its network address.
struct Prefix {
  IP addr;
  int bits = 0;

  // "addr/bits" (no zone, bits in decimal without leading zeros, at most the family's length)
  // masked to its network, or a plain address (a zone allowed) as a full-length prefix.
  static std::optional<Prefix> parse(std::string_view text);

  // Whether a lies in the prefix (families must match).
  bool contains(const IP& a) const { return a.in(addr, bits); }
  // "192.0.2.0/24", "2001:db8::/32".
  std::string text() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// What is public, in one place: the address guard of the checks and the adoption of an
// agent's addresses both ask here, so no address is adopted that the guard would refuse.
//
// Whether the address (an IPv4-mapped one by its IPv4 form) lies in a private, local,
// reserved or otherwise special-purpose range: this network, private, shared (CGN), loopback,
// link-local, protocol assignments, documentation, benchmarking, multicast, reserved and
// broadcast for IPv4; unspecified, loopback, mapped, NAT64, discard-only, documentation,
// unique-local, link-local and multicast for IPv6.
bool special_purpose(const IP& addr);
// The IPv4 address a translation prefix carries inside an IPv6 one: NAT64 (64:ff9b::/96 and
// the local-use 64:ff9b:1::/48, the IPv4 address in the last 32 bits) and 6to4 (2002::/16, the
// IPv4 address right after the prefix). A gateway on the way turns such an address into a
// connection to that IPv4 address, so it must pass the IPv4 rules as well.
std::optional<IP> embedded_v4(const IP& addr);
// A valid address that is not special-purpose, nor carries one (embedded_v4).
bool is_public(const IP& addr);

}  // namespace kestrane::platform::net
