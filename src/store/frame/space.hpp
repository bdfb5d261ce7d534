// Writes the disk refuses for want of space: how a failure is recognised, what every front
// answers for it, and whether the store's files refuse so now.
//
// A file's writes note a refusal for want of space (the first one since the file last
// committed) and clear it at the next commit; SpaceRefused reads the notes of the long-lived
// files. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;
class file;

// Whether a failure is the disk refusing a write for want of space (SQLite's "database or
// disk is full" or the system's "no space left on device", however wrapped). A change refused so
// was not saved; trying again once space is freed succeeds.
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

// Tries one small write in each long-lived file whose last write the disk refused for want of
// space; one that commits clears that file's note. So the refusal stops being said as soon as
// the disk takes writes again, not when that file next has something of its own to write
// (the availability roll-up, hours later). Cheap when nothing is refused.
void RecheckSpace(Store& s);

// A write of f ended: a failure for want of space is noted, a commit clears the note.
void noteWrite(file& f, const base::Result<void>& outcome);

// The spare: blocks the store holds in its state directory (the file kSpareName, allocated
// whole) so that a start on a full disk can still open its files. Opening a database needs
// blocks even to read it: SQLite empties the log's index when the first connection opens it,
// and the index is allocated whole again before use (platform/sqlite/vfs.hpp), 32 KiB per
// region. When the opening refuses for want of space, Open frees the spare, says so in the
// log and opens again. The spare is not state: nothing exports, counts or restores it.
inline constexpr std::string_view kSpareName = "space.spare";
// The start opens the main, history and roll-up files together, then each month file in
// turn: four indexes of one region each (128 KiB), two if a log outgrew one region, and
// recovery and a month file's checkpoint at its close write a little more. 1 MiB is four
// times that, and small beside any disk that holds a state directory.
inline constexpr std::int64_t kSpareBytes = std::int64_t{1} << 20;

// Makes the spare when it is missing and the disk has room for it four times over, so that
// taking it never fills the disk itself. Best effort: it never fails a start or a write, and
// leaves no partial spare behind. Gives whether the spare is there now.
bool KeepSpare(const std::filesystem::path& dir);

}  // namespace kestrane::store
