// The local service `make run` sets up: its configuration, and the token hint it prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/run_binary.hpp"
#include "cmd/serve.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::cmd {
namespace {

// Runs the setup script and has serve -t read the resulting file, proving that the state directory
// is the db directory beside it, then checks token_hint by calling it directly.
TEST(LocalConfig, ServeCheckReportsTheStateDirectoryMakeRunOpens) {
  support::TempDir tmp("local");
  const auto dir = tmp.path();
  const std::string file = (dir / "var" / "kestrane.yaml").string();
  const std::string script = std::string(KESTRANE_SOURCE_DIR) + "/cmake/local-config.sh";
  ASSERT_EQ(std::system(("sh " + script + " " + file).c_str()), 0);

  auto ran = testing::run({"serve", "-t", "-config", file});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The closing comma ends the path, so a longer name starting with db would not match.
  EXPECT_NE(ran.out.find("state " + (dir / "var" / "db").string() + ","), std::string::npos)
      << ran.out;
}

TEST(TokenHint, NamesOnlyWhatDiffersFromTheDefaults) {
  struct Case {
    const char* program;
    const char* config;
    const char* state;
    const char* want;
  } cases[] = {
      {"kestrane", "/etc/kestrane/kestrane.yaml", "", "kestrane token init"},
      {"/w/build/kestrane", "var/kestrane.yaml", "",
       "/w/build/kestrane token init -config var/kestrane.yaml"},
      {"kestrane", "/etc/kestrane/kestrane.yaml", "/srv/db", "kestrane token init -state /srv/db"},
      {"/my dir/kestrane", "it's.yaml", "",
       "'/my dir/kestrane' token init -config 'it'\\''s.yaml'"},
  };
  for (const Case& c : cases) {
    // An option is left out when the config equals the default passed third or the state is empty.
    // Words with a space or quote are shell-quoted: it's.yaml becomes 'it'\''s.yaml'.
    EXPECT_EQ(token_hint(c.program, c.config, "/etc/kestrane/kestrane.yaml", c.state), c.want);
  }
}

}  // namespace
}  // namespace kestrane::cmd
