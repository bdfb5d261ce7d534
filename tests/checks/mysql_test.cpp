// The MySQL check against a real MariaDB server on 127.0.0.2 started by the test, and against
// small in-test peers that refuse or stall.
#include "checks/mysql.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "checks/probe_codec.hpp"
#include "peers/mariadb.hpp"
#include "peers/tcp_server.hpp"
#include "platform/crypto/crypto.hpp"
#include "secrets/key.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Options opts() {
  Options o;
  o.Own = {*IP::parse("127.0.0.1"), *IP::parse("::1")};
  o.Allow = [](const IP& ip) { return ip == *IP::parse("127.0.0.2"); };
  o.Timeout = 10s;
  return o;
}

Result run_one(MySQLParams p, Options o = opts()) {
  auto out = MySQL(base::Context::background(), std::move(o), std::move(p), base::now());
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Result{} : out[0];
}

secrets::Key key_of(char fill) { return *secrets::New(std::string(32, fill)); }

std::string sealed(const secrets::Key& k, std::string_view password) {
  return platform::base64_std(*k.Seal(password));
}

SealedOpener opener(const secrets::Key& k) {
  return [k](std::string_view text) -> base::Result<std::string> {
    auto raw = platform::base64_std_decode(text);
    if (!raw) return base::fail("illegal base64 data");
    return k.Open(*raw);
  };
}

class MySQLServer : public ::testing::Test {
 protected:
  static inline peers::SuitePeer peer;

  static void SetUpTestSuite() {
    peer.start("127.0.0.2",
               "CREATE USER 'monitor'@'%' IDENTIFIED BY 's3cret pass';"
               "CREATE DATABASE app; CREATE TABLE app.t (x INT); CREATE TABLE app.hidden (x INT);"
               "CREATE TABLE app.two (x INT); INSERT INTO app.two VALUES (1), (2);"
               "GRANT SELECT ON app.t TO 'monitor'@'%'; GRANT SELECT ON app.two TO 'monitor'@'%';");
  }
  static void TearDownTestSuite() { peer.stop(); }
  void SetUp() override { ASSERT_TRUE(peer.failure.empty()) << peer.failure; }

  MySQLParams params() {
    return MySQLParams{
        .Host = "127.0.0.2", .Port = peer.db->port(), .User = "monitor", .Password = "s3cret pass"};
  }
};

TEST_F(MySQLServer, LoginAndQueryOutcomes) {
  struct Case {
    std::string name, query, database, password;
    std::string status, cls, error_prefix, extra;
  };
  std::vector<Case> cases = {
      {"default query", "", "", "s3cret pass", "ok", "", "", R"({"query":"SELECT 1","rows":1})"},
      {"rows counted", "SELECT x FROM app.two", "", "s3cret pass", "ok", "", "",
       R"({"query":"SELECT x FROM app.two","rows":2})"},
      {"no rows is fine", "SELECT x FROM t", "app", "s3cret pass", "ok", "", "",
       R"({"query":"SELECT x FROM t","rows":0})"},
      {"wrong password", "", "", "wrong", "down", "protocol", "Access denied", ""},
      {"table not granted", "SELECT x FROM app.hidden", "", "s3cret pass", "down", "content",
       "query: ", ""},
      {"bad query", "SELEKT", "", "s3cret pass", "down", "content", "query: ", ""},
      {"database not granted", "", "mysql", "s3cret pass", "down", "protocol", "Access denied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MySQLParams p = params();
    p.Query = c.query;
    p.Database = c.database;
    p.Password = c.password;
    Result r = run_one(p);
    EXPECT_EQ(r.Status, c.status) << r.Error;
    EXPECT_EQ(r.ErrorClass, c.cls);
    EXPECT_TRUE(r.Error.starts_with(c.error_prefix)) << r.Error;
    EXPECT_EQ(r.Extra, c.extra);
    EXPECT_EQ(r.Family, 4);
    EXPECT_EQ(r.Address, "127.0.0.2");
    EXPECT_GT(r.Total.count(), 0);
    if (c.status == "ok") {
      EXPECT_GT(r.Connect.count(), 0);
      EXPECT_GE(r.Total, r.Connect);
    }
    // The password never reaches the result.
    EXPECT_EQ(r.Error.find(c.password), std::string::npos);
  }
}

TEST_F(MySQLServer, SlowLoginIsDegradedAndSealedPasswordOpens) {
  Options o = opts();
  o.Slow = 1ns;
  Result slow = run_one(params(), o);
  EXPECT_EQ(slow.Status, "degraded");
  EXPECT_TRUE(slow.Error.starts_with("slow: ")) << slow.Error;

  secrets::Key k = key_of('k');
  MySQLParams p = params();
  p.Password.clear();
  p.PasswordSealed = sealed(k, "s3cret pass");
  auto out = MySQLSealed(base::Context::background(), opts(), p, base::now(), opener(k));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Status, "ok") << out[0].Error;
}

// The run's deadline holds for the whole conversation, past the point where the server first
// answers: a query that runs on ends at the deadline as a time-out, and the connection is cut.
TEST_F(MySQLServer, LongQueryEndsAtTheDeadline) {
  Options o = opts();
  o.Timeout = 3s;
  // One query that answers late, one whose rows come slowly (the deadline falls while they
  // are read).
  for (const std::string query : {"SELECT SLEEP(10)", "SELECT x, SLEEP(2) FROM app.two"}) {
    SCOPED_TRACE(query);
    MySQLParams p = params();
    p.Query = query;
    auto start = std::chrono::steady_clock::now();
    Result r = run_one(p, o);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.Status, "down");
    EXPECT_EQ(r.ErrorClass, "timeout") << r.Error;
    EXPECT_EQ(r.Error, "query: no answer in time");
    EXPECT_GT(r.Connect.count(), 0);
    EXPECT_LT(took, 4500ms);
  }
  // The server is still there for the next run.
  EXPECT_EQ(run_one(params()).Status, "ok");
}

// A peer that cannot start says why: the suite's tests fail with the install's own words.
TEST(MariaDBPeer, FailedInstallKeepsItsLog) {
  peers::SuitePeer broken;
  // ls refuses the installer's options and says so on its error output, as a failing
  // installer would.
  broken.start("127.0.0.2", "", "/bin/ls");
  EXPECT_FALSE(broken.db);
  EXPECT_TRUE(
      broken.failure.starts_with("the MariaDB peer did not start: mariadb-install-db failed:\n"))
      << broken.failure;
  EXPECT_NE(broken.failure.find("unrecognized option"), std::string::npos) << broken.failure;
}

TEST(MySQLCheck, SealedPasswordThatDoesNotOpenMakesNoConnection) {
  std::atomic<int> accepted{0};
  peers::TcpServer peer("127.0.0.2", [&](int, std::stop_token) { ++accepted; });
  MySQLParams p{.Host = "127.0.0.2",
                .Port = peer.port(),
                .User = "monitor",
                .PasswordSealed = sealed(key_of('a'), "pw")};
  auto now = base::now();
  for (const auto& [name, open, want] :
       std::vector<std::tuple<std::string, SealedOpener, std::string>>{
           {"other key", opener(key_of('b')), "cannot open the sealed password: "},
           {"no key", SealedOpener{}, "cannot open the sealed password: no secret key"}}) {
    SCOPED_TRACE(name);
    auto out = MySQLSealed(base::Context::background(), opts(), p, now, open);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Status, "unknown");
    EXPECT_EQ(out[0].ErrorClass, "protocol");
    EXPECT_TRUE(out[0].Error.starts_with(want)) << out[0].Error;
    EXPECT_EQ(out[0].TS, now);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted.load(), 0);
}

TEST(MySQLCheck, UnreachableStalledAndRefusedPeers) {
  peers::TcpServer stalled(
      "127.0.0.2", [](int, std::stop_token stop) { peers::TcpServer::wait_until_stopped(stop); });
  const peers::ClosedPort nothing("127.0.0.2");
  const int closed_port = nothing.port();
  Options quick = opts();
  quick.Timeout = 1500ms;
  struct Case {
    std::string name, host;
    int port;
    std::string status, cls;
  };
  for (const Case& c : std::vector<Case>{
           {"refused", "127.0.0.2", closed_port, "down", "connect"},
           {"silent server", "127.0.0.2", stalled.port(), "down", "timeout"},
           {"guarded address", "127.0.0.3", closed_port, "down", "ssrf"},
           {"own address", "127.0.0.1", closed_port, "down", "ssrf"},
       }) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Result r = run_one(MySQLParams{.Host = c.host, .Port = c.port, .User = "monitor"}, quick);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ErrorClass, c.cls) << r.Error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A peer that keeps the connection alive by sending its greeting one byte a second: every byte
// restarts the driver's read time-out, but not the run's deadline.
TEST(MySQLCheck, TricklingGreetingEndsAtTheDeadline) {
  static const char raw[] =
      "\x0a"
      "5.5.5-10.11.0-MariaDB\0"
      "\x01\0\0\0"
      "abcdefgh\0"
      "\xfe\xf7\x21\x02\0\xff\x81\x15\0\0\0\0\0\0\x0f\0\0\0"
      "ijklmnopqrst\0"
      "mysql_native_password\0";
  std::string greeting(raw, sizeof raw - 1);
  std::string packet = std::string{static_cast<char>(greeting.size()), 0, 0, 0} + greeting;
  peers::TcpServer trickle("127.0.0.2", [&](int fd, std::stop_token stop) {
    for (char c : packet) {
      if (!peers::TcpServer::send_all(fd, std::string(1, c))) return;
      for (int i = 0; i < 100 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      if (stop.stop_requested()) return;
    }
    peers::TcpServer::wait_until_stopped(stop);
  });
  Options o = opts();
  o.Timeout = 3s;
  auto start = std::chrono::steady_clock::now();
  Result r =
      run_one(MySQLParams{.Host = "127.0.0.2", .Port = trickle.port(), .User = "monitor"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Status, "down");
  EXPECT_EQ(r.ErrorClass, "timeout") << r.Error;
  EXPECT_LT(took, 4500ms);
  EXPECT_GT(took, 2500ms);
}

TEST(MySQLCheck, ClassOfFailures) {
  // Plain literals in the table: a table of errors holding strings made GCC 12 at -O3 warn
  // that their strings may be destroyed uninitialised.
  struct Case {
    unsigned number;
    const char* text;
    bool timedOut;
    std::string_view cls;
  };
  const Case cases[] = {
      {1045, "Access denied for user 'x'@'y' (using password: YES)", false, "protocol"},
      {1044, "Access denied for user 'x'@'%' to database 'd'", false, "protocol"},
      {1040, "Too many connections", false, "protocol"},
      {2003, "Can't connect to server on '192.0.2.1' (111)", false, "connect"},
      {2013,
       "Lost connection to server at 'handshake: reading initial communication "
       "packet', system error: 110",
       true, "timeout"},
      {2005, "Unknown server host 'x' (-2)", false, "dns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysqlClass(MySQLError{c.number, c.text, c.timedOut}), c.cls) << c.text;
  }
}

TEST(MySQLCheck, KeyLeavesThePasswordOut) {
  MySQLParams a{
      .Host = "db.example", .User = "monitor", .PasswordSealed = "AAAA", .Password = "clear"};
  MySQLParams b = a;
  b.PasswordSealed = "BBBB";
  b.Password = "other";
  EXPECT_EQ(a.Key(), b.Key());
  EXPECT_EQ(a.Key(), R"(mysql:{"host":"db.example","user":"monitor"})");
  EXPECT_EQ(MySQLParams{}.port(), 3306);
  EXPECT_EQ(MySQLParams{}.query(), "SELECT 1");

  auto decoded = DecodeMySQLParams(R"({"host":"h","user":"u","password_sealed":"QUJD"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->PasswordSealed, "QUJD");
  EXPECT_TRUE(decoded->Password.empty());
  // The clear password has no JSON form at all.
  EXPECT_FALSE(DecodeMySQLParams(R"({"host":"h","user":"u","password":"clear"})").has_value());
}

}  // namespace
}  // namespace kestrane::checks
