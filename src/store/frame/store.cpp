#include "store/frame/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.hpp"
#include "store/frame/fs.hpp"
#include "store/frame/space.hpp"
#include "store/history/reserve.hpp"
#include "store/history/splits.hpp"

namespace kestrane::store {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

Error osError(std::string_view op, const fs::path& p, int err) {
  return Error::msg(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

// SQLite's words for a write the disk refused ("disk I/O error", "database or disk is full").
bool diskRefused(const Error& e) { return e.message().find("disk") != std::string::npos; }

}  // namespace

namespace {

// Moves results files of the older flat layout (results/*.db) into results/0/, with their
// "-wal" and "-shm" companions. A name already taken in results/0/ is refused rather than
// overwritten, so no month of results can be lost to the move.
Result<void> legacyMove(const fs::path& dir) {
  const fs::path results = dir / "results";
  std::vector<fs::path> loose;
  std::error_code ec;
  for (fs::directory_iterator it(results, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".db" && it->is_regular_file()) loose.push_back(p);
  }
  if (ec) return base::fail(Error::msg("open " + results.string() + ": " + ec.message()));
  if (loose.empty()) return base::ok();

  const fs::path target = results / "0";
  if (auto r = makeDirs(target, 0700); !r) return r;
  for (const fs::path& p : loose) {
    // Every name is checked before anything moves, so a refusal leaves the file whole.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path from = p;
      from += suffix;
      fs::path to = target / from.filename();
      if (fs::exists(from, ec) && fs::exists(to, ec)) {
        return base::fail(osError("rename " + from.string(), to, EEXIST));
      }
    }
    // The companions go first: a crash between two renames must never leave a moved ".db"
    // without the write-ahead log that holds its last committed rows (SQLite would open the
    // file without them and later delete the orphaned log).
    for (const char* suffix : {"-wal", "-shm", ""}) {
      fs::path from = p;
      from += suffix;
      fs::path to = target / from.filename();
      if (!fs::exists(from, ec)) continue;
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return base::fail(osError("rename " + from.string(), to, errno));
      }
    }
  }
  return base::ok();
}

// The schema steps that split shared targets leave the incidents to carry to the history file
// and what they did to say. A carry that fails is tried again at the next start; the service
// runs meanwhile, its moved checks without the incident (they open their own if still down).
void carrySplits(Store& s) {
  auto carried = CarrySplits(s);
  if (!carried) {
    s.log().error(
        "store: shared checks split: incidents not carried, tried again at the next start",
        {base::Attr("err", carried.error())});
    return;
  }
  for (const SplitCarry::Step& st : carried->steps) {
    s.log().info(
        st.step == 36 ? "store: checks shared by several owners split"
                      : "store: operators' checks on several customers' sites split",
        {base::Attr("step", static_cast<std::int64_t>(st.step)), base::Attr("checks", st.checks),
         base::Attr("new_checks", st.targets), base::Attr("monitors_moved", st.moved),
         base::Attr("open_incidents_carried", st.carried)});
  }
}

}  // namespace

Store::Store(fs::path dir, StepsFor steps, base::Logger& log)
    : dir_(std::move(dir)), steps_(std::move(steps)), log_(log) {}

base::Logger& quietLogger() {
  static base::Logger quiet([](std::string_view) {});
  return quiet;
}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Open(const fs::path& dir, base::Logger& log) {
  return Open(
      dir, [](std::string_view kind) { return migrations(kind); }, log);
}

namespace {

// Frees the spare (space.hpp); gives whether there was one to free.
bool freeSpare(const fs::path& dir, base::Logger& log, const Error& why) {
  const fs::path spare = dir / kSpareName;
  std::error_code ec;
  if (!fs::remove(spare, ec)) return false;
  log.warn("store: the disk is full; freed the spare blocks kept for this and opening again",
           {base::Attr("path", spare.string()), base::Attr("bytes", kSpareBytes),
            base::Attr("err", why)});
  return true;
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const fs::path& dir, StepsFor steps, base::Logger& log) {
  // Password hashes, token digests and sealed secrets live below: only the service's own
  // user may list or read them, whatever the process's file-creation mask.
  for (const fs::path& d : {dir, dir / "results", dir / "metrics"}) {
    if (auto r = makeDirs(d, 0700); !r) return base::fail(r.error().wrap("store"));
  }
  // One try at the whole opening; tried again once the spare is freed.
  auto openState = [&]() -> Result<std::unique_ptr<Store>> {
    std::unique_ptr<Store> s(new Store(dir, steps, log));
    if (auto r = s->openLongLived(); !r) {
      (void)s->Close();
      return base::fail(r.error());
    }
    if (auto r = legacyMove(dir); !r) {
      (void)s->Close();
      return base::fail(r.error().wrap("store"));
    }
    if (auto r = s->migrateMonths(); !r) {
      (void)s->Close();
      return base::fail(r.error());
    }
    carrySplits(*s);
    // The history reserve is read, and its room taken, now: while the disk still has some,
    // and before anything counts the state directory's files.
    (void)HistoryOwes(*s);
    return s;
  };
  auto s = openState();
  if (!s && isDiskFull(s.error()) && freeSpare(dir, log, s.error())) {
    s = openState();
  }
  if (!s && isDiskFull(s.error())) {
    return base::fail(Error::msg("store: the disk holding " + dir.string() +
                                 " is full; the state files cannot be opened until space is "
                                 "freed (" +
                                 s.error().message() + ")"));
  }
  if (s) (void)KeepSpare(dir);
  return s;
}

Result<void> Store::openLongLived() {
  struct Slot {
    std::shared_ptr<file>* f;
    const char* name;
    std::string_view kind;
  };
  for (const Slot& slot :
       {Slot{&main_, "kestrane.db", kKindMain}, Slot{&history_, "history.db", kKindHistory},
        Slot{&rollups_, "rollups.db", kKindRollups}}) {
    auto f = openFile((dir_ / slot.name).string(), slot.kind, steps_(slot.kind));
    if (!f) return base::fail(f.error());
    *slot.f = std::move(*f);
  }
  return base::ok();
}

// Opens every month file once so that each is at its latest version before the service runs.
Result<void> Store::migrateMonths() {
  for (std::string_view kind : {kKindResults, kKindMetrics}) {
    const fs::path root = dir_ / std::string(kind);
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator h(root, ec), end; !ec && h != end; h.increment(ec)) {
      if (!h->is_directory()) continue;
      std::error_code ec2;
      for (fs::directory_iterator m(h->path(), ec2); !ec2 && m != end; m.increment(ec2)) {
        if (m->path().extension() == ".db" && m->is_regular_file()) files.push_back(m->path());
      }
    }
    for (const fs::path& p : files) {
      auto f = openFile(p.string(), kind, steps_(kind));
      if (!f && diskRefused(f.error())) {
        // A full disk: the file cannot even be read without room for its log's index. It is
        // brought up to date whenever it is next opened; the service starts meanwhile.
        log_.warn("store: a month file cannot be opened now: the disk refuses writes",
                  {base::Attr("path", p.string()), base::Attr("err", f.error())});
        continue;
      }
      if (!f) return base::fail(f.error());
      (void)(*f)->close();
    }
  }
  return base::ok();
}

bool Store::closed() const {
  std::lock_guard lock(closeMu_);
  return closed_;
}

Result<void> Store::Close() {
  std::lock_guard lock(closeMu_);
  return closeLocked();
}

Result<void> Store::closeLocked() {
  if (closed_) return base::ok();
  {
    // Set before the month files close, so that no month() call can open one afterwards.
    std::lock_guard months(monthsMu_);
    closed_ = true;
  }
  Result<void> first = closeMonths();
  for (auto* f : {&rollups_, &history_, &main_}) {
    if (!*f) continue;
    auto r = (*f)->close();
    if (!r && first) first = r;
  }
  return first;
}

Result<std::map<std::string, std::int64_t>> Store::Sizes() const {
  std::map<std::string, std::int64_t> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".db") continue;
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    auto size = fs::file_size(p, ec2);
    // A month file removed while the walk runs is simply no longer there.
    if (ec2 == std::errc::no_such_file_or_directory) continue;
    if (ec2) return base::fail(Error::msg("stat " + p.string() + ": " + ec2.message()));
    out[p.lexically_relative(dir_).generic_string()] = static_cast<std::int64_t>(size);
  }
  if (ec) return base::fail(Error::msg("walk " + dir_.string() + ": " + ec.message()));
  return out;
}

// Writes the disk refused for want of space (space.hpp).

namespace {

// A file's note, kept beside it: unix milliseconds of the first refusal since the last commit,
// 0 for none.
struct SpaceNote {
  std::atomic<std::int64_t> ms{0};
};

}  // namespace

bool isDiskFull(const base::Error& err) {
  // SQLite's words, and the system's for a file the store writes itself.
  const std::string text = base::lower(err.message());
  return text.find("database or disk is full") != std::string::npos ||
         text.find("no space left on device") != std::string::npos;
}

void noteWrite(file& f, const base::Result<void>& outcome) {
  if (outcome) {
    f.ext<SpaceNote>().ms.store(0);
    return;
  }
  if (!isDiskFull(outcome.error())) return;
  std::int64_t none = 0;
  (void)f.ext<SpaceNote>().ms.compare_exchange_strong(none, base::to_millis(base::now()));
}

bool KeepSpare(const fs::path& dir) {
  const fs::path spare = dir / kSpareName;
  struct stat st {};
  if (::stat(spare.c_str(), &st) == 0) {
    return S_ISREG(st.st_mode) && st.st_blocks * 512 >= kSpareBytes;
  }
  struct statvfs vs {};
  if (::statvfs(dir.c_str(), &vs) != 0) return false;
  if (static_cast<std::int64_t>(vs.f_bavail) * static_cast<std::int64_t>(vs.f_frsize) <
      4 * kSpareBytes) {
    return false;
  }
  // Made under another name and renamed whole: a crash or a refusal never leaves a spare
  // that promises blocks it does not hold.
  const fs::path part = dir / (std::string(kSpareName) + ".part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  int rc = 0;
  while ((rc = ::fallocate(fd, 0, 0, kSpareBytes)) != 0 && errno == EINTR) {
  }
  // Without fallocate, written zeros hold the blocks as well.
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    const std::string zeros(64 * 1024, '\0');
    rc = 0;
    for (std::int64_t at = 0; rc == 0 && at < kSpareBytes;) {
      const ssize_t n = ::pwrite(fd, zeros.data(), zeros.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) rc = -1;
      at += n > 0 ? n : 0;
    }
  }
  const bool made = rc == 0 && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (made && ::rename(part.c_str(), spare.c_str()) == 0) return true;
  fs::remove(part, ec);
  return false;
}

base::Time SpaceRefused(Store& s) {
  if (s.closed()) return {};
  std::int64_t first = 0;
  for (file* f : {&s.main(), &s.history(), &s.rollups()}) {
    const std::int64_t ms = f->ext<SpaceNote>().ms.load();
    if (ms != 0 && (first == 0 || ms < first)) first = ms;
  }
  return base::from_millis(first);
}

void RecheckSpace(Store& s) {
  if (s.closed()) return;
  for (file* f : {&s.main(), &s.history(), &s.rollups()}) {
    if (f->ext<SpaceNote>().ms.load() == 0) continue;
    // A row of its own, changed each time, so that the commit writes a page.
    (void)f->writeOne("INSERT OR REPLACE INTO meta (key, value) VALUES ('writes_checked', ?)",
                      std::to_string(base::to_millis(base::now())));
  }
}

void logDropped(Store& s, std::string_view what, const base::Error& err) {
  s.log().warn("store: " + std::string(what), {base::Attr("err", err)});
}

std::int64_t SchemaVersion(Store& s) {
  if (s.closed()) return 0;
  auto v = s.main().metaInt("schema_version");
  return v ? *v : 0;
}

}  // namespace kestrane::store
