/*
 * Provides small file systems that tests can fill to the last byte and free again: an ext4 image
 * mounted through a loop device, or a tmpfs with a size limit. The constructors do not throw when
 * mounting fails; they store the reason in why_ and leave mounted_ false, and the destructors then
 * unmount nothing. fill() does not check this and writes under the mount directory whatever is
 * there, so the mount has to be confirmed first.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrane::support {

namespace fs = std::filesystem;

namespace {

constexpr int kCrumbs = 64;  // 1 KiB files made before the fill, freed one block at a time

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Writes to path until the file system refuses, in ever smaller pieces down to one byte.
void writeUntilFull(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(1 << 16, 'x');
  // The size is halved only when a write fails, from 65536 down to 1, and a failure at one byte
  // makes it 0 and ends the loop. A short write counts as progress and is followed by another of
  // the same size.
  for (std::size_t size = block.size(); size > 0;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;
  }
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

SmallDisk::SmallDisk(int mib) {
  mount_ = tmp_.path() / "disk";
  const fs::path image = tmp_.path() / "image";
  std::error_code ec;
  fs::create_directories(mount_, ec);
  if (::geteuid() != 0) {
    why_ = "making a small file system needs root";
    return;
  }
  int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The shift turns MiB into bytes, 4 becoming 4194304. Extending the file this way writes no
  // data.
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) {
    why_ = "cannot make the image file";
    return;
  }
  // The paths are our own temporary directory's, without quotes in them.
  if (!run("mkfs.ext4 -q -F -b 1024 '" + image.string() + "'")) {
    why_ = "mkfs.ext4 -b 1024 failed or is missing";
    return;
  }
  // mount's loop option detaches the loop device again at the unmount.
  if (!run("mount -t ext4 -o loop '" + image.string() + "' '" + mount_.string() + "'")) {
    why_ = "cannot mount the image through a loop device";
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (!mounted_) return;
  // A busy mount refuses the plain unmount and is then detached lazily. This body runs before tmp_
  // is destroyed, so the unmount precedes the directory's own cleanup.
  if (::umount2(mount_.c_str(), 0) != 0) (void)::umount2(mount_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(int leave) {
  std::error_code ec;
  fs::create_directories(mount_ / "crumbs", ec);
  // One crumb fills exactly one block of the 1024-byte size given to mkfs.
  const std::string crumb(1024, 'y');
  for (int i = 0; i < kCrumbs; ++i) {
    int fd = ::open((mount_ / "crumbs" / std::to_string(i)).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    (void)!::write(fd, crumb.data(), crumb.size());
    ::close(fd);
  }
  // The crumbs must exist by now, as the filler leaves no room to write them.
  writeUntilFull(mount_ / "filler");
  ::sync();
  // With leave = 3, crumbs 0, 1 and 2 go and three data blocks come free; more than kCrumbs cannot
  // be freed.
  for (int i = 0; i < leave && i < kCrumbs; ++i) {
    fs::remove(mount_ / "crumbs" / std::to_string(i), ec);
  }
  ::sync();
}

void SmallDisk::makeRoom() {
  std::error_code ec;
  fs::remove(mount_ / "filler", ec);
  fs::remove_all(mount_ / "crumbs", ec);
  ::sync();
}

SmallTmpfs::SmallTmpfs(fs::path dir, int mib) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const std::string options = "size=" + std::to_string(mib) + "m,mode=0700";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallTmpfs::fill() { writeUntilFull(dir_ / ".filler"); }

void SmallTmpfs::makeRoom() {
  std::error_code ec;
  fs::remove(dir_ / ".filler", ec);
}

}  // namespace kestrane::support
