// The results batch write: files per host and month, stored forms, duplicates, packed extras
// and the rollback of a failed batch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "results_fixture.hpp"
#include "store/frame/scope.hpp"
#include "store/results/results_extra.hpp"

namespace kestrane::store::testing {

using namespace std::chrono_literals;

namespace {

// Reads back through the public Results call with the global scope, so the tests see rows as a
// caller would. A failed read is recorded and gives an empty list, which the size assertions in
// the tests then catch.
std::vector<checks::Result> readAll(Store& s, std::int64_t target, base::Time from, base::Time to) {
  ResultFilter f;
  f.Target = target;
  f.From = from;
  f.To = to;
  auto r = Results(s, Global(), f, to);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::vector<checks::Result>{});
}

}  // namespace

using ResultsWrite = ResultsStore;

TEST_F(ResultsWrite, StoredFormsRoundTrip) {
  checks::Result r = R(1, rfc3339("2026-03-10T12:00:00.123Z"), "degraded");
  r.Host = 0;
  r.Family = 4;
  r.Probe = 9;
  r.PairID = 77;
  r.Signature = "sig";
  r.ErrorClass = "http";
  r.Error = "boom";
  // Durations are stored as whole microseconds, cut towards zero: 1500 ns becomes 1.
  r.RTT = 1500ns;
  r.DNS = 0ns;
  // Cut to microseconds this is 0, and a phase of 0 is stored as NULL, just like the DNS time
  // above. The total is different: its 0 is stored as 0.
  r.Connect = -5ns;
  r.TLS = 2ms;
  r.TTFB = 3ms;
  r.Wait = 4ms;
  r.Download = 5ms;
  r.Total = 0ns;
  r.HTTPStatus = 503;
  r.Size = 1234;
  r.FinalURL = "https://example.com/";
  r.Redirects = 2;
  r.TLSVersion = "1.3";
  r.Cipher = "TLS_AES_128_GCM_SHA256";
  r.CDN = "edge";
  r.Address = "2001:db8::1";
  r.RetryAfter = 5s;
  r.Problems = {"slow"};
  checks::Result neg = R(1, rfc3339("2026-03-10T12:00:01Z"));
  // Shows the direction of the cut for negative values: -1.5 microseconds becomes -1, where
  // rounding down would give -2.
  neg.Total = -1500ns;
  neg.Pair = "warm";
  add({r, neg});

  // All conditions sit in one WHERE clause, so the count is 1 only if every stored form is right
  // in the same row. The typeof check tells an empty text from an empty blob.
  EXPECT_EQ(count(0, "2026-03",
                  "SELECT COUNT(*) FROM results WHERE rtt = 1 AND t_dns IS NULL AND "
                  "t_connect IS NULL AND t_tls = 2000 AND t_wait = 4000 AND t_total = 0 AND "
                  "pair = 'single' AND extra = '' AND typeof(extra) = 'text'"),
            1);
  EXPECT_EQ(count(0, "2026-03", "SELECT t_total FROM results WHERE pair = 'warm'"), -1);

  auto rows = readAll(*s_, 1, rfc3339("2026-03-10T00:00:00Z"), rfc3339("2026-03-11T00:00:00Z"));
  ASSERT_EQ(rows.size(), 2u);
  // The expected row is the one sent, with the changes storage makes: an empty pair is read as
  // "single", RTT loses its half microsecond, Connect comes back as 0, and RetryAfter and Problems
  // are not kept.
  checks::Result want = r;
  want.Pair = "single";
  want.RTT = 1000ns;
  want.Connect = 0ns;
  want.RetryAfter = 0ns;
  want.Problems.clear();
  const checks::Result& got = rows[0];
  EXPECT_EQ(got.Target, want.Target);
  EXPECT_EQ(got.TS, want.TS);
  EXPECT_EQ(got.Family, want.Family);
  EXPECT_EQ(got.Pair, want.Pair);
  EXPECT_EQ(got.Probe, want.Probe);
  EXPECT_EQ(got.PairID, want.PairID);
  EXPECT_EQ(got.Status, want.Status);
  EXPECT_EQ(got.Signature, want.Signature);
  EXPECT_EQ(got.ErrorClass, want.ErrorClass);
  EXPECT_EQ(got.Error, want.Error);
  EXPECT_EQ(got.RTT, want.RTT);
  EXPECT_EQ(got.DNS, want.DNS);
  EXPECT_EQ(got.Connect, want.Connect);
  EXPECT_EQ(got.TLS, want.TLS);
  EXPECT_EQ(got.TTFB, want.TTFB);
  EXPECT_EQ(got.Wait, want.Wait);
  EXPECT_EQ(got.Download, want.Download);
  EXPECT_EQ(got.Total, want.Total);
  EXPECT_EQ(got.HTTPStatus, want.HTTPStatus);
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.FinalURL, want.FinalURL);
  EXPECT_EQ(got.Redirects, want.Redirects);
  EXPECT_EQ(got.TLSVersion, want.TLSVersion);
  EXPECT_EQ(got.Cipher, want.Cipher);
  EXPECT_EQ(got.CDN, want.CDN);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Extra, "");
  EXPECT_EQ(got.RetryAfter, 0ns);
  EXPECT_TRUE(got.Problems.empty());
  EXPECT_EQ(rows[1].Total, -1000ns);
}

TEST_F(ResultsWrite, FilesPerHostAndMonth) {
  // The first two rows are one millisecond apart on both sides of the month turn, so a month taken
  // in any zone but UTC would put them into one file.
  checks::Result a = R(1, rfc3339("2026-01-31T23:59:59.999Z"));
  checks::Result b = R(1, rfc3339("2026-02-01T00:00:00Z"));
  checks::Result c = R(2, rfc3339("2026-01-15T00:00:00Z"));
  c.Host = 5;
  add({a, b, c});
  EXPECT_EQ(count(0, "2026-01", "SELECT COUNT(*) FROM results"), 1);
  EXPECT_EQ(count(0, "2026-02", "SELECT COUNT(*) FROM results"), 1);
  EXPECT_EQ(count(5, "2026-01", "SELECT COUNT(*) FROM results"), 1);
  // Host 5 has a row in January only; February's file for host 0 must not bring one along for it.
  EXPECT_FALSE(std::filesystem::exists(path(5, "2026-02")));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "results" / "5").c_str(), &st), 0);
  // The host directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ResultsWrite, EmptyBatchTouchesNothing) {
  add({});
  // Not even the host's directory is made when there is nothing to write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "results" / "0"));
}

TEST_F(ResultsWrite, DuplicatesKeepTheFirst) {
  const auto t = rfc3339("2026-03-10T12:00:00Z");
  checks::Result first = R(1, t, "ok");
  checks::Result again = R(1, t, "down");
  again.Pair = "single";  // the same key as the empty pair
  checks::Result other_family = R(1, t, "down");
  other_family.Family = 6;
  // The duplicate comes once within the same batch and once in a later one. In both cases the
  // stored "ok" row wins over "down", and the write reports no error. A different family makes a
  // different key, so that row stays.
  add({first, again, other_family});
  add({again});
  auto rows = readAll(*s_, 1, t, t + 1s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Family, 0);
  EXPECT_EQ(rows[0].Status, "ok");
  EXPECT_EQ(rows[1].Family, 6);
}

TEST_F(ResultsWrite, PackedExtrasInTheFile) {
  const auto t = rfc3339("2026-03-10T12:00:00Z");
  // Whether an extra was packed shows in its SQLite type: blob for template and numbers, text for
  // the object kept as sent. Packing needs at least one number, and a "resolver" that is an object
  // keeps the whole extra as text although "ms" is a number.
  struct Case {
    const char* extra;
    const char* type;
  } cases[] = {
      {R"({"port":443,"ms":12.50,"name":"tcp"})", "blob"},
      {R"({"port":80,"ms":0.25,"name":"tcp"})", "blob"},  // same shape, same template
      {R"({"resolver":{"a":["192.0.2.1"]},"ms":3})", "text"},
      {R"({"resolver":"192.0.2.1","ms":3})", "blob"},
      {R"({"name":"no numbers"})", "text"},
  };
  std::vector<checks::Result> batch;
  for (size_t i = 0; i < std::size(cases); ++i) {
    checks::Result r = R(1, t + std::chrono::seconds(i));
    r.Extra = cases[i].extra;
    batch.push_back(r);
  }
  add(batch);

  auto f = monthFile(0, "2026-03");
  ASSERT_TRUE(f);
  auto types = f->db().query("SELECT typeof(extra) FROM results ORDER BY ts").all<std::string>();
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((*types)[i], cases[i].type) << i;
  // The worked example, byte for byte: template #1 of a fresh file, then 443 and 12.50.
  auto hex = f->db().query("SELECT hex(extra) FROM results ORDER BY ts LIMIT 1").one<std::string>();
  EXPECT_EQ(hex.value_or(""), "01F606C413");
  // Three rows are packed but the first two have the same shape, so two templates are enough.
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results_tpl"), 2);

  auto rows = readAll(*s_, 1, t, t + 1min);
  ASSERT_EQ(rows.size(), std::size(cases));
  // Packing must not show to a reader: every extra comes back character for character, with 12.50
  // keeping its last zero.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i].Extra, cases[i].extra);
}

TEST_F(ResultsWrite, TemplatesPerTargetAreBounded) {
  const auto t = rfc3339("2026-03-10T00:00:00Z");
  std::vector<checks::Result> batch;
  // The loop makes 501 different shapes, one more than a target may add. The last one is still
  // stored, as text.
  for (int i = 0; i <= 500; ++i) {
    checks::Result r = R(1, t + std::chrono::seconds(i));
    r.Extra = "{\"k" + std::to_string(i) + "\":1}";
    batch.push_back(r);
  }
  add(batch);
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results_tpl WHERE target = 1"), 500);
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results WHERE typeof(extra) = 'text'"), 1);

  // An earlier shape keeps packing; another target shares it without counting it.
  checks::Result again = R(1, t + 1h);
  again.Extra = R"({"k0":2})";
  checks::Result other = R(2, t + 1h);
  other.Extra = R"({"k0":3})";
  add({again, other});
  // The 500 packed rows of the first batch plus the two just added. The template count below stays
  // at 500, so neither of them brought a template of its own.
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results WHERE typeof(extra) = 'blob'"), 502);
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results_tpl"), 500);
  auto rows = readAll(*s_, 2, t, t + 2h);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Extra, R"({"k0":3})");
}

// A batch that fails part-way keeps none of its rows, and the template it inserted (then
// lost to the rollback) is not reused by the next batch.
TEST_F(ResultsWrite, FailedBatchRollsBackWhole) {
  const auto t = rfc3339("2026-03-10T12:00:00Z");
  // This row creates the month file, so that there is a table to put the trigger on.
  add({R(1, t)});
  auto f = monthFile(0, "2026-03");
  ASSERT_TRUE(f);
  auto trig = f->write([](Tx& tx) {
    // The trigger refuses a single target id, which lets the failure happen in the middle of a
    // batch while other rows are accepted.
    return tx.script(
        "CREATE TRIGGER refuse BEFORE INSERT ON results WHEN NEW.target = 666 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  ASSERT_TRUE(trig) << trig.error().message();

  checks::Result packed = R(2, t + 1s);
  packed.Extra = R"({"fresh":5})";
  checks::Result bad = R(666, t + 2s);
  // The order matters: the packed row comes first, so its template and its row have been inserted
  // by the time the second row fails.
  auto r = AddResults(*s_, std::vector<checks::Result>{packed, bad});
  ASSERT_FALSE(r);
  // The error names the row that failed by target and time, then carries the database's own
  // message.
  EXPECT_TRUE(
      r.error().message().starts_with("result for target #666 at 2026-03-10 12:00:02 +0000 UTC: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("refused"), std::string::npos);
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results WHERE target = 2"), 0);
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results_tpl"), 0);

  // The same shape is sent again. If the store still remembered the template that was rolled back,
  // this row would point at one the file does not hold and its extra could not be rebuilt.
  add({R(3, t + 3s), packed});
  auto rows = readAll(*s_, 2, t, t + 1min);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Extra, R"({"fresh":5})");
}

TEST_F(ResultsWrite, FileSchema) {
  add({R(1, rfc3339("2026-03-10T12:00:00Z"))});
  auto f = monthFile(0, "2026-03");
  ASSERT_TRUE(f);
  auto cols = f->db().query("SELECT name FROM pragma_table_info('results')").all<std::string>();
  ASSERT_TRUE(cols);
  // The count and the two ends pin the column layout: a column added, removed or put after t_wait
  // fails here.
  ASSERT_EQ(cols->size(), 27u);
  EXPECT_EQ(cols->front(), "target");
  EXPECT_EQ(cols->back(), "t_wait");
  // A missing key reads as an empty string, so it fails the comparison instead of ending the test.
  EXPECT_EQ(f->meta("purpose").value_or(""), "results");
  EXPECT_EQ(f->meta("schema_version").value_or(""), "6");
  EXPECT_EQ(f->meta("rolled_1m").value_or(""), "1");
}

TEST_F(ResultsWrite, ReadingAMissingMonthCreatesNothing) {
  auto f = s_->month(9, "2026-03", "results", false);
  ASSERT_TRUE(f);
  // With the create flag off, a month without a file is a success holding a null pointer, so
  // callers have to check both the result and the pointer.
  EXPECT_EQ(*f, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "results" / "9"));
  // A read over a month no host has a file for gives no rows and no error.
  auto rows = readAll(*s_, 1, rfc3339("2026-03-01T00:00:00Z"), rfc3339("2026-04-01T00:00:00Z"));
  EXPECT_TRUE(rows.empty());
}

}  // namespace kestrane::store::testing
