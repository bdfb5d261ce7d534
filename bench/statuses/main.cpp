// bench_statuses [SMALL] [LARGE] [ROUNDS]: the cost of refreshStatuses for one settled site
// check (an HTTP check of a site on a host) in a plan of SMALL entries and in one of LARGE
// entries (defaults 1,000 and 100,000), each timed over ROUNDS refreshes (default 2,000) whose
// reason alternates so every round writes. Prints both costs per refresh and their ratio; a
// refresh that walked the whole plan would cost about LARGE / SMALL times more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "support/temp_dir.hpp"

using namespace kestrane;
using namespace std::chrono_literals;

namespace {

// Microseconds per refresh in a plan of `entries` checks.
double measure(int entries, int rounds) {
  support::TempDir dir;
  auto opened = store::Open(dir.path());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  auto& st = **opened;
  const auto global = store::Global();
  const base::Time now = base::now();
  store::Host h;
  h.Name = "h1.test";
  h.Addresses = {"192.0.2.10"};
  (void)store::PutHost(st, global, h, now);
  store::Site s;
  s.Domain = "site1.test";
  auto site = store::PutSite(st, global, s, "h1.test", "", now);
  if (!site) std::exit(1);
  std::int64_t watched = 0;
  for (int i = 0; i < entries; ++i) {
    store::Target t;
    t.Kind = i == 0 ? "http" : "port";
    t.Key = t.Kind + ":" + std::to_string(i);
    t.Params = R"({"host":"x.test"})";
    store::Monitor m;
    m.Interval = 300;
    if (i == 0) {
      m.Site = site->site.ID;
      m.Source = "preset:http";
    }
    auto made = store::CreateMonitor(st, global, m, t, now);
    if (!made) {
      std::fprintf(stderr, "monitor: %s\n", made.error().message().c_str());
      std::exit(1);
    }
    if (i == 0) watched = made->Target;
  }
  config::Config cfg;
  base::Logger quiet([](std::string_view) {});
  engine::Engine face(cfg, st, nullptr, nullptr, &quiet);
  engine::EngineImpl& eng = engine::EngineTestPeer::core(face);
  if (!eng.load()) std::exit(1);
  auto p = eng.live(watched);
  p->State = "down";
  p->LastStatus = "down";
  std::vector<double> costs;
  for (int r = 0; r < rounds; ++r) {
    p->LastError = r % 2 == 0 ? "refused" : "timeout";
    const engine::planned copy = *p;
    const auto t0 = std::chrono::steady_clock::now();
    (void)eng.refreshStatuses(copy, "down", "", now + std::chrono::seconds(r));
    costs.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(costs.begin(), costs.end());
  (void)st.Close();
  return costs[costs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2000;
  const double a = measure(small, rounds);
  const double b = measure(large, rounds);
  std::printf("plan %d: %.1f µs per refresh (median of %d)\n", small, a, rounds);
  std::printf("plan %d: %.1f µs per refresh (median of %d)\n", large, b, rounds);
  std::printf("ratio: %.2f (target <= 2)\n", b / a);
  return 0;
}
