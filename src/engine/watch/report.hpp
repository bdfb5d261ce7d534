// The self report's records: the state directory's files and the fleet counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kestrane::engine {

// One state-directory entry of the self report: a database with its companions, or a
// subdirectory with everything below it.
struct StoreFile {
  std::string Name;  // "name"
  std::int64_t Bytes = 0;
};

// The fleet counts of the self report: live sites and unarchived hosts per status, each with
// "total"; a map the store could not fill stays empty.
struct FleetCounts {
  std::map<std::string, std::int64_t> Sites;
  std::map<std::string, std::int64_t> Hosts;
  std::int64_t Targets = 0;  // plan entries
};
// {"hosts":{…},"sites":{…},"targets":n}
std::string FleetJSON(const FleetCounts& f);

}  // namespace kestrane::engine
