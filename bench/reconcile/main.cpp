// bench_reconcile [CLIENTS] [CORES]: a panel sync of the stand-in panel holding CLIENTS clients
// (default 1,000) with five sites each (two webspaces, a subdomain under each, a web alias of
// the first), through the engine into a fresh store: a cold sync, then a sync over the
// unchanged panel. The reference, in the same run: the same requests fetched and decoded alone
// (the panel client, no store) plus one read of every site. The process is pinned to CORES
// (default "0,1") before the store and the panel start; the preset queue is held so that no
// check is applied behind the syncs. Prints each pass's duration and its ratio to the
// reference.
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "engine/provision/plesk.hpp"
#include "peers/panel.hpp"
#include "peers/test_ca.hpp"
#include "secrets/key.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/connectors.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "support/temp_dir.hpp"

using namespace kestrane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPanelKey = "bench-panel-key";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_reconcile: %s\n", what.c_str());
  std::exit(1);
}

// Pins the process (and every thread it starts later) to the listed cores ("0,1").
void pin(const std::string& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(cores);
  for (std::string one; std::getline(in, one, ',');) CPU_SET(std::atoi(one.c_str()), &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) die("cannot pin to cores " + cores);
}

// The panel's fixtures: client i owns c<i>.test with shop.c<i>.test below it and the web alias
// www-c<i>.test, and c<i>-b.test with blog.c<i>-b.test below it.
void fill(peers::PanelPeer& panel, int clients) {
  using json = nlohmann::json;
  json list = json::array({{{"id", 1}, {"login", "admin"}, {"type", "admin"}, {"status", 0}}});
  json domains = json::array();
  std::int64_t next = 100;
  for (int i = 0; i < clients; ++i) {
    const std::int64_t id = i + 2;
    const std::string login = "c" + std::to_string(i);
    list.push_back({{"id", id},
                    {"login", login},
                    {"type", "customer"},
                    {"name", "Client " + std::to_string(i)},
                    {"email", login + "@mail.test"},
                    {"status", 0}});
    json owned = json::array();
    auto add = [&](const std::string& name, std::int64_t base, json aliases) {
      const std::int64_t d = next++;
      owned.push_back({{"id", d}, {"name", name}});
      domains.push_back({{"id", d},
                         {"name", name},
                         {"ascii_name", name},
                         {"hosting_type", "virtual"},
                         {"base_domain_id", base},
                         {"aliases", std::move(aliases)}});
      return d;
    };
    const std::string a = login + ".test", b = login + "-b.test";
    const std::int64_t first = add(a, 0,
                                   json::array({{{"id", next + 10'000'000},
                                                 {"name", "www-" + a},
                                                 {"ascii_name", "www-" + a},
                                                 {"web", true}}}));
    add("shop." + a, first, json::array());
    const std::int64_t second = add(b, 0, json::array());
    add("blog." + b, second, json::array());
    panel.set_client_domains(id, std::move(owned));
  }
  panel.set_clients(std::move(list));
  panel.set_domains(std::move(domains));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string cores = argc > 2 ? argv[2] : "0,1";
  if (clients <= 0) die("CLIENTS must be a positive number");
  pin(cores);

  support::TempDir dir("bench-reconcile");
  peers::TestCA ca(dir);
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  peers::CertSpec cert;
  cert.cn = "127.0.0.2";
  cert.ips = {"127.0.0.2"};
  peers::PanelPeer panel(ca.issue("panel", cert), kPanelKey);
  fill(panel, clients);

  auto opened = store::Open(dir.path() / "state");
  if (!opened) die("open: " + opened.error().message());
  store::Store& st = **opened;
  const store::Scope global = store::Global();
  const base::Time now = base::now();
  store::Host web1;
  web1.Name = "web1";
  web1.Addresses = {"127.0.0.2"};
  auto host = store::PutHost(st, global, web1, now);
  if (!host) die("host: " + host.error().message());

  auto key = secrets::New(std::string(32, 'k'));
  if (!key) die("key: " + key.error().message());
  auto shared = std::make_shared<const secrets::Key>(*key);
  store::Connector c;
  c.Kind = "plesk";
  c.Name = "p1";
  c.URL = panel.url();
  c.Host = host->host.ID;
  c.SyncInterval = 3600;
  auto sealed = shared->Seal(kPanelKey);
  if (!sealed) die("seal: " + sealed.error().message());
  if (auto put = store::PutConnector(st, global, c, *sealed, now); !put) {
    die("connector: " + put.error().message());
  }

  config::Config cfg;
  base::Logger quiet([](std::string_view) {});
  engine::Engine face(cfg, st, nullptr, shared, &quiet);
  engine::EngineImpl& eng = engine::EngineTestPeer::core(face);
  eng.Fetch = [](const base::Context&, const std::string&) { return std::vector<std::string>{}; };
  if (auto r = eng.load(); !r) die("load: " + r.error().message());
  eng.stopPresets();  // the preset queue is held: nothing is applied behind the syncs

  const base::Context ctx = base::Context::background();
  auto reference = [&] {
    engine::plesk::Client client;
    client.BaseURL = panel.url();
    client.APIKey = kPanelKey;
    client.Pick = eng.panelPicker();
    const auto t0 = Clock::now();
    auto inv = engine::fetchPlesk(ctx, client);
    if (!inv) die("reference fetch: " + inv.error().message());
    auto sites = store::Sites(st, global, store::SiteFilter{});
    if (!sites) die("reference sites: " + sites.error().message());
    return Clock::now() - t0;
  };
  auto sync = [&](const char* what) {
    engine::SyncReport report;
    const auto t0 = Clock::now();
    auto r = eng.SyncConnector(ctx, global, "p1", report);
    const auto took = Clock::now() - t0;
    if (!r) die(std::string(what) + ": " + r.error().message());
    std::printf("%s: %d sites (%d new), %d clients, %d customers made\n", what, report.Sites,
                report.SitesCreated, report.Clients, report.CustomersCreated);
    return took;
  };

  const auto before = reference();
  const auto cold = sync("cold sync");
  const auto again = sync("second sync");
  const auto after = reference();  // over the full store: the site read is the larger one now
  const double ref = (seconds(before) + seconds(after)) / 2;

  std::printf("clients %d, cores %s, panel requests %zu\n", clients, cores.c_str(),
              panel.requests().size());
  std::printf(
      "reference (fetch and decode + one Sites read): %.3f s before, %.3f s after, %.3f s mean\n",
      seconds(before), seconds(after), ref);
  std::printf("cold sync:   %.3f s, ratio %.2f (target <= 5)\n", seconds(cold),
              seconds(cold) / ref);
  std::printf("second sync: %.3f s, ratio %.2f (target <= 2)\n", seconds(again),
              seconds(again) / ref);
  return 0;
}
