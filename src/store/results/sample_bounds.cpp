// The bounds on what one pushed sample carries: its accounts folded, its lists capped.
#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "store/results/samples.hpp"

namespace kestrane::store {

namespace {

constexpr std::string_view kListed[] = {"temps", "mounts", "raid", "disks"};

// The number of entries of a list or object value; 0 for anything else.
std::size_t entriesOf(std::string_view raw) {
  if (auto items = base::json_elements(raw)) return items->size();
  if (auto members = base::json_members(raw)) return members->size();
  return 0;
}

}  // namespace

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
  if (!members) return base::ok();  // not an object: the write stores nothing of it
  for (std::string_view key : kListed) {
    auto it = members->find(std::string(key));
    if (it == members->end()) continue;
    if (const std::size_t n = entriesOf(it->second); n > kSampleEntries) {
      return base::fail(base::ErrKind::invalid, "extra." + std::string(key) + ": " +
                                                    std::to_string(n) + " entries, " +
                                                    std::to_string(kSampleEntries) + " at most");
    }
  }
  auto users = members->find("users");
  if (users == members->end()) return base::ok();
  const auto listed = base::json_elements(users->second);
  if (listed && listed->size() <= kSampleAccounts) return base::ok();
  std::string folded_users;
  if (listed) {
    if (auto rows = decodeUsers(users->second))
      folded_users = usersJSON(foldAccounts(std::move(*rows)));
  }
  // Written anew: the members in key order, each as it was sent but the accounts.
  std::string out = "{";
  for (const auto& [key, raw] : *members) {
    if (key == "users" && folded_users.empty()) continue;
    if (out.size() > 1) out += ",";
    out += base::json_string(key) + ":";
    out += key == "users" ? std::string_view(folded_users) : raw;
  }
  s.Extra = out + "}";
  return base::ok();
}

}  // namespace kestrane::store
