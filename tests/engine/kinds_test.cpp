// The execution rows of the DNS, port, ping, MySQL, registration and sitemap checks: a
// monitor of each kind runs through execute against a real peer on loopback and its result
// is settled and stored; the sealed MySQL password is opened per run and never shown.
#include <gtest/gtest.h>

#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "fixture.hpp"
#include "peers/dns_server.hpp"
#include "peers/mariadb.hpp"
#include "peers/nginx.hpp"
#include "peers/tcp_server.hpp"
#include "secrets/key.hpp"
#include "store/results/results.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

// Puts one check at a time through the engine on the test's own thread, with no loop running, and
// compares what it published with what it stored. A test sets its configuration and peers first,
// then creates a monitor, loads the plan and executes the monitor's target through one helper. The
// engine is built on first use and kept for later calls, so settings, or an engine of the test's
// own, have to be in place before the first check. Results come back as the JSON sent on the bus.
class Kinds : public EngineTest {
 protected:
  // Runs the check once and gives the results published on the bus, after checking that the
  // same number of rows reached the results month file.
  std::vector<json> run(std::int64_t target) {
    EngineImpl& e = core();
    // Subscribes before execute, and drains only after it returns: TryPop does not wait, so the
    // loop below ends at the first empty read.
    auto [sub, cancel] = e.Bus.Subscribe();
    e.execute(base::Context::background(), e.live(target), scheduler::Run{}, now());
    std::vector<json> results;
    while (auto u = sub->TryPop()) {
      if (u->Kind == "result") results.push_back(json::parse(*u->Data));
    }
    cancel();
    store::ResultFilter f;
    // Counts the target's rows an hour either side of the test clock. Rows left there by an
    // earlier run of the same target would count too, so each call needs a target of its own.
    f.Target = target;
    f.From = now() - 1h;
    f.To = now() + 1h;
    auto stored = store::Results(*st, store::Global(), f, now());
    EXPECT_TRUE(stored);
    if (stored) {
      EXPECT_EQ(stored->size(), results.size());
    }
    return results;
  }

  std::vector<json> runOne(const std::string& kind, const json& params) {
    const auto m = monitor(kind, params);
    // An engine the test already made is kept, with its hooks and key. The load comes after the
    // monitor is created, since execute takes the target from the loaded plan.
    if (!eng) make();
    EXPECT_TRUE(core().load());
    return run(m.Target);
  }
};

TEST_F(Kinds, PortWithBannerAndMismatch) {
  host("web1", {"127.0.0.2"});
  peers::TcpServer smtp("127.0.0.2", [](int fd, std::stop_token) {
    // MSG_NOSIGNAL keeps a client that has already hung up from ending the whole test process with
    // SIGPIPE.
    const std::string hello = "220 mail.test ESMTP ready\r\n";
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  auto ok = runOne("port", {{"host", "127.0.0.2"}, {"port", smtp.port()}, {"banner", "ESMTP"}});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["status"], "ok");
  EXPECT_EQ(ok[0]["pair"], "single");
  EXPECT_EQ(ok[0]["address"], "127.0.0.2");

  // The same greeting holds no "IMAP", so the check is down with class content although the
  // connection itself worked.
  auto wrong = runOne("port", {{"host", "127.0.0.2"}, {"port", smtp.port()}, {"banner", "IMAP"}});
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0]["status"], "down");
  EXPECT_EQ(wrong[0]["error_class"], "content");
}

TEST_F(Kinds, PingOfADeclaredAddress) {
  host("web1", {"127.0.0.2"});
  auto results = runOne("ping", {{"host", "127.0.0.2"}, {"count", 2}, {"gap", 10'000'000}});
  ASSERT_EQ(results.size(), 1u);
  // Where the test may not open any ICMP socket, the check says so instead.
  if (results[0]["status"] == "unknown") {
    // The exact text is compared, so an unknown result for some other reason still fails the test.
    EXPECT_EQ(results[0]["error"],
              "icmp: not permitted (needs CAP_NET_RAW or net.ipv4.ping_group_range)");
  } else {
    EXPECT_EQ(results[0]["status"], "ok") << results[0].dump();
  }
}

TEST_F(Kinds, DNSThroughTheConfiguredResolver) {
  peers::DnsServer dns("127.0.0.3", {{"site.test", {"192.0.2.10"}}});
  // Has to precede runOne, which builds the engine from cfg.
  cfg.resolvers = {dns.server()};
  auto results = runOne(
      "dns",
      {{"name", "site.test"}, {"types", {"A"}}, {"no_authoritative", true}, {"unknown_key", 1}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "ok") << results[0].dump();
}

TEST_F(Kinds, RegistrationAndSitemapGiveExactlyOneResult) {
  auto rdap = runOne("rdap", {{"domain", "bad_name!.test"}});
  ASSERT_EQ(rdap.size(), 1u);
  EXPECT_EQ(rdap[0]["status"], "unknown");
  EXPECT_EQ(rdap[0]["error_class"], "protocol");

  // Nothing listens there: the sitemap check still answers once, and never fails the site.
  host("web1", {"127.0.0.2"});
  const peers::ClosedPort nothing("127.0.0.2");
  const int closed = nothing.port();
  auto sitemap = runOne("sitemap", {{"domain", "127.0.0.2:" + std::to_string(closed)}});
  ASSERT_EQ(sitemap.size(), 1u);
  EXPECT_EQ(sitemap[0]["status"], "ok");
}

TEST_F(Kinds, MySQLPasswordThatDoesNotOpen) {
  // Without a sealing key the run ends before any connection is made.
  const peers::ClosedPort nothing("127.0.0.2");
  // The closed port would give a connection error if the run got that far; the error expected
  // below shows it stopped at the password.
  auto results = runOne("mysql", {{"host", "127.0.0.2"},
                                  {"port", nothing.port()},
                                  {"user", "monitor"},
                                  {"password_sealed", "AAAA"}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "unknown");
  EXPECT_EQ(results[0]["error_class"], "protocol");
  EXPECT_EQ(results[0]["error"], "cannot open the sealed password: no secret key");
}

// Shares one database server among the suite's tests, started before the first and stopped after
// the last.
class MySQLRow : public Kinds {
 protected:
  static void SetUpTestSuite() {
    peer.start("127.0.0.2", "CREATE USER 'monitor'@'%' IDENTIFIED BY 'pa55 word';");
  }
  static void TearDownTestSuite() { peer.stop(); }
  void SetUp() override {
    Kinds::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so peer.db is not used when
    // the server did not start.
    ASSERT_TRUE(peer.failure.empty()) << peer.failure;
  }
  static inline peers::SuitePeer peer;
};

TEST_F(MySQLRow, SealedPasswordOpensPerRun) {
  auto key = secrets::New(std::string(32, 'k'));
  ASSERT_TRUE(key);
  auto shared = std::make_shared<const secrets::Key>(*key);
  auto sealed = shared->SealText("pa55 word");
  ASSERT_TRUE(sealed);
  // The parameter holds only what follows the prefix SealText puts before its output.
  const std::string b64 = sealed->substr(secrets::kSealedPrefix.size());
  host("db1", {"127.0.0.2"});
  // Built by hand to pass the key; runOne then finds eng set and does not call make. The clock is
  // set too, so that the engine and the test agree on the time.
  eng = std::make_unique<Engine>(cfg, *st, nullptr, shared, &log);
  eng->Now = [this] { return now(); };

  auto ok = runOne("mysql", {{"host", "127.0.0.2"},
                             {"port", peer.db->port()},
                             {"user", "monitor"},
                             {"password_sealed", b64}});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["status"], "ok") << ok[0].dump();
  EXPECT_EQ(ok[0].dump().find("pa55"), std::string::npos);

  // A clear "password" parameter is no parameter at all: the login goes without one.
  auto clear = runOne("mysql", {{"host", "127.0.0.2"},
                                {"port", peer.db->port()},
                                {"user", "monitor"},
                                {"password", "pa55 word"}});
  ASSERT_EQ(clear.size(), 1u);
  // Down, not unknown as with a password that cannot be opened: here the login was tried.
  EXPECT_EQ(clear[0]["status"], "down");
  EXPECT_EQ(clear[0]["error_class"], "protocol");
  // Read after both runs, so the log is searched for the sealed and the clear password alike.
  for (const auto& l : lines()) EXPECT_EQ(l.find("pa55"), std::string::npos) << l;
}

TEST_F(Kinds, PairedHTTPRunMeasuresEachAddressOnce) {
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  nginx.start("server {\n listen 127.0.0.2:" + std::to_string(port) +
              ";\n location / { return 200 'ok'; }\n}\n");
  host("web1", {"127.0.0.2"});
  cfg.checks.paired = "always";
  // Made early because the Burst hook needs an engine to be set on; runOne then reuses it.
  make();
  std::atomic<int> bursts{0};
  core().Burst = [&](const base::Context&,
                     const platform::net::IP&) -> std::optional<base::Duration> {
    ++bursts;
    return 7ms;
  };
  auto results =
      runOne("http", {{"url", "http://127.0.0.2:" + std::to_string(port) + "/"}, {"paired", true}});
  ASSERT_EQ(results.size(), 2u);
  // Two results but one burst: both requests of the pair go to one address and share its
  // measurement. The hook's 7 ms reads as 7'000'000 because rtt is published in nanoseconds.
  EXPECT_EQ(bursts.load(), 1);
  EXPECT_EQ(results[0]["rtt"], 7'000'000);
  EXPECT_EQ(results[1]["rtt"], 7'000'000);
}

TEST(KindParams, LenientDecodingKeepsWhatFits) {
  auto t = lenient_tcp_params(R"({"host":"a.test","port":"25","banner":"220","nope":1})");
  EXPECT_EQ(t.Host, "a.test");
  // The port came as the string "25", not a number, so it stays 0 while the fields around it are
  // kept.
  EXPECT_EQ(t.Port, 0);
  EXPECT_EQ(t.Banner, "220");
  auto m = lenient_mysql_params(R"({"host":"db.test","password":"x","password_sealed":"c2Vh"})");
  EXPECT_EQ(m.Host, "db.test");
  EXPECT_TRUE(m.Password.empty());
  EXPECT_EQ(m.PasswordSealed, "c2Vh");
  // Valid JSON that is not an object gives default parameters instead of an error.
  EXPECT_TRUE(lenient_dns_params("[1,2]").Name.empty());
  EXPECT_DOUBLE_EQ(lenient_self_params(R"({"cpu_warn":0.4,"fd_crit":"x"})").CPUWarn, 0.4);
}

}  // namespace
}  // namespace kestrane::engine
