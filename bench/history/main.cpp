// The event log's first page under a customer scope against the global scope, and a large
// prune against a writer that arrives meanwhile.
//
// Builds a state directory with 10,000 sites (200 customers of 50 sites, each customer's sites
// on one of 100 hosts, one monitor and target per site) and a history file of 2,000,000
// events about those sites, their targets and hosts and the server, the older half dated
// beyond the history retention. Then times the first page of Events (limit 200) under one
// customer's scope and under the global scope, alternating, and prints p50 and p99 of both
// and their ratio. Last it runs PruneHistory, which removes the 1,000,000 expired events, and
// times it and the AddEvent calls that another thread makes every 10 ms meanwhile: the
// longest of their waits is the longest the prune held the history file's lock.
//
//   bench_history [events] [directory] [keep|reuse]
//
// With "keep" the directory stays, without the prune, for a look at the query plans; "reuse"
// times the pages again on a directory kept before (no setup, no prune).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"
#include "store/history/prune.hpp"
#include "store/history/scope_subjects.hpp"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

constexpr int kCustomers = 200;
constexpr int kSitesPerCustomer = 50;
constexpr int kSites = kCustomers * kSitesPerCustomer;
constexpr int kHosts = 100;
constexpr int kRounds = 300;

struct Rand {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

[[noreturn]] void die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.what());
  std::exit(1);
}

template <class R>
void check(const char* what, const R& r) {
  if (!r) die(what, r.error());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Customers, hosts, sites placed on their customer's host, one target and monitor per site.
void fillMain(store::Store& st) {
  check("main", st.main().write([&](store::Tx& tx) -> base::Result<void> {
    for (int h = 1; h <= kHosts; ++h) {
      check("host", tx.exec("INSERT INTO hosts (id, name, created) VALUES (?, ?, 1)", h,
                            "web" + std::to_string(h)));
    }
    for (int c = 1; c <= kCustomers; ++c) {
      check("customer", tx.exec("INSERT INTO customers (id, kind, name, created) "
                                "VALUES (?, 'customer', ?, 1)",
                                c, "c" + std::to_string(c)));
    }
    for (int s = 1; s <= kSites; ++s) {
      const int c = 1 + (s - 1) / kSitesPerCustomer;
      const int h = 1 + (c - 1) % kHosts;
      const std::string domain = "s" + std::to_string(s) + ".example";
      check("site", tx.exec("INSERT INTO sites (id, domain, customer, created) VALUES (?, ?, ?, 1)",
                            s, domain, c));
      check(
          "placement",
          tx.exec("INSERT INTO placements (site, host, from_ts, to_ts) VALUES (?, ?, 1, 0)", s, h));
      check("target",
            tx.exec("INSERT INTO targets (id, kind, key, created) VALUES (?, 'http', ?, 1)", s,
                    "https://" + domain + "/"));
      check("monitor", tx.exec("INSERT INTO monitors (id, name, site, target, interval, timeout, "
                               "created) VALUES (?, ?, ?, ?, 60, 30, 1)",
                               s, domain, s, s));
    }
    return base::ok();
  }));
}

// n events, ids in time order; the first half expired, the second recent.
void fillEvents(store::Store& st, long n, std::int64_t old_ts, std::int64_t new_ts) {
  Rand r;
  const long batch = 100'000;
  for (long done = 0; done < n; done += batch) {
    check("events", st.history().write([&](store::Tx& tx) -> base::Result<void> {
      for (long i = done; i < std::min(n, done + batch); ++i) {
        const std::int64_t ts = (i < n / 2 ? old_ts : new_ts) + i / 100;
        const int site = 1 + r.below(kSites);
        const int pick = r.below(10);
        const char* kind = "site.status";
        const char* subject = "site";
        std::int64_t id = site;
        if (pick < 3) {
          kind = "incident.opened";
          subject = "target";
        } else if (pick < 4) {
          kind = "host.status";
          subject = "host";
          id = 1 + r.below(kHosts);
        } else if (pick < 5) {
          const bool audit = r.below(2) == 0;
          kind = audit ? "audit" : "dns.changed";
          subject = audit ? "user" : "domain";
          id = 1 + r.below(1000);
        }
        auto e = tx.exec(
            "INSERT INTO events (ts, kind, subject_kind, subject_id, severity, summary, data, "
            "actor) VALUES (?, ?, ?, ?, 'info', 'something changed', '{}', 'server')",
            ts, kind, subject, id);
        if (!e) return base::fail(e.error());
      }
      return base::ok();
    }));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / "kestrane-bench-history";
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool reuse = mode == "reuse" && std::filesystem::exists(dir);
  if (!reuse) std::filesystem::remove_all(dir);
  auto opened = store::Open(dir);
  check("open", opened);
  store::Store& st = **opened;

  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  const std::int64_t old_ts = base::to_unix(now - 4000 * day);
  const std::int64_t new_ts = base::to_unix(now - 300 * day);

  auto t0 = Clock::now();
  if (!reuse) {
    fillMain(st);
    fillEvents(st, events, old_ts, new_ts);
  }
  std::printf("setup                    %ld events, %d sites, %d customers, %d hosts (%.1f s)\n",
              events, kSites, kCustomers, kHosts, ms(Clock::now() - t0) / 1000);

  const store::Scope global = store::Global();
  store::EventFilter page;
  page.Limit = 200;
  std::vector<double> scoped_ms, global_ms, sets_ms;
  std::size_t scoped_rows = 0, global_rows = 0;
  // The first scoped call builds what the scoped reads keep in memory; timed on its own.
  double first_ms = 0;
  {
    const store::Scope other{"customer", {kCustomers}, false};
    auto a = Clock::now();
    check("first scoped", store::Events(st, other, page));
    first_ms = ms(Clock::now() - a);
  }
  for (int i = 0; i < kRounds; ++i) {
    // A different customer each round, so no one scope's pages stay warm.
    const store::Scope customer{"customer", {1 + (i * 37) % kCustomers}, false};
    auto a = Clock::now();
    auto s = store::Events(st, customer, page);
    auto b = Clock::now();
    auto g = store::Events(st, global, page);
    auto c = Clock::now();
    check("scoped", s);
    check("global", g);
    // The part of the scoped call spent on the scope's id sets.
    auto d = Clock::now();
    check("id sets", store::heads::scopeSubjects(st, customer));
    sets_ms.push_back(ms(Clock::now() - d));
    scoped_ms.push_back(ms(b - a));
    global_ms.push_back(ms(c - b));
    scoped_rows += s->size();
    global_rows += g->size();
  }
  const double sp50 = pct(scoped_ms, 0.5), sp99 = pct(scoped_ms, 0.99);
  const double gp50 = pct(global_ms, 0.5), gp99 = pct(global_ms, 0.99);
  std::printf(
      "Events first page        %d rounds, limit 200 (scoped pages held %.0f rows on average)\n",
      kRounds, static_cast<double>(scoped_rows) / kRounds);
  std::printf("  first scoped call      %8.2f ms (before the rounds)\n", first_ms);
  std::printf("  customer scope (50)    p50 %8.2f ms   p99 %8.2f ms\n", sp50, sp99);
  std::printf("    of which id sets      p50 %8.2f ms   p99 %8.2f ms\n", pct(sets_ms, 0.5),
              pct(sets_ms, 0.99));
  std::printf("  global scope           p50 %8.2f ms   p99 %8.2f ms   (%.0f rows)\n", gp50, gp99,
              static_cast<double>(global_rows) / kRounds);
  std::printf("  ratio scoped/global    p50 %8.2f      p99 %8.2f\n", sp50 / gp50, sp99 / gp99);

  if (mode == "keep" || mode == "reuse") {
    check("close", st.Close());
    return 0;
  }

  // The prune, with a writer adding an event every 10 ms while it runs: each write waits for
  // whatever part of the prune holds the history file's lock when it arrives.
  Clock::time_point prune_start, prune_end;
  std::atomic<bool> pruning{true};
  std::vector<double> waits_ms;
  int failed = 0;
  std::jthread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (pruning.load()) {
      store::Event e;
      e.TS = now;
      e.Kind = "site.status";
      e.SubjectKind = "site";
      e.SubjectID = 1;
      auto a = Clock::now();
      if (!store::AddEvent(st, e)) ++failed;
      waits_ms.push_back(ms(Clock::now() - a));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  prune_start = Clock::now();
  auto pruned = store::PruneHistory(st, base::Context::background(), now, 366 * day, 1830 * day);
  prune_end = Clock::now();
  pruning.store(false);
  writer.join();
  check("prune", pruned);
  std::printf("PruneHistory             %lld events removed in %.2f s\n",
              static_cast<long long>(pruned->at("events")), ms(prune_end - prune_start) / 1000);
  if (!waits_ms.empty()) {
    std::printf(
        "  AddEvent meanwhile     %zu writes (%d failed): wait p50 %.2f ms, p99 %.2f ms, "
        "longest %.2f ms\n",
        waits_ms.size(), failed, pct(waits_ms, 0.5), pct(waits_ms, 0.99),
        *std::max_element(waits_ms.begin(), waits_ms.end()));
  }

  check("close", st.Close());
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
