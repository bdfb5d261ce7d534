/*
 * Stores check results in one database file per host and calendar month, and reads them back
 * across those files. A write groups its rows by file, and each group is written as a unit
 * together with its packed extras and its roll-ups. A span read works out which hosts may hold a
 * target's rows and which months the span touches, opens each such pair, skips those without a
 * file and merges the rest. Rows are decoded in two steps, the plain columns first and the stored
 * extra afterwards. Readers that take an actor check visibility before they open a results file. A
 * target's first good answer is cached on the Store and shared between calls under its own mutex.
 */
#include "store/results/results.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/results/results_extra.hpp"
#include "store/results/rollup_1m.hpp"

namespace kestrane::store {

namespace fs = std::filesystem;
using base::Error;
using base::Time;

namespace {

using namespace std::chrono_literals;

// The 27 columns stand in the order in which insertBatch binds its arguments, with t_wait last; a
// new column has to be added in both places. OR IGNORE skips a row that breaks a uniqueness
// constraint without reporting an error, so the row already stored wins.
constexpr std::string_view kInsertResult =
    "INSERT OR IGNORE INTO results (target, ts, family, pair, probe, pair_id, status, "
    "signature, error_class, error, rtt, t_dns, t_connect, t_tls, t_ttfb, t_download, "
    "t_total, http_status, size, final_url, redirects, tls_version, cipher, cdn, address, "
    "extra, t_wait) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Used by Results when the filter's limit is below 1.
constexpr int kResultsDefaultLimit = 1000;
// Once the cache holds this many targets, firstAnswer still works for further ones but searches
// the files again on each call.
constexpr std::size_t kMaxFirstAnswers = 20000;

// The first good answer per target (firstMu, firstOK), kept on the Store.
struct firstAnswers {
  // Held only around the map lookup and the insert, not while files are read.
  std::mutex mu;
  std::unordered_map<std::int64_t, Time> at;  // guarded by mu; never replaced or evicted
};

// Integer division drops the part below a microsecond: 1,999 ns gives 1.
std::int64_t micros(base::Duration d) { return d.count() / 1000; }

// A timing column: whole microseconds, or NULL when the duration is not above zero.
std::optional<std::int64_t> nullMicros(base::Duration d) {
  // Only zero and negative durations become NULL. A positive one under a microsecond, such as 999
  // ns, is stored as 0 and still counts as measured.
  if (d.count() <= 0) return std::nullopt;
  return micros(d);
}

Error targetNotFound(std::int64_t target) {
  return Error::NotFound().wrap(named("target", target));
}

// The scope test shared by the readers that take an actor.
Result<void> checkVisible(Store& s, const Scope& actor, std::int64_t target) {
  // visibleTargets works on lists, so the single id is passed as a list of one.
  const std::int64_t ids[] = {target};
  auto seen = s.visibleTargets(actor, ids);
  if (!seen) return base::fail(seen.error());
  // An id missing from the visible list is reported as not found, not as forbidden, so the answer
  // does not reveal whether such a target exists.
  if (seen->empty()) return base::fail(targetNotFound(target));
  return base::ok();
}

std::string previousMonth(Time now) {
  using namespace std::chrono;
  // The day is dropped before the subtraction, so 31 March gives February without an invalid date
  // in between, and January 2025 gives December 2024.
  year_month_day ymd{floor<days>(now)};
  return monthKey(year_month{ymd.year(), ymd.month()} - months{1});
}

// The batch operation inside one write transaction of one file.
Result<void> insertBatch(file& f, Tx& tx, const std::vector<const checks::Result*>& rows) {
  struct Span {
    std::int64_t lo, hi;
  };
  // The earliest and latest timestamp of each target in this batch, both inclusive, so that the
  // roll-up runs once per target instead of once per row.
  std::map<std::int64_t, Span> spans;
  for (const checks::Result* r : rows) {
    // A result without an extra stores an empty string, not NULL.
    sql::Value extra = std::string();
    if (!r->Extra.empty()) {
      // Packing gets the same transaction as the row, so whatever it writes there is rolled back
      // together with the rows that refer to it.
      auto packed = packResultExtra(f, tx, r->Target, r->Extra);
      if (!packed) return base::fail(packed.error());
      extra = std::move(*packed);
    }
    const std::int64_t ts = base::to_millis(r->TS);
    // An empty pair is stored as "single", so queries that filter or group by pair meet a real
    // value.
    const std::string_view pair = r->Pair.empty() ? std::string_view("single") : r->Pair;
    // Total goes through micros and is therefore a number even when it is zero; the other timings
    // go through nullMicros and become NULL when they were not measured.
    auto ins = tx.exec(kInsertResult, r->Target, ts, r->Family, pair, r->Probe, r->PairID,
                       r->Status, r->Signature, r->ErrorClass, r->Error, nullMicros(r->RTT),
                       nullMicros(r->DNS), nullMicros(r->Connect), nullMicros(r->TLS),
                       nullMicros(r->TTFB), nullMicros(r->Download), micros(r->Total),
                       r->HTTPStatus, r->Size, r->FinalURL, r->Redirects, r->TLSVersion, r->Cipher,
                       r->CDN, r->Address, extra, nullMicros(r->Wait));
    // One failing row ends the whole batch; the error carries the target and time of that row, as
    // the caller only knows the file.
    if (!ins) {
      return base::fail(
          ins.error().wrap(named("result for target", r->Target) + " at " + timeText(r->TS)));
    }
    // The span is widened even for a row that the insert ignored, which at worst rolls a little
    // more than was added.
    auto [it, fresh] = spans.try_emplace(r->Target, Span{ts, ts});
    if (!fresh) {
      it->second.lo = std::min(it->second.lo, ts);
      it->second.hi = std::max(it->second.hi, ts);
    }
  }
  // Rolled after all rows are in, and inside the same transaction, so rows and roll-ups commit or
  // vanish together. The end is exclusive, hence the + 1: rows at 1000 and 4000 ms are rolled over
  // [1000, 4001).
  for (const auto& [target, span] : spans) {
    if (auto r = rollResults(tx, target, span.lo, span.hi + 1); !r) return r;
  }
  return base::ok();
}

// One group's write, in a transaction it may share with the batches of other tasks (one
// savepoint each). The template caches are dropped while the write lock is still held when the
// group's rows are rolled back: a writer that came next would otherwise reuse an id whose row
// was rolled back.
Result<void> writeBatch(file& f, const std::vector<const checks::Result*>& rows) {
  return f.writeShared([&](Tx& tx) { return insertBatch(f, tx, rows); },
                       [&f] { forgetTemplates(f); });
}

// Runs a query of resultColumns() rows on f and appends the finished rows to out.
Result<void> readRows(file& f, const std::string& month, const std::string& sql,
                      const sql::Args& args, std::vector<checks::Result>& out) {
  // The query is read to its end before any extra is unpacked. If unpacking fails, out may already
  // hold some of the rows, so callers drop it on an error.
  auto rows = f.db().query(sql, args).all(scanResultRow);
  if (!rows) return failAs("results " + month, rows);
  return finishResults(f, *rows, out);
}

}  // namespace

// Gives text such as "2024-03-05 07:08:09.5 +0000 UTC", used in error messages. Flooring to the
// day, not truncating, keeps the time of day positive for instants before 1970.
std::string timeText(Time t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<nanoseconds>(t - day)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = buf;
  // The fraction is written with nine digits and then loses its trailing zeros: 500,000,000 ns
  // becomes ".500000000" and then ".5". The test for zero matters, because it guarantees a digit
  // at which the trimming stops.
  if (auto ns = hms.subseconds().count(); ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

// --- the batch write ---

std::string ResultsFile::name() const {
  return std::string(kKindResults) + "/" + std::to_string(host) + "/" + month + ".db";
}

// Groups are written one after another and the first failure ends the call. Groups before it stay
// stored, so a call is atomic per file and not as a whole. When fared is given, it lists the files
// that were stored and names the one that was refused, which lets a caller retry only the
// remainder.
Result<void> AddResults(Store& s, std::span<const checks::Result> results, ResultsFared* fared) {
  std::map<ResultsFile, std::vector<const checks::Result*>> groups;
  // The groups hold pointers into the caller's span, so nothing is copied; the span has to stay
  // unchanged until the call returns.
  for (const checks::Result& r : results) groups[{r.Host, monthKey(r.TS)}].push_back(&r);
  for (const auto& [key, rows] : groups) {
    // Writing passes true and uses the file at once, whereas the readers pass false and must
    // expect a null file for a month that a host has no results in.
    auto f = s.month(key.host, key.month, kKindResults, true);
    Result<void> written = base::ok();
    if (!f) {
      written = base::fail(f.error());
    } else {
      written = writeBatch(**f, rows);
    }
    if (!written) {
      if (fared) fared->refused = key;
      return written;
    }
    if (fared) fared->stored.push_back(key);
  }
  return base::ok();
}

// --- rows ---

namespace {
using R = checks::Result;
using S = scannedResult;
// Given to each timing column, since these are stored in microseconds by insertBatch.
constexpr kit::micros us{};

// The columns of `results` in table order. The extra stays as stored (see scannedResult).
constexpr auto kResultKit = kit::table(
    kit::col<&S::r, &R::Target>("target"), kit::col<&S::r, &R::TS>("ts", kit::unix_millis{}),
    kit::col<&S::r, &R::Family>("family"), kit::col<&S::r, &R::Pair>("pair"),
    kit::col<&S::r, &R::Probe>("probe"), kit::col<&S::r, &R::PairID>("pair_id"),
    kit::col<&S::r, &R::Status>("status"), kit::col<&S::r, &R::Signature>("signature"),
    kit::col<&S::r, &R::ErrorClass>("error_class"), kit::col<&S::r, &R::Error>("error"),
    kit::col<&S::r, &R::RTT>("rtt", us), kit::col<&S::r, &R::DNS>("t_dns", us),
    kit::col<&S::r, &R::Connect>("t_connect", us), kit::col<&S::r, &R::TLS>("t_tls", us),
    kit::col<&S::r, &R::TTFB>("t_ttfb", us), kit::col<&S::r, &R::Download>("t_download", us),
    kit::col<&S::r, &R::Total>("t_total", us), kit::col<&S::r, &R::HTTPStatus>("http_status"),
    kit::col<&S::r, &R::Size>("size"), kit::col<&S::r, &R::FinalURL>("final_url"),
    kit::col<&S::r, &R::Redirects>("redirects"), kit::col<&S::r, &R::TLSVersion>("tls_version"),
    kit::col<&S::r, &R::Cipher>("cipher"), kit::col<&S::r, &R::CDN>("cdn"),
    kit::col<&S::r, &R::Address>("address"), kit::col<&S::extra>("extra"),
    kit::col<&S::r, &R::Wait>("t_wait", us));
}  // namespace

// The column list and scanResultRow come from the same table, so a SELECT built from this list
// matches the scan by position. A query with its own column list must not be read with
// scanResultRow.
std::string resultColumns() { return kResultKit.list(); }

scannedResult scanResultRow(const Row& row) { return kResultKit.read(row); }

// Moves each row out of rows, so the caller must not use that list afterwards. Rows are appended
// to out, which lets several files be collected into one list.
Result<void> finishResults(file& f, std::vector<scannedResult>& rows,
                           std::vector<checks::Result>& out) {
  out.reserve(out.size() + rows.size());
  for (scannedResult& row : rows) {
    auto extra = unpackResultExtra(f, row.extra);
    if (!extra) return base::fail(extra.error());
    row.r.Extra = std::move(*extra);
    out.push_back(std::move(row.r));
  }
  return base::ok();
}

// --- finding the files ---

std::vector<std::string> monthsBetween(Time from, Time to) {
  using namespace std::chrono;
  std::vector<std::string> out;
  // Walked in calendar months: the first day of the month after one near the clock's end is
  // no instant the clock can hold, so it is never converted to one.
  const year_month_day first{floor<days>(from)};
  // Both ends count, so a span ending exactly at 1 March 00:00 still lists March; the readers' ts
  // < to then finds nothing there. A from in a later month than to gives an empty list.
  const year_month_day last{floor<days>(to)};
  const year_month end{last.year(), last.month()};
  for (year_month ym{first.year(), first.month()}; ym <= end; ym += months{1}) {
    out.push_back(monthKey(ym));
  }
  return out;
}

// The set merges the same month found under several hosts and returns the keys in text order,
// which firstAnswer relies on to walk from the oldest month to the newest.
Result<std::vector<std::string>> Months(const Store& s) {
  const fs::path root = s.dir() / "results";
  std::set<std::string> keys;
  std::error_code ec;
  fs::directory_iterator h(root, ec);
  if (ec) return base::fail("open " + root.string() + ": " + ec.message());
  for (fs::directory_iterator end; h != end; h.increment(ec)) {
    if (ec) return base::fail("read " + root.string() + ": " + ec.message());
    // Trouble inside one host directory goes into its own error code and only skips the remainder
    // of that directory; trouble with the root fails the call.
    std::error_code ec2;
    if (!h->is_directory(ec2)) continue;
    for (fs::directory_iterator m(h->path(), ec2); !ec2 && m != end; m.increment(ec2)) {
      if (m->path().extension() == ".db") keys.insert(m->path().stem().string());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is still to be picked up here. Without this test a half-read directory would pass for a
  // complete one.
  if (ec) return base::fail("read " + root.string() + ": " + ec.message());
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Directories whose names do not read as an integer are left out.
Result<std::vector<std::int64_t>> hostDirs(const Store& s) {
  const fs::path root = s.dir() / "results";
  std::vector<std::pair<std::string, std::int64_t>> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return base::fail("open " + root.string() + ": " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::fail("read " + root.string() + ": " + ec.message());
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    std::string name = it->path().filename().string();
    std::int64_t id = 0;
    if (base::parse_int(name, &id)) found.emplace_back(std::move(name), id);
  }
  if (ec) return base::fail("read " + root.string() + ": " + ec.message());
  // Sorted by directory name as text and not by number, so host 10 comes before host 2.
  std::sort(found.begin(), found.end());
  std::vector<std::int64_t> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

std::map<std::int64_t, std::vector<std::int64_t>> targetsHosts(
    Store& s, std::span<const std::int64_t> targets) {
  std::map<std::int64_t, std::set<std::int64_t>> sets;
  // Each asked target starts with host 0, so it has an entry and at least one host whatever the
  // queries below return. A query that fails is logged and the others still contribute.
  for (std::int64_t t : targets) sets[t] = {0};
  auto result = [&sets] {
    std::map<std::int64_t, std::vector<std::int64_t>> out;
    for (const auto& [t, hosts] : sets) out[t] = {hosts.begin(), hosts.end()};
    return out;
  };

  // A monitor can name a site instead of a host. Its targets are collected here and turned into
  // hosts by the placements query at the end.
  std::map<std::int64_t, std::set<std::int64_t>> bySite;  // site -> targets
  auto monitors = s.main()
                      .db()
                      .query(
                          "SELECT target, COALESCE(host, 0), COALESCE(site, 0) FROM monitors "
                          "WHERE target IN (SELECT value FROM json_each(?))",
                          jsonText(targets))
                      .each([&](const Row& row) {
                        auto hit = sets.find(row.get<std::int64_t>(0));
                        if (hit == sets.end()) return;
                        if (auto host = row.get<std::int64_t>(1); host != 0) {
                          hit->second.insert(host);
                        }
                        if (auto site = row.get<std::int64_t>(2); site != 0) {
                          bySite[site].insert(hit->first);
                        }
                      });
  if (!monitors) logDropped(s, "result hosts: monitors", monitors.error());
  // Where monitors that left a target (a site handed over, a monitor given to another owner
  // or moved) had its rows filed, and the host a host's own check files under: what the
  // monitors it has now no longer say, read from the target's own rows.
  auto kept = s.main()
                  .db()
                  .query(
                      "SELECT target, host FROM target_hosts WHERE target IN (SELECT value "
                      "FROM json_each(?1)) UNION ALL SELECT id, owner_host FROM targets WHERE id "
                      "IN (SELECT value FROM json_each(?1)) AND owner_host <> 0",
                      jsonText(targets))
                  .each([&](const Row& row) {
                    auto hit = sets.find(row.get<std::int64_t>(0));
                    if (hit != sets.end()) hit->second.insert(row.get<std::int64_t>(1));
                  });
  if (!kept) logDropped(s, "result hosts: past", kept.error());
  // Without sites there is nothing to look up in placements; the hosts gathered so far are the
  // answer.
  if (!monitors || bySite.empty()) return result();

  std::vector<std::int64_t> sites;
  for (const auto& [site, ts] : bySite) sites.push_back(site);
  auto placed = s.main()
                    .db()
                    .query(
                        "SELECT DISTINCT site, host FROM placements WHERE site IN "
                        "(SELECT value FROM json_each(?))",
                        jsonText(sites))
                    .each([&](const Row& row) {
                      auto hit = bySite.find(row.get<std::int64_t>(0));
                      if (hit == bySite.end()) return;
                      // A target gets every host placed at its site, as any of them may have filed
                      // rows for it.
                      for (std::int64_t t : hit->second) sets[t].insert(row.get<std::int64_t>(1));
                    });
  if (!placed) logDropped(s, "result hosts: placements", placed.error());
  return result();
}

std::vector<std::int64_t> targetHosts(Store& s, std::int64_t target) {
  const std::int64_t ids[] = {target};
  auto m = targetsHosts(s, ids);
  return m[target];
}

// Turns the target to hosts map around, so each file is visited once with all its targets. If
// target 7 has hosts 0 and 3, and target 8 has hosts 0 and 5, then host 0 is read with [7,8], host
// 3 with [7] and host 5 with [8]. An error from fn stops the walk and is returned.
Result<void> overResultMonths(Store& s, std::span<const std::int64_t> targets, Time from, Time to,
                              const ResultMonthFn& fn) {
  std::map<std::int64_t, std::vector<std::int64_t>> byHost;
  for (const auto& [target, hosts] : targetsHosts(s, targets)) {
    for (std::int64_t h : hosts) byHost[h].push_back(target);
  }
  const auto months = monthsBetween(from, to);
  for (const auto& [host, ids] : byHost) {
    const std::string list = jsonText(ids);
    for (const std::string& m : months) {
      auto f = s.month(host, m, kKindResults, false);
      if (!f) return base::fail(f.error());
      if (!*f) continue;
      if (auto r = fn(**f, m, list); !r) return r;
    }
  }
  return base::ok();
}

// --- readers ---

Result<std::vector<checks::Result>> Results(Store& s, const Scope& actor,
                                            const ResultFilter& filter, Time now) {
  if (filter.Target == 0)
    return base::fail(base::ErrKind::invalid, "results: a target is required");
  if (auto r = checkVisible(s, actor, filter.Target); !r) return base::fail(r.error());

  // Without a To the span ends now, and without a From it starts 24 hours before its end, even
  // when that end was given by the caller.
  const Time to = base::is_zero(filter.To) ? now : filter.To;
  const Time from = base::is_zero(filter.From) ? to - 24h : filter.From;
  const std::size_t limit =
      static_cast<std::size_t>(filter.Limit < 1 ? kResultsDefaultLimit : filter.Limit);
  auto months = monthsBetween(from, to);
  // Months are walked in the order of the output, so the loop can stop as soon as the limit is
  // reached.
  if (filter.Desc) std::reverse(months.begin(), months.end());
  const auto hosts = targetHosts(s, filter.Target);

  std::string where = " WHERE target = ? AND ts >= ? AND ts < ?";
  // The arguments are bound by position: each optional condition appends its text and its value
  // together, and the LIMIT value is added last, per file.
  sql::Args base_args = {filter.Target, base::to_millis(from), base::to_millis(to)};
  if (filter.Family != 0) {
    where += " AND family = ?";
    base_args.emplace_back(std::int64_t{filter.Family});
  }
  if (!filter.Pair.empty()) {
    where += " AND pair = ?";
    base_args.emplace_back(filter.Pair);
  }
  // Narrows the span and does not replace To: both conditions apply, so the earlier of the two
  // decides. A caller can page backwards by passing the oldest time it has.
  if (!base::is_zero(filter.Before)) {
    where += " AND ts < ?";
    base_args.emplace_back(base::to_millis(filter.Before));
  }
  const std::string sql = "SELECT " + resultColumns() + " FROM results" + where + " ORDER BY ts " +
                          (filter.Desc ? "DESC" : "ASC") + ", family, pair LIMIT ?";

  std::vector<checks::Result> collected;
  for (const std::string& m : months) {
    if (collected.size() >= limit) break;
    // What is still missing from the limit. Each host is asked for that many rows, since a single
    // host might supply them all. With a limit of 100 and 60 rows collected, two hosts return up
    // to 80 rows, which are sorted and cut to the first 40.
    const std::size_t budget = limit - collected.size();
    std::vector<checks::Result> monthRows;
    for (std::int64_t host : hosts) {
      auto f = s.month(host, m, kKindResults, false);
      if (!f) return base::fail(f.error());
      if (!*f) continue;
      sql::Args args = base_args;
      args.emplace_back(static_cast<std::int64_t>(budget));
      if (auto r = readRows(**f, m, sql, args, monthRows); !r) return base::fail(r.error());
    }
    // Each host's rows arrive sorted, but the hosts follow one another. The stable sort
    // interleaves them by time and keeps the family and pair order of rows from one host that
    // share a timestamp.
    std::stable_sort(monthRows.begin(), monthRows.end(),
                     [desc = filter.Desc](const checks::Result& a, const checks::Result& b) {
                       return desc ? a.TS > b.TS : a.TS < b.TS;
                     });
    if (monthRows.size() > budget) monthRows.resize(budget);
    std::move(monthRows.begin(), monthRows.end(), std::back_inserter(collected));
  }
  return ResultsForReader(s, actor, filter.Target, std::move(collected));
}

Result<std::vector<checks::Result>> LastResults(Store& s, const Scope& actor, std::int64_t target,
                                                Time now) {
  // Here an unseen target is an error, whereas LastResultsOf silently leaves it out.
  if (auto r = checkVisible(s, actor, target); !r) return base::fail(r.error());
  auto last = LastResultsOf(s, actor, std::span<const std::int64_t>(&target, 1), now);
  if (!last) return base::fail(last.error());
  auto it = last->find(target);
  // A visible target without rows in either month is missing from the map, which is an empty list
  // here and not an error.
  if (it == last->end()) return std::vector<checks::Result>{};
  return std::move(it->second);
}

Result<std::map<std::int64_t, std::vector<checks::Result>>> LastResultsOf(
    Store& s, const Scope& actor, std::span<const std::int64_t> targets, Time now) {
  std::map<std::int64_t, std::vector<checks::Result>> out;
  auto seen = s.visibleTargets(actor, targets);
  if (!seen) return base::fail(seen.error());
  std::vector<std::int64_t> pending = std::move(*seen);
  std::sort(pending.begin(), pending.end());
  // Duplicates must go: the rows are moved out of newest below, so a second visit to the same
  // target would append emptied rows to its list.
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  auto hostsOf = targetsHosts(s, pending);
  // The inner query finds the newest time per target, family and pair within one file; newest then
  // settles the matter between hosts.
  const std::string sql =
      "SELECT " + resultColumns() +
      " FROM results r WHERE target IN (SELECT value FROM json_each(?)) AND ts = (SELECT "
      "MAX(ts) FROM results WHERE target = r.target AND family = r.family AND pair = r.pair)";

  // A target's newest rows come from the month of now, or, when it has none there, from the
  // month before; each host's month file is read once for all the targets it holds.
  for (const std::string& m : {monthKey(now), previousMonth(now)}) {
    if (pending.empty()) break;
    std::map<std::int64_t, std::vector<std::int64_t>> byHost;
    for (std::int64_t t : pending) {
      for (std::int64_t h : hostsOf[t]) byHost[h].push_back(t);
    }
    std::map<std::int64_t, std::map<std::pair<int, std::string>, checks::Result>> newest;
    for (const auto& [host, ids] : byHost) {
      auto f = s.month(host, m, kKindResults, false);
      if (!f) return base::fail(f.error());
      if (!*f) continue;
      std::vector<checks::Result> rows;
      if (auto r = readRows(**f, m, sql, sql::Args{jsonText(ids)}, rows); !r) {
        return base::fail(r.error());
      }
      for (checks::Result& row : rows) {
        auto& of = newest[row.Target];
        auto [it, fresh] = of.try_emplace({row.Family, row.Pair}, row);
        // The comparison is strict, so on equal times the row of the host read first stays, which
        // is the one with the lower id.
        if (!fresh && row.TS > it->second.TS) it->second = std::move(row);
      }
    }
    std::vector<std::int64_t> left;
    // One row of any family or pair settles a target for good: pairs that it has only in the month
    // before are not added. Only targets without a single row move on to the older month.
    for (std::int64_t t : pending) {
      auto found = newest.find(t);
      if (found == newest.end()) {
        left.push_back(t);
        continue;
      }
      std::vector<checks::Result>& rows = out[t];
      rows.reserve(found->second.size());
      // The map's order carries over, so a target's rows are sorted by family and then by pair.
      for (auto& [key, r] : found->second) rows.push_back(std::move(r));
    }
    pending = std::move(left);
  }
  if (auto r = ResultsForReader(s, actor, out); !r) return base::fail(r.error());
  return out;
}

std::optional<Time> firstAnswer(Store& s, std::int64_t target) {
  auto& cache = s.ext<firstAnswers>();
  {
    // The lock is released before the search, so two threads may look for the same target at once;
    // the emplace at the end then keeps whichever answer came first.
    std::lock_guard lock(cache.mu);
    if (auto hit = cache.at.find(target); hit != cache.at.end()) return hit->second;
  }
  auto months = Months(s);
  if (!months) {
    logDropped(s, "first answer: months", months.error());
    return std::nullopt;
  }
  const auto hosts = targetHosts(s, target);
  std::optional<std::int64_t> earliest;
  for (const std::string& m : *months) {
    for (std::int64_t host : hosts) {
      auto f = s.month(host, m, kKindResults, false);
      // A file that cannot be opened or queried is logged and passed over, as this function has no
      // error to return.
      if (!f) logDropped(s, "first answer", f.error());
      if (!f || !*f) continue;
      // MIN over no rows still yields one row holding NULL, hence an optional inside the result:
      // the outer test is for a failed query, the inner one for a file without a good answer.
      auto ts = (*f)->db()
                    .query(
                        "SELECT MIN(ts) FROM results WHERE target = ? AND status IN "
                        "('ok','degraded')",
                        target)
                    .one<std::optional<std::int64_t>>();
      if (!ts) logDropped(s, "first answer: " + (*f)->path(), ts.error());
      if (!ts || !*ts) continue;
      if (!earliest || **ts < *earliest) earliest = **ts;
    }
    // All hosts of a month are compared before stopping, since any of them may hold the earliest
    // row. Later months can only hold later rows.
    if (earliest) break;
  }
  // Finding nothing is not cached, so a target that starts answering later is noticed on the next
  // call.
  if (!earliest) return std::nullopt;
  const Time at = base::from_millis(*earliest);
  std::lock_guard lock(cache.mu);
  if (cache.at.size() < kMaxFirstAnswers) cache.at.emplace(target, at);
  return at;
}

Result<std::map<std::string, std::int64_t>> Availability(Store& s, const Scope& actor,
                                                         std::int64_t target, Time from, Time to) {
  if (auto r = checkVisible(s, actor, target); !r) return base::fail(r.error());
  std::map<std::string, std::int64_t> counts;
  // Time before the first good answer is not counted, so failures from before a target ever worked
  // do not lower its figures. For a span of days 1 to 10 and a first answer on day 4, only days 4
  // to 10 are counted; if it falls at or after the end, the map is empty.
  if (auto first = firstAnswer(s, target); first && *first > from) {
    from = *first;
    if (from >= to) return counts;
  }
  const auto hosts = targetHosts(s, target);
  for (const std::string& m : monthsBetween(from, to)) {
    for (std::int64_t host : hosts) {
      auto f = s.month(host, m, kKindResults, false);
      if (!f) return base::fail(f.error());
      if (!*f) continue;
      auto r = (*f)->db()
                   .query(
                       "SELECT status, COUNT(*) FROM results WHERE target = ? AND ts >= ? AND "
                       "ts < ? AND pair <> 'warm' GROUP BY status",
                       target, base::to_millis(from), base::to_millis(to))
                   .each([&](const Row& row) {
                     // Adds up over hosts and months: 10 "ok" rows on one host and 5 on another
                     // give 15. A status without rows has no key.
                     counts[row.get<std::string>(0)] += row.get<std::int64_t>(1);
                   });
      if (!r) return failAs("availability " + m, r);
    }
  }
  return counts;
}

Result<TimingMean> Average(Store& s, std::int64_t target, std::string_view field, Time from,
                           Time to) {
  // Any field other than "ttfb" means the total time. The column is one of two fixed names, so the
  // caller's text does not become part of the SQL.
  const std::string column = field == "ttfb" ? "t_ttfb" : "t_total";
  // COUNT of the column skips NULL, so results without that timing do not pull the mean down.
  // Families 4 and 0 are both included.
  const std::string sql = "SELECT SUM(" + column + "), COUNT(" + column +
                          ") FROM results WHERE target = ? AND ts >= ? AND ts < ? AND "
                          "pair <> 'warm' AND family <> 6 AND status <> 'down'";
  std::int64_t sum = 0;
  std::int64_t count = 0;
  const auto hosts = targetHosts(s, target);
  for (const std::string& m : monthsBetween(from, to)) {
    for (std::int64_t host : hosts) {
      auto f = s.month(host, m, kKindResults, false);
      if (!f) return base::fail(f.error());
      if (!*f) continue;
      auto r = (*f)->db()
                   .query(sql, target, base::to_millis(from), base::to_millis(to))
                   .each([&](const Row& row) {
                     // Sums and counts are gathered separately and divided once at the end, so a
                     // file with many rows weighs more than one with few; averaging the files'
                     // means would not do that.
                     sum += row.get<std::int64_t>(0);
                     count += row.get<std::int64_t>(1);
                   });
      if (!r) return base::fail(r.error());
    }
  }
  if (count == 0) return TimingMean{};
  // The mean is cut to whole microseconds and then scaled to nanoseconds: a sum of 1000 over 3
  // rows gives 333 and then 333,000.
  return TimingMean{base::Duration((sum / count) * 1000), static_cast<int>(count)};
}

Result<void> DropMonth(Store& s, const base::Context& ctx, std::string_view month) {
  // The key is checked before anything is removed.
  if (!parseMonthKey(month)) {
    return base::fail(Error::Invalid().wrap("month " + base::quote(month)));
  }
  auto hosts = hostDirs(s);
  if (!hosts) return base::fail(hosts.error());
  // Hosts are handled one by one, and an error leaves the month already removed for those before
  // it.
  for (std::int64_t host : *hosts) {
    for (;;) {
      auto r = s.removeMonth(host, month, kKindResults);
      if (r) break;
      // Only a conflict is worth waiting for; other errors end the call at once. If the context
      // ends during the wait, the caller gets that last conflict.
      if (!r.error().is(base::ErrKind::conflict)) return base::fail(r.error());
      // Another task still holds the file (a reader or a batch in flight): wait for it to let
      // go rather than pull the file from under its statements.
      if (ctx.sleep_for(5ms)) return base::fail(r.error());
    }
  }
  return base::ok();
}

}  // namespace kestrane::store
