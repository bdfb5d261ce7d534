// Limits on waiting for a store file's write lock or a pooled connection, and the log record
// a failed best-effort write leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/file.hpp"
#include "store/frame/store.hpp"
#include "store/frame_fixture.hpp"

namespace kestrane::store {
namespace {

using namespace std::chrono_literals;
using testing::StateDirTest;

class Waits : public StateDirTest {
 protected:
  // The first two tests open a file in dir_ by its path rather than through Open, so the directory
  // is made here.
  void SetUp() override { std::filesystem::create_directories(dir_); }
};

TEST_F(Waits, StuckWriterTurnsIntoAnErrorNamingTheFile) {
  auto f = openFile(path("w.db"), kKindHistory);
  ASSERT_TRUE(f) << f.error().message();
  (*f)->setLockWait(50ms);

  // The thread sets holding once it has the write lock, and keeps the lock until release is set.
  // Without the first signal, the write below could get the lock before the holder and succeed.
  std::promise<void> holding, release;
  std::jthread holder([&] {
    auto w = (*f)->begin();
    ASSERT_TRUE(w) << w.error().message();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();

  auto r = (*f)->write([](Tx& tx) -> base::Result<void> {
    auto e = tx.exec("INSERT INTO meta(key, value) VALUES ('k', 'v')");
    if (!e) return base::fail(e.error());
    return base::ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::deadline));
  EXPECT_NE(r.error().message().find(path("w.db")), std::string::npos) << r.error().message();
  // The transaction is a local of the thread's lambda and ends when that returns; join waits for
  // this before the next write.
  release.set_value();
  holder.join();

  // Once the holder lets go, writes run again.
  EXPECT_TRUE((*f)->writeOne("INSERT INTO meta(key, value) VALUES ('k', 'v')"));
}

TEST_F(Waits, PoolLeaseGivesUpAfterItsLimit) {
  platform::sqlite::Options o;
  // With a single connection, the open transaction leaves none for the query, which has to wait
  // out its 50 ms.
  o.max_open = 1;
  o.lease_wait = 50ms;
  auto pool = platform::sqlite::Pool::open(path("p.db"), o);
  ASSERT_TRUE(pool) << pool.error().message();
  auto tx = (*pool)->begin();  // holds the only connection
  ASSERT_TRUE(tx) << tx.error().message();

  auto n = (*pool)->query("SELECT 1").one<int>();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(base::ErrKind::deadline));
  EXPECT_NE(n.error().message().find(path("p.db")), std::string::npos) << n.error().message();

  // tx lives until the end of the test, so the connection must be given back explicitly before the
  // next query.
  tx->rollback();
  auto again = (*pool)->query("SELECT 1").one<int>();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1);
}

TEST_F(Waits, FailedBestEffortWriteLeavesALogRecord) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger log([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // Declared after mu, lines and log, the store is destroyed before the logger it was given and
  // the buffer that logger fills.
  auto s = Open(dir_, log);
  ASSERT_TRUE(s) << s.error().message();
  Store& st = **s;

  const base::Time now = base::from_unix(1'800'000'000);
  Token want;
  want.Label = "ci";
  auto made = CreateToken(st, Scope{"global", {}, true}, want, now);
  ASSERT_TRUE(made) << made.error().message();
  // Every later change of the token row is refused, so noting its use fails.
  ASSERT_TRUE(st.main().writeOne(
      "CREATE TRIGGER no_touch BEFORE UPDATE ON tokens BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END"));

  // Noting the use updates the token row, which the trigger aborts. The caller still gets success,
  // and the error goes to the log instead.
  auto t = Authenticate(st, made->secret, now + 1h);
  ASSERT_TRUE(t) << t.error().message();  // the token itself is still good
  std::lock_guard lock(mu);
  // The sink has been collecting since Open, so a single line also shows that opening the store
  // and creating the token logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("store: last use of token #" + std::to_string(made->token.ID)),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  EXPECT_TRUE(st.Close());
}

}  // namespace
}  // namespace kestrane::store
