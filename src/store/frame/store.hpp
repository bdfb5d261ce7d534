// The open state directory: the main, history and roll-up files and the cache of open month
// files. Every other subsystem reaches persisted state through a Store.
//
// Layout under dir():
//   kestrane.db, history.db, rollups.db           the three long-lived files
//   results/<host>/<YYYY-MM>.db                    one host's check results of one UTC month
//   metrics/<host>/<YYYY-MM>.db                    one host's agent samples of one UTC month
//
// A Store is opened once (Open) and closed once (Close); it is not copyable. Its methods are
// safe to call from several threads. After Close every operation fails with ErrKind::closed.
//
// Month files are shared handles: month() returns a std::shared_ptr<file> that stays usable
// for as long as the caller holds it, even when the cache (at most 256 open files) has since
// let go of it; the file closes when its last holder lets go. There is never more than one
// open `file` per month path, so its write lock really serialises every writer of that file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "store/frame/file.hpp"
#include "store/frame/month.hpp"
#include "store/frame/schema.hpp"

namespace kestrane::store {

struct Scope;

// The steps of each file kind; production uses migrations(kind), tests hand their own.
using StepsFor = std::function<std::span<const Migration>(std::string_view kind)>;

class Store : public Extensions {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // An optional clock for operations that take the current time themselves; set it before
  // the store is shared between threads.
  base::Clock Now;
  // Now's time, or the system clock's when Now is empty.
  base::Time now() const { return base::now(Now); }

  // Called with the name of every step a recorded deletion reaches (deletions.hpp), so that a
  // test can end the process between two steps as a crash would. Nothing sets it in the
  // service; set it before the store is shared between threads.
  std::function<void(std::string_view step)> DeletionStep;
  void deletionStep(std::string_view step) const {
    if (DeletionStep) DeletionStep(step);
  }

  // The most live monitors one customer tree holds (monitors.hpp); the engine sets it from
  // its setting whenever the plan is rebuilt.
  std::atomic<int> TreeMonitors{10000};

  const std::filesystem::path& dir() const { return dir_; }
  // Where the store reports what it cannot return: a best-effort write that failed (a
  // token's last use) or a read whose failure only narrows an answer.
  base::Logger& log() const { return log_; }
  file& main() { return *main_; }
  file& history() { return *history_; }
  file& rollups() { return *rollups_; }

  // Closes the month files, then the roll-up, history and main files; every close is
  // attempted and the first failure returned. Idempotent.
  base::Result<void> Close();
  bool closed() const;

  // The size of every store file ("kestrane.db", "results/3/2026-03.db", …) in bytes;
  // "-wal" and "-shm" companions are not counted.
  base::Result<std::map<std::string, std::int64_t>> Sizes() const;

  // dir/"metrics" (kind "metrics") or dir/"results" (any other kind) / host / month ".db".
  std::string monthPath(std::int64_t host, std::string_view month, std::string_view kind) const;

  // The month file of a host, month and kind, opened (and migrated) on demand. Without
  // create a file that does not exist gives a null pointer and no error; with create the
  // host directory (mode 0700) and the file are made.
  base::Result<std::shared_ptr<file>> month(std::int64_t host, std::string_view month,
                                            std::string_view kind, bool create);
  // Closes every open month file (also those the cache let go of but callers still hold) and
  // empties the cache; the first failure is returned.
  base::Result<void> closeMonths();
  // Deletes a month file's "-wal" and "-shm" companions, then the file. Refused with
  // ErrKind::conflict
  // ("store: <path>: in use") while any caller holds the file, so no connection can outlive
  // the file it was opened on; a missing file is no error. Gives whether this call removed the
  // file: of several removals of one file at once, exactly one took it (removals of month
  // files are serialised), so each deletion counts only what it removed itself.
  base::Result<bool> removeMonth(std::int64_t host, std::string_view month, std::string_view kind);
  // How many month files the cache holds open (tests and self readings).
  std::size_t openMonths() const;
  // How many times a month file was opened since the store was (benchmarks: the cost of a
  // fleet larger than the cache).
  std::int64_t monthOpens() const;

  // The given target ids that the actor sees, in their given order (duplicates kept).
  base::Result<std::vector<std::int64_t>> visibleTargets(const Scope& actor,
                                                         std::span<const std::int64_t> ids);
  // Every target the actor sees: those of its monitors and those its side wrote whose
  // monitors moved away since. `limited` is false for a global actor (ids then empty: do
  // not restrict by target); with `limited` set, an empty list means no target is seen.
  struct TargetSet {
    std::vector<std::int64_t> ids;
    bool limited = false;
  };
  base::Result<TargetSet> targetsIn(const Scope& actor);

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path&, StepsFor,
                                                   base::Logger&);
  Store(std::filesystem::path dir, StepsFor steps, base::Logger& log);
  base::Result<void> openLongLived();
  base::Result<void> migrateMonths();
  base::Result<void> closeLocked();

  struct MonthRef {
    std::int64_t host = 0;
    std::string month;
    std::string kind;
    auto operator<=>(const MonthRef&) const = default;
  };
  struct OpenMonth {
    MonthRef ref;
    std::shared_ptr<file> f;
  };

  const std::filesystem::path dir_;
  const StepsFor steps_;
  base::Logger& log_;
  std::shared_ptr<file> main_, history_, rollups_;

  mutable std::mutex closeMu_;  // serialises Close
  bool closed_ = false;         // guarded by closeMu_ and monthsMu_ (set under both)

  mutable std::mutex monthsMu_;  // the month cache; held while a month file opens
  // Guarded by monthsMu_:
  std::list<OpenMonth> lru_;  // most recently used first
  std::map<MonthRef, std::list<OpenMonth>::iterator> lruIdx_;
  // Every month file still held by someone, cached or not, by path.
  std::map<std::string, std::weak_ptr<file>> live_;
  std::int64_t monthOpens_ = 0;
  // When the cached files' idle connections were last looked at.
  std::chrono::steady_clock::time_point lastSweep_ = std::chrono::steady_clock::now();
};

// A logger that drops every record: the store's when its opener hands none.
base::Logger& quietLogger();

// Opens, creates and migrates the state directory. On failure nothing stays open. The logger
// must outlive the store.
base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir,
                                          base::Logger& log = quietLogger());
// The same with the given migration steps per kind.
base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir, StepsFor steps,
                                          base::Logger& log = quietLogger());

// Leaves a warning record for a failure the store does not return (a best-effort write, a
// read that only narrows an answer): "store: <what>" with the error as err.
void logDropped(Store& s, std::string_view what, const base::Error& err);

// The main file's schema version (its meta value "schema_version"); 0 when it is absent or
// cannot be read, so callers that only report it never fail.
std::int64_t SchemaVersion(Store& s);

}  // namespace kestrane::store
