// A compaction killed at any moment loses and changes nothing: a child process compacts a
// fabricated month pair and is killed at seeded random moments until one run completes; after
// every kill the files pass SQLite's integrity check, hold every sample and result, and read
// back as they did before the first run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/results/compaction.hpp"
#include "store/results/results_extra.hpp"
#include "store/results/results_storage.hpp"
#include "store/results/sample_readers.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::store::testing {
namespace {

constexpr std::int64_t kStart = 1'767'225'600'000;  // 2026-01-01T00:00:00Z in ms
constexpr int kSamples = 3000;

std::string minuteAt(std::int64_t i) { return std::to_string(kStart + i * 60'000); }

// Fills host 1's January: extras as text (uptime at every push), per-account rows, legacy
// extras on the first samples, and results with text extras.
void fabricate(const std::filesystem::path& dir) {
  auto st = support::open_store(dir);
  ASSERT_TRUE(st) << st.error().message();
  auto m = (*st)->month(1, "2026-01", "metrics", true);
  auto r = (*st)->month(1, "2026-01", "results", true);
  ASSERT_TRUE(m && r);
  std::string sql =
      "BEGIN; INSERT INTO users (id, login, uid) VALUES (1,'a',1),(2,'b',2),(3,'c',3);";
  for (int i = 0; i < kSamples; ++i) {
    const std::string legacy =
        i < 200 ? "'{\"raid\":{\"md0\":" + std::to_string(i % 3) + "}}'" : "''";
    sql += "INSERT INTO samples (ts, cpu, extra) VALUES (" + minuteAt(i) + "," + std::to_string(i) +
           "," + legacy + ");";
    sql += "INSERT INTO extra_state (key, ts, val) VALUES ('uptime'," + minuteAt(i) + ",'" +
           std::to_string(1000 + i * 60) + "'),('disk'," + minuteAt(i) +
           ",'{\"used\":" + std::to_string(i / 7) + ",\"temp\":3" + std::to_string(i % 10) +
           ".5}');";
    for (int u = 1; u <= 3; ++u) {
      sql += "INSERT INTO user_samples (ts, user, cpu, rss, mem, procs) VALUES (" + minuteAt(i) +
             "," + std::to_string(u) + "," + std::to_string(i % 50) + ",4096,0," +
             std::to_string(u) + ");";
    }
  }
  sql += "COMMIT;";
  ASSERT_TRUE((*m)->db().script(sql));
  sql = "BEGIN;";
  for (int i = 0; i < kSamples; ++i) {
    sql += "INSERT INTO results (target, ts, status, extra) VALUES (7," + minuteAt(i) +
           ",'ok','{\"bytes\":" + std::to_string(1000 + i) + ",\"code\":200}');";
  }
  sql += "COMMIT;";
  ASSERT_TRUE((*r)->db().script(sql));
  ASSERT_TRUE((*st)->Close());
}

struct Reading {
  std::int64_t samples = 0;
  std::int64_t results = 0;
  std::map<std::int64_t, std::string> extras;    // probe time → extra in force and accounts
  std::map<std::int64_t, std::string> results_;  // result time → its extra
  bool operator==(const Reading&) const = default;
};

// The first difference between two readings, "" when none.
std::string firstDifference(const Reading& a, const Reading& b) {
  if (a.samples != b.samples)
    return "samples " + std::to_string(a.samples) + " vs " + std::to_string(b.samples);
  if (a.results != b.results)
    return "results " + std::to_string(a.results) + " vs " + std::to_string(b.results);
  for (const auto& [t, v] : a.extras) {
    auto it = b.extras.find(t);
    if (it == b.extras.end() || it->second != v) {
      return "extra at " + std::to_string(t) + ": " + v + " vs " +
             (it == b.extras.end() ? "none" : it->second);
    }
  }
  for (const auto& [t, v] : a.results_) {
    auto it = b.results_.find(t);
    if (it == b.results_.end() || it->second != v)
      return "result at " + std::to_string(t) + ": " + v;
  }
  return "";
}

// What a reader sees. Probe times skip the legacy samples, whose extras only a finished move
// puts where the readers look.
Reading readBack(const std::filesystem::path& dir, bool* intact) {
  Reading out;
  auto st = support::open_store(dir);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return out;
  *intact = true;
  for (const char* kind : {"metrics", "results"}) {
    auto f = (*st)->month(1, "2026-01", kind, false);
    EXPECT_TRUE(f && *f);
    if (!f || !*f) return out;
    auto check = (**f).db().query("PRAGMA integrity_check").one<std::string>();
    *intact = *intact && check && *check == "ok";
  }
  auto m = *(*st)->month(1, "2026-01", "metrics", false);
  auto r = *(*st)->month(1, "2026-01", "results", false);
  out.samples = m->db().query("SELECT count(*) FROM samples").one<std::int64_t>().value_or(-1);
  out.results = r->db().query("SELECT count(*) FROM results").one<std::int64_t>().value_or(-1);
  for (int i = 200; i < kSamples; i += 97) {
    const std::int64_t t = kStart + i * 60'000 + 30'000;
    std::string line;
    for (const char* key : {"uptime", "disk"}) {
      auto got = slotExtra(base::Context::background(), *m, key, t, t + 20'000);
      line += std::string(key) + "=" +
              (got && *got ? std::to_string(base::to_millis((*got)->TS)) + ":" + (*got)->Extra
                           : std::string("none")) +
              " ";
    }
    auto users = usersAt(base::Context::background(), *m, t - 30'000);
    for (const userRow& u : users.value_or(std::vector<userRow>{})) {
      line += " " + u.Name + "/" + std::to_string(u.CPU);
    }
    out.extras[t] = line;
  }
  auto rows = r->db().query("SELECT ts, extra FROM results ORDER BY ts").all([&](const Row& row) {
    return std::pair(row.int64(0), unpackResultExtra(*r, row.value(1)).value_or("unreadable"));
  });
  if (rows) {
    for (auto& [ts, extra] : *rows) out.results_[ts] = extra;
  }
  (void)(*st)->Close();
  return out;
}

// Runs in the child: compacts both files, then leaves with 0 when everything ran.
[[noreturn]] void compactChild(const std::filesystem::path& dir) {
  auto st = support::open_store(dir);
  if (!st) _exit(3);
  MonthCompaction out;
  const auto ctx = base::Context::background();
  if (!CompactMetricsMonth(**st, ctx, Global(), 1, "2026-01", out)) _exit(4);
  if (!CompactResultsMonth(**st, ctx, Global(), 1, "2026-01", out)) _exit(5);
  (void)(*st)->Close();
  _exit(0);
}

// Runs in the child: rewrites the metrics file again and again.
[[noreturn]] void vacuumChild(const std::filesystem::path& dir) {
  auto st = support::open_store(dir);
  if (!st) _exit(3);
  auto f = (*st)->month(1, "2026-01", "metrics", false);
  if (!f || !*f) _exit(4);
  for (;;) (void)vacuum(**f);
}

// Starts fn in a child and kills it after `after` unless it ended; whether it ended by itself
// with status 0.
template <class F>
bool runKilledAfter(F fn, std::chrono::milliseconds after) {
  const pid_t pid = ::fork();
  if (pid == 0) fn();
  EXPECT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + after;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CompactionKill, AKilledRunLosesNothingAndTheNextFinishesIt) {
  support::TempDir tmp("compact-kill");
  const auto dir = tmp.path() / "state";
  fabricate(dir);
  bool intact = false;
  const Reading before = readBack(dir, &intact);
  ASSERT_TRUE(intact);
  ASSERT_EQ(before.samples, kSamples);

  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> pause(5, 150);
  bool finished = false;
  int kills = 0;
  for (int round = 0; round < 40 && !finished; ++round) {
    const int ms = pause(rng);
    finished = runKilledAfter([&] { compactChild(dir); }, std::chrono::milliseconds(ms));
    if (!finished) ++kills;
    SCOPED_TRACE("round " + std::to_string(round) + " killed after " + std::to_string(ms) + " ms");
    const Reading now = readBack(dir, &intact);
    ASSERT_TRUE(intact);
    ASSERT_EQ(firstDifference(before, now), "");
  }
  // Whatever the kills left, one more run finishes the work.
  if (!finished) finished = runKilledAfter([&] { compactChild(dir); }, std::chrono::minutes(5));
  ASSERT_TRUE(finished);
  EXPECT_GE(kills, 3);
  EXPECT_EQ(firstDifference(before, readBack(dir, &intact)), "");

  // A kill in the middle of the file's rewrite.
  for (int round = 0; round < 3; ++round) {
    runKilledAfter([&] { vacuumChild(dir); }, std::chrono::milliseconds(pause(rng)));
    const Reading now = readBack(dir, &intact);
    ASSERT_TRUE(intact);
    ASSERT_EQ(firstDifference(before, now), "");
  }

  auto st = support::open_store(dir);
  ASSERT_TRUE(st);
  auto m = *(*st)->month(1, "2026-01", "metrics", false);
  EXPECT_EQ(m->db().query("SELECT count(*) FROM samples WHERE extra <> ''").one<std::int64_t>(), 0);
  EXPECT_EQ(m->db().query("SELECT count(*) FROM user_samples").one<std::int64_t>(), 0);
  EXPECT_EQ(m->db()
                .query("SELECT count(*) FROM extra_state WHERE typeof(val) = 'text'")
                .one<std::int64_t>(),
            0);
  (void)(*st)->Close();
}

// Runs in the child: compacts the metrics file and dies at once, as a kill would end it, the
// moment every row is rewritten and the shrink has not begun (then with status 9).
[[noreturn]] void rewriteThenDieChild(const std::filesystem::path& dir) {
  auto st = support::open_store(dir);
  if (!st) _exit(3);
  auto f = (*st)->month(1, "2026-01", "metrics", false);
  if (!f || !*f) _exit(4);
  std::jthread watch([m = *f](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto owed = m->meta("vacuum_due");
      auto left = m->db()
                      .query(
                          "SELECT (SELECT count(*) FROM user_samples) + "
                          "(SELECT count(*) FROM samples WHERE extra <> '')")
                      .one<std::int64_t>();
      if (owed && *owed == "1" && left && *left == 0) _exit(9);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  MonthCompaction out;
  if (!CompactMetricsMonth(**st, base::Context::background(), Global(), 1, "2026-01", out)) {
    _exit(5);
  }
  _exit(0);
}

// The exit status of fn run in a child.
template <class F>
int statusOf(F fn) {
  const pid_t pid = ::fork();
  if (pid == 0) fn();
  EXPECT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run ended after its rewrite and before its shrink: the next run finds nothing to rewrite
// and shrinks the file all the same.
TEST(CompactionKill, AMonthRewrittenButNotShrunkIsShrunkByTheNextRun) {
  support::TempDir tmp("compact-owed");
  const auto dir = tmp.path() / "state";
  bool dead = false;
  for (int round = 0; round < 10 && !dead; ++round) {
    std::filesystem::remove_all(dir);
    fabricate(dir);
    const int status = statusOf([&] { rewriteThenDieChild(dir); });
    ASSERT_TRUE(status == 9 || status == 0) << status;
    dead = status == 9;  // 0: the shrink won the race with the watch; try again
  }
  ASSERT_TRUE(dead);
  bool intact = false;
  const Reading left = readBack(dir, &intact);
  ASSERT_TRUE(intact);

  auto st = support::open_store(dir);
  ASSERT_TRUE(st);
  MonthCompaction again;
  ASSERT_TRUE(
      CompactMetricsMonth(**st, base::Context::background(), Global(), 1, "2026-01", again));
  EXPECT_EQ(again.Rows, 0);
  EXPECT_LT(again.BytesAfter, again.BytesBefore);
  auto m = *(*st)->month(1, "2026-01", "metrics", false);
  EXPECT_EQ(m->meta("vacuum_due").value_or("?"), "");
  (void)(*st)->Close();
  EXPECT_EQ(firstDifference(left, readBack(dir, &intact)), "");
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace kestrane::store::testing
