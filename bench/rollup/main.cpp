// The availability roll-up of a full backlog beside a live results writer.
//
// Seeds T targets (default 1,000) on 100 hosts with one result a minute for D days (default 14,
// about 20 M rows: the most one roll-up run takes), the days ending yesterday. Then, in one
// run: a writer appends batches of 500 results to today's files alone for a while, and again
// while the engine's rollUpAvailability rolls the backlog. Prints the seconds per day rolled,
// the writer's p99 and largest wait per batch in both phases, and the p99 ratio (target: at
// most 1.5). Pin it to two cores: taskset -c 2,3 bench_rollup.
//
//   bench_rollup [days] [targets] [directory]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "checks/result.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "store/frame/store.hpp"
#include "store/results/availability.hpp"
#include "store/results/results.hpp"

namespace {

using namespace kestrane;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kHosts = 100;
constexpr int kBatch = 500;

// One result of a target at a minute; about one in fifty is down.
checks::Result result(int target, std::int64_t ms, std::uint64_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  checks::Result r;
  r.Target = target;
  r.Host = (target - 1) % kHosts;
  r.TS = base::from_millis(ms);
  r.Family = 4;
  r.Status = seed % 50 == 0 ? "down" : "ok";
  r.RTT = std::chrono::microseconds(800 + static_cast<int>(seed % 400));
  r.Total = std::chrono::milliseconds(40 + static_cast<int>(seed % 60));
  return r;
}

// Every result of the days, host by host, in batches of at most kBatch.
void seed(store::Store& st, base::Time first, int days, int targets) {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  const std::int64_t from = base::to_millis(first);
  const std::int64_t to = from + std::int64_t{days} * 86'400'000;
  const auto t0 = Steady::now();
  std::int64_t rows = 0;
  for (int host = 0; host < kHosts; ++host) {
    std::vector<checks::Result> batch;
    for (std::int64_t ms = from; ms < to; ms += 60'000) {
      for (int t = host + 1; t <= targets; t += kHosts) {
        batch.push_back(result(t, ms + t * 7, s));
        if (batch.size() == kBatch) {
          if (auto r = store::AddResults(st, batch); !r) {
            std::fprintf(stderr, "seed: %s\n", r.error().message().c_str());
            std::exit(1);
          }
          rows += static_cast<std::int64_t>(batch.size());
          batch.clear();
        }
      }
    }
    if (!batch.empty()) (void)store::AddResults(st, batch);
    rows += static_cast<std::int64_t>(batch.size());
    std::fprintf(stderr, "\rseeded host %d/%d (%lld rows)", host + 1, kHosts,
                 static_cast<long long>(rows));
  }
  std::fprintf(stderr, "\n");
  std::printf("%-24s %lld rows in %.0f s\n", "seeded", static_cast<long long>(rows),
              std::chrono::duration<double>(Steady::now() - t0).count());
}

// The writer: batches of 500 results of today into one host's file after another, until
// stop; gives the wait of each batch in milliseconds.
std::vector<double> write(store::Store& st, int targets, std::atomic<bool>& stop, int& round) {
  std::uint64_t s = 0xD1B54A32D192ED03ull;
  std::vector<double> waits;
  const std::int64_t now = base::to_millis(base::now());
  while (!stop.load()) {
    const int host = round % kHosts;
    std::vector<checks::Result> batch;
    for (int i = 0; batch.size() < kBatch; ++i) {
      const int t = host + 1 + (i % std::max(1, targets / kHosts)) * kHosts;
      batch.push_back(result(t, now + std::int64_t{round} * 1000 + i, s));
    }
    const auto t0 = Steady::now();
    if (auto r = store::AddResults(st, batch); !r) {
      std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    ++round;
    std::this_thread::sleep_for(20ms);
  }
  return waits;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int days = argc > 1 ? std::atoi(argv[1]) : 14;
  const int targets = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::filesystem::path dir = argc > 3 ? argv[3] : "/tmp/bench_rollup";
  std::filesystem::remove_all(dir);

  auto opened = store::Open(dir);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  store::Store& st = **opened;
  const base::Time today = store::dayOf(base::now());
  const base::Time first = today - days * 24h;
  seed(st, first, days, targets);
  // The days of the first month before the seeded ones have a month file but no results: they
  // are marked rolled, so that the run rolls exactly the seeded days.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(first)};
  for (base::Time d = std::chrono::sys_days{ymd.year() / ymd.month() / 1}; d < first; d += 24h) {
    (void)st.rollups().writeOne("INSERT INTO rolled (day, done_at, targets) VALUES (?, 0, 0)",
                                base::to_unix(d));
  }

  config::Config cfg;
  base::Logger quiet{[](std::string_view) {}};
  engine::Engine eng(cfg, st, nullptr, nullptr, &quiet);
  engine::EngineImpl& core = engine::EngineTestPeer::core(eng);

  // Phase one: the writer alone, for as long as the roll-up is expected to take at least.
  int round = 0;
  std::atomic<bool> stop{false};
  std::vector<double> alone;
  {
    std::jthread w([&] { alone = write(st, targets, stop, round); });
    std::this_thread::sleep_for(20s);
    stop = true;
  }

  // Phase two: the same writer beside the roll-up of the backlog.
  stop = false;
  std::vector<double> beside;
  double took = 0;
  {
    std::jthread w([&] { beside = write(st, targets, stop, round); });
    const auto t0 = Steady::now();
    core.rollUpAvailability(base::Context::background(), base::now());
    took = std::chrono::duration<double>(Steady::now() - t0).count();
    stop = true;
  }
  auto rolled =
      st.rollups().db().query("SELECT COUNT(*) FROM rolled WHERE done_at > 0").one<std::int64_t>();
  const std::int64_t n = rolled.value_or(0);

  std::printf("%-24s %lld days in %.1f s: %.2f s per day\n", "rollUpAvailability",
              static_cast<long long>(n), took, n > 0 ? took / static_cast<double>(n) : 0.0);
  std::printf("%-24s p99 %.1f ms, max %.1f ms (%zu batches)\n", "writer alone", pct(alone, 0.99),
              pct(alone, 1.0), alone.size());
  std::printf("%-24s p99 %.1f ms, max %.1f ms (%zu batches)\n", "writer beside roll-up",
              pct(beside, 0.99), pct(beside, 1.0), beside.size());
  const double a = pct(alone, 0.99);
  std::printf("%-24s %.2f (target <= 1.5)\n", "p99 ratio", a > 0 ? pct(beside, 0.99) / a : 0.0);
  (void)st.Close();
  return 0;
}
