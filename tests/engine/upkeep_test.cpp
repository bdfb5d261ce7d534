// The background compaction job: it walks the month files oldest first, tells what it
// rewrote, stays quiet about months it left alone, and runs once at a time.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/fixture.hpp"
#include "engine/upkeep/internal.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/store.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"

namespace kestrane::engine::testing {
namespace {

// Tests call make() before they use st, eng or core(). AMonthOfTheFirstShapeIsRewrittenWhole first
// puts its file on disk and only then calls it.
class Upkeep : public EngineTest {
 protected:
  // A month file of host 1 with text extras, as an older writer left them.
  void legacyMonth(const std::string& month, int rows) {
    auto f = st->month(1, month, "metrics", true);
    // A fatal assertion in a helper returns from the helper only, so the calling test is marked
    // failed but runs on.
    ASSERT_TRUE(f) << f.error().message();
    if (rows == 0) return;
    std::string sql = "INSERT INTO extra_state (key, ts, val) VALUES ";
    for (int i = 0; i < rows; ++i) {
      if (i > 0) sql += ",";
      // Timestamps depend on the row and not on the month: row 2 gets 1700000120000 and {"used":2}
      // in any file. Only the file's name sets its month.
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
  // The job works in the background, so the log is read only once its last line is there.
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
      // Two months were walked, but the total counts only the rewritten one.
      EXPECT_NE(l.find("files=1"), std::string::npos) << l;
    }
  }
  // The job ended: a new kick starts a new walk, which finds nothing left.
  ASSERT_TRUE(eventually([&] { return core().CompactStatus().empty(); }));
  // The kick itself is retried, because an empty status need not mean that a new job is accepted
  // at that same moment.
  ASSERT_TRUE(eventually([&] { return eng->KickCompact(); }));
}

TEST_F(Upkeep, ASecondKickWhileRunningStartsNothingAndShutdownStopsTheJob) {
  make();
  // Nine files of 4000 rows give the job enough work to be still busy at the second kick and at
  // the shutdown. The "2023-0" prefix makes valid months only up to 9.
  for (int m = 1; m <= 9; ++m) legacyMonth("2023-0" + std::to_string(m), 4000);
  ASSERT_TRUE(eng->KickCompact());
  EXPECT_FALSE(eng->KickCompact());
  // A filled status shows that the job is under way, so the reset below interrupts real work.
  ASSERT_TRUE(eventually([&] { return !core().CompactStatus().empty(); }));
  // The engine goes while the job works: the job ends between batches and is joined.
  eng.reset();
  // A "done" line here would mean that the walk ran to its end instead of stopping.
  for (const auto& l : lines()) EXPECT_EQ(l.find("compact: done"), std::string::npos) << l;
}

TEST_F(Upkeep, AMonthOfTheFirstShapeIsRewrittenWhole) {
  // The month file as the first schema step left it, put in place before the store opens it.
  std::ifstream in(std::filesystem::path(KESTRANE_SOURCE_DIR) /
                   "tests/store/fixtures/metrics-v1.sql");
  std::stringstream dump;
  dump << in.rdbuf();
  // This must be the path that st->month(1, "2024-03", "metrics", ...) opens further down, or the
  // job would never meet the file.
  const auto path = tmp_.path() / "state" / "metrics" / "1" / "2024-03.db";
  std::filesystem::create_directories(path.parent_path());
  {
    auto pool = platform::sqlite::Pool::open(path.string());
    ASSERT_TRUE(pool) << pool.error().message();
    ASSERT_TRUE((*pool)->script(dump.str()));
    // The pool is closed before make(), so the store does not share the file with this connection.
    ASSERT_TRUE((*pool)->close());
  }
  make();
  ASSERT_TRUE(eng->KickCompact());
  ASSERT_TRUE(eventually([&] { return logged("compact: done"); }));
  EXPECT_TRUE(logged("compact: month rewritten"));
  auto f = st->month(1, "2024-03", "metrics", false);
  ASSERT_TRUE(f && *f);
  auto& db = (*f)->db();
  // The fallback of -1 keeps a failed query from passing as a count of 0.
  EXPECT_EQ(
      db.query("SELECT count(*) FROM samples WHERE extra <> ''").one<std::int64_t>().value_or(-1),
      0);
  EXPECT_EQ(
      db.query("SELECT key || '|' || typeof(val) FROM extra_state").one<std::string>().value_or(""),
      "uptime|blob");
  EXPECT_EQ(db.query("PRAGMA integrity_check").one<std::string>().value_or(""), "ok");
}

TEST(TrimmedDNS, KeepsTheCompactFormAndTheViewsDetail) {
  struct Case {
    const char* name;
    const char* extra;
    const char* want;    // the new extra; "" when the extra is left alone
    const char* detail;  // the detail's JSON
  };
  // In the first case took 2500000 becomes 2 ms, the fraction dropped. Only types named in diff
  // keep the resolver's records: A is copied, AAAA has none and becomes [], MX goes. "Test." is
  // stored as "test". In the second case the authoritative view has an error, so the zone is the
  // resolver's a.test and not b.test. In the third the DS record loses its owner, TTL, class and
  // type.
  const Case cases[] = {
      {"both views agree but for the diff",
       R"({"resolver":{"source":"127.0.0.53","took":2500000,"records":{"A":["192.0.2.1"],"MX":["10 a."]},"resolved":{"x.test":["192.0.2.9"]}},)"
       R"("authoritative":{"source":"ns1.test","took":1000000,"records":{"A":["192.0.2.2"]},"cut":"Test.","zone_apex":"TEST.","resolved":{"x.test":["192.0.2.2"]}},)"
       R"("diff":["A","AAAA"],"dnssec":true,"cname":["www.test."],"other":1})",
       R"({"authoritative":"ns1.test","authoritative_ms":1,"diff":["A","AAAA"],"dnssec":true,"resolved":{"x.test":["192.0.2.2"]},"resolver":"127.0.0.53","resolver_ms":2})",
       R"({"resolver":{"A":["192.0.2.1"],"AAAA":[]},"chain":["www.test."],"zone":"test","apex":"test"})"},
      {"a failed authoritative view chooses the resolver's",
       R"({"resolver":{"source":"r","cut":"a.test"},"authoritative":{"error":"timeout","cut":"b.test"}})",
       R"({"authoritative":"","authoritative_error":"timeout","authoritative_ms":0,"resolver":"r","resolver_ms":0})",
       R"({"zone":"a.test"})"},
      {"only a delegation",
       R"({"delegation":{"parent":"test.","ds_records":["a.test.\t3600\tIN\tDS\t2371 13 2 ABCD"]},"notices":["n"]})",
       R"({"notices":["n"],"parent":"test."})", R"({"ds":["2371 13 2 ABCD"]})"},
      {"a view that says nothing is absent", R"({"resolver":{"took":5}})", "", ""},
      {"a view of the wrong shape is absent", R"({"resolver":"flat"})", "", ""},
      {"not JSON", "not json {", "", ""},
  };
  for (const auto& c : cases) {
    auto t = trimmedDNS(c.extra);
    if (std::string_view(c.want).empty()) {
      EXPECT_FALSE(t) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    // The texts are compared exactly, so key order and spacing count too.
    EXPECT_EQ(t->extra, c.want) << c.name;
    // No case expects "?", so a detail that fails to serialise fails the test.
    EXPECT_EQ(dnsDetailJSON(t->detail).value_or("?"), c.detail) << c.name;
  }
}

TEST_F(Upkeep, TheTrimRewritesOldDNSResultsAndKeepsTheirViewsOnce) {
  make();
  auto domain = store::EnsureDomain(*st, "a.test", now());
  ASSERT_TRUE(domain);
  const store::Monitor dns = monitor("dns", json{{"name", "a.test"}});
  const store::Monitor own = monitor("dns", json{{"name", "a.test"}, {"resolver", "127.0.0.9"}});
  auto f = st->month(0, "2023-11", "results", true);
  ASSERT_TRUE(f);
  // The text holds no single quote, so it can stand inside the SQL literal below.
  const std::string view =
      R"({"resolver":{"source":"r","records":{"A":["192.0.2.1"]}},"authoritative":{"source":"ns","records":{"A":["192.0.2.2"]},"cut":"a.test."},"diff":["A"]})";
  std::string sql = "INSERT INTO results (target, ts, status, extra) VALUES ";
  for (int i = 0; i < 3; ++i) {
    for (std::int64_t target : {dns.Target, own.Target}) {
      // Only the text after VALUES ends in a space, so the first tuple gets no comma and each
      // later one does.
      sql += (sql.back() == ' ' ? "" : ",") + std::string("(") + std::to_string(target) + "," +
             std::to_string(1'700'000'000'000 + i * 60'000) + ",'ok','" + view + "')";
    }
  }
  ASSERT_TRUE((*f)->db().script(sql));
  ASSERT_TRUE(eng->KickCompactDNS());
  ASSERT_TRUE(eventually([&] { return logged("dns trim: done"); }));
  // Three timestamps for two targets make 6 results, yet their identical views leave one state.
  EXPECT_EQ(core().CompactDNSRecovered(),
            "6 results in 1 files, 0 MB recovered, 1 states written down");
  auto snap = store::LastSnapshot(*st, *domain, "dns.views");
  ASSERT_TRUE(snap) << snap.error().message();
  // The diff names A, so the resolver's A records are kept, and the zone is the authoritative cut
  // without its final dot.
  EXPECT_EQ(snap->Data, R"({"resolver":{"A":["192.0.2.1"]},"zone":"a.test"})");
  // In the old form resolver is an object, in the trimmed form a plain string, so a count of 0
  // means that no old row is left.
  auto left =
      (*f)->db()
          .query("SELECT count(*) FROM results WHERE json_type(extra, '$.resolver') = 'object'")
          .one<std::int64_t>();
  EXPECT_EQ(left.value_or(-1), 0);
}

}  // namespace
}  // namespace kestrane::engine::testing
