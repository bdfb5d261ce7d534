#include "ingress/facts.hpp"

#include <algorithm>
#include <array>

#include "base/number.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::ingress {

namespace {

using json = nlohmann::json;
using platform::net::IP;

constexpr std::array<std::string_view, 6> kCompared = {"cpu", "cores",  "memory",
                                                       "os",  "kernel", "hostname"};

bool noFacts(const json& facts) { return !facts.is_object() || facts.empty(); }

// Not unspecified, loopback, multicast, link-local or the IPv4 broadcast address.
bool globalUnicast(const IP& ip) {
  if (ip.family == 4) {
    const auto& b = ip.bytes;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !unspecified && !broadcast && !ip.is_loopback() && !ip.in(IP::v4(224, 0, 0, 0), 4) &&
           !ip.in(IP::v4(169, 254, 0, 0), 16);
  }
  const bool unspecified =
      std::all_of(ip.bytes.begin(), ip.bytes.end(), [](std::uint8_t b) { return b == 0; });
  const bool multicast = ip.bytes[0] == 0xff;
  const bool link_local = ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
  return !unspecified && !multicast && !link_local && !ip.is_loopback();
}

bool privateRange(const IP& ip) {
  if (ip.family == 4) {
    return ip.in(IP::v4(10, 0, 0, 0), 8) || ip.in(IP::v4(172, 16, 0, 0), 12) ||
           ip.in(IP::v4(192, 168, 0, 0), 16);
  }
  return (ip.bytes[0] & 0xfe) == 0xfc;
}

}  // namespace

std::string factText(const json& facts, std::string_view key) {
  if (!facts.is_object()) return "<nil>";
  auto it = facts.find(key);
  if (it == facts.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return base::general_text(it->get<double>());
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string factsDifference(const json& stored, const json& pushed) {
  if (noFacts(stored)) return {};
  std::string out;
  for (std::string_view key : kCompared) {
    const std::string was = factText(stored, key);
    const std::string is = factText(pushed, key);
    if (was == is) continue;
    if (!out.empty()) out += "; ";
    out += std::string(key) + " " + was + " \u2192 " + is;
  }
  return out;
}

bool machineChanged(const json& stored, const json& pushed, std::string_view difference) {
  if (noFacts(stored)) return pushed.is_object() && !pushed.empty();
  if (!difference.empty()) return true;
  for (std::string_view key : {"reboot_required", "kernel_latest"}) {
    if (factText(stored, key) != factText(pushed, key)) return true;
  }
  return false;
}

std::vector<std::string> publicAddresses(const json& facts) {
  std::vector<std::string> out;
  if (!facts.is_object()) return out;
  auto list = facts.find("addresses");
  if (list == facts.end() || !list->is_array()) return out;
  for (const json& entry : *list) {
    if (!entry.is_string()) continue;
    const std::string& text = entry.get_ref<const std::string&>();
    auto ip = IP::parse(text);
    if (!ip) continue;
    const IP plain = ip->unmap();
    if (!globalUnicast(plain) || privateRange(plain)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace kestrane::ingress
