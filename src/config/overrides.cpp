// Run-time setting overrides: the override map, checked against the settings table.
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/text.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"

namespace kestrane::config {

namespace {

std::string strip_json_prefix(std::string msg) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads well on its own.
  if (base::starts_with(msg, "[json.exception.")) {
    if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

// The value of a key matched without regard to letter case, as a lenient decoder does.
const nlohmann::json* field(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (found == nullptr && base::to_lower(it.key()) == name) found = &it.value();
  }
  return found;
}

}  // namespace

base::Result<std::vector<NSSet>> DecodeNameserverSets(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::ErrKind::invalid, strip_json_prefix(e.what()));
  }
  const auto wrong = [](std::string_view what) {
    return base::fail(base::ErrKind::invalid,
                      "cannot read " + std::string(what) +
                          ": a list of {\"name\": ..., \"servers\": [...]} sets is expected");
  };
  std::vector<NSSet> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return wrong("the value");
  for (const auto& item : doc) {
    NSSet set;
    if (item.is_null()) {
      out.push_back(set);
      continue;
    }
    if (!item.is_object()) return wrong("a set");
    if (const auto* name = field(item, "name"); name != nullptr && !name->is_null()) {
      if (!name->is_string()) return wrong("a set's name");
      set.name = name->get<std::string>();
    }
    if (const auto* servers = field(item, "servers"); servers != nullptr && !servers->is_null()) {
      if (!servers->is_array()) return wrong("a set's servers");
      for (const auto& s : *servers) {
        if (s.is_null()) {
          set.servers.emplace_back();
        } else if (s.is_string()) {
          set.servers.push_back(s.get<std::string>());
        } else {
          return wrong("a server");
        }
      }
    }
    out.push_back(std::move(set));
  }
  return out;
}

base::Result<void> ValidateOverride(std::string_view key, std::string_view value) {
  const Setting* setting = find_setting(key);
  if (setting == nullptr) {
    return base::fail(base::ErrKind::invalid,
                      base::quote(key) + " is not a setting the interface changes");
  }
  return setting->rule(key, value);
}

// ---- the override map ----------------------------------------------------------------------

struct Config::Overrides {
  mutable std::shared_mutex mu;
  std::map<std::string, std::string> values;  // guarded by mu; replaced whole, never edited
};

Config::Config() : ov_(std::make_unique<Overrides>()) { Defaults(*this); }
Config::~Config() = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;

base::Result<void> Config::SetOverrides(std::map<std::string, std::string> settings) {
  for (const auto& [key, value] : settings) {
    if (auto ok = ValidateOverride(key, value); !ok) return ok;
  }
  if (!ov_) ov_ = std::make_unique<Overrides>();
  std::unique_lock lock(ov_->mu);
  ov_->values.swap(settings);
  lock.unlock();
  // The previous map is released here, outside the lock.
  return base::ok();
}

std::map<std::string, std::string> Config::OverrideValues() const {
  if (!ov_) return {};
  std::shared_lock lock(ov_->mu);
  return ov_->values;
}

std::optional<std::string> Config::override_value(std::string_view key) const {
  if (!ov_) return std::nullopt;
  std::shared_lock lock(ov_->mu);
  auto it = ov_->values.find(std::string(key));
  if (it == ov_->values.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrane::config
