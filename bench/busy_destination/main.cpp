// One destination behind its budget: owners of different sizes share one server address whose
// checks ask for more runs than its budget allows, half of each owner's checks failing (each
// failing run confirms 2 s later and retries 3 s after that, short settings an operator who
// wants fast alerts may choose). Driven the way the engine drives the scheduler (a Next call
// every 250 ms, Done one tick after a run starts) for ten minutes of virtual time.
//
// Prints, per scenario, the share of the runs each owner got beside its share of the checks,
// and every check's widest wait between two of its runs beside the wait the destination's rate
// allows a check (its period stretched by routine demand over the rate), from the start and
// once the first 100 s are over, and the longest any confirmation waited past its due time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "scheduler/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using kestrane::scheduler::Duration;
using kestrane::scheduler::Entry;
using kestrane::scheduler::Run;
using kestrane::scheduler::Scheduler;
using kestrane::scheduler::Time;

const Time kStart = kestrane::base::from_unix(1'796'947'200);  // 2026-12-14T00:00:00Z
constexpr Duration kTick = 250ms;
constexpr Duration kSpan = 10min;
constexpr Duration kEvery = 20s;
constexpr Duration kSettled = 100s;  // the first rounds, when every check fell due at once
constexpr double kPerHost = 2;       // the default budget per destination
constexpr double kShare = 0.5;       // the default incident share

struct Owner {
  const char* name;
  int64_t id;
  int checks;
};

struct Scenario {
  const char* name;
  std::vector<Owner> owners;
  bool incident;
  bool asking;  // the first owner asks for each of its checks every tick
  // Failing checks go the engine's way: a confirmation 2 s after the first failure, then, down,
  // their next routine run 3 s after each run (the back-off). Otherwise every run of a failing
  // check asks for a confirmation 2 s later and a retry 3 s later, as one-shot runs.
  bool engine_way = false;
  // Only the first owner's checks fail (half of them); the others' all answer.
  bool first_fails = false;
  // The last owner's checks all answer; the others' fail as above.
  bool last_answers = false;
};

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

void run(const Scenario& sc) {
  const std::string dest = "203.0.113.9";
  Scheduler s(100, kPerHost, kShare);
  std::map<int64_t, int64_t> owner_of;
  int64_t id = 0;
  for (const Owner& o : sc.owners) {
    for (int i = 0; i < o.checks; ++i) {
      Entry e;
      e.ID = ++id;
      e.Interval = kEvery;
      e.Bucket = dest;
      e.Owner = o.id;
      s.SetAt(e, kStart + kestrane::scheduler::phase(id, kEvery));
      owner_of[id] = o.id;
    }
  }
  if (sc.incident) s.SetIncident(dest, true);
  const double rate = sc.incident ? kPerHost * kShare : kPerHost;
  const double demand = static_cast<double>(id) / seconds(kEvery);
  const double fair = seconds(kEvery) * std::max(1.0, demand / rate);

  std::map<int64_t, Time> last;
  std::map<int64_t, Duration> widest;
  std::map<int64_t, int> runs_of;  // per owner
  std::map<int64_t, int> extra_of;
  std::map<int64_t, int> failures;      // per check
  std::map<int64_t, Duration> late_of;  // per owner: the longest a confirmation waited
  std::map<int64_t, Duration> settled;  // per check: its widest wait once the first 100 s are over
  for (const auto& [check, owner] : owner_of) last[check] = kStart;
  std::vector<int64_t> finishing;
  Time now = kStart;
  for (; now < kStart + kSpan; now += kTick) {
    for (int64_t c : finishing) {
      s.Done(c);
      if (c % 2 != 0) continue;
      if (sc.first_fails && owner_of[c] != sc.owners.front().id) continue;
      if (sc.last_answers && owner_of[c] == sc.owners.back().id) continue;
      if (!sc.engine_way) {
        s.ScheduleOnce(c, now + 2s, -1, "confirm");
        s.ScheduleOnce(c, now + 3s, -1, "retry");
      } else if (++failures[c] < 2) {
        s.Schedule(c, now + 2s, -1, "confirm");
      } else {
        s.SetNext(c, now + 3s);
      }
    }
    finishing.clear();
    if (sc.asking) {
      for (const auto& [check, owner] : owner_of) {
        if (owner == sc.owners.front().id) s.Ask(check, now, -1, "asked for", 1s);
      }
    }
    for (const Run& r : s.Next(now, 16)) {
      widest[r.ID] = std::max(widest[r.ID], now - last[r.ID]);
      if (last[r.ID] >= kStart + kSettled)
        settled[r.ID] = std::max(settled[r.ID], now - last[r.ID]);
      if (r.Reason == "confirm")
        late_of[owner_of[r.ID]] = std::max(late_of[owner_of[r.ID]], r.Slide);
      last[r.ID] = now;
      ++runs_of[owner_of[r.ID]];
      if (r.OneShot) ++extra_of[owner_of[r.ID]];
      finishing.push_back(r.ID);
    }
  }
  for (const auto& [check, at] : last) {
    widest[check] = std::max(widest[check], now - at);
    if (at >= kStart + kSettled) settled[check] = std::max(settled[check], now - at);
  }

  int total = 0;
  for (const auto& [o, n] : runs_of) total += n;
  std::printf(
      "\n== %s: %lld checks at %gs, %.2f runs/s asked, destination rate %.2f/s, "
      "fair wait %.0fs\n",
      sc.name, static_cast<long long>(id), seconds(kEvery), demand, rate, fair);
  std::printf("%-10s %7s %9s %7s %9s %10s %10s %10s %10s %10s\n", "owner", "checks", "of checks",
              "runs", "of runs", "extra runs", "widest", "median", "later", "confirm");
  for (const Owner& o : sc.owners) {
    std::vector<double> waits;
    double later = 0;
    for (const auto& [check, owner] : owner_of) {
      if (owner != o.id) continue;
      waits.push_back(seconds(widest[check]));
      later = std::max(later, seconds(settled[check]));
    }
    std::sort(waits.begin(), waits.end());
    std::printf("%-10s %7d %8.1f%% %7d %8.1f%% %10d %9.1fs %9.1fs %9.1fs %9.1fs\n", o.name,
                o.checks, 100.0 * o.checks / static_cast<double>(id), runs_of[o.id],
                total ? 100.0 * runs_of[o.id] / total : 0.0, extra_of[o.id], waits.back(),
                waits[waits.size() / 2], later, seconds(late_of[o.id]));
  }
  std::printf("widest wait of each check (s), by owner:\n");
  for (const Owner& o : sc.owners) {
    std::printf("  %s:", o.name);
    for (const auto& [check, owner] : owner_of) {
      if (owner == o.id) std::printf(" %.0f", seconds(widest[check]));
    }
    std::printf("\n");
  }
}

}  // namespace

int main() {
  const std::vector<Scenario> scenarios = {
      {"incident share, A 40 / B 6 / operators 4",
       {{"A", 11, 40}, {"B", 12, 6}, {"operators", 0, 4}},
       true,
       false},
      {"incident share, A asks for its checks every tick",
       {{"A", 11, 40}, {"B", 12, 6}, {"operators", 0, 4}},
       true,
       true},
      {"full rate, A 200 / B 6 / operators 4",
       {{"A", 11, 200}, {"B", 12, 6}, {"operators", 0, 4}},
       false,
       false},
      {"the engine's way, incident share, A 40 / B 6 / operators 4",
       {{"A", 11, 40}, {"B", 12, 6}, {"operators", 0, 4}},
       true,
       false,
       true},
      {"the engine's way, one check of B, incident share, A 40 / B 1 / operators 4",
       {{"A", 11, 40}, {"B", 12, 1}, {"operators", 0, 4}},
       true,
       false,
       true},
      {"only A's checks failing, incident share, A 40 / B 6 / operators 4",
       {{"A", 11, 40}, {"B", 12, 6}, {"operators", 0, 4}},
       true,
       false,
       false,
       true},
      {"only A's checks failing, the engine's way, incident share, A 40 / B 6 / operators 4",
       {{"A", 11, 40}, {"B", 12, 6}, {"operators", 0, 4}},
       true,
       false,
       true,
       true},
  };
  // Many small owners whose checks start failing together beside one whose checks all answer.
  static const char* const kMany[] = {"C1",  "C2",  "C3",  "C4",  "C5",  "C6",  "C7",
                                      "C8",  "C9",  "C10", "C11", "C12", "C13", "C14",
                                      "C15", "C16", "C17", "C18", "C19", "C20", "quiet"};
  Scenario many{"the engine's way, incident share, 20 owners of 5 checks beside a quiet one of 5",
                {},
                true,
                false,
                true};
  many.last_answers = true;
  for (int64_t o = 0; o < 21; ++o) many.owners.push_back({kMany[o], 100 + o, 5});
  for (const Scenario& sc : scenarios) run(sc);
  run(many);
  return 0;
}
