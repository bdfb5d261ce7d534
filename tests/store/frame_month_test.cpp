#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "store/frame/store.hpp"
#include "store/frame_fixture.hpp"

namespace kestrane::store {
namespace {

using base::ErrKind;
using base::Result;
using testing::StateDirTest;
using testing::tinySteps;

class MonthTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    auto s = support::open_store(dir_, tinySteps);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    StateDirTest::TearDown();
  }
  // The i-th distinct month file: hosts 0..9, months spread over years.
  static std::pair<std::int64_t, std::string> ref(int i) {
    char m[16];
    std::snprintf(m, sizeof m, "%04d-%02d", 2000 + i / 120, 1 + (i / 10) % 12);
    return {i % 10, m};
  }
  std::shared_ptr<file> get(int i, bool create = true) {
    auto [host, m] = ref(i);
    auto f = store_->month(host, m, "results", create);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : nullptr;
  }
  static Result<void> insert(file& f, const std::string& name) {
    return f.write([&](Tx& tx) -> Result<void> {
      auto r = tx.exec("INSERT INTO t(name) VALUES (?)", name);
      if (!r) return base::fail(r.error());
      return base::ok();
    });
  }
  std::unique_ptr<Store> store_;
};

TEST_F(MonthTest, PathsAndCreation) {
  EXPECT_EQ(store_->monthPath(7, "2026-03", "results"), path("results/7/2026-03.db"));
  EXPECT_EQ(store_->monthPath(7, "2026-03", "metrics"), path("metrics/7/2026-03.db"));
  EXPECT_EQ(store_->monthPath(7, "2026-03", "anything"), path("results/7/2026-03.db"));

  // A reader asking for a missing month gets none and creates nothing.
  auto none = store_->month(7, "2026-03", "results", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path("results/7")));

  auto made = store_->month(7, "2026-03", "metrics", true);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->kind(), "metrics");
  EXPECT_EQ(*(*made)->meta("purpose"), "metrics");
  EXPECT_EQ(*(*made)->metaInt("schema_version"), 2);
  EXPECT_EQ(std::filesystem::status(path("metrics/7")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto page = (*made)->db().query("PRAGMA cache_size").one<int>();
  EXPECT_EQ(*page, -2048);

  // A hit ignores the create flag and gives the same file.
  auto again = store_->month(7, "2026-03", "metrics", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), made->get());
}

// One pass over 258 files (opening them is what costs): the exact limit, the recency order,
// and a holder that keeps using a file the cache has let go of.
TEST_F(MonthTest, LeastRecentlyUsedIsDroppedBeyondTheLimit) {
  const int limit = static_cast<int>(kMaxOpenMonths);
  std::vector<std::weak_ptr<file>> seen;
  for (int i = 0; i < limit; ++i) seen.push_back(get(i));
  std::shared_ptr<file> held = seen[1].lock();
  ASSERT_TRUE(held);
  ASSERT_TRUE(insert(*held, "before"));
  EXPECT_EQ(store_->openMonths(), kMaxOpenMonths);
  // Using the 256 files in turn closes nothing.
  for (int i = 0; i < limit; ++i) get(i);
  for (const auto& w : seen) EXPECT_FALSE(w.expired());

  get(0);      // file 0 becomes the most recent; 1, then 2, are the least
  get(limit);  // the 257th pushes out file 1, which its holder keeps open
  EXPECT_EQ(store_->openMonths(), kMaxOpenMonths);
  EXPECT_FALSE(seen[1].expired());
  get(limit + 1);  // pushes out file 2, which nobody holds: closed
  EXPECT_TRUE(seen[2].expired());
  EXPECT_FALSE(seen[0].expired());
  EXPECT_FALSE(seen[3].expired());

  ASSERT_TRUE(insert(*held, "after"));
  EXPECT_EQ(*held->db().query("SELECT count(*) FROM t").one<int>(), 2);
  // Asking again hands out the held file rather than a second pool on the same path.
  EXPECT_EQ(get(1).get(), held.get());
  EXPECT_EQ(store_->openMonths(), kMaxOpenMonths);
}

TEST_F(MonthTest, RemovalWaitsForHolders) {
  std::shared_ptr<file> held = get(3);
  ASSERT_TRUE(insert(*held, "old"));
  auto [host, m] = ref(3);
  auto refused = store_->removeMonth(host, m, "results");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrKind::conflict));
  EXPECT_TRUE(std::filesystem::exists(held->path()));

  const std::string p = held->path();
  held.reset();
  ASSERT_TRUE(store_->removeMonth(host, m, "results"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(p + suffix)) << suffix;
  }
  // A missing month is no error, and a new file at the path starts empty.
  ASSERT_TRUE(store_->removeMonth(host, m, "results"));
  auto fresh = get(3);
  EXPECT_EQ(*fresh->db().query("SELECT count(*) FROM t").one<int>(), 0);
}

TEST_F(MonthTest, ManyThreadsOverManyFiles) {
  constexpr int kFiles = static_cast<int>(kMaxOpenMonths) + 44;
  constexpr int kThreads = 8, kEach = 120;
  std::atomic<int> written{0}, removed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        std::uniform_int_distribution<int> pick(0, kFiles - 1);
        for (int j = 0; j < kEach; ++j) {
          auto f = get(pick(rng));
          if (!f) continue;
          auto r = insert(*f, std::to_string(t) + "-" + std::to_string(j));
          ASSERT_TRUE(r) << r.error().message();
          ++written;
          ASSERT_TRUE(f->db().query("SELECT count(*) FROM t").one<int>());
        }
      });
    }
    // A remover that only ever deletes files of a month no writer uses, while the cache
    // churns; it must never disturb the writers.
    threads.emplace_back([&] {
      for (int j = 0; j < 40; ++j) {
        auto f = store_->month(99, "1999-01", "metrics", true);
        ASSERT_TRUE(f);
        f->reset();
        if (store_->removeMonth(99, "1999-01", "metrics")) ++removed;
      }
    });
  }
  EXPECT_LE(store_->openMonths(), kMaxOpenMonths);
  EXPECT_EQ(removed.load(), 40);
  int rows = 0;
  for (int i = 0; i < kFiles; ++i) {
    auto f = get(i, false);
    if (f) rows += *f->db().query("SELECT count(*) FROM t").one<int>();
  }
  EXPECT_EQ(rows, written.load());
  EXPECT_EQ(written.load(), kThreads * kEach);
}

TEST_F(MonthTest, CloseMonthsClosesEveryOpenFile) {
  auto held = get(1);
  get(2);
  ASSERT_TRUE(store_->closeMonths());
  EXPECT_EQ(store_->openMonths(), 0u);
  auto q = held->db().query("SELECT 1").one<int>();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(ErrKind::closed));
  // The cache opens files anew afterwards.
  auto again = get(1);
  ASSERT_TRUE(again);
  EXPECT_NE(again.get(), held.get());
  EXPECT_TRUE(again->db().query("SELECT 1").one<int>());
}

}  // namespace
}  // namespace kestrane::store
