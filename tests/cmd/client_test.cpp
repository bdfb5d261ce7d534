// The command-line client against a recording HTTP peer on loopback: what each verb sends,
// what it prints, how it ends, where its settings come from, and what never leaves it (the
// token to another host, a typed value turned into another route).
#include "cmd/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "base/time.hpp"
#include "peers/http_receiver.hpp"
#include "peers/tcp_server.hpp"
#include "peers/test_ca.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::cmd::client {
namespace {

using peers::HttpReceiver;
using peers::ReceivedRequest;
using peers::Reply;

const base::Time kNow = base::from_unix(1773065107);  // 2026-03-09 14:05:07 UTC

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs client commands in process with a chosen environment, standard input and clock.
class Shell {
 public:
  std::map<std::string, std::string> env;
  std::string input;

  Ran run(std::string_view verb, std::vector<std::string> args) {
    Ran r;
    Io io;
    io.out = [&r](std::string_view s) { r.out += s; };
    io.err = [&r](std::string_view s) { r.err += s; };
    io.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    io.read_stdin = [this]() -> base::Result<std::string> { return input; };
    io.clock = [] { return kNow; };
    r.status = runClient(verb, args, std::move(io));
    return r;
  }
};

// Proxies named by the machine's environment would take the loopback peers' traffic.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "no_proxy", "NO_PROXY"}) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    sh_.env["HOME"] = home_.path().string();
    sh_.env["KESTRANE_TOKEN"] = "kt_secret";
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Points the shell at a peer that answers every request from answers (by path without the
  // query), 404 otherwise.
  void serve(std::map<std::string, Reply> answers) {
    peer_.set_responder([answers](const ReceivedRequest& r) {
      std::string path = r.target.substr(0, r.target.find('?'));
      auto it = answers.find(path);
      if (it == answers.end()) return Reply{404, {}, R"({"error":"not found","status":404})"};
      return it->second;
    });
    sh_.env["KESTRANE_SERVER"] = peer_.url("/");
  }

  std::map<std::string, std::string> saved_;
  support::TempDir home_{"cli"};
  HttpReceiver peer_{"127.0.0.2"};
  Shell sh_;
};

Reply ok(std::string body) { return Reply{200, {{"Content-Type", "application/json"}}, body}; }

// --- each verb's request ---------------------------------------------------------------------

struct VerbCase {
  std::string verb;
  std::vector<std::string> args;
  std::string method;
  std::string target;
  std::string body;  // the JSON body, compared as JSON; "" for none
  std::string out;   // what the verb prints
};

TEST_F(ClientTest, EachVerbSendsItsRequestAndPrintsItsLine) {
  serve({
      {"/api/v1/hosts/web1", ok(R"({"created":true})")},
      {"/api/v1/sites/site1.test", ok(R"({"created":true,"monitors_created":[1,2]})")},
      {"/api/v1/sites/a.test", ok(R"({"ok":true})")},
      {"/api/v1/sites/a.test/pause", ok(R"({"ok":true})")},
      {"/api/v1/sites/a.test/resume", ok(R"({"ok":true})")},
      {"/api/v1/monitors", ok(R"({"monitor":{"id":9},"warning":""})")},
      {"/api/v1/monitors/12/pause", ok(R"({"ok":true})")},
      {"/api/v1/monitors/12", ok(R"({"ok":true})")},
      {"/api/v1/incidents/42/ack", ok(R"({"incident":{}})")},
      {"/api/v1/incidents", ok(R"({"incidents":null})")},
      {"/api/v1/events", ok(R"({"events":[]})")},
      {"/api/v1/targets/17/results", ok(R"({"results":[]})")},
      {"/api/v1/tokens", ok(R"({"token":{"id":4},"secret":"kt_new"})")},
      {"/api/v1/tokens/5", ok(R"({"ok":true})")},
      {"/api/v1/channels/alerts", ok(R"({"ok":true})")},
      {"/api/v1/channels/alerts/test", ok(R"({"ok":false,"error":"ignored"})")},
      {"/api/v1/windows", ok(R"({"window":{"id":3,"to":"2026-03-09T15:05:00Z"}})")},
      {"/api/v1/windows/3", ok(R"({"ok":true})")},
      {"/api/v1/customers", ok(R"({"customer":{"id":7}})")},
      {"/api/v1/customers/7/identities", ok(R"({"identity":{}})")},
  });
  std::vector<VerbCase> cases = {
      {"hosts",
       {"add", "web1", "-tags", "a,b"},
       "PUT",
       "/api/v1/hosts/web1",
       R"({"addresses":[],"tags":["a","b"],"note":""})",
       "host web1 created\n"},
      {"hosts",
       {"put", "-addr", " 127.0.0.2, ,::1 ", "web1", "-note=n"},
       "PUT",
       "/api/v1/hosts/web1",
       R"({"addresses":["127.0.0.2","::1"],"tags":[],"note":"n"})",
       "host web1 created\n"},
      {"hosts",
       {"rm", "web1", "-purge"},
       "DELETE",
       "/api/v1/hosts/web1?purge=1",
       "",
       "host web1 removed\n"},
      {"hosts", {"remove", "web1"}, "DELETE", "/api/v1/hosts/web1", "", "host web1 removed\n"},
      {"sites",
       {"add", "site1.test", "-host", "web1"},
       "PUT",
       "/api/v1/sites/site1.test",
       R"({"host_name":"web1","type":"principal","parent_site":0,"customer":0,"tags":[],
           "preset":true})",
       "site site1.test created, 2 monitors created\n"},
      {"sites",
       {"add", "site1.test", "-type", "alias", "-parent", "3", "-customer=4", "-tags", "x",
        "-no-preset"},
       "PUT",
       "/api/v1/sites/site1.test",
       R"({"host_name":"","type":"alias","parent_site":3,"customer":4,"tags":["x"],
           "preset":false})",
       "site site1.test created, 2 monitors created\n"},
      {"sites",
       {"mv", "a.test", "web2"},
       "PUT",
       "/api/v1/sites/a.test",
       R"({"host_name":"web2","preset":false})",
       "site a.test now on web2\n"},
      {"sites",
       {"pause", "a.test"},
       "POST",
       "/api/v1/sites/a.test/pause",
       "",
       "site a.test paused\n"},
      {"sites",
       {"resume", "a.test"},
       "POST",
       "/api/v1/sites/a.test/resume",
       "",
       "site a.test resumed\n"},
      {"sites",
       {"rm", "-purge", "a.test"},
       "DELETE",
       "/api/v1/sites/a.test?purge=1",
       "",
       "site a.test removed\n"},
      {"monitors",
       {"add", "check1", "-channels", "3,x", "-params", R"({ "url": "http://x/" })", "-interval",
        "30", "-site=5"},
       "POST",
       "/api/v1/monitors",
       R"({"name":"check1","site":5,"host":0,"interval":30,"channels":[3,0],
           "target":{"kind":"http","params":{"url":"http://x/"}}})",
       "monitor #9 created\n"},
      {"monitors",
       {"add", "check2", "-kind", "ping"},
       "POST",
       "/api/v1/monitors",
       R"({"name":"check2","site":0,"host":0,"interval":0,"channels":null,
           "target":{"kind":"ping","params":{}}})",
       "monitor #9 created\n"},
      {"monitors", {"pause", "12"}, "POST", "/api/v1/monitors/12/pause", "", ""},
      {"monitors", {"rm", "12"}, "DELETE", "/api/v1/monitors/12", "", ""},
      {"incidents",
       {"-ack", "42", "-note", "seen it"},
       "POST",
       "/api/v1/incidents/42/ack",
       R"({"note":"seen it"})",
       "incident #42 acknowledged\n"},
      {"incidents",
       {},
       "GET",
       "/api/v1/incidents?site=&host=&open=1",
       "",
       "ID  SUBJECT  KIND  SEVERITY  OPENED  DURATION  ACK  CAUSE\n"},
      {"incidents",
       {"-all", "-site", "a.test"},
       "GET",
       "/api/v1/incidents?site=a.test&host=",
       "",
       "ID  SUBJECT  KIND  SEVERITY  OPENED  DURATION  ACK  CAUSE\n"},
      {"events",
       {},
       "GET",
       "/api/v1/events?kind=&since=-24h&limit=100",
       "",
       "TIME  KIND  SEVERITY  ACTOR  SUMMARY\n"},
      {"events",
       {"-kind=audit", "--limit", "5"},
       "GET",
       "/api/v1/events?kind=audit&since=-24h&limit=5",
       "",
       "TIME  KIND  SEVERITY  ACTOR  SUMMARY\n"},
      {"results",
       {"17"},
       "GET",
       "/api/v1/targets/17/results?since=-1h&limit=50&desc=1",
       "",
       "TIME  FAM  PAIR  STATUS  HTTP  RTT  TTFB  WAIT  TOTAL  ADDRESS  DETAIL\n"},
      {"token",
       {"create", "ci", "-scope", "host", "-hosts", "web1,web2", "-rw"},
       "POST",
       "/api/v1/tokens",
       R"({"label":"ci","scope":"host","hosts":["web1","web2"],"customers":null,"sites":[],
           "write":true,"expires":""})",
       "kt_new\n"},
      {"token",
       {"mint", "ro", "-customers", "1,x", "-expires", "720h"},
       "POST",
       "/api/v1/tokens",
       R"({"label":"ro","scope":"global","hosts":[],"customers":[1,0],"sites":[],
           "write":false,"expires":"720h"})",
       "kt_new\n"},
      {"token", {"revoke", "5"}, "DELETE", "/api/v1/tokens/5", "", ""},
      {"channels",
       {"add", "alerts", "-kind", "webhook", "-config", R"({"url": "http://h/"})"},
       "PUT",
       "/api/v1/channels/alerts",
       R"({"kind":"webhook","config":{"url":"http://h/"}})",
       "channel alerts saved\n"},
      {"channels",
       {"test", "alerts"},
       "POST",
       "/api/v1/channels/alerts/test",
       "",
       "channel alerts: test sent\n"},
      {"channels", {"rm", "alerts"}, "DELETE", "/api/v1/channels/alerts", "", ""},
      {"windows",
       {"add", "-site", "a.test", "-for", "30m"},
       "POST",
       "/api/v1/windows",
       R"({"site":"a.test","host":"","all":false,"duration":"30m","note":""})",
       "window #3 open until 15:05\n"},
      {"windows",
       {"declare", "-all", "-note", "upgrade"},
       "POST",
       "/api/v1/windows",
       R"({"site":"","host":"","all":true,"duration":"1h","note":"upgrade"})",
       "window #3 open until 15:05\n"},
      {"windows", {"close", "3"}, "DELETE", "/api/v1/windows/3", "", ""},
      {"customers",
       {"add", "Acme", "-kind", "reseller", "-company", "Acme SA"},
       "POST",
       "/api/v1/customers",
       R"({"name":"Acme","kind":"reseller","parent":0,"company":"Acme SA"})",
       "customer #7 created\n"},
      {"customers",
       {"identity", "7", "external", "crm-42"},
       "POST",
       "/api/v1/customers/7/identities",
       R"({"kind":"external","value":"crm-42","host":0})",
       ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    std::string what = c.verb;
    for (const auto& a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    Ran r = sh_.run(c.verb, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto got = peer_.requests();
    ASSERT_EQ(got.size(), seen + 1);
    const ReceivedRequest& q = got[seen++];
    EXPECT_EQ(q.method, c.method);
    EXPECT_EQ(q.target, c.target);
    EXPECT_EQ(q.header("Authorization"), "Bearer kt_secret");
    if (c.body.empty()) {
      EXPECT_EQ(q.body, "");
      EXPECT_FALSE(q.has("Content-Type"));
    } else {
      EXPECT_EQ(q.header("Content-Type"), "application/json");
      EXPECT_EQ(JSON::parse(q.body), JSON::parse(c.body)) << q.body;
    }
  }
}

TEST_F(ClientTest, ListsAreTheDefaultSubVerb) {
  serve({{"/api/v1/hosts", ok(R"({"hosts":[]})")},
         {"/api/v1/monitors", ok(R"({"monitors":[]})")},
         {"/api/v1/tokens", ok(R"({"tokens":[]})")},
         {"/api/v1/channels", ok(R"({"channels":[]})")},
         {"/api/v1/windows", ok(R"({"windows":[]})")},
         {"/api/v1/customers", ok(R"({"customers":[]})")}});
  struct Case {
    std::string verb, sub, target;
  };
  for (const Case& c : std::vector<Case>{{"hosts", "", "/api/v1/hosts"},
                                         {"hosts", "ls", "/api/v1/hosts"},
                                         {"hosts", "list", "/api/v1/hosts"},
                                         {"monitors", "", "/api/v1/monitors?checks=1"},
                                         {"token", "", "/api/v1/tokens"},
                                         {"channels", "ls", "/api/v1/channels"},
                                         {"windows", "", "/api/v1/windows"},
                                         {"customers", "", "/api/v1/customers"}}) {
    SCOPED_TRACE(c.verb + " " + c.sub);
    Ran r = sh_.run(c.verb,
                    c.sub.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sub});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(peer_.requests().back().method, "GET");
    EXPECT_EQ(peer_.requests().back().target, c.target);
  }
}

// The server pages the channels and the windows: the list verbs follow "next" to the last
// page, and stop on a page that names a cursor already followed.
TEST_F(ClientTest, ListsFollowTheServersPages) {
  struct Case {
    std::string verb, key;
  };
  for (const Case& c : std::vector<Case>{{"channels", "channels"}, {"windows", "windows"}}) {
    SCOPED_TRACE(c.verb);
    for (const bool looping : {false, true}) {
      peer_.set_responder([c, looping](const ReceivedRequest& r) {
        const bool second = r.target.find("before=7") != std::string::npos;
        JSON page{{c.key, JSON::array({{{"id", second ? 9 : 7}, {"name", "n"}}})}};
        if (!second || looping) page["next"] = 7;
        return ok(page.dump());
      });
      sh_.env["KESTRANE_SERVER"] = peer_.url("/");
      const std::size_t before = peer_.requests().size();
      Ran r = sh_.run(c.verb, {});
      EXPECT_EQ(r.status, 0) << r.err;
      const auto got = peer_.requests();
      ASSERT_EQ(got.size(), before + 2);
      EXPECT_EQ(got[before].target, "/api/v1/" + c.verb);
      EXPECT_EQ(got[before + 1].target, "/api/v1/" + c.verb + "?before=7");
      EXPECT_NE(r.out.find("\n7 "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n9 "), std::string::npos) << r.out;
    }
  }
}

TEST_F(ClientTest, ImportSendsTheBytesAndReportsProblems) {
  serve({{"/api/v1/import",
          ok(R"({"hosts":2,"sites":3,"monitors":1,"problems":["site x: no host","y"]})")}});
  sh_.input = "hosts:\n  - name: web1\n";
  Ran r = sh_.run("import", {"-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "applied: 2 hosts, 3 sites, 1 monitors\n");
  EXPECT_EQ(r.err,
            "  problem: site x: no host\n  problem: y\n"
            "kestrane import: some entries were not applied\n");
  auto q = peer_.requests().back();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/v1/import");
  EXPECT_EQ(q.header("Content-Type"), "application/yaml");
  EXPECT_EQ(q.body, sh_.input);

  // In JSON mode the answer is the output, whatever it holds.
  r = sh_.run("import", {"--json", "-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"problems\": ["), std::string::npos) << r.out;

  r = sh_.run("import", {home_.file("missing.yaml")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrane import: open " + home_.file("missing.yaml") +
                       ": no such file or directory\n");
}

TEST_F(ClientTest, ExportWritesTheBytesUnchangedEvenInJsonMode) {
  std::string yaml = "# inventory\nhosts:\n  - name: web1\n";
  serve({{"/api/v1/export", Reply{200, {{"Content-Type", "application/yaml"}}, yaml}}});
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    Ran r = sh_.run("export", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, yaml);
  }
}

TEST_F(ClientTest, TokenCreatePrintsOnlyTheSecretOnStandardOutput) {
  serve({{"/api/v1/tokens", ok(R"({"token":{"id":4},"secret":"kt_new"})")}});
  Ran r = sh_.run("token", {"create", "ci"});
  EXPECT_EQ(r.out, "kt_new\n");
  EXPECT_EQ(r.err, "token #4 created, shown once\n");
}

TEST_F(ClientTest, MonitorWarningGoesToStandardError) {
  serve({{"/api/v1/monitors", ok(R"({"monitor":{"id":9},"warning":"interval raised to 60s"})")}});
  Ran r = sh_.run("monitors", {"add", "m"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "monitor #9 created\n");
  EXPECT_EQ(r.err, "  warning: interval raised to 60s\n");
}

// --- refusals before anything is sent ---------------------------------------------------------

TEST_F(ClientTest, WrongUsageFailsBeforeAnythingIsSent) {
  serve({});
  struct Case {
    std::string verb;
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {"hosts", {"add"}, "usage: kestrane hosts add <name> [-addr a,b] [-tags x,y] [-note …]"},
      {"hosts",
       {"add", "web1", "-bogus"},
       "usage: kestrane hosts add <name> [-addr a,b] [-tags x,y] [-note …]"},
      {"hosts", {"show"}, "usage: kestrane hosts show <name>"},
      {"hosts", {"rm", "a", "b"}, "usage: kestrane hosts rm <name> [-purge]"},
      {"hosts", {"frob"}, "usage: kestrane hosts list | add | show | rm"},
      {"sites", {"mv", "a", "b", "-purge"}, "usage: kestrane sites mv <domain> <host>"},
      {"sites", {"pause"}, "usage: kestrane sites pause <domain>"},
      {"sites", {"list", "-bogus"}, "unknown flag -bogus"},
      {"sites", {"list", "-host"}, "flag -host needs a value"},
      {"sites",
       {"add", "a.test", "-parent", "x"},
       "usage: kestrane sites add <domain> [-host name] [-type t] [-parent id] [-customer id] "
       "[-tags x,y] [-no-preset]\n"
       "  -no-preset: no monitor is made now; a hosted site with no monitor still gets its preset "
       "at the next housekeeping pass (within a minute), so pause the site to keep it unwatched"},
      {"sites", {"frob"}, "usage: kestrane sites list | add | show | mv | pause | resume | rm"},
      {"monitors", {"add", "check1", "-params", "{"}, ""},  // the parser's complaint, below
      {"monitors", {"resume"}, "usage: kestrane monitors resume <id>"},
      {"monitors", {"show", "1", "2"}, "usage: kestrane monitors show <id>"},
      {"incidents", {"-ack", "x"}, "invalid value \"x\" for flag -ack: parse error"},
      {"events", {"-since"}, "flag -since needs a value"},
      {"results", {}, "usage: kestrane results <target-id> [--since -1h] [--limit n]"},
      {"import", {}, "usage: kestrane import <file.yaml> (- for stdin)"},
      {"token", {"init"}, "`kestrane token init` runs on the server, against the state directory"},
      {"token",
       {"create"},
       "usage: kestrane token create <label> [-scope host -hosts a,b] [-rw] [-expires 720h]"},
      {"token", {"frob"}, "usage: kestrane token list | create | revoke | init"},
      {"channels",
       {"add", "alerts"},
       "usage: kestrane channels add <name> -kind discord -config '{\"webhook\":\"…\"}'"},
      {"channels", {"add", "alerts", "-kind", "webhook", "-config", "nope"}, ""},
      {"windows", {"close"}, "usage: kestrane windows close <id>"},
      {"windows", {"add", "-for"}, "flag -for needs a value"},
      {"customers",
       {"identity", "7", "external"},
       "usage: kestrane customers identity <customer-id> <kind> <value> [-host id]  (kind: "
       "plesk-login | external)"},
      {"customers", {"show"}, "usage: kestrane customers show <id>"},
      {"customers", {"frob"}, "usage: kestrane customers list | add | identity | show"},
      {"nonsense", {}, "unknown verb \"nonsense\""},
  };
  for (const auto& c : cases) {
    std::string what = c.verb;
    for (const auto& a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    Ran r = sh_.run(c.verb, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      // A flag set that refuses a value also lists its flags before the error line.
      EXPECT_TRUE(r.err.ends_with("kestrane " + c.verb + ": " + c.err + "\n")) << r.err;
    }
  }
  Ran r = sh_.run("monitors", {"add", "check1", "-params", "{"});
  EXPECT_TRUE(r.err.starts_with("kestrane monitors: params: ")) << r.err;
  r = sh_.run("channels", {"add", "alerts", "-kind", "webhook", "-config", "nope"});
  EXPECT_TRUE(r.err.starts_with("kestrane channels: config: ")) << r.err;
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ClientTest, NoTokenFailsBeforeAnythingIsSent) {
  serve({});
  sh_.env.erase("KESTRANE_TOKEN");
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kestrane hosts: no token: set KESTRANE_TOKEN or token: in "
            "~/.config/kestrane/cli.yaml (mint one with `kestrane token init` on the server)\n");
  EXPECT_TRUE(peer_.requests().empty());
}

// --- settings --------------------------------------------------------------------------------

TEST_F(ClientTest, SettingsOverrideEachOtherInOrder) {
  struct Case {
    std::string file;  // cli.yaml, "" for none
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string server, token;
    bool json = false;
    std::vector<std::string> rest;
  };
  std::vector<Case> cases = {
      {"", {}, {}, "http://127.0.0.1:17460", "", false, {}},
      {"server: http://file:1/\ntoken: kt_file\ncolour: red\n",
       {},
       {},
       "http://file:1",
       "kt_file",
       false,
       {}},
      {"server: ''\ntoken: kt_file\n", {}, {}, "http://127.0.0.1:17460", "kt_file", false, {}},
      {"server: http://file:1\ntoken: kt_file\n",
       {{"KESTRANE_SERVER", "http://env:2//"}, {"KESTRANE_TOKEN", "kt_env"}},
       {},
       "http://env:2",
       "kt_env",
       false,
       {}},
      {"token: kt_file\n",
       {{"KESTRANE_SERVER", ""}, {"KESTRANE_TOKEN", ""}},
       {},
       "http://127.0.0.1:17460",
       "kt_file",
       false,
       {}},
      {"token: kt_file\n",
       {{"KESTRANE_TOKEN", "kt_env"}},
       {"add", "--token=kt_flag", "web1", "-json", "--server=http://flag:3///", "-tags", "a"},
       "http://flag:3",
       "kt_flag",
       true,
       {"add", "web1", "-tags", "a"}},
      // The forms with a blank are the verb's to refuse, not settings.
      {"",
       {},
       {"--server", "http://x", "--json"},
       "http://127.0.0.1:17460",
       "",
       true,
       {"--server", "http://x"}},
      {"", {}, {"--server="}, "", "", false, {}},
      {"[unreadable", {}, {}, "http://127.0.0.1:17460", "", false, {}},  // a directory, below
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    support::TempDir home("cli-home");
    if (c.file == "[unreadable") {
      std::filesystem::create_directories(home.path() / ".config/kestrane/cli.yaml");
    } else if (!c.file.empty()) {
      home.write(".config/kestrane/cli.yaml", c.file);
    }
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = home.path().string();
    Io io;
    io.env = [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto made = newCLI(c.args, io);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->first.server, c.server);
    EXPECT_EQ(made->first.token, c.token);
    EXPECT_EQ(made->first.json, c.json);
    EXPECT_EQ(made->second, c.rest);
  }
}

TEST_F(ClientTest, AnUnparsableSettingsFileEndsWithStatusTwo) {
  std::string path = home_.write(".config/kestrane/cli.yaml", "server: [\n");
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with(path + ": ")) << r.err;
  EXPECT_EQ(r.out, "");

  home_.write(".config/kestrane/cli.yaml", "server: [a, b]\n");
  r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with(path + ": ")) << r.err;
}

TEST_F(ClientTest, WithoutHomeTheSettingsPathIsRelative) {
  support::TempDir cwd("cli-cwd");
  cwd.write(".config/kestrane/cli.yaml", "token: kt_here\n");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  Io io;
  io.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto made = newCLI({}, io);
  std::filesystem::current_path(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first.token, "kt_here");
}

// --- how a command ends ----------------------------------------------------------------------

TEST_F(ClientTest, RefusalsAndFailuresEndWithTheirLine) {
  struct Case {
    Reply reply;
    std::string err;
  };
  std::vector<Case> cases = {
      {Reply{401, {}, R"({"error":"invalid token","status":401})"},
       "kestrane hosts: invalid token\n"},
      {Reply{502, {}, "  <html>bad gateway</html>\n\n"},
       "kestrane hosts: <html>bad gateway</html>\n"},
      {Reply{500, {}, R"({"error":""})"}, "kestrane hosts: {\"error\":\"\"}\n"},
      {Reply{304, {}, ""}, "kestrane hosts: \n"},
      {Reply{200, {}, "not json"}, ""},  // a decoding failure, checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    serve({{"/api/v1/hosts", c.reply}});
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
      Ran r = sh_.run("hosts", args);
      if (c.reply.status == 200 && !args.empty()) {
        // JSON mode prints a successful answer as it came, with nothing added.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "not json");
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      if (c.err.empty()) {
        EXPECT_TRUE(r.err.starts_with("kestrane hosts: decode answer: ")) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
}

TEST_F(ClientTest, NetworkFailuresNameTheAddressWithoutItsPassword) {
  sh_.env["KESTRANE_SERVER"] = "http://ops:hunter2@127.0.0.1:1/";
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("kestrane hosts: Get \"http://ops:***@127.0.0.1:1/api/v1/hosts\": "))
      << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);

  r = sh_.run("hosts", {"--server="});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrane hosts: Get \"/api/v1/hosts\": ")) << r.err;

  r = sh_.run("hosts", {"--server=ftp://127.0.0.2"});
  EXPECT_EQ(r.err,
            "kestrane hosts: Get \"ftp://127.0.0.2/api/v1/hosts\": unsupported protocol scheme "
            "\"ftp\"\n");
}

TEST_F(ClientTest, AnErrorLineNeverHoldsTheToken) {
  serve({{"/api/v1/hosts", Reply{403, {}, R"({"error":"token kt_secret is read-only"})"}}});
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.err, "kestrane hosts: token *** is read-only\n");
}

// --- escaping --------------------------------------------------------------------------------

TEST_F(ClientTest, TypedValuesStayInTheirSegmentOrParameter) {
  serve({});
  struct Case {
    std::string verb;
    std::vector<std::string> args;
    std::string target;
  };
  std::vector<Case> cases = {
      {"monitors", {"show", "../tokens"}, "/api/v1/monitors/..%2Ftokens"},
      {"monitors", {"show", ".."}, "/api/v1/monitors/%2E%2E"},
      {"hosts", {"show", "."}, "/api/v1/hosts/%2E"},
      {"hosts", {"show", "a b/c?d#e"}, "/api/v1/hosts/a%20b%2Fc%3Fd%23e"},
      {"hosts", {"show", "web-1.example_x~"}, "/api/v1/hosts/web-1.example_x~"},
      {"sites", {"show", "…ü.test"}, "/api/v1/sites/%E2%80%A6%C3%BC.test"},
      {"token", {"revoke", "5?x=1"}, "/api/v1/tokens/5%3Fx%3D1"},
      {"results",
       {"../../status"},
       "/api/v1/targets/..%2F..%2Fstatus/results?since=-1h&limit=50&desc=1"},
      {"events",
       {"-since", "2026-03-09T10:00:00+01:00"},
       "/api/v1/events?kind=&since=2026-03-09T10%3A00%3A00%2B01%3A00&limit=100"},
      {"events", {"-kind", "a&limit=1"}, "/api/v1/events?kind=a%26limit%3D1&since=-24h&limit=100"},
      {"sites",
       {"list", "-host", "web 1", "-tag", "x#y"},
       "/api/v1/sites?host=web%201&status=&tag=x%23y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    (void)sh_.run(c.verb, c.args);
    ASSERT_FALSE(peer_.requests().empty());
    EXPECT_EQ(peer_.requests().back().target, c.target);
  }
}

// --- redirects -------------------------------------------------------------------------------

TEST_F(ClientTest, RedirectsNeverCarryTheTokenToAnotherOrigin) {
  HttpReceiver other("127.0.0.3");
  other.set_responder([](const ReceivedRequest&) { return ok(R"({"hosts":[]})"); });
  HttpReceiver other_port("127.0.0.2");
  other_port.set_responder([](const ReceivedRequest&) { return ok(R"({"hosts":[]})"); });
  struct Case {
    int status;
    HttpReceiver* to;
    std::string method;  // what the second hop is sent with
    bool body;
  };
  for (const Case& c : std::vector<Case>{{302, &other, "GET", false},
                                         {301, &other, "GET", false},
                                         {303, &other_port, "GET", false},
                                         {307, &other, "PUT", true},
                                         {308, &other_port, "PUT", true}}) {
    SCOPED_TRACE(c.status);
    std::string location = c.to->url("/elsewhere");
    int status = c.status;
    serve({{"/api/v1/hosts/web1", Reply{status, {{"Location", location}}, "moved"}}});
    size_t before = c.to->requests().size();
    Ran r = sh_.run("hosts", {"add", "web1"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = c.to->requests();
    ASSERT_EQ(got.size(), before + 1);
    const auto& q = got.back();
    EXPECT_EQ(q.target, "/elsewhere");
    EXPECT_EQ(q.method, c.method);
    EXPECT_FALSE(q.has("Authorization"));
    EXPECT_EQ(q.body.empty(), !c.body) << q.body;
    EXPECT_EQ(q.has("Content-Type"), c.body);
  }
}

TEST_F(ClientTest, RedirectsOnTheServerKeepTheTokenUpToTen) {
  int hops = 0;
  peer_.set_responder([&hops](const ReceivedRequest& r) {
    if (r.target == "/api/v1/hosts") return Reply{307, {{"Location", "/api/v1/hosts?hop=1"}}, ""};
    if (r.target.find("hop=") != std::string::npos && ++hops < 10) {
      return Reply{302, {{"Location", "?hop=" + std::to_string(hops + 1)}}, ""};
    }
    return ok(R"({"hosts":[]})");
  });
  sh_.env["KESTRANE_SERVER"] = peer_.url("/");
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 0) << r.err;
  auto got = peer_.requests();
  ASSERT_EQ(got.size(), 11u);  // the first request and ten redirects
  for (const auto& q : got) EXPECT_EQ(q.header("Authorization"), "Bearer kt_secret");

  peer_.set_responder([](const ReceivedRequest&) {
    return Reply{302, {{"Location", "/api/v1/hosts"}}, ""};
  });
  r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(": stopped after 10 redirects\n")) << r.err;
  EXPECT_EQ(peer_.requests().size(), 22u);
}

TEST_F(ClientTest, ATokenLostOnAnotherOriginIsNotRegained) {
  HttpReceiver other("127.0.0.3");
  std::string back = peer_.url("/api/v1/hosts?back=1");
  other.set_responder([back](const ReceivedRequest&) {
    return Reply{302, {{"Location", back}}, ""};
  });
  std::string away = other.url("/away");
  serve({{"/api/v1/hosts", ok(R"({"hosts":[]})")}});
  peer_.set_responder([away](const ReceivedRequest& r) {
    if (r.target == "/api/v1/hosts") return Reply{302, {{"Location", away}}, ""};
    return ok(R"({"hosts":[]})");
  });
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 0) << r.err;
  auto got = peer_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/api/v1/hosts?back=1");
  EXPECT_FALSE(got[1].has("Authorization"));
  EXPECT_FALSE(other.requests().back().has("Authorization"));
}

// An https server is verified against the trust store, and its redirect to plain http gets
// no token.
TEST_F(ClientTest, HttpsIsVerifiedAndNeverDowngradesWithTheToken) {
  support::TempDir dir("cli-tls");
  peers::TestCA ca(dir);
  peers::CertSpec spec;
  spec.ips = {"127.0.0.2"};
  peers::Issued cert = ca.issue("server", spec);
  HttpReceiver plain("127.0.0.2");
  plain.set_responder([](const ReceivedRequest&) { return ok(R"({"hosts":[]})"); });
  std::string location = plain.url("/api/v1/hosts");
  std::mutex mu;
  std::vector<std::string> heads;  // guarded by mu
  peers::TcpServer tls("127.0.0.2", [&](int fd, std::stop_token) {
    peers::TcpServer::hold_sigpipe();
    peers::serve_tls(fd, cert, [&](SSL* ssl) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu);
        heads.push_back(head);
      }
      std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + location +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    });
  });
  sh_.env["KESTRANE_SERVER"] = "https://127.0.0.2:" + std::to_string(tls.port());

  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  support::TempDir other_dir("cli-tls-other");
  peers::TestCA other(other_dir);
  ::setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);  // a store without the server's CA
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrane hosts: Get \"https://127.0.0.2:")) << r.err;
  EXPECT_TRUE(plain.requests().empty());

  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  r = sh_.run("hosts", {});
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ(r.status, 0) << r.err;
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(heads.empty());
    EXPECT_NE(heads.back().find("Authorization: Bearer kt_secret"), std::string::npos);
  }
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].has("Authorization"));
}

TEST_F(ClientTest, ProxiesFromTheEnvironmentAreUsed) {
  HttpReceiver proxy("127.0.0.3");
  proxy.set_responder([](const ReceivedRequest&) { return ok(R"({"hosts":[]})"); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  sh_.env["KESTRANE_SERVER"] = "http://kestrane.invalid:17460";
  Ran r = sh_.run("hosts", {});
  ::unsetenv("http_proxy");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://kestrane.invalid:17460/api/v1/hosts");
}

// --- JSON mode -------------------------------------------------------------------------------

TEST_F(ClientTest, JsonModeReindentsTheAnswerAndStopsAfterIt) {
  std::string body =
      R"( {"sites":[{"domain":"a.test","n":1.50e3,"e":{},"l":[ ],"s":"x\"}, y"}],"u":null})";
  serve({{"/api/v1/sites", ok(body)}, {"/api/v1/hosts", ok(R"({"hosts":[]})")}});
  Ran r = sh_.run("sites", {"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "sites": [
    {
      "domain": "a.test",
      "n": 1.50e3,
      "e": {},
      "l": [],
      "s": "x\"}, y"
    }
  ],
  "u": null
}
)");
  // The host-name lookup is the second request: JSON mode never makes it.
  EXPECT_EQ(peer_.requests().size(), 1u);
}

// The service ends its answers with a newline; JSON mode ends the output with one newline.
TEST_F(ClientTest, JsonModeEndsWithOneNewline) {
  serve({{"/api/v1/customers/7", ok("{\"customer\":{\"id\":7}}\n")}});
  Ran r = sh_.run("customers", {"show", "7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"customer\": {\n    \"id\": 7\n  }\n}\n");
}

TEST_F(ClientTest, ShowTurnsJsonModeOn) {
  serve({{"/api/v1/customers/7", ok(R"({"customer":{"id":7}})")}});
  Ran r = sh_.run("customers", {"show", "7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"customer\": {\n    \"id\": 7\n  }\n}\n");
}

TEST(Reindent, KeepsTokensAndDropsTrailingSpace) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", "[]"},
           {"  {\"a\" : [1,\n2]}\n", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
           {"{}\r\n \n", "{}"},
           {"\"\\u00e9\"", "\"\\u00e9\""},
           {"-0.0E+1", "-0.0E+1"},
       }) {
    std::string got;
    ASSERT_TRUE(reindent(c.in, [&](std::string_view s) { got += s; })) << c.in;
    EXPECT_EQ(got, c.out);
  }
  for (std::string bad : {"", "{", "[1,]", "\xEF\xBB\xBF{}", "{} {}", "nul"}) {
    EXPECT_FALSE(reindent(bad, [](std::string_view) { ADD_FAILURE(); })) << bad;
  }
  // Deep answers are streamed in pieces, not held.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  size_t pieces = 0, bytes = 0;
  ASSERT_TRUE(reindent(deep, [&](std::string_view s) {
    ++pieces;
    bytes += s.size();
  }));
  EXPECT_GT(pieces, 10u);
  EXPECT_EQ(json_depth(deep), 2000u);
}

TEST_F(ClientTest, DeeplyNestedAnswersAreRefusedNotDecoded) {
  serve({{"/api/v1/hosts",
          ok("{\"hosts\":" + std::string(100000, '[') + std::string(100000, ']') + "}")}});
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrane hosts: decode answer: nested too deeply\n");
}

// --- tables and formats ----------------------------------------------------------------------

TEST(Format, Ages) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    base::Duration age;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{seconds(0), "0s"},
                                         {seconds(42), "42s"},
                                         {milliseconds(59400), "59s"},
                                         {milliseconds(59600), "1m"},
                                         {seconds(-30), "-30s"},
                                         {seconds(3599), "59m"},
                                         {seconds(3600), "1h00m"},
                                         {seconds(5 * 3600 + 7 * 60 + 59), "5h07m"},
                                         {seconds(48 * 3600 - 60), "47h59m"},
                                         {seconds(48 * 3600), "2d"},
                                         {seconds(30 * 86400 + 3600), "30d"}}) {
    EXPECT_EQ(ago(kNow - c.age, kNow), c.text) << c.age.count();
  }
  EXPECT_EQ(ago(base::Time{}, kNow), "?");
}

TEST(Format, CommaLists) {
  EXPECT_EQ(split(" a, ,b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split("   ").empty());
  EXPECT_TRUE(split("").empty());
  EXPECT_TRUE(split(",,").empty());
  EXPECT_EQ(id_list("3,x"), "[3,0]");
  EXPECT_EQ(id_list(" "), "null");
}

TEST(Format, TablesPadByCharacters) {
  EXPECT_EQ(
      table_text(
          {{"NAME", "STATE", "NOTE"}, {"café", "", "last column unpadded"}, {"a\tb", "ok", ""}}),
      "NAME  STATE  NOTE\n"
      "café         last column unpadded\n"
      "a b   ok     \n");
  EXPECT_EQ(pad("é", 3), "é  ");
  EXPECT_EQ(pad("long", 2), "long");
}

TEST(Format, LocalTimes) {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  EXPECT_EQ(local_minute(kNow), "03-09 15:05");
  EXPECT_EQ(local_second(kNow), "03-09 15:05:07");
  EXPECT_EQ(local_date(kNow), "2026-03-09");
  EXPECT_EQ(local_clock(kNow), "15:05");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(ClientTest, StatusLines) {
  serve(
      {{"/api/v1/status", ok(R"({"sites":12,"targets":30,"down":1,"degraded":2,"unknown":0,"hosts":[
               {"name":"web1","status":"down","sites":3,"wrong":[
                 {"domain":"a.test","status":"down","reason":"timeout",
                  "since":"2026-03-09T14:00:07Z"}]},
               {"name":"","status":"ok","sites":1,"wrong":null}]})")}});
  Ran r = sh_.run("status", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "12 sites, 30 targets — 1 down, 2 degraded, 0 unknown\n"
            "web1                         down       3 sites\n"
            "  a.test                     down       timeout (since 5m)\n"
            "(no host)                    ok         1 sites\n");
}

struct TableCase {
  std::string name;
  std::string verb;
  std::vector<std::string> args;
  std::map<std::string, Reply> answers;
  std::string out;
};

TEST_F(ClientTest, TableGoldens) {
  std::vector<TableCase> cases = {
      {"hosts",
       "hosts",
       {},
       {{"/api/v1/hosts",
         ok(R"({"hosts":[{"id":1,"name":"web1","addresses":["127.0.0.2","::1"],"tags":null,
               "status":"ok","status_since":"2026-03-09T09:00:00Z"}]})")}},
       "HOST  STATUS  SINCE  ADDRESSES      TAGS\n"
       "web1  ok      5h05m  127.0.0.2,::1  \n"},
      {"sites with host names",
       "sites",
       {},
       {{"/api/v1/sites",
         ok(R"({"sites":[{"domain":"site1.test","type":"principal","host":1,"status":"down",
               "status_reason":"timeout","status_since":"2026-03-09T14:05:00Z"},
              {"domain":"b.test","type":"alias","status":"ok"}]})")},
        {"/api/v1/hosts", ok(R"({"hosts":[{"id":1,"name":"web1"}]})")}},
       "SITE        TYPE       HOST  STATUS  SINCE  REASON\n"
       "site1.test  principal  web1  down    7s     timeout\n"
       "b.test      alias            ok      ?      \n"},
      {"sites without the lookup",
       "sites",
       {},
       {{"/api/v1/sites", ok(R"({"sites":[{"domain":"a.test","type":"principal","host":1}]})")}},
       "SITE    TYPE       HOST  STATUS  SINCE  REASON\n"
       "a.test  principal                ?      \n"},
      {"monitors",
       "monitors",
       {},
       {{"/api/v1/monitors", ok(R"({"monitors":[
               {"id":3,"name":"home","target":8,"interval":300,"enabled":true,
                "check":{"state":"ok","last_run":"2026-03-09T14:04:07Z","last_error":""}},
               {"id":4,"name":"off","target":9,"interval":30,"enabled":false},
               {"id":5,"name":"new","target":10,"interval":0,"enabled":true},
               {"id":6,"name":"big","target":11,"interval":3600,"enabled":true,
                "check":{"state":"down","last_run":"0001-01-01T00:00:00Z","last_error":"refused"}}
             ]})")}},
       "ID  NAME  TARGET  EVERY   STATE   LAST  DETAIL\n"
       "3   home  8       5m0s    ok      1m    \n"
       "4   off   9       30s     paused  -     \n"
       "5   new   10      0s      -       -     \n"
       "6   big   11      1h0m0s  down    ?     refused\n"},
      {"incidents",
       "incidents",
       {"-all"},
       {{"/api/v1/incidents", ok(R"({"incidents":[
               {"id":7,"subject":"a.test","kind":"site","opened":"2026-03-09T12:00:00Z",
                "resolved":"2026-03-09T13:02:03.600Z","severity":"down","cause":"timeout",
                "summary":"","acked_by":"ann","parent":0},
               {"id":8,"subject":"b.test","kind":"site","opened":"2026-03-09T14:00:00Z",
                "severity":"degraded","cause":"slow","summary":"3 s to first byte","parent":7}
             ]})")}},
       "ID  SUBJECT            KIND  SEVERITY  OPENED       DURATION           ACK  CAUSE\n"
       "7   a.test             site  down      03-09 12:00  1h2m4s (resolved)  ann  timeout\n"
       "8   b.test (under #7)  site  degraded  03-09 14:00  5m                      "
       "3 s to first byte\n"},
      {"events",
       "events",
       {},
       {{"/api/v1/events",
         ok(R"({"events":[{"ts":"2026-03-09T14:05:07.250Z","kind":"audit","severity":"info",
               "actor":"token:ci","summary":"host web1 created"}]})")}},
       "TIME            KIND   SEVERITY  ACTOR     SUMMARY\n"
       "03-09 14:05:07  audit  info      token:ci  host web1 created\n"},
      {"results",
       "results",
       {"17"},
       {{"/api/v1/targets/17/results",
         ok(R"({"results":[{"ts":"2026-03-09T14:05:00Z","family":4,"pair":"a","status":"ok",
               "http_status":200,"t_ttfb":12345678,"t_total":20000000,"address":"127.0.0.2"},
              {"ts":"2026-03-09T14:04:00Z","family":6,"pair":"b","status":"down",
               "rtt":1500000,"error":"refused"}]})")}},
       "TIME            FAM  PAIR  STATUS  HTTP  RTT  TTFB  WAIT  TOTAL  ADDRESS    DETAIL\n"
       "03-09 14:05:00  4    a     ok      200   -    12.3  -     20.0   127.0.0.2  \n"
       "03-09 14:04:00  6    b     down    0     1.5  -     -     -                 refused\n"},
      {"tokens",
       "token",
       {},
       {{"/api/v1/tokens", ok(R"({"tokens":[{"id":1,"prefix":"kt_ab","label":"admin",
               "scope":{"write":true,"kind":"global","refs":null},
               "expires":"2026-04-08T10:00:00Z","last_used":"2026-03-09T14:05:00Z"},
              {"id":2,"prefix":"kt_cd","label":"ci","scope":{"kind":"host","refs":[1],"write":false}}]})")}},
       "ID  PREFIX  LABEL  SCOPE                                       LAST USED  EXPIRES\n"
       "1   kt_ab…  admin  {\"kind\":\"global\",\"refs\":null,\"write\":true}  7s         "
       "2026-04-08\n"
       "2   kt_cd…  ci     {\"kind\":\"host\",\"refs\":[1],\"write\":false}    ?          -\n"},
      {"channels",
       "channels",
       {},
       {{"/api/v1/channels",
         ok(R"({"channels":[{"id":1,"name":"ops","kind":"email","owner":0,"enabled":true,
               "last_test":"2026-03-09T13:05:07Z","last_outcome":"sent"}]})")}},
       "ID  NAME  KIND   OWNER  ENABLED  LAST   OUTCOME\n"
       "1   ops   email  0      true     1h00m  sent\n"},
      {"windows",
       "windows",
       {},
       {{"/api/v1/windows",
         ok(R"({"windows":[{"id":3,"scope_kind":"all","from":"2026-03-09T14:00:00Z",
               "mode":"silence","note":"upgrade","declared_by":"ann"},
              {"id":4,"scope_kind":"host","scope_ref":2,"from":"2026-03-09T14:00:00Z",
               "to":"2026-03-09T15:30:00Z","mode":"silence","declared_by":"bob"}]})")}},
       "ID  SCOPE    FROM         TO           MODE     BY   NOTE\n"
       "3   all #0   03-09 14:00  condition    silence  ann  upgrade\n"
       "4   host #2  03-09 14:00  03-09 15:30  silence  bob  \n"},
      {"customers sorted by id",
       "customers",
       {},
       {{"/api/v1/customers",
         ok(R"({"customers":[{"id":9,"kind":"customer","parent":2,"name":"Zed","status":"ok"},
               {"id":2,"kind":"reseller","name":"Acme","status":"ok"}]})")}},
       "ID  KIND      PARENT  NAME  STATUS\n"
       "2   reseller  0       Acme  ok\n"
       "9   customer  2       Zed   ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    Ran r = sh_.run(c.verb, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(ClientTest, AnswersOfTheWrongShapeFailToDecode) {
  serve({{"/api/v1/hosts", ok(R"({"hosts":[{"name":5}]})")},
         {"/api/v1/monitors", ok(R"({"monitors":{"id":1}})")},
         {"/api/v1/channels", ok("[1]")}});
  Ran r = sh_.run("hosts", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kestrane hosts: decode answer: ")) << r.err;
  r = sh_.run("monitors", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrane monitors: decode answer: ")) << r.err;
  r = sh_.run("channels", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrane channels: decode answer: array where an object was due\n");
}

}  // namespace
}  // namespace kestrane::cmd::client
