// The built service on a seeded state directory: the engine starts with the seeded checks,
// their first looks land in the results month file, and SIGTERM during a run against a slow
// peer ends the service cleanly without storing that run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "fixture.hpp"
#include "peers/nginx.hpp"
#include "peers/tcp_server.hpp"
#include "store/results/results.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string kestrane() {
  const char* env = std::getenv("KESTRANE_BIN");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(KESTRANE_BINARY);
}

// Runs a program to its end and gives its exit status (-1 when it did not exit normally).
int run_to_end(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

class Service : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void seed(const json& spec) {
    std::ofstream(path("spec.json")) << spec.dump();
    ASSERT_EQ(run_to_end({SEED_BINARY, path("db"), path("spec.json")}), 0);
  }

  // Starts the service, `config` added to its configuration. With a `prelude` (shell commands)
  // it runs in a network of its own, a user and network namespace holding loopback alone,
  // where the prelude ran first: nothing it sends can leave the machine.
  void start(const std::string& config = "", const std::string& prelude = "") {
    // Port 0: the service binds a port of its own and logs it; these tests never call it.
    std::ofstream(path("kestrane.yaml"))
        << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key") << "\n"
        << config;
    const std::string bin = kestrane(), cfg = path("kestrane.yaml"), db = path("db"),
                      log = path("serve.log");
    const std::string script = "ip link set lo up && " + prelude + " && exec " + bin +
                               " serve -config " + cfg + " -state " + db;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::close(fd);
      if (!prelude.empty()) {
        ::execlp("unshare", "unshare", "-rn", "sh", "-c", script.c_str(), nullptr);
        ::_exit(127);
      }
      ::execl(bin.c_str(), bin.c_str(), "serve", "-config", cfg.c_str(), "-state", db.c_str(),
              nullptr);
      ::_exit(127);
    }
  }
  std::string logged() const {
    std::ifstream in(path("serve.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The time of the first record holding text, as the service wrote it.
  std::optional<base::Time> logged_at(const std::string& text) const {
    const std::string all = logged();
    const auto at = all.find(text);
    if (at == std::string::npos) return std::nullopt;
    const auto line = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
    if (all.compare(line, 5, "time=") != 0) return std::nullopt;
    const auto end = all.find(' ', line);
    return base::parse_rfc3339(std::string_view(all).substr(line + 5, end - line - 5));
  }
  // How many targets have a result in the month files now, read while the service writes.
  int targets_with_results() const {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fs::path(path("db")) / "results", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".db") continue;
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(it->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(DISTINCT target) FROM results", -1, &q, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW) {
          n += sqlite3_column_int(q, 0);
        }
        sqlite3_finalize(q);
      }
      sqlite3_close(db);
    }
    return n;
  }
  bool wait_for(const std::string& text, base::Duration limit = 90s) {
    return testing::EngineTest::eventually([&] { return logged().find(text) != std::string::npos; },
                                           limit);
  }
  int stop() {
    ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  // The results stored for a target, read after the service has stopped.
  std::vector<checks::Result> results(std::int64_t target) {
    auto st = support::open_store(path("db"));
    EXPECT_TRUE(st);
    store::ResultFilter f;
    f.Target = target;
    f.From = base::now() - 1h;
    f.To = base::now() + 1h;
    auto rows = store::Results(**st, store::Global(), f, base::now());
    EXPECT_TRUE(rows);
    (void)(*st)->Close();
    return rows ? *rows : std::vector<checks::Result>{};
  }

  support::TempDir tmp_{"engine-serve"};
  fs::path dir_ = tmp_.path();
  pid_t pid_ = -1;
};

TEST_F(Service, SeededChecksGetTheirFirstLookAfterTwoSeconds) {
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  nginx.start("server {\n listen 127.0.0.2:" + std::to_string(port) +
              ";\n location / { return 200 'ok'; }\n}\n");
  const std::string base = "http://127.0.0.2:" + std::to_string(port);
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
  for (const char* p : {"/a", "/b", "/c"}) {
    spec["monitors"].push_back({{"name", std::string("page ") + p},
                                {"kind", "http"},
                                {"params", {{"url", base + p}}},
                                {"interval", 300}});
  }
  seed(spec);
  const base::Time started = base::now();
  start();
  // Three seeded checks, and the service's own two when the core checks came first.
  ASSERT_TRUE(wait_for("msg=\"engine started\" targets=")) << logged();
  // The first looks are timed from the engine's start, not from the fork: a loaded machine
  // may take seconds to bring the service up.
  const auto engine_started = logged_at("msg=\"engine started\"");
  ASSERT_TRUE(engine_started) << logged();
  std::this_thread::sleep_for(4s);
  // A slow first run is waited for rather than missed.
  EXPECT_TRUE(testing::EngineTest::eventually([&] { return targets_with_results() >= 3; }, 60s))
      << logged();
  EXPECT_EQ(stop(), 0) << logged();
  for (std::int64_t target = 1; target <= 3; ++target) {
    auto rows = results(target);
    // The core-check pass at start asks for a rebuild, and a rebuild gives a check that has
    // not run yet another first look: one or two runs, the first after two seconds.
    ASSERT_GE(rows.size(), 1u) << "target " << target;
    ASSERT_LE(rows.size(), 2u) << "target " << target;
    EXPECT_EQ(rows[0].Status, "ok");
    // Routine runs of a 300 s interval shared by three checks sit on a grid of 100 s hung on
    // the epoch; when one of those slots falls in the first seconds it runs before the first
    // look would, which is as planned.
    const bool on_grid =
        rows[0].TS.time_since_epoch() % std::chrono::duration_cast<base::Duration>(100s) <
        std::chrono::duration_cast<base::Duration>(1s);
    if (!on_grid) {
      EXPECT_GE(rows[0].TS, started + 1500ms) << "target " << target;
    }
    EXPECT_LE(rows[0].TS, *engine_started + 4s);
  }
}

TEST_F(Service, SigtermDuringASlowRunExitsCleanlyAndStoresNothing) {
  std::atomic<bool> asked{false};
  peers::TcpServer peer("127.0.0.2", [&](int fd, std::stop_token stop) {
    peers::TcpServer::read_until(fd, "\r\n\r\n");
    asked = true;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    peers::TcpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
  spec["monitors"] = {
      {{"kind", "http"},
       {"params", {{"url", "http://127.0.0.2:" + std::to_string(peer.port()) + "/"}}},
       {"interval", 300}}};
  seed(spec);
  start();
  // One seeded check, and the service's own two when the core checks came first.
  ASSERT_TRUE(wait_for("msg=\"engine started\" targets=")) << logged();
  ASSERT_TRUE(testing::EngineTest::eventually([&] { return asked.load(); }));
  EXPECT_EQ(stop(), 0) << logged();
  EXPECT_TRUE(results(1).empty());
}

// ---- the service's own checks and the HTTP baseline under serve ----

TEST_F(Service, SelfAndStorageRowsAndTheBaselineRoundTrip) {
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  nginx.start("server {\n listen 127.0.0.2:" + std::to_string(port) +
              ";\n location / { return 200 'ok'; }\n}\n");
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
  spec["monitors"] = {{{"kind", "self"}, {"params", json::object()}, {"interval", 300}},
                      {{"kind", "storage"}, {"params", json::object()}, {"interval", 300}},
                      {{"kind", "http"},
                       {"params", {{"url", "http://127.0.0.2:" + std::to_string(port) + "/"}}},
                       {"interval", 300}}};
  seed(spec);
  start();
  ASSERT_TRUE(wait_for("msg=\"engine started\" targets=")) << logged();
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(testing::EngineTest::eventually([&] { return targets_with_results() >= 3; }, 60s))
      << logged();
  EXPECT_EQ(stop(), 0) << logged();
  // The start-up's core checks share the self and storage targets (the self one every 30 s)
  // and ask for a rebuild, which may give each check that has not run yet a second first look.
  auto self = results(1);
  ASSERT_GE(self.size(), 1u);
  EXPECT_EQ(json::parse(self[0].Extra).size(), 23u) << self[0].Extra;
  auto storage = results(2);
  ASSERT_GE(storage.size(), 1u);
  EXPECT_EQ(json::parse(storage[0].Extra)["dir"], path("db"));
  auto http = results(3);
  ASSERT_GE(http.size(), 1u);
  EXPECT_EQ(http[0].Status, "ok");
  // The echo burst needs an ICMP socket; as root (CI) one is always there.
  if (::geteuid() == 0) {
    EXPECT_GT(http[0].RTT.count(), 0);
  }
}

// The rows of one column of a query on a database the service writes ("" when unreadable).
std::vector<std::string> column(const std::string& file, const char* sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK) {
      while (sqlite3_step(q) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
      }
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return out;
}

TEST_F(Service, FirstDNSRunWritesTheDomainSnapshots) {
  if (run_to_end({"/usr/bin/unshare", "-rn", "true"}) != 0) {
    GTEST_SKIP() << "no user and network namespaces here";
  }
  // A name server for a.test on 127.0.0.5:53 inside the service's own network; the walk from
  // the real root finds no route there and fails at once, so the resolver's answer is taken.
  std::ofstream(path("a.test.zone")) << R"($TTL 3600
a.test. IN SOA ns1.a.test. host.a.test. 1 3600 600 86400 3600
a.test. IN NS ns1.a.test.
ns1.a.test. IN A 127.0.0.5
a.test. IN A 127.0.0.2
a.test. IN MX 10 mail.a.test.
mail.a.test. IN A 127.0.0.2
)";
  const std::string d = dir_.string();
  std::ofstream(path("nsd.conf")) << "server:\n  ip-address: 127.0.0.5@53\n  do-ip6: no\n"
                                  << "  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << d
                                  << "\"\n  pidfile: \"" << d << "/nsd.pid\"\n  database: \"\"\n"
                                  << "  xfrdfile: \"" << d << "/xfrd.state\"\n  zonelistfile: \""
                                  << d << "/zones.list\"\n  xfrdir: \"" << d << "\"\n"
                                  << "  logfile: \"" << d << "/nsd.log\"\n  server-count: 1\n"
                                  << "remote-control:\n  control-enable: no\n"
                                  << "zone:\n  name: \"a.test\"\n  zonefile: \"a.test.zone\"\n";
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2", "127.0.0.5"}}}};
  spec["monitors"] = {{{"kind", "dns"}, {"params", {{"name", "a.test"}}}, {"interval", 300}}};
  seed(spec);
  start("resolvers: [127.0.0.5]\n", "nsd -c " + path("nsd.conf") + " && sleep 0.5");
  const std::string history = path("db") + "/history.db";
  const char* sql = "SELECT kind FROM snapshots ORDER BY kind";
  const bool written =
      testing::EngineTest::eventually([&] { return column(history, sql).size() >= 2; }, 60s);
  EXPECT_EQ(stop(), 0) << logged();
  // The name server runs on in the namespace until it is told to stop.
  std::ifstream pidfile(path("nsd.pid"));
  if (pid_t nsd = 0; pidfile >> nsd && nsd > 0) ::kill(nsd, SIGTERM);
  ASSERT_TRUE(written) << logged();
  EXPECT_EQ(column(history, sql), (std::vector<std::string>{"dns", "dns.views"}));
}

// ---- the availability roll-up at start ----

TEST_F(Service, EachStartRollsUpFourteenMissingDays) {
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
  seed(spec);
  // A results file of last month, as if a month of results had been kept: every day of it is
  // missing from the roll-up.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(base::now())};
  const auto last = std::chrono::year_month{today.year(), today.month()} - std::chrono::months{1};
  {
    auto st = support::open_store(path("db"));
    ASSERT_TRUE(st);
    checks::Result r;
    r.Target = 1;
    r.TS = std::chrono::sys_days{last / 1} + 1h;
    r.Status = "ok";
    ASSERT_TRUE(store::AddResults(**st, std::vector<checks::Result>{r}));
    (void)(*st)->Close();
  }
  auto rolled = [&] {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(path("db/rollups.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM rolled", -1, &q, nullptr) == SQLITE_OK &&
          sqlite3_step(q) == SQLITE_ROW) {
        n = sqlite3_column_int(q, 0);
      }
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return n;
  };
  for (int start_no = 1; start_no <= 2; ++start_no) {
    fs::remove(path("serve.log"));  // the lines of the start before are not this start's
    start();
    ASSERT_TRUE(wait_for("msg=\"engine started\" targets=")) << logged();
    EXPECT_TRUE(testing::EngineTest::eventually(
        [&] {
          const std::string all = logged();
          std::size_t n = 0;
          for (auto at = all.find("availability rolled up"); at != std::string::npos;
               at = all.find("availability rolled up", at + 1)) {
            ++n;
          }
          return n == 14;
        },
        60s))
        << logged();
    EXPECT_EQ(stop(), 0) << logged();
    EXPECT_EQ(rolled(), 14 * start_no);
  }
}

}  // namespace
}  // namespace kestrane::engine
