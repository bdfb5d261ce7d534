/*
 * Samples the running process and the file system of its state directory. Reader::Read gathers the
 * process figures from small helpers and ParseStat, and keeps the last CPU time and timestamp so
 * that a running total becomes a rate. ReadStorage starts from ReadSpace, stops there if that
 * failed, then sums the files and times a synced write. The helpers answer 0 or an empty text
 * where a source cannot be read, so a reading is still returned.
 */
#include "selfstat/selfstat.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"

namespace kestrane::selfstat {

namespace {

// Reads through the stream to its end rather than asking for a size, since /proc files report a
// size of 0.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t field_int(const std::vector<std::string_view>& f, std::size_t i) {
  int64_t v = 0;
  if (i < f.size()) base::parse_int(f[i], &v);
  return v;
}

int64_t memTotal() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!base::starts_with(line, "MemTotal:")) continue;
    std::istringstream ls(line);
    std::string key, kib;
    ls >> key >> kib;
    int64_t v = 0;
    if (!base::parse_int(kib, &v)) return 0;
    // The kernel gives the figure in units of 1024 bytes: 8000000 kB becomes 8192000000.
    return v * 1024;
  }
  return 0;
}

void fds(int* open, int* limit) {
  *open = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (!ec) {
    int n = 0;
    for (auto e = it; e != std::filesystem::directory_iterator(); e.increment(ec)) {
      if (ec) break;
      ++n;
    }
    // The listing's own descriptor is one of them.
    *open = n > 0 ? n - 1 : 0;
  }
  *limit = 0;
  // A limit of 2^31 or more would not fit an int, so it is reported as 0, like no limit.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < (rlim_t(1) << 31))
    *limit = static_cast<int>(rl.rlim_cur);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs the calling thread may run on, so a process pinned to 2 of 16 cores gives 2.
  // The online count is used only if the mask cannot be read, with 1 as the floor.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// The bytes of every file under dir. An entry that cannot be read (a directory that refuses
// to be listed, a file gone between listing and looking) is left out; the rest still counts.
int64_t dirSize(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  // An explicit stack of directories takes the place of recursion, so deep trees do not use up the
  // call stack.
  std::vector<fs::path> todo{dir};
  while (!todo.empty()) {
    fs::path d = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    fs::directory_iterator it(d, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;  // this directory cannot be read further; the others still count
      struct stat sb {};
      // lstat does not follow symbolic links: a link counts with its own size, and a link to a
      // directory is not entered, so link loops cannot trap the walk.
      if (::lstat(it->path().c_str(), &sb) != 0) continue;
      if (S_ISDIR(sb.st_mode)) {
        todo.push_back(it->path());
      } else {
        // Adds the file's length, not its disk blocks, so a sparse file counts in full and a file
        // with two hard links under dir counts twice.
        total += static_cast<int64_t>(sb.st_size);
      }
    }
  }
  return total;
}

}  // namespace

// The JSON library finds these overloads by argument type, so they must stay in the namespace of
// the structs.
void to_json(nlohmann::json& j, const StoreFile& f) {
  j = nlohmann::json{{"name", f.Name}, {"bytes", f.Bytes}};
}

void to_json(nlohmann::json& j, const KindCost& k) {
  j = nlohmann::json{{"kind", k.Kind}, {"runs", k.Runs}, {"wall_ms", k.WallMs}};
}

ProcStat ParseStat(std::string_view text, int64_t ticks_per_second, int64_t page_size) {
  ProcStat out;
  size_t close = text.rfind(')');
  // An empty text from read_all ends up here and gives all zeros.
  if (close == std::string_view::npos) return out;
  std::vector<std::string_view> f;
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t start = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    // The check keeps a trailing line feed from adding an empty field.
    if (i > start) f.push_back(rest.substr(start, i - start));
  }
  // f[0] is the state, field 3 of the documented layout: field n is f[n - 3].
  int64_t ticks = field_int(f, 11) + field_int(f, 12);
  // At 100 ticks per second each tick is worth 10000000, so 250 ticks give 2500000000. A rate of 0
  // leaves cpu at 0 instead of dividing by it.
  if (ticks_per_second > 0) out.cpu = base::Duration(ticks * (1000000000 / ticks_per_second));
  out.threads = static_cast<int>(field_int(f, 17));
  // The kernel counts resident memory in pages, hence the factor.
  out.rss = field_int(f, 21) * page_size;
  return out;
}

ProcessReading Reader::Read(base::Time now) {
  ProcessReading r;
  r.At = now;
  r.CPUs = usable_cpus();
  r.MemTotal = memTotal();
  r.Uptime = std::chrono::duration_cast<base::Duration>(now - started_);

  struct mallinfo2 mi = mallinfo2();
  // Blocks the allocator maps directly (hblkhd) lie outside its arena figures, so they are added
  // to both the used and the held total.
  r.HeapAlloc = mi.uordblks + mi.hblkhd;
  r.HeapSys = mi.arena + mi.hblkhd;
  r.NumGC = 0;
  r.GCPauseMs = 0;
  prevGC_ = r.NumGC;

  ProcStat ps = ParseStat(read_all("/proc/self/stat"), clockTck_, sysconf(_SC_PAGESIZE));
  r.Threads = ps.threads;
  r.Tasks = ps.threads;
  r.RSS = ps.rss;
  auto elapsed = std::chrono::duration_cast<base::Duration>(now - prevTS_);
  // Needs an earlier sample, growth in CPU time and a positive interval; otherwise CPU stays 0.
  // Half a second of CPU time over two seconds gives 250, and two fully busy cores give 2000.
  if (hasPrev_ && ps.cpu > prevCPU_ && elapsed.count() > 0)
    r.CPU = static_cast<int>((ps.cpu - prevCPU_).count() * 1000 / elapsed.count());
  // Stored only after the difference is taken, as the base for the next reading.
  prevCPU_ = ps.cpu;
  prevTS_ = now;
  hasPrev_ = true;

  fds(&r.FDs, &r.FDLimit);
  return r;
}

StorageReading ReadSpace(std::string_view dir) {
  StorageReading r;
  if (dir.empty()) {
    r.Err = "no state directory";
    return r;
  }
  std::string d(dir);
  struct statfs st {};
  if (::statfs(d.c_str(), &st) != 0) {
    r.Err = "statfs: " + base::errno_text(errno);
    return r;
  }
  auto bsize = static_cast<int64_t>(st.f_bsize);
  // f_bavail leaves out blocks reserved for root. With 4096-byte blocks, 250000 available of
  // 1000000 give a FreeShare of 0.25.
  r.FreeBytes = bsize * static_cast<int64_t>(st.f_bavail);
  r.TotalBytes = bsize * static_cast<int64_t>(st.f_blocks);
  if (r.TotalBytes > 0)
    r.FreeShare = static_cast<double>(r.FreeBytes) / static_cast<double>(r.TotalBytes);
  return r;
}

StorageReading ReadStorage(std::string_view dir) {
  StorageReading r = ReadSpace(dir);
  if (!r.Err.empty()) return r;
  std::string d(dir);
  r.DirBytes = dirSize(d);

  // The clock starts after the directory walk, so only the probe is timed, from open to unlink.
  // The walk also comes before the probe exists and does not count it.
  auto start = std::chrono::steady_clock::now();
  std::string probe = (std::filesystem::path(d) / ".write-probe").string();
  // O_TRUNC lets a probe file left by a killed process be reused.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.Err = "write: open " + probe + ": " + base::errno_text(errno);
    return r;
  }
  std::string line = base::rfc3339(base::now(), true);
  ssize_t n = ::write(fd, line.data(), line.size());
  // A short write counts as a failure and skips the sync. The probe is still closed and removed,
  // and WriteMs is still set.
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    r.Err = "write: write " + probe + ": " + (n < 0 ? base::errno_text(errno) : "short write");
  } else if (::fsync(fd) != 0) {
    // Without the sync the time would mostly show the page cache, not the storage.
    r.Err = "sync: sync " + probe + ": " + base::errno_text(errno);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  r.WriteMs = static_cast<double>(us.count()) / 1000.0;
  return r;
}

}  // namespace kestrane::selfstat
