// Each subject's newest event ids, kept in memory so that a scoped page of the event log finds
// the newest events of its few hundred subjects without an index seek per subject.
//
// The lists are kept for the subject kinds a scope sees ("site", "host", "monitor",
// "target"), for the events of the last stretch of ids (a quarter of a million by default),
// and never hold an "audit" event. They follow the history file rather than the writers: each
// call first reads the events added since the last one (any process may have added them).
// The history file counts each removal of its newest event, whose id the next event is given
// again; the lists are then built afresh. Other removed events the lists may still name: the
// caller's read of the rows leaves them out and hands them to `gone`.
//
// Internal to the history records; the functions are safe to call from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrane::store {

class Store;

namespace heads {

// The subject kinds the lists are kept for, in the order of Subjects.
inline constexpr std::array<std::string_view, 4> kKinds = {"site", "host", "monitor", "target"};

// Subject ids by kind, in the order of kKinds; each list sorted, each id once.
using Subjects = std::array<std::vector<std::int64_t>, kKinds.size()>;

inline constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();

// What the lists gave for some subjects below an id.
struct Taken {
  // The highest event ids of the subjects below the id asked and from `floor` up, newest
  // first, at most as many as asked.
  std::vector<std::int64_t> ids;
  // The lists know every event from this id up (kLowest: all of them). When `ids` holds fewer
  // than asked, the subjects' other events all lie below `floor`, for the index to find.
  std::int64_t floor = kLowest;
};

// Brings the lists up to date and answers the `want` highest event ids below `before` among
// the subjects' events, not counting "audit" events. Several calls that page down through one
// scope see the lists as each call finds them.
base::Result<Taken> newest(Store& s, const Subjects& subjects, std::int64_t before,
                           std::size_t want);

// Makes the next call build the lists again (a read found an id naming another event).
void forget(Store& s);

// Takes ids a read found no event for out of the subjects' lists.
void gone(Store& s, const Subjects& subjects, std::vector<std::int64_t> ids);

// How far below the newest id the lists reach, from the next call on; tests set a small span
// to reach below it with few events.
void keepSpan(Store& s, std::int64_t span);

}  // namespace heads
}  // namespace kestrane::store
