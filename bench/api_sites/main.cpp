// The site list through the API against the store call it wraps.
//
// Builds a state directory with SITES sites (default 20,000) spread over 100 hosts, each with
// the HTTP preset monitor whose last total time orders GET /sites?sort=response. Then times,
// alternating, the whole route (token authentication, the store's Sites, the JSON reply)
// through the API's router in this process, and the store's Sites alone with the same filter;
// prints p50 and p99 of both and their ratio (target: the route at most twice the store call).
//
//   bench_api_sites [sites] [rounds] [directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/frame/store.hpp"
#include "store/access/tokens.hpp"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 100;

// std::exit runs no destructors of main's locals, so a failure leaves the state directory on disk.
[[noreturn]] void die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

// Takes any result that tests as a bool and has error(). It returns only on success, which is why
// callers dereference the result straight after.
template <class R>
void check(const char* what, const R& r) {
  if (!r) die(what, r.error());
}

// Nearest rank on a sorted copy, so the caller's samples keep their order; v must not be empty.
// With 40 samples p50 reads index 20 (0.5 * 39 + 0.5) and p99 index 39, the slowest round.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Hosts go in first because each site names its host: site 205 lands on web5.
void fill(store::Store& st, int sites, base::Time now) {
  for (int h = 0; h < kHosts; ++h) {
    store::Host host;
    host.Name = "web" + std::to_string(h);
    check("host", store::PutHost(st, store::Global(), host, now));
  }
  for (int i = 0; i < sites; ++i) {
    store::Site s;
    s.Domain = "site" + std::to_string(i) + ".example";
    auto put =
        store::PutSite(st, store::Global(), s, "web" + std::to_string(i % kHosts), "api", now);
    check("site", put);
    store::Target t;
    t.Kind = "http";
    t.Key = "http:{\"url\":\"https://" + s.Domain + "/\"}";
    t.Params = "{\"url\":\"https://" + s.Domain + "/\"}";
    store::Monitor m;
    m.Name = s.Domain;
    m.Site = put->site.ID;
    m.Source = "preset:http";
    auto made = store::CreateMonitor(st, store::Global(), m, t, now);
    check("monitor", made);
    store::CheckUpdate u;
    u.Target = made->Target;
    // 7919 shares no factor with 5000, so 5,000 consecutive sites get every time from 1 to 5000 ms
    // once, in scattered order: site 0 gets 1 ms, site 1 2920 ms, site 2 839 ms. The sort thus
    // can't profit from insertion order, and 20,000 sites make four-way ties.
    u.LastTotal = std::chrono::milliseconds(1 + (i * 7919) % 5000);
    check("check", store::UpdateCheck(st, u, now));
    // Progress goes to stderr, which keeps stdout to the figures.
    if ((i + 1) % 5000 == 0) std::fprintf(stderr, "%d sites\n", i + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int sites = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3])
               : std::filesystem::temp_directory_path() / "kestrane-bench-api-sites";
  // Whatever the directory held is deleted, here and again at the end, so the third argument must
  // name one that may be lost.
  std::filesystem::remove_all(dir);
  auto opened = store::Open(dir);
  check("open", opened);
  store::Store& st = **opened;
  const base::Time now = base::now();
  const auto t0 = Clock::now();
  fill(st, sites, now);
  std::fprintf(stderr, "filled in %.1f s\n",
               std::chrono::duration<double>(Clock::now() - t0).count());

  store::Token tok;
  tok.Label = "bench";
  // The same scope as the direct store call below, so that both sides list the same sites.
  tok.Scope = store::Global();
  auto minted = store::CreateToken(st, store::Global(), tok, now);
  check("token", minted);

  config::Config cfg;
  // Drops every line, so writing logs adds nothing to the route's time.
  base::Logger log([](std::string_view) {});
  // Run is never called on this engine, so its loop doesn't compete with the timings.
  engine::Engine eng(cfg, st, nullptr, nullptr, &log);
  auto srv = api::New(eng, &log);
  const auto handler = srv->handler();

  store::SiteFilter f;
  // Must stay equal to the sort in the route's query string, or the two sides time different work.
  f.Sort = "response";
  std::vector<double> route_ms, store_ms;
  std::size_t listed = 0;
  for (int i = 0; i < rounds; ++i) {
    {
      platform::http::Request r("GET", "/api/v1/sites?sort=response");
      r.headers().add("Authorization", "Bearer " + minted->secret);
      platform::http::Recorder rec;
      // The clock starts once the request and recorder exist; only the handler is timed.
      const auto a = Clock::now();
      handler(r, rec);
      route_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      // An error reply could be quick and would flatter the route, so any other status ends the
      // run.
      if (rec.code() != 200) {
        std::fprintf(stderr, "route answered %d: %s\n", rec.code(), rec.body().c_str());
        return 1;
      }
    }
    {
      const auto a = Clock::now();
      auto list = store::Sites(st, store::Global(), f);
      // The sample is taken while the list is still alive, which leaves freeing it out of the
      // store's time.
      store_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      check("sites", list);
      listed = list->size();
    }
  }
  const double r50 = percentile(route_ms, 0.5), r99 = percentile(route_ms, 0.99);
  const double s50 = percentile(store_ms, 0.5), s99 = percentile(store_ms, 0.99);
  std::printf("sites listed        %zu\n", listed);
  std::printf("route  p50 %8.2f ms  p99 %8.2f ms\n", r50, r99);
  std::printf("store  p50 %8.2f ms  p99 %8.2f ms\n", s50, s99);
  // Ratios of the two percentiles, not percentiles of per-round ratios.
  std::printf("ratio  p50 %8.2f     p99 %8.2f     (target <= 2)\n", r50 / s50, r99 / s99);
  // The server goes before the store is closed, and the files only after that.
  srv.reset();
  check("close", st.Close());
  std::filesystem::remove_all(dir);
  return 0;
}
