#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "platform/sqlite/vfs.hpp"

namespace kestrane::platform::sqlite {

namespace {

// Statements differing only in their text are distinct entries; a connection keeps at most
// this many, so that generated texts (IN lists of varying length) cannot grow it without end.
constexpr std::size_t kMaxCachedStatements = 256;

Error db_error(sqlite3* db) {
  if (db == nullptr) return Error::msg("out of memory");
  // A file that could not grow (the log, its index) is reported by SQLite as an I/O error;
  // when the cause was a full disk or quota it is said in the same words as SQLITE_FULL, so
  // that callers recognise one text for "no room".
  const int sys = sqlite3_system_errno(db);
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR && (sys == ENOSPC || sys == EDQUOT)) {
    return Error::msg(sqlite3_errstr(SQLITE_FULL));
  }
  return Error::msg(sqlite3_errmsg(db));
}

bool only_space(const char* p) {
  for (; *p != '\0'; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

}  // namespace

Error closed_error() { return Error(base::ErrKind::closed, "sql: database is closed"); }

// ---------------------------------------------------------------------------------------
// Connection

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  // A statement for sql: the cached one when it is free, else a new one (cached when there is
  // room, otherwise finalized after use). Nested use of one text on one connection is fine.
  // The second member is the cache entry, or null for a statement to finalize after use.
  Result<std::pair<sqlite3_stmt*, CachedStmt*>> prepare(std::string_view sql) {
    std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end() && !it->second.in_use) {
      it->second.in_use = true;
      return std::pair{it->second.stmt, &it->second};
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return base::fail(db_error(db_));
    }
    if (stmt == nullptr) return base::fail("sql: empty statement");
    if (tail != nullptr && tail < sql.data() + sql.size()) {
      std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
      if (!only_space(rest.c_str())) {
        sqlite3_finalize(stmt);
        return base::fail("sql: more than one statement; run scripts with script()");
      }
    }
    if (it == cache_.end() && cache_.size() < kMaxCachedStatements) {
      // Map nodes do not move, so the entry's address stays valid while it is cached.
      auto [pos, added] = cache_.emplace(std::move(key), CachedStmt{stmt, true});
      return std::pair{stmt, &pos->second};
    }
    return std::pair{stmt, static_cast<CachedStmt*>(nullptr)};
  }

  // Hands a statement back: reset for the next use, or finalized when it was not cached.
  static void give_back(sqlite3_stmt* stmt, CachedStmt* entry) {
    if (entry == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    entry->in_use = false;
  }

  Result<void> script(std::string_view sql) {
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      Error e = Error::msg(msg != nullptr ? msg : sqlite3_errstr(rc));
      sqlite3_free(msg);
      return base::fail(std::move(e));
    }
    return base::ok();
  }

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, CachedStmt> cache_;
};

namespace detail {
struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  CachedStmt* entry = nullptr;
  ~Stmt() {
    if (stmt != nullptr) Connection::give_back(stmt, entry);
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Row

namespace {
sqlite3_stmt* as_stmt(void* p) { return static_cast<sqlite3_stmt*>(p); }
}  // namespace

int Row::columns() const { return sqlite3_column_count(as_stmt(stmt_)); }

Type Row::type(int i) const {
  switch (sqlite3_column_type(as_stmt(stmt_), i)) {
    case SQLITE_INTEGER:
      return Type::integer;
    case SQLITE_FLOAT:
      return Type::real;
    case SQLITE_TEXT:
      return Type::text;
    case SQLITE_BLOB:
      return Type::blob;
    default:
      return Type::null;
  }
}

std::int64_t Row::int64(int i) const { return sqlite3_column_int64(as_stmt(stmt_), i); }
double Row::real(int i) const { return sqlite3_column_double(as_stmt(stmt_), i); }

std::string_view Row::text_view(int i) const {
  const unsigned char* p = sqlite3_column_text(as_stmt(stmt_), i);
  if (p == nullptr) return {};
  int n = sqlite3_column_bytes(as_stmt(stmt_), i);
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

Bytes Row::blob(int i) const {
  const void* p = sqlite3_column_blob(as_stmt(stmt_), i);
  if (p == nullptr) return {};
  int n = sqlite3_column_bytes(as_stmt(stmt_), i);
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b, b + n);
}

Value Row::value(int i) const {
  switch (type(i)) {
    case Type::integer:
      return int64(i);
    case Type::real:
      return real(i);
    case Type::text:
      return text(i);
    case Type::blob:
      return blob(i);
    case Type::null:
      break;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Lease

Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
Lease::Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}
Lease::~Lease() { reset(); }

void Lease::reset() {
  if (conn_ && pool_ != nullptr) pool_->release(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Query

Query::Query(Lease lease, Connection* conn, std::string_view sql)
    : lease_(std::move(lease)), conn_(conn) {
  if (conn_ == nullptr) return;
  auto prepared = conn_->prepare(sql);
  if (!prepared) {
    err_ = prepared.error();
    return;
  }
  stmt_ = std::make_unique<detail::Stmt>();
  stmt_->stmt = prepared->first;
  stmt_->entry = prepared->second;
}

Query::Query(Query&& o) noexcept
    : lease_(std::move(o.lease_)),
      conn_(o.conn_),
      stmt_(std::move(o.stmt_)),
      watch_(std::move(o.watch_)),
      err_(std::move(o.err_)),
      next_param_(o.next_param_),
      checked_(o.checked_),
      done_(o.done_) {
  o.conn_ = nullptr;
}

Query::~Query() {
  // The connection goes back to the pool: it must not keep calling into a context it no
  // longer serves.
  if (watch_ && conn_ != nullptr) sqlite3_progress_handler(conn_->db(), 0, nullptr, nullptr);
}

namespace {
// How many virtual-machine steps run between two looks at the context: a look costs a clock
// read, a step a few nanoseconds, so a look every 4096 steps is free and still answers within
// well under a millisecond.
constexpr int kWatchSteps = 4096;

int context_ended(void* ctx) { return static_cast<const base::Context*>(ctx)->done() ? 1 : 0; }
}  // namespace

void Query::watch(const base::Context& ctx) {
  if (!stmt_ || conn_ == nullptr || !lease_) return;
  watch_ = std::make_unique<base::Context>(ctx);
  sqlite3_progress_handler(conn_->db(), kWatchSteps, context_ended, watch_.get());
}

Error Query::no_rows() { return Error(base::ErrKind::no_rows, "sql: no rows in result set"); }

void* Query::current() const { return stmt_->stmt; }

void Query::finish() {
  done_ = true;
  if (stmt_) sqlite3_reset(stmt_->stmt);
}

Result<bool> Query::step() {
  if (!err_.is(base::ErrKind::none)) return base::fail(err_);
  if (done_ || !stmt_) return false;
  if (watch_ && watch_->done()) {
    done_ = true;
    err_ = watch_->err();
    sqlite3_reset(stmt_->stmt);
    return base::fail(err_);
  }
  sqlite3_stmt* s = stmt_->stmt;
  if (!checked_) {
    // A missing or extra argument is a caller's fault that SQLite would otherwise read as
    // NULL, so the count is checked before the first step.
    int want = sqlite3_bind_parameter_count(s);
    if (want != next_param_ - 1) {
      err_ = Error::msg("sql: expected " + std::to_string(want) + " arguments, got " +
                        std::to_string(next_param_ - 1));
      return base::fail(err_);
    }
    checked_ = true;
  }
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt from the progress handler is the context's end, reported as such.
  err_ = rc == SQLITE_INTERRUPT && watch_ && watch_->done() ? watch_->err() : db_error(conn_->db());
  sqlite3_reset(s);
  return base::fail(err_);
}

Result<Exec> Query::exec() {
  for (;;) {
    auto more = step();
    if (!more) return base::fail(more.error());
    if (!*more) break;
  }
  Exec e;
  e.changes = sqlite3_changes64(conn_->db());
  e.last_id = sqlite3_last_insert_rowid(conn_->db());
  return e;
}

namespace {
// Records a bind failure (an index beyond the statement's parameters is reported by the
// argument count check instead).
void note_bind(int rc, int idx, sqlite3_stmt* s, Connection* conn, Error& err) {
  if (rc == SQLITE_OK || !err.is(base::ErrKind::none)) return;
  if (rc == SQLITE_RANGE) {
    err = Error::msg("sql: expected " + std::to_string(sqlite3_bind_parameter_count(s)) +
                     " arguments, got at least " + std::to_string(idx));
    return;
  }
  err = db_error(conn->db());
}
}  // namespace

void Query::bind_null() {
  if (!stmt_) return;
  int idx = next_param_++;
  note_bind(sqlite3_bind_null(stmt_->stmt, idx), idx, stmt_->stmt, conn_, err_);
}

void Query::bind_int(std::int64_t v) {
  if (!stmt_) return;
  int idx = next_param_++;
  note_bind(sqlite3_bind_int64(stmt_->stmt, idx, v), idx, stmt_->stmt, conn_, err_);
}

void Query::bind_real(double v) {
  if (!stmt_) return;
  int idx = next_param_++;
  note_bind(sqlite3_bind_double(stmt_->stmt, idx, v), idx, stmt_->stmt, conn_, err_);
}

void Query::bind_text(std::string_view v) {
  if (!stmt_) return;
  int idx = next_param_++;
  note_bind(
      sqlite3_bind_text64(stmt_->stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), idx,
      stmt_->stmt, conn_, err_);
}

void Query::bind_blob(std::span<const std::uint8_t> v) {
  if (!stmt_) return;
  int idx = next_param_++;
  // A null data pointer would bind NULL; an empty blob must stay a zero-length BLOB.
  static const std::uint8_t empty = 0;
  const void* p = v.empty() ? &empty : v.data();
  note_bind(sqlite3_bind_blob64(stmt_->stmt, idx, p, v.size(), SQLITE_TRANSIENT), idx, stmt_->stmt,
            conn_, err_);
}

// ---------------------------------------------------------------------------------------
// Tx

Tx::~Tx() { rollback(); }

Query Tx::prepare(std::string_view sql) {
  if (!active_ || !lease_) {
    Query q(Lease{}, nullptr, sql);
    q.err_ = Error::msg("sql: transaction has already been committed or rolled back");
    return q;
  }
  return Query(Lease{}, lease_.get(), sql);
}

Result<void> Tx::script(std::string_view sql) {
  if (!active_ || !lease_) {
    return base::fail("sql: transaction has already been committed or rolled back");
  }
  return lease_.get()->script(sql);
}

Result<void> Tx::commit() {
  if (!active_ || !lease_) {
    return base::fail("sql: transaction has already been committed or rolled back");
  }
  auto r = lease_.get()->script("COMMIT");
  if (!r) return r;
  active_ = false;
  lease_ = Lease{};
  return base::ok();
}

void Tx::rollback() {
  if (!active_ || !lease_) return;
  active_ = false;
  Connection* c = lease_.get();
  // A failed statement may already have ended the transaction; ROLLBACK then has nothing to do.
  if (c->in_transaction()) (void)c->script("ROLLBACK");
  lease_ = Lease{};
}

// ---------------------------------------------------------------------------------------
// Pool

Result<std::unique_ptr<Pool>> Pool::open(std::string path, Options options) {
  if (options.max_open < 1) options.max_open = 1;
  if (options.max_idle < 0) options.max_idle = 0;
  std::unique_ptr<Pool> pool(new Pool(std::move(path), options));
  auto first = pool->connect();
  if (!first) return base::fail(first.error());
  {
    std::lock_guard lock(pool->mu_);
    pool->open_ = 1;
  }
  pool->release(std::move(*first));
  return pool;
}

Pool::Pool(std::string path, Options options) : path_(std::move(path)), options_(options) {}

Pool::~Pool() { (void)close(); }  // closing a pool cannot fail

Result<std::unique_ptr<Connection>> Pool::connect() {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs_name());
  if (rc != SQLITE_OK) {
    Error e = db_error(db);
    sqlite3_close_v2(db);
    return base::fail(std::move(e));
  }
  auto conn = std::make_unique<Connection>(db);
  std::string settings = "PRAGMA busy_timeout = " + std::to_string(options_.busy_timeout_ms) +
                         "; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                         " PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;"
                         " PRAGMA cache_size = -" +
                         std::to_string(options_.cache_kib) + ";";
  if (options_.keep_wal) {
    int keep = 1;
    (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    // Emptied at the last close and after each restart of the log, so that it stays small.
    settings += " PRAGMA journal_size_limit = 67108864;";
  }
  auto r = conn->script(settings);
  if (!r) return base::fail(r.error());
  return conn;
}

void Pool::sweep_locked(std::vector<std::unique_ptr<Connection>>& doomed) {
  if (options_.idle_timeout.count() <= 0) return;
  auto limit = std::chrono::steady_clock::now() - options_.idle_timeout;
  std::erase_if(idle_, [&](Idle& i) {
    if (i.since > limit) return false;
    doomed.push_back(std::move(i.conn));
    --open_;
    return true;
  });
}

void Pool::sweep_idle() {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mu_);
    sweep_locked(doomed);
  }
  if (!doomed.empty()) returned_.notify_all();
}

Result<Lease> Pool::acquire() {
  std::vector<std::unique_ptr<Connection>> doomed;  // closed outside the lock
  std::unique_lock lock(mu_);
  sweep_locked(doomed);
  bool waited = false;
  std::chrono::steady_clock::time_point until;
  for (;;) {
    if (closed_) return base::fail(closed_error());
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < options_.max_open) break;
    if (!waited) {
      waited = true;
      until = std::chrono::steady_clock::now() + options_.lease_wait;
    }
    if (returned_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_open && !closed_) {
      return base::fail(
          Error(base::ErrKind::deadline, "sql: " + path_ + ": no free connection after " +
                                             base::duration_text(options_.lease_wait) + " (" +
                                             std::to_string(options_.max_open) + " in use)"));
    }
  }
  ++open_;
  lock.unlock();
  auto conn = connect();
  if (!conn) {
    lock.lock();
    --open_;
    lock.unlock();
    returned_.notify_one();
    return base::fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::release(std::unique_ptr<Connection> conn) {
  // A connection must never go back to the pool with a transaction left open on it: one whose
  // ROLLBACK failed (its outcome is read back below) is closed instead.
  if (conn->in_transaction()) (void)conn->script("ROLLBACK");
  // Nor one that SQLite opened read-only (the file's permissions denied writing then): kept,
  // it would refuse every write after the permissions are mended, until a restart. The next
  // connection opens the file as it is now.
  const bool spoiled = conn->in_transaction() || sqlite3_db_readonly(conn->db(), "main") == 1;
  std::unique_ptr<Connection> doomed;
  {
    std::lock_guard lock(mu_);
    if (spoiled || closed_ || static_cast<int>(idle_.size()) >= options_.max_idle) {
      doomed = std::move(conn);
      --open_;
    } else {
      idle_.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
    }
  }
  returned_.notify_one();
}

Result<void> Pool::close() {
  std::vector<Idle> doomed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ok();
    closed_ = true;
    doomed.swap(idle_);
    open_ -= static_cast<int>(doomed.size());
  }
  returned_.notify_all();
  return base::ok();
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), statements_.load(std::memory_order_relaxed)};
}

Query Pool::prepare(std::string_view sql) {
  statements_.fetch_add(1, std::memory_order_relaxed);
  auto lease = acquire();
  if (!lease) {
    Query q(Lease{}, nullptr, sql);
    q.err_ = lease.error();
    return q;
  }
  Connection* c = lease->get();
  return Query(std::move(*lease), c, sql);
}

Result<void> Pool::script(std::string_view sql) {
  auto lease = acquire();
  if (!lease) return base::fail(lease.error());
  return lease->get()->script(sql);
}

Result<Tx> Pool::begin() {
  auto lease = acquire();
  if (!lease) return base::fail(lease.error());
  auto r = lease->get()->script("BEGIN IMMEDIATE");
  if (!r) return base::fail(r.error());
  return Tx(std::move(*lease));
}

}  // namespace kestrane::platform::sqlite
