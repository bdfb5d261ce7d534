// What the watch's files share with the engine's tests: the small decisions of the self check.
#pragma once

#include <string>
#include <vector>

#include "base/time.hpp"
#include "engine/watch/report.hpp"

namespace kestrane::engine {

// Whether a process reading covers a real window: some CPU was measured, or the engine has run
// for more than a minute.
bool selfWindow(int cpu, base::Time started, base::Time now);
// The sizes of a state directory's files by name (StoreFiles of the engine).
std::vector<StoreFile> state_file_sizes(const std::string& dir);

}  // namespace kestrane::engine
