#include "store/results/flush.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/file.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/results/extras.hpp"
#include "store/results/results_storage.hpp"
#include "store/results/rollup_1m.hpp"
#include "store/results/sample_readers.hpp"
#include "store/results/samples.hpp"

namespace kestrane::store {

namespace {

using base::Time;

// The actor and kind checks every upkeep operation starts with.
Result<void> upkeepAllowed(const Scope& actor, std::string_view kind) {
  if (!actor.IsGlobal()) return base::fail(Error::Forbidden());
  if (!actor.Write) return base::fail(Error::ReadOnly());
  if (kind != kKindResults && kind != kKindMetrics) {
    return base::fail(Error::Invalid().wrap("kind " + base::quote(kind) + ": results or metrics"));
  }
  return base::ok();
}

Result<std::vector<std::int64_t>> upkeepHosts(const Store& s, std::string_view kind,
                                              std::int64_t host) {
  if (host != 0) return std::vector<std::int64_t>{host};
  return dirsOf(s, kind);
}

// An extra whose newest row before the period's end lies inside the period; its value was in
// force after the end, until the key's next row.
struct carriedExtra {
  std::string key;
  std::int64_t ts = 0;
  sql::Value val;
};

// Extras are stored only when they change, so deleting the period's rows would let the value
// from before the period, or none, stand for the samples after it. Their value at the period's
// end is read here, before the deletion, and written back at t afterwards.
Result<std::vector<carriedExtra>> carriedExtras(Tx& tx, std::int64_t f, std::int64_t t) {
  return tx
      .query(
          "SELECT key, ts, val FROM extra_state e WHERE ts >= ? AND ts = (SELECT MAX(ts) FROM "
          "extra_state WHERE key = e.key AND ts < ?) AND NOT EXISTS (SELECT 1 FROM extra_state "
          "WHERE key = e.key AND ts = ?)",
          f, t, t)
      .all([](const Row& r) {
        return carriedExtra{r.get<std::string>(0), r.get<std::int64_t>(1), r.get<sql::Value>(2)};
      });
}

// Writes the carried values at t; an uptime is advanced to t, and stored packed against the
// template in force at t when it packs the same way, else with a template of its own at t.
Result<void> writeCarried(file& fl, Tx& tx, std::vector<carriedExtra>& carried, std::int64_t t) {
  for (carriedExtra& c : carried) {
    if (c.key == "uptime") {
      auto text = extraVal(fl, c.key, c.ts, c.val);
      if (!text) return base::fail(text.error());
      const std::string val = uptimeAt(*text, c.ts, t);
      c.val = val;
      if (auto packed = packJSON(val)) {
        auto tpl = tx.query(
                         "SELECT tpl FROM extra_tpl WHERE key = ? AND ts <= ? ORDER BY ts DESC "
                         "LIMIT 1",
                         c.key, t)
                       .one<sql::Bytes>();
        if (!tpl && !tpl.error().is(base::ErrKind::no_rows)) return base::fail(tpl.error());
        const sql::Bytes want(packed->tpl.begin(), packed->tpl.end());
        if (!tpl || *tpl != want) {
          auto ins = tx.exec("INSERT OR REPLACE INTO extra_tpl (key, ts, tpl) VALUES (?,?,?)",
                             c.key, t, want);
          if (!ins) return base::fail(ins.error());
        }
        const std::string nums = packNums(packed->nums);
        c.val = sql::Bytes(nums.begin(), nums.end());
      }
    }
    auto ins =
        tx.exec("INSERT OR IGNORE INTO extra_state (key, ts, val) VALUES (?,?,?)", c.key, t, c.val);
    if (!ins) return base::fail(ins.error());
  }
  return base::ok();
}

Result<std::int64_t> flushMetrics(file& fl, Tx& tx, std::string_view month, std::int64_t f,
                                  std::int64_t t, std::int64_t F, std::int64_t T) {
  // Values carried past the period's end belong in this file only when the end lies in its
  // month: later samples of another month start that file with every value in full.
  std::vector<carriedExtra> carried;
  if (monthKey(base::from_millis(t)) == month) {
    auto found = carriedExtras(tx, f, t);
    if (!found) return base::fail(found.error());
    carried = std::move(*found);
  }
  auto gone = tx.exec("DELETE FROM samples WHERE ts >= ? AND ts < ?", f, t);
  if (!gone) return base::fail(gone.error());
  for (const char* table : {"user_samples", "user_walks", "extra_state"}) {
    auto r = tx.exec(std::string("DELETE FROM ") + table + " WHERE ts >= ? AND ts < ?", f, t);
    if (!r) return base::fail(r.error());
  }
  if (auto r = writeCarried(fl, tx, carried, t); !r) return base::fail(r.error());
  if (auto r = tx.exec("DELETE FROM samples_1m WHERE ts >= ? AND ts < ?", F, T); !r) {
    return base::fail(r.error());
  }
  if (auto r = rollMinutes(tx, f, t); !r) return base::fail(r.error());
  return gone->changes;
}

Result<std::int64_t> flushResults(Tx& tx, std::int64_t f, std::int64_t t, std::int64_t F,
                                  std::int64_t T) {
  auto gone = tx.exec("DELETE FROM results WHERE ts >= ? AND ts < ?", f, t);
  if (!gone) return base::fail(gone.error());
  if (auto r = tx.exec("DELETE FROM results_1m WHERE ts >= ? AND ts < ?", F, T); !r) {
    return base::fail(r.error());
  }
  auto targets = tx.query("SELECT target FROM results_rolled").all<std::int64_t>();
  if (!targets) return base::fail(targets.error());
  for (std::int64_t target : *targets) {
    if (auto r = rollResults(tx, target, F, T); !r) return base::fail(r.error());
  }
  return gone->changes;
}

// The meta key of a file that lost rows and has not been compacted since. Compaction reads
// the same key (compaction.cpp).
constexpr std::string_view kVacuumDue = "vacuum_due";

// The stat of a path: its identity, or none when nothing is there; other failures are errors.
Result<std::optional<MonthFile>> identityOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) {
    if (errno == ENOENT) return std::optional<MonthFile>();
    return base::fail(Error::msg("store: stat " + path + ": " + std::strerror(errno)));
  }
  MonthFile id;
  id.Inode = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    id.Born = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 +
              static_cast<std::int64_t>(st.stx_btime.tv_nsec);
  }
  return std::optional<MonthFile>(id);
}

// Adds the month's file of the host to a plan when it exists.
Result<void> planFile(const Store& s, std::string_view kind, std::int64_t host,
                      std::string_view month, std::vector<MonthFile>& out) {
  auto id = identityOf(s.monthPath(host, month, kind));
  if (!id) return base::fail(id.error());
  if (!*id) return base::ok();
  MonthFile f = **id;
  f.Host = host;
  f.Month = std::string(month);
  out.push_back(std::move(f));
  return base::ok();
}

// One file's flush transaction; with a mark, the rows deleted are noted under it, and a file
// that lost rows is marked as owing a shrink, both in the same transaction as the deletion.
Result<std::int64_t> flushFile(file& fl, std::string_view kind, std::string_view month,
                               std::int64_t f, std::int64_t t, std::string_view mark) {
  const std::int64_t F = floorDiv(f, kMinuteMs) * kMinuteMs;
  const std::int64_t T = floorDiv(t + kMinuteMs - 1, kMinuteMs) * kMinuteMs;
  return fl.write([&](Tx& tx) -> Result<std::int64_t> {
    auto gone = kind == kKindMetrics ? flushMetrics(fl, tx, month, f, t, F, T)
                                     : flushResults(tx, f, t, F, T);
    if (!gone || *gone == 0) return gone;
    auto owed = tx.exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, '1')", kVacuumDue);
    if (!owed) return base::fail(owed.error());
    if (!mark.empty()) {
      auto noted = tx.exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", mark,
                           std::to_string(*gone));
      if (!noted) return base::fail(noted.error());
    }
    return gone;
  });
}

// Compacts a file that owes it, then clears what it owed.
Result<void> shrinkIfOwed(file& fl, bool deleted) {
  if (!deleted) {
    auto owed = fl.meta(kVacuumDue);
    if (!owed) return base::fail(owed.error());
    if (*owed != "1") return base::ok();
  }
  if (auto r = vacuum(fl); !r) return r;
  auto cleared = fl.writeOne("DELETE FROM meta WHERE key = ?", kVacuumDue);
  if (!cleared) return base::fail(cleared.error());
  return base::ok();
}

}  // namespace

Result<FlushPlan> PlanFlush(Store& s, const Scope& actor, std::string_view kind, std::int64_t host,
                            Time from, Time to) {
  if (auto r = upkeepAllowed(actor, kind); !r) return base::fail(r.error());
  if (base::is_zero(from) || base::is_zero(to) || to <= from) {
    return base::fail(Error::Invalid().wrap("flush: a period, oldest first"));
  }
  auto hosts = upkeepHosts(s, kind, host);
  if (!hosts) return base::fail(hosts.error());
  return FlushPlan{std::string(kind), std::move(*hosts), from, to};
}

Result<std::int64_t> RunFlush(Store& s, const FlushPlan& plan, std::string_view mark,
                              std::int64_t* counted) {
  std::int64_t total = 0;
  if (counted) *counted = 0;
  const std::int64_t f = base::to_millis(plan.From);
  const std::int64_t t = base::to_millis(plan.To);
  for (std::int64_t h : plan.Hosts) {
    for (const std::string& m : monthKeys(plan.From, plan.To)) {
      auto fl = s.month(h, m, plan.Kind, false);
      if (!fl) return base::fail(fl.error());
      if (!*fl) continue;
      auto deleted = flushFile(**fl, plan.Kind, m, f, t, mark);
      if (!deleted) {
        return base::fail(
            deleted.error().wrap("flush " + plan.Kind + " " + std::to_string(h) + " " + m));
      }
      s.deletionStep("file");
      total += *deleted;
      if (counted) *counted = total;
      // The rows are gone whatever the compaction does: a failing one is answered, with the
      // rows counted, and the file stays owed its shrink.
      if (auto r = shrinkIfOwed(**fl, *deleted > 0); !r) return base::fail(r.error());
    }
    if (plan.Kind == kKindMetrics) forgetExtraMarks(s, h);
  }
  return total;
}

Result<std::int64_t> FlushedUnder(Store& s, const FlushPlan& plan, std::string_view mark) {
  std::int64_t total = 0;
  for (std::int64_t h : plan.Hosts) {
    for (const std::string& m : monthKeys(plan.From, plan.To)) {
      auto fl = s.month(h, m, plan.Kind, false);
      if (!fl) return base::fail(fl.error());
      if (!*fl) continue;
      auto n = (*fl)->metaInt(mark);
      if (!n) return base::fail(n.error());
      total += *n;
    }
  }
  return total;
}

void ForgetFlushMark(Store& s, const FlushPlan& plan, std::string_view mark) {
  for (std::int64_t h : plan.Hosts) {
    for (const std::string& m : monthKeys(plan.From, plan.To)) {
      auto fl = s.month(h, m, plan.Kind, false);
      if (!fl || !*fl) continue;
      if (auto r = (*fl)->writeOne("DELETE FROM meta WHERE key = ?", mark); !r) {
        logDropped(s, "flush mark " + std::string(mark), r.error());
      }
    }
  }
}

Result<std::int64_t> Flush(Store& s, const Scope& actor, std::string_view kind, std::int64_t host,
                           Time from, Time to, std::int64_t* counted) {
  if (counted) *counted = 0;
  auto plan = PlanFlush(s, actor, kind, host, from, to);
  if (!plan) return base::fail(plan.error());
  return RunFlush(s, *plan, "", counted);
}

Result<std::vector<MonthFile>> PlanMonthDrop(Store& s, const Scope& actor, std::string_view kind,
                                             std::int64_t host, std::string_view month) {
  if (auto r = upkeepAllowed(actor, kind); !r) return base::fail(r.error());
  if (!parseMonthKey(month)) {
    return base::fail(Error::Invalid().wrap("month " + base::quote(month) + ": YYYY-MM"));
  }
  auto hosts = upkeepHosts(s, kind, host);
  if (!hosts) return base::fail(hosts.error());
  std::vector<MonthFile> out;
  for (std::int64_t h : *hosts) {
    if (auto r = planFile(s, kind, h, month, out); !r) return base::fail(r.error());
  }
  return out;
}

Result<std::vector<MonthFile>> PlanOlderDrop(Store& s, const Scope& actor, std::string_view kind,
                                             std::int64_t host, Time before) {
  if (auto r = upkeepAllowed(actor, kind); !r) return base::fail(r.error());
  auto rows = Storage(s);
  if (!rows) return base::fail(rows.error());
  const std::string cut = monthKey(before);
  std::vector<MonthFile> out;
  for (const StorageRow& row : *rows) {
    if (host != 0 && row.Host != host) continue;
    // A file whose name is no month key is nobody's month: it is left for a person to see
    // rather than failing every later run over it.
    if (row.Month >= cut || !parseMonthKey(row.Month)) continue;
    if (auto r = planFile(s, kind, row.Host, row.Month, out); !r) return base::fail(r.error());
  }
  return out;
}

Result<std::int64_t> RemoveMonthFiles(Store& s, std::string_view kind,
                                      std::span<const MonthFile> files, std::int64_t* counted) {
  std::int64_t removed = 0;
  if (counted) *counted = 0;
  for (const MonthFile& mf : files) {
    auto took = s.removeMonth(mf.Host, mf.Month, kind);
    if (!took) return base::fail(took.error());
    // A file another removal took first (a second click, a request sent twice) is that
    // removal's to count and to record.
    if (!*took) continue;
    if (kind == kKindMetrics) forgetMonthMarks(s, mf.Host, mf.Month);
    ++removed;
    if (counted) *counted = removed;
    s.deletionStep("file");
  }
  return removed;
}

Result<std::int64_t> MonthFilesGone(const Store& s, std::string_view kind,
                                    std::span<const MonthFile> files) {
  std::int64_t gone = 0;
  for (const MonthFile& mf : files) {
    auto now = identityOf(s.monthPath(mf.Host, mf.Month, kind));
    if (!now) return base::fail(now.error());
    if (!*now || (*now)->Inode != mf.Inode || (*now)->Born != mf.Born) ++gone;
  }
  return gone;
}

Result<std::int64_t> DropMonthOf(Store& s, const Scope& actor, std::string_view kind,
                                 std::int64_t host, std::string_view month, std::int64_t* counted) {
  if (counted) *counted = 0;
  auto files = PlanMonthDrop(s, actor, kind, host, month);
  if (!files) return base::fail(files.error());
  return RemoveMonthFiles(s, kind, *files, counted);
}

Result<std::int64_t> DropOlderThan(Store& s, const Scope& actor, std::string_view kind,
                                   std::int64_t host, Time before, std::int64_t* counted) {
  if (counted) *counted = 0;
  auto files = PlanOlderDrop(s, actor, kind, host, before);
  if (!files) return base::fail(files.error());
  return RemoveMonthFiles(s, kind, *files, counted);
}

}  // namespace kestrane::store
