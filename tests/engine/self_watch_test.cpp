// The service's own checks (self and storage rows, the state directory's sizes, costs read
// once) and the reference-address watch under the test clock with a stub pinger.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "checks/self.hpp"
#include "engine/impl.hpp"
#include "engine/watch/internal.hpp"
#include "fixture.hpp"
#include "store/frame/month.hpp"
#include "store/frame/space.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

json extraOf(const json& result) {
  const json& x = result.at("extra");
  return x.is_string() ? json::parse(x.get<std::string>()) : x;
}

class Own : public EngineTest {
 protected:
  json runOne(const std::string& kind, const json& params = json::object()) {
    const auto m = monitor(kind, params);
    if (!eng) make();
    EXPECT_TRUE(core().load());
    auto [sub, cancel] = eng->Bus.Subscribe();
    core().execute(base::Context::background(), core().live(m.Target), scheduler::Run{}, now());
    json result;
    while (auto u = sub->TryPop()) {
      if (u->Kind == "result") result = json::parse(*u->Data);
    }
    cancel();
    store::ResultFilter f;
    f.Target = m.Target;
    f.From = now() - 1h;
    f.To = now() + 1h;
    auto stored = store::Results(*st, store::Global(), f, now());
    EXPECT_TRUE(stored && stored->size() == 1u);
    return result;
  }
  support::TempDir state;
};

TEST_F(Own, SelfRowCarriesTheTwentyThreeKeys) {
  cfg.state = state.path().string();
  host("web1", {"127.0.0.2"});
  make().spent("http", 5ms);
  const json r = runOne("self");
  ASSERT_TRUE(r.contains("extra")) << r.dump();
  const json x = extraOf(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : x.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "cpu_cores", "cpu_permille", "cpu_share", "db_bytes",    "fd_share",   "fds",
                "fds_max",   "files",        "fleet",     "gc_pause_ms", "goroutines", "heap_alloc",
                "heap_sys",  "kinds",        "mem_share", "mem_total",   "postponed",  "queue",
                "rss",       "skipped",      "slide_ms",  "threads",     "uptime_s"}));
  EXPECT_EQ(x["kinds"]["http"]["runs"], 1);
  EXPECT_EQ(x["fleet"]["hosts"]["total"], 1);
  EXPECT_EQ(x["fleet"]["targets"], 1);
  EXPECT_TRUE(x["fleet"]["sites"].contains("total"));
  EXPECT_GT(x["threads"].get<int>(), 0);
  // The first reading has no CPU window behind it; costs were read once and are gone.
  EXPECT_EQ(r["status"], "unknown");
  EXPECT_EQ(r["error"], "the first reading has no window behind it");
  const json again = extraOf(runOne("self", {{"cpu_warn", 0.9}}));
  EXPECT_FALSE(again["kinds"].contains("http"));
}

// Sixty of web1's own port checks every 20 s ask for three runs a second against a host
// budget of one, and a port check that reaches web1 by its address every 30 s takes its turn
// among them: each check waits about three times its period, past the self check's minute.
// The loop's dispatch is played on the test clock, every run ending as soon as it is handed
// out.
TEST_F(Own, ChecksPastAHostsBudgetTurnTheSelfCheckDegradedOncePerEpisode) {
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  for (int i = 0; i < 60; ++i) {
    monitor("tcp", {{"host", "127.0.0.2"}, {"port", 2000 + i}}, 20, "", json::object(), web1, web1);
  }
  monitor("tcp", {{"host", "127.0.0.2"}, {"port", 443}}, 30);
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  e.setStarted(now());
  scheduler::Scheduler& sched = e.sched();
  const auto drive = [&](base::Duration span) {
    for (const base::Time end = now() + span; now() < end; advance(250ms)) {
      for (const auto& r : sched.Next(now(), 64)) sched.Done(r.ID);
    }
  };
  // Only the schedule is judged here: the process's own figures depend on the machine.
  checks::SelfParams p;
  p.CPUWarn = p.CPUCrit = p.MemWarn = p.MemCrit = 1e9;
  const auto episodes = [&] {
    int n = 0;
    for (const auto& l : lines()) {
      if (l.find("checks fall behind") == std::string::npos) continue;
      ++n;
      EXPECT_NE(l.find("host=web1"), std::string::npos) << l;
      EXPECT_NE(l.find("setting=budget.per_host"), std::string::npos) << l;
    }
    return n;
  };

  // Within the budget, the ordinary jitter of the ticks trips nothing.
  sched.SetBudget(50, 50, 0.5);
  drive(90s);
  checks::Result r = e.selfCheck(p, now());
  EXPECT_EQ(r.Status, "ok") << r.Error;

  sched.SetBudget(50, 1, 0.5);
  drive(3min);
  EXPECT_GT(sched.Stats(now()).Lag, 1min) << "oldest: check " << sched.Stats(now()).LagID;
  r = e.selfCheck(p, now());
  EXPECT_EQ(r.Status, "degraded") << r.Error;
  EXPECT_TRUE(r.Error.starts_with("checks run ")) << r.Error;
  EXPECT_NE(r.Error.find(" late with "), std::string::npos) << r.Error;
  EXPECT_TRUE(r.Error.ends_with(" waiting, past 1m0s")) << r.Error;
  drive(1min);
  EXPECT_EQ(e.selfCheck(p, now()).Status, "degraded");
  EXPECT_EQ(episodes(), 1);

  // Lifted, the backlog is worked off and the self check says so; a new episode logs again.
  sched.SetBudget(50, 50, 0.5);
  drive(30s);
  r = e.selfCheck(p, now());
  EXPECT_EQ(r.Status, "ok") << r.Error;
  sched.SetBudget(50, 1, 0.5);
  drive(3min);
  EXPECT_EQ(e.selfCheck(p, now()).Status, "degraded");
  EXPECT_EQ(episodes(), 2);
}

// Over web1's budget as above, site1 on web1 has a DNS check that keeps failing, so the HTTP
// check above it is postponed at every DNS run, and the plan is rebuilt every 45 s (every check
// set back on its grid). Neither wipes the lateness: the self check stays degraded for as long
// as the site's runs wait, and turns ok once they are done.
TEST_F(Own, PostponementsAndRebuildsKeepTheSelfCheckDegradedUntilTheRunsAreDone) {
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  for (int i = 0; i < 60; ++i) {
    monitor("tcp", {{"host", "127.0.0.2"}, {"port", 2000 + i}}, 20, "", json::object(), web1, web1);
  }
  store::Site site;
  site.Domain = "site1.test";
  auto put = store::PutSite(*st, store::Global(), site, "web1", "", now());
  ASSERT_TRUE(put) << put.error().message();
  const auto onSite = [&](const std::string& kind, const json& params) {
    store::Target t;
    t.Kind = kind;
    t.Params = params.dump();
    t.Key = kind == "http" ? checks::DecodeHTTPParams(t.Params)->Key() : kind + ":" + t.Params;
    store::Monitor m;
    m.Site = put->site.ID;
    m.Interval = 20;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->Target : 0;
  };
  const std::int64_t dns = onSite("dns", {{"name", "site1.test"}});
  const std::int64_t http = onSite("http", {{"url", "http://site1.test/"}});
  // Every check has run before, so no rebuild adds a first look that would run them.
  sql("UPDATE checks SET last_run = " + std::to_string(base::to_millis(now())));

  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  ASSERT_EQ(e.live(http)->bucket, "127.0.0.2");
  e.setStarted(now());
  scheduler::Scheduler& sched = e.sched();
  sched.SetBudget(50, 1, 0.5);
  checks::SelfParams p;
  p.CPUWarn = p.CPUCrit = p.MemWarn = p.MemCrit = 1e9;

  std::set<std::int64_t> ran;
  base::Time postponed = now(), rebuilt = now(), judged = now();
  std::vector<base::Duration> lags;
  for (const base::Time end = now() + 4min; now() < end; advance(250ms)) {
    for (const auto& r : sched.Next(now(), 64)) {
      ran.insert(r.ID);
      sched.Done(r.ID);
    }
    if (now() - postponed >= 20s) {
      e.postponeAbove(*e.live(dns), "dns", now());
      postponed = now();
    }
    if (now() - rebuilt >= 45s) {
      ASSERT_TRUE(e.load());
      rebuilt = now();
    }
    if (now() - judged >= 15s) {
      judged = now();
      const scheduler::Stats stats = sched.Stats(now());
      const checks::Result r = e.selfCheck(p, now());
      if (stats.Lag < checks::kLagWarn) continue;
      lags.push_back(stats.Lag);
      EXPECT_EQ(r.Status, "degraded") << base::duration_text(stats.Lag) << ": " << r.Error;
    }
  }
  EXPECT_GT(sched.Stats(now()).Postponed, 0);
  // Late from the first minute on, and later at every look.
  ASSERT_GE(lags.size(), 10u);
  EXPECT_TRUE(std::is_sorted(lags.begin(), lags.end()));
  EXPECT_GT(lags.back(), 3min);

  // The budget lifted, the runs are done, and only then is the lateness gone.
  sched.SetBudget(50, 50, 0.5);
  for (const base::Time end = now() + 30s; now() < end; advance(250ms)) {
    for (const auto& r : sched.Next(now(), 64)) {
      ran.insert(r.ID);
      sched.Done(r.ID);
    }
  }
  EXPECT_TRUE(ran.contains(http));
  EXPECT_LT(sched.Stats(now()).Lag, 1min);
  const checks::Result r = e.selfCheck(p, now());
  EXPECT_EQ(r.Status, "ok") << r.Error;
}

// A small file system of its own on a directory, for as long as the value lives; none (ok()
// false) where this process may not mount one.
class SmallFs {
 public:
  SmallFs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
  bool ok() const { return mounted_; }
  // Writes a file until the file system refuses more.
  void fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void free() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class LostResults : public Own {
 protected:
  // The next run of the service's own process check as the scheduler hands it out, settled;
  // its result as the bus carried it.
  json selfRun(const store::Monitor& m) {
    scheduler::Scheduler& sched = core().sched();
    std::optional<scheduler::Run> run;
    // Confirmations come within seconds; a failing check's routine run backs off for minutes.
    for (const base::Time end = now() + 5min; !run && now() < end; advance(250ms)) {
      for (const auto& r : sched.Next(now(), 8)) {
        if (r.ID == m.Target) run = r;
      }
    }
    if (!run) {
      ADD_FAILURE() << "no run of the self check";
      return json{{"status", "never ran"}};
    }
    auto [sub, cancel] = eng->Bus.Subscribe();
    core().execute(base::Context::background(), core().live(m.Target), *run, now());
    sched.Done(run->ID);
    json result;
    while (auto u = sub->TryPop()) {
      if (u->Kind == "result") result = json::parse(*u->Data);
    }
    cancel();
    return result;
  }
  // Judged only on the results' writes: the process's own figures depend on the machine.
  const json calm = {{"cpu_warn", 1e9}, {"cpu_crit", 1e9}, {"mem_warn", 1e9}, {"mem_crit", 1e9}};

  // While `refuse` holds, the self check says down with the store's words and the runs lost;
  // after `allow`, the first stored run puts it back to ok.
  void lostThenFound(const std::function<void()>& refuse, const std::function<void()>& allow,
                     const std::string& cause) {
    const store::Monitor m = monitor("self", calm, 30);
    sql("UPDATE checks SET last_run = " + std::to_string(base::to_millis(now())));
    EngineImpl& e = make();
    ASSERT_TRUE(e.load());
    e.setStarted(now() - 2min);
    EXPECT_EQ(selfRun(m)["status"], "ok");

    refuse();
    EXPECT_EQ(selfRun(m)["status"], "ok");  // judged before its own write was refused
    for (int lost = 1; lost <= 3; ++lost) {
      const base::Time asked = now();
      const json r = selfRun(m);
      // The first refusal has the self check run at once, not at its next routine run.
      if (lost == 1) {
        EXPECT_LE(now() - asked, 1s);
      }
      EXPECT_EQ(r["status"], "down") << r.dump();
      const std::string error = r.value("error", "");
      EXPECT_TRUE(error.starts_with("results not stored: ")) << error;
      EXPECT_NE(error.find(cause), std::string::npos) << error;
      // The file is named: the service's own results go to host 0's file of the month.
      EXPECT_TRUE(error.ends_with("; " + std::to_string(lost) + (lost == 1 ? " run" : " runs") +
                                  " lost in results/0/" + store::monthKey(now()) + ".db"))
          << error;
      // The engine keeps what the store could not: the newest word on itself.
      const auto own = eng->OwnResult(m.Target);
      ASSERT_TRUE(own);
      EXPECT_EQ(own->Status, "down");
      EXPECT_EQ(own->Error, error);
    }
    EXPECT_EQ(e.resultWrites().lost, 4);
    EXPECT_TRUE(logged("store results"));

    allow();
    EXPECT_EQ(selfRun(m)["status"], "down");  // judged before its own write went through
    EXPECT_EQ(e.resultWrites().lost, 0);
    // Stored again: the self check says so at once, not after its back-off.
    const base::Time asked = now();
    const json back = selfRun(m);
    EXPECT_LE(now() - asked, 1s);
    EXPECT_EQ(back["status"], "ok") << back.dump();
    EXPECT_EQ(e.resultWrites().refused, 4);
  }
};

TEST_F(LostResults, AFullFileSystemTurnsTheSelfCheckDownUntilWritesSucceed) {
  // The results' month files on a file system of their own, filled up.
  SmallFs small(tmp_.path() / "state" / "results", "4m");
  if (!small.ok()) GTEST_SKIP() << "this process may not mount a file system";
  lostThenFound([&] { small.fill(); }, [&] { small.free(); }, "full");
  eng.reset();
  (void)st->closeMonths();
}

TEST_F(LostResults, AMonthFileThatRefusesRowsTurnsTheSelfCheckDownUntilWritesSucceed) {
  // The month file the self check's rows go to, with a trigger that refuses them.
  auto month = st->month(0, store::monthKey(now()), "results", true);
  ASSERT_TRUE(month && *month) << (month ? "" : month.error().message());
  const auto run = [&](const std::string& statement) {
    auto r = (*month)->write([&](store::Tx& tx) -> base::Result<void> {
      auto e = tx.exec(statement);
      if (!e) return base::fail(e.error());
      return base::ok();
    });
    ASSERT_TRUE(r) << r.error().message();
  };
  lostThenFound(
      [&] {
        run("CREATE TRIGGER full BEFORE INSERT ON results BEGIN "
            "SELECT RAISE(ABORT, 'database or disk is full'); END");
      },
      [&] { run("DROP TRIGGER full"); }, "database or disk is full");
}

// A long-lived file whose write the disk refused (the availability roll-up at a start on a full
// disk) and that has nothing of its own to write for hours: once the disk takes writes again,
// the self check's next run is up, not held down until that file next commits.
TEST_F(LostResults, AFileRefusedOnceIsAskedAgainAtTheNextRun) {
  const store::Monitor m = monitor("self", calm, 30);
  sql("UPDATE checks SET last_run = " + std::to_string(base::to_millis(now())));
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  e.setStarted(now() - 2min);
  // The roll-up file refuses writes as a full disk does (a trigger stands in for the disk),
  // and its commit at the start was refused so.
  ASSERT_TRUE(
      st->rollups().writeOne("CREATE TRIGGER full BEFORE INSERT ON meta BEGIN "
                             "SELECT RAISE(ABORT, 'database or disk is full'); END"));
  store::noteWrite(st->rollups(),
                   base::fail("store: rollups.db: commit: database or disk is full"));
  ASSERT_FALSE(base::is_zero(store::SpaceRefused(*st)));
  const json full = selfRun(m);
  EXPECT_EQ(full["status"], "down") << full.dump();
  EXPECT_NE(full.value("error", "").find(checks::kSpaceRefusedWords), std::string::npos);
  // Room again, seen by nothing of the store's (the trigger goes on a connection of its own);
  // the roll-up file has nothing of its own to write for hours.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_.path() / "state" / "rollups.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TRIGGER full", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const json back = selfRun(m);
  EXPECT_EQ(back["status"], "ok") << back.dump();
  EXPECT_TRUE(base::is_zero(store::SpaceRefused(*st)));
}

// Each month file counts its own losses: web2's file refusing rows while web1's takes theirs
// keeps the self check down, naming web2's file, until web2's file (or its next month) takes
// rows again. Runs of the two hosts alternate, so web1's writes fall between web2's refusals.
TEST_F(Own, AMonthFileThatRefusesRowsIsSeenWhileOthersTakeTheirs) {
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  const std::int64_t web2 = host("web2", {"127.0.0.3"});
  const json port = {{"host", "127.0.0.2"}, {"port", 1}};
  const auto one = monitor("tcp", port, 60, "web1 port", json::object(), web1, web1);
  const auto two = monitor("tcp", {{"host", "127.0.0.3"}, {"port", 1}}, 60, "web2 port",
                           json::object(), web2, web2);
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  e.setStarted(now() - 2min);
  checks::SelfParams calm;
  calm.CPUWarn = calm.CPUCrit = calm.MemWarn = calm.MemCrit = 1e9;
  // Judged on the writes alone: the runs the scheduler owes are handed out first, so the
  // schedule's lag says nothing.
  const auto judged = [&] {
    for (int round = 0; round < 4; ++round) {
      for (const auto& r : e.sched().Next(now(), 1000)) e.sched().Done(r.ID);
    }
    return e.selfCheck(calm, now());
  };
  const auto settleRun = [&](const store::Monitor& m, std::int64_t on) {
    checks::Result r;
    r.Target = m.Target;
    r.Host = on;
    r.TS = now();
    r.Family = 4;
    r.Status = "ok";
    r.Address = "127.0.0.2";
    scheduler::Run run;
    run.ID = m.Target;
    e.settle(e.live(m.Target), run, {r}, {}, now());
    advance(1s);
  };
  // web2's file of this month refuses rows as a damaged file would.
  const std::string month = store::monthKey(now());
  const std::string file = "results/" + std::to_string(web2) + "/" + month + ".db";
  auto f = st->month(web2, month, "results", true);
  ASSERT_TRUE(f && *f) << (f ? "" : f.error().message());
  const auto onFile = [&](const std::string& statement) {
    auto r = (*f)->write([&](store::Tx& tx) -> base::Result<void> {
      auto x = tx.exec(statement);
      if (!x) return base::fail(x.error());
      return base::ok();
    });
    ASSERT_TRUE(r) << r.error().message();
  };
  onFile(
      "CREATE TRIGGER damaged BEFORE INSERT ON results BEGIN "
      "SELECT RAISE(ABORT, 'database disk image is malformed'); END");

  EXPECT_EQ(judged().Status, "ok");
  for (int lost = 1; lost <= 3; ++lost) {
    settleRun(two, web2);
    settleRun(one, web1);  // taken: clears nothing of web2's
    const checks::Result r = judged();
    EXPECT_EQ(r.Status, "down");
    EXPECT_EQ(r.Error, "results not stored: " + e.resultWrites().cause + "; " +
                           std::to_string(lost) + (lost == 1 ? " run" : " runs") + " lost in " +
                           file);
    EXPECT_NE(r.Error.find("malformed"), std::string::npos) << r.Error;
  }
  // The file takes rows again: ok at the next self check.
  onFile("DROP TRIGGER damaged");
  settleRun(one, web1);
  EXPECT_EQ(judged().Status, "down");
  settleRun(two, web2);
  EXPECT_EQ(judged().Status, "ok");
  EXPECT_EQ(e.resultWrites().refused, 3);

  // Refused again, then the next month begins: that month's file takes web2's rows, and
  // nothing writes to the damaged one any more.
  onFile(
      "CREATE TRIGGER damaged BEFORE INSERT ON results BEGIN "
      "SELECT RAISE(ABORT, 'database disk image is malformed'); END");
  settleRun(two, web2);
  EXPECT_EQ(judged().Status, "down");
  set_now(base::from_unix(1'702'000'000));  // a month and more later
  ASSERT_NE(store::monthKey(now()), month);
  settleRun(two, web2);
  EXPECT_EQ(judged().Status, "ok");

  // A file of a host that left the plan loses nothing more.
  set_now(base::from_unix(1'700'000'050));
  settleRun(two, web2);
  ASSERT_EQ(judged().Status, "down");
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), two.ID, false, now()));
  ASSERT_TRUE(e.load());
  EXPECT_EQ(judged().Status, "ok");
  f->reset();
  eng.reset();
  (void)st->closeMonths();
}

TEST(SelfWindow, CPUOrAMinuteSinceStart) {
  const base::Time t0 = base::from_unix(1'700'000'000);
  EXPECT_FALSE(selfWindow(0, t0, t0 + 30s));
  EXPECT_FALSE(selfWindow(0, t0, t0 + 60s));
  EXPECT_TRUE(selfWindow(0, t0, t0 + 61s));
  EXPECT_FALSE(selfWindow(0, base::Time{}, t0));
  EXPECT_TRUE(selfWindow(3, base::Time{}, t0));
}

TEST_F(Own, StorageRowAndItsFailures) {
  cfg.state = state.path().string();
  const json ok = runOne("storage");
  EXPECT_NE(ok["status"], "unknown") << ok.dump();
  EXPECT_EQ(extraOf(ok)["dir"], cfg.state);
  EXPECT_FALSE(fs::exists(state.path() / ".write-probe"));

  cfg.state = (state.path() / "missing").string();
  const json gone = runOne("storage");
  EXPECT_EQ(gone["status"], "down");
  EXPECT_EQ(gone["error_class"], "protocol");
  EXPECT_TRUE(gone["error"].get<std::string>().starts_with("statfs: ")) << gone.dump();
}

TEST_F(Own, StorageRowOfAReadOnlyStateDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a directory of mode 0555";
  const fs::path locked = state.path() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  cfg.state = locked.string();
  const json ro = runOne("storage");
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(ro["status"], "down");
  EXPECT_EQ(ro["error_class"], "protocol");
  EXPECT_TRUE(ro["error"].get<std::string>().starts_with("write: ")) << ro.dump();
}

TEST(StoreFiles, CompanionsAndHostDirectoriesAddUp) {
  support::TempDir d;
  auto put = [&](const std::string& rel, std::size_t n) {
    fs::create_directories((d.path() / rel).parent_path());
    std::ofstream(d.path() / rel) << std::string(n, 'x');
  };
  put("kestrane.db", 100);
  put("kestrane.db-wal", 20);
  put("kestrane.db-shm", 3);
  put("results/1/2026-01.db", 40);
  put("results/1/2026-02.db", 83);
  put("-wal", 1);
  const auto files = state_file_sizes(d.path().string());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Name, "kestrane.db");
  EXPECT_EQ(files[0].Bytes, 123);
  EXPECT_EQ(files[1].Name, "results");  // equal sizes: byte order of the names
  EXPECT_EQ(files[1].Bytes, 123);
  EXPECT_EQ(files[2].Name, "");
  EXPECT_TRUE(state_file_sizes("").empty());
  EXPECT_TRUE(state_file_sizes((d.path() / "nowhere").string()).empty());
}

// ---- the reference-address watch ----

class Watch : public EngineTest {
 protected:
  void TearDown() override {
    ctx.cancel();
    EngineTest::TearDown();
  }

  // An engine whose pinger answers from `answers` (per sweep call, in order; missing means no
  // answer) and records whom it asked.
  EngineImpl& withReferences(std::vector<std::string> refs) {
    cfg.reference = std::move(refs);
    EngineImpl& e = make();
    e.Reach = [this](const base::Context&, const std::string& ref) {
      std::lock_guard lock(mu);
      asked.push_back(ref);
      if (answers.empty()) return false;
      const bool a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    return e;
  }
  // A tick at `at` that starts a sweep, and its end.
  void sweep(EngineImpl& e, base::Time at) {
    const auto before = e.sweeps();
    set_now(at);
    e.watchSight(ctx, at);
    ASSERT_TRUE(eventually([&] { return e.sweeps() > before; }));
  }
  std::vector<json> events(Subscription& sub) {
    std::vector<json> out;
    while (auto u = sub.TryPop()) {
      if (u->Kind == "event") out.push_back(json::parse(*u->Data));
    }
    return out;
  }
  std::size_t askedCount() {
    std::lock_guard lock(mu);
    return asked.size();
  }

  base::Context ctx = base::Context::background().with_cancel();
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<bool> answers;
  const base::Time t0 = base::from_unix(1'700'000'100);
};

TEST_F(Watch, NoReferencesNeverSweeps) {
  EngineImpl& e = withReferences({});
  for (int i = 0; i < 5; ++i) e.watchSight(ctx, t0 + i * 30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.sweeps(), 0);
  EXPECT_EQ(askedCount(), 0u);
  EXPECT_FALSE(e.Blind().on);
}

TEST_F(Watch, SweepsStartAtMostEveryTwentySeconds) {
  EngineImpl& e = withReferences({"192.0.2.1"});
  answers = {true, true};
  sweep(e, t0);  // the first tick sweeps at once
  e.watchSight(ctx, t0 + 19'900ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.sweeps(), 1);
  sweep(e, t0 + 20s);
  EXPECT_EQ(e.sweeps(), 2);
  EXPECT_EQ(askedCount(), 2u);
}

TEST_F(Watch, OneMissThenAnAnswerIsSilent) {
  EngineImpl& e = withReferences({"192.0.2.1", "192.0.2.2"});
  auto [sub, cancel] = e.Bus.Subscribe();
  answers = {false, false, true};
  sweep(e, t0);
  sweep(e, t0 + 20s);  // the first reference answers: the second is not asked
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.1"}));
  EXPECT_FALSE(e.Blind().on);
  EXPECT_TRUE(events(*sub).empty());
  EXPECT_FALSE(logged("monitoring blind"));
  // Misses were reset: a single miss afterwards does not make it blind.
  sweep(e, t0 + 40s);
  EXPECT_FALSE(e.Blind().on);
  cancel();
}

TEST_F(Watch, TwoMissesMakeItBlindOnce) {
  EngineImpl& e = withReferences({"192.0.2.1", "192.0.2.2"});
  auto [sub, cancel] = e.Bus.Subscribe();
  sweep(e, t0);
  EXPECT_FALSE(e.Blind().on);
  sweep(e, t0 + 20s);
  const Sight s = e.Blind();
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.since, t0 + 20s);
  EXPECT_EQ(s.reason, "no reference address answered: 192.0.2.1, 192.0.2.2");
  auto evs = events(*sub);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "monitoring.blind");
  EXPECT_EQ(evs[0]["severity"], "critical");
  EXPECT_EQ(evs[0]["summary"],
            "monitoring blind \u2014 no reference address answered: 192.0.2.1, 192.0.2.2; no "
            "alert leaves and no incident opens until it can see again");
  EXPECT_TRUE(logged("monitoring blind"));
  sweep(e, t0 + 40s);  // a third miss writes nothing more
  EXPECT_TRUE(events(*sub).empty());
  EXPECT_TRUE(e.Blind().on);
  cancel();
}

TEST_F(Watch, SightedAfterTwoMinutesFortyRechecksWhatLookedWrong) {
  host("web1", {"127.0.0.2"});
  const auto never_ran = monitor("port", {{"host", "127.0.0.2"}, {"port", 1}});
  EngineImpl& e = withReferences({"192.0.2.1"});
  ASSERT_TRUE(e.load());
  // Drain the first looks, so only the confirmation runs are left to hand out.
  for (const auto& r : e.sched().Next(t0 + 1h, 100)) e.sched().Done(r.ID);
  auto [sub, cancel] = e.Bus.Subscribe();
  answers = {false, false, true};
  sweep(e, t0);
  sweep(e, t0 + 20s);
  ASSERT_TRUE(e.Blind().on);
  (void)events(*sub);
  sweep(e, t0 + 180s);
  EXPECT_FALSE(e.Blind().on);
  EXPECT_EQ(e.Blind().since, t0 + 20s);  // kept for the record
  auto evs = events(*sub);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "monitoring.sighted");
  EXPECT_EQ(evs[0]["severity"], "warning");
  EXPECT_EQ(evs[0]["summary"],
            "monitoring can see again after 2m40s \u2014 everything that looked wrong is being "
            "checked again");
  EXPECT_TRUE(logged("blind_for=2m40s"));
  EXPECT_TRUE(logged("confirmation round after blindness"));
  bool rechecked = false;
  for (const auto& r : e.sched().Next(t0 + 180s, 10)) {
    if (r.Reason != "sighted again") continue;
    rechecked = true;
    EXPECT_EQ(r.ID, never_ran.Target);
    EXPECT_EQ(r.Priority, -1);
  }
  EXPECT_TRUE(rechecked);
  cancel();
}

TEST_F(Watch, ASweepCutByShutdownIsNotCounted) {
  EngineImpl& e = withReferences({"192.0.2.1"});
  sweep(e, t0);  // one miss
  std::atomic<bool> pinging{false};
  e.Reach = [&](const base::Context& c, const std::string&) {
    pinging = true;
    c.sleep_for(10s);  // a ping that only shutdown ends
    return false;
  };
  auto [sub, cancel] = e.Bus.Subscribe();
  set_now(t0 + 20s);
  e.watchSight(ctx, t0 + 20s);
  ASSERT_TRUE(eventually([&] { return pinging.load(); }));
  ctx.cancel();
  ASSERT_TRUE(eventually([&] { return e.sweeps() == 2; }));
  EXPECT_FALSE(e.Blind().on);
  EXPECT_TRUE(events(*sub).empty());
  cancel();
}

TEST_F(Watch, TheDefaultPingerReachesALoopbackReference) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an ICMP socket";
  cfg.reference = {"127.0.0.2"};
  EngineImpl& e = make();
  const auto s = e.reachAny(ctx, {"127.0.0.2"});
  EXPECT_EQ(s.reached, "127.0.0.2");
  EXPECT_TRUE(s.missed.empty());
  EXPECT_FALSE(s.stopped);
}

}  // namespace
}  // namespace kestrane::engine
