// The built service end to end: a site on nginx at 127.0.0.2 answering 503, seeded through
// the store; the event stream shows the results as they come, the failure becomes a
// confirmed incident about the site, acknowledging it without a body works, its evidence
// reads as text, and a newest-first walk with "before" over results that share their times
// (both address families of one run) misses and repeats nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/fixture.hpp"
#include "peers/nginx.hpp"
#include "support/raw_http.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/results.hpp"

namespace kestrane::api::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrane::support::RawClient;

std::string kestrane() {
  const char* env = std::getenv("KESTRANE_BIN");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(KESTRANE_BINARY);
}

// Runs a program to its end; its standard output, or nullopt when it failed.
std::optional<std::string> output(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return std::nullopt;
  return text;
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ServeReads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrane-serve-reads-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string logged() const {
    std::ifstream in(path("serve.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void start(const std::string& cfg) {
    const std::string bin = kestrane(), db = path("db"), log = path("serve.log");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::close(fd);
      ::execl(bin.c_str(), bin.c_str(), "serve", "-config", cfg.c_str(), "-state", db.c_str(),
              nullptr);
      ::_exit(127);
    }
  }
  int stop() {
    ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  // One request on a fresh connection; the parsed JSON body (discarded when not JSON).
  std::pair<int, json> ask(const std::string& method, const std::string& target) {
    RawClient c(addr_);
    auto r = c.request(method, target, "Authorization: Bearer " + token_ + "\r\n");
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::string addr_;
  std::string token_;
};

TEST_F(ServeReads, StreamIncidentAckEvidenceAndAWalkBack) {
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  nginx.start("server {\n listen 127.0.0.2:" + std::to_string(port) +
              ";\n location / { return 503 'Service down'; }\n}\n");
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
  spec["sites"] = {{{"domain", "site1.test"}, {"host", "web1"}}};
  spec["monitors"] = {{{"name", "site1"},
                       {"kind", "http"},
                       {"params",
                        {{"url", "http://127.0.0.2:" + std::to_string(port) + "/"},
                         {"headers", {{"host", "site1.test"}}}}},
                       {"site", "site1.test"},
                       {"interval", 300}}};
  std::ofstream(path("spec.json")) << spec.dump();
  ASSERT_TRUE(output({SEED_BINARY, path("db"), path("spec.json")}));

  // Earlier runs of the site's check over both families: pairs of results sharing a time.
  const base::Time walkUntil = base::now() - 10min;
  std::int64_t target = 0;
  {
    auto st = store::Open(path("db"));
    ASSERT_TRUE(st) << st.error().message();
    store::MonitorFilter f;
    auto mons = store::Monitors(**st, store::Global(), f);
    ASSERT_TRUE(mons);
    for (const auto& m : *mons) {
      if (m.Name == "site1") target = m.Target;
    }
    ASSERT_NE(target, 0);
    std::vector<checks::Result> rows;
    for (int i = 1; i <= 7; ++i) {
      for (int fam : {4, 6}) {
        checks::Result r;
        r.Target = target;
        r.TS = walkUntil - std::chrono::minutes(i) + 125ms;
        r.Family = fam;
        r.Status = i % 3 == 0 ? "down" : "ok";
        rows.push_back(r);
      }
    }
    ASSERT_TRUE(store::AddResults(**st, rows));
    ASSERT_TRUE((*st)->Close());
  }

  const std::string cfg = path("kestrane.yaml");
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key")
                     << "\nchecks:\n  confirm: [1s, 1s]\n";
  auto init = output({kestrane(), "token", "init", "-config", cfg, "-state", path("db")});
  ASSERT_TRUE(init);
  token_ = init->substr(0, init->find('\n'));
  ASSERT_TRUE(token_.starts_with("kt_")) << *init;

  start(cfg);
  const std::string mark = "msg=listening addr=";
  ASSERT_TRUE(eventually([&] { return logged().find(mark) != std::string::npos; }, 20s))
      << logged();
  {
    const std::string log = logged();
    const auto at = log.find(mark) + mark.size();
    addr_ = log.substr(at, log.find_first_of(" \n", at) - at);
  }

  // The stream: the opening block, then the site's results as the engine makes them.
  RawClient stream(addr_, 30s);
  ASSERT_TRUE(stream.send("GET /api/v1/stream HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                          token_ + "\r\n\r\n"));
  auto head = stream.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  std::string text;
  while (text.find("event: result\ndata: ") == std::string::npos) {
    auto chunk = stream.read_chunk();
    ASSERT_TRUE(chunk && !chunk->empty()) << text << logged();
    text += *chunk;
  }
  EXPECT_TRUE(text.starts_with("retry: 5000\n\n")) << text;

  // The 503 becomes a confirmed incident about the site.
  json incident;
  ASSERT_TRUE(eventually(
      [&] {
        auto [code, j] = ask("GET", "/api/v1/incidents?open=1");
        if (code != 200) return false;
        for (const auto& i : j["incidents"]) {
          if (i.contains("confirmed") && i["subject"] == "site1.test") incident = i;
        }
        return !incident.is_null();
      },
      40s))
      << logged();
  EXPECT_EQ(incident["site"].get<std::int64_t>(), 1);
  const std::string id = std::to_string(incident["id"].get<std::int64_t>());

  auto [ackCode, acked] = ask("POST", "/api/v1/incidents/" + id + "/ack");
  ASSERT_EQ(ackCode, 200) << acked.dump();
  EXPECT_EQ(acked["incident"]["acked_by"], "admin") << acked.dump();

  auto [evCode, ev] = ask("GET", "/api/v1/incidents/" + id + "/evidence");
  ASSERT_EQ(evCode, 200);
  ASSERT_FALSE(ev["evidence"].empty()) << ev.dump();
  EXPECT_TRUE(ev["evidence"][0]["text"].get<std::string>().starts_with("HTTP 503")) << ev.dump();

  // Newest first, two at a time, over the seeded pairs: each page ends between two times.
  const std::string base = "/api/v1/targets/" + std::to_string(target) +
                           "/results?since=-24h&until=" + base::rfc3339(walkUntil) + "&desc=1";
  auto [allCode, all] = ask("GET", base);
  ASSERT_EQ(allCode, 200);
  ASSERT_EQ(all["results"].size(), 14u);
  json walked = json::array();
  std::string before;
  for (int page = 0; page < 20; ++page) {
    auto [code, j] = ask("GET", base + "&limit=2" + (before.empty() ? "" : "&before=" + before));
    ASSERT_EQ(code, 200);
    for (const auto& r : j["results"]) walked.push_back(r);
    if (!j.contains("next")) break;
    before = j["next"].get<std::string>();
  }
  EXPECT_EQ(walked, all["results"]);

  EXPECT_EQ(stop(), 0) << logged();
  // The shutdown ended the stream: the connection closes.
  EXPECT_TRUE(stream.closed_by_peer());
}

}  // namespace
}  // namespace kestrane::api::testing
