#include "store/frame/month.hpp"

#include <cstdio>
#include <system_error>

#include "store/frame/fs.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

std::string monthKey(std::chrono::year_month ym) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(ym.year()),
                static_cast<unsigned>(ym.month()));
  return buf;
}

std::optional<std::chrono::year_month> parseMonthKey(std::string_view key) {
  if (key.size() != 7 || key[4] != '-') return std::nullopt;
  int digits[6] = {};
  int n = 0;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    digits[n++] = key[i] - '0';
  }
  const int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const unsigned month = static_cast<unsigned>(digits[4] * 10 + digits[5]);
  if (month < 1 || month > 12) return std::nullopt;
  return std::chrono::year{year} / std::chrono::month{month};
}

std::string monthKey(base::Time t) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t)};
  return monthKey(ymd.year() / ymd.month());
}

std::string Store::monthPath(std::int64_t host, std::string_view month,
                             std::string_view kind) const {
  const char* top = kind == kKindMetrics ? "metrics" : "results";
  return (dir_ / top / std::to_string(host) / (std::string(month) + ".db")).string();
}

std::size_t Store::openMonths() const {
  std::lock_guard lock(monthsMu_);
  return lru_.size();
}

std::int64_t Store::monthOpens() const {
  std::lock_guard lock(monthsMu_);
  return monthOpens_;
}

Result<std::shared_ptr<file>> Store::month(std::int64_t host, std::string_view month,
                                           std::string_view kind, bool create) {
  std::lock_guard lock(monthsMu_);
  if (closed_) return base::fail(Error(base::ErrKind::closed, "store: closed"));

  // A pool closes its idle connections only when it is used; files nobody uses any more are
  // looked at here now and then, so their idle connections do not linger.
  if (auto t = std::chrono::steady_clock::now(); t - lastSweep_ > std::chrono::seconds(30)) {
    lastSweep_ = t;
    for (OpenMonth& m : lru_) m.f->db().sweep_idle();
  }

  MonthRef ref{host, std::string(month), std::string(kind)};
  if (auto hit = lruIdx_.find(ref); hit != lruIdx_.end()) {
    lru_.splice(lru_.begin(), lru_, hit->second);
    return hit->second->f;
  }

  const std::string path = monthPath(host, month, kind);
  std::shared_ptr<file> f;
  if (auto held = live_.find(path); held != live_.end()) {
    // Someone still holds the file the cache let go of: hand out that one, so that one path
    // never has two pools or two write locks.
    f = held->second.lock();
  }
  if (!f) {
    if (!create) {
      std::error_code ec;
      if (!fs::exists(path, ec) || ec) return std::shared_ptr<file>();
    } else if (auto r = makeDirs(fs::path(path).parent_path(), 0700); !r) {
      return base::fail(r.error().wrap("store"));
    }
    auto opened = openFile(path, kind, steps_(kind));
    if (!opened) return base::fail(opened.error());
    f = std::move(*opened);
    ++monthOpens_;
  }

  lru_.push_front(OpenMonth{std::move(ref), f});
  lruIdx_[lru_.front().ref] = lru_.begin();
  live_[path] = f;
  while (lru_.size() > kMaxOpenMonths) {
    // Only the cache's reference goes: a holder keeps using the file, which closes when the
    // last holder lets go.
    lruIdx_.erase(lru_.back().ref);
    lru_.pop_back();
  }
  if (live_.size() > 2 * kMaxOpenMonths) {
    std::erase_if(live_, [](const auto& e) { return e.second.expired(); });
  }
  return f;
}

Result<void> Store::closeMonths() {
  std::lock_guard lock(monthsMu_);
  Result<void> first = base::ok();
  auto closeOne = [&first](file& f) {
    auto r = f.close();
    if (!r && first) first = r;
  };
  for (OpenMonth& m : lru_) closeOne(*m.f);
  for (auto& [path, weak] : live_) {
    if (auto f = weak.lock()) closeOne(*f);
  }
  lru_.clear();
  lruIdx_.clear();
  live_.clear();
  return first;
}

Result<bool> Store::removeMonth(std::int64_t host, std::string_view month, std::string_view kind) {
  std::lock_guard lock(monthsMu_);
  if (closed_) return base::fail(Error(base::ErrKind::closed, "store: closed"));
  const std::string path = monthPath(host, month, kind);
  MonthRef ref{host, std::string(month), std::string(kind)};

  // While monthsMu_ is held nobody can get a new handle, so the use count below can only
  // fall: when it shows no holder besides the cache and this call, none can appear.
  std::shared_ptr<file> f;
  if (auto held = live_.find(path); held != live_.end()) f = held->second.lock();
  auto hit = lruIdx_.find(ref);
  if (f) {
    const long ours = 1 + (hit != lruIdx_.end() ? 1 : 0);
    if (f.use_count() > ours) {
      return base::fail(Error(base::ErrKind::conflict, "store: " + path + ": in use"));
    }
    (void)f->close();
  }
  if (hit != lruIdx_.end()) {
    lru_.erase(hit->second);
    lruIdx_.erase(hit);
  }
  live_.erase(path);
  f.reset();
  // Month files are made only through the cache, under monthsMu_ as this is: the file seen
  // here is the one this call removes, and no other removal can take it meanwhile.
  std::error_code ec;
  const bool there = std::filesystem::exists(path, ec);
  // The companions go first: a crash between two deletions must never leave an old log beside
  // a file created later at the same path, which would replay it into that file.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    if (auto r = remove(path + suffix); !r) return base::fail(r.error().wrap("store"));
  }
  return there;
}

}  // namespace kestrane::store
