// The serve verb: flags, configuration, the -t check and the start of the service.
#pragma once

#include "config/config.hpp"

namespace kestrane::cmd {

// Starts the service on a loaded, validated configuration and runs it until SIGINT or
// SIGTERM; returns the exit status. Everything after the -t check happens here.
int run_service(config::Config cfg);

}  // namespace kestrane::cmd
