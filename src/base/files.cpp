/*
 * Reads whole files through POSIX calls and lists directory entries by suffix. A failed read comes
 * back as an error with the system's text, while a directory that cannot be opened just gives an
 * empty list.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrane::base {

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it delivered data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail("read " + path + ": " + errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> files_with_suffix(std::string_view dir, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec passed, a missing directory is reported there instead of thrown.
  std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
  if (ec) return names;
  for (const auto& e : it) {
    std::string n = e.path().filename().string();
    if (n.ends_with(suffix)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = (std::filesystem::path(dir) / n).string();
  return names;
}

}  // namespace kestrane::base
