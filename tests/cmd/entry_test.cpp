// The executable's entry, verbs and serve -t, run as a user runs them.
#include "cmd/entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::cmd {
namespace {

using testing::run;
namespace fs = std::filesystem;

// Runs the built executable through run() and compares its exit status, standard output and
// standard error with exact or leading text. Expected usage comes from usage_text(), called in the
// test process, so a change to that text reaches both sides at once. The tests of serve -t write a
// YAML file into the fixture's temporary directory and pass its path, which must then come back at
// the start of the summary or of a complaint. Status 0 stands for success or requested help, 2 for
// bad arguments or a bad configuration.
class Binary : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of that statement, before
  // the path is returned and another process opens the file.
  std::string file(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  support::TempDir tmp_{"cmd"};
  // Members are initialised in declaration order, so this must stay below tmp_.
  fs::path dir_ = tmp_.path();
};

TEST_F(Binary, VersionPrintsFourLinesWhateverFollows) {
  for (auto args :
       {std::vector<std::string>{"-version"}, std::vector<std::string>{"-version", "serve"},
        std::vector<std::string>{"--version", "nonsense"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // output begins with this text.
    EXPECT_EQ(r.out.rfind("kestrane ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  commit  "), std::string::npos);
    EXPECT_NE(r.out.find("\n  built   "), std::string::npos);
    EXPECT_NE(r.out.find("\n  c++     "), std::string::npos);
    EXPECT_NE(r.out.find(" linux/"), std::string::npos);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
  }
}

TEST_F(Binary, VerbsAndUsage) {
  const std::string usage = usage_text();
  // The first 42 characters are the 40 of the usage line plus two line breaks.
  EXPECT_EQ(usage.substr(0, 42), "usage: kestrane [-version] <verb> [args]\n\n");
  EXPECT_NE(usage.find("\n  serve        run the service (-config file, -state dir, -t)\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\n  token        list | create | revoke\n"), std::string::npos);
  EXPECT_TRUE(usage.ends_with("API's answer as is.\n"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string user_usage = "usage: kestrane user add|passwd <login>\n";
  // Usage goes to standard error whether it was asked for (0) or provoked by a mistake (2). Verbs
  // are case-sensitive, so "Serve" counts as unknown, and a wrong word after "user" brings that
  // verb's short usage instead of the full text.
  for (const auto& c : std::vector<Case>{
           {{}, 2, usage},
           {{"-h"}, 0, usage},
           {{"--help"}, 0, usage},
           {{"Serve"}, 2, usage},
           {{"frobnicate", "x"}, 2, usage},
           {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
           {{"user"}, 2, user_usage},
           {{"user", "delete", "bob"}, 2, user_usage},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// "help" lists every verb's flags after the usage; -h after a verb prints that verb's usage
// and flags on standard output and succeeds, before anything is sent.
TEST_F(Binary, HelpListsEachVerbsFlags) {
  auto r = run({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(usage_text() + "\n")) << r.err;
  for (const char* line :
       {"usage: kestrane hosts add <name> [-addr a,b] [-tags x,y] [-note …]\n  -addr string",
        "usage: kestrane sites list [flags]\n", "  -no-preset\n", "usage: kestrane status\n",
        "usage: kestrane events [flags]\n  -kind string"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  // Help is recognised after a verb group, after a full verb, and even behind a positional
  // argument and another flag, as in the monitors case.
  for (const auto& c : std::vector<Case>{
           {{"hosts", "add", "-h"}, "usage: kestrane hosts add <name> [-addr a,b]"},
           {{"hosts", "--help"}, "usage: kestrane hosts list | add | show | rm\n"},
           {{"sites", "show", "--help"}, "usage: kestrane sites show <domain>\n"},
           {{"sites", "list", "-h"}, "usage: kestrane sites list [flags]\n  -host string"},
           {{"monitors", "add", "web", "-kind", "http", "--help"}, "usage: kestrane monitors add"},
           {{"status", "-h"}, "usage: kestrane status\n"},
           {{"incidents", "-help"}, "usage: kestrane incidents [flags]\n"},
           {{"user", "add", "-h"}, "usage: kestrane user add <login> [-password …]\n  -"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(c.starts)) << r.out;
  }
}

TEST_F(Binary, ServeCheckPrintsTheSummary) {
  // An empty file is a valid configuration, so the summary below shows the built-in defaults.
  std::string path = file("k.yaml", "");
  auto r = run({"serve", "-config", path, "-t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, path +
                       ": configuration OK (listen 127.0.0.1:17460, state /var/lib/kestrane/db, "
                       "budget 50/s global / 2/s per host)\n");

  std::string tuned =
      file("t.yaml", "listen: 0.0.0.0:8080\nbudget:\n  global: 120/m\n  per_host: 30/m\n");
  // The file sets no state, so /srv/x comes from the flag. The rate 120/m is a whole 2 a second
  // and prints as 2/s, while 30/m would be half a request a second and stays per minute.
  r = run({"serve", "-t", "-state", "/srv/x", "--config=" + tuned});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tuned +
                       ": configuration OK (listen 0.0.0.0:8080, state /srv/x, budget 2/s global / "
                       "30/m per host)\n");
}

TEST_F(Binary, ServeReportsEveryProblemAndExitsTwo) {
  // One run must report the three problems together, in this order. The file sets no timeout, so
  // the 30s is measured against a default of 20s.
  std::string bad =
      file("bad.yaml", "listen: nowhere\nbudget:\n  workers: 0\nchecks:\n  slow: 30s\n");
  auto r = run({"serve", "-config", bad, "-t"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, bad + ": listen: \"nowhere\" is not host:port\n" + bad +
                       ": budget: workers must be positive\n" + bad +
                       ": checks: slow (30s) past timeout (20s) can never fire\n");

  std::string unknown = file("unknown.yaml", "# settings\nlisten: 127.0.0.1:1\nlog: x\n");
  r = run({"serve", "-config", unknown, "-t"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, unknown + ":3: unknown key \"log\"\n");

  std::string missing = (dir_ / "missing.yaml").string();
  r = run({"serve", "-config", missing, "-t"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, missing + ": open: no such file or directory\n");
}

TEST_F(Binary, ServeFlagErrors) {
  auto r = run({"serve", "-bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of serve:\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("  -config string\n    \tconfiguration file (default "
                       "\"/etc/kestrane/kestrane.yaml\")\n"),
            std::string::npos);
  // The one-letter switch has its description on the same line after a tab, whereas -config names
  // its type and continues on the next line.
  EXPECT_NE(r.err.find("  -t\tvalidate the configuration and exit\n"), std::string::npos);

  // Unlike -h after the verbs tested above, this help is expected on standard error.
  r = run({"serve", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("Usage of serve:\n", 0), 0u);

  r = run({"serve", "-config"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("flag needs an argument: -config\n", 0), 0u);
}

}  // namespace
}  // namespace kestrane::cmd
