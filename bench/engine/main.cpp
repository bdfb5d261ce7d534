// bench_engine [TARGETS] [SECONDS] [WORKERS] [--engine-cpus=LIST] [--nginx-cpus=LIST]:
// TARGETS HTTP checks at a 60 s interval against nginx on 127.0.0.2, run by the engine for
// SECONDS with budgets raised to fit, then the bare HTTP check in a loop on WORKERS threads
// for a third of that time, without scheduler or store, on the engine's cores. LIST is a
// CPU list as taskset takes it ("0,1" or "2-7"): the engine (and the bare loop) run on the
// first, the nginx it starts on the second.
//
// Prints the checks/s of both and their ratio; when the start's first looks were worked off
// (the steady state opens, or came later inside the window) and the dispatch lag over the rest
// (share late by more than 1 s, p99, max); the rate, lag and stolen CPU of every 30 s; where a
// run's time goes (queue, check, settle, store, bus); what became of the runs handed out, counted
// once the engine has stopped (stored, cancelled by the stop, lost); and the peak RSS.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tasks.hpp"
#include "checks/codec.hpp"
#include "checks/http.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "peers/nginx.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "support/temp_dir.hpp"

using namespace kestrane;
using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// "RSS <now> MB, peak <so far> MB": where the peak is reached tells the plan from the runs.
std::string rss_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6) / 1024;
    if (line.starts_with("VmHWM:")) hwm = std::atol(line.c_str() + 6) / 1024;
  }
  return "RSS " + std::to_string(rss) + " MB, peak " + std::to_string(hwm) + " MB";
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The machine's CPU time so far, all of it and the part the hypervisor's host took back
// (steal), in clock ticks: on a virtual machine a figure is the machine's of that moment.
struct CpuTimes {
  long long total = 0, stolen = 0;
  static CpuTimes read() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    CpuTimes t;
    long long v = 0;
    for (int i = 0; i < 10 && in >> v; ++i) {
      if (i < 8) t.total += v;  // guest time is counted in user time already
      if (i == 7) t.stolen = v;
    }
    return t;
  }
};

// The share of the CPU time between two readings that the host took.
double stolen_share(const CpuTimes& from, const CpuTimes& to) {
  const long long total = to.total - from.total;
  return total > 0
             ? 100.0 * static_cast<double>(to.stolen - from.stolen) / static_cast<double>(total)
             : 0;
}

long long count_rows(const std::string& dir) {
  std::string cmd = "sh -c 'for f in " + dir +
                    "/results/*/*.db; do sqlite3 \"$f\" \"SELECT COUNT(*) FROM results\"; done'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long long total = 0, n = 0;
  while (std::fscanf(p, "%lld", &n) == 1) total += n;
  pclose(p);
  return total;
}

// A CPU list as taskset takes it: "0,1", "2-7", "0-1,4". Empty when unset or unreadable.
std::vector<int> cpu_list(std::string_view text) {
  std::vector<int> cpus;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string part(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    int lo = 0, hi = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &lo, &hi) == 2) {
    } else if (std::sscanf(part.c_str(), "%d", &lo) == 1) {
      hi = lo;
    } else {
      return {};
    }
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) cpus.push_back(c);
  }
  return cpus;
}

// Pins the calling thread, and so every thread and process it starts from now on.
bool pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// What the engine's run clock says at one moment.
struct Clock {
  std::int64_t queue = 0, check = 0, settle = 0, store = 0, bus = 0, settled = 0;
  std::array<std::int64_t, engine::RunClock::kBuckets> lag{};

  // Runs handed out, and those of them handed out more than 1 s after they fell due.
  std::int64_t dispatched() const {
    std::int64_t n = 0;
    for (auto v : lag) n += v;
    return n;
  }
  std::int64_t late() const {
    std::int64_t n = 0;
    for (int i = engine::RunClock::bucketOf(std::chrono::seconds(1));
         i < engine::RunClock::kBuckets; ++i)
      n += lag[i];
    return n;
  }

  static Clock read(const engine::RunClock& c) {
    Clock k;
    k.queue = c.queue.load();
    k.check = c.check.load();
    k.settle = c.settle.load();
    k.store = c.store.load();
    k.bus = c.bus.load();
    k.settled = c.settled.load();
    for (int i = 0; i < engine::RunClock::kBuckets; ++i) k.lag[i] = c.lag[i].load();
    return k;
  }
};

// The lag below which a share q of the runs between two readings were handed out.
double lag_quantile(const Clock& from, const Clock& to, double q) {
  std::int64_t total = 0;
  for (int i = 0; i < engine::RunClock::kBuckets; ++i) total += to.lag[i] - from.lag[i];
  if (total == 0) return 0;
  // The smallest bucket that holds the run of rank ceil(q * total).
  const auto rank = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(q * static_cast<double>(total))));
  std::int64_t seen = 0;
  for (int i = 0; i < engine::RunClock::kBuckets; ++i) {
    seen += to.lag[i] - from.lag[i];
    if (seen >= rank) return std::chrono::duration<double>(engine::RunClock::upperOf(i)).count();
  }
  return std::chrono::duration<double>(engine::RunClock::upperOf(engine::RunClock::kBuckets - 1))
      .count();
}

void print_stages(const char* what, const Clock& from, const Clock& to) {
  const double runs = static_cast<double>(std::max<std::int64_t>(1, to.settled - from.settled));
  auto ms = [&](std::int64_t a, std::int64_t b) { return static_cast<double>(b - a) / runs / 1e6; };
  const double store = ms(from.store, to.store), bus = ms(from.bus, to.bus);
  std::printf(
      "stages per run (%s, %lld runs settled, ms of wall time): queue %.3f, check %.3f, "
      "settle %.3f, store %.3f, bus %.3f\n",
      what, static_cast<long long>(to.settled - from.settled), ms(from.queue, to.queue),
      ms(from.check, to.check), ms(from.settle, to.settle) - store - bus, store, bus);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> plain;
  std::vector<int> engine_cpus, nginx_cpus;
  std::string engine_list = "any", nginx_list = "any";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--engine-cpus=")) {
      engine_list = a.substr(14);
      engine_cpus = cpu_list(engine_list);
      if (engine_cpus.empty()) return std::fprintf(stderr, "bad %s\n", argv[i]), 2;
    } else if (a.starts_with("--nginx-cpus=")) {
      nginx_list = a.substr(13);
      nginx_cpus = cpu_list(nginx_list);
      if (nginx_cpus.empty()) return std::fprintf(stderr, "bad %s\n", argv[i]), 2;
    } else {
      plain.emplace_back(a);
    }
  }
  const int targets = plain.size() > 0 ? std::atoi(plain[0].c_str()) : 100000;
  const int seconds = plain.size() > 1 ? std::atoi(plain[1].c_str()) : 300;
  const int workers = plain.size() > 2 ? std::atoi(plain[2].c_str()) : 64;
  const double demand = targets / 60.0;

  // nginx inherits the affinity this thread has when it forks; the engine's threads that of
  // the thread that starts them.
  if (!pin(nginx_cpus)) return std::perror("sched_setaffinity"), 1;
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  nginx.start("server { listen 127.0.0.2:" + std::to_string(port) +
              "; keepalive_timeout 0; location / { return 200 'ok'; } }");
  const std::string base = "http://127.0.0.2:" + std::to_string(port) + "/";
  if (!nginx_cpus.empty() && engine_cpus.empty()) {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
    sched_setaffinity(0, sizeof all, &all);
  }
  if (!pin(engine_cpus)) return std::perror("sched_setaffinity"), 1;
  // As the service does at its start: arenas for the cores the engine may use.
  base::CapAllocatorArenas();
  std::printf("engine cpus %s, nginx cpus %s, load average %s\n", engine_list.c_str(),
              nginx_list.c_str(), load_average().c_str());

  support::TempDir dir;
  auto opened = store::Open(dir.path() / "db");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().what());
    return 1;
  }
  store::Store& st = **opened;
  const auto global = store::Global();
  store::Host web;
  web.Name = "web1";
  web.Addresses = {"127.0.0.2"};
  (void)store::PutHost(st, global, web, base::now());
  auto seeded = steady::now();
  for (int i = 0; i < targets; ++i) {
    store::Target t;
    t.Kind = "http";
    t.Params = "{\"url\":\"" + base + std::to_string(i) + "\"}";
    t.Key = checks::DecodeHTTPParams(t.Params)->Key();
    store::Monitor m;
    m.Interval = 60;
    if (auto r = store::CreateMonitor(st, global, m, t, base::now()); !r) {
      std::fprintf(stderr, "monitor: %s\n", r.error().what());
      return 1;
    }
  }
  std::printf("seeded %d targets in %.1f s (%s)\n", targets, seconds_since(seeded),
              rss_now().c_str());

  config::Config cfg;
  cfg.budget.global = config::Rate{1e6};
  cfg.budget.per_host = config::Rate{1e6};
  cfg.budget.workers = workers;
  cfg.checks.ping = false;
  base::Logger log([](std::string_view) {});
  engine::Engine e(cfg, st, nullptr, nullptr, &log);
  engine::EngineImpl& core = engine::EngineTestPeer::core(e);
  core.sched().SetPerDestination(workers);
  std::atomic<long long> published{0};
  auto [sub, cancel] = e.Bus.Subscribe();
  const auto ctx = base::Context::background().with_cancel();
  std::jthread reader([&, sub = sub] {
    while (!ctx.done()) {
      if (auto u = sub->Pop(ctx, 100ms); u && u->Kind == "result") ++published;
    }
    while (auto u = sub->TryPop()) published += u->Kind == "result";
  });
  const auto started = steady::now();
  std::jthread runner([&] { (void)e.Run(ctx); });

  // The steady state opens once the start's first looks are worked off: every check has been
  // handed out once, and the runs handed out in the last second were on time (p99 lag within
  // 1 s). If that never comes in the first half of the run, the window opens at the half and
  // says so. The engine's run clock is read without a lock, so the readings fall when they are
  // asked for even while the scheduler is busy.
  const auto end = started + std::chrono::seconds(seconds);
  const auto latest = started + std::chrono::seconds(seconds / 2);
  // Read once a second for the whole run: the first second that meets the condition is when
  // the steady state came, even when that is past the half, and every 30 s a line tells the
  // rate and the lag of those 30 s, so two builds can be laid side by side second by second.
  double reached_at = -1;
  Clock last = Clock::read(core.runClock());
  Clock stretch = last;
  auto stretch_at = started;
  CpuTimes stretch_cpu = CpuTimes::read();
  auto tick = [&] {
    std::this_thread::sleep_for(1s);
    const Clock now = Clock::read(core.runClock());
    if (reached_at < 0 && now.dispatched() >= targets && now.dispatched() > last.dispatched() &&
        lag_quantile(last, now, 0.99) <= 1.0) {
      reached_at = seconds_since(started);
    }
    if (steady::now() - stretch_at >= 30s) {
      const std::int64_t runs = now.dispatched() - stretch.dispatched();
      const CpuTimes cpu = CpuTimes::read();
      std::printf("  %4.0f s: %.0f checks/s, late >1s %.1f%%, p99 lag %.2f s, stolen %.0f%%\n",
                  seconds_since(started), static_cast<double>(runs) / seconds_since(stretch_at),
                  100.0 * static_cast<double>(now.late() - stretch.late()) /
                      static_cast<double>(std::max<std::int64_t>(1, runs)),
                  lag_quantile(stretch, now, 0.99), stolen_share(stretch_cpu, cpu));
      stretch = now;
      stretch_cpu = cpu;
      stretch_at = steady::now();
    }
    last = now;
  };
  while (steady::now() < latest && reached_at < 0) tick();
  const bool steady_state = reached_at >= 0;
  const Clock warm_clock = Clock::read(core.runClock());
  const auto measured = steady::now();
  const CpuTimes window_cpu = CpuTimes::read();
  std::printf("steady state %s %.1f s after the start (load average %s; %s)\n",
              steady_state ? "opened" : "NOT reached: the window opens", seconds_since(started),
              load_average().c_str(), rss_now().c_str());
  print_stages("the start", Clock{}, warm_clock);
  while (steady::now() + 1s <= end) tick();
  std::this_thread::sleep_until(end);
  if (!steady_state) {
    if (reached_at >= 0) {
      std::printf("steady state reached %.1f s after the start, inside the window\n", reached_at);
    } else {
      std::printf("steady state not reached in the whole run\n");
    }
  }
  const Clock done_clock = Clock::read(core.runClock());
  std::printf("CPU time the host took back (steal) in the window: %.1f%%\n",
              stolen_share(window_cpu, CpuTimes::read()));
  const std::string rss_at_stop = rss_now();
  const double span = seconds_since(measured);
  const std::int64_t settled_at_stop = core.runClock().settled.load();
  ctx.cancel();
  runner.join();
  reader.join();
  cancel();
  const auto after = e.SchedulerStats();
  const std::string load_at_stop = load_average();

  const std::int64_t window_runs = done_clock.dispatched() - warm_clock.dispatched();
  const std::int64_t late = done_clock.late() - warm_clock.late();
  const double engine_rate = static_cast<double>(window_runs) / span;
  std::printf(
      "engine: %.0f checks/s (demand %.0f/s) over %.0f s, runs %lld, late >1s %lld (%.3f%%), "
      "p99 lag %.2f s, max lag %.2f s; skipped over the whole run %lld\n",
      engine_rate, demand, span, static_cast<long long>(window_runs), static_cast<long long>(late),
      100.0 * static_cast<double>(late) / static_cast<double>(std::max<int64_t>(1, window_runs)),
      lag_quantile(warm_clock, done_clock, 0.99), lag_quantile(warm_clock, done_clock, 1.0),
      static_cast<long long>(after.Skipped));
  print_stages("the window", warm_clock, done_clock);

  // Counted once the engine has stopped, when nothing moves any more: every run handed out was
  // stored, dropped unsettled because the stop cut it off, or lost. The runs in flight at the
  // stop are those not settled by then; some of them finished and were stored after it.
  const long long handed = after.Runs;
  const long long stored = count_rows((dir.path() / "db").string());
  const long long cancelled = core.runClock().dropped.load();
  const long long in_flight = handed - settled_at_stop;
  std::printf(
      "results: handed out %lld, stored %lld, in flight at the stop %lld (stored after it %lld, "
      "cancelled by it %lld), refused by the store %lld, lost %lld; bus subscriber got %lld\n",
      handed, stored, in_flight, in_flight - cancelled, cancelled,
      static_cast<long long>(core.runClock().unstored.load()), handed - stored - cancelled,
      published.load());
  std::printf("peak RSS after the engine: %ld MB (load average %s; at the stop %s)\n",
              peak_rss_mb(), load_at_stop.c_str(), rss_at_stop.c_str());

  // The bare check on as many threads, on the same cores, for a third of the time.
  checks::Options o;
  o.Allow = [](const platform::net::IP&) { return true; };
  std::atomic<long long> bare{0};
  const auto bare_ctx = base::Context::background().with_timeout(std::chrono::seconds(seconds / 3));
  const auto bare_start = steady::now();
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        checks::HTTPParams p;
        for (long i = w; !bare_ctx.done(); i += workers) {
          p.URL = base + std::to_string(i % targets);
          (void)checks::HTTP(base::Context::background(), o, p, base::now());
          ++bare;
        }
      });
    }
  }
  const double bare_rate = static_cast<double>(bare.load()) / seconds_since(bare_start);
  std::printf("bare check: %.0f checks/s on %d threads (load average %s)\n", bare_rate, workers,
              load_average().c_str());
  std::printf("ratio engine / demand: %.2f; engine / min(demand, bare): %.2f\n",
              engine_rate / demand, engine_rate / std::min(bare_rate, demand));
  std::printf("peak RSS: %ld MB\n", peak_rss_mb());
  (void)st.Close();
  return 0;
}
