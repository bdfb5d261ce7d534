// SmallDisk: a small ext4 file system with 1 KiB blocks, made for one test in a file under a
// temporary directory and mounted through a loop device, that the test can fill to its last
// block. Blocks smaller than a memory page are what a small disk really has, and what makes a
// file written through a memory map need blocks after it was written (see
// platform/sqlite/vfs.hpp). Making one needs root, mkfs.ext4 and a free loop device; when any
// is missing, ok() is false and why() says which, for GTEST_SKIP.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace kestrane::support {

class SmallDisk {
 public:
  explicit SmallDisk(int mib = 16);
  ~SmallDisk();  // unmounts (which detaches the loop device)
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The mounted file system's root.
  const std::filesystem::path& path() const { return mount_; }

  // Fills the file system until it refuses writes, then frees `leave` blocks of 1 KiB.
  void fill(int leave = 0);
  // Frees what fill() took.
  void makeRoom();

 private:
  TempDir tmp_{"smalldisk"};
  std::filesystem::path mount_;
  bool mounted_ = false;
  std::string why_;
};

// SmallTmpfs: a tmpfs of a given size mounted over a directory (made when missing) for one
// test, to fill: the simplest disk that really runs out of space. Needs root; ok() and why()
// as SmallDisk's.
class SmallTmpfs {
 public:
  SmallTmpfs(std::filesystem::path dir, int mib);
  ~SmallTmpfs();  // unmounts
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Fills the file system until it refuses writes; makeRoom() frees that again.
  void fill();
  void makeRoom();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kestrane::support
