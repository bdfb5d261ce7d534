/*
 * Turns lists and maps into JSON text for TEXT columns and reads lists back. Writing goes through
 * dump and reading through parse; text that does not parse becomes JSON null, which the list
 * readers take as an empty list.
 */
#include "store/frame/columns.hpp"

#include <nlohmann/json.hpp>

namespace kestrane::store {

namespace {

using nlohmann::json;

std::string dump(const json& j) {
  try {
    // Without the replace handler, dump throws on a string that is not valid UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

json parse(std::string_view text) {
  if (text.empty()) return json();
  // With exceptions off, malformed text comes back as a discarded value, turned into null below.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? json() : j;
}

}  // namespace

std::string jsonText(std::span<const std::string> list) {
  if (list.empty()) return "[]";
  return dump(json(std::vector<std::string>(list.begin(), list.end())));
}

std::string jsonText(std::span<const std::int64_t> list) {
  if (list.empty()) return "[]";
  return dump(json(std::vector<std::int64_t>(list.begin(), list.end())));
}

std::string jsonText(const std::map<std::string, std::string>& m) {
  if (m.empty()) return "{}";
  return dump(json(m));
}

std::string jsonText(const std::map<std::string, std::int64_t>& m) {
  if (m.empty()) return "{}";
  return dump(json(m));
}

std::string jsonText(RawJSON raw) {
  if (raw.text.empty()) return "{}";
  return std::string(raw.text);
}

std::string tagList(std::span<const std::string> list) {
  if (list.empty()) return "";
  return jsonText(list);
}

std::vector<std::string> strings_(std::string_view text) {
  std::vector<std::string> out;
  json j = parse(text);
  if (!j.is_array()) return out;
  // A wrong-typed element keeps its place: ["a",1,"b"] gives "a", "", "b".
  for (const json& e : j) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

std::vector<std::int64_t> ints_(std::string_view text) {
  std::vector<std::int64_t> out;
  json j = parse(text);
  if (!j.is_array()) return out;
  for (const json& e : j) {
    // Fractions and quoted numbers are not integers: [7,1.5,"3"] gives 7, 0, 0.
    out.push_back(e.is_number_integer() ? e.get<std::int64_t>() : std::int64_t{0});
  }
  return out;
}

}  // namespace kestrane::store
