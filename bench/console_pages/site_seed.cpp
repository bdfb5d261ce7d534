// bench_console_site: seeds a state directory with one busy site for run.sh to measure its
// console page, its live regions and its web check's page over HTTP.
//
//   bench_console_site <state directory>
//
// Host web1, site bench.test placed on it (then moved twice), twelve monitors whose principal
// web check holds 30 days of one-minute results (43,200), the other checks an hour of theirs,
// 300 events about the site, a certificate snapshot and a DNS snapshot. Prints the domain and
// the principal monitor's id on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "checks/result.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"

using namespace kestrane;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Unrelated to the monitoring checks being seeded: this is the program's error exit. It prints the
// failed step and ends with status 1, so the lines after a call can use its result directly.
template <class T>
void check(const char* what, const T& r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// The www host names and URLs below are written out in full, so changing this constant alone would
// leave them on the old name.
constexpr const char* kDomain = "bench.test";

// Creates a target and its monitor together and returns the stored monitor, whose Target is what
// results are filed under. The key is the kind plus the name, so two monitors of one kind need
// different names.
store::Monitor add_monitor(store::Store& st, const std::string& name, const std::string& kind,
                           const json& params, const std::string& source, std::int64_t site,
                           base::Time now) {
  store::Target t;
  t.Kind = kind;
  t.Key = kind + ":" + name;
  t.Params = params.dump();
  store::Monitor m;
  m.Name = name;
  m.Site = site;
  m.Interval = 60;
  m.Source = source;
  auto made = store::CreateMonitor(st, store::Global(), m, t, now);
  check("monitor", made);
  return *made;
}

// One result a minute over [now - span, now), mostly fine, a few slow or down.
void add_results(store::Store& st, std::int64_t target, base::Duration span, base::Time now,
                 bool web) {
  // Written in portions of 5000 to bound memory: the 43,200 rows of the web check go out as eight
  // full batches and a last one of 3200.
  std::vector<checks::Result> batch;
  // Whole minutes only, so 720h gives 43,200 results and 1h gives 60.
  const auto n = std::chrono::duration_cast<std::chrono::minutes>(span).count();
  for (std::int64_t i = 0; i < n; ++i) {
    checks::Result r;
    r.Target = target;
    // Runs from the oldest to the newest: the first result lies at now - span and the last one
    // minute before now.
    r.TS = now - span + std::chrono::minutes(i);
    r.Family = 4;
    r.Pair = "single";
    // Row 0 divides by both numbers and is down, because that test comes first. Over 43,200 rows
    // this gives 44 down and 30 in maintenance; over an hour's 60 rows only the oldest is down.
    r.Status = i % 997 == 0 ? "down" : i % 1409 == 0 ? "maintenance" : "ok";
    r.RTT = std::chrono::microseconds(400 + i % 50);
    // This time, TTFB and Wait repeat after 120, 100 and 90 rows, so their curves do not move in
    // step.
    r.Total = std::chrono::milliseconds(80 + i % 120);
    if (web) {
      // Rows in maintenance carry 200 as well; only down rows get 503.
      r.HTTPStatus = r.Status == "down" ? 503 : 200;
      r.TTFB = std::chrono::milliseconds(60 + i % 100);
      r.Wait = std::chrono::milliseconds(50 + i % 90);
      r.TLSVersion = "1.3";
      r.Cipher = "TLS_AES_128_GCM_SHA256";
      r.Address = "127.0.0.2";
      r.Extra = json{{"server", "nginx"}}.dump();
    }
    batch.push_back(std::move(r));
    if (batch.size() == 5000) {
      check("results", store::AddResults(st, batch));
      batch.clear();
    }
  }
  // Writes what the loop left over. For a count that is a multiple of 5000 the batch is empty
  // here.
  check("results", store::AddResults(st, batch));
}

}  // namespace

// Hosts come first, then the site, then the monitors, events and snapshots that refer to it.
// Stdout carries just the final line, so a script can read it; errors go to stderr, with status 2
// for wrong usage and 1 for a failed step.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_console_site <state directory>\n");
    return 2;
  }
  auto opened = store::Open(std::filesystem::path(argv[1]));
  check("open", opened);
  store::Store& st = **opened;
  const base::Time now = base::now();

  for (const char* name : {"web0", "web2", "web1"}) {
    store::Host h;
    h.Name = name;
    // The three hosts share the address that the ping and port checks below aim at.
    h.Addresses = {"127.0.0.2"};
    auto put = store::PutHost(st, store::Global(), h, now);
    check("host", put);
  }
  // Placed on web0, then web2, then web1: three lines of placement history.
  store::Site s;
  s.Domain = kDomain;
  s.CanonicalURL = "https://www.bench.test/";
  std::int64_t site = 0;
  // The same site is put three times with only the host changed. web1 has to come last to be the
  // current host, and site keeps the ID from that last put for the steps that follow.
  for (const char* host : {"web0", "web2", "web1"}) {
    auto put = store::PutSite(st, store::Global(), s, host, "manual", now);
    check("site", put);
    site = put->site.ID;
  }
  check("canonical", store::SetCanonical(st, site, "https://www.bench.test/", "", now));
  check("user", store::SetSystemUser(st, site, "benchuser"));

  const store::Monitor web = add_monitor(st, "web", "http", {{"url", "https://www.bench.test/"}},
                                         "preset:http", site, now);
  // 720 hours are 30 days of 1440 minutes. The final true adds the HTTP fields to the rows.
  add_results(st, web.Target, 720h, now, true);
  // A list of pairs rather than a map, because kinds repeat: three http, two ping and two port.
  // With the web check above, these eleven make twelve monitors.
  const std::vector<std::pair<std::string, json>> others = {
      {"tls", {{"host", "www.bench.test"}, {"port", 443}}},
      {"dns", {{"name", kDomain}}},
      {"rdap", {{"domain", kDomain}}},
      {"ping", {{"host", "127.0.0.2"}}},
      {"port", {{"host", "127.0.0.2"}, {"port", 22}}},
      {"http", {{"url", "https://www.bench.test/shop/"}}},
      {"http", {{"url", "https://www.bench.test/blog/"}}},
      {"http", {{"url", "http://www.bench.test/"}}},
      {"sitemap", {{"url", "https://www.bench.test/sitemap.xml"}}},
      {"port", {{"host", "127.0.0.2"}, {"port", 25}}},
      {"ping", {{"host", "www.bench.test"}}},
  };
  int n = 0;
  for (const auto& [kind, params] : others) {
    // The running number keeps names, and with them keys, distinct within a kind: the three http
    // checks become "http 6", "http 7" and "http 8".
    const store::Monitor m = add_monitor(st, kind + " " + std::to_string(++n), kind, params,
                                         kind == "http" ? "manual" : "preset:" + kind, site, now);
    add_results(st, m.Target, 1h, now, kind == "http");
  }

  for (int i = 0; i < 300; ++i) {
    store::Event e;
    // One event every two hours going back, so the oldest is 598 hours old, just under 25 days,
    // and falls inside the web check's 30 days of results.
    e.TS = now - std::chrono::hours(2 * i);
    // The kinds take turns, 100 events of each. The severity below follows its own cycle of seven,
    // so warnings fall on all three kinds.
    e.Kind = i % 3 == 0 ? "site.status" : i % 3 == 1 ? "dns.changed" : "cert.type";
    e.SubjectKind = "site";
    e.SubjectID = site;
    e.Severity = i % 7 == 0 ? "warning" : "info";
    e.Summary = "change number " + std::to_string(i);
    check("event", store::AddEvent(st, e));
  }
  // The bare domain and the www name each get a certificate and a DNS snapshot, four in total.
  for (const char* name : {kDomain, "www.bench.test"}) {
    auto dom = store::EnsureDomain(st, name, now);
    check("domain", dom);
    store::Snapshot cert;
    cert.Domain = *dom;
    cert.Kind = "cert";
    cert.TS = now - 24h;
    cert.Data = json{{"subject", "www.bench.test"}, {"issuer", "Bench CA"},
                     {"key_type", "ECDSA"},         {"key_bits", 256},
                     {"valid_for_days", 90},        {"names", {"www.bench.test", "bench.test"}}}
                    .dump();
    check("snapshot", store::AddSnapshot(st, cert));
    // The copy carries over the domain and the time, a day ago; only the kind and the data are
    // replaced.
    store::Snapshot dns = cert;
    dns.Kind = "dns";
    dns.Data = json{{"A", {"127.0.0.2"}},
                    {"NS", {"ns1.bench.test.", "ns2.bench.test."}},
                    {"MX", {"10 mx.bench.test."}},
                    {"SOA", {"ns1.bench.test. hostmaster.bench.test. 1 7200 900 1209600 300"}}}
                   .dump();
    check("snapshot", store::AddSnapshot(st, dns));
  }
  // Prints the monitor's own ID, not the Target its results are stored under. The cast makes the
  // argument match %lld on platforms where a 64-bit integer is a plain long.
  std::printf("%s %lld\n", kDomain, static_cast<long long>(web.ID));
  (void)st.Close();
  return 0;
}
