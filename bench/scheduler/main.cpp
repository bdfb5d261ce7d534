// Scheduler benchmark: a fleet of 100,000 checks over 2,000 destinations and 5 kinds, driven
// the way the engine drives it (a Next call every 250 ms with the free worker slots, Done when
// a run ends) through one hour of virtual time with the default budgets: 50 runs/s overall,
// 2 runs/s per destination, 64 workers.
//
// Prints the cost of one Next call (nothing due; 50 runs due), and for each fleet mix the runs
// dispatched against min(budget, demand), the longest wait past a due time and the most runs
// any destination got in one minute.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "scheduler/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using kestrane::scheduler::Duration;
using kestrane::scheduler::Entry;
using kestrane::scheduler::Run;
using kestrane::scheduler::Scheduler;
using kestrane::scheduler::Time;
using Clock = std::chrono::steady_clock;

constexpr double kGlobal = 50;
constexpr double kPerHost = 2;
constexpr double kShare = 0.5;
constexpr int kWorkers = 64;
constexpr int kDestinations = 2000;
constexpr Duration kTick = 250ms;
constexpr Duration kHour = 1h;
const Time kStart = kestrane::base::from_unix(1'796'947'200);  // 2026-12-14T00:00:00Z

// One line of a fleet mix: how many checks of a kind each destination has.
struct Line {
  const char* kind;
  int per_dest;
  Duration every;
  int priority;
  // How long one run takes, uniformly between these.
  Duration min_run;
  Duration max_run;
};

struct Mix {
  const char* name;
  std::vector<Line> lines;
};

// Both mixes have 50 checks per destination (100,000 in all) at the kinds' default intervals.
// Registration checks go to a handful of registry destinations, as the plan does.
const std::vector<Mix> kMixes = {
    {"within budget",
     {{"port", 1, 5min, 0, 5ms, 50ms},
      {"http", 3, 5min, 1, 100ms, 2s},
      {"dns", 3, 15min, 1, 20ms, 300ms},
      {"tls", 23, 6h, 1, 200ms, 1s},
      {"rdap", 20, 24h, 2, 300ms, 3s}}},
    {"over budget",
     {{"port", 1, 1min, 0, 5ms, 50ms},
      {"http", 10, 5min, 1, 100ms, 2s},
      {"dns", 10, 15min, 1, 20ms, 300ms},
      {"tls", 15, 6h, 1, 200ms, 1s},
      {"rdap", 14, 24h, 2, 300ms, 3s}}},
};

const char* const kRegistries[] = {"com", "net", "org", "de", "uk"};

struct Check {
  Entry entry;
  Time first;  // first routine due time
  Duration min_run;
  Duration max_run;
};

std::string dest_name(int d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "10.%d.%d.%d", d / 65536, (d / 256) % 256, d % 256);
  return buf;
}

// The plan's spread: within each (kind, interval) group, by id, offsets every * place / n on a
// grid hung on the epoch, each check due at its first grid point after now.
std::vector<Check> fleet(const Mix& mix, Time now) {
  std::vector<Check> out;
  int64_t id = 0;
  for (int d = 0; d < kDestinations; ++d) {
    const std::string dest = dest_name(d);
    for (const Line& l : mix.lines) {
      for (int i = 0; i < l.per_dest; ++i) {
        Check c;
        c.entry.ID = ++id;
        c.entry.Interval = l.every;
        c.entry.Priority = l.priority;
        c.entry.Kind = l.kind;
        c.entry.Bucket =
            std::string(l.kind) == "rdap" ? std::string("registry:") + kRegistries[id % 5] : dest;
        c.min_run = l.min_run;
        c.max_run = l.max_run;
        out.push_back(c);
      }
    }
  }
  std::map<std::pair<std::string, int64_t>, std::vector<Check*>> groups;
  for (Check& c : out) groups[{c.entry.Kind, c.entry.Interval.count()}].push_back(&c);
  const Duration since_epoch = now.time_since_epoch();
  for (auto& [key, members] : groups) {
    const auto n = static_cast<int64_t>(members.size());
    for (int64_t place = 0; place < n; ++place) {
      Check& c = *members[static_cast<size_t>(place)];
      const Duration every = c.entry.Interval;
      const Duration offset = every * place / n;
      const auto k = (since_epoch - offset) / every;
      c.first = Time{} + offset + (k + 1) * every;
    }
  }
  return out;
}

struct Percentiles {
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

Percentiles percentiles(std::vector<double> ns) {
  if (ns.empty()) return {};
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2] / 1000, ns[ns.size() * 99 / 100] / 1000, ns.back() / 1000};
}

double elapsed_ns(Clock::time_point from) {
  return std::chrono::duration<double, std::nano>(Clock::now() - from).count();
}

// The cost of Next on the full table: nothing due, and exactly 50 due on 50 destinations.
void next_cost() {
  const auto checks = fleet(kMixes[0], kStart);
  Scheduler s(kGlobal, kPerHost, kShare);
  Time now = kStart;
  for (const Check& c : checks) s.SetAt(c.entry, c.first + kHour);  // nothing due for an hour

  constexpr int kRounds = 2000;
  std::vector<double> idle;
  for (int i = 0; i < kRounds; ++i) {
    now += kTick;
    const auto t0 = Clock::now();
    auto runs = s.Next(now, kWorkers);
    idle.push_back(elapsed_ns(t0));
    if (!runs.empty()) std::printf("unexpected run\n");
  }

  // 50 checks, one per destination (every 50th check is the first of a destination).
  std::vector<int64_t> picked;
  for (int d = 0; d < 50; ++d) picked.push_back(checks[static_cast<size_t>(d) * 50].entry.ID);
  std::vector<double> busy;
  size_t short_calls = 0;
  for (int i = 0; i < kRounds; ++i) {
    now += 2s;  // the global and destination buckets are full again
    for (int64_t id : picked) s.SetNext(id, now - 1s);
    const auto t0 = Clock::now();
    auto runs = s.Next(now, kWorkers);
    busy.push_back(elapsed_ns(t0));
    if (runs.size() != picked.size()) ++short_calls;
    for (const Run& r : runs) s.Done(r.ID);
  }
  const auto a = percentiles(idle);
  const auto b = percentiles(busy);
  std::printf("Next on %zu entries\n", checks.size());
  std::printf("  nothing due:  median %8.1f us   p99 %8.1f us   max %8.1f us\n", a.median_us,
              a.p99_us, a.max_us);
  std::printf("  50 runs due:  median %8.1f us   p99 %8.1f us   max %8.1f us%s\n", b.median_us,
              b.p99_us, b.max_us, short_calls ? "   (some calls gave fewer than 50!)" : "");
}

struct InFlight {
  Time ends;
  int64_t id;
  bool operator>(const InFlight& o) const { return ends > o.ends; }
};

void simulate(const Mix& mix) {
  auto checks = fleet(mix, kStart);
  Scheduler s(kGlobal, kPerHost, kShare);
  std::unordered_map<int64_t, const Check*> by_id;
  for (const Check& c : checks) {
    s.SetAt(c.entry, c.first);
    by_id[c.entry.ID] = &c;
  }

  // Demand: the routine due points inside the hour.
  const Time end = kStart + kHour;
  int64_t demand = 0;
  double demand_rate = 0;
  for (const Check& c : checks) {
    demand_rate += 1.0 / std::chrono::duration<double>(c.entry.Interval).count();
    if (c.first <= end) demand += (end - c.first) / c.entry.Interval + 1;
  }
  const auto ticks = kHour / kTick;
  const int64_t budget = static_cast<int64_t>(kGlobal) + static_cast<int64_t>(kGlobal * 3600);

  std::mt19937_64 rng(42);
  std::vector<InFlight> running;  // a min-heap on end time
  std::vector<double> costs;
  std::unordered_map<std::string, std::vector<int>> per_minute;  // destination -> runs a minute
  std::map<int, Duration> max_wait;                              // by priority
  std::map<int, int64_t> runs_by_priority;
  int64_t dispatched = 0;
  int worker_bound_ticks = 0;

  for (int64_t t = 1; t <= ticks; ++t) {
    const Time now = kStart + t * kTick;
    // Runs that ended since the last tick report back first, as their tasks would.
    while (!running.empty() && running.front().ends <= now) {
      s.Done(running.front().id);
      std::pop_heap(running.begin(), running.end(), std::greater<>());
      running.pop_back();
    }
    const int free = kWorkers - static_cast<int>(running.size());
    if (free == 0) {
      ++worker_bound_ticks;
      continue;
    }
    const auto t0 = Clock::now();
    auto runs = s.Next(now, free);
    costs.push_back(elapsed_ns(t0));
    const int minute = static_cast<int>((now - kStart - 1ns) / 1min);
    for (const Run& r : runs) {
      const Check& c = *by_id.at(r.ID);
      ++dispatched;
      ++runs_by_priority[r.Priority];
      max_wait[r.Priority] = std::max(max_wait[r.Priority], r.Slide);
      auto& counts = per_minute[c.entry.Bucket];
      counts.resize(60);
      ++counts[static_cast<size_t>(minute)];
      const auto span = (c.max_run - c.min_run).count();
      const Duration took =
          c.min_run + Duration(std::uniform_int_distribution<int64_t>(0, span)(rng));
      running.push_back({now + took, r.ID});
      std::push_heap(running.begin(), running.end(), std::greater<>());
    }
  }

  // Checks whose due run never came inside the hour.
  int starved = 0;
  Duration oldest{0};
  for (const Check& c : checks) {
    const auto next = s.RoutineDue(c.entry.ID);
    if (next && *next <= end) {
      ++starved;
      oldest = std::max(oldest, end - *next);
    }
  }

  int most = 0;
  double sum = 0;
  size_t cells = 0;
  std::string busiest;
  for (const auto& [dest, counts] : per_minute) {
    for (int n : counts) {
      sum += n;
      ++cells;
      if (n > most) {
        most = n;
        busiest = dest;
      }
    }
  }
  const int64_t target = std::min(budget, demand);
  const double off = 100.0 * static_cast<double>(dispatched - target) / static_cast<double>(target);
  const auto st = s.Stats(end);
  const auto cost = percentiles(costs);

  std::printf("\nmix %s: %zu entries, demand %.1f runs/s\n", mix.name, checks.size(), demand_rate);
  std::printf("  dispatched %lld, demand %lld, budget %lld: %+.2f %% of min(budget, demand) %s\n",
              static_cast<long long>(dispatched), static_cast<long long>(demand),
              static_cast<long long>(budget), off,
              off >= -2 && off <= 2 ? "(within 2 %)" : "(OFF)");
  for (const auto& [prio, n] : runs_by_priority) {
    std::printf("  priority %d: %lld runs, longest wait past due %.3f s\n", prio,
                static_cast<long long>(n), std::chrono::duration<double>(max_wait[prio]).count());
  }
  std::printf("  due but not run by the end: %d checks, the oldest due %.0f s before the end\n",
              starved, std::chrono::duration<double>(oldest).count());
  std::printf("  skipped %lld, slides over 1 s %lld, worker-bound ticks %d\n",
              static_cast<long long>(st.Skipped), static_cast<long long>(st.Slides),
              worker_bound_ticks);
  std::printf(
      "  runs per destination per minute: mean %.2f, most %d (%s), limit %.0f a minute + %.0f "
      "burst %s\n",
      cells ? sum / static_cast<double>(cells) : 0.0, most, busiest.c_str(), kPerHost * 60,
      std::max(kPerHost, 1.0),
      most <= kPerHost * 60 + std::max(kPerHost, 1.0) ? "(kept)" : "(EXCEEDED)");
  std::printf("  Next per tick: median %.1f us, p99 %.1f us, max %.1f us\n", cost.median_us,
              cost.p99_us, cost.max_us);
}

}  // namespace

int main() {
  next_cost();
  for (const Mix& m : kMixes) simulate(m);
  return 0;
}
