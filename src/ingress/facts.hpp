// What the ingress reads of an agent's machine facts: the difference between two reports, whether
// the machine changed, and the public addresses it reports. Pure functions, internal to the
// ingress, safe on any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::ingress {

// The text of one fact: a string as it is, "true" or "false", a number in its shortest
// general form (8, 1e+06), "<nil>" when absent or null, a list or an object as compact JSON.
std::string factText(const nlohmann::json& facts, std::string_view key);

// The facts people compare between two reports (cpu, cores, memory, os, kernel, hostname),
// each that differs as "key old → new" (each side cut to base::kPeerTextMax bytes), joined with
// "; "; empty when nothing was stored before (no facts, or an empty object) or nothing compared
// differs.
std::string factsDifference(const nlohmann::json& stored, const nlohmann::json& pushed);

// Only the compared facts of a report (an empty object when it holds none of them).
nlohmann::json comparedFacts(const nlohmann::json& facts);

// Whether a report tells of a changed machine: the first facts with any key after none; or,
// after stored facts, a difference, or another reboot_required or kernel_latest.
bool machineChanged(const nlohmann::json& stored, const nlohmann::json& pushed,
                    std::string_view difference);

// The entries of the facts' "addresses" list that parse as addresses the address guard calls
// public (platform::net::is_public: no private, local, reserved or other special-purpose
// address, nor one carried inside a mapped, NAT64 or 6to4 form), as written, each once, in
// list order.
std::vector<std::string> publicAddresses(const nlohmann::json& facts);

}  // namespace kestrane::ingress
