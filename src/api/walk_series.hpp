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
// "rss" the highest memory figure.
struct outPoint {
  std::int64_t t = 0;
  std::int64_t cpu = 0;
  std::int64_t cpuMax = 0;
  std::int64_t rss = 0;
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

// The system user → domains map of the sites on a machine.
using siteUserMap = std::map<std::string, std::vector<std::string>>;

// An account's key across walks: a "container:" name is its own key, else "uid:<uid>".
std::string userKey(std::string_view name, std::int64_t uid);
userSet userSeries(const std::vector<store::Sample>& walks, std::int64_t bucketMs,
                   const siteUserMap& siteUsers);
// The points completed with a zero point in every listed bucket that has none, by time.
std::vector<outPoint> fillIdle(std::vector<outPoint> pts, const std::vector<std::int64_t>& starts,
                               std::int64_t bucketMs);
// The average of the other accounts that serve a site ("the machine's other sites"); nothing
// when there is no such account or no point.
std::optional<JSON> siteAccounts(const std::vector<userLine>& series, std::string_view own,
                                 const siteUserMap& siteUsers,
                                 const std::vector<std::int64_t>& starts, std::int64_t bucketMs);
JSON to_json(const userLine& line);

JSON mountSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs);
JSON tempSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs);
JSON coreSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs);
// Null below two readings that carry counters.
JSON counterRates(const std::vector<store::Sample>& samples, std::int64_t bucketMs,
                  std::string_view key);
// Nothing when no counter gave a rate.
std::optional<JSON> bindSeries(const std::vector<store::Sample>& samples, std::int64_t bucketMs);
JSON readingSeries(std::string_view kind, const std::vector<checks::Result>& results);

}  // namespace kestrane::api
