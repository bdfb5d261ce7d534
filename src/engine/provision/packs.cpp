// Host packs: decoding the built-in pack files and filling their placeholders.
#include "engine/provision/packs.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <vector>

#include "platform/embedded/embedded.hpp"

namespace kestrane::engine {

namespace {

// Reads the embedded YAML pack files into Pack records and fills the placeholders in their texts.
// LoadPacks lists this folder and hands each file to DecodePack, whose helpers throw on a wrong
// shape and rely on it to turn the exception into an error. BuiltinPacks keeps one loaded result
// that the look-up by name alone points into. fillPlaceholders stands apart and works on plain
// strings when a pack is applied.
constexpr std::string_view kPackDir = "packs";

// Any scalar is taken as its text, so an unquoted 25 or true becomes "25" or "true"; absent and
// null both give "".
std::string packText(const YAML::Node& n) {
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) throw YAML::RepresentationException(n.Mark(), "a text is expected");
  return n.as<std::string>();
}

// An absent list is empty, but a null item inside a list stays as an empty string.
std::vector<std::string> packTexts(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) throw YAML::RepresentationException(n.Mark(), "a list is expected");
  for (const auto& item : n) out.push_back(packText(item));
  return out;
}

// Checks shapes, not content: a missing role or an unknown kind decodes without error, and the
// kind is judged only when packTarget meets it.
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
  // Left unset when absent, so that "not given" stays distinct from an explicit true.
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
    // An empty file is not an error: it gives a pack with no name and no checks.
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
  // Stable, so packs sharing a name keep the tree's order, and PackByName returns the first of
  // them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Pack& a, const Pack& b) { return a.Name < b.Name; });
  return out;
}

// The local static is initialised once, even with several threads calling. A failed load is kept
// as well and not tried again.
const base::Result<std::vector<Pack>>& BuiltinPacks() {
  static const base::Result<std::vector<Pack>> packs = LoadPacks(platform::embedded::builtin());
  return packs;
}

// The pointer leads into the vector and holds only while that vector is neither changed nor
// destroyed.
const Pack* PackByName(const std::vector<Pack>& packs, std::string_view name) {
  for (const Pack& p : packs) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// A failed load gives null too, so callers cannot tell it from an unknown name here.
const Pack* PackByName(std::string_view name) {
  const auto& packs = BuiltinPacks();
  return packs ? PackByName(*packs, name) : nullptr;
}

std::string fillPlaceholders(std::string_view value,
                             const std::map<std::string, std::string>& vars) {
  // The pack's own text and the values put into it, kept apart: only the pack's text is
  // searched for placeholders, so a value holding braces ("pa{ss}word") goes in as it is.
  struct Piece {
    std::string text;
    bool inserted;
  };
  std::vector<Piece> pieces = {{std::string(value), false}};
  for (const auto& [name, val] : vars) {
    const std::string mark = "{" + name + "}";
    std::vector<Piece> next;
    for (Piece& p : pieces) {
      // Inserted values pass through untouched, so a value "{zone}" is not expanded by a later
      // variable.
      if (p.inserted) {
        next.push_back(std::move(p));
        continue;
      }
      std::size_t from = 0;
      for (std::size_t at = p.text.find(mark); at != std::string::npos;
           at = p.text.find(mark, from)) {
        next.push_back({p.text.substr(from, at - from), false});
        next.push_back({val, true});
        from = at + mark.size();
      }
      // The rest after the last match, or the whole text when nothing matched. For "{user}@x" the
      // pieces become "", the value and "@x"; empty pieces do no harm.
      next.push_back({p.text.substr(from), false});
    }
    pieces = std::move(next);
  }
  // The placeholders left in the pack's text are cut out: from a "{" of the pack's text to
  // the first "}" of the pack's text after it, values between them included.
  for (;;) {
    // An index equal to pieces.size() means "not found", here and for the closing brace.
    std::size_t open_piece = pieces.size(), open_at = 0;
    for (std::size_t i = 0; i < pieces.size() && open_piece == pieces.size(); ++i) {
      if (pieces[i].inserted) continue;
      if (std::size_t at = pieces[i].text.find('{'); at != std::string::npos) {
        open_piece = i;
        open_at = at;
      }
    }
    if (open_piece == pieces.size()) break;
    std::size_t close_piece = pieces.size(), close_at = 0;
    for (std::size_t i = open_piece; i < pieces.size() && close_piece == pieces.size(); ++i) {
      if (pieces[i].inserted) continue;
      // Within the opening piece the search starts after the "{", so a "}" standing before it is
      // not taken as its end.
      const std::size_t from = i == open_piece ? open_at + 1 : 0;
      if (std::size_t at = pieces[i].text.find('}', from); at != std::string::npos) {
        close_piece = i;
        close_at = at;
      }
    }
    if (close_piece == pieces.size()) break;
    if (close_piece == open_piece) {
      // Both braces go: in "x{db}y" they stand at 1 and 4, four characters are erased and "xy"
      // remains.
      pieces[open_piece].text.erase(open_at, close_at - open_at + 1);
      continue;
    }
    // The placeholder spans pieces: "{a{host}b}" has become "{a", the host's name and "b}". The
    // texts are trimmed first, while both indices still hold, then the pieces between are dropped,
    // leaving "". Each round removes at least one "{", so the loop ends.
    pieces[open_piece].text.erase(open_at);
    pieces[close_piece].text.erase(0, close_at + 1);
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(open_piece) + 1,
                 pieces.begin() + static_cast<std::ptrdiff_t>(close_piece));
  }
  std::string out;
  for (const Piece& p : pieces) out += p.text;
  return out;
}

}  // namespace kestrane::engine
