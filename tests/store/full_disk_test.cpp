// The store on a disk that is really full: a small file system made for the test (tmpfs with a
// size), filled to the last byte. The store opens there after a clean stop and after a crash,
// reads, keeps what the history file refuses in the reserve taken at the first start, and
// writes it once space returns. On a small ext4 with 1 KiB blocks filled to the last block,
// a start after a crash frees the spare the store keeps for it, and the spare comes back with
// the space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/space.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/history/reserve.hpp"
#include "support/small_disk.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::store::testing {
namespace {

class FullDiskStore : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = tmp_.path() / "small";
    std::filesystem::create_directories(mount_);
    // 48 MiB: the reserve takes 32 MiB at the first start, the files the rest.
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=48m,mode=0700") != 0) {
      GTEST_SKIP() << "no small file system for the test: mount: " << std::strerror(errno);
    }
    mounted_ = true;
    dir_ = mount_ / "state";
  }
  void TearDown() override {
    store_.reset();
    if (mounted_) (void)::umount2(mount_.c_str(), MNT_DETACH);
  }

  void open() {
    auto opened = support::open_store(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // Fills the file system to its last byte with a file of its own.
  void fill() {
    const std::string path = (mount_ / "filler").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(1 << 16, 'x');
    for (std::size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  void makeRoom() { std::filesystem::remove(mount_ / "filler"); }
  std::int64_t rows(const std::string& where) {
    auto n = store_->history().db().query("SELECT COUNT(*) FROM " + where).one<std::int64_t>();
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }

  support::TempDir tmp_{"fulldisk"};
  std::filesystem::path mount_, dir_;
  bool mounted_ = false;
  std::unique_ptr<Store> store_;
};

TEST_F(FullDiskStore, OpensReadsAndKeepsWhatIsOwedUntilSpaceReturns) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "after a clean stop");
    open();
    auto before = OpenIncident(*store_, 1, base::from_unix(1000), "", "", "", "");
    ASSERT_TRUE(before) << before.error().message();
    if (crash) {
      store_.reset();  // no close
    } else {
      ASSERT_TRUE(store_->Close());
      store_.reset();
    }
    fill();
    open();  // on the full disk
    EXPECT_TRUE(IncidentByID(*store_, Global(), before->ID)) << "the file is read";
    std::vector<std::int64_t> owed;
    for (int i = 0; i < 200; ++i) {
      auto inc = OpenIncident(*store_, 100 + i, base::from_unix(2000 + i), "", "", "", "");
      ASSERT_TRUE(inc) << i << ": " << inc.error().message();
      owed.push_back(inc->ID);
      Alert a;
      a.TS = base::from_unix(2000 + i);
      a.Incident = inc->ID;
      a.Kind = "open";
      auto alert = AddAlert(*store_, a);
      ASSERT_TRUE(alert) << alert.error().message();
    }
    EXPECT_EQ(HistoryDropped(*store_), 0);
    EXPECT_FALSE(SettleHistory(*store_) && !HistoryOwes(*store_)) << "the disk is full";
    // Stopped (or crashed) while full, started again while full: nothing is lost.
    store_.reset();
    open();
    EXPECT_TRUE(HistoryOwes(*store_));
    EXPECT_TRUE(IncidentByID(*store_, Global(), owed.back()));

    makeRoom();
    auto left = SettleHistory(*store_);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, 0u);
    EXPECT_EQ(rows("incidents WHERE target >= 100"), 200);
    EXPECT_EQ(rows("alerts"), 200);
    ASSERT_TRUE(store_->Close());
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
}

// The service keeps what the full disk refuses and is killed; a command (as `token init` at the
// first start) opened the same state directory beside it, at its start, before the disk filled
// or while rows were owed. A start on the still-full disk reads every kept row back as it
// stood, and once space returns each is written once.
TEST_F(FullDiskStore, KeptRowsOutliveAKillWhateverACommandBesideDid) {
  enum class Command { heldAtStart, beforeFull, whileOwed };
  const struct {
    const char* name;
    Command when;
  } cases[] = {{"a command held the state directory as the service started", Command::heldAtStart},
               {"a command ran before the disk filled", Command::beforeFull},
               {"a command ran while rows were owed", Command::whileOwed}};
  constexpr int kRows = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The service, killed at the end: nothing is closed, synced or settled.
      ::close(ids[0]);
      std::unique_ptr<Store> command;
      const auto openCommand = [&] {
        auto other = support::open_store(dir_);
        if (!other) ::_exit(3);
        command = std::move(*other);
      };
      if (c.when == Command::heldAtStart) openCommand();
      auto service = support::open_store(dir_);
      if (!service) ::_exit(2);
      Store& s = **service;
      if (c.when != Command::whileOwed) {
        if (command) (void)command->Close();
        command.reset();
        if (c.when == Command::beforeFull) {
          openCommand();
          (void)command->Close();
          command.reset();
        }
      }
      fill();
      for (int i = 0; i < kRows; ++i) {
        if (c.when == Command::whileOwed && i == kRows / 2) openCommand();
        auto inc = OpenIncident(s, 100 + i, base::from_unix(2000 + i), "", "", "", "");
        if (!inc) ::_exit(4);
        Alert a;
        a.TS = base::from_unix(2000 + i);
        a.Incident = inc->ID;
        a.Kind = "open";
        auto alert = AddAlert(s, a);
        if (!alert) ::_exit(5);
        if (i % 2 == 0 && !UpdateAlert(s, *alert, "sent", 1, "")) ::_exit(6);
        if (i % 3 == 0 && !ResolveIncident(s, inc->ID, base::from_unix(3000 + i))) ::_exit(7);
        const std::int64_t row[2] = {inc->ID, *alert};
        if (::write(ids[1], row, sizeof row) != sizeof row) ::_exit(8);
      }
      if (command) (void)command->Close();
      if (HistoryDropped(s) != 0) ::_exit(9);
      ::raise(SIGKILL);
      ::_exit(10);
    }
    ::close(ids[1]);
    std::vector<std::pair<std::int64_t, std::int64_t>> written;
    for (std::int64_t row[2]; ::read(ids[0], row, sizeof row) == sizeof row;) {
      written.emplace_back(row[0], row[1]);
    }
    ::close(ids[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the service ended otherwise: " << status;
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kRows));

    open();  // on the still-full disk
    EXPECT_TRUE(HistoryOwes(*store_));
    for (int i = 0; i < kRows; ++i) {
      const auto [id, alert] = written[i];
      auto inc = IncidentByID(*store_, Global(), id);
      ASSERT_TRUE(inc) << i << ": " << inc.error().message();
      EXPECT_EQ(inc->Target, 100 + i);
      EXPECT_EQ(inc->open(), i % 3 != 0) << i;
      auto alerts = Alerts(*store_, Global(), id);
      ASSERT_TRUE(alerts) << alerts.error().message();
      ASSERT_EQ(alerts->size(), 1u) << i;
      EXPECT_EQ(alerts->front().ID, alert);
      EXPECT_EQ(alerts->front().Outcome, i % 2 == 0 ? "sent" : "pending") << i;
    }

    makeRoom();
    auto left = SettleHistory(*store_);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, 0u);
    // Written once, even when started again with the journal's last half read once more.
    ASSERT_TRUE(store_->Close());
    store_.reset();
    open();
    (void)SettleHistory(*store_);
    EXPECT_FALSE(HistoryOwes(*store_));
    EXPECT_EQ(rows("incidents WHERE target >= 100"), kRows);
    EXPECT_EQ(rows("incidents WHERE target >= 100 AND resolved != 0"), (kRows + 2) / 3);
    EXPECT_EQ(rows("alerts"), kRows);
    EXPECT_EQ(rows("alerts WHERE outcome = 'sent'"), kRows / 2);
    ASSERT_TRUE(store_->Close());
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
}

// The service started while a command (the first token's, a password's) keeps the reserve
// waits for the command to end, and from then on keeps what the full disk refuses; without
// the wait every row refused before its first write after the command ended was dropped.
TEST_F(FullDiskStore, TheServiceWaitsAtItsStartForACommandKeepingTheReserve) {
  auto command = support::open_store(dir_);
  ASSERT_TRUE(command) << command.error().message();
  ASSERT_TRUE(SettleHistory(**command));  // reads the reserve: the command keeps it
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  base::Logger log([&](std::string_view line) {
    if (line.find("waiting for it to end") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    waiting = true;
    cv.notify_all();
  });
  auto service = support::open_store(dir_, log);
  ASSERT_TRUE(service) << service.error().message();
  fill();
  // Until it keeps the reserve, what the full disk refuses is dropped, and the self check's
  // words say why.
  EXPECT_FALSE(OpenIncident(**service, 99, base::from_unix(1999), "", "", "", ""));
  EXPECT_EQ(HistoryDropped(**service), 1);
  EXPECT_NE(HistoryReserveTrouble(**service).find("kept by another process"), std::string::npos)
      << HistoryReserveTrouble(**service);
  EXPECT_FALSE(KeepHistoryReserve(**service, std::chrono::milliseconds(0)));
  EXPECT_FALSE(KeepHistoryReserve(**service, std::chrono::minutes(10), [] { return true; }))
      << "a stop asked for ends the wait";

  std::atomic<int> kept{-1};
  std::thread start(
      [&] { kept = KeepHistoryReserve(**service, std::chrono::minutes(10)) ? 1 : 0; });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting; });
  }
  EXPECT_EQ(kept.load(), -1) << "the start went on while the command kept the reserve";
  ASSERT_TRUE((*command)->Close());
  command->reset();
  start.join();
  EXPECT_EQ(kept.load(), 1);

  for (int i = 0; i < 20; ++i) {
    auto inc = OpenIncident(**service, 100 + i, base::from_unix(2000 + i), "", "", "", "");
    ASSERT_TRUE(inc) << i << ": " << inc.error().message();
  }
  EXPECT_EQ(HistoryDropped(**service), 1);
  EXPECT_TRUE(HistoryOwes(**service));
  ASSERT_TRUE((*service)->Close());
}

// Bytes with blocks behind them of the spare; -1 when there is none.
std::int64_t spareHeld(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat((dir / kSpareName).c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// The ordinary case: the spare is made at the first open, and nothing else (a close, a start
// again, the store's own counts) removes or counts it.
TEST_F(FullDiskStore, TheSpareIsMadeAtOpenAndKept) {
  open();
  EXPECT_GE(spareHeld(dir_), kSpareBytes);
  struct stat first {};
  ASSERT_EQ(::stat((dir_ / kSpareName).c_str(), &first), 0);
  auto sizes = store_->Sizes();
  ASSERT_TRUE(sizes) << sizes.error().message();
  for (const auto& [name, bytes] : *sizes) EXPECT_EQ(name.find("spare"), std::string::npos);
  ASSERT_TRUE(store_->Close());
  store_.reset();
  open();
  struct stat again {};
  ASSERT_EQ(::stat((dir_ / kSpareName).c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino) << "the spare is kept, not made anew";
  EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(kSpareName) + ".part")));
}

// A crash (a process that writes and ends without closing), the disk filled to its last 1 KiB
// block, a start: each log's index needs its blocks again at the first open, which only the
// spare can give. The store opens, reads, answers writes with
// the full-disk error, and makes the spare again once space returns.
TEST(FullDiskStoreSmallBlocks, StartsAfterACrashOnADiskFullToTheLastBlock) {
  support::SmallDisk disk{64};
  if (!disk.ok()) GTEST_SKIP() << "no 1 KiB-block file system for the test: " << disk.why();
  const std::filesystem::path dir = disk.path() / "state";
  std::int64_t before = 0;
  {
    auto opened = support::open_store(dir);
    ASSERT_TRUE(opened) << opened.error().message();
    auto inc = OpenIncident(**opened, 1, base::from_unix(1000), "", "", "", "");
    ASSERT_TRUE(inc) << inc.error().message();
    before = inc->ID;
    ASSERT_TRUE((*opened)->Close());
  }
  EXPECT_GE(spareHeld(dir), kSpareBytes);
  EXPECT_EXIT(
      {
        auto opened = support::open_store(dir);
        if (!opened) ::_exit(3);
        if (!(*opened)->main().db().exec("CREATE TABLE probe (x BLOB)")) ::_exit(4);
        if (!(*opened)->main().db().exec("INSERT INTO probe VALUES (randomblob(5000))")) {
          ::_exit(5);
        }
        ::_exit(0);  // no close: the logs and their indexes stay as a crash leaves them
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(std::filesystem::exists(dir.string() + "/kestrane.db-wal"));
  // The blocks SQLite frees when it empties an index at the first open are handed back in
  // time only when the file system has committed their release, which a start cannot count
  // on. Without the indexes (SQLite makes them again from the logs) the opening needs their
  // blocks every time.
  for (const char* name : {"kestrane.db-shm", "history.db-shm", "rollups.db-shm"}) {
    std::filesystem::remove(dir / name);
  }
  disk.fill();

  std::mutex mu;
  std::string logged;
  base::Logger log([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.append(line).append("\n");
  });
  auto opened = Open(dir, log);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  {
    std::lock_guard lock(mu);
    EXPECT_NE(logged.find("the disk is full; freed the spare"), std::string::npos) << logged;
  }
  EXPECT_EQ(spareHeld(dir), -1) << "no room to make it again";
  EXPECT_TRUE(IncidentByID(s, Global(), before)) << "the history file is read";
  auto probes = s.main().db().query("SELECT count(*) FROM probe").one<std::int64_t>();
  ASSERT_TRUE(probes) << probes.error().message();
  EXPECT_EQ(*probes, 1) << "the crashed process's commit is kept";
  disk.fill();  // what the opening left of the spare's blocks
  auto refused = s.main().db().exec("INSERT INTO probe VALUES (randomblob(200000))");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isDiskFull(refused.error())) << refused.error().message();
  EXPECT_FALSE(KeepSpare(dir));
  EXPECT_EQ(spareHeld(dir), -1);

  disk.makeRoom();
  EXPECT_TRUE(s.main().db().exec("INSERT INTO probe VALUES (randomblob(200000))"));
  EXPECT_TRUE(KeepSpare(dir));
  EXPECT_GE(spareHeld(dir), kSpareBytes);
  ASSERT_TRUE(s.Close());
}

}  // namespace
}  // namespace kestrane::store::testing
