#include "checks/key.hpp"

namespace kestrane::checks {

std::string ExtraWriter::text() const {
  if (items_.empty()) return "";
  std::string out = "{";
  for (const auto& [k, v] : items_) {
    if (out.size() > 1) out += ",";
    out += json_string(k) + ":" + v;
  }
  return out + "}";
}

void KeyWriter::name(std::string_view key) {
  if (!first_) out_ += ",";
  first_ = false;
  out_ += json_string(key);
  out_ += ":";
}

KeyWriter& KeyWriter::str(std::string_view key, std::string_view v, bool omit_empty) {
  if (omit_empty && v.empty()) return *this;
  name(key);
  out_ += json_string(v);
  return *this;
}

KeyWriter& KeyWriter::num(std::string_view key, int64_t v, bool omit_empty) {
  if (omit_empty && v == 0) return *this;
  name(key);
  out_ += std::to_string(v);
  return *this;
}

KeyWriter& KeyWriter::flag(std::string_view key, bool v) {
  if (!v) return *this;
  name(key);
  out_ += "true";
  return *this;
}

KeyWriter& KeyWriter::map(std::string_view key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return *this;
  name(key);
  out_ += "{";
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out_ += ",";
    first = false;
    out_ += json_string(k) + ":" + json_string(val);
  }
  out_ += "}";
  return *this;
}

}  // namespace kestrane::checks
