// bench_console_dns: the DNS history page of a domain with a long history against one with a
// short one, through the console's router with a signed-in session, in process.
//
//   bench_console_dns [snapshots] [directory]
//
// Two sites: long.test with `snapshots` DNS snapshots (default 50,000), short.test with 200,
// one a minute, each A record differing from the one before. Then GET /sites/<d>/dns and
// GET /sites/<d>/dns?at=<the middle snapshot's time> 200 times each, alternating the two
// domains, and prints p50 and p99. Target: the long history's page within 2x the short one's
// (the change list is bounded by a time, never by an offset). Run it pinned to two cores
// (taskset -c 4,5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/sessions.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/embedded/embedded.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/users.hpp"
#include "store/frame/store.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/sites.hpp"
#include "ui/ui.hpp"

using namespace kestrane;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
void check(const char* what, const T& r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A site and its history: n snapshots one minute apart, ending an hour ago.
base::Time seed(store::Store& st, const std::string& domain, int n, base::Time now) {
  store::Site s;
  s.Domain = domain;
  check("site", store::PutSite(st, store::Global(), s, "", "bench", now));
  auto id = store::EnsureDomain(st, domain, now);
  check("domain", id);
  const base::Time first = now - std::chrono::hours(1) - std::chrono::minutes(n);
  for (int i = 0; i < n; ++i) {
    store::Snapshot snap;
    snap.Domain = *id;
    snap.Kind = "dns";
    snap.TS = first + std::chrono::minutes(i);
    snap.Data = nlohmann::json{{"A",
                                {"10." + std::to_string(i / 65536 % 256) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)}},
                               {"NS", {"ns1." + domain + ".", "ns2." + domain + "."}}}
                    .dump();
    check("snapshot", store::AddSnapshot(st, snap));
  }
  return first + std::chrono::minutes(n / 2);
}

struct Figures {
  std::vector<double> samples;
  void add(double v) { samples.push_back(v); }
  double at(double q) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50'000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / "kestrane-bench-console-dns";
  std::filesystem::remove_all(dir);
  auto opened = store::Open(dir);
  check("open", opened);
  store::Store& st = **opened;
  base::Logger log([](std::string_view) {});
  config::Config cfg;
  config::Defaults(cfg);
  engine::Engine eng(cfg, st, nullptr, nullptr, &log);
  auto sessions = auth::NewSessions(st, std::chrono::hours(24), false, "kestrane_session");
  auto console = ui::New(eng, *sessions, log, "bench", platform::embedded::builtin());
  check("console", console);

  const base::Time now = base::now();
  const auto t0 = Clock::now();
  const base::Time long_mid = seed(st, "long.test", n, now);
  const base::Time short_mid = seed(st, "short.test", 200, now);
  std::printf("setup                 %d + 200 snapshots (%.1f s)\n", n,
              ms(Clock::now() - t0) / 1000);

  store::User admin;
  admin.Login = "admin";
  admin.Scope = store::Global();
  auto made = store::CreateUser(st, store::Global(), admin, "x", now);
  check("user", made);
  platform::http::Recorder login;
  check("session", sessions->Login(login, *made, now));
  const std::string set(login.headers().get("Set-Cookie"));
  const std::string cookie = set.substr(0, set.find(';'));

  const auto get = [&](const std::string& target) {
    platform::http::Request r("GET", target);
    r.headers().set("Host", "bench.test");
    r.headers().set("Cookie", cookie);
    r.set_client("127.0.0.1", 40000);
    platform::http::Recorder rec;
    const auto start = Clock::now();
    (*console)->router().serve(r, rec);
    const double took = ms(Clock::now() - start);
    if (rec.code() != 200) {
      std::fprintf(stderr, "%s answered %d\n", target.c_str(), rec.code());
      std::exit(1);
    }
    return took;
  };
  struct Page {
    const char* name;
    std::string target;
    Figures f;
  };
  std::vector<Page> pages = {
      {"short, now", "/sites/short.test/dns", {}},
      {"long, now", "/sites/long.test/dns", {}},
      {"short, at the middle",
       "/sites/short.test/dns?at=" + std::to_string(base::to_unix(short_mid)),
       {}},
      {"long, at the middle",
       "/sites/long.test/dns?at=" + std::to_string(base::to_unix(long_mid)),
       {}},
  };
  for (auto& p : pages) get(p.target);  // warm the statement caches
  for (int i = 0; i < 200; ++i) {
    for (auto& p : pages) p.f.add(get(p.target));
  }
  for (auto& p : pages) {
    std::printf("%-22s p50 %8.2f ms   p99 %8.2f ms\n", p.name, p.f.at(0.5), p.f.at(0.99));
  }
  std::printf("ratio long/short p50: now %.2f, at the middle %.2f (target <= 2)\n",
              pages[1].f.at(0.5) / pages[0].f.at(0.5), pages[3].f.at(0.5) / pages[2].f.at(0.5));
  console->reset();
  sessions.reset();
  (void)st.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
