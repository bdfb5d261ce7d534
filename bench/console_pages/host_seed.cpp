// bench_console_host: seeds a state directory with one busy machine and a fleet, for run.sh to
// measure the host page, its sites region and the services page over HTTP.
//
//   bench_console_host <state directory>
//
// Host benchhost: 200 sites under 20 owners, 12 host-level checks with their last results, an
// agent whose newest sample carries 40 users and 12 mounts. Then 200 hosts fleet000…fleet199
// with 10 host-level checks each. Every check last ran now and is next due in an hour. Prints
// the busy host's name.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "checks/result.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"
#include "store/results/samples.hpp"

using namespace kestrane;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Accepts whatever a store call returns, provided it tests false on failure and carries an error()
// with a message. After this returns, the caller may dereference the result without testing it. A
// failure ends the process with status 1 at once, and std::exit runs no destructors of main's
// locals.
template <class T>
void must(const char* what, const T& r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// Placement of the sites, the join token, the enrolment and the printed line use this one name, so
// they have to agree.
constexpr const char* kHost = "benchhost";
// 64 bits wide, because a product such as 960 * kGiB is about 1.03e12 and does not fit an int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Returns the host as the store gave it back rather than h, because add_check and AddSamples need
// its ID.
store::Host add_host(store::Store& st, const std::string& name, base::Time now) {
  store::Host h;
  h.Name = name;
  h.Addresses = {"127.0.0.3"};
  auto put = store::PutHost(st, store::Global(), h, now);
  must("host", put);
  return put->host;
}

// A port check pinned to the host that last ran now: ok, or down for every fifth.
void add_check(store::Store& st, const store::Host& h, int n, base::Time now) {
  // Only labels for the monitor's name: n = 1 is called "http" but is still a port check, on port
  // 10001.
  const std::vector<std::string> names = {"ping", "http", "https", "smtp", "imap",  "pop3",
                                          "mysql", "dns", "ssh",   "ftp",  "panel", "submission"};
  store::Target t;
  t.Kind = n == 0 ? "ping" : "port";
  t.Key = t.Kind + ":" + h.Name + ":" + std::to_string(n);
  t.Params = n == 0 ? json{{"host", "127.0.0.3"}}.dump()
                    : json{{"host", "127.0.0.3"}, {"port", 10000 + n}}.dump();
  store::Monitor m;
  m.Name = h.Name + " " + names[static_cast<std::size_t>(n) % names.size()];
  m.Host = h.ID;
  m.Interval = 3600;
  m.Source = "api";
  auto made = store::CreateMonitor(st, store::Global(), m, t, now);
  must("monitor", made);
  // True for n = 4 and n = 9, so both the busy host with 12 checks and a fleet host with 10 get
  // two that are down.
  const bool down = n % 5 == 4;
  // The check's current state is written first, and the results below copy their status, times and
  // error from it, so the two tell the same story.
  store::CheckUpdate u;
  u.Target = made->Target;
  u.State = down ? "down" : "ok";
  u.LastStatus = u.State;
  u.LastRun = now;
  // One hour matches the monitor's interval of 3600 seconds.
  u.NextDue = now + 1h;
  u.LastRTT = std::chrono::microseconds(300 + n);
  u.LastTotal = std::chrono::microseconds(900 + n);
  if (down) u.LastError = "connect: connection refused";
  must("check", store::UpdateCheck(st, u, now));
  std::vector<checks::Result> results;
  // Two results per check, one for IPv4 and one for IPv6, alike in everything but the family.
  for (int family : {4, 6}) {
    checks::Result r;
    r.Target = made->Target;
    r.TS = now - 1s;
    r.Family = family;
    r.Pair = "single";
    r.Status = u.State;
    r.RTT = u.LastRTT;
    r.Total = u.LastTotal;
    r.Error = u.LastError;
    results.push_back(std::move(r));
  }
  must("results", store::AddResults(st, results));
}

}  // namespace

// The order of the steps matters: the host comes before what refers to it, and the token before
// the enrolment that spends its secret. Only the host's name goes to stdout; messages go to
// stderr, with status 2 for wrong usage and 1 for a failed step.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_console_host <state directory>\n");
    return 2;
  }
  auto opened = store::Open(std::filesystem::path(argv[1]));
  must("open", opened);
  store::Store& st = **opened;
  // Read once, so that the rows written below are stamped relative to the same instant however
  // long the seeding takes.
  const base::Time now = base::now();

  const store::Host busy = add_host(st, kHost, now);
  std::vector<std::int64_t> owners;
  for (int i = 0; i < 20; ++i) {
    store::Customer c;
    c.Name = "Owner " + std::to_string(i);
    auto made = store::CreateCustomer(st, store::Global(), c, now);
    must("customer", made);
    owners.push_back(made->ID);
  }
  for (int i = 0; i < 200; ++i) {
    store::Site s;
    s.Domain = "s" + std::to_string(i) + ".benchhost.test";
    // Deals the sites out in turn, ten to an owner: sites 0, 20, 40 and so on up to 180 go to
    // owner 0.
    s.Customer = owners[static_cast<std::size_t>(i) % owners.size()];
    must("site", store::PutSite(st, store::Global(), s, kHost, "manual", now));
  }
  for (int n = 0; n < 12; ++n) add_check(st, busy, n, now);

  auto token = store::CreateJoinToken(st, store::Global(), kHost, "bench", 1h, now);
  must("join token", token);
  const json info = {{"os", "Debian GNU/Linux 13"},
                     {"kernel", "6.12.0"},
                     {"cpu", "Bench CPU"},
                     {"cores", 8},
                     {"threads", 16},
                     {"memory", 64 * kGiB},
                     {"uplink_mbit", 1000},
                     {"disks",
                      {{{"name", "sda"}, {"health", "passed"}, {"bytes", 960 * kGiB}},
                       {{"name", "sdb"}, {"health", "passed"}, {"bytes", 960 * kGiB}}}}};
  auto agent = store::Enrol(st, token->secret, kHost, "1.0", info, now);
  must("enrol", agent);
  must("touch", store::TouchAgent(st, agent->agent.ID, "1.0", "127.0.0.3", 10, now));
  // Users and mounts have no rows of their own here: they travel as JSON inside the sample's
  // Extra.
  json users = json::array();
  for (int i = 0; i < 40; ++i) {
    users.push_back({{"name", "user" + std::to_string(i)},
                     {"uid", 1000 + i},
                     {"cpu", 10 * i},
                     {"rss", (i + 1) * 50 * (std::int64_t{1} << 20)},
                     {"n", 3}});
  }
  json mounts = json::array();
  for (int i = 0; i < 12; ++i) {
    // Sizes grow with i while the share used stays at 60 percent: the first mount has 6 of 10 GiB
    // used, the last 72 of 120 GiB.
    mounts.push_back({{"path", i == 0 ? std::string("/") : "/srv/v" + std::to_string(i)},
                      {"total", (i + 1) * 10 * kGiB},
                      {"used", (i + 1) * 6 * kGiB}});
  }
  store::Sample sample;
  sample.TS = now;
  sample.CPU = 420;
  // The same 64 GiB that the agent reported as its memory when it enrolled.
  sample.MemTotal = 64 * kGiB;
  sample.MemUsed = 40 * kGiB;
  sample.NetRx = 2000000;
  sample.NetTx = 5000000;
  sample.Extra = json{{"users", users}, {"mounts", mounts}, {"uptime", 864000}}.dump();
  must("sample", store::AddSamples(st, busy.ID, std::span<const store::Sample>(&sample, 1)));

  for (int i = 0; i < 200; ++i) {
    std::string name = std::to_string(i);
    // Pads to three digits, so 7 becomes "007" and 42 becomes "042", and names sort in numeric
    // order. The min keeps the unsigned subtraction from wrapping should a number ever have more
    // than three digits.
    name.insert(0, 3 - std::min<std::size_t>(3, name.size()), '0');
    const store::Host h = add_host(st, "fleet" + name, now);
    for (int n = 0; n < 10; ++n) add_check(st, h, n, now);
  }
  std::printf("%s\n", kHost);
  (void)st.Close();
  return 0;
}
