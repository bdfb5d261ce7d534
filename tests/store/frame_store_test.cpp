#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store/frame/store.hpp"
#include "store/frame_fixture.hpp"

namespace kestrane::store {
namespace {

using base::ErrKind;
using base::Result;
using testing::StateDirTest;
using testing::tinySteps;

class StoreTest : public StateDirTest {
 protected:
  std::unique_ptr<Store> open() {
    auto s = support::open_store(dir_, tinySteps);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  unsigned mode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 0777;
  }
  void touch(const std::string& rel, const std::string& content = "x") {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(path(rel)) << content;
  }
};

TEST_F(StoreTest, FilesLeftReadableByOthersBecomeTheOwnersAlone) {
  // A state directory from an earlier build that left its files 0644: opening it is enough.
  ::umask(022);
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Close());
  }
  const char* files[] = {"kestrane.db", "history.db", "rollups.db"};
  for (const char* f : files) {
    ASSERT_EQ(::chmod(path(f).c_str(), 0644), 0) << f;
    // Companions a crash left behind are opened with their file, and changed with it.
    touch(std::string(f) + "-wal", "");
    ASSERT_EQ(::chmod(path(std::string(f) + "-wal").c_str(), 0644), 0) << f;
  }
  auto s = open();
  ASSERT_TRUE(s);
  for (const char* f : files) {
    EXPECT_EQ(mode(f), 0600u) << f;
    EXPECT_EQ(mode(std::string(f) + "-wal"), 0600u) << f;
  }
  ASSERT_TRUE(s->Close());
}

TEST_F(StoreTest, FreshDirectoryIsCreatedAndMigrated) {
  ::umask(022);
  auto s = open();
  ASSERT_TRUE(s);
  // Hashes and digests live here: the owner's alone whatever the mask, with every SQLite
  // file and its companions.
  EXPECT_EQ(mode(""), 0700u);
  EXPECT_EQ(mode("results"), 0700u);
  EXPECT_EQ(mode("metrics"), 0700u);
  for (const char* f :
       {"kestrane.db", "kestrane.db-wal", "kestrane.db-shm", "history.db", "rollups.db"}) {
    EXPECT_EQ(mode(f), 0600u) << f;
  }
  struct Want {
    file& f;
    const char* kind;
  };
  for (const Want& w : {Want{s->main(), "kestrane"}, Want{s->history(), "history"},
                        Want{s->rollups(), "rollups"}}) {
    EXPECT_EQ(*w.f.meta("purpose"), w.kind);
    EXPECT_EQ(*w.f.metaInt("schema_version"), 2);
    EXPECT_EQ(w.f.meta("created")->size(), 20u);
  }
  ASSERT_TRUE(s->main().db().exec("UPDATE meta SET value = 'then' WHERE key = 'created'"));
  ASSERT_TRUE(s->Close());
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->main().meta("created"), "then");
}

TEST_F(StoreTest, FailedOpenClosesWhatItOpened) {
  ASSERT_TRUE(open());
  // A history file copied over the main file.
  std::filesystem::copy_file(path("history.db"), path("kestrane.db"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(path("kestrane.db-wal"));
  std::filesystem::remove(path("kestrane.db-shm"));
  auto s = support::open_store(dir_, tinySteps);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "store: " + path("kestrane.db") + ": holds \"history\", expected \"kestrane\"");

  // A broken month file fails the open after the long-lived files were opened; they are
  // closed again (their WAL files are checkpointed and emptied when the last connection
  // closes; they stay, empty, so that the file can be read again on a full disk).
  std::filesystem::remove(path("kestrane.db"));
  touch("results/3/2026-01.db", "this is not a database, just text of some length .........");
  s = support::open_store(dir_, tinySteps);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("results/3/2026-01.db"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(path("history.db-wal")), 0u);
}

TEST_F(StoreTest, LegacyResultsMoveIntoHostZero) {
  touch("results/2025-01.db");
  touch("results/2025-01.db-wal");
  touch("results/2025-02.db");  // no companions
  touch("results/notes.txt");
  // The empty "files" are not databases; the move must still have happened before the open
  // of month files, which then fails on them: give them real content instead.
  for (const char* f : {"results/2025-01.db", "results/2025-02.db"}) {
    std::filesystem::remove(path(f));
    auto p = platform::sqlite::Pool::open(path(f));
    ASSERT_TRUE(p);
  }
  std::filesystem::remove(path("results/2025-01.db-shm"));
  std::filesystem::remove(path("results/2025-02.db-wal"));
  std::filesystem::remove(path("results/2025-02.db-shm"));
  touch("results/2025-01.db-wal", "");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(mode("results/0"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(path("results/0/2025-01.db")));
  EXPECT_TRUE(std::filesystem::exists(path("results/0/2025-02.db")));
  EXPECT_FALSE(std::filesystem::exists(path("results/2025-01.db")));
  EXPECT_FALSE(std::filesystem::exists(path("results/2025-01.db-wal")));
  EXPECT_TRUE(std::filesystem::exists(path("results/notes.txt")));
  // The moved files were migrated as month files.
  auto m = s->month(0, "2025-01", "results", false);
  ASSERT_TRUE(m);
  ASSERT_TRUE(*m);
  EXPECT_EQ(*(*m)->meta("purpose"), "results");
}

TEST_F(StoreTest, LegacyMoveInterruptedAfterTheLogIsFinished) {
  // A crash after the log was moved and before the file was: the next start moves the file
  // to its log instead of leaving the log behind.
  std::filesystem::create_directories(dir_ / "results/0");
  ASSERT_TRUE(platform::sqlite::Pool::open(path("results/2025-03.db")));
  touch("results/0/2025-03.db-wal", "");
  std::filesystem::remove(path("results/2025-03.db-wal"));
  std::filesystem::remove(path("results/2025-03.db-shm"));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::filesystem::exists(path("results/0/2025-03.db")));
  EXPECT_FALSE(std::filesystem::exists(path("results/2025-03.db")));
}

TEST_F(StoreTest, LegacyMoveNeverOverwrites) {
  for (const char* f : {"results/2025-01.db", "results/0/2025-01.db"}) {
    std::filesystem::create_directories((dir_ / f).parent_path());
    ASSERT_TRUE(platform::sqlite::Pool::open(path(f)));
  }
  auto s = support::open_store(dir_, tinySteps);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("store: rename ", 0), 0u) << s.error().message();
  EXPECT_TRUE(std::filesystem::exists(path("results/2025-01.db")));
}

TEST_F(StoreTest, SizesListsDatabaseFilesOnly) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->month(4, "2026-03", "results", true));
  ASSERT_TRUE(s->month(4, "2026-03", "metrics", true));
  auto sizes = s->Sizes();
  ASSERT_TRUE(sizes);
  std::vector<std::string> names;
  for (const auto& [name, size] : *sizes) {
    names.push_back(name);
    EXPECT_GT(size, 0) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"history.db", "kestrane.db", "metrics/4/2026-03.db",
                                             "results/4/2026-03.db", "rollups.db"}));
}

TEST_F(StoreTest, CallsAfterCloseFailCleanly) {
  auto s = open();
  ASSERT_TRUE(s);
  auto held = s->month(1, "2026-01", "results", true);
  ASSERT_TRUE(held);
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());  // idempotent
  EXPECT_TRUE(s->closed());
  auto w = s->main().write([](Tx&) -> Result<void> { return base::ok(); });
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrKind::closed));
  auto q = s->history().db().query("SELECT 1").one<int>();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(ErrKind::closed));
  auto m = s->month(1, "2026-01", "results", true);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrKind::closed));
  // A month file a caller still held is closed with the store.
  auto r = (*held)->db().query("SELECT 1").one<int>();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::closed));
}

TEST(MonthKey, UtcYearAndMonth) {
  EXPECT_EQ(monthKey(base::from_unix(0)), "1970-01");
  EXPECT_EQ(monthKey(base::from_unix(1740787199)), "2025-02");  // 2025-02-28T23:59:59Z
  EXPECT_EQ(monthKey(base::from_unix(1740787200)), "2025-03");
}

}  // namespace
}  // namespace kestrane::store
