// The messages of one incident event, one per monitor that words them.
//
// When several customers' monitors watch one target, every recipient reads the event in the
// words of a monitor of its own: that monitor's name, its site and the site's host, never
// another customer's. Dispatch composes each wording once per event, on first use, and shares
// it between the channels and subscribers it fits. Private to the engine's alert room.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "notify/notify.hpp"

namespace kestrane::store {
struct Incident;
}

namespace kestrane::engine {

struct planned;

struct Wording {
  const planned& p;
  const store::Incident& inc;
  std::string_view kind;
  std::string_view detail;
  base::Time now;
  std::string scope{};  // the check's kind of monitoring: channels' filters and rules go by it
  std::string note{};   // the redundancy note, "" for none
  std::map<std::int64_t, notify::Message> made{};  // by wording monitor, 0 for none
};

}  // namespace kestrane::engine
