#include "store/results/samples.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/json.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/month.hpp"
#include "store/frame/store.hpp"
#include "store/results/results.hpp"
#include "store/results/rollup_1m.hpp"

namespace kestrane::store {

namespace {

using json = nlohmann::json;
using S = Sample;

// An extra key's value is written again at the first sample this long after its last row.
constexpr std::int64_t kRewriteMs = 3'600'000;

constexpr std::array<sampleField, 50> kFields{{
    {"cpu", "cpu", false, 32, &S::CPU},
    {"iowait", "iowait", true, 32, &S::IOWait},
    {"load1", "load1", false, 32, &S::Load1},
    {"load5", "load5", true, 32, &S::Load5},
    {"load15", "load15", true, 32, &S::Load15},
    {"temp", "temp", true, 32, &S::TempC},
    {"cpu_mhz", "cpu_mhz", true, 32, &S::CPUMHz},
    {"mem_total", "mem_total", false, 64, &S::MemTotal},
    {"mem_used", "mem_used", false, 64, &S::MemUsed},
    {"mem_avail", "mem_avail", false, 64, &S::MemAvail},
    {"mem_free", "mem_free", true, 64, &S::MemFree},
    {"mem_buffers", "mem_buffers", true, 64, &S::MemBuffers},
    {"mem_cached", "mem_cached", true, 64, &S::MemCached},
    {"swap_used", "swap_used", false, 64, &S::SwapUsed},
    {"swap_total", "swap_total", true, 64, &S::SwapTotal},
    {"procs", "procs", false, 32, &S::Procs},
    {"net_rx", "net_rx", false, 64, &S::NetRx},
    {"net_tx", "net_tx", false, 64, &S::NetTx},
    {"disk_read", "disk_read", false, 64, &S::DiskRead},
    {"disk_write", "disk_write", false, 64, &S::DiskWrite},
    {"disk_busy", "disk_busy", true, 32, &S::DiskBusy},
    {"psi_cpu", "psi_cpu", true, 32, &S::PSICPUSome},
    {"psi_cpu_full", "psi_cpu_full", true, 32, &S::PSICPUFull},
    {"psi_mem", "psi_mem", true, 32, &S::PSIMemSome},
    {"psi_mem_full", "psi_mem_full", true, 32, &S::PSIMemFull},
    {"psi_io", "psi_io", true, 32, &S::PSIIOSome},
    {"psi_io_full", "psi_io_full", true, 32, &S::PSIIOFull},
    {"procs_running", "procs_running", true, 32, &S::ProcsRunning},
    {"procs_blocked", "procs_blocked", true, 32, &S::ProcsBlocked},
    {"fds", "fds", true, 64, &S::FDsUsed},
    {"fds_max", "fds_max", true, 64, &S::FDsMax},
    {"cpu_mhz_min", "cpu_mhz_min", true, 32, &S::CPUMHzMin},
    {"tcp4_inuse", "tcp4_inuse", true, 32, &S::TCP4InUse},
    {"tcp4_tw", "tcp4_tw", true, 32, &S::TCP4TimeWait},
    {"tcp4_orphan", "tcp4_orphan", true, 32, &S::TCP4Orphan},
    {"tcp4_mem", "tcp4_mem", true, 64, &S::TCP4Mem},
    {"tcp6_inuse", "tcp6_inuse", true, 32, &S::TCP6InUse},
    {"tcp6_tw", "tcp6_tw", true, 32, &S::TCP6TimeWait},
    {"tcp6_orphan", "tcp6_orphan", true, 32, &S::TCP6Orphan},
    {"tcp6_mem", "tcp6_mem", true, 64, &S::TCP6Mem},
    {"tcp_retrans", "tcp_retrans", true, 32, &S::TCPRetrans},
    {"tcp_active", "tcp_active", true, 32, &S::TCPActiveOpens},
    {"tcp_passive", "tcp_passive", true, 32, &S::TCPPassiveOpens},
    {"tcp_fails", "tcp_fails", true, 32, &S::TCPAttemptFails},
    {"listen_overflow", "listen_over", true, 32, &S::ListenOverflows},
    {"listen_drops", "listen_drops", true, 32, &S::ListenDrops},
    {"net_errs", "net_errs", true, 32, &S::NetErrs},
    {"net_drops", "net_drops", true, 32, &S::NetDrops},
    {"ecc_ce", "ecc_ce", true, 64, &S::ECCCorrected},
    {"ecc_ue", "ecc_ue", true, 64, &S::ECCUncorrected},
}};

// The two nested TCP objects and the flat fields each one replaces.
struct tcpMember {
  std::string_view lower;  // the member name in lower case
  int bits;
  std::int64_t Sample::*v4;
  std::int64_t Sample::*v6;
};
constexpr std::array<tcpMember, 4> kTCPMembers{{
    {"inuse", 32, &S::TCP4InUse, &S::TCP6InUse},
    {"orphan", 32, &S::TCP4Orphan, &S::TCP6Orphan},
    {"timewait", 32, &S::TCP4TimeWait, &S::TCP6TimeWait},
    {"mem", 64, &S::TCP4Mem, &S::TCP6Mem},
}};

// The store's caches of this family, kept on the Store through Extensions.
struct pushCache {
  std::mutex mu;                                  // pushMu
  std::unordered_map<std::int64_t, Sample> last;  // lastPush, guarded by mu
};
// The users row ids one month file has handed out lately. An agent may name new accounts on
// every sample (a backlog of a week of them included), so the ids are a cache, not a record:
// at most kCachedAccounts per file (a batch that would pass it starts the file's afresh), and
// the entry of a file no push has used for kIdleAccounts goes. A miss costs one indexed read.
struct fileAccounts {
  accountIDs ids;
  std::chrono::steady_clock::time_point used;
};
inline constexpr std::size_t kCachedAccounts = 2 * kSampleAccounts;
inline constexpr auto kIdleAccounts = std::chrono::minutes(10);
// The stored-value marks of one host: those of the keys something reads (a fixed few) and at
// most kMarkedOthers of the rest. An agent may name new keys on every sample (a backlog of a
// week of them included), so the marks are a cache, not a record: a batch that would pass the
// bound starts the host's other marks afresh, and a host no push has used for kIdleAccounts
// loses its marks. A miss costs one more row of the key.
struct hostMarks {
  std::unordered_map<std::string, extraMark> keys;
  std::size_t others = 0;  // the keys nothing reads among them
  std::chrono::steady_clock::time_point used;
};
inline constexpr std::size_t kMarkedOthers = 2 * kSampleOtherKeys;
struct extraCache {
  std::mutex mu;  // extraMu
  // Guarded by mu:
  std::unordered_map<std::int64_t, hostMarks> last;                  // extraLast, by host
  std::map<std::pair<std::int64_t, std::string>, fileAccounts> ids;  // userIDs by host, month
  std::chrono::steady_clock::time_point swept = std::chrono::steady_clock::now();
};

// Drops the account ids of the files and the marks of the hosts no push used lately, now and
// then (c.mu held).
void sweepIdle(extraCache& c, std::chrono::steady_clock::time_point now) {
  if (now - c.swept < std::chrono::minutes(1)) return;
  c.swept = now;
  std::erase_if(c.ids, [now](const auto& e) { return now - e.second.used >= kIdleAccounts; });
  std::erase_if(c.last, [now](const auto& e) { return now - e.second.used >= kIdleAccounts; });
}

// Takes a batch's marks of one host into the cache within its bound (c.mu held).
void keepMarks(hostMarks& held, extraMarks& batch) {
  for (auto& [ref, mark] : batch) {
    const std::string& key = ref.second;
    auto it = held.keys.find(key);
    if (it != held.keys.end()) {
      it->second = std::move(mark);
      continue;
    }
    const bool other = !readExtraKey(key);
    if (other && held.others >= kMarkedOthers) {
      std::erase_if(held.keys, [](const auto& e) { return !readExtraKey(e.first); });
      held.others = 0;
    }
    held.keys.emplace(key, std::move(mark));
    if (other) ++held.others;
  }
}

base::Error invalid_sample(std::string what) {
  return base::Error(base::ErrKind::invalid, "sample: " + std::move(what));
}

// The value of an integer member, or nothing when it is no integer of that many bits.
std::optional<std::int64_t> intOf(const json& v, int bits) {
  if (!v.is_number_integer()) return std::nullopt;
  std::int64_t n = 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    n = static_cast<std::int64_t>(u);
  } else {
    n = v.get<std::int64_t>();
  }
  if (bits == 32 && (n < std::numeric_limits<std::int32_t>::min() ||
                     n > std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return n;
}

// Reads one integer member into out (null leaves it as it is).
base::Result<void> readInt(const json& v, int bits, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return base::ok();
  auto n = intOf(v, bits);
  if (!n) {
    return base::fail(invalid_sample(
        base::quote(key) + ": not an integer of " + std::to_string(bits) +
        " bits: " + base::cut_text(v.dump(-1, ' ', false, json::error_handler_t::replace))));
  }
  out = *n;
  return base::ok();
}

const std::unordered_map<std::string_view, const sampleField*>& fieldsByKey() {
  static const auto byKey = [] {
    std::unordered_map<std::string_view, const sampleField*> m;
    for (const sampleField& f : kFields) m.emplace(f.key, &f);
    return m;
  }();
  return byKey;
}

// The offset in seconds east of UTC that an RFC 3339 text ends with.
std::int32_t offsetOf(std::string_view text) {
  if (text.size() < 6) return 0;
  std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  int h = 0;
  int m = 0;
  std::from_chars(tail.data() + 1, tail.data() + 3, h);
  std::from_chars(tail.data() + 4, tail.data() + 6, m);
  const std::int32_t secs = (h * 60 + m) * 60;
  return tail[0] == '-' ? -secs : secs;
}

std::string timeWithOffset(base::Time t, std::int32_t offset) {
  if (offset == 0) return base::json_time(t);
  std::string text = base::rfc3339(t + std::chrono::seconds(offset), true);
  text.pop_back();  // the Z
  const std::int32_t a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return text + buf;
}

base::Result<void> readTCP(const json& obj, bool v6, Sample& out) {
  if (!obj.is_object())
    return base::fail(invalid_sample(v6 ? "\"tcp6\": not an object" : "\"tcp4\": not an object"));
  for (const tcpMember& m : kTCPMembers) out.*(v6 ? m.v6 : m.v4) = 0;
  for (const auto& [name, v] : obj.items()) {
    const std::string lower = base::lower(name);
    for (const tcpMember& m : kTCPMembers) {
      if (lower != m.lower) continue;
      if (auto r = readInt(v, m.bits, name, out.*(v6 ? m.v6 : m.v4)); !r) return r;
    }
  }
  return base::ok();
}

// --- raw members of a JSON object ---

// The position after the string that starts at pos (an opening quote).
std::size_t skipString(std::string_view t, std::size_t pos) {
  for (++pos; pos < t.size(); ++pos) {
    if (t[pos] == '\\') {
      ++pos;
    } else if (t[pos] == '"') {
      return pos + 1;
    }
  }
  return pos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a text is JSON a reader may parse: not nested too deep, and well formed.
bool soundJSON(std::string_view text) {
  return base::json_depth(text) <= base::kMaxJSONDepth && json::accept(text);
}

// The members of a JSON object as (key, raw value text), a later duplicate replacing an
// earlier one; nothing when the text is not a JSON object.
std::optional<std::map<std::string, std::string_view>> rawMembers(std::string_view t) {
  if (!soundJSON(t)) return std::nullopt;
  return base::json_members(t);
}

}  // namespace

std::optional<std::vector<userRow>> decodeUsers(std::string_view raw) {
  json list;
  try {
    list = json::parse(raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (list.is_null()) return std::vector<userRow>{};
  if (!list.is_array()) return std::nullopt;
  std::vector<userRow> rows;
  rows.reserve(list.size());
  for (const json& item : list) {
    userRow u;
    if (item.is_null()) {
      rows.push_back(u);
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    struct intMember {
      const char* key;
      int bits;
      std::int64_t userRow::*member;
    };
    static constexpr intMember kInts[] = {{"uid", 64, &userRow::UID},
                                          {"cpu", 32, &userRow::CPU},
                                          {"rss", 64, &userRow::RSS},
                                          {"mem", 64, &userRow::Mem},
                                          {"n", 32, &userRow::Procs}};
    for (const intMember& m : kInts) {
      auto v = item.find(m.key);
      if (v == item.end() || v->is_null()) continue;
      auto n = intOf(*v, m.bits);
      if (!n) return std::nullopt;
      u.*m.member = *n;
    }
    if (auto name = item.find("name"); name != item.end() && !name->is_null()) {
      if (!name->is_string()) return std::nullopt;
      u.Name = name->get<std::string>();
    }
    rows.push_back(std::move(u));
  }
  return rows;
}

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const char* goType(const sql::Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    default:
      return "[]uint8";
  }
}

std::string insertSQL() {
  std::string marks = "?";
  for (std::size_t i = 1; i < kFields.size() + 2; ++i) marks += ",?";
  return "INSERT OR IGNORE INTO samples (" + sampleColumns() + ") VALUES (" + marks + ")";
}

constexpr std::int64_t kHourMs = 3'600'000;

// What one hour of a host's reading time holds already: the times of its samples and the bytes
// its samples made the file grow by (kept in the file's meta under "stored:" and the hour's
// start in unix ms, so that the bound outlives a restart).
struct hourHeld {
  std::set<std::int64_t> times;
  std::int64_t bytes = 0;
  bool grew = false;
  // Whether a sample at ts comes closer than gap to one the hour holds.
  bool crowded(std::int64_t ts, std::int64_t gap) const {
    auto next = times.lower_bound(ts - gap + 1);
    return next != times.end() && *next < ts + gap;
  }
};

std::string hourKey(std::int64_t hour) { return "stored:" + std::to_string(hour); }

base::Result<hourHeld> readHour(Tx& tx, std::int64_t hour, std::int64_t gap) {
  hourHeld h;
  // Samples of the hours beside it count too: a reading just past the hour's turn is as close
  // to the one just before it as any other two.
  auto taken =
      tx.query("SELECT ts FROM samples WHERE ts > ? AND ts < ?", hour - gap, hour + kHourMs + gap)
          .all<std::int64_t>();
  if (!taken) return base::fail(taken.error());
  h.times.insert(taken->begin(), taken->end());
  auto bytes = tx.query("SELECT value FROM meta WHERE key = ?", hourKey(hour)).one<std::string>();
  if (bytes) {
    h.bytes = base::parse_whole(*bytes).value_or(0);
  } else if (!bytes.error().is(base::ErrKind::no_rows)) {
    return base::fail(bytes.error());
  }
  return h;
}

base::Result<std::int64_t> fileBytes(Tx& tx) {
  auto pages = tx.query("PRAGMA page_count").one<std::int64_t>();
  if (!pages) return base::fail(pages.error());
  auto size = tx.query("PRAGMA page_size").one<std::int64_t>();
  if (!size) return base::fail(size.error());
  return *pages * *size;
}

// One group's rows, extras and minute roll inside its transaction; `kept` gets the samples the
// hourly bounds let in.
base::Result<void> writeGroup(Store& s, Tx& tx, std::string_view month, std::int64_t host,
                              const std::vector<const Sample*>& group, extraMarks& marks,
                              accountIDs& ids, const HourBudget* budget,
                              std::vector<const Sample*>& kept) {
  static const std::string sql = insertSQL();
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  // Two readings closer than half the agent's interval are one too many: an honest agent's
  // readings, however they fall against the clock, stay further apart than that.
  const std::int64_t gap =
      budget ? std::clamp<std::int64_t>(budget->interval.count(), 1000, kHourMs) / 2 : 0;
  std::map<std::int64_t, hourHeld> hours;
  std::int64_t size = 0;
  if (budget) {
    auto bytes = fileBytes(tx);
    if (!bytes) return base::fail(bytes.error());
    size = *bytes;
  }
  for (const Sample* sp : group) {
    const std::int64_t ts = base::to_millis(sp->TS);
    // What one host stores per hour of reading time is bounded: no sample closer than half the
    // agent's interval to another (a time sent twice included), and no more sample once the
    // hour's samples have grown the file by its budget.
    hourHeld* held = nullptr;
    if (budget) {
      const std::int64_t hour = floorDiv(ts, kHourMs) * kHourMs;
      auto at = hours.find(hour);
      if (at == hours.end()) {
        auto read = readHour(tx, hour, gap);
        if (!read) return base::fail(read.error());
        at = hours.emplace(hour, *read).first;
      }
      held = &at->second;
      if (held->crowded(ts, gap) || held->bytes >= budget->bytes) continue;
      // The neighbouring hours' records learn of it too, should they be read in this batch:
      // only they look this far (a gap is at most half an hour), so a push over many hours
      // costs each sample three look-ups, not one per hour read.
      for (const std::int64_t near : {hour - kHourMs, hour, hour + kHourMs}) {
        if (auto h = hours.find(near); h != hours.end()) h->second.times.insert(ts);
      }
    }
    sql::Args args;
    args.reserve(kFields.size() + 2);
    args.emplace_back(ts);
    for (const sampleField& f : kFields) args.emplace_back(sp->*f.member);
    args.emplace_back(std::string());
    const std::string at = " at " + timeText(sp->TS);
    if (auto ins = tx.exec(sql, args); !ins) {
      return base::fail(ins.error().wrap(named("sample for host", host) + at));
    }
    if (auto r = writeExtras(s, tx, month, host, *sp, marks, ids); !r) {
      return base::fail(r.error().wrap(named("extras for host", host) + at));
    }
    if (held) {
      auto grown = fileBytes(tx);
      if (!grown) return base::fail(grown.error());
      if (*grown > size) {
        held->bytes += *grown - size;
        held->grew = true;
        size = *grown;
      }
    }
    kept.push_back(sp);
    lo = std::min(lo, ts);
    hi = std::max(hi, ts);
  }
  for (const auto& [hour, held] : hours) {
    if (!held.grew) continue;
    auto noted = tx.exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", hourKey(hour),
                         std::to_string(held.bytes));
    if (!noted) return base::fail(noted.error());
  }
  if (lo > hi) return base::ok();
  return rollMinutes(tx, lo, hi + 1);
}

std::string accountKey(std::string_view login, std::int64_t uid) {
  std::string key(login);
  key.push_back('\0');
  return key + std::to_string(uid);
}

}  // namespace

std::span<const sampleField> sample_fields() { return kFields; }

std::string sampleColumns() {
  std::string out = "ts";
  for (const sampleField& f : kFields) {
    out += ", ";
    out += f.col;
  }
  return out + ", extra";
}

Sample scanSample(const sql::Row& row) {
  Sample s;
  s.TS = base::from_millis(row.int64(0));
  int i = 1;
  for (const sampleField& f : kFields) s.*f.member = row.int64(i++);
  s.Extra = row.text(i);
  return s;
}

base::Result<Sample> UnmarshalSample(std::string_view text) {
  if (base::json_depth(text) > base::kMaxJSONDepth)
    return base::fail(invalid_sample("nested too deep"));
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    return base::fail(invalid_sample(e.what()));
  }
  if (!j.is_object()) return base::fail(invalid_sample("not a JSON object"));

  Sample s;
  for (const auto& [key, v] : j.items()) {
    if (key == "ts") {
      if (v.is_null()) continue;
      if (!v.is_string()) return base::fail(invalid_sample("\"ts\": not a time text"));
      const auto& t = v.get_ref<const std::string&>();
      auto at = base::parse_rfc3339(t);
      if (!at) return base::fail(invalid_sample("\"ts\": not an RFC 3339 time: " + base::quote(t)));
      s.TS = *at;
      s.TSOffset = offsetOf(t);
    } else if (auto f = fieldsByKey().find(key); f != fieldsByKey().end()) {
      if (auto r = readInt(v, f->second->bits, key, s.*f->second->member); !r) {
        return base::fail(r.error());
      }
    }
  }
  for (bool v6 : {false, true}) {
    auto obj = j.find(v6 ? "tcp6" : "tcp4");
    if (obj == j.end() || obj->is_null()) continue;
    if (auto r = readTCP(*obj, v6, s); !r) return base::fail(r.error());
  }
  if (j.contains("extra")) {
    auto members = rawMembers(text);
    if (members) {
      if (auto e = members->find("extra"); e != members->end()) s.Extra = std::string(e->second);
    }
  }
  return s;
}

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      const std::size_t end = skipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(text[i])) out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string SampleJSON(const Sample& s) {
  std::string out = "{\"ts\":" + base::json_string(timeWithOffset(s.TS, s.TSOffset));
  for (const sampleField& f : kFields) {
    const std::int64_t v = s.*f.member;
    if (f.omit && v == 0) continue;
    out += ",\"";
    out += f.key;
    out += "\":" + std::to_string(v);
  }
  if (!s.Extra.empty()) out += ",\"extra\":" + compactJSON(s.Extra);
  return out + "}";
}

std::string usersJSON(const std::vector<userRow>& rows) {
  std::string out = "[";
  for (const userRow& u : rows) {
    if (out.size() > 1) out += ",";
    out += "{\"name\":" + base::json_string(u.Name) + ",\"uid\":" + std::to_string(u.UID) +
           ",\"cpu\":" + std::to_string(u.CPU) + ",\"rss\":" + std::to_string(u.RSS);
    if (u.Mem != 0) out += ",\"mem\":" + std::to_string(u.Mem);
    out += ",\"n\":" + std::to_string(u.Procs) + "}";
  }
  return out + "]";
}

// --- the write ---

std::string uptimeAt(std::string_view prev, std::int64_t prevTs, std::int64_t ts) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(prev.data(), prev.data() + prev.size(), v);
  if (ec != std::errc() || end != prev.data() + prev.size() || prev.empty() || ts <= prevTs) {
    return std::string(prev);
  }
  const double secs = std::round(static_cast<double>(ts - prevTs) / 1000.0);
  return std::to_string(v + static_cast<std::int64_t>(secs));
}

base::Result<std::int64_t> userID(Store& s, Tx& tx, std::int64_t host, std::string_view month,
                                  std::string_view login, std::int64_t uid, accountIDs& ids) {
  const std::string key = accountKey(login, uid);
  if (auto hit = ids.find(key); hit != ids.end()) return hit->second;
  {
    auto& c = s.ext<extraCache>();
    std::lock_guard lock(c.mu);
    if (auto m = c.ids.find({host, std::string(month)}); m != c.ids.end()) {
      if (auto hit = m->second.ids.find(key); hit != m->second.ids.end()) {
        if (ids.size() < kCachedAccounts) ids.emplace(key, hit->second);
        return hit->second;
      }
    }
  }
  if (auto ins = tx.exec("INSERT OR IGNORE INTO users (login, uid) VALUES (?,?)", login, uid);
      !ins) {
    return base::fail(ins.error());
  }
  auto id =
      tx.query("SELECT id FROM users WHERE login = ? AND uid = ?", login, uid).one<std::int64_t>();
  if (!id) return base::fail(id.error());
  // A push of a week of samples may name millions of accounts: the batch keeps as many as the
  // file's cache would, and reads the others again.
  if (ids.size() < kCachedAccounts) ids.emplace(key, *id);
  return *id;
}

base::Result<void> writeWalk(Tx& tx, std::int64_t ts, std::vector<walkUser> accounts) {
  std::sort(accounts.begin(), accounts.end(),
            [](const walkUser& a, const walkUser& b) { return a.id < b.id; });
  if (auto packed = packWalk(accounts)) {
    return done(
        tx.exec("INSERT OR IGNORE INTO user_walks (ts, walk) VALUES (?,?)", ts, bytesOf(*packed)));
  }
  // A negative figure does not pack: the walk goes out one row per account instead.
  for (const walkUser& u : accounts) {
    auto r = tx.exec(
        "INSERT OR IGNORE INTO user_samples (ts, user, cpu, rss, mem, procs) VALUES (?,?,?,?,?,?)",
        ts, u.id, u.cpu, u.rss, u.mem, u.procs);
    if (!r) return base::fail(r.error());
  }
  return base::ok();
}

base::Result<void> writeExtras(Store& s, Tx& tx, std::string_view month, std::int64_t host,
                               const Sample& sample, extraMarks& marks, accountIDs& ids) {
  auto lookup = [&s, &marks](std::int64_t h, const std::string& key) -> std::optional<extraMark> {
    if (auto hit = marks.find({h, key}); hit != marks.end()) return hit->second;
    auto& c = s.ext<extraCache>();
    std::lock_guard lock(c.mu);
    auto held = c.last.find(h);
    if (held == c.last.end()) return std::nullopt;
    if (auto hit = held->second.keys.find(key); hit != held->second.keys.end()) return hit->second;
    return std::nullopt;
  };
  return writeExtrasFrom(s, tx, month, host, sample, marks, ids, lookup);
}

base::Result<void> writeExtrasFrom(Store& s, Tx& tx, std::string_view month, std::int64_t host,
                                   const Sample& sample, extraMarks& marks, accountIDs& ids,
                                   const markLookup& lookup) {
  if (sample.Extra.empty()) return base::ok();
  auto members = rawMembers(sample.Extra);
  if (!members) return base::ok();
  const std::int64_t ts = base::to_millis(sample.TS);

  if (auto users = members->find("users"); users != members->end()) {
    auto rows = decodeUsers(users->second);
    members->erase(users);
    if (rows && !rows->empty()) {
      std::vector<walkUser> walk;
      walk.reserve(rows->size());
      for (const userRow& u : *rows) {
        auto id = userID(s, tx, host, month, u.Name, u.UID, ids);
        if (!id) return base::fail(id.error());
        walk.push_back(walkUser{*id, static_cast<std::int32_t>(u.CPU),
                                static_cast<std::int32_t>(u.Procs), u.RSS, u.Mem});
      }
      if (auto r = writeWalk(tx, ts, std::move(walk)); !r) return r;
    }
  }

  for (const auto& [key, raw] : *members) {
    const std::string val(raw);
    const std::optional<extraMark> mark = lookup(host, key);
    const bool thisMonth = mark && mark->month == month;
    if (thisMonth && ts - mark->ts < kRewriteMs &&
        (val == mark->val || (key == "uptime" && val == uptimeAt(mark->val, mark->ts, ts)))) {
      continue;
    }
    // A sample older than the key's newest row (an agent sending what it held back) is kept as
    // text: a template row put before rows packed against another would misread them.
    bool late = thisMonth && ts < mark->ts;
    if (!thisMonth) {
      auto later = tx.query("SELECT 1 FROM extra_state WHERE key = ? AND ts > ? LIMIT 1", key, ts)
                       .one<std::int64_t>();
      if (!later && !later.error().is(base::ErrKind::no_rows)) return base::fail(later.error());
      late = later.has_value();
    }
    sql::Value stored = val;
    std::string tpl;
    if (auto packed = late ? std::nullopt : packJSON(val)) {
      if (!thisMonth || mark->tpl != packed->tpl) {
        auto ins = tx.exec("INSERT OR IGNORE INTO extra_tpl (key, ts, tpl) VALUES (?,?,?)", key, ts,
                           bytesOf(packed->tpl));
        if (!ins) return base::fail(ins.error());
      }
      const std::string nums = packNums(packed->nums);
      stored = sql::Bytes(nums.begin(), nums.end());
      tpl = std::move(packed->tpl);
    }
    auto ins =
        tx.exec("INSERT OR IGNORE INTO extra_state (key, ts, val) VALUES (?,?,?)", key, ts, stored);
    if (!ins) return base::fail(ins.error());
    // The mark stays the newest row's: later samples are compared and packed against it.
    if (!late) {
      marks.insert_or_assign({host, key}, extraMark{std::string(month), ts, val, std::move(tpl)});
    }
  }
  return base::ok();
}

base::Result<std::string> extraVal(file& f, std::string_view key, std::int64_t ts,
                                   const sql::Value& stored) {
  if (const auto* text = std::get_if<std::string>(&stored)) return *text;
  const auto* blob = std::get_if<sql::Bytes>(&stored);
  if (blob == nullptr) {
    return base::fail("extra " + std::string(key) + " at " + std::to_string(ts) + ": unexpected " +
                      goType(stored));
  }
  auto tpl = f.db()
                 .query(
                     "SELECT tpl FROM extra_tpl WHERE key = ? AND ts <= ? ORDER BY ts DESC "
                     "LIMIT 1",
                     key, ts)
                 .one<sql::Bytes>();
  if (!tpl) {
    return base::fail(
        tpl.error().wrap("template of " + std::string(key) + " at " + std::to_string(ts)));
  }
  return unpackJSON(std::string_view(reinterpret_cast<const char*>(tpl->data()), tpl->size()),
                    std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

base::Result<std::int64_t> AddSamples(Store& s, std::int64_t host, std::span<const Sample> samples,
                                      const HourBudget* budget) {
  std::map<std::string, std::vector<const Sample*>> groups;
  for (const Sample& sp : samples) groups[monthKey(sp.TS)].push_back(&sp);
  std::int64_t refused = 0;
  for (const auto& [month, group] : groups) {
    auto f = s.month(host, month, kKindMetrics, true);
    if (!f) return base::fail(f.error());
    extraMarks marks;
    accountIDs ids;
    std::vector<const Sample*> kept;
    auto r = (*f)->write([&](Tx& tx) {
      kept.clear();  // a transaction tried again starts afresh
      return writeGroup(s, tx, month, host, group, marks, ids, budget, kept);
    });
    if (!r) return base::fail(r.error());
    if (budget) refused += static_cast<std::int64_t>(group.size() - kept.size());

    {
      auto& c = s.ext<pushCache>();
      std::lock_guard lock(c.mu);
      for (const Sample* sp : kept) {
        auto [it, fresh] = c.last.try_emplace(host, *sp);
        if (!fresh && sp->TS > it->second.TS) it->second = *sp;
      }
    }
    auto& c = s.ext<extraCache>();
    std::lock_guard lock(c.mu);
    const auto t = std::chrono::steady_clock::now();
    sweepIdle(c, t);
    hostMarks& held = c.last[host];
    held.used = t;
    keepMarks(held, marks);
    fileAccounts& known = c.ids[{host, month}];
    known.used = t;
    std::size_t fresh = 0;
    for (const auto& [key, id] : ids) fresh += known.ids.contains(key) ? 0 : 1;
    if (known.ids.size() + fresh > kCachedAccounts) known.ids.clear();
    for (auto& [key, id] : ids) {
      if (known.ids.size() >= kCachedAccounts) break;
      known.ids.insert_or_assign(key, id);
    }
  }
  return refused;
}

HourBudget agentHourBudget(std::chrono::seconds interval) {
  const auto every =
      std::clamp<std::chrono::seconds>(interval, std::chrono::seconds(1), std::chrono::hours(1));
  return HourBudget{every, kAgentHourBytes};
}

std::size_t cachedAccountIDs(Store& s) {
  auto& c = s.ext<extraCache>();
  std::lock_guard lock(c.mu);
  std::size_t n = 0;
  for (const auto& [ref, file] : c.ids) n += file.ids.size();
  return n;
}

std::size_t cachedExtraMarks(Store& s) {
  auto& c = s.ext<extraCache>();
  std::lock_guard lock(c.mu);
  std::size_t n = 0;
  for (const auto& [host, held] : c.last) n += held.keys.size();
  return n;
}

std::optional<Sample> lastPush(Store& s, std::int64_t host) {
  auto& c = s.ext<pushCache>();
  std::lock_guard lock(c.mu);
  if (auto hit = c.last.find(host); hit != c.last.end()) return hit->second;
  return std::nullopt;
}

void forgetExtraMarks(Store& s, std::int64_t host) {
  auto& c = s.ext<extraCache>();
  std::lock_guard lock(c.mu);
  c.last.erase(host);
}

void forgetMonthMarks(Store& s, std::int64_t host, std::string_view month) {
  auto& c = s.ext<extraCache>();
  std::lock_guard lock(c.mu);
  if (auto held = c.last.find(host); held != c.last.end()) {
    std::erase_if(held->second.keys, [&](const auto& e) { return e.second.month == month; });
    held->second.others = static_cast<std::size_t>(
        std::count_if(held->second.keys.begin(), held->second.keys.end(),
                      [](const auto& e) { return !readExtraKey(e.first); }));
  }
  c.ids.erase({host, std::string(month)});
}

}  // namespace kestrane::store
