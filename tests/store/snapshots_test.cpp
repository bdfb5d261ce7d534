// Domain snapshots: lookups by time, the order of equal times, stored data kept byte for
// byte, and the list's default bound.
#include "store/history/snapshots.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "store/history_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

class SnapshotsTest : public HistoryTest {
 protected:
  // Defaults to a "dns" snapshot of domain 1, so a test spells out just what differs. A failed
  // insert is reported and gives 0.
  std::int64_t snap(std::int64_t ts, std::string data = "{}", std::string kind = "dns",
                    std::int64_t domain = 1) {
    auto id = AddSnapshot(st(), Snapshot{.Domain = domain,
                                         .Kind = std::move(kind),
                                         .TS = base::from_unix(ts),
                                         .Data = std::move(data)});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
};

TEST_F(SnapshotsTest, LookupsByTimeWithEqualTimesOrderedById) {
  const std::int64_t s100 = snap(100);
  const std::int64_t s200a = snap(200);
  // Same time as the row before but written later, so its id is the higher one. That is what
  // decides between equal times.
  const std::int64_t s200b = snap(200);
  const std::int64_t s300 = snap(300);
  // This row and the next lie between 200 and 300, so a lookup that ignored the kind or the domain
  // would return one of them for time 250.
  snap(250, "{}", "rdap");    // another kind
  snap(250, "{}", "dns", 2);  // another domain
  using Lookup = base::Result<Snapshot> (*)(Store&, std::int64_t, std::string_view, base::Time);
  struct Case {
    const char* name;
    // Both lookups share one signature, so a single loop can run them through a plain function
    // pointer.
    Lookup fn;
    std::int64_t at;
    std::int64_t want;  // 0 = not found
  };
  // SnapshotAt takes the newest row at or before the time, and among equal times the higher id:
  // 200 gives s200b. SnapshotAfter takes the first row strictly later, and among equal times the
  // lower id: 100 gives s200a, and 300 gives nothing.
  const std::vector<Case> cases = {
      {"at exact", SnapshotAt, 300, s300},        {"at equal times", SnapshotAt, 200, s200b},
      {"at between", SnapshotAt, 250, s200b},     {"at before all", SnapshotAt, 99, 0},
      {"after exact", SnapshotAfter, 100, s200a}, {"after equal times", SnapshotAfter, 199, s200a},
      {"after last", SnapshotAfter, 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.fn(st(), 1, "dns", base::from_unix(c.at));
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrKind::not_found));
      EXPECT_EQ(got.error().message(), "snapshot: not found");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ID, c.want);
    }
  }
  auto last = LastSnapshot(st(), 1, "dns");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, s300);
  // The bound is exclusive, so s300 is missing, and rows come newest first with the higher id
  // leading among equal times. A limit of 0 does not mean no rows.
  auto before = SnapshotsBefore(st(), 1, "dns", base::from_unix(300), 0);
  ASSERT_TRUE(before);
  std::vector<std::int64_t> got;
  for (const auto& s : *before) got.push_back(s.ID);
  EXPECT_EQ(got, (std::vector<std::int64_t>{s200b, s200a, s100}));

  auto never = LastSnapshot(st(), 1, "cert");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "snapshot: not found");
}

TEST_F(SnapshotsTest, DataIsKeptByteForByte) {
  // The doubled space would be lost if the text were parsed and written out again.
  const std::string data = "{\"b\": 1,  \"a\": [\"é\"]}";
  const std::int64_t id = *AddSnapshot(
      st(),
      Snapshot{.Domain = 7, .Kind = "cert", .TS = base::from_unix(5), .Data = data, .DiffFrom = 3});
  // Empty data is the exception: it is stored as "{}", as the last check shows.
  snap(6, "", "cert", 8);
  auto got = LastSnapshot(st(), 7, "cert");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->Data, data);
  EXPECT_EQ(got->DiffFrom, 3);
  EXPECT_EQ(got->Domain, 7);
  EXPECT_EQ(got->TS, base::from_unix(5));
  EXPECT_EQ(LastSnapshot(st(), 8, "cert")->Data, "{}");
}

TEST_F(SnapshotsTest, BeforeDefaultsToOneHundred) {
  // Inserts the rows with times 1 to 130 in one write call, directly by SQL.
  auto r = st().history().write([&](Tx& tx) -> base::Result<void> {
    for (int i = 0; i < 130; ++i) {
      auto e = tx.exec("INSERT INTO snapshots (domain, kind, ts, data) VALUES (1, 'dns', ?, '{}')",
                       i + 1);
      if (!e) return base::fail(e.error());
    }
    return base::ok();
  });
  ASSERT_TRUE(r);
  // A negative limit falls back to the default, which keeps the newest 100 of the 130 rows, so the
  // first one has time 130.
  auto got = SnapshotsBefore(st(), 1, "dns", base::from_unix(1000), -1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 100u);
  EXPECT_EQ(got->front().TS, base::from_unix(130));
  // A positive limit is taken as given. The time 11 itself is excluded, so the first row has time
  // 10.
  auto few = SnapshotsBefore(st(), 1, "dns", base::from_unix(11), 3);
  ASSERT_TRUE(few);
  ASSERT_EQ(few->size(), 3u);
  EXPECT_EQ(few->front().TS, base::from_unix(10));
}

}  // namespace
}  // namespace kestrane::store::testing
