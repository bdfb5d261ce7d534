// bench_dns_check [RUNS] [THREADS]: RUNS all-name-servers DNS checks of a.test (8 types, two
// name servers, the resolver side through unbound) on THREADS threads at once against the
// fake root, then the same queries sent one after another by plain ldns calls from the same
// number of threads. Prints runs/s and queries/s of both, the ratio, the peak thread count
// and the peak resident set.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checks/dns.hpp"
#include "peers/fake_root.hpp"

using namespace kestrane;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kTypes = {"A", "AAAA", "MX", "NS", "TXT", "CNAME", "CAA", "SOA"};

// The queries one run sends: the walk (root, test., a.test.), the DS question, each name
// server's eight types and its SOA apex question, the resolver's eight types, and the mail
// host's A and AAAA.
struct Query {
  std::string server;  // address
  std::string name;
  std::string type;
  bool rd;
};

std::vector<Query> run_queries() {
  std::vector<Query> q = {{"127.0.0.3", "a.test.", "NS", false},
                          {"127.0.0.4", "a.test.", "NS", false},
                          {"127.0.0.5", "a.test.", "NS", false},
                          {"127.0.0.4", "a.test.", "DS", false}};
  for (const char* ns : {"127.0.0.5", "127.0.0.6"}) {
    for (const auto& t : kTypes) q.push_back({ns, "a.test.", t, false});
    q.push_back({ns, "a.test.", "SOA", false});
  }
  for (const auto& t : kTypes) q.push_back({"127.0.0.2", "a.test.", t, true});
  q.push_back({"127.0.0.2", "mail.a.test.", "A", true});
  q.push_back({"127.0.0.2", "mail.a.test.", "AAAA", true});
  return q;
}

int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool ldns_once(uint16_t port, const Query& q) {
  ldns_resolver* r = ldns_resolver_new();
  ldns_rdf* ns = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, q.server.c_str());
  ldns_resolver_push_nameserver(r, ns);
  ldns_rdf_deep_free(ns);
  ldns_resolver_set_port(r, port);
  ldns_resolver_set_recursive(r, q.rd);
  ldns_resolver_set_edns_udp_size(r, 4096);
  ldns_resolver_set_dnssec(r, true);
  ldns_resolver_set_retry(r, 1);
  ldns_resolver_set_timeout(r, timeval{5, 0});
  ldns_rdf* name = ldns_dname_new_frm_str(q.name.c_str());
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_resolver_send(&p, r, name, ldns_get_rr_type_by_name(q.type.c_str()),
                                      LDNS_RR_CLASS_IN, q.rd ? LDNS_RD : 0);
  bool ok = st == LDNS_STATUS_OK && p;
  if (p) ldns_pkt_free(p);
  ldns_rdf_deep_free(name);
  ldns_resolver_deep_free(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 200;
  peers::FakeRoot root;
  checks::Options o;
  o.Own = {*platform::net::IP::parse("127.0.0.1")};
  o.Allow = [](const platform::net::IP&) { return true; };
  o.Resolvers = {root.resolver()};
  checks::DNSParams p;
  p.Name = "a.test";
  p.Types = kTypes;
  p.AllNS = true;
  // One run first, so that unbound's cache is warm for both sides of the comparison.
  auto first = checks::DNS(base::Context::background(), o, p, base::now());
  std::printf("first run: %s %s\n", first.Result.Status.c_str(), first.Result.Error.c_str());

  std::atomic<int> next{0}, failed{0}, peak_threads{0};
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling) {
      int n = threads_now();
      if (n > peak_threads) peak_threads = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        while (next++ < runs) {
          auto out = checks::DNS(base::Context::background(), o, p, base::now());
          if (out.Result.Status != "ok") ++failed;
        }
      });
    }
  }
  double check_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double check_cpu = cpu_seconds() - cpu0;
  sampling = false;
  sampler.join();
  long rss_check = peak_rss_kb();

  auto queries = run_queries();
  std::atomic<int> next2{0}, failed2{0};
  double cpu1 = cpu_seconds();
  auto t1 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        while (next2++ < runs) {
          for (const auto& q : queries) {
            if (!ldns_once(root.port(), q)) ++failed2;
          }
        }
      });
    }
  }
  double ldns_s = std::chrono::duration<double>(Clock::now() - t1).count();
  double ldns_cpu = cpu_seconds() - cpu1;
  double per_run = static_cast<double>(queries.size());
  double check_rate = runs / check_s, ldns_rate = runs / ldns_s;
  std::printf("runs %d on %d threads, %zu queries a run\n", runs, threads, queries.size());
  std::printf("check: %.0f runs/s, %.0f queries/s, %d not ok\n", check_rate, check_rate * per_run,
              failed.load());
  std::printf("ldns:  %.0f runs/s, %.0f queries/s, %d failed queries\n", ldns_rate,
              ldns_rate * per_run, failed2.load());
  std::printf("ratio: %.2f\n", check_rate / ldns_rate);
  std::printf("CPU per run in this process: check %.0f us, ldns %.0f us\n", check_cpu / runs * 1e6,
              ldns_cpu / runs * 1e6);
  std::printf("peak threads during the checks: %d (sampler and main included)\n",
              peak_threads.load());
  std::printf("peak RSS after the checks: %ld KiB\n", rss_check);
  return 0;
}
