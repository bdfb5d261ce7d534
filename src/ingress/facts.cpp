/*
 * Compares an agent's stored machine facts with newly pushed ones by turning each fact into text
 * and comparing the texts. The difference it builds feeds both the change event and the decision
 * whether the machine changed, which also weighs two facts the difference leaves out. Public
 * addresses are picked from the same report separately. Malformed facts give empty or "<nil>"
 * results, not errors.
 */
#include "ingress/facts.hpp"

#include <algorithm>
#include <array>

#include "base/number.hpp"
#include "base/text.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::ingress {

namespace {

using json = nlohmann::json;
using platform::net::IP;

// This order is also the order of the parts in the difference text.
constexpr std::array<std::string_view, 6> kCompared = {"cpu", "cores",  "memory",
                                                       "os",  "kernel", "hostname"};

bool noFacts(const json& facts) { return !facts.is_object() || facts.empty(); }

}  // namespace

std::string factText(const json& facts, std::string_view key) {
  if (!facts.is_object()) return "<nil>";
  auto it = facts.find(key);
  if (it == facts.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Numbers go through double, so 8 and 8.0 give the same text and count as equal.
  if (it->is_number()) return base::general_text(it->get<double>());
  // The replace handler matters: with the default one, dump throws on invalid UTF-8.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string factsDifference(const json& stored, const json& pushed) {
  if (noFacts(stored)) return {};
  std::string out;
  for (std::string_view key : kCompared) {
    const std::string was = factText(stored, key);
    const std::string is = factText(pushed, key);
    // Whole texts are compared and cut afterwards, so a change beyond the cut is still reported.
    // With cores 4 stored and 8 pushed the part reads "cores 4 → 8"; if the push lacks cores,
    // "cores 4 → <nil>".
    if (was == is) continue;
    if (!out.empty()) out += "; ";
    // The agent's words, cut like any peer's: the facts may hold 16 KiB of them.
    out += std::string(key) + " " + base::cut_text(was) + " \u2192 " + base::cut_text(is);
  }
  return out;
}

json comparedFacts(const json& facts) {
  json out = json::object();
  if (!facts.is_object()) return out;
  for (std::string_view key : kCompared) {
    if (auto it = facts.find(key); it != facts.end()) out[std::string(key)] = *it;
  }
  return out;
}

// The difference must come from the same stored and pushed pair. It is empty for a first report,
// so that case is decided before it is looked at.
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
    // The address guard's own rule: an address it would refuse to probe is no public one.
    auto ip = IP::parse(text);
    if (!ip || !platform::net::is_public(*ip)) continue;
    // Duplicates are matched by spelling, so two spellings of one address both stay.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace kestrane::ingress
