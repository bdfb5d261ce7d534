// One open store file: its connection pool, its schema migration and its serialised writer.
//
// Every change of every store file runs inside `write` of that file: the body gets a
// transaction begun IMMEDIATE under the file's write lock and does all its reads and writes
// through it. Writes to one file run one at a time; writes to different files run in
// parallel; reads run on the pool (`db()`) at any time, up to four at once, and see what was
// committed before they began.
//
//   Result<Host> h = f.write([&](Tx& tx) -> Result<Host> {
//     auto ins = tx.exec("INSERT INTO hosts(name, created) VALUES (?, ?)", name, created);
//     if (!ins) return fail(mapErr("host " + name, ins.error()));
//     return readHost(tx, ins->last_id);
//   });
//
// The write lock is not re-entrant: a body must not start another write on the same file (it
// is refused) and must not read through the pool what it has just written (the pool does not
// see the open transaction). A `file` is shared through std::shared_ptr; it closes its pool
// when the last holder lets go, or earlier through close(), after which every call fails with
// ErrKind::closed. All methods are safe to call from several threads.
//
// Waiting for the write lock has a limit (lockWait, 30 seconds unless set): a writer stuck
// past it makes the others fail with ErrKind::deadline, naming the file, instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/tasks.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/schema.hpp"

namespace kestrane::store {

using base::Error;
using base::Result;
namespace sql = platform::sqlite;
using Tx = sql::Tx;
using sql::Row;

// The five kinds of store file; also the `purpose` recorded in each file's meta table.
inline constexpr std::string_view kKindMain = "kestrane";
inline constexpr std::string_view kKindHistory = "history";
inline constexpr std::string_view kKindRollups = "rollups";
inline constexpr std::string_view kKindResults = "results";
inline constexpr std::string_view kKindMetrics = "metrics";

// Whether a kind is one of the per-host, per-month kinds ("results", "metrics").
bool isMonthKind(std::string_view kind);

// Per-object caches that other parts of the store attach to a file or to the Store without
// the owner knowing their types: ext<T>() gives the one T of this object, made on first use.
// T brings its own lock for its own fields.
class Extensions {
 public:
  template <class T>
  T& ext() {
    std::lock_guard lock(mu_);
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;  // guarded by mu_
};

class file : public Extensions {
 public:
  file(std::string path, std::string kind, std::unique_ptr<sql::Pool> db);
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  const std::string& path() const { return path_; }
  const std::string& kind() const { return kind_; }
  // The connection pool; reads run on it directly.
  sql::Pool& db() { return *db_; }

  // The write lock held together with an open transaction. Destroying it without commit()
  // rolls the transaction back; the lock is released in every case.
  class Writer {
   public:
    Writer(Writer&& o) noexcept
        : f_(std::exchange(o.f_, nullptr)), lock_(std::move(o.lock_)), tx_(std::move(o.tx_)) {}
    Writer& operator=(Writer&&) = delete;
    ~Writer();
    Tx& tx() { return tx_; }
    // "store: <path>: commit: <cause>" on failure (the transaction is then rolled back).
    Result<void> commit();

   private:
    friend class file;
    Writer(file* f, std::unique_lock<base::TimedMutex> lock, Tx tx)
        : f_(f), lock_(std::move(lock)), tx_(std::move(tx)) {}
    file* f_;
    std::unique_lock<base::TimedMutex> lock_;  // declared before tx_: the rollback runs first
    Tx tx_;
  };

  // Takes the write lock and begins an IMMEDIATE transaction; "store: <path>: begin: <cause>".
  Result<Writer> begin();

  // How long begin() waits for the write lock before failing (default 30 seconds).
  void setLockWait(std::chrono::milliseconds wait) { lockWait_.store(wait); }
  std::chrono::milliseconds lockWait() const { return lockWait_.load(); }
  // Whether a writer is waiting for the write lock (for long work done in many writes, which
  // lets such writers go first).
  bool writersWaiting() const { return mu_.has_waiters(); }

  // Runs fn(tx) as one serialised write transaction; fn returns Result<T> and write returns
  // it. A failing body is rolled back and its error returned unchanged; a successful return
  // means the transaction is committed. An exception thrown by the body rolls back and is
  // returned as an error.
  template <class F>
  auto write(F&& fn) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    auto w = begin();
    if (!w) return R(base::fail(w.error()));
    R r = run_body(fn, w->tx());
    if (!r) return r;
    auto c = w->commit();
    if (!c) return R(base::fail(c.error()));
    return r;
  }

  // Runs body(tx) in a write transaction that it may share with the bodies other threads hand
  // in meanwhile: while one thread writes, the bodies that arrive queue up, and the next of
  // them to lead writes the whole queue as one transaction, each body inside a savepoint of its
  // own. A failing body (or one that throws) is rolled back to its savepoint alone and its
  // error returned to its own caller; the others go on. A successful return means the body's
  // work is committed. When the shared commit fails, or the transaction cannot go on (also when
  // an `undone` throws), every body whose work was lost gets that error. `undone`, when given, runs
  // under the write lock whenever the body's work is rolled back, before another writer can begin.
  // For the many small writes of concurrent tasks, which would otherwise each pay a transaction and
  // a turn of the write lock; the same rules as for `write` hold for the body.
  Result<void> writeShared(std::function<Result<void>(Tx&)> body,
                           std::function<void()> undone = {});
  // Bodies handed to writeShared that wait for a leader to take them.
  std::size_t sharedWaiting() const {
    std::lock_guard lock(groupMu_);
    return queue_.size();
  }

  // Runs one statement as a serialised write of its own (most changes are one statement).
  template <class... A>
  Result<sql::Exec> writeOne(std::string_view sql, const A&... args) {
    return write([&](Tx& tx) { return tx.exec(sql, args...); });
  }

  // Brings the file to its kind's latest schema version.
  Result<void> migrate();
  // The same with a given list of steps (tests hand their own).
  Result<void> migrate(std::span<const Migration> steps);
  // A meta row's value, the empty text when the row is missing.
  Result<std::string> meta(std::string_view key);
  // A meta row's value as an integer, 0 when the row is missing.
  Result<std::int64_t> metaInt(std::string_view key);

  // Closes the pool; later calls fail with ErrKind::closed. Idempotent.
  Result<void> close();

 private:
  template <class F>
  auto run_body(F& fn, Tx& tx) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    try {
      return fn(tx);
    } catch (const std::exception& e) {
      return R(base::fail(body_threw(e.what())));
    } catch (...) {
      return R(base::fail(body_threw("unknown exception")));
    }
  }
  Error body_threw(std::string_view what) const;

  // One body handed to writeShared, owned by the thread that waits for it. Each waiter sleeps
  // on its own condition, so a group's end wakes the threads of that group and the one that
  // leads next, not every thread queued behind them (thousands when a file is busy).
  struct shared {
    std::function<Result<void>(Tx&)> body;
    std::function<void()> undone;
    Result<void> result;
    bool done = false;  // guarded by groupMu_
    bool lead = false;  // guarded by groupMu_: the lead was handed to this thread
    std::condition_variable wake;
  };
  // Writes a group of queued bodies as one transaction and sets their results; whatever ends
  // the write (an error, an exception of any kind), every body of the group is answered.
  void writeGroup(std::span<shared* const> group) noexcept;

  const std::string path_;
  const std::string kind_;
  std::unique_ptr<sql::Pool> db_;
  base::TimedMutex mu_;  // the write lock
  std::atomic<std::chrono::milliseconds> lockWait_{std::chrono::seconds(30)};
  // The thread holding mu_, so that a nested write is refused instead of waiting for itself.
  std::atomic<std::thread::id> writer_{};
  // The bodies of writeShared waiting for a leader, and whether a thread leads.
  mutable std::mutex groupMu_;
  std::vector<shared*> queue_;  // guarded by groupMu_
  bool leading_ = false;        // guarded by groupMu_
};

// A write's outcome without its counts: return done(f.writeOne(...));
inline Result<void> done(const Result<sql::Exec>& r) {
  if (!r) return base::fail(r.error());
  return base::ok();
}

// Opens one file with its settings and migrates it with the steps of its kind. On a failure
// nothing stays open.
Result<std::shared_ptr<file>> openFile(const std::string& path, std::string_view kind);
// The same with a given list of steps.
Result<std::shared_ptr<file>> openFile(const std::string& path, std::string_view kind,
                                       std::span<const Migration> steps);

// Deletes a file; a path that does not exist is no error.
Result<void> remove(const std::string& path);

}  // namespace kestrane::store
