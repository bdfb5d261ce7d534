/*
 * Makes a uniquely named directory on construction, reads and writes files below it, and removes
 * the tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrane::support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& label) {
  std::string tmpl = (fs::temp_directory_path() / ("kestrane-" + label + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in tmpl itself, so tmpl holds the real path only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory from " + tmpl);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Only the first character counts: "1" and "10" keep the directory, "true" does not.
  if (const char* keep = std::getenv("KESTRANE_KEEP_TEST_DIRS"); keep && *keep == '1') {
    std::printf("kept %s\n", path_.c_str());
    return;
  }
  // A test may have taken the write right away from a folder to provoke a failure; give it
  // back everywhere first, or the removal stops there.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // A folder gets its rights back before increment() tries to enter it. Symlinks are left out
  // because permissions() follows them and would change a target that may lie outside.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  fs::create_directories((path_ / name).parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path_ / name, std::ios::binary) << content;
  return file(name);
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestrane::support
