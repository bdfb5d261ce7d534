// The status lines a refresh wrote, which settling holds its change events against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::store {
struct Event;
}

namespace kestrane::engine {

// One status line just written by the status refresh for a site or a host ("site" or "host").
struct statusSaid {
  std::string kind;
  std::int64_t id = 0;
  std::string reason;
};

// Whether a status line already written for the event's subject says the line.
bool absorbed(const std::vector<statusSaid>& said, const store::Event& ev, std::string_view line);

}  // namespace kestrane::engine
