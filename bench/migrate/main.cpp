// Every schema step of the main and history files timed on a large estate, and the start-up
// that carries open incidents to split targets; the split of shared targets also as the build
// before wrote it (its first form, kept below), on the same rows.
//
// bench_migrate [TARGETS...] [--before-up-to N] [--keep DIR]
//   TARGETS       estate sizes (default 20000 100000 300000)
//   --before-up-to  run the split of the build before only up to this size (default 100000:
//                 it grows with the square of the estate)
//   --keep DIR    leave a state directory of the schema before the split (main at 35) with the
//                 first size's estate in DIR, for a service to start on
//
// The estate: 1,000 customers, a site per target, one monitor per target (the operators' on a
// third, else the site's customer's); a fifth of the targets are shared, alternately by two and
// three owners, and on some of those the operators watch two customers' sites; half the shared
// ones have an open confirmed incident told to every monitor and acknowledged by a customer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "store/frame/file.hpp"
#include "store/frame/schema.hpp"
#include "store/frame/store.hpp"

namespace fs = std::filesystem;
using namespace kestrane;
using Clock = std::chrono::steady_clock;

namespace {

// The split of shared targets as the build before (6121071) ran it, for the comparison.
constexpr const char* kSplitBefore = R"sql(
CREATE TEMP TABLE split_kept AS
SELECT t.id AS target, t.key AS base,
       (SELECT m.owner FROM monitors m WHERE m.target = t.id
         ORDER BY m.created, m.id LIMIT 1) AS owner
  FROM targets t
 WHERE EXISTS (SELECT 1 FROM monitors m WHERE m.target = t.id);

UPDATE targets
   SET key = key || '|customer:' || (SELECT k.owner FROM split_kept k WHERE k.target = targets.id)
 WHERE id IN (SELECT target FROM split_kept WHERE owner <> 0);

CREATE TEMP TABLE split_moved AS
SELECT DISTINCT m.target AS target, m.owner AS owner,
       CASE WHEN m.owner = 0 THEN k.base ELSE k.base || '|customer:' || m.owner END AS key
  FROM monitors m JOIN split_kept k ON k.target = m.target
 WHERE m.owner <> k.owner;

INSERT INTO targets (kind, key, params, owner_host, created)
SELECT t.kind, s.key, t.params, t.owner_host, CAST(strftime('%s', 'now') AS INTEGER)
  FROM split_moved s JOIN targets t ON t.id = s.target
 ORDER BY s.target, s.owner;

UPDATE monitors
   SET target = (SELECT t.id FROM split_moved s JOIN targets t ON t.key = s.key
                  WHERE s.target = monitors.target AND s.owner = monitors.owner)
 WHERE EXISTS (SELECT 1 FROM split_moved s
                WHERE s.target = monitors.target AND s.owner = monitors.owner);

CREATE TEMP TABLE split_rows AS
SELECT target FROM split_moved
UNION
SELECT t.id FROM split_moved s JOIN targets t ON t.key = s.key;

INSERT INTO checks (target, interval, timeout, enabled, next_due)
SELECT t.id, 300, 30, 0, CAST(strftime('%s', 'now') AS INTEGER) * 1000
  FROM split_moved s JOIN targets t ON t.key = s.key;

UPDATE checks
   SET interval = (SELECT COALESCE(MIN(NULLIF(m.interval, 0)), 0) FROM monitors m
                    WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0),
       timeout = (SELECT MAX(m.timeout) FROM monitors m
                   WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0),
       enabled = 1
 WHERE target IN (SELECT target FROM split_rows)
   AND EXISTS (SELECT 1 FROM monitors m
                WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0);
UPDATE checks
   SET enabled = 0
 WHERE target IN (SELECT target FROM split_rows)
   AND NOT EXISTS (SELECT 1 FROM monitors m
                    WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0);

DROP TABLE split_rows;
DROP TABLE split_moved;
DROP TABLE split_kept;
)sql";

constexpr int kCustomers = 1000;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

std::vector<store::Migration> upTo(std::string_view kind, int version) {
  std::vector<store::Migration> out;
  for (const auto& m : store::migrations(kind)) {
    if (m.version <= version) out.push_back(m);
  }
  return out;
}

std::shared_ptr<store::file> open(const fs::path& p, std::string_view kind,
                                  const std::vector<store::Migration>& steps) {
  auto f = store::openFile(p.string(), kind, steps);
  if (!f) die("open " + p.string(), f.error());
  return *f;
}

// The estate at the main file's first step: customers, sites, targets, checks and monitors.
// Target i (1-based): shared when i <= n / 5, by two owners when i is odd, three when even.
void seedMain(store::file& f, int n) {
  auto r = f.write([&](platform::sqlite::Tx& tx) -> base::Result<void> {
    for (int c = 1; c <= kCustomers; ++c) {
      if (auto e = tx.exec("INSERT INTO customers (id, kind, name, created) "
                           "VALUES (?, 'customer', ?, 1)",
                           c, "customer " + std::to_string(c));
          !e)
        return base::fail(e.error());
    }
    for (int i = 1; i <= n; ++i) {
      if (auto e = tx.exec("INSERT INTO sites (id, domain, customer, created) VALUES (?, ?, ?, 1)",
                           i, "site" + std::to_string(i) + ".test", i % kCustomers + 1);
          !e)
        return base::fail(e.error());
    }
    std::int64_t monitor = 0;
    for (int i = 1; i <= n; ++i) {
      const int customer = i % kCustomers + 1;
      const std::string url = "http://site" + std::to_string(i) + ".test/";
      if (auto e = tx.exec("INSERT INTO targets (id, kind, key, params, created) "
                           "VALUES (?, 'http', ?, ?, 1)",
                           i, "http:{\"url\":\"" + url + "\"}", "{\"url\":\"" + url + "\"}");
          !e)
        return base::fail(e.error());
      if (auto e = tx.exec("INSERT INTO checks (target, interval, timeout) VALUES (?, 60, 10)", i);
          !e)
        return base::fail(e.error());
      // The first monitor: the operators' on a third of the targets, else the site's customer.
      const int first = i % 3 == 0 ? 0 : customer;
      std::vector<std::pair<int, int>> owners{{first, i}};  // owner, site
      if (i <= n / 5) {
        owners.emplace_back(first == 0 ? customer : 0, i % 2 == 0 ? i : i % n + 1);
        if (i % 2 == 0) owners.emplace_back((customer + 7) % kCustomers + 1, i);
        // The operators also watch it for the next site's customer: a split by site customer.
        if (i % 2 == 0 && first == 0) owners.emplace_back(0, i % n + 1);
      }
      for (const auto& [owner, site] : owners) {
        ++monitor;
        if (auto e = tx.exec("INSERT INTO monitors (id, name, owner, site, target, interval, "
                             "timeout, created) VALUES (?, ?, ?, ?, ?, 60, 10, ?)",
                             monitor, "m" + std::to_string(monitor), owner, site, i, monitor);
            !e)
          return base::fail(e.error());
      }
    }
    return base::ok();
  });
  if (!r) die("seed main", r.error());
}

// Open incidents on half the shared targets, each told to its monitors and acknowledged by
// one customer; written at the history file's last step (the rows the split finds).
void seedHistory(store::file& main, store::file& history, int n) {
  auto r = main.write([&](platform::sqlite::Tx& tx) -> base::Result<void> {
    auto e = tx.exec(
        "UPDATE checks SET state = 'down', failures = 3, last_run = 1800000120, "
        "state_since = 1800000000, incident = target WHERE target <= ? AND target % 2 = 0",
        n / 5);
    if (!e) return base::fail(e.error());
    return base::ok();
  });
  if (!r) die("seed checks", r.error());
  r = history.write([&](platform::sqlite::Tx& tx) -> base::Result<void> {
    for (int i = 2; i <= n / 5; i += 2) {
      const int customer = i % kCustomers + 1;
      if (auto e = tx.exec(
              "INSERT INTO incidents (id, target, opened, confirmed, severity, summary, "
              "acked_by, acked_at, ack_note, ack_scope) VALUES (?, ?, 1800000000, 1800000060, "
              "'critical', 'down', 'someone', 1800000100, 'on it', ?)",
              i, i, "customer:[" + std::to_string(customer) + "]");
          !e)
        return base::fail(e.error());
    }
    return base::ok();
  });
  if (!r) die("seed incidents", r.error());
}

void seedAlerts(store::file& main, store::file& history, int n) {
  std::vector<std::pair<std::int64_t, std::int64_t>> told;  // monitor, incident
  auto rows =
      main.db()
          .query("SELECT id, target FROM monitors WHERE target <= ? AND target % 2 = 0", n / 5)
          .all([](const platform::sqlite::Row& r) { return std::pair(r.int64(0), r.int64(1)); });
  if (!rows) die("read monitors", rows.error());
  auto r = history.write([&](platform::sqlite::Tx& tx) -> base::Result<void> {
    for (const auto& [m, inc] : *rows) {
      if (auto e = tx.exec("INSERT INTO alerts (ts, incident, monitor, channel, kind, outcome) "
                           "VALUES (1800000060, ?, ?, ?, 'open', 'sent')",
                           inc, m, m);
          !e)
        return base::fail(e.error());
    }
    return base::ok();
  });
  if (!r) die("seed alerts", r.error());
}

// A state directory with the main file at `last` and the history file whole.
fs::path makeState(const fs::path& root, int n, int last) {
  fs::remove_all(root);
  fs::create_directories(root);
  const auto t = Clock::now();
  auto main = open(root / "kestrane.db", "kestrane", upTo("kestrane", 1));
  seedMain(*main, n);
  (void)main->close();
  main = open(root / "kestrane.db", "kestrane", upTo("kestrane", last));
  auto history = open(root / "history.db", "history", upTo("history", 100));
  seedHistory(*main, *history, n);
  seedAlerts(*main, *history, n);
  (void)main->close();
  (void)history->close();
  std::fprintf(stderr, "  (estate of %d targets made in %.1f s)\n", n, secondsSince(t));
  return root;
}

void timeSteps(const fs::path& dir, int n, int beforeUpTo) {
  const fs::path root = dir / ("n" + std::to_string(n));
  fs::create_directories(root);
  auto main = open(root / "kestrane.db", "kestrane", upTo("kestrane", 1));
  seedMain(*main, n);
  (void)main->close();
  const int last = static_cast<int>(store::migrations("kestrane").size());
  std::printf("main file, %d targets:\n", n);
  double total = 0;
  for (int v = 2; v <= last; ++v) {
    if (v == 36) {
      // The history the split's carry reads, written once the main file is at 35.
      auto m = open(root / "kestrane.db", "kestrane", upTo("kestrane", 35));
      auto h = open(root / "history.db", "history", upTo("history", 100));
      seedHistory(*m, *h, n);
      seedAlerts(*m, *h, n);
      (void)m->close();
      (void)h->close();
      fs::copy_file(root / "kestrane.db", dir / "before.db", fs::copy_options::overwrite_existing);
    }
    const auto t = Clock::now();
    auto f = open(root / "kestrane.db", "kestrane", upTo("kestrane", v));
    const double took = secondsSince(t);
    (void)f->close();
    total += took;
    std::printf("  step %2d  %8.3f s\n", v, took);
  }
  std::printf("  all      %8.3f s\n", total);

  // The start-up after the steps: the history file's steps are done, the carry runs.
  {
    const auto t = Clock::now();
    auto s = store::Open(root, store::quietLogger());
    if (!s) die("open store", s.error());
    std::printf("  start-up with the carry %8.3f s\n", secondsSince(t));
    (void)(*s)->Close();
  }

  // The split of the build before on the same rows (the main file at 35).
  if (n <= beforeUpTo) {
    auto f = open(dir / "before.db", "kestrane", upTo("kestrane", 35));
    const auto t = Clock::now();
    auto r = f->write([](platform::sqlite::Tx& tx) { return tx.script(kSplitBefore); });
    if (!r) die("split before", r.error());
    std::printf("  step 36 of the build before %8.3f s\n", secondsSince(t));
    (void)f->close();
  } else {
    std::printf("  step 36 of the build before: not run at this size\n");
  }
  fs::remove_all(root);
  fs::remove(dir / "before.db");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int beforeUpTo = 100000;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--before-up-to" && i + 1 < argc) {
      beforeUpTo = std::stoi(argv[++i]);
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      sizes.push_back(std::stoi(a));
    }
  }
  if (sizes.empty()) sizes = {20000, 100000, 300000};
  if (!keep.empty()) {
    makeState(keep, sizes.front(), 35);
    std::printf("state directory of schema 35 with %d targets in %s\n", sizes.front(),
                keep.c_str());
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench_migrate." + std::to_string(getpid()));
  for (int n : sizes) timeSteps(dir, n, beforeUpTo);
  fs::remove_all(dir);
  return 0;
}
