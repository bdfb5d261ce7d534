// The background compaction job: it walks the month files oldest first, tells what it
// rewrote, stays quiet about months it left alone, and runs once at a time.
#include <filesystem>

#include "engine/fixture.hpp"
#include "store/frame/store.hpp"

namespace kestrane::engine::testing {
namespace {

class Upkeep : public EngineTest {
 protected:
  // A month file of host 1 with text extras, as an older writer left them.
  void legacyMonth(const std::string& month, int rows) {
    auto f = st->month(1, month, "metrics", true);
    ASSERT_TRUE(f) << f.error().message();
    if (rows == 0) return;
    std::string sql = "INSERT INTO extra_state (key, ts, val) VALUES ";
    for (int i = 0; i < rows; ++i) {
      if (i > 0) sql += ",";
      sql += "('disk'," + std::to_string(1'700'000'000'000 + i * 60'000) +
             ",'{\"used\":" + std::to_string(i) + "}')";
    }
    auto r = (*f)->db().script(sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  bool idle() { return core().CompactStatus().empty() && !eng->KickCompact(); }
};

TEST_F(Upkeep, CompactionRewritesOldMonthsAndTellsTheTotals) {
  make();
  legacyMonth("2023-11", 50);
  legacyMonth("2023-12", 0);  // nothing to pack: walked but not told
  ASSERT_TRUE(eng->KickCompact());
  ASSERT_TRUE(eventually([&] { return logged("compact: done"); }));
  EXPECT_TRUE(logged("compact: month rewritten"));
  int rewritten = 0;
  for (const auto& l : lines()) {
    if (l.find("compact: month rewritten") == std::string::npos) continue;
    ++rewritten;
    EXPECT_NE(l.find("month=2023-11"), std::string::npos) << l;
    EXPECT_NE(l.find("rows=50"), std::string::npos) << l;
  }
  EXPECT_EQ(rewritten, 1);
  for (const auto& l : lines()) {
    if (l.find("compact: done") != std::string::npos) {
      EXPECT_NE(l.find("files=1"), std::string::npos) << l;
    }
  }
  // The job ended: a new kick starts a new walk, which finds nothing left.
  ASSERT_TRUE(eventually([&] { return core().CompactStatus().empty(); }));
  ASSERT_TRUE(eventually([&] { return eng->KickCompact(); }));
}

TEST_F(Upkeep, ASecondKickWhileRunningStartsNothingAndShutdownStopsTheJob) {
  make();
  for (int m = 1; m <= 9; ++m) legacyMonth("2023-0" + std::to_string(m), 4000);
  ASSERT_TRUE(eng->KickCompact());
  EXPECT_FALSE(eng->KickCompact());
  ASSERT_TRUE(eventually([&] { return !core().CompactStatus().empty(); }));
  // The engine goes while the job works: the job ends between batches and is joined.
  eng.reset();
  for (const auto& l : lines()) EXPECT_EQ(l.find("compact: done"), std::string::npos) << l;
}

}  // namespace
}  // namespace kestrane::engine::testing
