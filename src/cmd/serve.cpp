#include "cmd/serve.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cmd/flags.hpp"
#include "cmd/verbs.hpp"

namespace kestrane::cmd {

int serve(std::span<const std::string> args) {
  FlagSet fs("serve");
  std::string* config_path =
      fs.String("config", "/etc/kestrane/kestrane.yaml", "configuration file");
  std::string* state = fs.String("state", "", "state directory (overrides the configuration's)");
  bool* check_only = fs.Bool("t", false, "validate the configuration and exit");
  auto rest = fs.Parse(args);
  if (!rest) return is_help(rest.error()) ? 0 : 2;

  auto cfg = config::Load(*config_path);
  if (!cfg) {
    fmt::print(stderr, "{}\n", cfg.error().Error());
    return 2;
  }
  if (!state->empty()) cfg->state = *state;

  if (*check_only) {
    fmt::print("{}: configuration OK (listen {}, state {}, budget {} global / {} per host)\n",
               *config_path, cfg->listen, cfg->state, cfg->budget.global.String(),
               cfg->budget.per_host.String());
    return 0;
  }
  return run_service(std::move(*cfg));
}

// The service's start-up sequence is wired in here once its parts exist.
int run_service(config::Config /*cfg*/) {
  fmt::print(stderr, "kestrane serve: the service cannot run from this build yet\n");
  return 1;
}

}  // namespace kestrane::cmd
