/*
 * Opens an ICMP socket for one address family and turns echo messages into bytes and back. A
 * caller opens a socket, encodes a request, sends it, then receives packets and decodes them;
 * matching a reply to its request by identifier and sequence is left to the caller. The descriptor
 * is non-blocking: receive() tries a read first and polls in short slices only when nothing is
 * queued, checking the context between slices. System call failures come back as faults, with
 * EINTR retried.
 */
#include "platform/net/icmp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/socket.hpp"

namespace kestrane::platform::net {

namespace {

// A stopped context is noticed within this long even while a poll waits.
constexpr std::chrono::milliseconds kSlice{100};
// Type, code, checksum (2 bytes), identifier (2) and sequence (2); the payload starts right after.
constexpr size_t kHeader = 8;
// Size of the receive buffer; recvfrom cuts off the part of a longer packet that does not fit.
constexpr size_t kPacketMax = 1500;

// Any family other than 4 takes the IPv6 branch, so the family must be checked beforehand, as
// send_to() does. Clearing the storage leaves the port at 0.
socklen_t to_sockaddr(const IP& ip, sockaddr_storage* ss) {
  *ss = {};
  if (ip.family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(ss);
  a->sin6_family = AF_INET6;
  std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

IP from_sockaddr(const sockaddr_storage& ss) {
  IP ip;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(ip.bytes.data(), &a->sin_addr, 4);
    ip.family = 4;
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(ip.bytes.data(), &a->sin6_addr, 16);
    ip.family = 6;
  }
  return ip;
}

}  // namespace

// Adds big-endian 16-bit words, folds the carries back into the low half and inverts. For the
// bytes 08 00 00 00 12 34 00 01 the words add up to 0x1a35, which gives 0xe5ca.
uint16_t inet_checksum(std::string_view data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += static_cast<uint32_t>(static_cast<unsigned char>(data[i]) << 8 |
                                 static_cast<unsigned char>(data[i + 1]));
  }
  // An odd last byte counts as the high half of a zero-padded word: 0x41 adds 0x4100.
  if (i < data.size()) sum += static_cast<uint32_t>(static_cast<unsigned char>(data[i]) << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

std::string encode_echo(const IcmpEcho& e, bool v6) {
  std::string m(kHeader, '\0');
  m[0] = static_cast<char>(e.type);
  m[1] = static_cast<char>(e.code);
  m[4] = static_cast<char>(e.id >> 8);
  m[5] = static_cast<char>(e.id & 0xff);
  m[6] = static_cast<char>(e.seq >> 8);
  m[7] = static_cast<char>(e.seq & 0xff);
  m += e.data;
  // The sum covers the whole message with its own field still zero, so it is taken after the
  // payload is appended and before bytes 2 and 3 are written.
  if (!v6) {
    uint16_t sum = inet_checksum(m);
    m[2] = static_cast<char>(sum >> 8);
    m[3] = static_cast<char>(sum & 0xff);
  }
  return m;
}

std::optional<IcmpEcho> decode_echo(std::string_view p, bool v6) {
  if (p.size() < kHeader) return std::nullopt;
  // Where char is signed, a type of 128 or 129 would read as negative without this cast and never
  // match the ICMPv6 constants.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  IcmpEcho e;
  e.type = byte(0);
  e.code = byte(1);
  bool echo = v6 ? (e.type == kEchoRequest6 || e.type == kEchoReply6)
                 : (e.type == kEchoRequest4 || e.type == kEchoReply4);
  if (!echo) return std::nullopt;
  e.id = static_cast<uint16_t>(byte(4) << 8 | byte(5));
  e.seq = static_cast<uint16_t>(byte(6) << 8 | byte(7));
  e.data = std::string(p.substr(kHeader));
  return e;
}

IcmpSocket::IcmpSocket(IcmpSocket&& o) noexcept : fd_(o.fd_), raw_(o.raw_), v6_(o.v6_) {
  // Leaves one owner; otherwise both destructors would close the same descriptor.
  o.fd_ = -1;
}

IcmpSocket& IcmpSocket::operator=(IcmpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    raw_ = o.raw_;
    v6_ = o.v6_;
    o.fd_ = -1;
  }
  return *this;
}

void IcmpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NetResult<IcmpSocket> IcmpSocket::open(bool v6) {
  int domain = v6 ? AF_INET6 : AF_INET;
  int proto = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  IcmpSocket s;
  s.v6_ = v6;
  s.fd_ = ::socket(domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (s.fd_ >= 0) {
    // receive() relies on this flag to know whether an IPv4 packet starts with an IP header.
    s.raw_ = true;
    return s;
  }
  s.fd_ = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (s.fd_ >= 0) return s;
  return fault(FaultKind::other, std::string(kIcmpNotPermitted));
}

NetResult<void> IcmpSocket::send_to(const IP& ip, std::string_view message) {
  if (fd_ < 0) return fault(FaultKind::other, "icmp: socket closed");
  IP target = ip.unmap();
  if (target.family != (v6_ ? 6 : 4)) {
    return fault(FaultKind::other, "icmp: address " + target.text() + " of the wrong family");
  }
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(target, &ss);
  for (;;) {
    ssize_t n =
        ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return fault(FaultKind::connect, std::string("icmp: sendto: ") + std::strerror(errno));
  }
}

NetResult<std::string> IcmpSocket::receive(const base::Context& ctx, IP* from) {
  if (fd_ < 0) return fault(FaultKind::other, "icmp: socket closed");
  std::string buf(kPacketMax, '\0');
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      if (from) *from = from_sockaddr(ss);
      if (raw_ && !v6_) {
        // Raw IPv4 sockets hand over the IP header too; its length is in its first byte.
        size_t ihl = buf.empty() ? 0 : static_cast<size_t>(buf[0] & 0x0f) * 4;
        // A first byte of 0x45 gives 5 * 4 = 20 bytes, the smallest IPv4 header. An impossible
        // length yields an empty packet rather than a fault, and decode_echo() reads that as none.
        if (ihl < 20 || ihl > buf.size()) return std::string();
        buf.erase(0, ihl);
      }
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fault(FaultKind::other, std::string("icmp: recvfrom: ") + std::strerror(errno));
    }
    // Checked only after a read found nothing, so a packet already queued is still returned once
    // the context has ended.
    if (ctx.done()) return std::unexpected(context_fault(ctx));
    auto left = std::min<std::chrono::nanoseconds>(ctx.remaining(), kSlice);
    // The extra millisecond keeps a remainder below 1 ms from becoming a zero timeout and a busy
    // loop: 0.4 ms polls for 1 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR) {
      return fault(FaultKind::other, std::string("icmp: poll: ") + std::strerror(errno));
    }
  }
}

}  // namespace kestrane::platform::net
