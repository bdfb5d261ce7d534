// Month-file compaction: what it rewrites reads back as before, what it must not touch stays,
// and a second run finds nothing left to do.
#include "store/results/compaction.hpp"

#include <gtest/gtest.h>

#include <map>

#include "samples_fixture.hpp"
#include "store/frame/errors.hpp"
#include "store/results/results_extra.hpp"

namespace kestrane::store::testing {
namespace {

constexpr std::int64_t kT0 = 1'767'225'600'000;  // 2026-01-01T00:00:00Z in ms
constexpr std::int64_t kMin = 60'000;

// Fixture for tests that write rows in an old layout with plain SQL, compact the month, and
// compare what the readers return before and after. The store `s_` comes from the base fixture,
// and the month files made here belong to host 1.
class Compaction : public SamplesStore {
 protected:
  // Passes true so that the month file is created when it does not exist. A failure is recorded
  // without ending the test and gives nullptr, so each caller asserts the pointer before
  // dereferencing it.
  std::shared_ptr<file> make(const std::string& month, std::string_view kind = "metrics") {
    auto f = s_->month(1, month, kind, true);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : nullptr;
  }
  // An ASSERT inside a helper returns only from the helper: after a failed script the test is
  // marked failed but still goes on to its next line.
  void run(file& f, const std::string& sql) {
    auto r = f.db().script(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // A failed query gives -1, which no count(*) can equal, so it cannot pass for an expected count
  // of 0.
  std::int64_t n(file& f, const std::string& sql) {
    auto v = f.db().query(sql).one<std::int64_t>();
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    return v.value_or(-1);
  }
  // What a reader sees of the file at each probe time: the extra in force and the accounts.
  std::map<std::int64_t, std::string> view(file& f, const std::vector<std::int64_t>& times) {
    std::map<std::int64_t, std::string> out;
    for (std::int64_t t : times) {
      // Each probe becomes one line such as `{"k":{"a":3}} |`, with the accounts appended after
      // the bar as name/cpu/rss. Two views can then be compared as whole maps, and a mismatch
      // prints readable text.
      std::string line = currentExtra(f, t).value_or("none") + " |";
      auto users = usersAt(base::Context::background(), f, t);
      EXPECT_TRUE(users) << users.error().message();
      for (const userRow& u : users.value_or(std::vector<userRow>{})) {
        line += " " + u.Name + "/" + std::to_string(u.CPU) + "/" + std::to_string(u.RSS);
      }
      out[t] = line;
    }
    return out;
  }
  base::Result<void> metricsMonth(const std::string& month, MonthCompaction& out,
                                  const Scope& actor = Global()) {
    return CompactMetricsMonth(*s_, base::Context::background(), actor, 1, month, out);
  }
};

// Gives a time as decimal text for splicing into SQL, counted in milliseconds from kT0: at(kMin)
// is one minute after the month begins.
std::string at(std::int64_t ms) { return std::to_string(kT0 + ms); }

TEST_F(Compaction, MetricsMonthReadsBackAsBeforeAndASecondRunChangesNothing) {
  auto f = make("2026-01");
  ASSERT_TRUE(f);
  // Extras as an older writer left them: text values, uptime kept at every push, accounts
  // one row each.
  run(*f,
      "INSERT INTO extra_state (key, ts, val) VALUES "
      "('disk'," +
          at(0) +
          ",'{\"sda\":{\"used\":10,\"temp\":31.5}}'),"
          "('disk'," +
          at(kMin) +
          ",'{\"sda\":{\"used\":11,\"temp\":31.5}}'),"
          "('disk'," +
          at(2 * kMin) +
          ",'{\"sda\":{\"used\":11,\"temp\":32.25}}'),"
          "('note'," +
          at(0) +
          ",'\"plain words\"'),"
          "('uptime'," +
          at(0) +
          ",'1000'),"
          "('uptime'," +
          at(kMin) +
          ",'1060'),"
          "('uptime'," +
          at(2 * kMin) + ",'5')," +                                // a reboot: kept
          "('uptime'," + at(2 * kMin + 3'600'000) + ",'3605');" +  // an hour on: kept
          "INSERT INTO users (id, login, uid) VALUES (1,'alice',1001),(2,'bob',1002);"
          "INSERT INTO user_samples (ts, user, cpu, rss, mem, procs) VALUES "
          "(" +
          at(0) + ",1,15,4096,8192,2),(" + at(0) +
          ",2,3,409600,0,1),"
          "(" +
          at(kMin) + ",2,7,8192,0,4);");
  // The probes fall on stored times, between two of them (30 s) and after a change (3 min), so
  // values that are carried forward or predicted are compared as well as those read at their own
  // row.
  const std::vector<std::int64_t> probes = {
      kT0, kT0 + 30'000, kT0 + kMin, kT0 + 2 * kMin, kT0 + 3 * kMin, kT0 + 2 * kMin + 3'600'000};
  // Must be read before the compaction, since the rows it is built from are rewritten or dropped
  // by it.
  const auto before = view(*f, probes);

  MonthCompaction out;
  ASSERT_TRUE(metricsMonth("2026-01", out));
  EXPECT_EQ(out.Host, 1);
  EXPECT_EQ(out.Month, "2026-01");
  // disk ×3 packed, note stays text, uptime: 3 packed and 1060 dropped, 3 account rows.
  EXPECT_EQ(out.Rows, 3 + 4 + 3);
  EXPECT_GT(out.BytesAfter, 0);
  EXPECT_EQ(view(*f, probes), before);
  // The one text value left is the note, a bare string with no number in it.
  EXPECT_EQ(n(*f, "SELECT count(*) FROM extra_state WHERE typeof(val) = 'text'"), 1);
  // Four uptime rows went in. 1060 at one minute is just 1000 plus the 60 seconds passed, so it
  // can be dropped and still be read back; the other three stay.
  EXPECT_EQ(n(*f, "SELECT count(*) FROM extra_state WHERE key = 'uptime'"), 3);
  EXPECT_EQ(n(*f, "SELECT count(*) FROM user_samples"), 0);
  // One walk row stands for all accounts seen at one time: two accounts at kT0 and one a minute
  // later make three old rows but two walks.
  EXPECT_EQ(n(*f, "SELECT count(*) FROM user_walks"), 2);

  MonthCompaction again;
  ASSERT_TRUE(metricsMonth("2026-01", again));
  // Zero rows shows that the first run left nothing it would pick up again, including the note
  // that stays text.
  EXPECT_EQ(again.Rows, 0);
  EXPECT_EQ(view(*f, probes), before);
}

TEST_F(Compaction, LegacySampleExtrasMoveIntoTheExtraTables) {
  auto f = make("2026-02");
  ASSERT_TRUE(f);
  // Here the extras sit as JSON in the samples' own column: two samples with uptime and raid, one
  // with only a users list, and one empty.
  run(*f,
      "INSERT INTO samples (ts, cpu, extra) VALUES "
      "(" +
          at(0) +
          ",5,'{\"uptime\":1000,\"raid\":{\"md0\":2}}'),"
          "(" +
          at(kMin) +
          ",6,'{\"uptime\":1060,\"raid\":{\"md0\":2}}'),"
          "(" +
          at(2 * kMin) +
          ",7,'{\"users\":[{\"name\":\"alice\",\"uid\":1001,\"cpu\":15,"
          "\"rss\":4096,\"n\":2}]}'),"
          "(" +
          at(3 * kMin) + ",8,'');");
  MonthCompaction out;
  ASSERT_TRUE(metricsMonth("2026-02", out));
  EXPECT_EQ(n(*f, "SELECT count(*) FROM samples WHERE extra <> ''"), 0);
  // The samples themselves stay, the one with an empty extra included; only their extra column is
  // emptied.
  EXPECT_EQ(n(*f, "SELECT count(*) FROM samples"), 4);
  // Change-only: the second sample's values are what the first predicts.
  EXPECT_EQ(n(*f, "SELECT count(*) FROM extra_state"), 2);
  EXPECT_EQ(n(*f, "SELECT count(*) FROM extra_state WHERE typeof(val) = 'blob'"), 2);
  // At two minutes nothing but users was recorded, so raid is carried forward from the first
  // sample and uptime is extrapolated: 1000 + 120 s = 1120. The users list shows up both inside
  // the extra and as the account row after the bar.
  EXPECT_EQ(
      view(*f, {kT0 + 2 * kMin}).at(kT0 + 2 * kMin),
      R"({"raid":{"md0":2},"uptime":1120,"users":[{"name":"alice","uid":1001,"cpu":15,"rss":4096,"n":2}]} | alice/15/4096)");
}

TEST_F(Compaction, RefusalsAndAMissingMonth) {
  MonthCompaction out;
  // This scope covers host 1 and may write, yet it is refused: compaction wants a global scope.
  // The global scope without Write further down fails with a different kind, read_only.
  Scope hosts{"host", {1}, true};
  auto r = metricsMonth("2026-01", out, hosts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::forbidden)) << r.error().message();
  Scope reader = Global();
  reader.Write = false;
  r = metricsMonth("2026-01", out, reader);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::read_only)) << r.error().message();

  // A month that has no file counts as success with zero rows and bytes. The lookup below passes
  // false so as not to create the file itself, and its null result shows that the compaction did
  // not create one either.
  ASSERT_TRUE(metricsMonth("1999-01", out));
  EXPECT_EQ(out.Month, "1999-01");
  EXPECT_EQ(out.Rows, 0);
  EXPECT_EQ(out.BytesBefore, 0);
  auto missing = s_->month(1, "1999-01", "metrics", false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
}

TEST_F(Compaction, AWalkTooLargeForOneBatchFailsAndOneBelowIsPacked) {
  // The two sizes sit on either side of the limit: 19999 accounts at one time are packed, 20000
  // are refused. Each size gets its own month, so the rows of one cannot count towards the other.
  for (int accounts : {19999, 20000}) {
    SCOPED_TRACE(accounts);
    const std::string month = accounts == 20000 ? "2026-03" : "2026-04";
    auto f = make(month);
    ASSERT_TRUE(f);
    // The recursive query yields the numbers 1 to `accounts`, which become the user ids of that
    // many rows, all at kT0, so they form a single walk.
    run(*f, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                std::to_string(accounts) +
                ") INSERT INTO user_samples (ts, user, cpu, rss, mem, procs) SELECT " + at(0) +
                ", i, 1, 4096, 0, 1 FROM k;");
    auto packed = packWalks(base::Context::background(), *f);
    if (accounts == 20000) {
      ASSERT_FALSE(packed);
      EXPECT_NE(packed.error().message().find("a walk of more than 20000 accounts at " + at(0)),
                std::string::npos)
          << packed.error().message();
    } else {
      ASSERT_TRUE(packed) << packed.error().message();
      // The return value counts the account rows packed, not the walks written: 19999 rows end up
      // in one walk.
      EXPECT_EQ(*packed, 19999);
      EXPECT_EQ(n(*f, "SELECT count(*) FROM user_walks"), 1);
    }
  }
}

TEST_F(Compaction, ATemplateOthersReadIsNeverReplaced) {
  auto f = make("2026-05");
  ASSERT_TRUE(f);
  // A template stands at t0 for the packed values at t0 and t2; the text value of another
  // shape between them must not put its own template in their way.
  auto tpl = packJSON(R"({"a":1})");
  ASSERT_TRUE(tpl);
  // Only the numbers are packed here. They mean nothing without the template stored under the same
  // key, which supplies the shape {"a":…} around them.
  const std::string nums1 = packNums({1}), nums3 = packNums({3});
  auto w = f->write([&](Tx& tx) -> base::Result<void> {
    // Binds the packed bytes as a blob; the middle row is bound as a string instead, which is what
    // marks it as not yet packed.
    auto blob = [](const std::string& s) { return sql::Bytes(s.begin(), s.end()); };
    for (auto r :
         {tx.exec("INSERT INTO extra_tpl (key, ts, tpl) VALUES ('k', ?, ?)", kT0, blob(tpl->tpl)),
          tx.exec("INSERT INTO extra_state (key, ts, val) VALUES ('k', ?, ?)", kT0, blob(nums1)),
          tx.exec("INSERT INTO extra_state (key, ts, val) VALUES ('k', ?, ?)", kT0 + kMin,
                  std::string(R"({"b":2})")),
          tx.exec("INSERT INTO extra_state (key, ts, val) VALUES ('k', ?, ?)", kT0 + 2 * kMin,
                  blob(nums3))}) {
      if (!r) return base::fail(r.error());
    }
    return base::ok();
  });
  ASSERT_TRUE(w) << w.error().message();
  const std::vector<std::int64_t> probes = {kT0, kT0 + kMin, kT0 + 2 * kMin};
  const auto before = view(*f, probes);
  auto packed = packExtras(base::Context::background(), *f);
  ASSERT_TRUE(packed) << packed.error().message();
  // The text row is left as it is and not counted, because packing it would need a template of
  // shape {"b":…} between kT0 and the later row that still reads the first one.
  EXPECT_EQ(*packed, 0);
  EXPECT_EQ(view(*f, probes), before);
  // The number 3 stored at two minutes is read through the template from kT0, giving {"a":3}. With
  // a {"b":…} template in between, it would come back under the wrong name.
  EXPECT_EQ(before.at(kT0 + 2 * kMin), R"({"k":{"a":3}} |)");
}

TEST_F(Compaction, ResultsPackWhatHoldsNumbersAndLeaveDNSViews) {
  addTarget(7);
  auto f = make("2026-06", "results");
  ASSERT_TRUE(f);
  run(*f,
      "INSERT INTO results (target, ts, status, extra) VALUES "
      "(7," +
          at(0) +
          ",'ok','{\"bytes\":1200,\"code\":200}'),"
          "(7," +
          at(kMin) +
          ",'ok','{\"resolver\":{\"source\":\"x\",\"took\":5}}'),"
          "(7," +
          at(2 * kMin) +
          ",'ok','{\"words\":\"none\"}'),"
          "(7," +
          at(3 * kMin) + ",'ok','');");
  MonthCompaction out;
  ASSERT_TRUE(CompactResultsMonth(*s_, base::Context::background(), Global(), 1, "2026-06", out));
  // Only the first row is packed. The resolver row holds a number too but is a DNS view, the third
  // has no number, and the fourth is empty.
  EXPECT_EQ(out.Rows, 1);
  EXPECT_EQ(n(*f, "SELECT count(*) FROM results WHERE typeof(extra) = 'blob'"), 1);
  // Fetches the column value as stored, without converting it to text, because unpackResultExtra
  // needs the packed form to rebuild the JSON.
  auto stored = f->db().query("SELECT extra FROM results WHERE ts = ?", kT0).one([](const Row& r) {
    return r.value(0);
  });
  ASSERT_TRUE(stored);
  auto text = unpackResultExtra(*f, *stored);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"bytes":1200,"code":200})");

  MonthCompaction again;
  ASSERT_TRUE(CompactResultsMonth(*s_, base::Context::background(), Global(), 1, "2026-06", again));
  EXPECT_EQ(again.Rows, 0);
}

TEST_F(Compaction, DNSRewriteSeesOnlyViewsAndStoresWhatItReturns) {
  auto f = make("2026-07", "results");
  ASSERT_TRUE(f);
  run(*f,
      "INSERT INTO results (target, ts, status, extra) VALUES "
      "(3," +
          at(0) +
          ",'ok','{\"resolver\":{\"source\":\"a\"}}'),"
          "(3," +
          at(kMin) +
          ",'ok','{\"delegation\":{\"parent\":\"test.\"}}'),"
          "(3," +
          at(2 * kMin) +
          ",'ok','{\"resolver\":\"flat\"}'),"
          "(4," +
          at(0) + ",'ok','not json {');");
  std::vector<std::int64_t> seen;
  // Notes the time of each row it is offered, then either returns the new text or, for the
  // delegation view, nullopt to leave that row alone.
  const DNSRewrite rewrite = [&](const ResultExtra& r) -> std::optional<std::string> {
    seen.push_back(base::to_millis(r.TS));
    if (r.Extra.find("delegation") != std::string::npos) return std::nullopt;
    return std::string(R"({"resolver":"a"})");
  };
  MonthCompaction out;
  ASSERT_TRUE(
      CompactDNSMonth(*s_, base::Context::background(), Global(), 1, "2026-07", rewrite, out));
  // Two rows never reach the callback: the one whose resolver is a plain string rather than an
  // object, and target 4's text that is not JSON. The latter does not make the run fail.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{kT0, kT0 + kMin}));
  // Two rows were offered but only one was replaced; a nullopt answer does not count.
  EXPECT_EQ(out.Rows, 1);
  EXPECT_EQ(n(*f, "SELECT count(*) FROM results WHERE extra = '{\"resolver\":\"a\"}'"), 1);
}

}  // namespace
}  // namespace kestrane::store::testing
