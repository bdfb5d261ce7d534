// TempDir: a fresh directory under the system's temporary directory, removed with everything
// in it when the value goes. Every test that needs files on disk makes one; nothing else in
// the test tree picks its own temporary paths, so parallel runs never share one.
//
// KESTRANE_KEEP_TEST_DIRS=1 keeps the directories (their paths are printed) for a look with
// the sqlite3 shell after a failure.
#pragma once

#include <filesystem>
#include <string>

namespace kestrane::support {

class TempDir {
 public:
  // label names the directory ("kestrane-<label>-XXXXXX") so a kept one is easy to tell apart.
  explicit TempDir(const std::string& label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name under the directory (not created).
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes a file under the directory, making its parent folders, and gives its path.
  std::string write(const std::string& name, const std::string& content) const;
  // The content of a file under the directory, "" when it cannot be read.
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kestrane::support
