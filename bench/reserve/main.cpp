// What the history reserve costs while the history file refuses writes (a full disk): incident
// changes and alert records kept by the reserve, beside a stand-in for the engine's loop.
//
// A fresh state directory whose history file refuses every insert and update of incidents,
// alerts and events (triggers raising "database or disk is full", as a full disk answers).
// One writer opens INCIDENTS incidents on targets of their own and resolves every second one,
// then adds ALERTS alert records (one per incident in turn) and marks each sent, as a delivery
// does. Meanwhile a loop ticks every 250 ms: it reads the open incidents (limit 200) and once a
// second tries to write what is owed (SettleHistory), as the engine's loop does; a tick's lag is
// how much later than its due time it began. Printed: the writes' wall time, the process CPU
// they took, per change, each fifth of the openings (its pace and the owed rows offered to the
// file meanwhile), and the loop's tick lag p50/p99/max. Then the file takes writes again and
// everything owed is written once: its time and the rows counted in the file.
//
//   bench_reserve [INCIDENTS] [ALERTS] [DIRECTORY|-] [statement|commit]
//
// "commit" has the file refuse only at the commit, as a full disk does once the rows are in the
// page cache: a refused try to write what is owed then pays for every row it offered.
// Defaults 5,000 and 20,000 (the reserve's bounds: 5,000 incidents, 20,000 alert records).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/history/reserve.hpp"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.what());
  std::exit(1);
}

template <class R>
void check(const char* what, const R& r) {
  if (!r) die(what, r.error());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void history(store::Store& st, const std::string& sql) {
  check("history", st.history().write([&](store::Tx& tx) -> base::Result<void> {
    auto r = tx.exec(sql);
    if (!r) return base::fail(r.error());
    return base::ok();
  }));
}

// The file refuses each insert and update of incidents, alerts and events: at the statement
// (triggers raising the words of a full disk), or, `atCommit`, only at the commit, as a full
// disk does once the rows are in the page cache (each row leaves a deferred reference to
// nothing, which only the commit checks), so a refused write pays for every row it offered.
void refuse(store::Store& st, bool on, bool atCommit) {
  if (atCommit) {
    if (on) {
      history(st, "CREATE TABLE gate_key (id INTEGER PRIMARY KEY)");
      history(st,
              "CREATE TABLE gate (key INTEGER REFERENCES gate_key(id) DEFERRABLE INITIALLY "
              "DEFERRED)");
    }
    for (const char* table : {"incidents", "alerts", "events"}) {
      for (const char* op : {"INSERT", "UPDATE"}) {
        const std::string name = std::string("gate_") + op + "_" + table;
        history(st, on ? "CREATE TRIGGER " + name + " AFTER " + op + " ON " + table +
                             " BEGIN INSERT INTO gate VALUES (0); END"
                       : "DROP TRIGGER " + name);
      }
    }
    return;
  }
  for (const char* table : {"incidents", "alerts", "events"}) {
    for (const char* op : {"INSERT", "UPDATE"}) {
      const std::string name = std::string("full_") + op + "_" + table;
      history(st, on ? "CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
                           " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                     : "DROP TRIGGER " + name);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int incidents = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int alerts = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::filesystem::path dir = argc > 3 && std::string(argv[3]) != "-"
                                        ? std::filesystem::path(argv[3])
                                        : std::filesystem::temp_directory_path() / "bench_reserve";
  const bool atCommit = argc > 4 && std::string(argv[4]) == "commit";
  std::filesystem::remove_all(dir);
  base::Logger log([](std::string_view) {});
  auto opened = store::Open(dir, log);
  if (!opened) die("open", opened.error());
  store::Store& st = **opened;
  refuse(st, true, atCommit);

  std::atomic<bool> done{false};
  std::vector<double> lags;
  std::thread loop([&] {
    auto due = Clock::now();
    auto settleAt = due;
    while (!done) {
      std::this_thread::sleep_until(due);
      lags.push_back(std::max(0.0, ms(Clock::now() - due)));
      store::IncidentFilter f;
      f.OpenOnly = true;
      f.Limit = 200;
      check("read", store::Incidents(st, store::Global(), f));
      if (Clock::now() >= settleAt) {
        (void)store::SettleHistory(st);
        settleAt += std::chrono::seconds(1);
      }
      due += std::chrono::milliseconds(250);
    }
  });

  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::int64_t> ids;
  const base::Time at = base::from_unix(1'800'000'000);
  // Each fifth of the openings: its wall time and the owed rows offered to the file meanwhile,
  // then one try to write what is owed at its end, timed, with the rows that try offered.
  struct Fifth {
    double seconds = 0;
    std::int64_t offered = 0;
    double tryMs = 0;
    std::int64_t tryRows = 0;
  };
  const auto tryOnce = [&](Fifth& f) {
    const std::int64_t before = store::HistoryOffered(st);
    const auto began = Clock::now();
    (void)store::SettleHistory(st);
    f.tryMs = ms(Clock::now() - began);
    f.tryRows = store::HistoryOffered(st) - before;
  };
  std::vector<Fifth> fifths;
  auto fifthAt = Clock::now();
  std::int64_t offeredAt = store::HistoryOffered(st);
  for (int i = 0; i < incidents; ++i) {
    if (i > 0 && i % std::max(incidents / 5, 1) == 0) {
      fifths.push_back({ms(Clock::now() - fifthAt) / 1000, store::HistoryOffered(st) - offeredAt});
      tryOnce(fifths.back());
      fifthAt = Clock::now();
      offeredAt = store::HistoryOffered(st);
    }
    auto inc = store::OpenIncident(st, 1'000'000 + i, at, "critical", "connect",
                                   "connection refused", "outage");
    check("open", inc);
    ids.push_back(inc->ID);
    if (i % 2 == 1) check("resolve", store::ResolveIncident(st, inc->ID, at));
  }
  fifths.push_back({ms(Clock::now() - fifthAt) / 1000, store::HistoryOffered(st) - offeredAt});
  tryOnce(fifths.back());
  const auto t1 = Clock::now();
  const double cpu1 = cpuSeconds();
  for (int i = 0; i < alerts; ++i) {
    store::Alert a;
    a.TS = at;
    a.Incident = ids.empty() ? 0 : ids[static_cast<std::size_t>(i) % ids.size()];
    a.Channel = 1 + i % 3;
    a.Kind = "open";
    auto id = store::AddAlert(st, a);
    check("alert", id);
    check("alert sent", store::UpdateAlert(st, *id, "sent", 1, ""));
  }
  const auto t2 = Clock::now();
  const double cpu2 = cpuSeconds();
  done = true;
  loop.join();

  const int changes = incidents + incidents / 2;
  std::printf("incident changes  %d in %.2f s wall, %.2f s CPU (%.1f us CPU each)\n", changes,
              ms(t1 - t0) / 1000, cpu1 - cpu0, (cpu1 - cpu0) * 1e6 / std::max(changes, 1));
  for (std::size_t k = 0; k < fifths.size(); ++k) {
    const int n = std::max(incidents / 5, 1);
    std::printf(
        "  openings %5d-%5d  %.2f s wall (%.0f a second), %lld owed rows offered; then a try "
        "%.1f ms, %lld rows\n",
        static_cast<int>(k) * n, static_cast<int>(k + 1) * n, fifths[k].seconds,
        fifths[k].seconds > 0 ? n / fifths[k].seconds : 0.0,
        static_cast<long long>(fifths[k].offered), fifths[k].tryMs,
        static_cast<long long>(fifths[k].tryRows));
  }
  std::printf("alert records     %d added and updated in %.2f s wall, %.2f s CPU (%.1f us each)\n",
              alerts, ms(t2 - t1) / 1000, cpu2 - cpu1, (cpu2 - cpu1) * 1e6 / std::max(alerts, 1));
  std::printf("in all            %.2f s CPU; dropped %lld\n", cpu2 - cpu0,
              static_cast<long long>(store::HistoryDropped(st)));
  std::printf("loop ticks        %zu: lag p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", lags.size(),
              pct(lags, 0.5), pct(lags, 0.99), pct(lags, 1.0));

  refuse(st, false, atCommit);
  const auto t3 = Clock::now();
  auto left = store::SettleHistory(st);
  check("settle", left);
  const auto t4 = Clock::now();
  auto n = st.history()
               .db()
               .query("SELECT (SELECT COUNT(*) FROM incidents), (SELECT COUNT(*) FROM alerts)")
               .one([](const store::Row& r) {
                 return std::pair{r.int64(0), r.int64(1)};
               });
  check("count", n);
  std::printf("written once      %.2f s: %lld incidents, %lld alerts in the file, %zu left\n",
              ms(t4 - t3) / 1000, static_cast<long long>(n->first),
              static_cast<long long>(n->second), *left);
  (void)st.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
