#include "store/history/reserve.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>

#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"
#include "store/history/reserve_parts.hpp"

namespace kestrane::store {

using base::Result;

namespace reserve {

using json = nlohmann::json;

namespace {

// How many rows may be owed at most; beyond (or beyond Journal::kLive bytes), a row is
// refused, counted and logged.
constexpr std::size_t kMaxIncidents = 5000;
constexpr std::size_t kMaxAlerts = 20000;
constexpr std::size_t kMaxEvents = 20000;
// The most owed rows one transaction writes when what is owed is written.
constexpr std::size_t kFlushBatch = 256;
// How often the journal is synced at most: an append survives a crash of the process at
// once (it is in the page cache), a crash of the machine once synced.
constexpr std::chrono::milliseconds kSyncEvery{200};

std::string errnoText(int err) { return std::string(std::strerror(err)); }

// Seconds, as the history file keeps them.
base::Time second(base::Time t) { return base::from_unix(base::to_unix(t)); }

}  // namespace
}  // namespace reserve

// ---- the file format ----

namespace reserve {
namespace {

constexpr char kMagic[8] = {'K', 'R', 'S', 'V', '0', '0', '0', '2'};
// The reserve before it was a journal: two halves of 1 MiB, each one JSON document.
constexpr char kOldMagic[8] = {'K', 'R', 'S', 'V', '0', '0', '0', '1'};
constexpr std::size_t kOldHalf = 1 << 20, kOldHeader = 32;
constexpr std::uint32_t kEntry = 0, kSnapshotMark = 1;

std::uint64_t checksum(std::uint64_t gen, std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull ^ gen;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool readAt(int fd, std::string& buf, std::size_t n, off_t at) {
  buf.assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return got == n;
}

bool writeAt(int fd, std::string_view buf, off_t at) {
  std::size_t put = 0;
  while (put < buf.size()) {
    const ssize_t r =
        ::pwrite(fd, buf.data() + put, buf.size() - put, at + static_cast<off_t>(put));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      return false;
    }
    put += static_cast<std::size_t>(r);
  }
  return true;
}

std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
template <class T>
T take(const std::string& b, std::size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

std::string header(std::uint64_t gen) {
  std::string h(kMagic, 8);
  h += u64(gen) + u64(checksum(gen, std::string_view(kMagic, 8)));
  h.resize(64, '\0');
  return h;
}

std::string record(std::uint64_t gen, std::uint32_t type, std::string_view payload) {
  std::string r = u32(static_cast<std::uint32_t>(payload.size())) + u32(type) + u64(gen) +
                  u64(checksum(gen ^ type, payload));
  r += payload;
  return r;
}

// One half as read: its generation, its payloads and where its records end; complete once
// its snapshot mark was read.
struct Half {
  std::uint64_t gen = 0;
  std::vector<std::string> payloads;
  std::size_t end = 0;
  bool complete = false;
  bool magic = false;
  bool header = false;  // its header's sum holds: gen is what was written
};

Half readHalf(const std::string& bytes) {
  Half h;
  if (bytes.size() < 64 || std::memcmp(bytes.data(), kMagic, 8) != 0) return h;
  h.magic = true;
  h.gen = take<std::uint64_t>(bytes, 8);
  if (take<std::uint64_t>(bytes, 16) != checksum(h.gen, std::string_view(kMagic, 8))) return h;
  h.header = true;
  std::size_t at = 64;
  std::vector<std::string> snapshot;
  while (at + 24 <= bytes.size()) {
    const auto len = take<std::uint32_t>(bytes, at);
    const auto type = take<std::uint32_t>(bytes, at + 4);
    if (len == 0 && type == kEntry) break;
    if (take<std::uint64_t>(bytes, at + 8) != h.gen || at + 24 + len > bytes.size()) break;
    const std::string_view payload(bytes.data() + at + 24, len);
    if (take<std::uint64_t>(bytes, at + 16) != checksum(h.gen ^ type, payload)) break;
    at += 24 + len;
    if (type == kSnapshotMark) {
      h.complete = true;
    } else {
      h.payloads.emplace_back(payload);
    }
  }
  h.end = at;
  return h;
}

// The reserve of the build before: the newer whole half's document, as entry payloads.
std::optional<std::vector<std::string>> readOld(int fd) {
  std::optional<json> best;
  std::uint64_t bestSeq = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    std::string head;
    const off_t at = static_cast<off_t>(half * kOldHalf);
    if (!readAt(fd, head, kOldHeader, at) || std::memcmp(head.data(), kOldMagic, 8) != 0) {
      continue;
    }
    const auto seq = take<std::uint64_t>(head, 8), len = take<std::uint64_t>(head, 16),
               sum = take<std::uint64_t>(head, 24);
    if (len > kOldHalf - kOldHeader || (best && seq < bestSeq)) continue;
    std::string body;
    if (!readAt(fd, body, len, at + static_cast<off_t>(kOldHeader))) continue;
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : body) {
      h ^= c;
      h *= 1099511628211ull;
    }
    if (h != sum) continue;
    json doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) continue;
    best = std::move(doc);
    bestSeq = seq;
  }
  if (!best) return std::nullopt;
  std::vector<std::string> out;
  const auto add = [&](const char* list, const char* type) {
    const json items = best->value(list, json::array());
    if (!items.is_array()) return;
    for (json j : items) {
      if (!j.is_object()) continue;
      j["t"] = type;
      out.push_back(j.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  };
  add("incidents", "i");
  add("alerts", "a");
  add("events", "e");
  return out;
}

bool allZero(const std::string& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

}  // namespace

Journal::Loaded Journal::open(const std::string& path, bool expectFile) {
  Loaded out;
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) {
    out.trouble = "history.reserve is not a file; rows the history file refuses cannot be kept";
    return out;
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    out.trouble = "history.reserve cannot be opened: " + errnoText(errno);
    return out;
  }
  keeper_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  read(path, expectFile, existed, existed ? st.st_size : 0, out);
  return out;
}

std::optional<Journal::Loaded> Journal::keep(const std::string& path, bool expectFile) {
  if (fd_ < 0 || keeper_ || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // The file opened may have been put aside, and a new one made, by the keeper before.
  struct stat mine {};
  struct stat there {};
  if (::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &there) != 0 ||
      mine.st_ino != there.st_ino || mine.st_dev != there.st_dev) {
    ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &mine) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return std::nullopt;
    }
  }
  keeper_ = true;
  Loaded out;
  read(path, expectFile, true, mine.st_size, out);
  return out;
}

void Journal::read(const std::string& path, bool expectFile, bool existed, off_t size,
                   Loaded& out) {
  gen_ = 0;
  half_ = 0;
  end_ = 0;
  if (!existed && expectFile) {
    out.trouble =
        "history.reserve was missing: rows owed to the history file at the last stop, "
        "if any, are lost";
  }
  std::optional<Half> best;
  bool foreign = false;
  // A half whose header was written last names a generation whose snapshot was whole when
  // written: one that no longer reads whole, or whose header no longer reads, was damaged.
  // (A stop while a snapshot is written leaves the older generation's header in place.)
  std::uint64_t damagedGen = 0;
  bool damagedHeader = false;
  for (std::size_t h = 0; h < 2; ++h) {
    std::string bytes;
    (void)readAt(fd_, bytes, kHalf, static_cast<off_t>(h * kHalf));
    Half half = readHalf(bytes);
    if (!half.magic && !bytes.empty() && !allZero(bytes.substr(0, 64))) foreign = true;
    if (half.magic && !half.complete) foreign = true;
    if (half.magic && !half.header) damagedHeader = true;
    if (half.header && !half.complete) damagedGen = std::max(damagedGen, half.gen);
    if (!half.complete || (best && best->gen >= half.gen)) continue;
    half_ = h;
    best = std::move(half);
  }
  // The first start's snapshot goes to the second half, so a reserve any start used reaches
  // into it: a shorter one was cut short, and its newer rows are gone.
  const bool cut = existed && expectFile && size < static_cast<off_t>(kHalf + kHead);
  if (cut && !foreign) {
    out.trouble = "history.reserve was cut short (" + std::to_string(size) +
                  " bytes): rows owed to the history file at the last stop, if any, are lost";
  }
  bool known = false;
  if (best) {
    known = true;
    gen_ = best->gen;
    end_ = best->end;
    out.records = std::move(best->payloads);
    if (damagedHeader || damagedGen > best->gen) {
      out.trouble =
          "the newer half of history.reserve is damaged: rows owed to the history file after "
          "its older half was written, if any, are lost";
    }
  } else if (auto old = readOld(fd_)) {
    known = true;
    if (cut) out.trouble.clear();  // the build before's reserve is two halves of 1 MiB
    out.records = std::move(*old);
    // The next snapshot goes to the second half, clear of the old halves.
    gen_ = 0;
    half_ = 0;
    end_ = kHalf;
  }
  if (!keeper_) {
    // The keeper may be writing what is read here: what is wrong with the file is its to say,
    // and the file is left as it is.
    out.trouble.clear();
    return;
  }
  if (!known && foreign) {
    // Kept aside for whoever looks into it; a new reserve takes its place.
    const std::string aside = path + ".unreadable";
    ::close(fd_);
    fd_ = -1;
    keeper_ = false;
    const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
    out.trouble = moved ? "history.reserve could not be read (damaged or not a reserve): kept "
                          "as history.reserve.unreadable; rows it owed are lost"
                        : "history.reserve could not be read (damaged or not a reserve) nor "
                          "moved aside: " +
                              errnoText(errno);
    if (!moved) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      out.trouble += "; a new one cannot be made: " + errnoText(errno);
      return;
    }
    keeper_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    if (!keeper_) return;
  }
  // The space is taken now, while there is some, for the day there is none.
  (void)takeRoom();
}

bool Journal::takeRoom() {
  if (fd_ < 0) return false;
  if (int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(2 * kHalf)); err != 0) {
    room_ = errnoText(err);
    return false;
  }
  room_.clear();
  return true;
}

bool Journal::writeRecord(std::size_t half, std::size_t at, std::string_view payload) {
  const std::string r = record(gen_, kEntry, payload);
  return writeAt(fd_, r, static_cast<off_t>(half * kHalf + at));
}

bool Journal::fits(std::size_t payload) const {
  return end_ >= kHead && end_ + recordSize(payload) <= kHalf;
}

bool Journal::append(std::string_view payload) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!fits(payload.size())) {
    errno = ENOSPC;
    return false;
  }
  if (!writeRecord(half_, end_, payload)) return false;
  end_ += recordSize(payload.size());
  dirty_ = true;
  return true;
}

bool Journal::snapshot(const std::vector<std::string_view>& payloads) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const std::uint64_t gen = gen_ + 1;
  const std::size_t half = 1 - half_;
  std::string body;
  for (std::string_view p : payloads) body += record(gen, kEntry, p);
  body += record(gen, kSnapshotMark, "");
  if (kHead + body.size() > kHalf) {
    errno = EFBIG;
    return false;
  }
  // The records first, the header last: a half is read only once its header and its mark
  // are both there, so a stop in between leaves the current half the one read.
  const off_t at = static_cast<off_t>(half * kHalf);
  if (!writeAt(fd_, body, at + static_cast<off_t>(kHead))) return false;
  if (!writeAt(fd_, header(gen), at)) return false;
  gen_ = gen;
  half_ = half;
  end_ = kHead + body.size();
  dirty_ = true;
  return true;
}

void Journal::sync() {
  // dirty_ first: it is set only once this process keeps the journal, whose descriptor then
  // stays as it is.
  if (!dirty_.exchange(false) || fd_ < 0) return;
  if (::fdatasync(fd_) != 0) dirty_ = true;
}

Journal::~Journal() {
  if (fd_ < 0) return;
  sync();
  ::close(fd_);
}

void Reserve::startSyncer() {
  syncer = std::thread([this] {
    std::unique_lock lock(syncMu);
    while (!stopping) {
      syncWake.wait(lock, [&] { return stopping || journal.dirty(); });
      // Appends that come meanwhile ride along with this sync.
      syncWake.wait_for(lock, kSyncEvery, [&] { return stopping; });
      lock.unlock();
      journal.sync();
      lock.lock();
    }
  });
}

Reserve::~Reserve() {
  {
    std::lock_guard lock(syncMu);
    stopping = true;
  }
  syncWake.notify_all();
  if (syncer.joinable()) syncer.join();
}

void Owed::clear() {
  incidents.clear();
  alerts.clear();
  events.clear();
  incidentRecs.clear();
  alertRecs.clear();
  eventRecs.clear();
  openByTarget.clear();
  alertsByIncident.clear();
  liveBytes = 0;
}

}  // namespace reserve

// ---- the entries as records ----

namespace reserve {
namespace {

std::string text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A record leaves out what reads back as its default (false, 0, ""): the reserve holds more.
std::string compactText(json j) {
  for (auto it = j.begin(); it != j.end();) {
    const json& v = *it;
    const bool empty = (v.is_boolean() && !v.get<bool>()) ||
                       (v.is_number_integer() && v.get<std::int64_t>() == 0) ||
                       (v.is_string() && v.get_ref<const std::string&>().empty());
    it = empty ? j.erase(it) : std::next(it);
  }
  return text(j);
}

std::int64_t unixOrZero(base::Time t) { return base::is_zero(t) ? 0 : base::to_unix(t); }
base::Time timeOrZero(std::int64_t n) { return n == 0 ? base::Time{} : base::from_unix(n); }

std::string incidentRecord(const OwedIncident& o) {
  const Incident& r = o.row;
  return compactText(json{{"t", "i"},
                          {"id", r.ID},
                          {"target", r.Target},
                          {"opened", base::to_unix(r.Opened)},
                          {"confirmed", unixOrZero(r.Confirmed)},
                          {"resolved", unixOrZero(r.Resolved)},
                          {"severity", r.Severity},
                          {"cause", r.Cause},
                          {"summary", r.Summary},
                          {"parent", r.Parent},
                          {"nature", r.Nature},
                          {"acked_by", r.AckedBy},
                          {"acked_at", unixOrZero(r.AckedAt)},
                          {"ack_note", r.AckNote},
                          {"ack_scope", r.AckScope},
                          {"owner_acked_by", r.OwnerAckedBy},
                          {"owner_acked_at", unixOrZero(r.OwnerAckedAt)},
                          {"owner_ack_note", r.OwnerAckNote},
                          {"owner_ack_scope", r.OwnerAckScope},
                          {"insert", o.insert},
                          {"confirm", o.confirm},
                          {"resolve", o.resolve},
                          {"set_parent", o.parent},
                          {"update", o.update},
                          {"ack", o.ack},
                          {"retarget", o.retarget},
                          {"confirm_parent", o.confirmParent}});
}

OwedIncident incidentOf(const json& j) {
  OwedIncident o;
  Incident& r = o.row;
  r.ID = j.value("id", std::int64_t{0});
  r.Target = j.value("target", std::int64_t{0});
  r.Opened = base::from_unix(j.value("opened", std::int64_t{0}));
  r.Confirmed = timeOrZero(j.value("confirmed", std::int64_t{0}));
  r.Resolved = timeOrZero(j.value("resolved", std::int64_t{0}));
  r.Severity = j.value("severity", "");
  r.Cause = j.value("cause", "");
  r.Summary = j.value("summary", "");
  r.Parent = j.value("parent", std::int64_t{0});
  r.Nature = j.value("nature", "");
  r.AckedBy = j.value("acked_by", "");
  r.AckedAt = timeOrZero(j.value("acked_at", std::int64_t{0}));
  r.AckNote = j.value("ack_note", "");
  r.AckScope = j.value("ack_scope", "");
  r.OwnerAckedBy = j.value("owner_acked_by", "");
  r.OwnerAckedAt = timeOrZero(j.value("owner_acked_at", std::int64_t{0}));
  r.OwnerAckNote = j.value("owner_ack_note", "");
  r.OwnerAckScope = j.value("owner_ack_scope", "");
  o.insert = j.value("insert", false);
  o.confirm = j.value("confirm", false);
  o.resolve = j.value("resolve", false);
  o.parent = j.value("set_parent", false);
  o.update = j.value("update", false);
  o.ack = j.value("ack", false);
  o.retarget = j.value("retarget", false);
  o.confirmParent = j.value("confirm_parent", std::int64_t{0});
  return o;
}

std::string alertRecord(const OwedAlert& o) {
  const Alert& a = o.row;
  return compactText(json{{"t", "a"},
                          {"id", a.ID},
                          {"ts", base::to_unix(a.TS)},
                          {"incident", a.Incident},
                          {"event", a.Event},
                          {"monitor", a.Monitor},
                          {"channel", a.Channel},
                          {"policy", a.Policy},
                          {"kind", a.Kind},
                          {"outcome", a.Outcome},
                          {"attempts", a.Attempts},
                          {"detail", a.Detail},
                          {"insert", o.insert}});
}

OwedAlert alertOf(const json& j) {
  OwedAlert o;
  Alert& a = o.row;
  a.ID = j.value("id", std::int64_t{0});
  a.TS = base::from_unix(j.value("ts", std::int64_t{0}));
  a.Incident = j.value("incident", std::int64_t{0});
  a.Event = j.value("event", std::int64_t{0});
  a.Monitor = j.value("monitor", std::int64_t{0});
  a.Channel = j.value("channel", std::int64_t{0});
  a.Policy = j.value("policy", std::int64_t{0});
  a.Kind = j.value("kind", "");
  a.Outcome = j.value("outcome", "");
  a.Attempts = j.value("attempts", 0);
  a.Detail = j.value("detail", "");
  o.insert = j.value("insert", false);
  return o;
}

std::string eventRecord(const OwedEvent& o) {
  const Event& e = o.row;
  return compactText(json{{"t", "e"},
                          {"id", o.id},
                          {"ts", base::to_unix(e.TS)},
                          {"kind", e.Kind},
                          {"subject_kind", e.SubjectKind},
                          {"subject_id", e.SubjectID},
                          {"severity", e.Severity},
                          {"summary", e.Summary},
                          {"data", e.Data},
                          {"actor", e.Actor},
                          {"notified", e.Notified},
                          {"target", e.Target}});
}

OwedEvent eventOf(const json& j) {
  OwedEvent o;
  o.id = j.value("id", std::int64_t{0});
  Event& e = o.row;
  e.TS = base::from_unix(j.value("ts", std::int64_t{0}));
  e.Kind = j.value("kind", "");
  e.SubjectKind = j.value("subject_kind", "");
  e.SubjectID = j.value("subject_id", std::int64_t{0});
  e.Severity = j.value("severity", "");
  e.Summary = j.value("summary", "");
  e.Data = j.value("data", "");
  e.Actor = j.value("actor", "");
  e.Notified = j.value("notified", false);
  e.Target = j.value("target", std::int64_t{0});
  return o;
}

std::string marksRecord(const Owed& q) {
  return compactText(
      json{{"t", "h"}, {"incident", q.maxIncident}, {"alert", q.maxAlert}, {"event", q.maxEvent}});
}

}  // namespace
}  // namespace reserve

// ---- the queue of owed rows ----

namespace reserve {
namespace {

std::string reservePath(Store& s) { return (s.dir() / "history.reserve").string(); }

std::int64_t fileMax(Store& s, std::string_view table) {
  auto n = s.history()
               .db()
               .query("SELECT COALESCE(MAX(id), 0) FROM " + std::string(table))
               .one<std::int64_t>();
  return n.value_or(0);
}

// The open owed new row of a target, indexed.
void indexIncident(Owed& q, const OwedIncident& o, bool add) {
  if (!o.insert) return;
  auto it = q.openByTarget.find(o.row.Target);
  if (!add) {
    if (it != q.openByTarget.end() && it->second == o.row.ID) q.openByTarget.erase(it);
    return;
  }
  if (o.row.open()) q.openByTarget[o.row.Target] = o.row.ID;
}

void remember(Owed& q, OwedIncident o, std::string rec) {
  const std::int64_t id = o.row.ID;
  if (auto it = q.incidents.find(id); it != q.incidents.end()) indexIncident(q, it->second, false);
  indexIncident(q, o, true);
  q.maxIncident = std::max(q.maxIncident, id);
  q.incidents[id] = std::move(o);
  q.incidentRecs[id] = std::move(rec);
}

void remember(Owed& q, OwedAlert o, std::string rec) {
  const std::int64_t id = o.row.ID;
  if (o.insert && !q.alerts.contains(id)) q.alertsByIncident.emplace(o.row.Incident, id);
  q.maxAlert = std::max(q.maxAlert, id);
  q.alerts[id] = std::move(o);
  q.alertRecs[id] = std::move(rec);
}

void remember(Owed& q, OwedEvent o, std::string rec) {
  const std::int64_t id = o.id;
  q.maxEvent = std::max(q.maxEvent, id);
  q.events[id] = std::move(o);
  q.eventRecs[id] = std::move(rec);
}

std::size_t liveOf(const Owed& q) {
  std::size_t n = 0;
  for (const auto* recs : {&q.incidentRecs, &q.alertRecs, &q.eventRecs}) {
    for (const auto& [id, r] : *recs) n += Journal::recordSize(r.size());
  }
  return n;
}

// Everything owed, as the first records of a new half.
bool snapshotAll(Reserve& r) {
  const std::string marks = marksRecord(r.owed);
  std::vector<std::string_view> all{marks};
  for (const auto* recs : {&r.owed.incidentRecs, &r.owed.alertRecs, &r.owed.eventRecs}) {
    for (const auto& [id, rec] : *recs) all.push_back(rec);
  }
  return r.journal.snapshot(all);
}

void logDrop(Store& s, Reserve& r, std::string_view what, std::string_view why) {
  const std::int64_t n = ++r.dropped;
  ++r.droppedSinceEmpty;
  r.dropWhy = std::string(why);
  // Every drop is counted; the log says the first and then every thousandth.
  if (n == 1 || n % 1000 == 0) {
    s.log().error("store: a row the history file refused was not kept",
                  {base::Attr("row", std::string(what)), base::Attr("why", std::string(why)),
                   base::Attr("dropped", n)});
  }
}

// Keeps one entry's new state where a restart finds it, then in memory; on a bound reached or
// a failed write, nothing changes and the refusal is counted. r.mu held.
template <class Entry>
Result<void> keep(Store& s, Reserve& r, std::map<std::int64_t, std::string>& recs,
                  std::size_t count, std::size_t max, std::int64_t id, Entry entry, std::string rec,
                  std::string_view what) {
  const auto old = recs.find(id);
  const std::size_t before = old == recs.end() ? 0 : Journal::recordSize(old->second.size());
  std::string why;
  if (old == recs.end() && count >= max) {
    why = "the reserve holds as many as it may";
  } else if (r.owed.liveBytes - before + Journal::recordSize(rec.size()) > Journal::kLive) {
    why = "the reserve is full";
  } else if (r.journal.keptElsewhere()) {
    why = "history.reserve is kept by another process on this state directory";
  } else if (!r.journal.usable()) {
    why = r.readTrouble.empty() ? "the reserve cannot be written" : r.readTrouble;
  } else {
    bool ok = false;
    if (r.journal.fits(rec.size())) {
      ok = r.journal.append(rec);
    } else {
      // The half is full: what is owed, with this entry's new state, starts the other one.
      std::string prev;
      if (old != recs.end()) prev = std::move(old->second);
      recs[id] = rec;
      ok = snapshotAll(r);
      if (!ok) {
        if (old != recs.end()) {
          recs[id] = std::move(prev);
        } else {
          recs.erase(id);
        }
      }
    }
    if (ok) {
      r.owed.liveBytes = r.owed.liveBytes - before + Journal::recordSize(rec.size());
      remember(r.owed, std::move(entry), std::move(rec));
      r.owing = true;
      r.writeTrouble.clear();
      return base::ok();
    }
    why = "the reserve cannot be written: " + errnoText(errno);
    r.writeTrouble = why;
  }
  logDrop(s, r, what, why);
  return base::fail(std::string(what) + ": the history file refuses writes and " + why);
}

Result<void> keepIncident(Store& s, Reserve& r, OwedIncident o, std::string_view what) {
  std::string rec = incidentRecord(o);
  const std::int64_t id = o.row.ID;
  return keep(s, r, r.owed.incidentRecs, r.owed.incidents.size(), kMaxIncidents, id, std::move(o),
              std::move(rec), what);
}

Result<void> keepAlert(Store& s, Reserve& r, OwedAlert o, std::string_view what) {
  std::string rec = alertRecord(o);
  const std::int64_t id = o.row.ID;
  return keep(s, r, r.owed.alertRecs, r.owed.alerts.size(), kMaxAlerts, id, std::move(o),
              std::move(rec), what);
}

// The history file's word that this state directory keeps its reserve as a journal: from
// then on the journal must be there, whole. A directory of a release before (one without the
// reserve, or one whose reserve was two JSON halves) has no such word, and its reserve, or
// its absence, is read as that release left it.
constexpr std::string_view kJournalKey = "reserve";
constexpr std::string_view kJournalWord = "journal";

bool journalKept(Store& s) {
  auto v = s.history().meta(kJournalKey);
  return v && *v == kJournalWord;
}

// Says in the history file that the journal is kept, once it holds a half. A refusal (a full
// disk) is tried again at the next write of what is owed.
void markJournal(Store& s, Reserve& r) {
  if (r.marked || !r.journal.usable()) return;
  r.marked = s.history()
                 .writeOne("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)",
                           std::string(kJournalKey), std::string(kJournalWord))
                 .has_value();
}

// Takes what the journal holds into the queue, in place of what it held, and, kept by this
// process, starts a new half with it. r.mu held.
void readBack(Store& s, Reserve& r, const std::string& path, Journal::Loaded got) {
  r.owed.clear();
  r.readTrouble = got.trouble;
  if (!got.trouble.empty()) {
    s.log().error("store: the history reserve could not be read",
                  {base::Attr("path", path), base::Attr("why", got.trouble)});
  }
  if (!r.journal.roomTrouble().empty()) {
    s.log().warn("store: no room taken for the history reserve",
                 {base::Attr("err", r.journal.roomTrouble())});
  }
  std::int64_t bad = 0;
  std::vector<Event> unnumbered;
  for (const std::string& p : got.records) {
    json j = json::parse(p, nullptr, false);
    if (!j.is_object()) {
      ++bad;
      continue;
    }
    try {
      const std::string t = j.value("t", "");
      if (t == "i") {
        OwedIncident o = incidentOf(j);
        if (o.row.ID > 0) remember(r.owed, o, incidentRecord(o));
      } else if (t == "a") {
        OwedAlert o = alertOf(j);
        if (o.row.ID > 0) remember(r.owed, o, alertRecord(o));
      } else if (t == "e") {
        OwedEvent o = eventOf(j);
        if (o.id > 0) {
          remember(r.owed, o, eventRecord(o));
        } else {
          unnumbered.push_back(o.row);
        }
      } else if (t == "h") {
        r.owed.maxIncident = std::max(r.owed.maxIncident, j.value("incident", std::int64_t{0}));
        r.owed.maxAlert = std::max(r.owed.maxAlert, j.value("alert", std::int64_t{0}));
        r.owed.maxEvent = std::max(r.owed.maxEvent, j.value("event", std::int64_t{0}));
      }
    } catch (const json::exception&) {
      ++bad;
    }
  }
  // An id a check's row names was handed out, even when the row it named was lost with a
  // reserve that could not be read: no later incident takes it.
  if (auto named = s.main()
                       .db()
                       .query("SELECT COALESCE(MAX(incident), 0) FROM checks WHERE incident <= ?",
                              kIncidentIdCeiling)
                       .one<std::int64_t>()) {
    r.owed.maxIncident = std::max(r.owed.maxIncident, *named);
  }
  // Events of the reserve before it numbered them get their numbers now.
  for (Event& e : unnumbered) {
    OwedEvent o{std::max(fileMax(s, "events"), r.owed.maxEvent) + 1, std::move(e)};
    remember(r.owed, o, eventRecord(o));
  }
  if (bad > 0) {
    s.log().error("store: records of the history reserve could not be read",
                  {base::Attr("records", bad)});
  }
  r.owed.liveBytes = liveOf(r.owed);
  // A new half with what was read: the next appends need not follow an old tail.
  if (r.journal.usable() && !snapshotAll(r)) {
    r.writeTrouble = "the reserve cannot be written: " + errnoText(errno);
    s.log().error("store: the history reserve cannot be written",
                  {base::Attr("err", r.writeTrouble)});
  } else {
    markJournal(s, r);
  }
  if (!r.owed.empty() && r.journal.usable()) {
    s.log().info("store: rows owed to the history file found at the start",
                 {base::Attr("incidents", static_cast<std::int64_t>(r.owed.incidents.size())),
                  base::Attr("alerts", static_cast<std::int64_t>(r.owed.alerts.size())),
                  base::Attr("events", static_cast<std::int64_t>(r.owed.events.size()))});
  }
  r.owing = !r.owed.empty();
}

// Reads the journal left by the last run into the queue, and starts a new half with it.
void load(Store& s, Reserve& r) {
  const bool expect = journalKept(s);
  const std::string path = reservePath(s);
  Journal::Loaded got = r.journal.open(path, expect);
  std::lock_guard lock(r.mu);
  r.marked = expect;
  readBack(s, r, path, std::move(got));
}

// A process that found the journal kept by another (a command run beside the service, or the
// service started while a command ran) keeps it once that one has ended, reading it as it was
// left: what this process read before may have been written since, or changed. r.mu held.
void claim(Store& s, Reserve& r) {
  if (!r.journal.keptElsewhere()) return;
  const bool expect = journalKept(s);
  const std::string path = reservePath(s);
  auto got = r.journal.keep(path, expect);
  if (!got) return;
  r.marked = expect;
  readBack(s, r, path, std::move(*got));
}

Reserve& reserveOf(Store& s) {
  Reserve& r = s.history().ext<Reserve>();
  std::call_once(r.loaded, [&] {
    load(s, r);
    r.startSyncer();
  });
  return r;
}

// ---- the flush ----

// An owed event under its id, once: the row already there is this event written before (a
// stop between the write and the reserve's new half), or another writer's that took the id
// meanwhile, in which case the owed event takes the next free one rather than being lost.
Result<void> writeOwedEvent(Tx& tx, std::int64_t id, const Event& e) {
  auto there =
      tx.query("SELECT ts, kind, summary FROM events WHERE id = ?", id).one([](const Row& x) {
        return std::tuple<std::int64_t, std::string, std::string>(
            x.int64(0), std::string(x.text_view(1)), std::string(x.text_view(2)));
      });
  if (there) {
    const auto& [ts, kind, summary] = *there;
    if (ts == base::to_unix(e.TS) && kind == e.Kind && summary == e.Summary) return base::ok();
    auto moved = insertEvent(tx, e, 0);
    if (!moved) return base::fail(moved.error());
    return base::ok();
  }
  if (!there.error().is(base::ErrKind::not_found) && !there.error().is(base::ErrKind::no_rows)) {
    return base::fail(there.error());
  }
  auto x = insertEvent(tx, e, id);
  if (!x) return base::fail(x.error());
  return base::ok();
}

// The owed rows one transaction of the flush writes, incidents first (alerts and evidence
// name them), then alerts, then events, each by id.
struct Batch {
  std::vector<std::int64_t> incidents, alerts, events;
  std::size_t size() const { return incidents.size() + alerts.size() + events.size(); }
};

Batch nextBatch(const Owed& q) {
  Batch b;
  const auto take = [&](const auto& rows, std::vector<std::int64_t>& ids) {
    for (auto it = rows.begin(); it != rows.end() && b.size() < kFlushBatch; ++it) {
      ids.push_back(it->first);
    }
  };
  take(q.incidents, b.incidents);
  take(q.alerts, b.alerts);
  take(q.events, b.events);
  return b;
}

Result<void> writeIncident(Tx& tx, std::int64_t id, const OwedIncident& o) {
  const Incident& i = o.row;
  if (o.insert) {
    return done(
        tx.exec("INSERT INTO incidents (id, target, opened, confirmed, resolved, severity, cause, "
                "summary, parent, nature, acked_by, acked_at, ack_note, ack_scope, "
                "owner_acked_by, owner_acked_at, owner_ack_note, owner_ack_scope) VALUES "
                "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET target = "
                "excluded.target, confirmed = excluded.confirmed, resolved = excluded.resolved, "
                "severity = excluded.severity, cause = excluded.cause, summary = "
                "excluded.summary, parent = excluded.parent, acked_by = excluded.acked_by, "
                "acked_at = excluded.acked_at, ack_note = excluded.ack_note, ack_scope = "
                "excluded.ack_scope, owner_acked_by = excluded.owner_acked_by, owner_acked_at = "
                "excluded.owner_acked_at, owner_ack_note = excluded.owner_ack_note, "
                "owner_ack_scope = excluded.owner_ack_scope",
                id, i.Target, base::to_unix(i.Opened), unixOrZero(i.Confirmed),
                unixOrZero(i.Resolved), i.Severity, i.Cause, i.Summary, i.Parent, i.Nature,
                i.AckedBy, unixOrZero(i.AckedAt), i.AckNote, i.AckScope, i.OwnerAckedBy,
                unixOrZero(i.OwnerAckedAt), i.OwnerAckNote, i.OwnerAckScope));
  }
  // The changes of a written row, in the order they were made possible: the target it
  // moved to before the resolution that ends it.
  if (o.retarget) {
    if (auto x = done(
            tx.exec("UPDATE incidents SET target = ? WHERE id = ? AND resolved = 0", i.Target, id));
        !x) {
      return x;
    }
  }
  if (o.confirm) {
    if (auto x = done(tx.exec(
            "UPDATE incidents SET confirmed = ?, parent = CASE WHEN ? = 0 THEN parent ELSE ? "
            "END WHERE id = ? AND confirmed = 0",
            base::to_unix(i.Confirmed), o.confirmParent, o.confirmParent, id));
        !x) {
      return x;
    }
  }
  if (o.parent) {
    if (auto x = done(
            tx.exec("UPDATE incidents SET parent = ? WHERE id = ? AND resolved = 0", i.Parent, id));
        !x) {
      return x;
    }
  }
  if (o.update) {
    if (auto x =
            done(tx.exec("UPDATE incidents SET severity = ?, cause = ?, summary = ? WHERE id = ?",
                         i.Severity, i.Cause, i.Summary, id));
        !x) {
      return x;
    }
  }
  if (o.ack) {
    if (auto x = done(tx.exec(
            "UPDATE incidents SET acked_by = ?, acked_at = ?, ack_note = ?, ack_scope = ?, "
            "owner_acked_by = ?, owner_acked_at = ?, owner_ack_note = ?, owner_ack_scope = ? "
            "WHERE id = ?",
            i.AckedBy, unixOrZero(i.AckedAt), i.AckNote, i.AckScope, i.OwnerAckedBy,
            unixOrZero(i.OwnerAckedAt), i.OwnerAckNote, i.OwnerAckScope, id));
        !x) {
      return x;
    }
  }
  if (o.resolve) {
    return done(tx.exec("UPDATE incidents SET resolved = ? WHERE id = ? AND resolved = 0",
                        base::to_unix(i.Resolved), id));
  }
  return base::ok();
}

Result<void> writeAlert(Tx& tx, std::int64_t id, const OwedAlert& o) {
  const Alert& a = o.row;
  return done(o.insert ? tx.exec("INSERT INTO alerts (id, ts, incident, event, monitor, channel, "
                                 "policy, kind, outcome, attempts, detail) VALUES "
                                 "(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET outcome = "
                                 "excluded.outcome, attempts = excluded.attempts, detail = "
                                 "excluded.detail",
                                 id, base::to_unix(a.TS), a.Incident, a.Event, a.Monitor, a.Channel,
                                 a.Policy, a.Kind, a.Outcome, a.Attempts, a.Detail)
                       : tx.exec("UPDATE alerts SET outcome = ?, attempts = ?, detail = ? WHERE "
                                 "id = ?",
                                 a.Outcome, a.Attempts, a.Detail, id));
}

Result<void> writeBatch(Tx& tx, const Owed& q, const Batch& b) {
  for (std::int64_t id : b.incidents) {
    if (auto x = writeIncident(tx, id, q.incidents.at(id)); !x) return x;
  }
  for (std::int64_t id : b.alerts) {
    if (auto x = writeAlert(tx, id, q.alerts.at(id)); !x) return x;
  }
  for (std::int64_t id : b.events) {
    if (auto x = writeOwedEvent(tx, id, q.events.at(id).row); !x) return x;
  }
  return base::ok();
}

// The rows of a written batch leave the queue; their records stay in the journal's half until
// the next snapshot, and a start that reads them writes them once more, which writes nothing
// new (a later change of the same row is a later record, which holds).
void forget(Owed& q, const Batch& b) {
  const auto drop = [&](std::map<std::int64_t, std::string>& recs, std::int64_t id) {
    if (auto it = recs.find(id); it != recs.end()) {
      q.liveBytes -= std::min(q.liveBytes, Journal::recordSize(it->second.size()));
      recs.erase(it);
    }
  };
  for (std::int64_t id : b.incidents) {
    indexIncident(q, q.incidents.at(id), false);
    q.incidents.erase(id);
    drop(q.incidentRecs, id);
  }
  for (std::int64_t id : b.alerts) {
    const OwedAlert& o = q.alerts.at(id);
    auto [from, to] = q.alertsByIncident.equal_range(o.row.Incident);
    for (auto it = from; it != to; ++it) {
      if (it->second == id) {
        q.alertsByIncident.erase(it);
        break;
      }
    }
    q.alerts.erase(id);
    drop(q.alertRecs, id);
  }
  for (std::int64_t id : b.events) {
    q.events.erase(id);
    drop(q.eventRecs, id);
  }
}

// Writes everything owed, a batch of at most kFlushBatch rows per transaction: a file that
// refuses writes refuses the first batch, so a try costs the same however much is owed, and
// a file with room for some rows takes those. Written twice, each row is written once (a stop
// between the write and the reserve's new half). r.mu held.
Result<void> flush(Store& s, Reserve& r) {
  Owed& q = r.owed;
  if (q.empty()) return base::ok();
  std::int64_t incidents = 0, alerts = 0, events = 0;
  while (!q.empty()) {
    const Batch b = nextBatch(q);
    const auto began = std::chrono::steady_clock::now();
    auto w = s.history().write([&](Tx& tx) { return writeBatch(tx, q, b); });
    r.offered += static_cast<std::int64_t>(b.size());
    if (!w) {
      r.failedAt = std::chrono::steady_clock::now();
      r.failedCost = r.failedAt - began;
      return w;
    }
    for (std::int64_t id : b.incidents) {
      const OwedIncident& o = q.incidents.at(id);
      if (!o.resolve) continue;
      s.log().info("incident resolved once the history file took it",
                   {base::Attr("incident", id), base::Attr("target", o.row.Target),
                    base::Attr("resolved", base::rfc3339(o.row.Resolved, false))});
    }
    incidents += static_cast<std::int64_t>(b.incidents.size());
    alerts += static_cast<std::int64_t>(b.alerts.size());
    events += static_cast<std::int64_t>(b.events.size());
    forget(q, b);
  }
  s.log().info("store: rows the history file refused are written",
               {base::Attr("incidents", incidents), base::Attr("alerts", alerts),
                base::Attr("events", events)});
  q.clear();
  r.owing = false;
  r.droppedSinceEmpty = 0;
  // A new half holding only the marks: should it not be written, the old one is written again
  // at the next start, which writes each row once.
  if (r.journal.usable() && !snapshotAll(r)) {
    s.log().warn("store: the history reserve was not emptied",
                 {base::Attr("err", errnoText(errno))});
  } else {
    markJournal(s, r);
  }
  return base::ok();
}

// ---- what readers and writers see ----

// What is owed of an incident, over the row a reader read (or in its place, for a new row).
void apply(Incident& inc, const OwedIncident& o) {
  if (o.insert) {
    inc = o.row;
    return;
  }
  if (o.retarget) inc.Target = o.row.Target;
  if (o.confirm) {
    inc.Confirmed = o.row.Confirmed;
    if (o.confirmParent != 0) inc.Parent = o.confirmParent;
  }
  if (o.parent) inc.Parent = o.row.Parent;
  if (o.update) {
    inc.Severity = o.row.Severity;
    inc.Cause = o.row.Cause;
    inc.Summary = o.row.Summary;
  }
  if (o.ack) {
    inc.AckedBy = o.row.AckedBy;
    inc.AckedAt = o.row.AckedAt;
    inc.AckNote = o.row.AckNote;
    inc.AckScope = o.row.AckScope;
    inc.OwnerAckedBy = o.row.OwnerAckedBy;
    inc.OwnerAckedAt = o.row.OwnerAckedAt;
    inc.OwnerAckNote = o.row.OwnerAckNote;
    inc.OwnerAckScope = o.row.OwnerAckScope;
  }
  if (o.resolve) inc.Resolved = o.row.Resolved;
}

Result<Incident> fileIncident(Store& s, std::int64_t id) {
  return s.history()
      .db()
      .query("SELECT " + incidentColumnsScoped() + " FROM incidents WHERE id = ?", id)
      .one(scanIncidentScoped);
}

// The owed entry of an incident as it stands: the one owed, or one made from the file's row.
// r.mu held.
std::optional<OwedIncident> entryOf(Store& s, Reserve& r, std::int64_t id) {
  if (auto it = r.owed.incidents.find(id); it != r.owed.incidents.end()) return it->second;
  auto row = fileIncident(s, id);
  if (!row) return std::nullopt;
  OwedIncident o;
  o.row = std::move(*row);
  return o;
}

Result<void> notFound(std::int64_t id) {
  return base::fail(base::Error::NotFound().wrap(named("incident", id)));
}

// A start without room for the journal (a disk nearly full) takes it once the disk has room,
// and writes the half the start could not; tried at most once a minute. r.mu held.
void makeLater(Store& s, Reserve& r) {
  if (!r.journal.usable()) return;
  const bool short_ = !r.journal.roomTrouble().empty();
  if (!short_ && r.marked) return;
  const auto now = std::chrono::steady_clock::now();
  if (r.roomTriedAt != std::chrono::steady_clock::time_point{} &&
      now - r.roomTriedAt < std::chrono::minutes(1)) {
    return;
  }
  r.roomTriedAt = now;
  if (short_ && r.journal.takeRoom()) {
    s.log().info("store: room taken for the history reserve");
  }
  if (r.journal.roomTrouble().empty() && !r.marked) {
    if (!r.writeTrouble.empty() && r.droppedSinceEmpty == 0) {
      if (!snapshotAll(r)) return;
      r.writeTrouble.clear();
    }
    markJournal(s, r);
  }
}

}  // namespace
}  // namespace reserve

bool reserve::refused(const base::Error& e) {
  using base::ErrKind;
  return !e.is(ErrKind::not_found) && !e.is(ErrKind::no_rows) && !e.is(ErrKind::closed) &&
         !e.is(ErrKind::invalid) && !e.is(ErrKind::conflict) && !e.is(ErrKind::forbidden) &&
         !e.is(ErrKind::read_only);
}

template <class R>
Result<R> throughReserve(Store& s, const std::function<Result<R>()>& direct,
                         const std::function<Result<R>()>& queued) {
  reserve::Reserve& r = reserve::reserveOf(s);
  Result<R> out = [&]() -> Result<R> {
    std::lock_guard lock(r.mu);
    reserve::claim(s, r);
    // What another process keeps is its to write: what this one read of it may be older than
    // what that one wrote since.
    const bool mine = !r.journal.keptElsewhere();
    if (mine && !r.owed.empty() &&
        r.mayRetry(std::chrono::steady_clock::now(), std::chrono::seconds(1))) {
      (void)reserve::flush(s, r);
    }
    if (r.owed.empty() || !mine) {
      Result<R> d = direct();
      if (d || !reserve::refused(d.error())) return d;
      // Only a keeper that can write the reserve keeps it; any other refusal is logged as a
      // drop.
      if (mine && r.journal.usable()) {
        s.log().warn("store: the history file refused a write; it is kept until the file takes it",
                     {base::Attr("err", d.error())});
      }
    }
    return queued();
  }();
  r.wakeSyncer();
  return out;
}
template Result<void> throughReserve(Store&, const std::function<Result<void>()>&,
                                     const std::function<Result<void>()>&);
template Result<bool> throughReserve(Store&, const std::function<Result<bool>()>&,
                                     const std::function<Result<bool>()>&);
template Result<std::int64_t> throughReserve(Store&, const std::function<Result<std::int64_t>()>&,
                                             const std::function<Result<std::int64_t>()>&);
template Result<Incident> throughReserve(Store&, const std::function<Result<Incident>()>&,
                                         const std::function<Result<Incident>()>&);

Result<std::size_t> SettleHistory(Store& s) {
  reserve::Reserve& r = reserve::reserveOf(s);
  if (!r.owing) return std::size_t{0};
  Result<std::size_t> out = [&]() -> Result<std::size_t> {
    std::lock_guard lock(r.mu);
    reserve::claim(s, r);
    if (r.journal.keptElsewhere()) return r.owed.size();
    auto f = reserve::flush(s, r);
    if (!f) return base::fail(f.error());
    return r.owed.size();
  }();
  r.wakeSyncer();
  return out;
}

bool KeepHistoryReserve(Store& s, std::chrono::milliseconds limit,
                        const std::function<bool()>& stopping) {
  reserve::Reserve& r = reserve::reserveOf(s);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (bool told = false;; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    {
      std::lock_guard lock(r.mu);
      reserve::claim(s, r);
      if (!r.journal.keptElsewhere()) {
        if (told) s.log().info("store: history.reserve is kept by this process now");
        return true;
      }
    }
    if (stopping && stopping()) return false;
    if (std::chrono::steady_clock::now() >= until) {
      s.log().error(
          "store: history.reserve is still kept by another process; rows the history file "
          "refuses are not kept until it ends",
          {base::Attr("waited_ms", static_cast<std::int64_t>(limit.count()))});
      return false;
    }
    if (!told) {
      s.log().warn("store: history.reserve is kept by another process; waiting for it to end");
      told = true;
    }
  }
}

bool HistoryOwes(Store& s) { return reserve::reserveOf(s).owing; }

std::int64_t HistoryDropped(Store& s) { return reserve::reserveOf(s).dropped; }

std::int64_t HistoryOffered(Store& s) { return reserve::reserveOf(s).offered; }

std::string HistoryReserveTrouble(Store& s) {
  reserve::Reserve& r = reserve::reserveOf(s);
  std::lock_guard lock(r.mu);
  reserve::makeLater(s, r);
  std::string out = r.readTrouble;
  const auto add = [&](const std::string& line) {
    if (line.empty()) return;
    if (!out.empty()) out += "; ";
    out += line;
  };
  if (r.droppedSinceEmpty > 0) {
    add(std::to_string(r.droppedSinceEmpty) + " rows the history file refused were not kept (" +
        (r.dropWhy.empty() ? std::string("the reserve is full") : r.dropWhy) + ")");
  }
  if (r.owing && !r.journal.roomTrouble().empty()) {
    add("no room was taken for history.reserve at the start: " + r.journal.roomTrouble());
  }
  return out;
}

void reserve::overlay(Store& s, Incident& inc) {
  Reserve& r = reserveOf(s);
  if (!r.owing) return;
  std::lock_guard lock(r.mu);
  if (auto it = r.owed.incidents.find(inc.ID); it != r.owed.incidents.end()) {
    const std::string scope = inc.AckScope, ownerScope = inc.OwnerAckScope;
    apply(inc, it->second);
    // The acknowledging scopes are the file's to say unless the acknowledgement is owed.
    if (!it->second.ack && !it->second.insert) {
      inc.AckScope = scope;
      inc.OwnerAckScope = ownerScope;
    }
  }
}

std::optional<Incident> reserve::owedIncident(Store& s, std::int64_t id) {
  Reserve& r = reserveOf(s);
  if (!r.owing) return std::nullopt;
  std::lock_guard lock(r.mu);
  auto it = r.owed.incidents.find(id);
  if (it == r.owed.incidents.end() || !it->second.insert) return std::nullopt;
  return it->second.row;
}

std::vector<Incident> reserve::owedIncidents(Store& s) {
  std::vector<Incident> out;
  Reserve& r = reserveOf(s);
  if (!r.owing) return out;
  std::lock_guard lock(r.mu);
  for (const auto& [id, o] : r.owed.incidents) {
    if (o.insert) out.push_back(o.row);
  }
  return out;
}

reserve::IdMarks reserve::marks(Store& s) {
  Reserve& r = reserveOf(s);
  std::lock_guard lock(r.mu);
  return IdMarks{r.owed.maxIncident, r.owed.maxAlert, r.owed.maxEvent};
}

std::optional<Incident> reserve::asRead(Store& s, std::int64_t id) {
  Reserve& r = reserveOf(s);
  std::lock_guard lock(r.mu);
  // An owed entry holds the whole row as it stands (made from the file's, with its changes).
  auto o = entryOf(s, r, id);
  if (!o) return std::nullopt;
  return o->row;
}

std::vector<Alert> reserve::owedAlerts(Store& s) {
  std::vector<Alert> out;
  Reserve& r = reserveOf(s);
  if (!r.owing) return out;
  std::lock_guard lock(r.mu);
  out.reserve(r.owed.alerts.size());
  for (const auto& [id, o] : r.owed.alerts) out.push_back(o.row);
  return out;
}

void reserve::overlayAlerts(Store& s, std::int64_t incident, std::vector<Alert>& alerts) {
  Reserve& r = reserveOf(s);
  if (!r.owing) return;
  std::lock_guard lock(r.mu);
  for (auto& a : alerts) {
    if (auto it = r.owed.alerts.find(a.ID); it != r.owed.alerts.end()) a = it->second.row;
  }
  auto [from, to] = r.owed.alertsByIncident.equal_range(incident);
  for (auto it = from; it != to; ++it) alerts.push_back(r.owed.alerts.at(it->second).row);
  std::sort(alerts.begin(), alerts.end(),
            [](const Alert& a, const Alert& b) { return a.ID < b.ID; });
  alerts.erase(std::unique(alerts.begin(), alerts.end(),
                           [](const Alert& a, const Alert& b) { return a.ID == b.ID; }),
               alerts.end());
}

// ---- the queued writes (r.mu held by throughReserve) ----

Result<Incident> reserve::queue::open(Store& s, std::int64_t target, base::Time opened,
                                      std::string_view severity, std::string_view cause,
                                      std::string_view summary, std::string_view nature) {
  Reserve& r = s.history().ext<Reserve>();
  // The target's open incident, as readers see it, is the one an opening finds.
  if (auto it = r.owed.openByTarget.find(target); it != r.owed.openByTarget.end()) {
    return r.owed.incidents.at(it->second).row;
  }
  auto rows = s.history()
                  .db()
                  .query(
                      "SELECT id FROM incidents WHERE target = ? AND resolved = 0 ORDER BY "
                      "opened DESC",
                      target)
                  .all<std::int64_t>();
  if (!rows) return base::fail(rows.error());
  for (std::int64_t id : *rows) {
    if (auto cur = entryOf(s, r, id)) {
      Incident inc = cur->row;
      if (inc.open() && inc.Target == target) return inc;
    }
  }
  OwedIncident o;
  o.insert = true;
  Incident& row = o.row;
  row.ID = std::max(fileMax(s, "incidents"), r.owed.maxIncident) + 1;
  row.Target = target;
  row.Opened = second(opened);
  row.Severity = severity.empty() ? "down" : std::string(severity);
  row.Cause = std::string(cause);
  row.Summary = std::string(summary);
  row.Nature = nature.empty() ? "outage" : std::string(nature);
  const Incident out = row;
  if (auto k = keepIncident(s, r, std::move(o), "incident"); !k) return base::fail(k.error());
  return out;
}

Result<void> reserve::queue::confirm(Store& s, std::int64_t id, base::Time at,
                                     std::int64_t parent) {
  Reserve& r = s.history().ext<Reserve>();
  auto o = entryOf(s, r, id);
  if (!o || !base::is_zero(o->row.Confirmed)) return notFound(id);
  o->row.Confirmed = second(at);
  if (o->insert) {
    if (parent != 0) o->row.Parent = parent;
  } else {
    o->confirm = true;
    o->confirmParent = parent;
  }
  return keepIncident(s, r, std::move(*o), "incident confirmation");
}

Result<void> reserve::queue::resolve(Store& s, std::int64_t id, base::Time at) {
  Reserve& r = s.history().ext<Reserve>();
  auto o = entryOf(s, r, id);
  if (!o || !o->row.open()) return notFound(id);
  o->row.Resolved = second(at);
  if (!o->insert) o->resolve = true;
  return keepIncident(s, r, std::move(*o), "incident resolution");
}

Result<void> reserve::queue::parent(Store& s, std::int64_t id, std::int64_t parent) {
  Reserve& r = s.history().ext<Reserve>();
  auto o = entryOf(s, r, id);
  if (!o || !o->row.open()) return notFound(id);
  // A confirmation owed with its parent: the later parent is the one that holds.
  o->confirmParent = 0;
  o->row.Parent = parent;
  if (!o->insert) o->parent = true;
  return keepIncident(s, r, std::move(*o), "incident parent");
}

Result<void> reserve::queue::update(Store& s, std::int64_t id, std::string_view severity,
                                    std::string_view cause, std::string_view summary) {
  Reserve& r = s.history().ext<Reserve>();
  auto o = entryOf(s, r, id);
  if (!o) return base::ok();  // no such row: the update changes nothing, as the file's would
  o->row.Severity = std::string(severity);
  o->row.Cause = std::string(cause);
  o->row.Summary = std::string(summary);
  if (!o->insert) o->update = true;
  return keepIncident(s, r, std::move(*o), "incident change");
}

Result<void> reserve::queue::ack(Store& s, std::int64_t id, std::string_view by,
                                 std::string_view note, base::Time at, std::string_view scope) {
  Reserve& r = s.history().ext<Reserve>();
  auto o = entryOf(s, r, id);
  if (!o) return base::ok();  // as the file's update of no row
  // One side's, as its scope says; a removal (no scope) is both sides'.
  const auto set = [&](std::string& b, base::Time& t, std::string& n, std::string& sc) {
    b = std::string(by);
    t = base::is_zero(at) ? base::Time{} : second(at);
    n = std::string(note);
    sc = std::string(scope);
  };
  Incident& row = o->row;
  if (scope.empty() || !OwnerSideAck(scope)) {
    set(row.AckedBy, row.AckedAt, row.AckNote, row.AckScope);
  }
  if (scope.empty() || OwnerSideAck(scope)) {
    set(row.OwnerAckedBy, row.OwnerAckedAt, row.OwnerAckNote, row.OwnerAckScope);
  }
  if (!o->insert) o->ack = true;
  return keepIncident(s, r, std::move(*o), "acknowledgement");
}

Result<void> reserve::queue::retarget(Store& s, std::int64_t from, std::int64_t to) {
  Reserve& r = s.history().ext<Reserve>();
  std::vector<std::int64_t> ids;
  if (auto it = r.owed.openByTarget.find(from); it != r.owed.openByTarget.end()) {
    ids.push_back(it->second);
  }
  auto rows = s.history()
                  .db()
                  .query("SELECT id FROM incidents WHERE target = ? AND resolved = 0", from)
                  .all<std::int64_t>();
  if (!rows) return base::fail(rows.error());
  ids.insert(ids.end(), rows->begin(), rows->end());
  for (std::int64_t id : ids) {
    auto o = entryOf(s, r, id);
    // What was resolved, or already moved, while owed stays where it is.
    if (!o || !o->row.open() || o->row.Target != from) continue;
    o->row.Target = to;
    if (!o->insert) o->retarget = true;
    if (auto k = keepIncident(s, r, std::move(*o), "incident moved"); !k) return k;
  }
  return base::ok();
}

Result<bool> reserve::queue::restore(Store& s, const Incident& row) {
  Reserve& r = s.history().ext<Reserve>();
  if (r.owed.incidents.contains(row.ID)) return false;
  // A row the file could not be asked about is never put in its place: the flush would
  // overwrite it.
  if (auto there = fileIncident(s, row.ID); there) {
    return false;
  } else if (!there.error().is(base::ErrKind::not_found) &&
             !there.error().is(base::ErrKind::no_rows)) {
    return base::fail(there.error());
  }
  OwedIncident o;
  o.insert = true;
  o.row = row;
  o.row.Opened = second(row.Opened);
  if (!base::is_zero(row.Confirmed)) o.row.Confirmed = second(row.Confirmed);
  if (!base::is_zero(row.Resolved)) o.row.Resolved = second(row.Resolved);
  if (auto k = keepIncident(s, r, std::move(o), "restored incident"); !k) {
    return base::fail(k.error());
  }
  return true;
}

std::int64_t reserve::queue::incidentMark(Store& s) {
  return s.history().ext<Reserve>().owed.maxIncident;
}

std::int64_t reserve::queue::alertMark(Store& s) {
  return s.history().ext<Reserve>().owed.maxAlert;
}

std::int64_t reserve::queue::eventMark(Store& s) {
  return s.history().ext<Reserve>().owed.maxEvent;
}

Result<std::int64_t> reserve::queue::addAlert(Store& s, const Alert& a) {
  Reserve& r = s.history().ext<Reserve>();
  OwedAlert o;
  o.insert = true;
  o.row = a;
  o.row.ID = std::max(fileMax(s, "alerts"), r.owed.maxAlert) + 1;
  o.row.TS = second(a.TS);
  if (o.row.Outcome.empty()) o.row.Outcome = "pending";
  const std::int64_t id = o.row.ID;
  if (auto k = keepAlert(s, r, std::move(o), "alert record"); !k) return base::fail(k.error());
  return id;
}

Result<void> reserve::queue::updateAlert(Store& s, std::int64_t id, std::string_view outcome,
                                         std::optional<int> attempts,
                                         std::optional<std::string> detail) {
  Reserve& r = s.history().ext<Reserve>();
  OwedAlert o;
  if (auto it = r.owed.alerts.find(id); it != r.owed.alerts.end()) {
    o = it->second;
  } else {
    static constexpr std::string_view kCols =
        "id, ts, incident, event, monitor, channel, policy, kind, outcome, attempts, detail";
    auto row = s.history()
                   .db()
                   .query("SELECT " + std::string(kCols) + " FROM alerts WHERE id = ?", id)
                   .one([](const Row& x) {
                     Alert a;
                     a.ID = x.int64(0);
                     a.TS = base::from_unix(x.int64(1));
                     a.Incident = x.int64(2);
                     a.Event = x.int64(3);
                     a.Monitor = x.int64(4);
                     a.Channel = x.int64(5);
                     a.Policy = x.int64(6);
                     a.Kind = std::string(x.text_view(7));
                     a.Outcome = std::string(x.text_view(8));
                     a.Attempts = static_cast<int>(x.int64(9));
                     a.Detail = std::string(x.text_view(10));
                     return a;
                   });
    if (!row) return base::ok();  // no such record: nothing to change, as the file's update
    o.row = std::move(*row);
  }
  o.row.Outcome = std::string(outcome);
  if (attempts) o.row.Attempts = *attempts;
  if (detail) o.row.Detail = std::move(*detail);
  return keepAlert(s, r, std::move(o), "alert outcome");
}

Result<std::int64_t> reserve::queue::addEvent(Store& s, const Event& e) {
  Reserve& r = s.history().ext<Reserve>();
  OwedEvent o{std::max(fileMax(s, "events"), r.owed.maxEvent) + 1, e};
  std::string rec = eventRecord(o);
  const std::int64_t id = o.id;
  if (auto k = keep(s, r, r.owed.eventRecs, r.owed.events.size(), kMaxEvents, id, std::move(o),
                    std::move(rec), "event");
      !k) {
    return base::fail(k.error());
  }
  // Owed events are not read back: the caller has no row to name yet.
  return std::int64_t{0};
}

}  // namespace kestrane::store
