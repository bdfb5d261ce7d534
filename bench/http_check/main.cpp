// bench_http_check [N] [IN_FLIGHT]: runs the HTTP check N times one after the other against
// nginx on 127.0.0.2, then `curl` (one process, the same URL N times, "Connection: close" so
// that every request opens its own connection, as the check does) as the reference, and prints
// both rates and their ratio. Then runs IN_FLIGHT checks at once, repeatedly, and prints the
// peak resident memory growth per in-flight check.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "checks/http.hpp"
#include "peers/nginx.hpp"

using namespace kestrane;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

checks::Options options() {
  checks::Options o;
  o.Allow = [](const platform::net::IP& ip) {
    return ip == *platform::net::IP::parse("127.0.0.2");
  };
  o.Timeout = std::chrono::seconds(10);
  return o;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  int in_flight = argc > 2 ? std::atoi(argv[2]) : 32;
  peers::Nginx nginx("127.0.0.2");
  int port = nginx.new_port();
  std::string body(2048, 'k');
  nginx.dir().write("www/index.html", "<html><title>bench</title>" + body + "hello</html>");
  nginx.start("server { listen 127.0.0.2:" + std::to_string(port) + "; root " +
              nginx.dir().file("www") + "; keepalive_timeout 0; }");
  std::string url = "http://127.0.0.2:" + std::to_string(port) + "/index.html";
  checks::HTTPParams p;
  p.URL = url;
  p.Keyword = "hello";
  auto ctx = base::Context::background();

  // warm-up
  for (int i = 0; i < 20; ++i) checks::HTTP(ctx, options(), p, base::now());

  auto t0 = Clock::now();
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto outs = checks::HTTP(ctx, options(), p, base::now());
    ok += !outs.empty() && outs[0].Result.Status == "ok";
  }
  double ours = n / seconds_since(t0);

  std::string cfg = nginx.dir().file("curl.cfg");
  {
    std::ofstream f(cfg);
    f << "silent\nheader = \"Connection: close\"\n";
    for (int i = 0; i < n; ++i) f << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  auto t1 = Clock::now();
  int rc = std::system(("curl --config " + cfg).c_str());
  double theirs = n / seconds_since(t1);

  std::printf("checks: %d runs, %d ok, %.0f checks/s\n", n, ok, ours);
  std::printf("curl:   %d runs, exit %d, %.0f requests/s\n", n, rc, theirs);
  std::printf("ratio:  %.2f of curl's rate\n", ours / theirs);

  long before = peak_rss_kb();
  std::atomic<int> left{n};
  std::vector<std::jthread> workers;
  for (int w = 0; w < in_flight; ++w) {
    workers.emplace_back([&] {
      while (left.fetch_sub(1) > 0) checks::HTTP(ctx, options(), p, base::now());
    });
  }
  workers.clear();
  long after = peak_rss_kb();
  std::printf("memory: %d in flight, peak RSS %ld KiB -> %ld KiB, %.1f KiB per in-flight check\n",
              in_flight, before, after, static_cast<double>(after - before) / in_flight);
  return 0;
}
