/*
 * Checks the SQLite pool on real database files in a temporary directory: settings, binding,
 * reading, errors, transactions, connection limits and cancellation. The fixture gives every test
 * a fresh pool with tables t and c, and the tests reach it through exec, script, query and begin.
 * Failures come back as results that test false, so a result is asserted before its value is read.
 * Row ids start at 1 in each test because the tables are new, and several expectations rely on
 * that.
 */
#include "platform/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using namespace kestrane::platform::sqlite;
using kestrane::base::ErrKind;

// The members depend on their order: dir_ is initialised from tmp_, and pool_ comes last so that
// it is destroyed before the directory its files live in.
class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::open((dir_ / "t.db").string());
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
    // Both tables are made in one call, which is why script is used: exec refuses text with more
    // than one statement. Table c exists only to give the foreign key something to break.
    ASSERT_TRUE(pool_->script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, r REAL, b BLOB);"
        "CREATE TABLE c (id INTEGER PRIMARY KEY, t INTEGER REFERENCES t(id));"));
  }
  // Runs after the test body has ended, so a transaction held in a local variable has already gone
  // by the time the pool is dropped.
  void TearDown() override { pool_.reset(); }
  kestrane::support::TempDir tmp_{"sqlite"};
  std::filesystem::path dir_ = tmp_.path();
  std::unique_ptr<Pool> pool_;
};

// Settings are read back from a pooled connection instead of trusting what was sent. They come as
// text, so numbers are compared as strings; a negative cache_size counts KiB, making -16384 a
// cache of 16 MiB.
TEST_F(SqliteTest, ConnectionSettingsAreApplied) {
  struct Case {
    const char* pragma;
    std::string want;
  };
  const Case cases[] = {{"PRAGMA journal_mode", "wal"}, {"PRAGMA busy_timeout", "10000"},
                        {"PRAGMA synchronous", "1"},    {"PRAGMA foreign_keys", "1"},
                        {"PRAGMA temp_store", "2"},     {"PRAGMA cache_size", "-16384"}};
  for (const Case& c : cases) {
    auto v = pool_->query(c.pragma).one([](const Row& r) { return r.text(0); });
    ASSERT_TRUE(v) << c.pragma;
    EXPECT_EQ(*v, c.want) << c.pragma;
  }
}

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  // The 0 and 255 would show a blob cut at a zero byte or treated as text.
  Bytes blob{0, 1, 2, 255};
  // An empty optional binds NULL; it is read back below into an optional and into a plain integer.
  std::optional<std::int64_t> none;
  auto ins =
      pool_->exec("INSERT INTO t(name, n, r, b) VALUES (?, ?, ?, ?)", "alpha", none, 2.5, blob);
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->changes, 1);
  EXPECT_EQ(ins->last_id, 1);

  struct Got {
    std::string name;
    std::optional<std::int64_t> n;
    double r = 0;
    Bytes b;
    // Starts at -1 so that the 0 expected later proves scan wrote it. Column n is selected twice
    // to feed both this field and the optional one.
    std::int64_t n_plain = -1;
  };
  auto got = pool_->query("SELECT name, n, r, b, n FROM t WHERE id = ?", 1).one([](const Row& row) {
    Got g;
    // Destinations are matched to columns by position, so this order must follow the SELECT list.
    row.scan(g.name, g.n, g.r, g.b, g.n_plain);
    return g;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "alpha");
  EXPECT_FALSE(got->n.has_value());
  EXPECT_EQ(got->r, 2.5);
  EXPECT_EQ(got->b, blob);
  EXPECT_EQ(got->n_plain, 0);  // NULL reads as 0 where the destination is not optional

  // An empty blob stays a BLOB, not NULL; a string_view and a Value bind as text.
  ASSERT_TRUE(
      pool_->exec("INSERT INTO t(name, b) VALUES (?, ?)", std::string_view("beta"), Bytes{}));
  auto type = pool_->query("SELECT typeof(b) FROM t WHERE name = ?", Value(std::string("beta")))
                  .one<std::string>();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "blob");
}

TEST_F(SqliteTest, ArgsListExpandsIntoParameters) {
  for (const char* n : {"a", "b", "c", "d"})
    ASSERT_TRUE(pool_->exec("INSERT INTO t(name) VALUES (?)", n));
  // One Args value fills as many placeholders as it has elements: 0 goes to the first ?, then 2
  // and 4 to the two in IN, which picks rows b and d out of ids 1 to 4.
  Args ids{std::int64_t{2}, std::int64_t{4}};
  auto names = pool_->query("SELECT name FROM t WHERE id > ? AND id IN (?, ?) ORDER BY id", 0, ids)
                   .all<std::string>();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "d"}));
}

TEST_F(SqliteTest, FailuresAreValues) {
  ASSERT_TRUE(pool_->exec("INSERT INTO t(id, name) VALUES (1, 'x')"));
  struct Case {
    const char* what;
    kestrane::base::Result<Exec> got;
    std::string has;
  };
  // The statements run while this array is being filled, so the row named 'x' must already exist
  // for the UNIQUE case to fail.
  Case cases[] = {
      {"unique", pool_->exec("INSERT INTO t(name) VALUES ('x')"), "UNIQUE constraint failed"},
      {"foreign key", pool_->exec("INSERT INTO c(t) VALUES (99)"), "FOREIGN KEY constraint failed"},
      {"syntax", pool_->exec("INSERT INTO nowhere VALUES (1)"), "no such table"},
      {"too few args", pool_->exec("INSERT INTO t(name, n) VALUES (?, ?)", "y"),
       "expected 2 arguments, got 1"},
      {"too many args", pool_->exec("INSERT INTO t(name) VALUES (?)", "y", 1),
       "expected 1 arguments"},
      {"two statements", pool_->exec("SELECT 1; SELECT 2"), "more than one statement"},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_NE(c.got.error().message().find(c.has), std::string::npos)
        << c.what << ": " << c.got.error().message();
  }
  // A single-row read that finds nothing is an error of its own kind, which lets callers tell it
  // from a real failure.
  auto none = pool_->query("SELECT name FROM t WHERE id = ?", 42).one<std::string>();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrKind::no_rows));
}

// The rows hold 0 to 4 in order. The callback fails on 2, the third row, so seen stops at 3 and
// the callback's own error becomes the result.
TEST_F(SqliteTest, EachStopsOnCallbackError) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool_->exec("INSERT INTO t(n) VALUES (?)", i));
  int seen = 0;
  auto r = pool_->query("SELECT n FROM t ORDER BY n")
               .each([&](const Row& row) -> kestrane::base::Result<void> {
                 ++seen;
                 if (row.get<int>(0) == 2) return kestrane::base::fail("stop");
                 return kestrane::base::ok();
               });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stop");
  EXPECT_EQ(seen, 3);
}

TEST_F(SqliteTest, NestedQueriesOnOneConnectionUseTheirOwnStatements) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pool_->exec("INSERT INTO t(n) VALUES (?)", i));
  // The transaction keeps both queries on one connection, where a shared prepared statement would
  // have its cursor reset by the inner run.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  int pairs = 0;
  const char* q = "SELECT n FROM t WHERE n >= ? ORDER BY n";
  auto r = tx->query(q, 1).each([&](const Row& outer) {
    auto inner = tx->query(q, outer.get<int>(0)).all<int>();  // same text, while outer runs
    ASSERT_TRUE(inner);
    // With n from 1 to 3, the outer rows 1, 2 and 3 find 3, 2 and 1 inner rows, giving 6 in total.
    pairs += static_cast<int>(inner->size());
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(pairs, 3 + 2 + 1);
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t(name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // a second commit is refused, not run on a pooled connection
  }
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t(name) VALUES ('dropped')"));
  }  // destroyed without commit
  auto names = pool_->query("SELECT name FROM t ORDER BY id").all<std::string>();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"kept"});
  // Every connection came back without an open transaction: a new write can begin at once.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
}

// Eight threads share two connections, so readers have to wait for one; all 8 * 50 = 400 queries
// must still succeed.
TEST_F(SqliteTest, PoolBoundsConnectionsAndKeepsIdleOnes) {
  Options o;
  o.max_open = 2;
  o.max_idle = 1;
  auto p = Pool::open((dir_ / "bounded.db").string(), o);
  ASSERT_TRUE(p);
  Pool& pool = **p;
  ASSERT_TRUE(pool.script("CREATE TABLE x (v INTEGER)"));

  std::vector<std::jthread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto q = pool.query("SELECT count(*) FROM x").one<std::int64_t>();
        if (q) ++ok;
        EXPECT_LE(pool.stats().open, 2);
      }
    });
  }
  // Destroying the jthreads joins them, so the counts below are read after the last query has
  // ended.
  readers.clear();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_LE(pool.stats().idle, 1);
}

TEST_F(SqliteTest, ClosedPoolFailsCleanly) {
  // Must be taken before the pool closes, since begin is refused afterwards.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(pool_->close());
  // The leased connection finishes its work and is closed when it comes back.
  ASSERT_TRUE(tx->exec("INSERT INTO t(name) VALUES ('late')"));
  ASSERT_TRUE(tx->commit());
  auto q = pool_->query("SELECT 1").one<int>();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(ErrKind::closed));
  auto b = pool_->begin();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrKind::closed));
  // The commit above gave the leased connection back, and a closed pool keeps none of them idle.
  EXPECT_EQ(pool_->stats().open, 0);
}

// A count that takes seconds unless something stops it.
constexpr const char* kLongCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
    "SELECT COUNT(*) FROM c";

TEST_F(SqliteTest, ContextReadStopsWhenTheContextEnds) {
  using namespace std::chrono_literals;
  using kestrane::base::Context;
  struct Case {
    const char* name;
    Context ctx;
    ErrKind want;
  };
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  Context midway = Context::background().with_cancel();
  const Case cases[] = {
      {"already cancelled", cancelled, ErrKind::canceled},
      {"cancelled while stepping", midway, ErrKind::canceled},
      {"deadline while stepping", Context::background().with_timeout(50ms), ErrKind::deadline},
  };
  // Started before the loop: the first case returns at once, so the second is already counting
  // when the 50 ms pass. The copy taken here must share its cancel state with the one in cases.
  std::jthread canceller([midway] {
    std::this_thread::sleep_for(50ms);
    midway.cancel();
  });
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto n = pool_->query(c.ctx, kLongCount).one<std::int64_t>();
    ASSERT_FALSE(n) << c.name;
    EXPECT_TRUE(n.error().is(c.want)) << c.name << ": " << n.error().message();
    // The bound shows that the query was interrupted and did not simply finish first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
  // The connection goes back without the handler: a plain read on it runs to its end.
  auto n = pool_
               ->query(
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                   "WHERE x < 100000) SELECT COUNT(*) FROM c")
               .one<std::int64_t>();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 100000);
  // A live context reads like a plain query.
  auto live = pool_->query(Context::background(), "SELECT ?", 7).one<int>();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(*live, 7);
}

// SQLite can create a missing database file but not a missing directory, so the open itself has to
// fail.
TEST_F(SqliteTest, OpenFailureNamesTheCause) {
  auto p = Pool::open((dir_ / "missing-dir" / "x.db").string());
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("unable to open"), std::string::npos) << p.error().message();
}

}  // namespace
