// A thin RAII layer over SQLite: a connection pool per database file, prepared statements
// cached per connection, variadic binding, typed row reading and IMMEDIATE transactions.
//
// Ownership and threads:
//   * A Pool owns every connection to one file. It is safe to use from several threads: each
//     read leases a connection for the life of its Query and hands it back afterwards. A Pool
//     must outlive every Query and Tx made from it.
//   * A Query, a Row and a Tx belong to one thread at a time and are not copyable.
//   * A Tx holds its connection until commit() or destruction; destruction without a commit
//     rolls back. The Pool does not serialise writers: callers that need one writer per file
//     put their own lock around begin() (the store does).
//   * Leasing waits while max_open connections are out, at most Options::lease_wait; then the
//     call fails with ErrKind::deadline and a message naming the file, so a stuck holder turns
//     into errors instead of a hang of every caller. A thread that starts a pool query inside
//     the callback of another holds two connections; nesting deeper than max_open on one
//     thread runs into that limit, so nested reads belong on a Tx or after the outer loop.
//
// Failures are values. SQLite's failures keep its message text ("UNIQUE constraint failed:
// hosts.name", "database is locked"), a single-row read that finds nothing gives
// ErrKind::no_rows, and any use of a closed pool gives ErrKind::closed.
//
// A read made with a context (pool.query(ctx, sql, args...)) stops when the context ends: the
// connection's progress handler interrupts the statement within a few thousand virtual-machine
// steps, and the read fails with the context's error (ErrKind::canceled or ErrKind::deadline),
// so a long aggregate over a large file ends soon after the request that wanted it went away.
//
// Usage:
//   auto pool = Pool::open("/var/lib/x.db", Options{});
//   if (!pool) return fail(pool.error());
//   Result<int64_t> n = (*pool)->query("SELECT count(*) FROM hosts WHERE archived = ?", 0)
//                           .one<int64_t>();
//   Result<Host> h = (*pool)->query("SELECT id, name, note FROM hosts WHERE id = ?", id)
//                        .one([](const Row& r) { Host h; r.scan(h.id, h.name, h.note); return h;
//                        });
//   Result<void> all = (*pool)->query("SELECT id FROM hosts").each([&](const Row& r) {
//     ids.push_back(r.get<int64_t>(0));
//   });
//   auto tx = (*pool)->begin();                      // BEGIN IMMEDIATE
//   auto ins = tx->exec("INSERT INTO hosts(name) VALUES (?)", name);  // Result<Exec>
//   if (ins) id = ins->last_id;
//   tx->commit();
//
// Arguments bind by type: integers and bool as INTEGER, floating point as REAL, texts as TEXT,
// Bytes and std::span<const uint8_t> as BLOB, nullptr / std::nullopt as NULL, std::optional<T>
// as T or NULL, a Value as its alternative, and an Args list (std::vector<Value>) as one
// parameter per element, so a dynamically built clause can bring its own arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kestrane::platform::sqlite {

using base::Error;
using base::Result;

using Bytes = std::vector<std::uint8_t>;
// A dynamically typed SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;
// Arguments gathered at run time; binds as one parameter per element.
using Args = std::vector<Value>;

// The storage class of a column value in the current row.
enum class Type { integer, real, text, blob, null };

// How a pool opens and keeps its connections.
struct Options {
  int max_open = 4;  // connections open at once; a read beyond that waits for one to return
  int max_idle = 4;  // connections kept open while unused
  // An unused connection older than this is closed at the pool's next use; zero keeps them.
  std::chrono::seconds idle_timeout{0};
  int cache_kib = 16384;        // page cache per connection (PRAGMA cache_size = -cache_kib)
  int busy_timeout_ms = 10000;  // how long a statement waits for another connection's lock
  // How long a call waits for a connection while max_open are leased before it fails.
  std::chrono::milliseconds lease_wait{30000};
  // The write-ahead log and its index ("-shm") stay after the last connection closes (the log
  // emptied): a file opened again on a full disk can then be read, where making a new index
  // would need room it does not have. (The index is never opened and closed by hand: closing
  // any descriptor of it drops every lock this process holds on it.)
  bool keep_wal = false;
};

// What a statement that changes rows reports.
struct Exec {
  std::int64_t changes = 0;  // rows changed by this statement
  std::int64_t last_id = 0;  // the connection's last inserted row id
};

class Connection;  // one SQLite connection and its statement cache (internal)
class Pool;

namespace detail {
struct Stmt;  // a prepared statement borrowed from a connection's cache (internal)
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The current row of a running query. Valid only inside the callback it is handed to; texts
// read as std::string_view point into SQLite's buffer and end with the row.
class Row {
 public:
  int columns() const;
  Type type(int i) const;
  bool is_null(int i) const { return type(i) == Type::null; }
  std::int64_t int64(int i) const;
  double real(int i) const;
  std::string_view text_view(int i) const;
  std::string text(int i) const { return std::string(text_view(i)); }
  Bytes blob(int i) const;
  Value value(int i) const;

  // Column i as T: integers, bool, floating point, std::string, std::string_view, Bytes,
  // Value, or std::optional of one of them (empty when the column is NULL). NULL reads as 0
  // or the empty text where T is not optional.
  template <class T>
  T get(int i) const {
    if constexpr (detail::is_optional<T>::value) {
      if (is_null(i)) return std::nullopt;
      return get<typename T::value_type>(i);
    } else if constexpr (std::is_same_v<T, bool>) {
      return int64(i) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(int64(i));
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(real(i));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text(i);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      return text_view(i);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return blob(i);
    } else if constexpr (std::is_same_v<T, Value>) {
      return value(i);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }

  // Reads columns 0, 1, 2, … into the given destinations, in order.
  template <class... T>
  void scan(T&... out) const {
    int i = 0;
    ((out = get<std::remove_cvref_t<T>>(i++)), ...);
  }

 private:
  friend class Query;
  explicit Row(void* stmt) : stmt_(stmt) {}
  void* stmt_;  // sqlite3_stmt
};

// A connection borrowed from a pool; hands it back when destroyed. Internal to the layer but
// visible because Query and Tx hold one.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  Connection* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn);
  void reset();
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// One prepared and bound statement, run by one of its terminal operations (each, one, all,
// exec). A failure met while preparing or binding is kept and reported by that operation.
class Query {
 public:
  Query(Query&&) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  ~Query();

  // Calls fn(row) for every row; fn returns void or Result<void> (a failure ends the loop and
  // is returned).
  template <class F>
  Result<void> each(F&& fn) {
    for (;;) {
      auto more = step();
      if (!more) return base::fail(more.error());
      if (!*more) return base::ok();
      Row row(current());
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
        fn(row);
      } else {
        auto r = fn(row);
        if (!r) return base::fail(r.error());
      }
    }
  }

  // The first row turned into a value by fn (which returns T or Result<T>); ErrKind::no_rows
  // when there is none.
  template <class F>
  auto one(F&& fn) {
    using R = std::invoke_result_t<F&, const Row&>;
    using T = typename result_value<R>::type;
    Result<T> out = base::fail(no_rows());
    auto more = step();
    if (!more) return Result<T>(base::fail(more.error()));
    if (!*more) return out;
    Row row(current());
    if constexpr (result_value<R>::is_result) {
      out = fn(row);
    } else {
      out = Result<T>(fn(row));
    }
    finish();
    return out;
  }

  // The first column of the first row as T; ErrKind::no_rows when there is no row.
  template <class T>
  Result<T> one() {
    return one([](const Row& r) { return r.get<T>(0); });
  }

  // Every row turned into a value by fn (which returns T or Result<T>).
  template <class F>
  auto all(F&& fn) {
    using R = std::invoke_result_t<F&, const Row&>;
    using T = typename result_value<R>::type;
    std::vector<T> out;
    Result<void> r = each([&](const Row& row) -> Result<void> {
      if constexpr (result_value<R>::is_result) {
        auto v = fn(row);
        if (!v) return base::fail(v.error());
        out.push_back(std::move(*v));
      } else {
        out.push_back(fn(row));
      }
      return base::ok();
    });
    if (!r) return Result<std::vector<T>>(base::fail(r.error()));
    return Result<std::vector<T>>(std::move(out));
  }

  // The first column of every row as T.
  template <class T>
  Result<std::vector<T>> all() {
    return all([](const Row& r) { return r.get<T>(0); });
  }

  // Runs the statement to its end (rows, if any, are skipped).
  Result<Exec> exec();

  // Binding, used by query(); values bind in order starting at parameter 1.
  template <class... A>
  void bind_all(const A&... args) {
    (bind_value(args), ...);
  }

 private:
  friend class Pool;
  friend class Tx;
  template <class R>
  struct result_value {
    using type = R;
    static constexpr bool is_result = false;
  };
  template <class T>
  struct result_value<Result<T>> {
    using type = T;
    static constexpr bool is_result = true;
  };

  Query(Lease lease, Connection* conn, std::string_view sql);
  // Ties the statement to ctx: it fails with ctx's error once ctx ends, before or during a
  // step. Only for a query that owns its connection's lease (a pool read).
  void watch(const base::Context& ctx);
  static Error no_rows();
  Result<bool> step();  // true when a row is ready; checks the argument count first
  void* current() const;
  void finish();

  void bind_null();
  void bind_int(std::int64_t v);
  void bind_real(double v);
  void bind_text(std::string_view v);
  void bind_blob(std::span<const std::uint8_t> v);

  template <class T>
  void bind_value(const T& v) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      bind_null();
    } else if constexpr (detail::is_optional<T>::value) {
      if (v) {
        bind_value(*v);
      } else {
        bind_null();
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      bind_int(v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      bind_int(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind_real(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Value>) {
      std::visit([this](const auto& x) { bind_value(x); }, v);
    } else if constexpr (std::is_same_v<T, Args>) {
      for (const Value& x : v) bind_value(x);
    } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
      bind_blob(std::span<const std::uint8_t>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bind_text(std::string_view(v));
    } else {
      static_assert(sizeof(T) == 0, "unsupported argument type");
    }
  }

  Lease lease_;  // declared before stmt_ so the statement returns to the cache first
  Connection* conn_ = nullptr;
  std::unique_ptr<detail::Stmt> stmt_;
  // The context the connection's progress handler reads; on the heap so that its address
  // stays put when the Query moves.
  std::unique_ptr<base::Context> watch_;
  Error err_{base::ErrKind::none, ""};
  int next_param_ = 1;  // the parameter the next bound value goes to
  bool checked_ = false;
  bool done_ = false;
};

// The statement operations shared by a Pool (each call leases a connection) and a Tx (every
// call runs on the transaction's connection).
template <class Derived>
class Statements {
 public:
  // A prepared statement with its arguments bound; run it with each / one / all / exec.
  template <class... A>
  Query query(std::string_view sql, const A&... args) {
    Query q = static_cast<Derived*>(this)->prepare(sql);
    q.bind_all(args...);
    return q;
  }
  // Runs one statement that returns no rows of interest.
  template <class... A>
  Result<Exec> exec(std::string_view sql, const A&... args) {
    return query(sql, args...).exec();
  }
};

// A transaction begun IMMEDIATE on a leased connection. Rolled back when destroyed without a
// successful commit().
class Tx : public Statements<Tx> {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  // Runs a script of one or more statements without arguments.
  Result<void> script(std::string_view sql);
  // Commits; on failure the transaction is still open and is rolled back by rollback() or
  // destruction.
  Result<void> commit();
  // Rolls back (no-op once committed or rolled back).
  void rollback();
  bool active() const { return active_; }

  Query prepare(std::string_view sql);

 private:
  friend class Pool;
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool active_ = true;
};

// Every connection to one database file.
class Pool : public Statements<Pool> {
 public:
  // Opens the pool and one first connection with the settings applied, so that a file that
  // cannot be opened fails here. The file is created when it does not exist.
  static Result<std::unique_ptr<Pool>> open(std::string path, Options options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  using Statements<Pool>::query;
  // A read that stops when ctx ends (see the top of this file); otherwise as query().
  template <class... A>
  Query query(const base::Context& ctx, std::string_view sql, const A&... args) {
    Query q = prepare(sql);
    q.watch(ctx);
    q.bind_all(args...);
    return q;
  }

  // Runs a script of one or more statements without arguments on a leased connection.
  Result<void> script(std::string_view sql);
  // Leases a connection and runs BEGIN IMMEDIATE on it.
  Result<Tx> begin();
  // Closes idle connections now and the leased ones when they come back; later calls fail
  // with ErrKind::closed. Idempotent.
  Result<void> close();
  bool closed() const;
  // Closes connections idle for longer than the idle timeout (also done on every lease).
  void sweep_idle();

  struct Stats {
    int open = 0;  // connections open, leased or idle
    int idle = 0;  // connections waiting in the pool
    // Statements prepared on the pool (not in a transaction) since it opened: what a read
    // costs in round trips, for readers that must not cost one per row they show.
    std::uint64_t statements = 0;
  };
  Stats stats() const;
  const std::string& path() const { return path_; }

  Query prepare(std::string_view sql);

 private:
  friend class Lease;
  Pool(std::string path, Options options);
  Result<std::unique_ptr<Connection>> connect();
  Result<Lease> acquire();
  void release(std::unique_ptr<Connection> conn);
  void sweep_locked(std::vector<std::unique_ptr<Connection>>& doomed);

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  const std::string path_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable returned_;  // signalled when a connection comes back or one closes
  // Guarded by mu_:
  std::vector<Idle> idle_;  // most recently returned last
  int open_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> statements_{0};
};

// The error of a closed pool (ErrKind::closed).
Error closed_error();

}  // namespace kestrane::platform::sqlite
