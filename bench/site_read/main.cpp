// One site's view through the API, read by its customer and by the operators.
//
//   bench_site_read seed DIR [monitors]       a state directory: a customer's site on a host
//                                             with MONITORS monitors (default 10,000), each
//                                             with its check row and a newest result
//   bench_site_read read DIR WHO [rounds]     GET /api/v1/sites/big.example ROUNDS times
//                                             (default 5) with the token of WHO: "global",
//                                             "customer" or "host" (read-only); prints each
//                                             read's time and the monitors it listed
//
// A read is timed as a whole process (open, reads, close), so the two readers can be run in
// turn by any timer of whole commands.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

// Seed stores the site under this name and read puts it in the request path, so both verbs must
// share it; directories seeded under an earlier value need seeding again after a change.
constexpr const char* kDomain = "big.example";

// std::exit does not unwind the stack, so on this path the locals of seed and read, an open store
// among them, are not destroyed.
[[noreturn]] void die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

// Takes any result type that tests false on failure and then offers error(). Since die does not
// return, callers can dereference the result right after this call.
template <class R>
void check(const char* what, const R& r) {
  if (!r) die(what, r.error());
}

// The token is always created under the global scope, whatever scope it carries itself. The secret
// is returned because read sends it as the bearer credential.
std::string token(store::Store& st, const store::Scope& scope, base::Time now) {
  store::Token t;
  t.Label = "bench";
  t.Scope = scope;
  auto minted = store::CreateToken(st, store::Global(), t, now);
  check("token", minted);
  return minted->secret;
}

// Deletes DIR and everything in it first, so it must not point at a directory holding anything
// else. The store goes into a subdirectory, leaving tokens.json beside it rather than inside it.
int seed(const std::filesystem::path& dir, int monitors) {
  std::filesystem::remove_all(dir);
  auto opened = store::Open(dir / "state");
  check("open", opened);
  store::Store& st = **opened;
  const base::Time now = base::now();
  store::Host h;
  h.Name = "web1";
  h.Addresses = {"127.18.0.10"};
  auto host = store::PutHost(st, store::Global(), h, now);
  check("host", host);
  store::Customer c;
  c.Name = "big";
  auto cust = store::CreateCustomer(st, store::Global(), c, now);
  check("customer", cust);
  store::Site s;
  s.Domain = kDomain;
  s.Customer = cust->ID;
  auto site = store::PutSite(st, store::Global(), s, "web1", "api", now);
  check("site", site);
  std::vector<checks::Result> results;
  for (int i = 0; i < monitors; ++i) {
    // The index makes every port, and so every target key, distinct: i = 0 gives port 10000 and i
    // = 9999 gives 19999. Up to 55,536 monitors the number stays within the port range.
    const std::string params = R"({"host":"127.18.0.10","port":)" + std::to_string(10000 + i) + "}";
    store::Target t;
    t.Kind = "port";
    t.Key = "port:" + params;
    t.Params = params;
    store::Monitor m;
    m.Name = "port " + std::to_string(10000 + i);
    m.Owner = cust->ID;
    m.Site = site->site.ID;
    m.Timeout = 10;
    auto made = store::CreateMonitor(st, store::Global(), m, t, now);
    check("monitor", made);
    store::CheckUpdate u;
    u.Target = made->Target;
    u.State = "ok";
    // Cycles through 1 to 50 ms: i = 49 gives 50 ms and i = 50 starts again at 1 ms.
    u.LastTotal = std::chrono::milliseconds(1 + i % 50);
    check("check", store::UpdateCheck(st, u, now));
    checks::Result r;
    r.Target = made->Target;
    r.Host = host->host.ID;
    r.TS = now - std::chrono::minutes(1);
    r.Family = 4;
    r.Status = "ok";
    r.Total = std::chrono::milliseconds(3);
    // Results are gathered here and stored in one call after the loop, unlike the monitor and
    // check rows, which are written one by one.
    results.push_back(r);
    if ((i + 1) % 2000 == 0) std::fprintf(stderr, "%d monitors\n", i + 1);
  }
  check("results", store::AddResults(st, results));
  std::ofstream out(dir / "tokens.json");
  // A list of pairs that each start with a string becomes a JSON object, so read can look up a
  // secret by WHO. The customer and host scopes need the ids assigned above.
  out << nlohmann::json{
      {"global", token(st, store::Global(), now)},
      {"customer",
       token(st, store::Scope{std::string(store::kScopeCustomer), {cust->ID}, true}, now)},
      {"host",
       token(st, store::Scope{std::string(store::kScopeHost), {host->host.ID}, false}, now)}};
  check("close", st.Close());
  return 0;
}

int read(const std::filesystem::path& dir, const std::string& who, int rounds) {
  std::ifstream in(dir / "tokens.json");
  // With exceptions off, a missing or malformed file gives a discarded value, which is not an
  // object, so it ends in the same message and status 2 as an unknown WHO.
  const nlohmann::json tokens = nlohmann::json::parse(in, nullptr, false);
  if (!tokens.is_object() || !tokens.contains(who)) {
    std::fprintf(stderr, "no token for %s in %s\n", who.c_str(), (dir / "tokens.json").c_str());
    return 2;
  }
  auto opened = store::Open(dir / "state");
  check("open", opened);
  store::Store& st = **opened;
  config::Config cfg;
  base::Logger log([](std::string_view) {});
  int code = 0;
  {
    // The engine and the API work on the open store, so this block destroys them before the store
    // is closed below.
    engine::Engine eng(cfg, st, nullptr, nullptr, &log);
    auto srv = api::New(eng, &log);
    const auto handler = srv->handler();
    for (int i = 0; i < rounds; ++i) {
      platform::http::Request r("GET", std::string("/api/v1/sites/") + kDomain);
      // Indexing a const JSON object requires the key to exist, which the contains check above
      // ensures.
      r.headers().add("Authorization", "Bearer " + tokens[who].get<std::string>());
      platform::http::Recorder rec;
      // Only the handler call is timed; building the request and parsing the reply stay outside.
      const auto a = Clock::now();
      handler(r, rec);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
      const nlohmann::json v = nlohmann::json::parse(rec.body(), nullptr, false);
      // A reply that is not an object or has no monitors member, such as an error, counts as 0
      // listed.
      const std::size_t listed = v.is_object() && v.contains("monitors") ? v["monitors"].size() : 0;
      std::printf("%s read %d: %d, %zu monitors, %.1f ms\n", who.c_str(), i + 1, rec.code(), listed,
                  ms);
      // One failed read does not stop the rounds; it only turns the exit status to 1.
      if (rec.code() != 200) code = 1;
    }
  }
  check("close", st.Close());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  // argc includes the program name, so seed with DIR needs at least 3. Too few arguments fall
  // through to the usage text and status 2.
  if (verb == "seed" && argc > 2) return seed(argv[2], argc > 3 ? std::atoi(argv[3]) : 10000);
  if (verb == "read" && argc > 3) return read(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 5);
  std::fprintf(stderr,
               "usage: bench_site_read seed DIR [monitors] | read DIR global|customer|host "
               "[rounds]\n");
  return 2;
}
