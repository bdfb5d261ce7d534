// Results batch write against the floor of a plain SQLite insert.
//
// Writes N results (default 1,000,000) over 1,000 targets on 100 hosts in batches of 500
// through AddResults (packed extras, minute roll-ups, one file per host and month), then the
// same rows into one plain WAL-mode table with one prepared statement per batch transaction.
// Prints rows/s of both, their ratio, and the stored bytes per result.
//
//   bench_results_write [N] [directory]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "checks/result.hpp"
#include "store/frame/store.hpp"
#include "store/results/results.hpp"
#include "store/results/results_storage.hpp"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

// The four numbers must divide evenly: 1,000 targets over 100 hosts give 10 per host, and a batch
// of 500 then holds 50 runs of each. If kBatch were no multiple of kTargetsPerHost, makeBatch
// would build fewer rows than the kBatch that main counts.
constexpr int kTargets = 1000;
constexpr int kHosts = 100;
constexpr int kBatch = 500;
constexpr int kTargetsPerHost = kTargets / kHosts;
constexpr int kRunsPerBatch = kBatch / kTargetsPerHost;  // runs of each target in one batch
constexpr std::int64_t kIntervalMs = 30'000;

// A small deterministic generator, so both writers store the same rows.
struct Rand {
  // The state must not be zero: shifts and XORs of zero give zero, and every later draw would be
  // zero too.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1, so n must be positive. The modulo is taken unsigned, because a draw with its
  // top bit set would be negative as a signed number.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

// The shape depends on the target alone, so a target keeps the same JSON keys in every run and
// only the values change. Target 3 takes the first shape, target 1 the second and target 2 the
// third.
std::string extraFor(int target, Rand& r) {
  char buf[160];
  switch (target % 3) {
    case 0:
      // The fraction is padded with zeros: a draw of 7 must print as .07, not .7.
      std::snprintf(buf, sizeof buf, R"({"code":%d,"h2":true,"size":%d,"ttfb":%d.%02d})",
                    r.below(10) == 0 ? 503 : 200, 4000 + r.below(3000), r.below(300), r.below(100));
      break;
    case 1:
      std::snprintf(buf, sizeof buf, R"({"ms":%d.%02d,"name":"tcp","port":443})", r.below(80),
                    r.below(100));
      break;
    default:
      std::snprintf(buf, sizeof buf, R"({"loss":%d,"rtt_avg":%d.%03d,"rtt_max":%d.%03d,"sent":5})",
                    r.below(2), 10 + r.below(20), r.below(1000), 30 + r.below(20), r.below(1000));
  }
  return buf;
}

// Batch b: every target of host (b mod 100) for kRunsPerBatch consecutive runs.
std::vector<checks::Result> makeBatch(int b, Rand& r) {
  const int host = b % kHosts;
  // Batch 205 is host 5, round 2. A round is 100 batches, in which each host gets its next 50
  // runs.
  const int round = b / kHosts;
  const std::int64_t start = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  std::vector<checks::Result> out;
  out.reserve(kBatch);
  for (int run = 0; run < kRunsPerBatch; ++run) {
    for (int t = 0; t < kTargetsPerHost; ++t) {
      checks::Result x;
      x.Host = host;
      // Ids start at 1 and each host owns a block of 10: host 5 has targets 51 to 60.
      x.Target = 1 + host * kTargetsPerHost + t;
      // Run 4 of round 2 is interval 104, so 3,120,000 ms after the start. The shift of 7 ms per
      // target is at most 63 ms, far below the interval, so a target's times keep rising and no
      // (target, ts) pair comes twice.
      x.TS = base::from_millis(start + (round * kRunsPerBatch + run) * kIntervalMs + t * 7);
      x.Family = 4;
      x.Status = r.below(50) == 0 ? "down" : "ok";
      x.RTT = std::chrono::microseconds(800 + r.below(400));
      x.DNS = std::chrono::microseconds(r.below(3000));
      x.Connect = std::chrono::microseconds(1000 + r.below(2000));
      x.TLS = std::chrono::microseconds(5000 + r.below(5000));
      x.TTFB = std::chrono::microseconds(20000 + r.below(50000));
      x.Total = std::chrono::microseconds(30000 + r.below(80000));
      x.HTTPStatus = 200;
      x.Size = 4000 + r.below(3000);
      x.Address = "192.0.2." + std::to_string(host % 250);
      x.Extra = extraFor(static_cast<int>(x.Target), r);
      out.push_back(std::move(x));
    }
  }
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A directory that can't be opened counts as 0, and an error while advancing ends the walk with
// the sum so far. The size calls on an entry don't use ec and throw instead.
std::int64_t treeBytes(const std::filesystem::path& p) {
  std::int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) n += static_cast<std::int64_t>(it->file_size());
  }
  return n;
}

// DONE and ROW pass as well, because the result of sqlite3_step is checked here too.
void must(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// The column order is a contract with floorBatch: its INSERT names no columns, so parameters 1 to
// 27 follow this list, with t_wait last, after extra.
constexpr const char* kFloorSchema = R"(
CREATE TABLE results (
  target INTEGER NOT NULL, ts INTEGER NOT NULL, family INTEGER NOT NULL DEFAULT 0,
  pair TEXT NOT NULL DEFAULT 'single', probe INTEGER NOT NULL DEFAULT 0,
  pair_id INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL, signature TEXT NOT NULL DEFAULT '',
  error_class TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', rtt INTEGER,
  t_dns INTEGER, t_connect INTEGER, t_tls INTEGER, t_ttfb INTEGER, t_download INTEGER,
  t_total INTEGER, http_status INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0,
  final_url TEXT NOT NULL DEFAULT '', redirects INTEGER NOT NULL DEFAULT 0,
  tls_version TEXT NOT NULL DEFAULT '', cipher TEXT NOT NULL DEFAULT '',
  cdn TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '', extra TEXT NOT NULL DEFAULT '',
  t_wait INTEGER, PRIMARY KEY (target, ts, family, pair)) WITHOUT ROWID;
CREATE INDEX results_ts ON results(ts);)";

// Zero and negative durations are stored as NULL. The NULL is bound explicitly because
// sqlite3_reset keeps old bindings, and a skipped parameter would repeat the previous row's value.
// The division drops the remainder: a count of 1,500 becomes 1.
void bindMicros(sqlite3_stmt* st, int i, base::Duration d) {
  if (d.count() <= 0) {
    sqlite3_bind_null(st, i);
  } else {
    sqlite3_bind_int64(st, i, d.count() / 1000);
  }
}

// SQLITE_STATIC makes SQLite keep the pointer without a copy, so the string must stay alive and
// unchanged until the row has been stepped. The batch outlives the loop, which ensures that.
void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// The time covers the whole transaction, including the prepare and the commit, so each batch pays
// those once per 500 rows.
Clock::duration floorBatch(sqlite3* db, const std::vector<checks::Result>& batch) {
  auto started = Clock::now();
  must(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db,
                          "INSERT OR IGNORE INTO results VALUES "
                          "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                          -1, &st, nullptr),
       db, "prepare");
  for (const checks::Result& r : batch) {
    sqlite3_bind_int64(st, 1, r.Target);
    sqlite3_bind_int64(st, 2, base::to_millis(r.TS));
    sqlite3_bind_int(st, 3, r.Family);
    // An explicitly bound value overrides the column's DEFAULT, so the empty pair has to be turned
    // into 'single' here.
    sqlite3_bind_text(st, 4, r.Pair.empty() ? "single" : r.Pair.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, r.Probe);
    sqlite3_bind_int64(st, 6, r.PairID);
    bindText(st, 7, r.Status);
    bindText(st, 8, r.Signature);
    bindText(st, 9, r.ErrorClass);
    bindText(st, 10, r.Error);
    bindMicros(st, 11, r.RTT);
    bindMicros(st, 12, r.DNS);
    bindMicros(st, 13, r.Connect);
    bindMicros(st, 14, r.TLS);
    bindMicros(st, 15, r.TTFB);
    bindMicros(st, 16, r.Download);
    // Unlike the other timings, a total of zero is stored as 0, not NULL.
    sqlite3_bind_int64(st, 17, r.Total.count() / 1000);
    sqlite3_bind_int(st, 18, r.HTTPStatus);
    sqlite3_bind_int64(st, 19, r.Size);
    bindText(st, 20, r.FinalURL);
    sqlite3_bind_int(st, 21, r.Redirects);
    bindText(st, 22, r.TLSVersion);
    bindText(st, 23, r.Cipher);
    bindText(st, 24, r.CDN);
    bindText(st, 25, r.Address);
    bindText(st, 26, r.Extra);
    bindMicros(st, 27, r.Wait);
    // With OR IGNORE a duplicate key also ends in DONE and would go unnoticed. The distinct times
    // from makeBatch are what make every row a real insert.
    must(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  return Clock::now() - started;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const std::filesystem::path root =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / "kestrane-bench-results";
  // Only whole batches run: 1,250 gives 2 batches and 1,000 rows. The rates therefore use the row
  // count computed from batches, not total.
  const int batches = static_cast<int>(total / kBatch);
  // The directory is deleted with everything in it, here and again at the end, so the argument
  // must name one that holds nothing else.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);

  auto opened = store::Open(root / "state");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().what());
    return 1;
  }
  store::Store& s = **opened;

  sqlite3* db = nullptr;
  const std::string floorPath = (root / "floor.db").string();
  must(sqlite3_open(floorPath.c_str(), &db), db, "open floor");
  must(sqlite3_exec(db,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                    "PRAGMA busy_timeout=10000;",
                    nullptr, nullptr, nullptr),
       db, "pragmas");
  must(sqlite3_exec(db, kFloorSchema, nullptr, nullptr, nullptr), db, "schema");

  // Both writers take the same batches, alternately, so that neither runs on a warmer
  // machine than the other.
  Rand rnd;
  Clock::duration storeTime{}, floorTime{};
  std::int64_t rawExtra = 0;
  for (int b = 0; b < batches; ++b) {
    // Building the batch and summing its raw extras stay outside both timers.
    auto batch = makeBatch(b, rnd);
    for (const auto& r : batch) rawExtra += static_cast<std::int64_t>(r.Extra.size());
    auto started = Clock::now();
    if (auto r = store::AddResults(s, batch); !r) {
      std::fprintf(stderr, "AddResults: %s\n", r.error().what());
      return 1;
    }
    storeTime += Clock::now() - started;
    floorTime += floorBatch(db, batch);
  }
  const double rows = static_cast<double>(batches) * kBatch;

  // Stored extra bytes: the column values plus every template, over all month files.
  std::int64_t packedExtra = 0, rolled = 0;
  for (int host = 0; host < kHosts; ++host) {
    // These months hold 59 days, or 169,920 runs per target, which is about 169.9 million results.
    // A larger N would need more months here, or packedExtra would come out too low.
    for (const char* month : {"2026-01", "2026-02"}) {
      auto f = s.month(host, month, "results", false);
      // A failed or empty answer skips this host and month, as happens when a small N never
      // reaches the later hosts.
      if (!f || !*f) continue;
      auto& pool = (*f)->db();
      // length() of a text counts characters, so the cast to BLOB is needed to get bytes. SUM over
      // no rows is NULL, which COALESCE turns into 0.
      packedExtra += pool.query("SELECT COALESCE(SUM(length(CAST(extra AS BLOB))), 0) FROM results")
                         .one<std::int64_t>()
                         .value_or(0);
      packedExtra += pool.query("SELECT COALESCE(SUM(length(tpl)), 0) FROM results_tpl")
                         .one<std::int64_t>()
                         .value_or(0);
      rolled += pool.query("SELECT COUNT(*) FROM results_1m").one<std::int64_t>().value_or(0);
    }
  }
  (void)s.Close();
  // Closing the last connection checkpoints the WAL into floor.db, so this must come before
  // file_size, which looks at that one file only. The close succeeds only because floorBatch
  // finalizes its statement each time.
  must(sqlite3_close(db), db, "close floor");
  const std::int64_t storeBytes = treeBytes(root / "state" / "results");
  const std::int64_t floorBytes = static_cast<std::int64_t>(std::filesystem::file_size(floorPath));

  const double storeRate = rows / seconds(storeTime);
  const double floorRate = rows / seconds(floorTime);
  std::printf("rows                     %.0f in %d batches of %d (%d targets, %d hosts)\n", rows,
              batches, kBatch, kTargets, kHosts);
  std::printf("AddResults               %10.0f rows/s  (%.2f s)\n", storeRate, seconds(storeTime));
  std::printf("plain insert (floor)     %10.0f rows/s  (%.2f s)\n", floorRate, seconds(floorTime));
  // Above 1 AddResults is the faster one; 0.50 means it writes half as many rows per second as the
  // plain insert.
  std::printf("ratio                    %10.2f\n", storeRate / floorRate);
  std::printf("extra bytes per result   %10.1f packed  vs %.1f raw JSON\n",
              static_cast<double>(packedExtra) / rows, static_cast<double>(rawExtra) / rows);
  std::printf("file bytes per result    %10.1f month files (with %lld minute rows) vs %.1f floor\n",
              static_cast<double>(storeBytes) / rows, static_cast<long long>(rolled),
              static_cast<double>(floorBytes) / rows);
  std::filesystem::remove_all(root);
  return 0;
}
