// The write-ahead log's index ("-shm") on real file systems: on a full disk with 1 KiB blocks a
// connection gets a "disk I/O error" instead of the process dying of SIGBUS, the index is
// allocated whole once mapped, and nothing changes for normal use (connections opened and
// closed beside others that hold locks, another process beside them).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestrane::platform::sqlite;
namespace fs = std::filesystem;

// Bytes of the file that have blocks behind them (read without opening it: closing a
// descriptor of an index drops this process's locks on it).
std::int64_t shmAllocated(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}
std::int64_t shmSize(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool refusedForSpace(const std::string& msg) { return msg.find("disk") != std::string::npos; }

class SmallBlocksIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.ok()) GTEST_SKIP() << "no 1 KiB-block file system for the test: " << disk_.why();
    db_ = disk_.path() / "t.db";
  }
  kestrane::support::SmallDisk disk_{64};
  fs::path db_;
};

// A start after a crash: the index is made anew on a disk with a few blocks left, fewer than
// a whole index needs but enough for the byte SQLite writes at the end of each page. Each try
// runs in a child process, so that a SIGBUS shows as a failed test rather than ending them.
TEST_F(SmallBlocksIndex, AFullDiskRefusesTheIndexWithAnErrorInsteadOfASigbus) {
  {
    auto p = Pool::open(db_.string());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->script("CREATE TABLE t (x BLOB); INSERT INTO t VALUES (randomblob(100));"));
  }  // the last close removes the log and its index
  ASSERT_FALSE(fs::exists(db_.string() + "-shm"));
  for (int leave : {0, 4, 8, 9, 10, 12, 16, 20, 24, 28, 40}) {
    SCOPED_TRACE("blocks left: " + std::to_string(leave));
    disk_.fill(leave);
    EXPECT_EXIT(
        {
          auto p = Pool::open(db_.string());
          if (!p) {
            std::fprintf(stderr, "open: %s\n", p.error().message().c_str());
            ::_exit(refusedForSpace(p.error().message()) ? 0 : 3);
          }
          auto n = (*p)->query("SELECT count(*) FROM t").one<std::int64_t>();
          if (!n) {
            std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
            ::_exit(refusedForSpace(n.error().message()) ? 0 : 3);
          }
          auto w = (*p)->exec("INSERT INTO t VALUES (randomblob(10))");
          if (!w) std::fprintf(stderr, "write: %s\n", w.error().message().c_str());
          ::_exit(w || refusedForSpace(w.error().message()) ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    disk_.makeRoom();
    fs::remove(db_.string() + "-shm");  // each try makes the index anew, as a first start does
  }
  auto p = Pool::open(db_.string());
  ASSERT_TRUE(p) << p.error().message();
  auto ok = (*p)->query("PRAGMA integrity_check").one<std::string>();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "ok");
}

// Whatever SQLite maps has its blocks, the first region and the next one the log grows into:
// a store through the map never needs a block later.
TEST_F(SmallBlocksIndex, AMappedIndexIsAllocatedWhole) {
  Options o;
  o.max_open = 1;
  auto p = Pool::open(db_.string(), o);
  ASSERT_TRUE(p) << p.error().message();
  Pool& pool = **p;
  ASSERT_TRUE(pool.script("CREATE TABLE t (x BLOB)"));
  const fs::path shm = db_.string() + "-shm";
  EXPECT_EQ(shmSize(shm), 32768);
  EXPECT_GE(shmAllocated(shm), shmSize(shm));
  // The first region indexes 4,062 frames; one transaction of more pages grows into the next.
  auto tx = pool.begin();
  ASSERT_TRUE(tx) << tx.error().message();
  for (int i = 0; i < 4300; ++i) {
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (randomblob(3000))"));
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_GE(shmSize(shm), 65536);
  EXPECT_GE(shmAllocated(shm), shmSize(shm));
  auto n = pool.query("SELECT count(*) FROM t").one<std::int64_t>();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4300);
}

// Normal use is unchanged: on tmpfs, connections of several pools open, read, write and close
// beside each other while one holds a read; another process then sees this process's locks
// still held (its checkpoint cannot finish past the reader), and no descriptor of the index
// is left once the last connection is gone.
class IndexNormalUse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.ok()) GTEST_SKIP() << "no tmpfs for the test: " << disk_.why();
    db_ = tmp_.path() / "tmpfs" / "t.db";
  }
  // Descriptors of this process open on path.
  int descriptorsOf(const fs::path& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(e.path(), ec2) == path) ++n;
    }
    return n;
  }
  kestrane::support::TempDir tmp_{"index"};
  kestrane::support::SmallTmpfs disk_{tmp_.path() / "tmpfs", 64};
  fs::path db_;
};

TEST_F(IndexNormalUse, ConnectionsComeAndGoBesideAHeldReadAndAnotherProcess) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  auto held = Pool::open(db_.string());
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE((*held)->script("CREATE TABLE t (id INTEGER PRIMARY KEY, x BLOB)"));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE((*held)->exec("INSERT INTO t(x) VALUES (randomblob(2000))"));
  }
  int seen = 0;
  auto read = (*held)->query("SELECT id FROM t ORDER BY id").each([&](const Row& r) {
    if (++seen > 1) return;
    EXPECT_EQ(r.get<std::int64_t>(0), 1);
    // Meanwhile other connections of this process come and go, several at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          auto p = Pool::open(db_.string());
          if (!p) {
            ++failures;
            continue;
          }
          if (!(*p)->exec("INSERT INTO t(x) VALUES (randomblob(1000))")) ++failures;
          if (!(*p)->query("SELECT count(*) FROM t").one<std::int64_t>()) ++failures;
          if (round % 5 == t) (void)(*p)->close();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Another process writes and tries to empty the log: the read held here must stop it
    // (its result's first column is 1, "busy"). A lock lost with a closed descriptor would let
    // it through, or let it take the index as the first user and make it anew.
    const std::string cmd = "sqlite3 -cmd '.timeout 200' '" + db_.string() +
                            "' \"INSERT INTO t(x) VALUES (x'00'); PRAGMA "
                            "wal_checkpoint(TRUNCATE);\" 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    EXPECT_EQ(out.substr(0, 2), "1|") << out;
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(seen, 200) << "the held read saw its snapshot to the end";
  auto n = (*held)->query("SELECT count(*) FROM t").one<std::int64_t>();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 200 + 4 * 20 + 1);
  auto ok = (*held)->query("PRAGMA integrity_check").one<std::string>();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "ok");
  const fs::path shm = db_.string() + "-shm";
  EXPECT_GE(descriptorsOf(shm), 1);
  held->reset();
  EXPECT_EQ(descriptorsOf(shm), 0) << "no descriptor of the index outlives its last connection";
}

}  // namespace
