// File-system helpers of the store (internal to the store module).
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.hpp"

namespace kestrane::store {

// Creates a directory and its missing parents with the given mode, like "mkdir -p -m";
// "mkdir <path>: <reason>" on failure.
base::Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace kestrane::store
