/*
 * Runs the store's database file against real SQLite files in a temporary directory: opening and
 * migrating, reading the meta table, and writing through write and writeShared. A typical test
 * opens the file through the fixture, acts on it, then reads rows back through db() to see what
 * was committed. The two group tests also control timing: they hold the writer from begin(), poll
 * writersWaiting and sharedWaiting until the bodies have queued, and then release it so that the
 * queue is written as one group.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/frame/errors.hpp"
#include "store/frame/file.hpp"
#include "store/frame_fixture.hpp"

namespace kestrane::store {
namespace {

using base::ErrKind;
using base::Result;
using testing::StateDirTest;

// The base class only names a directory that does not exist yet, so open creates it before opening
// the file. The path is the same on each call, which means a second open within a test reopens the
// first one's file.
class FileTest : public StateDirTest {
 protected:
  // A failed open is reported but does not stop the test; it returns null, so callers assert on
  // the pointer before using it.
  std::shared_ptr<file> open(std::span<const Migration> steps, std::string_view kind = "kestrane") {
    std::filesystem::create_directories(dir_);
    auto f = openFile(path("f.db"), kind, steps);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : nullptr;
  }
  // Gives "?" when the read fails, which keeps a failure distinct from the empty text of an absent
  // key.
  std::string meta(file& f, const char* key) {
    auto v = f.meta(key);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : "?";
  }
};

// The tables are created without IF NOT EXISTS, so running a step again on a file that already has
// its table is an error and cannot pass unnoticed. Step 2 also inserts a row, which lets tests
// count how often it took effect.
const std::vector<Migration> kThree = {
    {1, "CREATE TABLE a (id INTEGER PRIMARY KEY);"},
    {2, "CREATE TABLE b (id INTEGER PRIMARY KEY); INSERT INTO b VALUES (1);"},
    {3, "CREATE TABLE c (id INTEGER PRIMARY KEY);"},
};

TEST_F(FileTest, MigrationOutcomes) {
  std::filesystem::create_directories(dir_);
  const std::string p = path("f.db");
  // Each case prepares the file with raw statements, then opens it with kThree.
  struct Case {
    const char* name;
    const char* before;  // run on a fresh file first ("" for none)
    const char* kind;
    std::string error;  // "" for success
    std::string version_after;
    // False where the prepared file already records a version. Such a file gets no creation time,
    // so "created" is expected to be absent and its text to have length 0.
    bool version_before_zero = true;
  };
  const Case cases[] = {
      {"new file", "", "kestrane", "", "3"},
      {"meta without schema_version counts as new",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES ('purpose', 'history');",
       "kestrane", "", "3"},
      {"resumes from the recorded version",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE a (id INTEGER PRIMARY KEY);"
       "INSERT INTO meta VALUES ('schema_version', '1'), ('purpose', 'kestrane');",
       "kestrane", "", "3", false},
      {"newer file refused",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES ('schema_version', '7'), ('purpose', 'kestrane');",
       "kestrane",
       "store: " + p + ": schema 7 is newer than this binary knows (3); upgrade kestrane", "7"},
      {"wrong purpose refused",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES ('schema_version', '3'), ('purpose', 'history');",
       "kestrane", "store: " + p + ": holds \"history\", expected \"kestrane\"", "3"},
      {"bad version text",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES ('schema_version', 'x1');",
       "kestrane", "store: " + p + ": meta schema_version = \"x1\": ", "x1"},
  };
  for (const Case& c : cases) {
    // Each case starts without a file, so nothing carries over from the case before.
    std::filesystem::remove(p);
    {
      // This pool lives only in the inner block, so the raw statements are done and the test's own
      // handle is gone before openFile runs.
      auto pool = platform::sqlite::Pool::open(p);
      ASSERT_TRUE(pool);
      if (*c.before) {
        ASSERT_TRUE((*pool)->script(c.before)) << c.name;
      }
    }
    auto f = openFile(p, c.kind, kThree);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().message();
      EXPECT_EQ(meta(**f, "schema_version"), c.version_after) << c.name;
      EXPECT_EQ(meta(**f, "purpose"), c.kind) << c.name;
      // Only a file migrated from version 0 gets its creation time (2026-01-02T03:04:05Z).
      EXPECT_EQ(meta(**f, "created").size(), c.version_before_zero ? 20u : 0u) << c.name;
    } else {
      ASSERT_FALSE(f) << c.name;
      // Compared only up to the length of the expected text, which lets the bad version case stop
      // after ": " and leave the wording of the parse error open.
      EXPECT_EQ(f.error().message().substr(0, c.error.size()), c.error) << c.name;
      // The refused file is left as it was.
      auto pool = platform::sqlite::Pool::open(p);
      ASSERT_TRUE(pool);
      auto v =
          (*pool)->query("SELECT value FROM meta WHERE key = 'schema_version'").one<std::string>();
      ASSERT_TRUE(v) << c.name;
      EXPECT_EQ(*v, c.version_after) << c.name;
    }
  }
}

TEST_F(FileTest, UnknownKindHasNoSchema) {
  std::filesystem::create_directories(dir_);
  // With an empty step list the open fails and does not leave the caller with a file at version 0.
  auto f = openFile(path("f.db"), "bogus", std::span<const Migration>{});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "store: " + path("f.db") + ": no schema for kind \"bogus\"");
}

TEST_F(FileTest, ReopenKeepsCreatedAndRunsNothing) {
  auto f = open(kThree);
  ASSERT_TRUE(f);
  // An old, recognisable time replaces the real one. Two opens within the same second would write
  // equal times, so without this a rewritten "created" could go unseen.
  ASSERT_TRUE(f->db().exec("UPDATE meta SET value = '2000-01-01T00:00:00Z' WHERE key = 'created'"));
  f.reset();
  auto again = open(kThree);
  ASSERT_TRUE(again);
  EXPECT_EQ(meta(*again, "created"), "2000-01-01T00:00:00Z");
  // Step 2's insert did not run a second time.
  EXPECT_EQ(*again->db().query("SELECT count(*) FROM b").one<int>(), 1);
}

TEST_F(FileTest, FailingStepLeavesThePreviousVersionAndResumes) {
  // Step 2 breaks at its second statement, after its CREATE TABLE has succeeded. That makes the
  // half-done step the thing to be rolled back, while step 1 stays in place.
  const std::vector<Migration> broken = {
      kThree[0],
      {2, "CREATE TABLE b (id INTEGER PRIMARY KEY); INSERT INTO nowhere VALUES (1);"},
  };
  std::filesystem::create_directories(dir_);
  auto f = openFile(path("f.db"), "kestrane", broken);
  ASSERT_FALSE(f);
  // Finding the text at position 0 makes this a prefix check, so whatever SQLite adds after "no
  // such table" does not matter.
  EXPECT_EQ(f.error().message().rfind("store: " + path("f.db") + ": schema 2: no such table", 0),
            0u)
      << f.error().message();

  auto fixed = open(kThree);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(meta(*fixed, "schema_version"), "3");
  // Table b of the failed attempt was rolled back with it, so step 2 could run again.
  EXPECT_EQ(*fixed->db().query("SELECT count(*) FROM b").one<int>(), 1);
}

TEST_F(FileTest, MetaReads) {
  auto f = open(kThree);
  ASSERT_TRUE(f);
  // An absent key is not an error: it reads as empty text, and as 0 through metaInt.
  EXPECT_EQ(meta(*f, "absent"), "");
  auto n = f->metaInt("absent");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  ASSERT_TRUE(f->db().exec("INSERT INTO meta VALUES ('rolled_1m', '1')"));
  EXPECT_EQ(*f->metaInt("rolled_1m"), 1);
}

TEST_F(FileTest, WriteCommitsOrReturnsTheBodyErrorUnchanged) {
  auto f = open(testing::tinySteps(""));
  ASSERT_TRUE(f);
  // The body's value comes back through write. The table is empty, so the first row gets id 1, and
  // that is what the caller sees.
  auto added = f->write([](Tx& tx) -> Result<std::int64_t> {
    auto r = tx.exec("INSERT INTO t(name) VALUES ('kept')");
    if (!r) return base::fail(r.error());
    return r->last_id;
  });
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1);

  // The first insert succeeds and the second hits the UNIQUE name. Returning the error must take
  // "dropped" away as well. The message is exactly what mapErr built, with no "store: <path>" in
  // front.
  auto conflict = f->write([](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t(name) VALUES ('dropped')"));
    auto dup = tx.exec("INSERT INTO t(name) VALUES ('kept')");
    if (!dup) return base::fail(mapErr("thing kept", dup.error()));
    return base::ok();
  });
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is(ErrKind::conflict));
  EXPECT_EQ(conflict.error().message(), "thing kept: conflict");

  // No statement fails here; the returned error alone is enough to roll the insert back.
  auto sentinel = f->write([](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t(name) VALUES ('dropped too')"));
    return base::fail(base::Error::Conflict());
  });
  ASSERT_FALSE(sentinel);
  EXPECT_EQ(sentinel.error().message(), "conflict");

  // An exception does not leave write. It rolls back like an error and comes back as one, with the
  // exception's text in the message.
  auto threw = f->write([](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t(name) VALUES ('thrown away')"));
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(threw);
  EXPECT_NE(threw.error().message().find("boom"), std::string::npos);

  auto names = f->db().query("SELECT name FROM t ORDER BY id").all<std::string>();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"kept"});
  // The lock was released on every path: a later write goes through.
  EXPECT_TRUE(f->write([](Tx& tx) -> Result<void> {
    auto r = tx.exec("INSERT INTO t(name) VALUES ('later')");
    if (!r) return base::fail(r.error());
    return base::ok();
  }));
}

TEST_F(FileTest, NestedWriteIsRefusedNotDeadlocked) {
  auto f = open(testing::tinySteps(""));
  ASSERT_TRUE(f);
  auto r = f->write([&](Tx&) -> Result<void> {
    // The outer write still holds the writer, so an inner call that waited for it would hang the
    // test. It has to return an error at once, and that error does not spoil the outer write,
    // which succeeds.
    auto inner = f->write([](Tx&) -> Result<void> { return base::ok(); });
    EXPECT_FALSE(inner);
    return base::ok();
  });
  EXPECT_TRUE(r);
}

TEST_F(FileTest, ConcurrentWritersAreSerialised) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "writeShared" : "write");
    std::filesystem::remove_all(dir_);
    auto f = open(testing::tinySteps(""));
    ASSERT_TRUE(f);
    // The note column is text, so the counter is kept as a string, cast to an integer for reading
    // and turned back into text for writing.
    ASSERT_TRUE(f->db().exec("INSERT INTO t(id, name, note) VALUES (1, 'counter', '0')"));
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> inside{0}, overlap{0};
    {
      // Leaving the block joins the threads, so the overlap count and the row are read after the
      // last write. With 8 threads of 40 writes each the counter must end at 320; a lost update
      // leaves it lower.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          for (int j = 0; j < kEach; ++j) {
            auto body = [&](Tx& tx) -> Result<void> {
              // fetch_add returns the value before the addition, so anything but 0 means another
              // body was running at that moment.
              if (inside.fetch_add(1) != 0) ++overlap;
              // A read-modify-write that loses updates unless writers run one at a time.
              auto v = tx.query("SELECT CAST(note AS INTEGER) FROM t WHERE id = 1").one<int>();
              if (!v) return base::fail(v.error());
              auto u = tx.exec("UPDATE t SET note = ? WHERE id = 1", std::to_string(*v + 1));
              inside.fetch_sub(1);
              if (!u) return base::fail(u.error());
              return base::ok();
            };
            auto r = shared ? f->writeShared(body) : f->write(body);
            EXPECT_TRUE(r) << r.error().message();
          }
        });
      }
    }
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(meta(*f, "purpose"), "kestrane");
    auto n = f->db().query("SELECT note FROM t WHERE id = 1").one<std::string>();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, std::to_string(kThreads * kEach));
  }
}

// Bodies that queue while the file is being written share the next transaction; each one that
// fails (an error it returns, a failed statement, an exception) loses its own rows and is
// undone, the others are committed.
TEST_F(FileTest, SharedWriteKeepsEachBodyApart) {
  auto f = open(testing::tinySteps(""));
  ASSERT_TRUE(f);
  auto insert = [](Tx& tx, const char* name) {
    EXPECT_TRUE(tx.exec("INSERT INTO t(name) VALUES (?)", std::string(name)));
  };
  // Builds a body that inserts one name. It holds a reference to insert, which therefore has to
  // outlive the bodies that use it.
  auto adds = [&](const char* name) {
    return [&insert, name](Tx& tx) -> Result<void> {
      insert(tx, name);
      return base::ok();
    };
  };
  struct Case {
    const char* name;
    std::function<Result<void>(Tx&)> body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"kept a", adds("a"), true},
      {"returns an error",
       [&](Tx& tx) -> Result<void> {
         insert(tx, "lost 1");
         return base::fail(base::Error::Conflict());
       },
       false},
      {"failed statement",
       [&](Tx& tx) -> Result<void> {
         insert(tx, "lost 2");
         // The name "first" is already in the table by then, written by the body that was queued
         // ahead of this group, so the UNIQUE constraint refuses it.
         auto dup = tx.exec("INSERT INTO t(name) VALUES ('first')");
         if (!dup) return base::fail(dup.error());
         return base::ok();
       },
       false},
      {"throws",
       [&](Tx& tx) -> Result<void> {
         insert(tx, "lost 3");
         throw std::runtime_error("boom");
       },
       false},
      {"kept b", adds("b"), true},
  };

  // The write lock is held, so the first body's leader waits in begin(), and the rest queue
  // behind it; they are written together once the lock is let go.
  std::optional<Result<file::Writer>> held(f->begin());
  ASSERT_TRUE(*held);
  std::jthread first([&] { EXPECT_TRUE(f->writeShared(adds("first"))); });
  while (!f->writersWaiting()) std::this_thread::yield();
  // Sized once and never grown, because atomics cannot be moved. Each thread touches only its own
  // index of undone and results, so neither needs a lock.
  std::vector<std::atomic<int>> undone(cases.size());
  std::vector<Result<void>> results(cases.size(), base::ok());
  {
    // The threads join when this block ends, so the lock has to be released inside it; otherwise
    // the join would wait for writers that can never start. The wait is for cases.size() queued
    // bodies, which leaves out the one already waiting for the lock.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back(
          [&, i] { results[i] = f->writeShared(cases[i].body, [&, i] { ++undone[i]; }); });
    }
    while (f->sharedWaiting() < cases.size()) std::this_thread::yield();
    held.reset();  // lets the lock go, writing nothing
  }
  first.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(bool(results[i]), cases[i].ok);
    // The undo callback runs exactly once for a body that failed and not at all for one that was
    // committed.
    EXPECT_EQ(undone[i].load(), cases[i].ok ? 0 : 1);
  }
  // Sorted by name because the threads may queue in a different order on each run, so the ids are
  // not predictable.
  auto names = f->db().query("SELECT name FROM t ORDER BY name").all<std::string>();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "first"}));
}

// Whatever ends a group's write (an undo that throws, a failed commit), every body of the group
// is answered with an error and undone, and the next shared write leads and goes through.
TEST_F(FileTest, SharedWriteAnswersTheGroupWhenItsWriteThrows) {
  // t as usual, and a child whose parent is checked only at commit.
  const std::vector<Migration> steps = {
      {1,
       "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
       "CREATE TABLE child (id INTEGER PRIMARY KEY,"
       " parent INTEGER REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED);"},
  };
  auto adds = [](std::string name) {
    return [name](Tx& tx) -> Result<void> {
      auto r = tx.exec("INSERT INTO t(name) VALUES (?)", name);
      if (!r) return base::fail(r.error());
      return base::ok();
    };
  };
  struct Case {
    const char* name;
    std::function<Result<void>(Tx&)> body;  // of the body whose undo throws
    std::function<void()> undone;
    const char* error;  // what the other bodies of the group get
  };
  // The three ways a group's write can end badly. A standard exception from an undo supplies its
  // own text, a thrown int has none and becomes "unknown exception", and when the commit has
  // already failed, its error is the one reported and not the exception from the undo.
  const std::vector<Case> cases = {
      {"a failing body's undo throws",
       [](Tx&) -> Result<void> { return base::fail(base::Error::Conflict()); },
       [] { throw std::bad_alloc(); }, ": write: std::bad_alloc"},
      {"a throwing body's undo throws something else",
       [](Tx&) -> Result<void> { throw std::runtime_error("boom"); }, [] { throw 7; },
       ": write: unknown exception"},
      {"the commit fails and an undo throws",
       [](Tx& tx) -> Result<void> {
         // The foreign key is deferred, so this insert succeeds although t has no row 999. The
         // violation appears only when the group commits, after the other bodies have also run.
         auto r = tx.exec("INSERT INTO child(parent) VALUES (999)");
         if (!r) return base::fail(r.error());
         return base::ok();
       },
       [] { throw std::bad_alloc(); }, ": commit: FOREIGN KEY constraint failed"},
  };
  constexpr std::size_t kOthers = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    auto f = open(steps);
    ASSERT_TRUE(f);

    // As above: the lock is held while the group queues, so it is written as one.
    std::optional<Result<file::Writer>> held(f->begin());
    ASSERT_TRUE(*held);
    std::jthread first([&] { EXPECT_TRUE(f->writeShared(adds("first"))); });
    while (!f->writersWaiting()) std::this_thread::yield();
    // Slots 0 to 2 belong to the ordinary bodies and slot 3, at index kOthers, to the one whose
    // undo throws. Only the ordinary ones count their undos.
    std::vector<Result<void>> results(kOthers + 1, base::ok());
    std::vector<std::atomic<int>> undone(kOthers);
    {
      std::vector<std::jthread> threads;
      threads.emplace_back([&] { results[kOthers] = f->writeShared(c.body, c.undone); });
      for (std::size_t i = 0; i < kOthers; ++i) {
        // The index is captured by value because the loop changes it while the thread may not have
        // started yet.
        threads.emplace_back([&, i] {
          results[i] = f->writeShared(adds("other " + std::to_string(i)), [&, i] { ++undone[i]; });
        });
      }
      while (f->sharedWaiting() < kOthers + 1) std::this_thread::yield();
      held.reset();
    }
    first.join();

    for (std::size_t i = 0; i < results.size(); ++i) {
      // The ordinary bodies do nothing wrong themselves, but their rows go with the group's
      // transaction, so success would be a false answer.
      ASSERT_FALSE(results[i]) << i;
      if (i < kOthers) {
        EXPECT_EQ(results[i].error().message(), "store: " + path("f.db") + c.error);
        EXPECT_EQ(undone[i].load(), 1) << i;
      }
    }
    // The lead was handed on: a later shared write goes through, and only it and the first
    // body's rows are there.
    EXPECT_EQ(f->sharedWaiting(), 0u);
    auto later = f->writeShared(adds("later"));
    EXPECT_TRUE(later) << later.error().message();
    auto names = f->db().query("SELECT name FROM t ORDER BY name").all<std::string>();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"first", "later"}));
    // The row with the missing parent went with the failed commit too.
    EXPECT_EQ(*f->db().query("SELECT count(*) FROM child").one<int>(), 0);
  }
}

TEST_F(FileTest, ClosedFileFailsWithClosed) {
  auto f = open(testing::tinySteps(""));
  ASSERT_TRUE(f);
  // Closing leaves the object usable: later calls return errors of kind closed. The write fails at
  // its begin step, as the message prefix shows.
  ASSERT_TRUE(f->close());
  auto w = f->write([](Tx&) -> Result<void> { return base::ok(); });
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrKind::closed));
  EXPECT_EQ(w.error().message().rfind("store: " + path("f.db") + ": begin: ", 0), 0u);
  auto m = f->meta("purpose");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrKind::closed));
}

// Here even the parent directory is missing, and that still counts as success.
TEST(Remove, MissingPathIsNoError) { EXPECT_TRUE(remove("/nonexistent-kestrane-dir/x.db")); }

}  // namespace
}  // namespace kestrane::store
