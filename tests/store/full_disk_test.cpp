// The store on a disk that is really full: a small file system made for the test (tmpfs with a
// size), filled to the last byte. The store opens there after a clean stop and after a crash,
// reads, keeps what the history file refuses in the reserve taken at the first start, and
// writes it once space returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/history/reserve.hpp"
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

}  // namespace
}  // namespace kestrane::store::testing
