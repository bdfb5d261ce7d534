// Schedule view benchmark: 100,000 checks planned over a day, the loop dispatching every
// 250 ms, and 8 clients asking for the next 300 runs of the next 90,000 seconds as fast as
// they can, all pinned to two cores. Prints the clients' p99, the loop's p99 tick lag alone
// and under the polling, and their ratio.
//
// Usage: bench_schedule [seconds per phase, default 60] [pause between one client's asks in
// milliseconds, default 0: as fast as it can]
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using kestrane::scheduler::Duration;
using kestrane::scheduler::Entry;
using kestrane::scheduler::Scheduler;
using kestrane::scheduler::Time;
using Clock = std::chrono::steady_clock;

constexpr int kChecks = 100'000;
constexpr int kDestinations = 2000;
constexpr int kClients = 8;
constexpr int kWorkers = 64;
constexpr auto kTick = 250ms;
constexpr auto kSpan = std::chrono::seconds(90'000);
constexpr int kMostRuns = 300;

// The process on the first two CPUs it may use, as the target machine's two cores.
void pinToTwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof two, &two) != 0) std::perror("sched_setaffinity");
}

Time wallNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// Every check of one destination at one of a day's intervals, spread evenly over its interval.
void plan(Scheduler& s, Time now) {
  const Duration intervals[] = {1min, 5min, 15min, 1h, 6h, 24h};
  for (int i = 0; i < kChecks; ++i) {
    Entry e;
    e.ID = i + 1;
    e.Interval = intervals[i % 6];
    e.Bucket = "10.0." + std::to_string(i % kDestinations);
    e.Kind = "http";
    const auto offset = e.Interval * (i / 6) / (kChecks / 6 + 1);
    s.SetAt(e, now + offset);
  }
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The loop for the given time: a Next every tick with the free slots, each run done at once.
// Answers the lag of each tick: how long after its planned moment the dispatch was over.
std::vector<double> loop(Scheduler& s, std::chrono::seconds length) {
  std::vector<double> lags;
  const auto start = Clock::now();
  for (auto tick = start + kTick; tick < start + length; tick += kTick) {
    std::this_thread::sleep_until(tick);
    for (const auto& run : s.Next(wallNow(), kWorkers)) s.Done(run.ID);
    lags.push_back(ms(Clock::now() - tick));
  }
  return lags;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
  const std::chrono::milliseconds pause(argc > 2 ? std::max(0, std::atoi(argv[2])) : 0);
  pinToTwoCores();
  Scheduler s(50, 2, 0.5);
  plan(s, wallNow());

  const auto alone = loop(s, length);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> asks;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      while (!stop.load()) {
        const auto t0 = Clock::now();
        const auto rows = s.UpcomingRuns(wallNow(), kSpan, kMostRuns);
        mine.push_back(ms(Clock::now() - t0));
        if (rows.size() != kMostRuns) std::fprintf(stderr, "short answer: %zu\n", rows.size());
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      std::lock_guard lock(mu);
      asks.insert(asks.end(), mine.begin(), mine.end());
    });
  }
  const auto polled = loop(s, length);
  stop = true;
  for (auto& t : clients) t.join();

  const double lag_alone = p99(alone), lag_polled = p99(polled);
  std::printf(
      "%d checks, %d clients asking for %d runs of the next %lld s (pause %lld ms), %lld s per "
      "phase\n",
      kChecks, kClients, kMostRuns, static_cast<long long>(kSpan.count()),
      static_cast<long long>(pause.count()), static_cast<long long>(length.count()));
  std::printf("  schedule answers: %zu, p99 %.2f ms\n", asks.size(), p99(asks));
  std::printf("  loop tick lag p99: alone %.2f ms, polled %.2f ms, ratio %.2f\n", lag_alone,
              lag_polled, lag_alone > 0 ? lag_polled / lag_alone : 0.0);
  return 0;
}
