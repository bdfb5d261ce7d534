// kestrane serve as an operator runs it: start-up records, the build header on every answer,
// the debug listener, the failure exits, and the stop on SIGTERM and SIGINT.
#include "cmd/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.hpp"
#include "cmd/run_binary.hpp"
#include "cmd/serve_tasks.hpp"
#include "cmd/verbs.hpp"
#include "peers/nginx.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "support/raw_http.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous limits for a loaded machine; they only keep a broken build from hanging the run.
constexpr auto kPatience = 60s;

// A listening socket on 127.0.0.1 that keeps its port busy while it lives.
struct Busy {
  Busy() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Busy() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Sends a raw request to the service on 127.0.0.1 and reads the answer to the end.
std::optional<support::HttpAnswer> send_raw(int port, const std::string& req) {
  return support::exchange("127.0.0.1:" + std::to_string(port), req, kPatience);
}

// One GET with Connection: close.
std::optional<support::HttpAnswer> get(int port, const std::string& target) {
  return support::get("127.0.0.1:" + std::to_string(port), target, kPatience);
}

// A running `kestrane serve` whose standard error is read as it comes.
class Service {
 public:
  explicit Service(const std::vector<std::string>& args) {
    std::string bin = testing::binary_path();
    int err[2];
    if (::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err[1], 2);
      ::close(null);
      ::close(err[0]);
      ::close(err[1]);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    fd_ = err[0];
  }
  ~Service() {
    if (pid_ > 0 && status_ < -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads standard error until it holds text or the process ends; true when it does.
  bool wait_for(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (err_.find(text) == std::string::npos) {
      if (!read_some(until)) return err_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads standard error until a whole line holding text is there; true when it is.
  bool wait_for_line(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto at = err_.find(text);
      if (at != std::string::npos && err_.find('\n', at) != std::string::npos) return true;
      if (!read_some(until)) return false;
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Sends sig and waits for the exit status (-1 when it did not exit normally).
  int stop(int sig) {
    ::kill(pid_, sig);
    return wait();
  }
  // Reads to the end of standard error and gives the exit status.
  int wait() {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (read_some(until)) {
    }
    if (status_ >= -1) return status_;
    int ws = 0;
    // Past the patience the process is killed, so a hung stop fails the test instead of the
    // whole run.
    if (std::chrono::steady_clock::now() >= until) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &ws, 0);
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return status_;
  }

  const std::string& err() const { return err_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -2;  // -2 until waited for
  std::string err_;
};

// One API request with a bearer token and Connection: close; the answer read to the end.
std::optional<support::HttpAnswer> ask_api(int port, const std::string& token,
                                           const std::string& method, const std::string& target,
                                           const std::string& body = "") {
  return send_raw(port, method + " /api/v1" + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
}

// The port of the address a record names ("msg=listening addr=127.0.0.1:41234"), 0 when the
// record is missing: serve logs the address it bound, so tests listen on port 0.
int logged_port(const std::string& err, const std::string& record) {
  auto at = err.find(record + " addr=127.0.0.1:");
  if (at == std::string::npos) return 0;
  at += record.size() + std::string(" addr=127.0.0.1:").size();
  return std::atoi(err.c_str() + at);
}

class Serve : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string listen() const { return "127.0.0.1:0"; }

  // A configuration on the test's port and key file, with extra lines appended.
  std::string config(const std::string& extra = "") {
    std::string p = path("kestrane.yaml");
    std::ofstream(p) << "listen: " << listen() << "\nsecret_key: " << path("secret.key") << "\n"
                     << extra;
    return p;
  }
  std::vector<std::string> args(const std::string& cfg) const {
    return {"serve", "-config", cfg, "-state", path("db")};
  }

  support::TempDir tmp_{"serve"};
  fs::path dir_ = tmp_.path();
  int port_ = 0;
};

TEST_F(Serve, StartsAnswersEverythingWithTheBuildHeaderAndStopsOnSigterm) {
  Service s(args(config("log_file: " + path("service.log") + "\ndebug_listen: 127.0.0.1:0\n")));
  ASSERT_TRUE(s.wait_for_line("msg=listening")) << s.err();
  ASSERT_TRUE(s.wait_for_line("msg=\"profiles listening\"")) << s.err();
  port_ = logged_port(s.err(), "msg=listening");
  const int debug_port = logged_port(s.err(), "msg=\"profiles listening\"");
  ASSERT_NE(port_, 0) << s.err();
  ASSERT_NE(debug_port, 0) << s.err();

  // The hint names this binary and the test's own configuration, so it works when pasted.
  EXPECT_NE(s.err().find("level=WARN msg=\"no token exists yet: mint the first admin token with `" +
                         testing::binary_path() + " token init -config "),
            std::string::npos)
      << s.err();
  EXPECT_NE(s.err().find("level=INFO msg=listening addr=127.0.0.1:" + std::to_string(port_) +
                         " version=" + std::string(version()) + "\n"),
            std::string::npos)
      << s.err();

  // The API asks for a token, the console sends a visitor to its sign-in page and the ingress
  // takes only POST on its push route; every answer, the routers' own included, names the build.
  const std::string build = build_text(version(), commit());
  for (std::string target : {"/anything", "/", "/api/v1/hosts", "/agent/v1/push", "/x/../y"}) {
    auto a = get(port_, target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->header("X-Kestrane-Build"), build) << target << "\n" << a->head;
    if (target != "/x/../y") {
      const int want = target == "/api/v1/hosts"    ? 401
                       : target == "/"              ? 302
                       : target == "/agent/v1/push" ? 405
                                                    : 404;
      EXPECT_EQ(a->status, want) << target;
    }
  }

  // The server's own error answers carry it too.
  auto bad = send_raw(port_, "NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->header("X-Kestrane-Build"), build) << bad->head;

  auto index = get(debug_port, "/debug/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("/debug/vars"), std::string::npos);
  auto vars = get(debug_port, "/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->status, 200);
  auto j = nlohmann::json::parse(vars->body, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << vars->body;
  EXPECT_EQ(j["cmdline"][1], "serve");
  EXPECT_GT(j["process"]["threads"].get<int>(), 0);
  EXPECT_GT(j["process"]["rss_bytes"].get<int64_t>(), 0);
  auto cmdline = get(debug_port, "/debug/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find(std::string("serve\0-config", 13)), std::string::npos);

  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
  EXPECT_NE(s.err().find("level=INFO msg=stopping\n"), std::string::npos) << s.err();
  EXPECT_FALSE(get(port_, "/anything")) << "still answering after the stop";

  // The log file holds the same records; its owner writes it, its group may read it.
  std::ifstream in(path("service.log"));
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("msg=listening"), std::string::npos) << logged;
  EXPECT_NE(logged.find("msg=stopping"), std::string::npos) << logged;
  struct stat st {};
  ASSERT_EQ(::stat(path("service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mode & 0600, 0600u) << std::oct << st.st_mode;
}

TEST_F(Serve, IgnoresHangupAndRefusesOversizedHeadersWithoutStopping) {
  Service s(args(config()));
  ASSERT_TRUE(s.wait_for_line("msg=listening")) << s.err();
  port_ = logged_port(s.err(), "msg=listening");
  ASSERT_NE(port_, 0) << s.err();
  s.signal(SIGHUP);
  ASSERT_TRUE(s.wait_for("level=INFO msg=\"hangup signal ignored\"")) << s.err();
  auto big = send_raw(
      port_, "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70'000, 'v') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  auto after = get(port_, "/anything");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

// Shuts the reading side of the socket listening on port in process pid (reached through
// pidfd_getfd), after which every accept on it fails with EINVAL; true when one was found.
bool break_listener(pid_t pid, int port) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool done = false;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int target = std::atoi(entry.path().filename().c_str());
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 && listening) {
      done = ::shutdown(fd, SHUT_RD) == 0;
    }
    ::close(fd);
    if (done) break;
  }
  ::close(pidfd);
  return done;
}

TEST_F(Serve, AListenerThatFailsForGoodEndsServeWithStatusOne) {
  Service s(args(config()));
  ASSERT_TRUE(s.wait_for_line("msg=listening")) << s.err();
  port_ = logged_port(s.err(), "msg=listening");
  ASSERT_NE(port_, 0) << s.err();
  if (!break_listener(s.pid(), port_)) GTEST_SKIP() << "pidfd_getfd is not available here";
  EXPECT_EQ(s.wait(), 1) << s.err();
  EXPECT_NE(s.err().find("level=ERROR msg=http err=\"http: accept: "), std::string::npos)
      << s.err();
  EXPECT_NE(s.err().find("msg=stopping"), std::string::npos) << s.err();
}

TEST_F(Serve, StopsOnSigintWithATokenAndAnUnwritableLogFile) {
  {
    auto st = support::open_store(path("db"));
    ASSERT_TRUE(st) << st.error().message();
    store::Token t;
    t.Label = "ops";
    t.Scope = store::Global();
    auto made = store::CreateToken(**st, store::Global(), t, base::now());
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE((*st)->Close());
  }
  Service s(args(config("log_file: " + path("missing/dir/service.log") + "\n")));
  ASSERT_TRUE(s.wait_for("msg=listening")) << s.err();
  EXPECT_EQ(s.err().find("no token exists yet"), std::string::npos) << s.err();
  EXPECT_EQ(s.stop(SIGINT), 0) << s.err();
  EXPECT_NE(s.err().find("msg=stopping"), std::string::npos) << s.err();
  EXPECT_FALSE(fs::exists(path("missing")));
}

// The API as a script meets it: a token from `token init`, a read-only one, the description,
// the version and the status of a fresh state directory.
TEST_F(Serve, ServesTheAPI) {
  const std::string cfg = config();
  auto init = testing::run({"token", "init", "-config", cfg, "-state", path("db")});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string admin = init.out.substr(0, init.out.find('\n'));
  ASSERT_TRUE(admin.starts_with("kt_")) << init.out;
  std::string reader;
  {
    auto st = support::open_store(path("db"));
    ASSERT_TRUE(st) << st.error().message();
    store::Token t;
    t.Label = "reader";
    t.Scope = store::Global();
    t.Scope.Write = false;
    auto made = store::CreateToken(**st, store::Global(), t, base::now());
    ASSERT_TRUE(made) << made.error().message();
    reader = made->secret;
    ASSERT_TRUE((*st)->Close());
  }
  Service s(args(cfg));
  ASSERT_TRUE(s.wait_for_line("msg=listening")) << s.err();
  port_ = logged_port(s.err(), "msg=listening");
  ASSERT_NE(port_, 0) << s.err();

  auto ask = [&](const std::string& method, const std::string& target, const std::string& tok) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!tok.empty()) req += "Authorization: Bearer " + tok + "\r\n";
    const std::string body = method == "PUT" ? "{}" : "";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return send_raw(port_, req + body);
  };
  // The first answer may come a moment after the listening record.
  auto none = ask("GET", "/api/v1/hosts", "");
  ASSERT_TRUE(none) << s.err();
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->header("WWW-Authenticate"), "Bearer realm=\"kestrane\"");

  auto ro = ask("PUT", "/api/v1/hosts/web1", reader);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->status, 403);
  EXPECT_EQ(nlohmann::json::parse(ro->body, nullptr, false),
            nlohmann::json({{"error", "read-only scope"}, {"status", 403}}));

  auto doc = ask("GET", "/api/v1/openapi.json", admin);
  ASSERT_TRUE(doc);
  auto d = nlohmann::json::parse(doc->body, nullptr, false);
  ASSERT_TRUE(d.is_object()) << doc->body;
  int ops = 0;
  for (const auto& [path, item] : d["paths"].items()) ops += static_cast<int>(item.size());
  EXPECT_EQ(ops, 119);
  EXPECT_EQ(d["paths"].size(), 90u);

  auto v = ask("GET", "/api/v1/version", admin);
  ASSERT_TRUE(v);
  auto vj = nlohmann::json::parse(v->body, nullptr, false);
  EXPECT_TRUE(vj["scheduler"].contains("Entries")) << v->body;
  EXPECT_EQ(vj["version"], std::string(version()));

  auto st = ask("GET", "/api/v1/status", reader);
  ASSERT_TRUE(st);
  auto sj = nlohmann::json::parse(st->body, nullptr, false);
  EXPECT_TRUE(sj["hosts"].is_null()) << st->body;
  EXPECT_EQ(sj["sites"], 0);

  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

// The client verbs against a running service, as an operator types them after `token init`.
TEST_F(Serve, TheClientDrivesTheService) {
  const std::string cfg = config();
  auto init = testing::run({"token", "init", "-config", cfg, "-state", path("db")});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string admin = init.out.substr(0, init.out.find('\n'));
  Service s(args(cfg));
  ASSERT_TRUE(s.wait_for_line("msg=listening")) << s.err();
  port_ = logged_port(s.err(), "msg=listening");
  ASSERT_NE(port_, 0) << s.err();
  fs::create_directories(path("home"));
  auto client = [&](std::vector<std::string> a, const std::string& token) {
    return testing::run(a, "",
                        {"HOME=" + path("home"), "KESTRANE_TOKEN=" + token,
                         "KESTRANE_SERVER=http://127.0.0.1:" + std::to_string(port_) + "/"});
  };

  auto r = client({"hosts", "add", "web1", "-addr", "127.0.0.2"}, admin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "host web1 created\n");
  r = client({"sites", "add", "site1.test", "-host", "web1"}, admin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("site site1.test created, ")) << r.out;
  r = client({"hosts", "show", "web1"}, admin);
  ASSERT_EQ(r.status, 0) << r.err;
  auto host = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(host.is_object()) << r.out;
  const std::string host_id = std::to_string(host["host"]["id"].get<int64_t>());
  r = client({"monitors", "add", "port80", "-kind", "port", "-host", host_id, "-params",
              R"({"host":"127.0.0.2","port":80})"},
             admin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("monitor #")) << r.out;

  // The column heads of a table, blanks between them folded to one.
  auto heads = [](const std::string& out) {
    std::string line = out.substr(0, out.find('\n')), folded;
    for (char c : line) {
      if (c != ' ' || (!folded.empty() && folded.back() != ' ')) folded += c;
    }
    return folded;
  };
  struct Listing {
    std::vector<std::string> args;
    std::string heads;
  };
  for (const Listing& l : std::vector<Listing>{
           {{"hosts"}, "HOST STATUS SINCE ADDRESSES TAGS"},
           {{"sites"}, "SITE TYPE HOST STATUS SINCE REASON"},
           {{"monitors"}, "ID NAME TARGET EVERY STATE LAST DETAIL"},
           {{"incidents", "-all"}, "ID SUBJECT KIND SEVERITY OPENED DURATION ACK CAUSE"}}) {
    SCOPED_TRACE(l.args[0]);
    r = client(l.args, admin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(heads(r.out), l.heads) << r.out;
    auto json_args = l.args;
    json_args.push_back("--json");
    r = client(json_args, admin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::parse(r.out, nullptr, false).is_object()) << r.out;
    EXPECT_TRUE(r.out.starts_with("{\n  \"")) << r.out;
  }
  r = client({"sites"}, admin);
  EXPECT_NE(r.out.find("\nsite1.test  principal  web1  "), std::string::npos) << r.out;

  r = client({"hosts"}, "kt_wrong");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrane hosts: invalid token\n");
  r = client({"hosts"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrane hosts: no token: set KESTRANE_TOKEN")) << r.err;
  fs::create_directories(path("home/.config/kestrane"));
  std::ofstream(path("home/.config/kestrane/cli.yaml")) << "server: [\n";
  r = client({"hosts"}, admin);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with(path("home/.config/kestrane/cli.yaml") + ": ")) << r.err;

  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

TEST_F(Serve, FailedStartUpExitsWithTheStepsRecord) {
  Busy busy;
  ASSERT_NE(busy.port, 0);
  fs::create_directories(path("signatures"));
  std::ofstream(path("signatures/broken.yaml")) << "signatures:\n  - id: [unclosed\n";
  std::ofstream(path("not-a-dir")) << "a file where the state directory should be\n";
  std::ofstream(path("bad.key")) << "not a key\n";

  struct Case {
    std::string name;
    std::string extra;  // configuration lines
    std::string state;  // "" = the usual state directory
    int status;
    std::string record;  // what standard error must hold
  };
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.port);
  const std::vector<Case> cases = {
      {"unknown key", "colour: blue\n", "", 2, ": unknown key \"colour\""},
      {"invalid value", "budget:\n  workers: 0\n", "", 2, "budget: workers must be positive"},
      {"state is a file", "", path("not-a-dir"), 1, "level=ERROR msg=store err="},
      {"bad key file", "secret_key: " + path("bad.key") + "\n", "", 1,
       "level=ERROR msg=secrets err="},
      {"bad signature file", "signatures_dir: " + path("signatures") + "\n", "", 1,
       "level=ERROR msg=signatures err="},
      {"busy port", "listen: " + busy_addr + "\n", "", 1,
       "level=ERROR msg=listen addr=" + busy_addr + " err="},
      {"busy debug port", "debug_listen: " + busy_addr + "\n", "", 1,
       "level=ERROR msg=\"debug listen\" addr=" + busy_addr + " err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's own listen or secret_key line stands instead of the usual one.
    std::string cfg = path("case.yaml");
    std::ofstream out(cfg);
    if (c.extra.find("listen: ") != 0) out << "listen: " << listen() << "\n";
    if (c.extra.find("secret_key: ") != 0) out << "secret_key: " << path("secret.key") << "\n";
    out << c.extra;
    out.close();
    Service s({"serve", "-config", cfg, "-state", c.state.empty() ? path("db") : c.state});
    EXPECT_EQ(s.wait(), c.status) << s.err();
    EXPECT_NE(s.err().find(c.record), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find("msg=listening"), std::string::npos) << s.err();
  }
}

// A second serve started on the state directory of a running one stops before it reads
// anything: the first's deliveries in flight are not its to send again. Once the first has
// ended, the directory is free.
TEST_F(Serve, ASecondServeOnTheSameStateDirectoryStopsAtOnce) {
  const std::string cfg = config();
  {
    Service first(args(cfg));
    ASSERT_TRUE(first.wait_for_line("msg=listening")) << first.err();
    Service second(args(cfg));
    EXPECT_EQ(second.wait(), 1) << second.err();
    EXPECT_NE(second.err().find("level=ERROR msg=state err=\"state directory " + path("db") +
                                " is in use by another serve\""),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.err().find("msg=store"), std::string::npos) << second.err();
  }
  Service again(args(cfg));
  EXPECT_TRUE(again.wait_for_line("msg=listening")) << again.err();
}

TEST(OwnAddresses, InterfaceAddressesWithoutPrefixOrMappedForm) {
  auto own = ownAddresses();
  EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1"), own.end());
  for (const auto& a : own) {
    EXPECT_EQ(a.find('/'), std::string::npos) << a;
    EXPECT_NE(a.rfind("::ffff:", 0), 0u) << a;
  }
}

TEST(BuildText, CommitJoinsTheVersionWhenKnown) {
  EXPECT_EQ(build_text("0.1.0", "abc123"), "0.1.0+abc123");
  EXPECT_EQ(build_text("0.1.0", ""), "0.1.0");
  EXPECT_EQ(build_text("0.1.0", "unknown"), "0.1.0");
}

// The fleet as an operator declares it over the API of a running service, with a real web
// server on 127.0.0.2 for the checks to reach.
TEST_F(Serve, DeclaresTheFleetAndRunsAMonitorOnDemand) {
  peers::Nginx nginx("127.0.0.2");
  const int web = nginx.new_port();
  ASSERT_NO_THROW(nginx.start("server { listen 127.0.0.2:" + std::to_string(web) +
                              "; location / { return 200 \"hello\\n\"; } }"));
  const std::string cfg = config();
  auto init = testing::run({"token", "init", "-config", cfg, "-state", path("db")});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string admin = init.out.substr(0, init.out.find('\n'));
  Service s(args(cfg));
  ASSERT_TRUE(s.wait_for_line("msg=listening")) << s.err();
  port_ = logged_port(s.err(), "msg=listening");
  ASSERT_NE(port_, 0) << s.err();

  using nlohmann::json;
  auto ask = [&](const std::string& method, const std::string& target,
                 const std::string& body = "") -> std::pair<int, json> {
    auto a = ask_api(port_, admin, method, target, body);
    if (!a) return {0, json()};
    return {a->status, json::parse(a->body, nullptr, false)};
  };

  auto [code, host] = ask("PUT", "/hosts/Web1", R"({"addresses":["127.0.0.2"]})");
  ASSERT_EQ(code, 201) << host.dump();
  EXPECT_EQ(host["host"]["name"], "web1");
  auto [mcode, mons] =
      ask("GET", "/monitors?host=" + std::to_string(host["host"]["id"].get<int>()));
  ASSERT_EQ(mcode, 200);
  ASSERT_EQ(mons["monitors"].size(), 1u) << mons.dump();
  EXPECT_EQ(mons["monitors"][0]["name"], "web1 ping");

  auto [scode, site] = ask("PUT", "/sites/site1.test", R"({"host_name":"web1"})");
  ASSERT_EQ(scode, 201) << site.dump();
  std::set<std::string> sources;
  for (const auto& m : site["monitors_created"]) sources.insert(m["source"].get<std::string>());
  for (const char* want : {"preset:http", "preset:dns", "preset:rdap", "preset:sitemap"}) {
    EXPECT_TRUE(sources.contains(want)) << want << " in " << site.dump();
  }
  auto [sub_code, sub] = ask("PUT", "/sites/shop.site1.test", "{}");
  ASSERT_EQ(sub_code, 201) << sub.dump();
  EXPECT_EQ(sub["site"]["type"], "subdomain");
  EXPECT_EQ(sub["site"]["parent_site"], site["site"]["id"]);

  const std::string decl = R"({"target":{"kind":"http","params":{"url":"http://127.0.0.2:)" +
                           std::to_string(web) + R"(/"}}})";
  auto [c1, first] = ask("POST", "/monitors", decl);
  auto [c2, second] = ask("POST", "/monitors", decl);
  ASSERT_EQ(c1, 201) << first.dump();
  ASSERT_EQ(c2, 201) << second.dump();
  EXPECT_EQ(first["monitor"]["target"], second["monitor"]["target"]);

  // The plan takes the new target on its next rebuild, a moment after the creation.
  const std::string id = std::to_string(first["monitor"]["id"].get<std::int64_t>());
  std::pair<int, json> checked;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until;) {
    checked = ask("POST", "/monitors/" + id + "/check");
    if (checked.first == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(checked.first, 200) << checked.second.dump();
  EXPECT_EQ(checked.second["ok"], true);
  EXPECT_EQ(checked.second["target"], first["monitor"]["target"]);
  const auto asked = std::chrono::steady_clock::now();
  json last;
  while (std::chrono::steady_clock::now() < asked + kPatience) {
    auto [vcode, view] = ask("GET", "/monitors/" + id);
    if (vcode == 200 && view["monitor"].contains("last")) {
      last = view["monitor"]["last"];
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(last.empty()) << s.err();
  EXPECT_EQ(last[0]["status"], "ok") << last.dump();
  // Nominally within a second; the bound above only keeps a loaded machine from failing it.
  RecordProperty("result_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked)
                                      .count()));
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

// A writing token's body nested a million deep (2 MB, inside a field of the right type) is
// answered 400 before any handler sees it; it used to end the process, whose stack ran out
// while the value was printed. The service answers on afterwards.
TEST_F(Serve, RefusesADeepBodyAndAnswersOn) {
  const std::string cfg = config();
  auto init = testing::run({"token", "init", "-config", cfg, "-state", path("db")});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string admin = init.out.substr(0, init.out.find('\n'));
  Service s(args(cfg));
  ASSERT_TRUE(s.wait_for_line("msg=listening")) << s.err();
  port_ = logged_port(s.err(), "msg=listening");
  ASSERT_NE(port_, 0) << s.err();

  const std::size_t n = 1'000'000;
  const std::string body = R"({"name":"d","thresholds":{"x":)" + std::string(n, '[') +
                           std::string(n, ']') +
                           R"(},"target":{"kind":"ping","params":{"host":"127.0.0.2"}}})";
  auto deep = ask_api(port_, admin, "POST", "/monitors", body);
  ASSERT_TRUE(deep) << "no answer: " << s.err();
  EXPECT_EQ(deep->status, 400) << deep->body;
  auto j = nlohmann::json::parse(deep->body, nullptr, false);
  ASSERT_TRUE(j["error"].is_string()) << deep->body;
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("body: ")) << deep->body;

  auto v = ask_api(port_, admin, "GET", "/version");
  ASSERT_TRUE(v) << "no answer after the deep body: " << s.err();
  EXPECT_EQ(v->status, 200) << v->body;
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

// The store's last users may outlive the wait for them: a call after Close then fails with
// kind closed instead of touching a closed connection.
TEST(StoreAfterClose, CallsFailCleanly) {
  support::TempDir dir("serve-close");
  auto st = support::open_store(dir.path() / "state");
  ASSERT_TRUE(st) << st.error().message();
  base::TaskGroup tasks;
  std::atomic<bool> go{false};
  base::Result<std::int64_t> late = 0;
  tasks.start([&] {
    while (!go) std::this_thread::yield();
    late = store::CountTokens(**st);
  });
  // The wait is bounded: a task that has not ended does not hold the close up.
  EXPECT_FALSE(tasks.wait_until(std::chrono::steady_clock::now() + 10ms));
  EXPECT_EQ(tasks.running(), 1u);
  ASSERT_TRUE((*st)->Close());
  go = true;
  EXPECT_TRUE(tasks.wait_until(std::chrono::steady_clock::now() + kPatience));
  tasks.join();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(base::ErrKind::closed)) << late.error().message();
}

}  // namespace
}  // namespace kestrane::cmd
