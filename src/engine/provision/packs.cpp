// Host packs: decoding the built-in pack files and filling their placeholders.
#include "engine/provision/packs.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "platform/embedded/embedded.hpp"

namespace kestrane::engine {

namespace {

constexpr std::string_view kPackDir = "packs";

std::string packText(const YAML::Node& n) {
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) throw YAML::RepresentationException(n.Mark(), "a text is expected");
  return n.as<std::string>();
}

std::vector<std::string> packTexts(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) throw YAML::RepresentationException(n.Mark(), "a list is expected");
  for (const auto& item : n) out.push_back(packText(item));
  return out;
}

PackCheck packCheckOf(const YAML::Node& n) {
  if (!n.IsMap()) throw YAML::RepresentationException(n.Mark(), "a check is a mapping");
  PackCheck c;
  c.Role = packText(n["role"]);
  c.Kind = packText(n["kind"]);
  c.Name = packText(n["name"]);
  c.Interval = packText(n["interval"]);
  if (const YAML::Node p = n["params"]; p && !p.IsNull()) {
    if (!p.IsMap()) throw YAML::RepresentationException(p.Mark(), "params: a mapping is expected");
    for (const auto& kv : p) c.Params[kv.first.as<std::string>()] = packText(kv.second);
  }
  c.Requires = packTexts(n["requires"]);
  if (const YAML::Node core = n["core"]; core && !core.IsNull()) c.Core = core.as<bool>();
  c.Group = packText(n["group"]);
  return c;
}

std::string packYAMLMessage(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
}

}  // namespace

base::Result<Pack> DecodePack(std::string_view yaml) {
  Pack p;
  try {
    const YAML::Node doc = YAML::Load(std::string(yaml));
    if (!doc || doc.IsNull()) return p;
    if (!doc.IsMap()) throw YAML::RepresentationException(doc.Mark(), "a pack is a mapping");
    p.Name = packText(doc["name"]);
    p.Description = packText(doc["description"]);
    if (const YAML::Node checks = doc["checks"]; checks && !checks.IsNull()) {
      if (!checks.IsSequence()) {
        throw YAML::RepresentationException(checks.Mark(), "checks: a list is expected");
      }
      for (const auto& c : checks) p.Checks.push_back(packCheckOf(c));
    }
  } catch (const YAML::Exception& e) {
    return base::fail(base::ErrKind::invalid, packYAMLMessage(e));
  }
  return p;
}

base::Result<std::vector<Pack>> LoadPacks(const platform::embedded::Tree& tree) {
  std::vector<Pack> out;
  for (const std::string& name : tree.list(kPackDir)) {
    if (!name.ends_with(".yaml")) continue;  // folders end in "/", other files are not packs
    const std::string path = std::string(kPackDir) + "/" + name;
    auto content = tree.file(path);
    if (!content) return base::fail("pack " + path + ": cannot be read");
    auto pack = DecodePack(*content);
    if (!pack) return base::fail(pack.error().wrap("pack " + path));
    out.push_back(std::move(*pack));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Pack& a, const Pack& b) { return a.Name < b.Name; });
  return out;
}

const base::Result<std::vector<Pack>>& BuiltinPacks() {
  static const base::Result<std::vector<Pack>> packs = LoadPacks(platform::embedded::builtin());
  return packs;
}

const Pack* PackByName(const std::vector<Pack>& packs, std::string_view name) {
  for (const Pack& p : packs) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

const Pack* PackByName(std::string_view name) {
  const auto& packs = BuiltinPacks();
  return packs ? PackByName(*packs, name) : nullptr;
}

std::string fillPlaceholders(std::string_view value,
                             const std::map<std::string, std::string>& vars) {
  std::string out(value);
  for (const auto& [name, val] : vars) {
    const std::string mark = "{" + name + "}";
    for (std::size_t at = out.find(mark); at != std::string::npos;
         at = out.find(mark, at + val.size())) {
      out.replace(at, mark.size(), val);
    }
  }
  for (;;) {
    const std::size_t open = out.find('{');
    if (open == std::string::npos) break;
    const std::size_t close = out.find('}', open);
    if (close == std::string::npos) break;
    out.erase(open, close - open + 1);
  }
  return out;
}

}  // namespace kestrane::engine
