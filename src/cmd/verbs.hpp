// The verbs the entry point dispatches to. Each takes the arguments after its verb (after the
// sub-verb for "token init", "user add" and "user passwd") and returns the process's exit
// status: 0 success, 1 failure while acting, 2 usage or configuration error.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrane::cmd {

// Runs the service (serve.cpp).
int serve(std::span<const std::string> args);

// Runs one client verb against a running service's API (client.cpp).
int runClient(std::string_view verb, std::span<const std::string> args);

// The build's identity, fixed when the executable is built.
std::string_view version();
std::string_view commit();
std::string_view built();

}  // namespace kestrane::cmd
