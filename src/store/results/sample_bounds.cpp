// The bounds on what one pushed sample carries: its accounts folded, its lists capped, every
// name cut, the keys nothing reads kept only while few and small, and the whole held in bytes.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "store/results/samples.hpp"

namespace kestrane::store {

namespace {

using json = nlohmann::json;

// The lists of hardware and counters, each held to kSampleEntries entries.
constexpr std::string_view kListed[] = {"temps", "mounts", "raid", "disks", "cores", "nft", "bind"};

bool isListed(std::string_view key) {
  return std::find(std::begin(kListed), std::end(kListed), key) != std::end(kListed);
}

// The keys that the checks, the charts or the pages read.
bool isRead(std::string_view key) { return key == "users" || key == "uptime" || isListed(key); }

// The number of entries of a list or object value; 0 for anything else.
std::size_t entriesOf(std::string_view raw) {
  if (auto items = base::json_elements(raw)) return items->size();
  if (auto members = base::json_members(raw)) return members->size();
  return 0;
}

// Whether a JSON text holds a string (a value or a key) whose literal is longer than a name
// may be. A literal is never shorter than the text it stands for, so a value without one has
// no name to cut and stays as it was sent.
bool longLiteral(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '"') continue;
    const std::size_t start = i;
    for (++i; i < t.size() && t[i] != '"'; ++i) {
      if (t[i] == '\\') ++i;
    }
    if (i - start - 1 > kSampleNameBytes) return true;
  }
  return false;
}

std::string cutName(std::string_view name, bool& cut) {
  if (name.size() <= kSampleNameBytes) return std::string(name);
  cut = true;
  return base::cut_text(name, kSampleNameBytes);
}

// The value with every string and every member name cut to the name bound. Two members whose
// names are the same once cut are one member: the later one.
json cutNames(const json& v, bool& cut) {
  if (v.is_string()) return cutName(v.get_ref<const std::string&>(), cut);
  if (v.is_array()) {
    json out = json::array();
    for (const json& item : v) out.push_back(cutNames(item, cut));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : v.items()) out[cutName(key, cut)] = cutNames(item, cut);
    return out;
  }
  return v;
}

// A read key's value with its names cut; the text as sent when none is too long.
std::string namesCut(std::string_view raw) {
  if (!longLiteral(raw)) return std::string(raw);
  const json v = json::parse(raw, nullptr, false);
  if (v.is_discarded()) return std::string(raw);
  bool cut = false;
  json out = cutNames(v, cut);
  if (!cut) return std::string(raw);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The accounts held to kSampleAccounts and their names cut; empty when the value is no list
// of accounts (which the write would drop).
std::string accountsBound(std::string_view raw) {
  const auto listed = base::json_elements(raw);
  if (listed && listed->size() <= kSampleAccounts && !longLiteral(raw)) return std::string(raw);
  auto rows = decodeUsers(raw);
  if (!rows) return {};
  std::vector<userRow> kept = foldAccounts(std::move(*rows));
  bool cut = false;
  for (userRow& u : kept) u.Name = cutName(u.Name, cut);
  return usersJSON(kept);
}

}  // namespace

bool readExtraKey(std::string_view key) { return isRead(key); }

std::vector<std::string_view> readStateKeys() {
  std::vector<std::string_view> out{"uptime"};
  out.insert(out.end(), std::begin(kListed), std::end(kListed));
  return out;
}

std::vector<userRow> foldedRows(AccountFold<userRow>::Folded f) {
  if (f.folded) {
    constexpr std::int64_t most32 = std::numeric_limits<std::int32_t>::max();
    userRow others;
    others.Name = std::string(kOthersLogin);
    others.UID = -1;
    others.CPU = std::clamp(f.others.cpu, -most32, most32);
    others.Procs = std::clamp(f.others.procs, -most32, most32);
    others.RSS = f.others.rss;
    others.Mem = f.others.mem;
    f.kept.push_back(std::move(others));
  }
  return std::move(f.kept);
}

std::vector<userRow> foldAccounts(std::vector<userRow> rows) {
  if (rows.size() <= kSampleAccounts) return rows;
  AccountFold<userRow> fold(kSampleAccounts);
  for (userRow& u : rows) fold.add(std::move(u));
  return foldedRows(std::move(fold).result());
}

base::Result<void> BoundSample(Sample& s) {
  if (s.Extra.empty()) return base::ok();
  auto members = base::json_members(s.Extra);
  if (!members) {
    // Not an object: the write stores nothing of it, and nothing else keeps it either.
    s.Extra.clear();
    return base::ok();
  }
  std::map<std::string, std::string> kept;
  std::size_t others = 0;
  bool changed = false;
  for (const auto& [key, raw] : *members) {
    if (isListed(key)) {
      if (const std::size_t n = entriesOf(raw); n > kSampleEntries) {
        return base::fail(base::ErrKind::invalid, "extra." + key + ": " + std::to_string(n) +
                                                      " entries, " +
                                                      std::to_string(kSampleEntries) + " at most");
      }
    }
    std::string value;
    if (key == "users") {
      value = accountsBound(raw);
      if (value.empty()) {
        changed = true;
        continue;
      }
    } else if (isRead(key)) {
      value = namesCut(raw);
    } else {
      // Nothing reads it: kept as it came while it is small and one of the first few.
      if (key.size() > kSampleNameBytes || raw.size() > kSampleOtherBytes ||
          ++others > kSampleOtherKeys) {
        changed = true;
        continue;
      }
      value = std::string(raw);
    }
    if (value != raw) changed = true;
    kept.emplace(key, std::move(value));
  }
  if (changed) {
    // Written anew: the members in key order, each as it was sent unless it was bounded.
    std::string out = "{";
    for (const auto& [key, value] : kept) {
      if (out.size() > 1) out += ",";
      out += base::json_string(key) + ":" + value;
    }
    s.Extra = out + "}";
  }
  if (s.Extra.size() > kSampleExtraBytes) {
    std::string why = "extra: " + std::to_string(s.Extra.size()) + " bytes, " +
                      std::to_string(kSampleExtraBytes) + " at most";
    const auto largest = std::max_element(
        kept.begin(), kept.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (largest != kept.end()) {
      why += " (" + base::quote(largest->first) + " holds " +
             std::to_string(largest->second.size()) + ")";
    }
    return base::fail(base::ErrKind::invalid, why);
  }
  return base::ok();
}

}  // namespace kestrane::store
