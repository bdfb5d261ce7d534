// A check's chart route against a plain SQLite read of the same rows.
//
// Builds a state directory with 30 days of one-minute results of one HTTP check, ending in the
// middle of a month so that they lie in two month files, and pins the process to two cores.
// Then times, alternating, ROUNDS requests of GET /api/v1/targets/{id}/series?since=-30d
// through the API's router in this process (token authentication, the check's series, the
// JSON reply) and the same buckets aggregated by one plain prepared statement per month file,
// and prints p50 and p99 of both and their ratio (target: the route's p99 at most 1.5 times
// the plain read's). Last, the same window asked with bucket=1000: its p99 (target: at most
// 2 s) and how many points came back (target: about 5,000 at most).
//
//   bench_series [rounds] [directory]
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "api/api.hpp"
#include "base/log.hpp"
#include "checks/result.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/results.hpp"

namespace {

using namespace kestrane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDays = 30;
constexpr std::int64_t kMinute = 60'000;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

template <class R>
void check(const char* what, const R& r) {
  if (!r) die(what, r.error().message());
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The first two cores this process may run on.
void pinTwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &two);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof two, &two) != 0) std::perror("sched_setaffinity");
}

std::int64_t fill(store::Store& st, base::Time now) {
  store::Target t;
  t.Kind = "http";
  t.Key = "http:{\"url\":\"https://bench.example/\"}";
  t.Params = "{\"url\":\"https://bench.example/\"}";
  store::Monitor m;
  m.Name = "bench";
  auto made = store::CreateMonitor(st, store::Global(), m, t, now);
  check("monitor", made);
  const std::int64_t target = made->Target;
  const base::Time first = now - std::chrono::hours(24 * kDays);
  std::vector<checks::Result> batch;
  for (int i = 0; i < kDays * 1440; ++i) {
    checks::Result r;
    r.Target = target;
    r.TS = first + std::chrono::minutes(i);
    r.Family = 4;
    r.Pair = "single";
    r.Status = i % 997 == 0 ? "down" : "ok";
    r.RTT = std::chrono::microseconds(800 + i % 300);
    r.DNS = std::chrono::microseconds(1000 + i % 200);
    r.Connect = std::chrono::microseconds(2000 + i % 400);
    r.TLS = std::chrono::microseconds(9000 + i % 900);
    r.TTFB = std::chrono::microseconds(40000 + (i * 7919) % 30000);
    r.Download = std::chrono::microseconds(500 + i % 50);
    r.Total = r.DNS + r.Connect + r.TLS + r.TTFB + r.Download;
    r.HTTPStatus = 200;
    batch.push_back(r);
    if (batch.size() == 1440) {
      check("results", store::AddResults(st, batch));
      batch.clear();
    }
  }
  if (!batch.empty()) check("results", store::AddResults(st, batch));
  return target;
}

// The plain read: the same aggregates per family, pair and bucket, one statement per file.
struct plainRead {
  std::vector<sqlite3*> dbs;
  std::vector<sqlite3_stmt*> stmts;

  explicit plainRead(const std::vector<std::string>& paths) {
    const char* sql =
        "SELECT family, pair, (ts/?1)*?1 AS b, COUNT(*), SUM(COALESCE(t_total, 0)), "
        "MIN(COALESCE(t_total, 0)), MAX(COALESCE(t_total, 0)), SUM(COALESCE(t_ttfb, 0)), "
        "SUM(COALESCE(t_wait, 0)), SUM(COALESCE(rtt, 0)), SUM(COALESCE(t_connect, 0)), "
        "SUM(COALESCE(t_tls, 0)), SUM(COALESCE(t_download, 0)), SUM(COALESCE(t_dns, 0)), "
        "SUM(status = 'down'), SUM(status = 'degraded'), "
        "SUM(status NOT IN ('ok', 'down', 'degraded')) FROM results "
        "WHERE target = ?2 AND ts >= ?3 AND ts < ?4 GROUP BY family, pair, b";
    for (const std::string& p : paths) {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        die("open", p);
      }
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        die("prepare", sqlite3_errmsg(db));
      dbs.push_back(db);
      stmts.push_back(s);
    }
  }
  ~plainRead() {
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    for (sqlite3* db : dbs) sqlite3_close(db);
  }
  std::size_t run(std::int64_t target, std::int64_t from, std::int64_t to, std::int64_t bucket) {
    std::map<std::tuple<int, std::string, std::int64_t>, std::array<double, 14>> points;
    for (sqlite3_stmt* s : stmts) {
      sqlite3_bind_int64(s, 1, bucket);
      sqlite3_bind_int64(s, 2, target);
      sqlite3_bind_int64(s, 3, from);
      sqlite3_bind_int64(s, 4, to);
      while (sqlite3_step(s) == SQLITE_ROW) {
        auto& p = points[{sqlite3_column_int(s, 0),
                          reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                          sqlite3_column_int64(s, 2)}];
        for (int c = 3; c < 17; ++c)
          p[static_cast<std::size_t>(c - 3)] += sqlite3_column_double(s, c);
      }
      sqlite3_reset(s);
    }
    return points.size();
  }
};

struct routeRun {
  double ms = 0;
  std::size_t points = 0;
  std::int64_t bucket = 0;
};

routeRun ask(const platform::http::Handler& handler, const std::string& secret,
             const std::string& path) {
  platform::http::Request r("GET", path);
  r.headers().add("Authorization", "Bearer " + secret);
  platform::http::Recorder rec;
  const auto a = Clock::now();
  handler(r, rec);
  routeRun out;
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  if (rec.code() != 200) die("route", std::to_string(rec.code()) + " " + rec.body());
  const auto v = nlohmann::json::parse(rec.body(), nullptr, false);
  if (v.is_discarded()) die("route", "reply is no JSON");
  out.points = v["series"].size();
  out.bucket = v["bucket"].get<std::int64_t>();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / "kestrane-bench-series";
  pinTwoCores();
  std::filesystem::remove_all(dir);
  auto opened = store::Open(dir);
  check("open", opened);
  store::Store& st = **opened;
  // Mid-month, so the 30 days lie in two month files.
  const base::Time now = base::from_unix(1'773'576'000);  // 2026-03-15T12:00:00Z
  const auto t0 = Clock::now();
  const std::int64_t target = fill(st, now);
  std::fprintf(stderr, "filled in %.1f s\n",
               std::chrono::duration<double>(Clock::now() - t0).count());

  store::Token tok;
  tok.Label = "bench";
  tok.Scope = store::Global();
  auto minted = store::CreateToken(st, store::Global(), tok, now);
  check("token", minted);

  config::Config cfg;
  base::Logger log([](std::string_view) {});
  engine::Engine eng(cfg, st, nullptr, nullptr, &log);
  auto srv = api::New(eng, &log);
  srv->Now = [now] { return now; };
  const auto handler = srv->handler();
  const std::string path = "/api/v1/targets/" + std::to_string(target) + "/series?since=-30d";

  // The plain read covers what the route reads: the window and its look-back of a sixth.
  const std::int64_t to = base::to_millis(now);
  const std::int64_t span = std::int64_t{kDays} * 1440 * kMinute;
  const std::int64_t from = to - span - span / 6;
  plainRead plain({st.monthPath(0, "2026-02", "results"), st.monthPath(0, "2026-03", "results")});

  std::vector<double> route_ms, plain_ms;
  routeRun first;
  std::size_t plainPoints = 0;
  for (int i = 0; i < rounds; ++i) {
    first = ask(handler, minted->secret, path);
    route_ms.push_back(first.ms);
    const auto a = Clock::now();
    plainPoints = plain.run(target, from, to, first.bucket);
    plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  const double r50 = percentile(route_ms, 0.5), r99 = percentile(route_ms, 0.99);
  const double p50 = percentile(plain_ms, 0.5), p99 = percentile(plain_ms, 0.99);
  std::printf("rows                %d (one target, two month files)\n", kDays * 1440);
  std::printf("since=-30d          bucket %lld ms, %zu points (plain read %zu)\n",
              static_cast<long long>(first.bucket), first.points, plainPoints);
  std::printf("route  p50 %8.2f ms  p99 %8.2f ms\n", r50, r99);
  std::printf("plain  p50 %8.2f ms  p99 %8.2f ms\n", p50, p99);
  std::printf("ratio  p50 %8.2f     p99 %8.2f     (target: p99 <= 1.5)\n", r50 / p50, r99 / p99);

  std::vector<double> fine_ms;
  routeRun fine;
  for (int i = 0; i < std::max(rounds / 10, 5); ++i) {
    fine = ask(handler, minted->secret, path + "&bucket=1000");
    fine_ms.push_back(fine.ms);
  }
  std::printf("bucket=1000         raised to %lld ms, %zu points, p99 %8.2f ms (target <= 2000)\n",
              static_cast<long long>(fine.bucket), fine.points, percentile(fine_ms, 0.99));
  srv.reset();
  check("close", st.Close());
  std::filesystem::remove_all(dir);
  return 0;
}
