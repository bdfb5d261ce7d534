// The serve verb: flags, configuration, the -t check, and the service's start-up and shutdown.
//
// Start-up builds the long-lived parts in a fixed order (logger, store, sealing key, page
// signatures, edge networks, then the engine, sessions and API; the console and the agent
// ingress are not wired yet and their mounts answer 404), joins them behind one HTTP listener
// whose every answer carries X-Kestrane-Build, and runs until SIGINT or SIGTERM, or until the
// engine loop or the main listener fails. A failing start-up step exits 1 after an error
// record naming the step; a configuration problem exits 2.
//
// The listener's mounts (API, agent ingress, console) each have their own handler budget and
// body limit (see main_mount in serve.cpp); every route table is checked before listening (a
// bad one fails the start with the record "routes"). "listening" and "profiles listening"
// name the address actually bound, so port 0 works. SIGHUP is ignored with an info record;
// SIGPIPE never ends the process.
//
// Shutdown writes "stopping", cancels the base request context 500 ms later (ending
// long-lived streams), drains the HTTP server for at most 10 s, waits (with a limit) for the
// tasks that use the store, and closes the store last. A handler still running shortly after
// the drain limit is logged and left: the store is then not closed (the handler may be inside
// it) and the process ends at once. It exits 0 after a signal and 1 when a failing engine
// loop or listener (an accept error that cannot recover) started it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "config/config.hpp"

namespace kestrane::cmd {

// Starts the service on a loaded, validated configuration and runs it until it stops; returns
// the exit status. Everything after the -t check happens here.
// token_hint is the command, as the operator would paste it, that mints the first API token
// for this configuration; it is logged when no token exists yet.
int run_service(config::Config cfg, std::string token_hint = "kestrane token init");

// The token-init command line for the configuration file and state flag serve was given: the
// program as it can be run from a shell, then -config and -state only where they differ from
// the defaults, each argument shell-quoted when it needs it.
std::string token_hint(std::string_view program, std::string_view config_path,
                       std::string_view default_config, std::string_view state_flag);

// The service logger: text records at level info to standard error and, when log_file is not
// empty, appended to that file too (created with mode 0640); a file that cannot be opened is
// silently left out.
std::unique_ptr<base::Logger> logger(const std::string& log_file);

// The machine's interface addresses in the system's order, without prefix lengths; an
// IPv4-mapped IPv6 address is given as plain IPv4. Empty when the interfaces cannot be listed.
std::vector<std::string> ownAddresses();

// The X-Kestrane-Build text: the version, then "+" and the commit unless the commit is empty
// or "unknown".
std::string build_text(std::string_view version, std::string_view commit);

}  // namespace kestrane::cmd
