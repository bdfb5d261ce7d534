#include "store/frame/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrane::store {

namespace fs = std::filesystem;

// Creates a directory and its missing parents with the given mode ("mkdir -p -m").
base::Result<void> makeDirs(const fs::path& dir, mode_t mode) {
  fs::path so_far;
  for (const fs::path& part : dir) {
    so_far /= part;
    if (so_far.empty() || part == "/") continue;
    if (::mkdir(so_far.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return base::fail(base::Error::msg("mkdir " + so_far.string() + ": " + std::strerror(err)));
  }
  return base::ok();
}

}  // namespace kestrane::store
