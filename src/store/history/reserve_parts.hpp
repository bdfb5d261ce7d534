// The history reserve's parts, for reserve.cpp alone: the file's format (a journal of whole
// entries), the rows owed (the queue) and the flush into the history file.
//
// Locks, taken in this order, never the other way:
//   Reserve::mu    guards Owed and the journal's place (where the next record goes). Held by
//                  readers for a lookup, by writers for one change and its append, by the
//                  flush for the history file's transaction. No sync runs under it: an append
//                  is one pwrite into space taken at the start, which lands in the page cache
//                  and survives a crash of the process.
//   Reserve::syncMu  the syncer's own: a thread of the reserve's syncs the journal (fdatasync)
//                  at most every 200 ms while something was appended, outside mu; no writer,
//                  reader nor the engine's loop ever waits for a sync.
//   the history file's write lock (inside the flush).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::store::reserve {

// One owed incident: the row as readers are to see it and which of its changes the file has
// not taken yet.
struct OwedIncident {
  Incident row;
  bool insert = false;  // the row is not in the file at all
  bool confirm = false, resolve = false, parent = false, update = false, ack = false,
       retarget = false;
  std::int64_t confirmParent = 0;  // the parent the confirmation names (0: keep)
};

struct OwedAlert {
  Alert row;
  bool insert = false;
};

// An owed event with the id it is written under, so that writing it twice writes it once.
struct OwedEvent {
  std::int64_t id = 0;
  Event row;
};

// The journal: the file "history.reserve", two halves of kHalf bytes taken at the start (a full
// disk later needs no new space). A half is a header (magic, generation) and records, each the
// whole state of one entry; the last record of an entry holds. A half begins with a snapshot of
// everything owed, ended by a snapshot mark, and is then appended to; when it is full, or the
// file took everything, the snapshot goes to the other half under the next generation. The
// newer half with its snapshot mark is the one read at the start.
//
// One process at a time keeps the journal: the one holding the file's lock (flock, dropped by
// the kernel when that process ends, however it ends). Another process on the same state
// directory (a command run beside the service) reads what is owed but writes nothing to the
// file: its snapshot would be the newer half and hide every record the keeper appends after.
class Journal {
 public:
  static constexpr std::size_t kHalf = 16u << 20;
  // What may be owed at most, in bytes of records: the other half always holds a snapshot,
  // and at least kHalf - kLive bytes of appends come between two snapshots.
  static constexpr std::size_t kLive = 10u << 20;

  // The payloads of the newest complete half, oldest first; empty when there is none. Sets
  // trouble() when the file is there but cannot be read or is not a reserve.
  struct Loaded {
    std::vector<std::string> records;
    std::string trouble;  // empty: read (or missing and nothing says it should exist)
  };
  Loaded open(const std::string& path, bool expectFile);
  // Takes the lock of a journal opened while another process kept it, and reads it again as
  // the keeper left it; none while that process still keeps it.
  std::optional<Loaded> keep(const std::string& path, bool expectFile);
  // Whether this process keeps the journal: it may write to it.
  bool usable() const { return fd_ >= 0 && keeper_; }
  // Opened, but another process keeps it.
  bool keptElsewhere() const { return fd_ >= 0 && !keeper_; }
  // Takes the space of both halves; false (roomTrouble() says why) when the disk has none.
  bool takeRoom();
  const std::string& roomTrouble() const { return room_; }

  // One record appended to the current half; false (errno set) when it does not fit or the
  // write failed. The caller holds Reserve::mu.
  bool append(std::string_view payload);
  bool fits(std::size_t payload) const;
  // A new generation in the other half holding these payloads. The caller holds Reserve::mu.
  bool snapshot(const std::vector<std::string_view>& payloads);
  // fdatasync when something was written since the last; the caller holds Reserve::syncMu.
  void sync();
  bool dirty() const { return dirty_.load(); }
  static std::size_t recordSize(std::size_t payload) { return kRecordHead + payload; }

  ~Journal();

 private:
  static constexpr std::size_t kHead = 64;
  static constexpr std::size_t kRecordHead = 4 + 4 + 8 + 8;  // length, spare, generation, sum
  bool writeRecord(std::size_t half, std::size_t at, std::string_view payload);
  // Reads the halves into `out`; `existed` and `size`: the file as found at the open.
  void read(const std::string& path, bool expectFile, bool existed, off_t size, Loaded& out);
  int fd_ = -1;
  bool keeper_ = false;
  std::uint64_t gen_ = 0;
  std::size_t half_ = 0, end_ = 0;  // the current half and where its next record goes
  std::atomic<bool> dirty_{false};
  std::string room_;  // why no room was taken at the start (empty: taken)
};

// What the file is owed, with the indexes that keep each change independent of how much is
// owed. Guarded by Reserve::mu.
struct Owed {
  std::map<std::int64_t, OwedIncident> incidents;
  std::map<std::int64_t, OwedAlert> alerts;
  std::map<std::int64_t, OwedEvent> events;
  // The encoded record of each entry, as the next snapshot writes it.
  std::map<std::int64_t, std::string> incidentRecs, alertRecs, eventRecs;
  std::size_t liveBytes = 0;
  std::map<std::int64_t, std::int64_t> openByTarget;  // owed new rows still open
  std::multimap<std::int64_t, std::int64_t> alertsByIncident;
  // The highest ids handed out, kept with the rows so that a restart never hands them again.
  std::int64_t maxIncident = 0, maxAlert = 0, maxEvent = 0;

  bool empty() const { return incidents.empty() && alerts.empty() && events.empty(); }
  std::size_t size() const { return incidents.size() + alerts.size() + events.size(); }
  void clear();
};

// Everything of the reserve one store holds (Store::history().ext<Reserve>()).
struct Reserve {
  std::once_flag loaded;
  std::atomic<bool> owing{false};
  std::atomic<std::int64_t> dropped{0};
  // Owed rows offered to the history file by the flush, written or refused.
  std::atomic<std::int64_t> offered{0};
  std::mutex mu;
  Owed owed;
  Journal journal;
  // Drops since the reserve last emptied, and why the reserve could not be read or written:
  // what the self check names. Guarded by mu.
  std::int64_t droppedSinceEmpty = 0;
  std::string readTrouble, writeTrouble;
  // Why the last row refused was not kept, for the self check's words.
  std::string dropWhy;
  std::chrono::steady_clock::time_point failedAt{};  // the last flush the file refused
  std::chrono::steady_clock::duration failedCost{};  // how long that flush took
  // Whether a flush may be tried again at `now`, at least `least` after the last refused one:
  // a refused flush costs as much as what is owed (a full disk takes the rows into the page
  // cache and refuses them at the commit), so it is tried again only after many times its
  // cost, and a storm's openings keep their pace as what is owed grows.
  bool mayRetry(std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration least) const {
    return now - failedAt >= std::max(least, kRetryAfterCost * failedCost);
  }
  static constexpr int kRetryAfterCost = 19;  // refused flushes take at most 5 % of the time
  bool marked = false;  // the history file says the journal is kept (reserve.cpp)
  std::chrono::steady_clock::time_point roomTriedAt{};  // the last makeLater's try

  // The syncer: started once the journal is open, woken by appends, stopped with the reserve.
  void startSyncer();
  void wakeSyncer() { syncWake.notify_one(); }
  ~Reserve();

 private:
  std::mutex syncMu;
  std::condition_variable syncWake;
  bool stopping = false;
  std::thread syncer;
};

}  // namespace kestrane::store::reserve
