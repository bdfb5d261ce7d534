// Small file helpers with the error texts the system's messages use ("open PATH: no such file
// or directory").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrane::base {

// strerror(err) with its first letter in lower case, as messages write system failures.
std::string errno_text(int err);

// The whole file, or "open PATH: reason" / "read PATH: reason".
Result<std::string> read_file(const std::string& path);

// The paths of the entries directly in dir whose names end in suffix, sorted by name; none
// when the directory cannot be listed.
std::vector<std::string> files_with_suffix(std::string_view dir, std::string_view suffix);

}  // namespace kestrane::base
