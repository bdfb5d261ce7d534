// ICMP echo: one ICMP socket for one address family, and the echo messages it carries.
//
// A socket is raw when the process may open one (CAP_NET_RAW), else an unprivileged ICMP
// datagram socket (allowed by the net.ipv4.ping_group_range sysctl). The two differ in what
// callers can rely on: a raw socket keeps the identifier the caller wrote and sees every ICMP
// packet the host receives (raw IPv4 ones with their IP header, which receive() strips); a
// datagram socket has its identifier rewritten by the kernel and sees only the answers to its
// own requests. ICMPv6 checksums are always the kernel's; IPv4 messages carry our own.
//
// An IcmpSocket is movable, not copyable, and used by one thread at a time. Messages are plain
// values; the functions on them share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "platform/net/fault.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::platform::net {

// The failure text when neither kind of ICMP socket may be opened.
inline constexpr std::string_view kIcmpNotPermitted =
    "icmp: not permitted (needs CAP_NET_RAW or net.ipv4.ping_group_range)";

// ICMP message types of the echo exchange.
inline constexpr int kEchoRequest4 = 8;
inline constexpr int kEchoReply4 = 0;
inline constexpr int kEchoRequest6 = 128;
inline constexpr int kEchoReply6 = 129;

// One echo message (request or reply).
struct IcmpEcho {
  int type = 0;
  int code = 0;
  uint16_t id = 0;
  uint16_t seq = 0;
  std::string data;
};

// The message in wire form; IPv4 messages carry their checksum, ICMPv6 ones leave it 0 for
// the kernel, which adds the pseudo-header sum itself.
std::string encode_echo(const IcmpEcho& e, bool v6);
// The echo message of an ICMP packet (without IP header), or none when the packet is too
// short or not an echo request or reply of that family.
std::optional<IcmpEcho> decode_echo(std::string_view packet, bool v6);
// The Internet checksum (RFC 1071) of data.
uint16_t inet_checksum(std::string_view data);

class IcmpSocket {
 public:
  IcmpSocket() = default;
  IcmpSocket(IcmpSocket&& o) noexcept;
  IcmpSocket& operator=(IcmpSocket&& o) noexcept;
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;
  ~IcmpSocket() { close(); }

  // A raw socket when permitted, else a datagram one; fault other with kIcmpNotPermitted
  // when neither may be opened.
  static NetResult<IcmpSocket> open(bool v6);

  bool raw() const { return raw_; }
  bool v6() const { return v6_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Sends one ICMP message to ip (port 0 for datagram sockets).
  NetResult<void> send_to(const IP& ip, std::string_view message);
  // Receives one ICMP packet (without IP header) before the context ends; the sender's
  // address in *from when given. Faults: timeout or canceled at the context's end, other.
  NetResult<std::string> receive(const base::Context& ctx, IP* from = nullptr);

 private:
  int fd_ = -1;
  bool raw_ = false;
  bool v6_ = false;
};

}  // namespace kestrane::platform::net
