// bench_console_overview: the overview page of a seeded fleet through the console's router
// with a signed-in administrator, in process.
//
//   bench_console_overview [rounds] [directory]
//
// 20 hosts and 2,000 sites (1,800 principal sites, 200 of them with one subdomain), 100 open
// confirmed incidents. Prints p50 and p99 of GET /, of the cards-only refresh (fetch with
// "X-Live-Regions: infra-cards,site-cards"; target p50 <= 0.2 x the whole page) and of the
// tree's cursor answer with 10 changed sites (target p50 <= 10 ms), and the whole page's bytes
// and gzip bytes. Run it pinned to two cores (taskset -c 4,5).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/sessions.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "platform/embedded/embedded.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/users.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "ui/ui.hpp"

using namespace kestrane;
using Clock = std::chrono::steady_clock;

namespace {

// Stops the benchmark at the first failed step, so code after a call may use the result untested.
// std::exit skips the cleanup at the end of main, which leaves the directory on disk until a later
// run with the same path removes it.
template <class T>
void must(const char* what, const T& r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Timings of one kind of request, in milliseconds. Asking for a quantile sorts v in place, so the
// order in which the rounds ran is lost after the first call.
struct Samples {
  std::vector<double> v;
  // Picks a measured value without interpolating. With 50 samples, q = 0.5 gives index 25 and q =
  // 0.99 gives 49.5, cut to 49, the slowest. The min keeps q = 1 inside the vector. v must not be
  // empty; main runs at least one round.
  double at(double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
  }
};

// Compresses the text in memory just to learn its size, at zlib's default level. Returns 0 if zlib
// cannot be set up.
std::size_t gzip_size(const std::string& text) {
  // The zeroed struct leaves the allocator pointers null, which makes zlib use its own.
  z_stream zs{};
  // 15 is the largest window, 32 KiB; adding 16 asks for a gzip header and trailer instead of
  // zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return 0;
  }
  // deflateBound needs the initialised stream, and a buffer of that size is what lets one deflate
  // call with Z_FINISH take the whole text.
  std::string out(deflateBound(&zs, text.size()), '\0');
  // zlib's input pointer is not const by default, but deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  const std::size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the quantiles have at least one
  // sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / "kestrane-bench-console-overview";
  // Deletes whatever is at this path, a directory given on the command line included, both here
  // and at the end. Name only one whose contents may go.
  std::filesystem::remove_all(dir);
  auto opened = store::Open(dir);
  must("open", opened);
  store::Store& st = **opened;
  // Log lines are dropped, so writing them out does not count in the timings.
  base::Logger log([](std::string_view) {});
  config::Config cfg;
  config::Defaults(cfg);
  // main does not call Run on this engine, so the benchmark itself starts no check runs beside the
  // requests being timed.
  engine::Engine eng(cfg, st, nullptr, nullptr, &log);
  auto sessions = auth::NewSessions(st, std::chrono::hours(24), false, "kestrane_session");
  auto console = ui::New(eng, *sessions, log, "bench", platform::embedded::builtin());
  must("console", console);

  const base::Time now = base::now();
  store::Scope all = store::Global();
  // This scope serves the seeding below and is also handed to the administrator, whose page
  // therefore covers the whole fleet.
  all.Write = true;
  const auto t0 = Clock::now();
  std::vector<std::int64_t> siteIDs;
  for (int h = 0; h < 20; ++h) {
    store::Host host;
    host.Name = "web" + std::to_string(100 + h);
    host.Addresses = {"192.0.2." + std::to_string(h + 1)};
    host.Tags = {h % 3 == 0 ? "plesk" : "app"};
    must("host", store::PutHost(st, all, host, now));
  }
  for (int i = 0; i < 1800; ++i) {
    // Deals the sites out in turn: a host gets 90 principal sites and, from the first 200, ten
    // subdomains, which makes 100.
    const std::string hostName = "web" + std::to_string(100 + i % 20);
    store::Site s;
    s.Domain = "site" + std::to_string(10000 + i) + ".test";
    s.Type = "principal";
    auto put = store::PutSite(st, all, s, hostName, "bench", now);
    must("site", put);
    // Only principal sites are kept here, so the changes made in the timed rounds do not touch
    // subdomains.
    siteIDs.push_back(put->site.ID);
    if (i < 200) {
      store::Site sub;
      sub.Domain = "www." + s.Domain;
      sub.Type = "subdomain";
      // The parent's ID exists only once the parent is stored, hence the nested put after it.
      sub.ParentSite = put->site.ID;
      must("subdomain", store::PutSite(st, all, sub, hostName, "bench", now));
    }
  }
  for (int i = 0; i < 100; ++i) {
    store::Monitor m;
    m.Name = "ping " + std::to_string(i);
    store::Target t;
    t.Kind = "ping";
    t.Key = "ping:10.0.0." + std::to_string(i);
    auto made = store::CreateMonitor(st, all, m, t, now);
    must("monitor", made);
    // Start times are spread over the last 99 minutes. One in four is critical, which gives 25
    // critical incidents and 75 warnings.
    auto inc = store::OpenIncident(st, made->Target, now - std::chrono::minutes(i),
                                   i % 4 == 0 ? "critical" : "warning", "no answer",
                                   "ping 10.0.0." + std::to_string(i) + " does not answer", "");
    must("incident", inc);
    must("confirm", store::ConfirmIncident(st, inc->ID, now, 0));
  }
  std::printf("setup                 20 hosts, 2000 sites, 100 incidents (%.1f s)\n",
              millis(Clock::now() - t0) / 1000);

  store::User admin;
  admin.Login = "admin";
  admin.Scope = all;
  auto user = store::CreateUser(st, all, admin, "x", now);
  must("user", user);
  // Signs in without a network: the recorder catches the response that sets the session cookie.
  platform::http::Recorder login;
  must("session", sessions->Login(login, *user, now));
  const std::string set(login.headers().get("Set-Cookie"));
  // Keeps the name=value part and drops the attributes after the first semicolon, which is the
  // form a Cookie header takes.
  const std::string cookie = set.substr(0, set.find(';'));

  std::string body;
  // Sends one GET through the router and returns its time in milliseconds; the answer replaces
  // body. Only serve is inside the clock, not building the request or copying the answer. A status
  // other than 200 ends the benchmark, so an error page or a redirect cannot pass as a fast
  // sample.
  const auto get = [&](const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers) {
    platform::http::Request r("GET", target);
    r.headers().set("Host", "bench.test");
    r.headers().set("Cookie", cookie);
    for (auto& [k, v] : headers) r.headers().set(k, v);
    r.set_client("127.0.0.1", 40000);
    platform::http::Recorder rec;
    const auto start = Clock::now();
    (*console)->router().serve(r, rec);
    const double took = millis(Clock::now() - start);
    if (rec.code() != 200) {
      std::fprintf(stderr, "%s answered %d\n", target.c_str(), rec.code());
      std::exit(1);
    }
    body = rec.body();
    return took;
  };

  auto& core = engine::EngineTestPeer::core(eng);
  const std::vector<std::pair<std::string, std::string>> cards = {
      {"X-Requested-With", "fetch"}, {"X-Live-Regions", "infra-cards,site-cards"}};
  const std::vector<std::pair<std::string, std::string>> tree = {{"X-Requested-With", "fetch"},
                                                                 {"X-Live-Regions", "tree"}};
  get("/", {});
  // Taken from the untimed request above, which also warms things up before the rounds. It must be
  // read before the next get overwrites body.
  const std::size_t bytes = body.size();
  const std::size_t gz = gzip_size(body);
  Samples whole, part, diff;
  // The three requests take turns within a round, so a slow spell of the machine weighs on them
  // alike instead of on one series.
  for (int i = 0; i < rounds; ++i) {
    whole.v.push_back(get("/", {}));
    part.v.push_back(get("/", cards));
    // Read before the touches, so that the ten changes fall after the cursor and belong in the
    // answer.
    const std::int64_t cursor = eng.Revision();
    // Moves on by ten sites a round: 0 to 9, then 10 to 19, wrapping to the start after 180
    // rounds.
    for (int k = 0; k < 10; ++k) core.touchSite(siteIDs[(i * 10 + k) % siteIDs.size()]);
    diff.v.push_back(get("/?cursor=" + std::to_string(cursor), tree));
  }
  std::printf("GET /                 p50 %8.2f ms   p99 %8.2f ms\n", whole.at(0.5), whole.at(0.99));
  std::printf(
      "cards only            p50 %8.2f ms   p99 %8.2f ms   (%.2f of the page; target <= 0.2)\n",
      part.at(0.5), part.at(0.99), part.at(0.5) / whole.at(0.5));
  std::printf("cursor, 10 changed    p50 %8.2f ms   p99 %8.2f ms   (target p50 <= 10 ms)\n",
              diff.at(0.5), diff.at(0.99));
  std::printf("page weight           %zu bytes, %zu gzip bytes\n", bytes, gz);
  // Takes things down in reverse order of dependence: the console was built on the sessions, the
  // sessions on the store, and the directory goes only after the store is closed.
  console->reset();
  sessions.reset();
  (void)st.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
