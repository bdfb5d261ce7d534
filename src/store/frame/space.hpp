// Writes the disk refuses for want of space: how a failure is recognised, what every front
// answers for it, and whether the store's files refuse so now.
//
// A file's writes note a refusal for want of space (the first one since the file last
// committed) and clear it at the next commit; SpaceRefused reads the notes of the long-lived
// files. Safe from any thread.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;
class file;

// Whether a failure is the disk refusing a write for want of space (SQLite's "database or
// disk is full" or the system's "no space left on device", however wrapped). A change refused so was not saved; trying again once space
// is freed succeeds.
bool isDiskFull(const base::Error& err);

// What every front (API, console, agents) answers a change refused for want of space: 503,
// Retry-After and these words, never a 500.
inline constexpr std::string_view kDiskFullWords =
    "The disk holding the state directory is full; this change was not saved. Try again when "
    "space is freed.";
inline constexpr int kDiskFullRetrySeconds = 60;

// When the disk first refused a write of the main, history or roll-up file for want of space,
// of those whose last write it refused so; the zero time when none is refused now.
base::Time SpaceRefused(Store& s);

// A write of f ended: a failure for want of space is noted, a commit clears the note.
void noteWrite(file& f, const base::Result<void>& outcome);

}  // namespace kestrane::store
