// The process entry: dispatches the first argument to a verb and returns the exit status
// (0 success, 1 failure, 2 usage or configuration error).
#pragma once

namespace kestrane::cmd {

int run(int argc, char** argv);

}  // namespace kestrane::cmd
