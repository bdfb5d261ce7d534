#include "store/frame/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "store/frame/space.hpp"

namespace kestrane::store {

namespace {

sql::Options optionsFor(std::string_view kind) {
  sql::Options o;
  o.max_open = 4;
  if (isMonthKind(kind)) {
    // Hundreds of month files may be open: each keeps one small idle connection at most.
    o.max_idle = 1;
    o.idle_timeout = std::chrono::seconds(120);
    o.cache_kib = 2048;
  } else {
    o.max_idle = 4;
    o.cache_kib = 16384;
    // The service must start on a full disk: these three are read before anything else.
    o.keep_wal = true;
  }
  o.busy_timeout_ms = 10000;
  return o;
}

Error storeErr(const std::string& path, const Error& cause) { return cause.wrap("store: " + path); }

}  // namespace

bool isMonthKind(std::string_view kind) { return kind == kKindResults || kind == kKindMetrics; }

file::file(std::string path, std::string kind, std::unique_ptr<sql::Pool> db)
    : path_(std::move(path)), kind_(std::move(kind)), db_(std::move(db)) {}

file::~file() { (void)close(); }

Result<void> file::close() { return db_->close(); }

Error file::body_threw(std::string_view what) const {
  return Error::msg("store: " + path_ + ": write: " + std::string(what));
}

file::Writer::~Writer() {
  tx_.rollback();
  if (f_ != nullptr) f_->writer_.store(std::thread::id{});
}

Result<void> file::Writer::commit() {
  auto r = tx_.commit();
  noteWrite(*f_, r);
  if (!r) {
    tx_.rollback();
    return base::fail(r.error().wrap("store: " + f_->path_ + ": commit"));
  }
  return base::ok();
}

Result<file::Writer> file::begin() {
  if (writer_.load() == std::this_thread::get_id()) {
    return base::fail("store: " + path_ + ": begin: a write is already running on this thread");
  }
  std::unique_lock lock(mu_, std::defer_lock);
  const std::chrono::milliseconds wait = lockWait();
  if (!lock.try_lock_for(wait)) {
    return base::fail(Error(
        base::ErrKind::deadline,
        "store: " + path_ + ": begin: write lock still held after " + base::duration_text(wait)));
  }
  auto tx = db_->begin();
  if (!tx) {
    noteWrite(*this, base::fail(tx.error()));
    return base::fail(tx.error().wrap("store: " + path_ + ": begin"));
  }
  writer_.store(std::this_thread::get_id());
  return Writer(this, std::move(lock), std::move(*tx));
}

Result<void> file::writeShared(std::function<Result<void>(Tx&)> body,
                               std::function<void()> undone) {
  shared me{std::move(body), std::move(undone), base::ok(), false, false, {}};
  std::unique_lock lock(groupMu_);
  try {
    queue_.push_back(&me);
  } catch (...) {
    return base::fail("store: " + path_ + ": write: no room to queue the body");
  }
  if (leading_) {
    me.wake.wait(lock, [&] { return me.done || me.lead; });
    if (me.done) return std::move(me.result);
  }
  // This thread leads until its own body is written, then hands the lead to the first body
  // queued meanwhile: every thread pays for at most the groups queued ahead of its own.
  // writeGroup answers every body of its group whatever ends the write, so the lead is always
  // handed on and no waiter is left waiting for a leader that is gone.
  leading_ = true;
  while (!me.done) {
    std::vector<shared*> group;
    group.swap(queue_);
    lock.unlock();
    writeGroup(group);
    lock.lock();
    // Woken under the lock: a waiter's record lives on its own stack, and it cannot return
    // (and take the record with it) before this thread lets go of the lock.
    for (shared* s : group) {
      s->done = true;
      if (s != &me) s->wake.notify_one();
    }
  }
  if (queue_.empty()) {
    leading_ = false;
  } else {
    queue_.front()->lead = true;
    queue_.front()->wake.notify_one();
  }
  return std::move(me.result);
}

namespace {

// Runs a body's undo at most once; it is taken out before it runs.
void runUndone(std::function<void()>& undone) {
  std::function<void()> u = std::exchange(undone, nullptr);
  if (u) u();
}

// Gives a body an error without throwing: when even copying the error fails (no memory), a
// short text that needs no allocation stands in for it.
void failWith(Result<void>& result, const Error& err) noexcept {
  try {
    result = base::fail(err);
  } catch (...) {
    result = base::fail(Error(base::ErrKind::other, std::string("write aborted")));
  }
}

}  // namespace

void file::writeGroup(std::span<shared* const> group) noexcept {
  // The transaction cannot go on: it is rolled back when w goes, and every body that had not
  // failed on its own (written or not yet run) is undone and gets the error. The undos run
  // here, under the write lock; one that throws does not keep the others from running.
  auto abandon = [&](const Error& err) noexcept {
    for (shared* s : group) {
      if (!s->result) continue;
      try {
        runUndone(s->undone);
      } catch (...) {
        // The body fails with err all the same.
      }
      failWith(s->result, err);
    }
  };
  // What ends the write by an exception (a body's undo that throws, memory running out while
  // the group is written) fails the whole group; declared outside the try so that the write
  // lock is still held while the group is abandoned.
  std::optional<Writer> w;
  auto threw = [&](const char* what) noexcept {
    try {
      abandon(body_threw(what));
    } catch (...) {
      abandon(Error(base::ErrKind::other, std::string("write aborted")));
    }
  };
  try {
    auto begun = begin();
    if (!begun) {
      // Nothing ran, so there is nothing to undo.
      for (shared* s : group) failWith(s->result, begun.error());
      return;
    }
    w.emplace(std::move(*begun));
    Tx& tx = w->tx();
    for (shared* s : group) {
      if (auto sp = tx.exec("SAVEPOINT shared_write"); !sp) {
        return abandon(sp.error().wrap("store: " + path_ + ": savepoint"));
      }
      Result<void> r = run_body(s->body, tx);
      if (r) {
        if (auto rel = tx.exec("RELEASE shared_write"); !rel) {
          return abandon(rel.error().wrap("store: " + path_ + ": release"));
        }
        continue;
      }
      runUndone(s->undone);
      noteWrite(*this, r);
      s->result = std::move(r);
      // A failed statement may have ended the whole transaction (SQLite does so on some
      // errors): the savepoint is then gone, and with it the work of the bodies before.
      auto back = tx.exec("ROLLBACK TO shared_write");
      if (!back) return abandon(back.error().wrap("store: " + path_ + ": rollback to savepoint"));
      if (auto rel = tx.exec("RELEASE shared_write"); !rel) {
        return abandon(rel.error().wrap("store: " + path_ + ": release"));
      }
    }
    if (auto c = w->commit(); !c) abandon(c.error());
  } catch (const std::exception& e) {
    threw(e.what());
  } catch (...) {
    threw("unknown exception");
  }
}

Result<std::string> file::meta(std::string_view key) {
  auto v = db_->query("SELECT value FROM meta WHERE key = ?", key).one<std::string>();
  if (v) return v;
  if (v.error().is(base::ErrKind::no_rows)) return std::string();
  return base::fail(v.error().wrap("store: " + path_ + ": meta " + std::string(key)));
}

Result<std::int64_t> file::metaInt(std::string_view key) {
  auto text = meta(key);
  if (!text) return base::fail(text.error());
  if (text->empty()) return 0;
  std::int64_t n = 0;
  if (!base::parse_int(*text, &n)) {
    return base::fail(Error(base::ErrKind::invalid, "store: " + path_ + ": meta " +
                                                        std::string(key) + " = " +
                                                        base::quote(*text) + ": parsing " +
                                                        base::quote(*text) + ": invalid syntax"));
  }
  return n;
}

Result<void> file::migrate() { return migrate(migrations(kind_)); }

Result<void> file::migrate(std::span<const Migration> steps) {
  if (steps.empty()) {
    return base::fail("store: " + path_ + ": no schema for kind " + base::quote(kind_));
  }
  auto made =
      db_->script("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  if (!made) return base::fail(made.error().wrap("store: " + path_ + ": meta"));

  auto current = metaInt("schema_version");
  if (!current) return base::fail(current.error());
  const int last = steps.back().version;
  if (*current > last) {
    return base::fail("store: " + path_ + ": schema " + std::to_string(*current) +
                      " is newer than this binary knows (" + std::to_string(last) +
                      "); upgrade kestrane");
  }
  auto purpose = meta("purpose");
  if (!purpose) return base::fail(purpose.error());
  if (*current >= 1 && *purpose != kind_) {
    return base::fail("store: " + path_ + ": holds " + base::quote(*purpose) + ", expected " +
                      base::quote(kind_));
  }

  std::int64_t version = *current;
  for (const Migration& step : steps) {
    if (step.version <= version) continue;
    const bool first = version == 0;
    auto r = write([&](Tx& tx) -> Result<void> {
      const std::string schema = "schema " + std::to_string(step.version);
      auto ran = tx.script(step.sql);
      if (!ran) return base::fail(storeErr(path_, ran.error().wrap(schema)));
      auto set = tx.exec(
          "INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', ?), ('purpose', ?)",
          std::to_string(step.version), kind_);
      if (!set) return base::fail(storeErr(path_, set.error().wrap(schema + ": meta")));
      if (first) {
        auto created = tx.exec(
            "INSERT OR IGNORE INTO meta(key, value) "
            "VALUES ('created', strftime('%Y-%m-%dT%H:%M:%SZ','now'))");
        if (!created) {
          return base::fail(storeErr(path_, created.error().wrap(schema + ": meta")));
        }
      }
      return base::ok();
    });
    if (!r) return r;
    version = step.version;
  }
  return base::ok();
}

Result<std::shared_ptr<file>> openFile(const std::string& path, std::string_view kind) {
  return openFile(path, kind, migrations(kind));
}

Result<std::shared_ptr<file>> openFile(const std::string& path, std::string_view kind,
                                       std::span<const Migration> steps) {
  // SQLite would create the file 0644 (less the mask) and its "-wal" and "-shm" after it with
  // the same mode; made here first with 0600, all three stay the owner's alone.
  // A file (or companion) an earlier build left readable to others becomes the owner's alone
  // too: the mode given to open applies only to a file it creates.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const int create = *suffix == '\0' ? O_CREAT : 0;
    const std::string name = path + suffix;
    if (int fd = ::open(name.c_str(), O_RDWR | create | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
  }
  auto pool = sql::Pool::open(path, optionsFor(kind));
  if (!pool) return base::fail(storeErr(path, pool.error()));
  auto f = std::make_shared<file>(path, std::string(kind), std::move(*pool));
  auto m = f->migrate(steps);
  if (!m) {
    (void)f->close();
    return base::fail(m.error());
  }
  return f;
}

Result<void> remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail("remove " + path + ": " + ec.message());
  }
  return base::ok();
}

}  // namespace kestrane::store
