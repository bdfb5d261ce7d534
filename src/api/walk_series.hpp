// Chart series built from an agent's walks (the JSON objects its samples carry beside their
// plain figures) and from the readings of the agent-fed checks: per-account CPU and memory,
// volumes, sensors, core frequencies, firewall and name-server counters.
//
// Pure functions over their arguments: they never fail and skip whatever does not parse, so a
// walk the agent got wrong costs its points and nothing else. Times are unix ms at the middle
// of the bucket that holds the walk (bucketMiddle), except readingSeries, which keeps each
// result's own time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "checks/result.hpp"
#include "store/results/samples.hpp"

namespace kestrane::api {

// One account's point: "cpu" the mean, "cpu_max" the highest when above it (0: left out),
// "rss" the highest memory figure. sum and n (the CPU readings' sum and count) are not written:
// they let holdUsers merge points into wider buckets exactly.
struct outPoint {
  std::int64_t t = 0;
  std::int64_t cpu = 0;
  std::int64_t cpuMax = 0;
  std::int64_t rss = 0;
  std::int64_t sum = 0;
  std::int64_t n = 0;
};

// One account's series: its name as last seen, its points by time, the sites it serves.
struct userLine {
  std::string user;
  std::vector<outPoint> pts;
  std::vector<std::string> sites;
};

// What userSeries answers: the accounts by CPU over the window (highest first), the machine's
// total when any walk was counted, and the ascending bucket starts with any account sampled.
struct userSet {
  std::vector<userLine> series;
  std::optional<userLine> total;
  std::vector<std::int64_t> starts;
};

// The most bytes one walk block of a machine's page (accounts, volumes, sensors, cores) may
// take in an answer. A block that would be larger is answered at a wider bucket (the asked
// one doubled as often as it takes; of a volume, sensor or core the first reading of each wider
// bucket is kept, an account's readings are merged), and when one bucket over the whole window
// is still too much, its last lines (the least busy accounts, the smallest volumes, the last
// sensors and cores in their order) are left out. Whatever an agent lists, a block stays
// within this; a machine whose block fits keeps every point at the asked bucket.
inline constexpr std::size_t kBlockBytes = 768 * 1024;

// The system user → domains map of the sites on a machine.
using siteUserMap = std::map<std::string, std::vector<std::string>>;

// An account's key across walks: a "container:" name is its own key, else "uid:<uid>".
std::string userKey(std::string_view name, std::int64_t uid);
userSet userSeries(const std::vector<store::Sample>& walks, std::int64_t bucketMs,
                   const siteUserMap& siteUsers);
// The set held to budget bytes as the accounts block of an answer (kBlockBytes): its series and
// total merged into buckets of bucketMs × 2^k, the least busy series left out past that;
// starts follow the buckets.
void holdUsers(userSet& set, std::int64_t bucketMs, std::size_t budget = kBlockBytes);
// The points completed with a zero point in every listed bucket that has none, by time.
std::vector<outPoint> fillIdle(std::vector<outPoint> pts, const std::vector<std::int64_t>& starts,
                               std::int64_t bucketMs);
// The average of the other accounts that serve a site ("the machine's other sites"); nothing
// when there is no such account or no point.
std::optional<JSON> siteAccounts(const std::vector<userLine>& series, std::string_view own,
                                 const siteUserMap& siteUsers,
                                 const std::vector<std::int64_t>& starts, std::int64_t bucketMs);
JSON to_json(const userLine& line);

// Each held to budget bytes (kBlockBytes) as above.
JSON mountSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                 std::size_t budget = kBlockBytes);
JSON tempSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                std::size_t budget = kBlockBytes);
JSON coreSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                std::size_t budget = kBlockBytes);
// Null below two readings that carry counters.
JSON counterRates(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                  std::string_view key);
// Nothing when no counter gave a rate.
std::optional<JSON> bindSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs);
JSON readingSeries(std::string_view kind, const std::vector<checks::Result>& results);

}  // namespace kestrane::api
