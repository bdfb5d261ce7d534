// The inventory document at the size of a large estate.
//
// Builds a state directory with HOSTS hosts (default 2,000), 10 sites per host and 2 monitors
// per site, pins itself to two cores, then:
//  1. times, alternating, GET /api/v1/export through the API's router in this process and the
//     three store list reads it is built from (hosts, sites, monitors), and prints p50 of both
//     and their ratio (target: the export at most 2x the reads);
//  2. imports 16 MiB of 100,000 monitor entries of an unknown kind (every entry becomes a
//     problem line, nothing is written) and prints the peak resident memory above the idle
//     level (target: at most 512 MiB);
//  3. imports a few KiB of nested aliases that stand for ten billion nodes and prints how long
//     the refusal took and the peak memory above idle (targets: within 1 s, at most 64 MiB).
//
//   bench_inventory [hosts] [rounds] [directory]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/inventory.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

template <class R>
void check(const char* what, const R& r) {
  if (!r) die(what, r.error());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  (void)sched_setaffinity(0, sizeof two, &two);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Starts a new peak: the high-water mark becomes the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fill(store::Store& st, int hosts, base::Time now) {
  for (int h = 0; h < hosts; ++h) {
    store::Host host;
    host.Name = "web" + std::to_string(h);
    host.Addresses = {"10." + std::to_string(h / 250) + "." + std::to_string(h % 250) + ".1"};
    host.Tags = {"rack" + std::to_string(h % 40)};
    check("host", store::PutHost(st, store::Global(), host, now));
    for (int s = 0; s < 10; ++s) {
      store::Site site;
      site.Domain = "site" + std::to_string(h * 10 + s) + ".example";
      site.Tags = {"shop"};
      auto put = store::PutSite(st, store::Global(), site, host.Name, "api", now);
      check("site", put);
      for (const char* path : {"/", "/health"}) {
        const std::string url = "https://" + put->site.Domain + path;
        store::Target t;
        t.Kind = "http";
        t.Params = "{\"url\":\"" + url + "\"}";
        t.Key = "http:" + t.Params;
        store::Monitor m;
        m.Name = put->site.Domain + path;
        m.Site = put->site.ID;
        m.Source = "api";
        m.Thresholds = "{\"failures\":2}";
        check("monitor", store::CreateMonitor(st, store::Global(), m, t, now));
      }
    }
    if ((h + 1) % 200 == 0) std::fprintf(stderr, "%d hosts\n", h + 1);
  }
}

struct Answer {
  int code;
  std::string body;
  double ms;
};

Answer call(const platform::http::Handler& handler, const std::string& secret,
            const std::string& method, const std::string& path, std::string body = "") {
  platform::http::Request r(method, path);
  r.headers().add("Authorization", "Bearer " + secret);
  r.set_body(std::move(body));
  platform::http::Recorder rec;
  const auto a = Clock::now();
  handler(r, rec);
  return {rec.code(), rec.body(),
          std::chrono::duration<double, std::milli>(Clock::now() - a).count()};
}

// 100,000 monitor entries of a kind nobody declares, padded to 16 MiB.
std::string unknownKinds() {
  constexpr int kEntries = 100000;
  const std::size_t each = api::kImportLimit / kEntries;
  std::string doc = "monitors:\n";
  doc.reserve(api::kImportLimit);
  for (int i = 0; i < kEntries; ++i) {
    std::string e = "  - name: m" + std::to_string(i) +
                    "\n    kind: nosuch\n    params:\n      url: https://example.com/";
    const std::size_t used = e.size() + 1;
    if (used < each) e.append(each - used, 'x');
    doc += e;
    doc += '\n';
  }
  return doc;
}

std::string aliasBomb() {
  std::string doc = "hosts:\n  - name: h1\nmonitors:\n  - name: m\n    kind: http\n    params:\n";
  doc +=
      "      a: &a [xxxxxxxx, xxxxxxxx, xxxxxxxx, xxxxxxxx, xxxxxxxx, xxxxxxxx, xxxxxxxx, "
      "xxxxxxxx, xxxxxxxx, xxxxxxxx]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    doc += std::string("      ") + c + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    doc += "]\n";
  }
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3])
               : std::filesystem::temp_directory_path() / "kestrane-bench-inventory";
  pinTwoCores();
  std::filesystem::remove_all(dir);
  auto opened = store::Open(dir);
  check("open", opened);
  store::Store& st = **opened;
  const base::Time now = base::now();
  const auto t0 = Clock::now();
  fill(st, hosts, now);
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
  const auto handler = srv->handler();

  std::vector<double> export_ms, reads_ms;
  std::size_t bytes = 0, monitors = 0;
  for (int i = 0; i < rounds; ++i) {
    auto got = call(handler, minted->secret, "GET", "/api/v1/export");
    if (got.code != 200) {
      std::fprintf(stderr, "export answered %d: %s\n", got.code, got.body.c_str());
      return 1;
    }
    export_ms.push_back(got.ms);
    bytes = got.body.size();
    const auto a = Clock::now();
    auto h = store::Hosts(st, store::Global(), "", "", false);
    auto s = store::Sites(st, store::Global(), store::SiteFilter{});
    auto m = store::Monitors(st, store::Global(), store::MonitorFilter{});
    reads_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    check("hosts", h);
    check("sites", s);
    check("monitors", m);
    monitors = m->size();
  }
  const double e50 = median(export_ms), r50 = median(reads_ms);
  std::printf("export              %zu bytes, %zu monitors\n", bytes, monitors);
  std::printf("export p50 %8.2f ms\n", e50);
  std::printf("reads  p50 %8.2f ms\n", r50);
  std::printf("ratio  p50 %8.2f     (target <= 2)\n", e50 / r50);

  {
    std::string doc = unknownKinds();
    const long idle = statusKiB("VmRSS");
    resetPeak();
    auto got = call(handler, minted->secret, "POST", "/api/v1/import", std::move(doc));
    const long peak = statusKiB("VmHWM");
    if (got.code != 200) {
      std::fprintf(stderr, "import answered %d: %.300s\n", got.code, got.body.c_str());
      return 1;
    }
    std::printf("import 16 MiB       %.0f ms, peak %.1f MiB over idle (target <= 512)\n", got.ms,
                static_cast<double>(peak - idle) / 1024.0);
  }
  {
    const std::string bomb = aliasBomb();
    const long idle = statusKiB("VmRSS");
    resetPeak();
    auto got = call(handler, minted->secret, "POST", "/api/v1/import", bomb);
    const long peak = statusKiB("VmHWM");
    std::printf(
        "alias bomb %zu B    %d in %.1f ms (target <= 1000), peak %.1f MiB over idle "
        "(target <= 64)\n",
        bomb.size(), got.code, got.ms, static_cast<double>(peak - idle) / 1024.0);
  }
  srv.reset();
  check("close", st.Close());
  std::filesystem::remove_all(dir);
  return 0;
}
