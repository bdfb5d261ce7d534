// Month-file weights, host directories, free pages and vacuum.
#include "store/results/results_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "results_fixture.hpp"

namespace kestrane::store::testing {

using ResultsStorage = ResultsStore;

TEST_F(ResultsStorage, Listing) {
  checks::Result a = R(1, rfc3339("2026-02-10T00:00:00Z"));
  checks::Result b = R(1, rfc3339("2026-03-10T00:00:00Z"));
  checks::Result c = R(1, rfc3339("2026-03-10T00:00:00Z"));
  c.Host = 12;
  checks::Result d = R(1, rfc3339("2026-03-10T00:00:00Z"));
  d.Host = 2;
  // One batch makes four month files: host 0 gets February and March, hosts 2 and 12 get March.
  add({a, b, c, d});
  // Inside a numbered host directory any .db file is listed, with its name standing as the month.
  // A directory whose name is no number is passed over with all it holds.
  std::ofstream(dir_ / "results" / "2" / "notes.db") << "stray";
  std::filesystem::create_directories(dir_ / "results" / "misc");
  std::ofstream(dir_ / "results" / "misc" / "2026-03.db") << "ignored";

  auto rows = Storage(*s_);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<std::int64_t, std::string>> keys;
  for (const auto& r : *rows) {
    keys.emplace_back(r.Host, r.Month);
    EXPECT_EQ(r.Metrics, 0);
    EXPECT_EQ(r.Results, fileBytes(path(r.Host, r.Month)));
    EXPECT_GT(r.Results, 0);
  }
  // The order is month descending, compared as text, which puts "notes" before the years; within a
  // month hosts ascend as numbers, so 2 comes before 12.
  EXPECT_EQ(keys,
            (std::vector<std::pair<std::int64_t, std::string>>{
                {2, "notes"}, {0, "2026-03"}, {2, "2026-03"}, {12, "2026-03"}, {0, "2026-02"}}));

  // A metrics file of the same host and month joins that row.
  auto m = s_->month(12, "2026-03", "metrics", true);
  // Two checks in one: the call succeeded, and the file pointer it returned is not null.
  ASSERT_TRUE(m && *m);
  rows = Storage(*s_);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r.Host == 12) {
      EXPECT_EQ(r.Metrics, fileBytes(path(12, "2026-03", "metrics")));
    }
  }
  EXPECT_EQ(rows->size(), 5u);
}

TEST_F(ResultsStorage, HostDirectories) {
  std::filesystem::create_directories(dir_ / "metrics" / "7");
  std::filesystem::create_directories(dir_ / "metrics" / "12");
  std::filesystem::create_directories(dir_ / "metrics" / "web");
  std::ofstream(dir_ / "metrics" / "3") << "a file";
  auto ids = dirsOf(*s_, "metrics");
  ASSERT_TRUE(ids);
  // Ids are sorted descending as numbers; as text, 7 would come before 12. The name "web" is no
  // number and "3" is no directory, so neither appears.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{12, 7}));

  // A missing tree is an empty list and a missing file has size 0; neither is an error.
  std::filesystem::remove_all(dir_ / "metrics");
  ids = dirsOf(*s_, "metrics");
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(fileBytes((dir_ / "nothing.db").string()), 0);
}

TEST_F(ResultsStorage, FreePagesAndVacuum) {
  auto empty = sql::Pool::open((dir_ / "empty.db").string());
  ASSERT_TRUE(empty);
  file blank((dir_ / "empty.db").string(), "results", std::move(*empty));
  EXPECT_FALSE(mostlyFree(blank));

  const auto t0 = rfc3339("2026-03-01T00:00:00Z");
  std::vector<checks::Result> batch;
  // The rows are spread over seven targets, so target 1 gets 715 of the 5000 and the delete below
  // frees about six sevenths of the table. The long error text makes the table fill enough pages
  // for that to show.
  for (int i = 0; i < 5000; ++i) {
    checks::Result r = R(1 + i % 7, t0 + std::chrono::seconds(i));
    r.Error = std::string(100, 'x');
    batch.push_back(r);
  }
  add(batch);
  auto f = monthFile(0, "2026-03");
  ASSERT_TRUE(f);
  EXPECT_FALSE(mostlyFree(*f));
  auto del = f->write([](Tx& tx) { return tx.script("DELETE FROM results WHERE target > 1"); });
  ASSERT_TRUE(del);
  EXPECT_TRUE(mostlyFree(*f));
  // The size is taken after the delete, so the drop checked below comes from the vacuum alone.
  const auto before = fileBytes(f->path());

  ASSERT_TRUE(vacuum(*f));
  EXPECT_FALSE(mostlyFree(*f));
  // A failed query yields -1, which cannot pass for an empty free list.
  EXPECT_EQ(f->db().query("PRAGMA freelist_count").one<std::int64_t>().value_or(-1), 0);
  EXPECT_LT(fileBytes(f->path()), before);
  // The file goes on taking writes and reads afterwards.
  add({R(1, t0 + std::chrono::hours(24))});
  // 715 rows kept from the batch plus the one just added.
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results WHERE target = 1"), 716);
}

}  // namespace kestrane::store::testing
