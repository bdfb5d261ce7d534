// A recorded deletion stopped between two of its steps, as a crash stops it: a child process
// runs it and ends itself at the named step; the state directory is then opened again as the
// service's start does it (SettleDeletions), and the audit trail is compared with what is
// left on disk. Every deletion is named once, with what really went, and none is claimed that
// did not happen.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/deletions.hpp"
#include "store/history/events.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace kestrane::store::testing::deletion_kill {
namespace {

namespace fs = std::filesystem;
using support::utc;

constexpr std::int64_t kStart = 1'767'225'600'000;  // 2026-01-01T00:00:00Z in ms
constexpr int kRows = 3000;
constexpr int kEvents = 40;
const char* const kMonths[] = {"2025-11", "2025-12", "2026-01"};

// Host 1's results of three months, January's holding rows (wide enough that a compaction
// gives space back), and events of one kind.
void fabricate(const fs::path& dir) {
  auto st = support::open_store(dir);
  ASSERT_TRUE(st) << st.error().message();
  for (const char* m : kMonths) ASSERT_TRUE((*st)->month(1, m, "results", true));
  auto jan = (*st)->month(1, "2026-01", "results", false);
  ASSERT_TRUE(jan && *jan);
  std::string sql = "BEGIN;";
  for (int i = 0; i < kRows; ++i) {
    sql += "INSERT INTO results (target, ts, status, error) VALUES (7," +
           std::to_string(kStart + i * 60'000) + ",'down','" + std::string(200, 'x') + "');";
  }
  sql += "COMMIT;";
  ASSERT_TRUE((*jan)->db().script(sql));
  for (int i = 0; i < kEvents; ++i) {
    Event e;
    e.TS = utc(2026, 1, 2);
    e.Kind = "disk.full";
    e.SubjectKind = "host";
    e.SubjectID = 1;
    e.Summary = "disk full";
    ASSERT_TRUE(AddEvent(**st, e));
  }
  ASSERT_TRUE((*st)->Close());
}

// What the disk holds of what the deletions touch.
struct Left {
  std::int64_t rows = 0;    // January's results
  std::int64_t files = 0;   // results month files of host 1
  std::int64_t events = 0;  // events of the cleared kind
};

Left leftIn(Store& s) {
  Left l;
  for (const char* m : kMonths) {
    if (fs::exists(s.monthPath(1, m, "results"))) ++l.files;
  }
  if (auto jan = s.month(1, "2026-01", "results", false); jan && *jan) {
    l.rows = (*jan)->db().query("SELECT count(*) FROM results").one<std::int64_t>().value_or(-1);
  }
  l.events = s.history()
                 .db()
                 .query("SELECT count(*) FROM events WHERE kind = 'disk.full'")
                 .one<std::int64_t>()
                 .value_or(-1);
  return l;
}

enum class Op { dropMonth, dropOlder, flush, dropEvents };

DeletionRequest requestOf(Op op) {
  DeletionRequest r;
  r.Actor = "admin";
  r.SubjectKind = "host";
  r.SubjectID = 1;
  r.At = utc(2026, 2, 10, 12);
  switch (op) {
    case Op::dropMonth:
      r.Action = "data.drop_month";
      r.Data = {{"kind", "results"}, {"month", "2026-01"}};
      break;
    case Op::dropOlder:
      r.Action = "data.drop_older";
      r.Data = {{"kind", "results"}, {"before", "2026-01-15T00:00:00Z"}};
      break;
    case Op::flush:
      r.Action = "data.flush";
      r.Data = {
          {"kind", "results"}, {"from", "2026-01-01T00:00:00Z"}, {"to", "2026-02-01T00:00:00Z"}};
      break;
    case Op::dropEvents:
      r.Action = "data.drop_events";
      r.SubjectKind = "server";
      r.SubjectID = 0;
      r.Data = {{"kind", "disk.full"}, {"contains", ""}, {"older_than", ""}};
      break;
  }
  return r;
}

base::Result<std::int64_t> runOp(Store& s, Op op) {
  const DeletionRequest r = requestOf(op);
  switch (op) {
    case Op::dropMonth:
      return RecordedDropMonth(s, Global(), r, "results", 1, "2026-01");
    case Op::dropOlder:
      return RecordedDropOlder(s, Global(), r, "results", 1, utc(2026, 1, 15));
    case Op::flush:
      return RecordedFlush(s, Global(), r, "results", 1, utc(2026, 1, 1), utc(2026, 2, 1));
    case Op::dropEvents:
      return RecordedDropEvents(s, Global(), r, "disk.full", "", {});
  }
  return 0;
}

// Runs in the child: the deletion, ended (status 9) at the first time it reaches `dieAt`; with
// `rewrite`, January's file is first written afresh at its path, as a writer that asked for
// the month after its removal would have.
[[noreturn]] void deleteThenDie(const fs::path& dir, Op op, std::string dieAt, bool rewrite) {
  auto st = support::open_store(dir);
  if (!st) _exit(3);
  Store& s = **st;
  s.DeletionStep = [&](std::string_view step) {
    if (step != dieAt) return;
    if (rewrite && !s.month(1, "2026-01", "results", true)) _exit(4);
    _exit(9);
  };
  _exit(runOp(s, op) ? 0 : 5);
}

int statusOf(const fs::path& dir, Op op, const std::string& dieAt, bool rewrite) {
  const pid_t pid = ::fork();
  if (pid == 0) deleteThenDie(dir, op, dieAt, rewrite);
  EXPECT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<Event> auditsOf(Store& s, std::string_view action) {
  EventFilter f;
  f.AuditOnly = true;
  auto all = Events(s, Global(), f);
  EXPECT_TRUE(all) << all.error().message();
  std::vector<Event> out;
  for (Event& e : all.value_or(std::vector<Event>{})) {
    if (e.Summary == action) out.push_back(std::move(e));
  }
  return out;
}

std::int64_t journalRows(Store& s) {
  return s.history().db().query("SELECT count(*) FROM deletions").one<std::int64_t>().value_or(-1);
}

struct Case {
  const char* name;
  Op op;
  const char* dieAt;  // "" runs to the end
  bool rewrite;
  const char* key;    // the outcome's key
  std::int64_t gone;  // what the record must say went
  Left left;          // what the disk must hold afterwards
};

const Case kCases[] = {
    {"month removed, stopped before its record",
     Op::dropMonth,
     "deleted",
     false,
     "files",
     1,
     {0, 2, kEvents}},
    {"month removal stopped before it began",
     Op::dropMonth,
     "journaled",
     false,
     "files",
     0,
     {kRows, 3, kEvents}},
    {"month removed and written afresh before the stop",
     Op::dropMonth,
     "deleted",
     true,
     "files",
     1,
     {0, 3, kEvents}},
    {"older months, stopped after the first file",
     Op::dropOlder,
     "file",
     false,
     "files",
     1,
     {kRows, 2, kEvents}},
    {"older months run to their end", Op::dropOlder, "", false, "files", 2, {kRows, 1, kEvents}},
    {"flush stopped before its delete",
     Op::flush,
     "journaled",
     false,
     "rows",
     0,
     {kRows, 3, kEvents}},
    {"flush stopped after its delete, before its compaction",
     Op::flush,
     "file",
     false,
     "rows",
     kRows,
     {0, 3, kEvents}},
    {"flush stopped before its record",
     Op::flush,
     "deleted",
     false,
     "rows",
     kRows,
     {0, 3, kEvents}},
    {"events cleared, stopped before the delete",
     Op::dropEvents,
     "journaled",
     false,
     "events",
     0,
     {kRows, 3, kEvents}},
    {"events cleared, stopped before the record",
     Op::dropEvents,
     "deleted",
     false,
     "events",
     kEvents,
     {kRows, 3, 0}},
};

TEST(DeletionKill, TheTrailAfterARestartNamesWhatWentAndNothingElse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::TempDir tmp("deletion-kill");
    const fs::path dir = tmp.path() / "state";
    fabricate(dir);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const bool dies = *c.dieAt != '\0';
    ASSERT_EQ(statusOf(dir, c.op, c.dieAt, c.rewrite), dies ? 9 : 0);

    auto st = support::open_store(dir);
    ASSERT_TRUE(st) << st.error().message();
    Store& s = **st;
    EXPECT_EQ(journalRows(s), dies ? 1 : 0);
    auto settled = SettleDeletions(s);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(*settled, dies ? 1 : 0);
    EXPECT_EQ(journalRows(s), 0);

    const Left left = leftIn(s);
    EXPECT_EQ(left.rows, c.left.rows);
    EXPECT_EQ(left.files, c.left.files);
    EXPECT_EQ(left.events, c.left.events);

    const DeletionRequest asked = requestOf(c.op);
    const auto records = auditsOf(s, asked.Action);
    ASSERT_EQ(records.size(), 1u);
    const Event& e = records[0];
    EXPECT_EQ(e.Actor, "admin");
    EXPECT_EQ(e.SubjectKind, asked.SubjectKind);
    EXPECT_EQ(e.SubjectID, asked.SubjectID);
    EXPECT_EQ(e.TS, asked.At);
    const auto data = nlohmann::json::parse(e.Data);
    EXPECT_EQ(data[c.key], c.gone) << e.Data;
    EXPECT_EQ(data.value("interrupted", false), dies) << e.Data;
    for (const auto& [k, v] : asked.Data.items()) EXPECT_EQ(data[k], v) << k;

    // A second start finds nothing left to record.
    auto again = SettleDeletions(s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(auditsOf(s, asked.Action).size(), 1u);
    ASSERT_TRUE(s.Close());
  }
}

std::int64_t freePages(Store& s) {
  auto jan = s.month(1, "2026-01", "results", false);
  if (!jan || !*jan) return -1;
  return (*jan)->db().query("PRAGMA freelist_count").one<std::int64_t>().value_or(-1);
}

// A flush stopped after its delete and before its compaction: running it again finds nothing
// to delete and gives the space back all the same.
TEST(DeletionKill, AFlushRunAgainGivesBackTheSpaceOfOneStoppedBeforeItsCompaction) {
  support::TempDir tmp("deletion-space");
  const fs::path dir = tmp.path() / "state";
  fabricate(dir);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(statusOf(dir, Op::flush, "file", false), 9);

  auto st = support::open_store(dir);
  ASSERT_TRUE(st) << st.error().message();
  Store& s = **st;
  ASSERT_TRUE(SettleDeletions(s));
  const std::int64_t before = freePages(s);
  EXPECT_GT(before, 100);
  auto n = runOp(s, Op::flush);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(freePages(s), 0);
  auto jan = s.month(1, "2026-01", "results", false);
  ASSERT_TRUE(jan && *jan);
  EXPECT_EQ((*jan)->meta("vacuum_due").value_or("?"), "");
  // The run again is a request of its own, recorded as deleting nothing.
  const auto records = auditsOf(s, "data.flush");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(records[0].Data)["rows"], 0);
  EXPECT_EQ(nlohmann::json::parse(records[1].Data)["rows"], kRows);
  ASSERT_TRUE(s.Close());
}

}  // namespace
}  // namespace kestrane::store::testing::deletion_kill
