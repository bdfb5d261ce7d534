// bench_engine [TARGETS] [SECONDS] [WORKERS]: TARGETS HTTP checks at a 60 s interval against
// nginx on 127.0.0.2, run by the engine for SECONDS with budgets raised to fit, then the bare
// HTTP check in a loop on WORKERS threads for a third of that time, without scheduler or
// store. Prints the checks/s of both, their ratio, how late runs started after their due time,
// results lost (handed out but neither stored nor still running at the stop) and the peak RSS.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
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

}  // namespace

int main(int argc, char** argv) {
  const int targets = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 300;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 64;

  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  nginx.start("server { listen 127.0.0.2:" + std::to_string(port) +
              "; keepalive_timeout 0; location / { return 200 'ok'; } }");
  const std::string base = "http://127.0.0.2:" + std::to_string(port) + "/";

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
  auto seeded = std::chrono::steady_clock::now();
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
  std::printf("seeded %d targets in %.1f s\n", targets, seconds_since(seeded));

  config::Config cfg;
  cfg.budget.global = config::Rate{1e6};
  cfg.budget.per_host = config::Rate{1e6};
  cfg.budget.workers = workers;
  cfg.checks.ping = false;
  base::Logger log([](std::string_view) {});
  engine::Engine e(cfg, st, nullptr, nullptr, &log);
  engine::EngineTestPeer::core(e).sched().SetPerDestination(workers);
  std::atomic<long long> published{0};
  auto [sub, cancel] = e.Bus.Subscribe();
  const auto ctx = base::Context::background().with_cancel();
  std::jthread reader([&, sub = sub] {
    while (!ctx.done()) {
      if (auto u = sub->Pop(ctx, 100ms); u && u->Kind == "result") ++published;
    }
    while (auto u = sub->TryPop()) published += u->Kind == "result";
  });
  std::jthread runner([&] { (void)e.Run(ctx); });

  // The first interval is the warm-up (every check's first look); the figures come after it.
  std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds / 2, 70)));
  const auto warm = e.SchedulerStats();
  const auto measured = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - std::min(seconds / 2, 70)));
  const auto done = e.SchedulerStats();
  const double span = seconds_since(measured);
  const int in_flight = engine::EngineTestPeer::core(e).inFlight();
  ctx.cancel();
  runner.join();
  reader.join();
  cancel();
  const auto end = e.SchedulerStats();

  const double engine_rate = static_cast<double>(done.Runs - warm.Runs) / span;
  const long long runs = end.Runs;
  const long long stored = count_rows((dir.path() / "db").string());
  std::printf(
      "engine: %.0f checks/s (demand %.0f/s), runs %lld, late >1s %lld (%.3f%%), "
      "max lag %.3f s, skipped %lld\n",
      engine_rate, targets / 60.0, static_cast<long long>(done.Runs - warm.Runs),
      static_cast<long long>(done.Slides - warm.Slides),
      100.0 * static_cast<double>(done.Slides - warm.Slides) /
          static_cast<double>(std::max<int64_t>(1, done.Runs - warm.Runs)),
      std::chrono::duration<double>(done.SlideMax).count(),
      static_cast<long long>(done.Skipped - warm.Skipped));
  // A run in flight at the stop is cancelled and stores nothing, unless it finished first:
  // only runs missing beyond those count as lost.
  const long long unstored = runs - stored;
  std::printf(
      "results: handed out %lld, stored %lld, published %lld, not stored %lld, in flight at "
      "stop %d, lost %lld\n",
      runs, stored, published.load(), unstored, in_flight,
      std::max<long long>(0, unstored - in_flight));
  std::printf("peak RSS after the engine: %ld MB\n", peak_rss_mb());

  // The bare check on as many threads, for a third of the time.
  checks::Options o;
  o.Allow = [](const platform::net::IP&) { return true; };
  std::atomic<long long> bare{0};
  const auto bare_ctx = base::Context::background().with_timeout(std::chrono::seconds(seconds / 3));
  const auto bare_start = std::chrono::steady_clock::now();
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
  std::printf("bare check: %.0f checks/s on %d threads\n", bare_rate, workers);
  std::printf("ratio engine / min(demand, bare): %.2f\n",
              engine_rate / std::min(bare_rate, targets / 60.0));
  std::printf("peak RSS: %ld MB\n", peak_rss_mb());
  (void)st.Close();
  return 0;
}
