#include "platform/net/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace kestrane::platform::net {

std::optional<IP> IP::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = 6;
    return ip;
  }
  return std::nullopt;
}

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.family = 4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IP IP::unmap() const {
  if (family != 6) return *this;
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), prefix, 12) != 0) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IP::in(const IP& prefix, int bits) const {
  if (family != prefix.family || !valid()) return false;
  int full = bits / 8;
  if (std::memcmp(bytes.data(), prefix.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (bytes[static_cast<size_t>(full)] & mask) ==
         (prefix.bytes[static_cast<size_t>(full)] & mask);
}

std::string IP::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  if (family == 6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
  }
  return "invalid IP";
}

std::string IP::host_text() const {
  if (family != 6) return text();
  std::string out(1, '[');
  out.append(text()).push_back(']');
  return out;
}

}  // namespace kestrane::platform::net
