// The process entry: reads the global flag -version, dispatches the first argument to a verb
// and returns the exit status (0 success and help, 1 failure, 2 usage or configuration error).
#pragma once

#include <span>
#include <string>

namespace kestrane::cmd {

int run(int argc, char** argv);
// The same with the arguments after the program name.
int run(std::span<const std::string> args);

// The usage text, exactly as printed on standard error.
std::string usage_text();
// What "kestrane help" prints after it: every client verb's usage line and flags.
std::string flags_text();

}  // namespace kestrane::cmd
