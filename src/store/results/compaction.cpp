/*
 * Rewrites one month file of one host into denser storage, in batches that each commit on their
 * own and are followed by a pause, so writers are not held up for long. Each pass reads a batch
 * after a cursor, changes it in one transaction and moves on, which lets a cancelled run be
 * started again. Packed values are stored as blobs and unpacked ones as text, and the storage type
 * is how a later run tells what is left to do. A batch that changed rows leaves a note that the
 * file must be shrunk, and the end of a successful run vacuums the file and clears it. The DNS
 * rewrite reads text extras only, so it has to run before the results of a month are packed.
 */
#include "store/results/compaction.hpp"

#include <fmt/format.h>

#include <tuple>
#include <utility>
#include <vector>

#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"
#include "store/results/extras.hpp"
#include "store/results/results_extra.hpp"
#include "store/results/results_storage.hpp"
#include "store/results/samples.hpp"

namespace kestrane::store {

namespace {

// Rows read per batch, which also bounds one write transaction. kWalkBatch is a limit on the data
// too: a single walk has to have fewer rows than this, or packWalks fails.
constexpr std::int64_t kLegacyBatch = 2000;
constexpr std::int64_t kExtraBatch = 2000;
constexpr std::int64_t kWalkBatch = 20000;
constexpr std::int64_t kResultBatch = 2000;
constexpr std::int64_t kDNSBatch = 500;
// An uptime value this close after the previous one is predicted by it, and need not be kept.
constexpr std::int64_t kUptimeSpanMs = 3'600'000;

// The conversion matters for the storage type: bound as bytes the value is stored as a blob, which
// the queries here take as packed, while the same characters bound as a string would read as
// unpacked text.
sql::Bytes bytesOfText(std::string_view s) { return sql::Bytes(s.begin(), s.end()); }

// The pause after a batch; the context's error when it ended meanwhile.
base::Result<void> pauseAfterBatch(const base::Context& ctx) {
  // A true result means the context ended during the sleep.
  if (ctx.sleep_for(kCompactPause)) return base::fail(ctx.err());
  return base::ok();
}

// The common start: the scope rule, then the file (null when the month has none), then its
// size before.
base::Result<std::shared_ptr<file>> openForCompaction(Store& s, const Scope& actor,
                                                      std::int64_t host, std::string_view month,
                                                      std::string_view kind, MonthCompaction& out) {
  // Cleared before the first check, so a refused or failed call does not leave figures of an
  // earlier month in out.
  out = MonthCompaction{};
  out.Host = host;
  out.Month = std::string(month);
  // Tested before the file is opened, so an actor without the right learns nothing about whether
  // the month exists.
  if (auto r = needGlobalWrite(actor); !r) return base::fail(r.error());
  auto f = s.month(host, month, kind, false);
  if (!f) return base::fail(f.error());
  if (*f) out.BytesBefore = fileBytes((*f)->path());
  return *f;
}

// Notes, in the batch that rewrote rows, that the file owes a shrink. A run cut off between
// its last batch and its vacuum leaves the note, and the next run, which finds nothing left to
// rewrite (and, with the rewritten pages only partly emptied, maybe few whole free pages),
// shrinks the file all the same.
base::Result<void> oweVacuum(Tx& tx) {
  // A fixed key, so many batches leave a single note. It must be written in the transaction that
  // changed the rows, or a stop between the two would lose it.
  auto r = tx.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('vacuum_due', '1')");
  if (!r) return base::fail(r.error());
  return base::ok();
}

bool vacuumOwed(file& f) {
  // A note that is absent or cannot be read counts as nothing owed.
  auto v = f.meta("vacuum_due");
  return v && *v == "1";
}

// The common end: vacuum when asked or owed, then the size after.
base::Result<void> finishCompaction(file& f, bool rewrite, MonthCompaction& out) {
  // The note is removed only after the vacuum succeeded; a failure in between leaves it for the
  // next run to act on.
  if (rewrite || vacuumOwed(f)) {
    if (auto r = vacuum(f); !r) return r;
    if (auto r = f.writeOne("DELETE FROM meta WHERE key = 'vacuum_due'"); !r) {
      return base::fail(r.error());
    }
  }
  out.BytesAfter = fileBytes(f.path());
  return base::ok();
}

// Moves the extras that older versions kept on the sample row into the change-only extras.
base::Result<void> moveLegacyExtras(Store& s, const base::Context& ctx, file& f, std::int64_t host,
                                    std::string_view month, MonthCompaction& out) {
  extraMarks marks;  // this run's own: the live marks describe the newest month, not this one
  accountIDs ids;
  std::int64_t cursor = 0;
  for (;;) {
    if (ctx.done()) return base::fail(ctx.err());
    auto rows = f.db()
                    .query(
                        "SELECT ts, extra FROM samples WHERE ts > ? AND extra != '' "
                        "ORDER BY ts LIMIT ?",
                        cursor, kLegacyBatch)
                    .all([](const Row& r) { return std::pair(r.int64(0), r.text(1)); });
    if (!rows) return base::fail(rows.error());
    if (rows->empty()) return base::ok();
    // The batch works on copies: ids and marks of a batch that rolls back must not be used.
    extraMarks batchMarks = marks;
    accountIDs batchIDs = ids;
    // Answers from this batch's marks alone; a key not yet seen in this run has no earlier mark.
    const markLookup lookup = [&batchMarks](std::int64_t h,
                                            const std::string& key) -> std::optional<extraMark> {
      if (auto hit = batchMarks.find({h, key}); hit != batchMarks.end()) return hit->second;
      return std::nullopt;
    };
    auto w = f.write([&](Tx& tx) -> base::Result<void> {
      for (const auto& [ts, extra] : *rows) {
        Sample sp;
        sp.TS = base::from_millis(ts);
        sp.Extra = extra;
        if (auto r = writeExtrasFrom(s, tx, month, host, sp, batchMarks, batchIDs, lookup); !r) {
          return r;
        }
        // The emptied column takes the row out of the query above, so a later run does not move it
        // again.
        if (auto r = tx.exec("UPDATE samples SET extra = '' WHERE ts = ?", ts); !r) {
          return base::fail(r.error());
        }
      }
      return oweVacuum(tx);
    });
    if (!w) return w;
    // Taken over only now that the batch is committed, so the next batch builds on marks and ids
    // that exist in the file.
    marks = std::move(batchMarks);
    ids = std::move(batchIDs);
    out.Rows += static_cast<std::int64_t>(rows->size());
    cursor = rows->back().first;
    if (auto r = pauseAfterBatch(ctx); !r) return r;
  }
}

struct templateAt {
  std::int64_t ts = 0;
  std::string tpl;
};

// The template of a key in force at ts, if any.
base::Result<std::optional<templateAt>> templateInForce(Tx& tx, const std::string& key,
                                                        std::int64_t ts) {
  // Takes the newest template at or before ts: with templates at 100 and 300, a value at 250 reads
  // the one at 100 and a value at 300 reads the one at 300. Finding none is a normal answer, not
  // an error.
  auto r = tx.query(
                 "SELECT ts, tpl FROM extra_tpl WHERE key = ? AND ts <= ? ORDER BY ts DESC "
                 "LIMIT 1",
                 key, ts)
               .one([](const Row& row) {
                 const sql::Bytes b = row.blob(1);
                 return templateAt{row.int64(0), std::string(b.begin(), b.end())};
               });
  if (r) return std::optional<templateAt>(std::move(*r));
  if (r.error().is(base::ErrKind::no_rows)) return std::optional<templateAt>();
  return base::fail(r.error());
}

// Whether a packed value of the key after ts reads the template in force at ts: a new
// template at ts would then be read in its place.
base::Result<bool> laterPackedReadsIt(Tx& tx, const std::string& key, std::int64_t ts) {
  // Looks for a blob strictly after ts and before the key's next template, or without an upper end
  // if there is none. With templates at 100 and 500 and ts 300, a blob at 400 gives true, while
  // one at 600 does not count because it reads the template at 500.
  auto r = tx.query(
                 "SELECT 1 FROM extra_state WHERE key = ?1 AND ts > ?2 AND typeof(val) = 'blob' "
                 "AND ts < coalesce((SELECT min(ts) FROM extra_tpl WHERE key = ?1 AND ts > ?2), "
                 "9223372036854775807) LIMIT 1",
                 key, ts)
               .one<std::int64_t>();
  if (r) return true;
  if (r.error().is(base::ErrKind::no_rows)) return false;
  return base::fail(r.error());
}

struct previousValue {
  std::int64_t ts = 0;
  std::string val;
};

}  // namespace

// Goes through the keys in order and, within a key, through its text values by time. Uptime values
// that can be predicted are deleted, and others are packed against the template in force where
// that is possible. Gives the number of rows deleted or packed.
base::Result<std::int64_t> packExtras(const base::Context& ctx, file& f) {
  std::int64_t changed = 0;
  std::string key;
  for (;;) {
    // Seeks the next key after the last one instead of listing them all, so no read stays open
    // while the batches write.
    auto next = f.db()
                    .query("SELECT key FROM extra_state WHERE key > ? ORDER BY key LIMIT 1", key)
                    .one<std::string>();
    if (!next) {
      if (next.error().is(base::ErrKind::no_rows)) return changed;
      return base::fail(next.error());
    }
    key = std::move(*next);

    // The last value kept before the current row, always as text, carried from batch to batch.
    std::optional<previousValue> prev;
    std::int64_t cursor = -1;
    bool first = true;
    for (;;) {
      if (ctx.done()) return base::fail(ctx.err());
      auto rows = f.db()
                      .query(
                          "SELECT ts, val FROM extra_state WHERE key = ? AND ts > ? AND "
                          "typeof(val) = 'text' ORDER BY ts LIMIT ?",
                          key, cursor, kExtraBatch)
                      .all([](const Row& r) {
                        return previousValue{r.int64(0), r.text(1)};
                      });
      if (!rows) return base::fail(rows.error());
      if (rows->empty()) break;
      // The value just before the first text row may already be packed by an earlier run, so it is
      // looked up whatever its type and decoded. Without it the first uptime value could not be
      // tested against its predecessor.
      if (first) {
        first = false;
        auto before = f.db()
                          .query(
                              "SELECT ts, val FROM extra_state WHERE key = ? AND ts < ? "
                              "ORDER BY ts DESC LIMIT 1",
                              key, rows->front().ts)
                          .one([](const Row& r) { return std::pair(r.int64(0), r.value(1)); });
        if (before) {
          auto text = extraVal(f, key, before->first, before->second);
          if (!text) return base::fail(text.error());
          prev = previousValue{before->first, std::move(*text)};
        } else if (!before.error().is(base::ErrKind::no_rows)) {
          return base::fail(before.error());
        }
      }
      // A copy, so that prev moves on only once the batch has been written.
      std::optional<previousValue> batchPrev = prev;
      std::int64_t batchChanged = 0;
      auto w = f.write([&](Tx& tx) -> base::Result<void> {
        for (const previousValue& row : *rows) {
          // Measured from the last kept value, since a deleted row does not become batchPrev. With
          // one kept at 0 and correct predictions at 20, 40 and 60 minutes, the first two go and
          // the one at 60 stays, as the gap must be under 3600000 ms. Kept values are thus never
          // thinned out beyond what a reader can predict from.
          if (key == "uptime" && batchPrev && row.ts - batchPrev->ts < kUptimeSpanMs &&
              row.val == uptimeAt(batchPrev->val, batchPrev->ts, row.ts)) {
            auto d = tx.exec("DELETE FROM extra_state WHERE key = ? AND ts = ?", key, row.ts);
            if (!d) return base::fail(d.error());
            ++batchChanged;
            continue;
          }
          // Set before packing is tried, because a row that stays text is still a kept value for
          // the next prediction.
          batchPrev = row;
          auto packed = packJSON(row.val);
          // A value that does not fit the packed form stays text and is not counted.
          if (!packed) continue;
          // Read through the transaction, so templates added by earlier rows of this batch are
          // seen.
          auto inForce = templateInForce(tx, key, row.ts);
          if (!inForce) return base::fail(inForce.error());
          if (!*inForce || (*inForce)->tpl != packed->tpl) {
            // Another template standing at this very time is read by the rows stored with
            // it; replacing it would make them decode wrongly, so this row stays text. The
            // same holds when a packed value after this one reads the template in force now.
            if (*inForce && (*inForce)->ts == row.ts) continue;
            // For example, with template A at 100 and packed values at 200 and 400, a row at 300
            // that needs template B stays text: adding B at 300 would make the value at 400 decode
            // with B instead of A.
            auto later = laterPackedReadsIt(tx, key, row.ts);
            if (!later) return base::fail(later.error());
            if (*later) continue;
            auto ins = tx.exec("INSERT OR REPLACE INTO extra_tpl (key, ts, tpl) VALUES (?,?,?)",
                               key, row.ts, bytesOfText(packed->tpl));
            if (!ins) return base::fail(ins.error());
          }
          // Only the numbers are stored; the template in force at the row's time supplies the
          // rest. The value is now a blob and drops out of the text query.
          auto up = tx.exec("UPDATE extra_state SET val = ? WHERE key = ? AND ts = ?",
                            bytesOfText(packNums(packed->nums)), key, row.ts);
          if (!up) return base::fail(up.error());
          ++batchChanged;
        }
        return batchChanged > 0 ? oweVacuum(tx) : base::ok();
      });
      if (!w) return base::fail(w.error());
      prev = std::move(batchPrev);
      changed += batchChanged;
      // Moves past rows that stayed text as well, or the same batch would be read again without
      // end.
      cursor = rows->back().ts;
      if (auto r = pauseAfterBatch(ctx); !r) return base::fail(r.error());
    }
  }
}

// Turns the account rows of each walk, meaning those that share one time, into a single packed
// row. A walk is packed whole or not at all, so batches are cut at time boundaries.
base::Result<std::int64_t> packWalks(const base::Context& ctx, file& f) {
  struct accountRow {
    std::int64_t ts = 0;
    walkUser u;
  };
  std::int64_t changed = 0;
  std::int64_t cursor = -1;
  for (;;) {
    if (ctx.done()) return base::fail(ctx.err());
    auto rows = f.db()
                    .query(
                        "SELECT ts, user, cpu, rss, mem, procs FROM user_samples WHERE ts > ? "
                        "ORDER BY ts, user LIMIT ?",
                        cursor, kWalkBatch)
                    .all([](const Row& r) {
                      return accountRow{
                          r.int64(0),
                          walkUser{r.int64(1), static_cast<std::int32_t>(r.int64(2)),
                                   static_cast<std::int32_t>(r.int64(5)), r.int64(3), r.int64(4)}};
                    });
    if (!rows) return base::fail(rows.error());
    if (rows->empty()) return changed;
    // A full batch may have cut its last walk. If it ends with 30 of a walk's 50 accounts, those
    // 30 are dropped here, the cursor stops at the walk before, and the next batch reads all 50.
    if (static_cast<std::int64_t>(rows->size()) == kWalkBatch) {
      const std::int64_t lastTs = rows->back().ts;
      // One walk fills the entire batch, so dropping its rows would leave nothing and the cursor
      // could not advance.
      if (rows->front().ts == lastTs) {
        return base::fail(fmt::format("store: {}: a walk of more than {} accounts at {}", f.path(),
                                      kWalkBatch, lastTs));
      }
      // The last time's accounts may go on past the batch: the next batch reads them whole.
      while (!rows->empty() && rows->back().ts == lastTs) rows->pop_back();
    }
    std::vector<std::pair<std::int64_t, std::vector<walkUser>>> walks;
    // The rows come ordered by time, so a new time always starts a new walk.
    for (const accountRow& r : *rows) {
      if (walks.empty() || walks.back().first != r.ts)
        walks.emplace_back(r.ts, std::vector<walkUser>{});
      walks.back().second.push_back(r.u);
    }
    std::int64_t batchChanged = 0;
    auto w = f.write([&](Tx& tx) -> base::Result<void> {
      for (const auto& [ts, accounts] : walks) {
        auto packed = packWalk(accounts);
        if (!packed) continue;  // a negative figure: the rows stay as they are
        // A walk already packed for this time stands, and the separate account rows are removed
        // all the same.
        auto ins = tx.exec("INSERT OR IGNORE INTO user_walks (ts, walk) VALUES (?,?)", ts,
                           bytesOfText(*packed));
        if (!ins) return base::fail(ins.error());
        auto del = tx.exec("DELETE FROM user_samples WHERE ts = ?", ts);
        if (!del) return base::fail(del.error());
        // Counts account rows, not walks.
        batchChanged += static_cast<std::int64_t>(accounts.size());
      }
      return batchChanged > 0 ? oweVacuum(tx) : base::ok();
    });
    if (!w) return base::fail(w.error());
    changed += batchChanged;
    // There is at least one walk here: the batch was not empty, and a full one whose rows all
    // shared a time has already failed. Walks left unpacked are passed over too, so they are not
    // read again in this run.
    cursor = walks.back().first;
    if (auto r = pauseAfterBatch(ctx); !r) return base::fail(r.error());
  }
}

// Moves the legacy extras before packing, so values they leave as text in extra_state are packed
// by the same run. Rows adds up samples moved, extras changed and account rows packed, so it
// measures work done rather than distinct rows. A month without a file succeeds with zero figures.
base::Result<void> CompactMetricsMonth(Store& s, const base::Context& ctx, const Scope& actor,
                                       std::int64_t host, std::string_view month,
                                       MonthCompaction& out) {
  auto f = openForCompaction(s, actor, host, month, kKindMetrics, out);
  if (!f) return base::fail(f.error());
  if (!*f) return base::ok();
  file& mf = **f;
  if (auto r = moveLegacyExtras(s, ctx, mf, host, month, out); !r) return r;
  auto extras = packExtras(ctx, mf);
  if (!extras) return base::fail(extras.error());
  out.Rows += *extras;
  auto walks = packWalks(ctx, mf);
  if (!walks) return base::fail(walks.error());
  out.Rows += *walks;
  // Shrinks also when nothing was rewritten but the file is mostly free pages.
  return finishCompaction(mf, out.Rows > 0 || mostlyFree(mf), out);
}

namespace {

using resultKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>;

// The extra keeps its stored type, so callers can tell text from packed bytes.
struct resultRow {
  resultKey key;
  sql::Value extra;
};

// One batch of results after the cursor that `where` selects, in key order.
base::Result<std::vector<resultRow>> resultsAfter(file& f, const resultKey& cursor,
                                                  std::string_view where, std::int64_t limit,
                                                  std::string_view what) {
  // Comparing the four columns as one row value follows the same order as the sort, so paging
  // neither skips nor repeats a row: after (5, 100, 4, a) comes (5, 100, 4, b) and then (5, 100,
  // 6, a). The condition is pasted into the SQL as it stands, so it must be fixed text from the
  // code and never input.
  const std::string q = fmt::format(
      "SELECT target, ts, family, pair, extra FROM results WHERE (target, ts, family, pair) > "
      "(?,?,?,?) AND {} ORDER BY target, ts, family, pair LIMIT ?",
      where);
  auto rows = f.db()
                  .query(q, std::get<0>(cursor), std::get<1>(cursor), std::get<2>(cursor),
                         std::get<3>(cursor), limit)
                  .all([](const Row& r) {
                    return resultRow{{r.int64(0), r.int64(1), r.int64(2), r.text(3)}, r.value(4)};
                  });
  if (!rows) return base::fail(mapErr(what, rows.error()));
  return rows;
}

// Names all four key columns, since a target can have several results at one time that differ in
// family or pair.
base::Result<sql::Exec> updateExtra(Tx& tx, const resultKey& k, const sql::Value& extra) {
  return tx.exec(
      "UPDATE results SET extra = ? WHERE target = ? AND ts = ? AND family = ? AND "
      "pair = ?",
      extra, std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k));
}

}  // namespace

// Packs the text extras of a month's results, batch by batch in key order. Rows counts only the
// extras that really became packed.
base::Result<void> CompactResultsMonth(Store& s, const base::Context& ctx, const Scope& actor,
                                       std::int64_t host, std::string_view month,
                                       MonthCompaction& out) {
  auto f = openForCompaction(s, actor, host, month, kKindResults, out);
  if (!f) return base::fail(f.error());
  if (!*f) return base::ok();
  file& rf = **f;
  resultKey cursor{-1, 0, 0, ""};
  for (;;) {
    if (ctx.done()) return base::fail(ctx.err());
    auto rows = resultsAfter(rf, cursor, "typeof(extra) = 'text' AND extra != ''", kResultBatch,
                             "results compaction");
    if (!rows) return base::fail(rows.error());
    if (rows->empty()) break;
    std::int64_t batchChanged = 0;
    auto w = rf.write([&](Tx& tx) -> base::Result<void> {
      for (const resultRow& row : *rows) {
        const auto* text = std::get_if<std::string>(&row.extra);
        if (text == nullptr) continue;
        // Runs inside the batch's transaction, so any template it stores is committed or undone
        // together with the rows that refer to it.
        auto v = packResultExtra(rf, tx, std::get<0>(row.key), *text);
        if (!v) return base::fail(v.error());
        // Anything but bytes means the extra could not be packed; the row keeps its text and is
        // tried again by a later run.
        if (!std::holds_alternative<sql::Bytes>(*v)) continue;
        if (auto u = updateExtra(tx, row.key, *v); !u) return base::fail(u.error());
        ++batchChanged;
      }
      return batchChanged > 0 ? oweVacuum(tx) : base::ok();
    });
    if (!w) {
      // Template ids cached during the batch name rows that were rolled back.
      forgetTemplates(rf);
      return w;
    }
    out.Rows += batchChanged;
    // Steps past rows that stayed text, which still match the condition and would otherwise come
    // back at once.
    cursor = rows->back().key;
    if (auto r = pauseAfterBatch(ctx); !r) return r;
  }
  return finishCompaction(rf, out.Rows > 0 || mostlyFree(rf), out);
}

// Offers each extra that holds a resolver, authoritative or delegation object to the caller's
// rewrite and stores what it gives back. Extras already packed are not text and are not offered.
base::Result<void> CompactDNSMonth(Store& s, const base::Context& ctx, const Scope& actor,
                                   std::int64_t host, std::string_view month,
                                   const DNSRewrite& rewrite, MonthCompaction& out) {
  auto f = openForCompaction(s, actor, host, month, kKindResults, out);
  if (!f) return base::fail(f.error());
  if (!*f) return base::ok();
  file& rf = **f;
  // json_type raises an error on malformed JSON, so the CASE lets it run only after json_valid has
  // accepted the text. One broken extra would otherwise fail the whole query.
  constexpr std::string_view views =
      "CASE WHEN typeof(extra) = 'text' AND json_valid(extra) THEN "
      "(json_type(extra,'$.resolver') = 'object' OR json_type(extra,'$.authoritative') = "
      "'object' OR json_type(extra,'$.delegation') = 'object') ELSE 0 END";
  resultKey cursor{0, 0, 0, ""};
  for (;;) {
    if (ctx.done()) return base::fail(ctx.err());
    auto rows = resultsAfter(rf, cursor, views, kDNSBatch, "dns compaction");
    if (!rows) return base::fail(rows.error());
    if (rows->empty()) break;
    // The rewrite runs with no lock or transaction held: it may write elsewhere.
    std::vector<std::pair<const resultRow*, std::string>> changes;
    // The changes point into rows, so rows must stay untouched until they are written.
    for (const resultRow& row : *rows) {
      const auto* text = std::get_if<std::string>(&row.extra);
      if (text == nullptr) continue;
      ResultExtra in{std::get<0>(row.key), base::from_millis(std::get<1>(row.key)),
                     std::get<2>(row.key), std::get<3>(row.key), *text};
      // An empty answer from the rewrite leaves the row as it is.
      if (auto now = rewrite(in)) changes.emplace_back(&row, std::move(*now));
    }
    // A batch without changes opens no write transaction and leaves no shrink note.
    if (!changes.empty()) {
      auto w = rf.write([&](Tx& tx) -> base::Result<void> {
        for (const auto& [row, extra] : changes) {
          // The new extra is stored as text, which leaves it open to packing by
          // CompactResultsMonth afterwards.
          if (auto u = updateExtra(tx, row->key, sql::Value(extra)); !u) {
            return base::fail(u.error());
          }
        }
        return oweVacuum(tx);
      });
      if (!w) return w;
      out.Rows += static_cast<std::int64_t>(changes.size());
    }
    // Advances by what was read, not by what changed, so a row that still matches after its
    // rewrite is not offered twice in one run.
    cursor = rows->back().key;
    if (auto r = pauseAfterBatch(ctx); !r) return r;
  }
  // Unlike the other two passes, free pages alone do not cause a vacuum here; it takes a changed
  // row or a note left by an earlier run.
  return finishCompaction(rf, out.Rows > 0, out);
}

}  // namespace kestrane::store
