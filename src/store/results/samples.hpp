// Agent samples in the per-host, per-month metrics files: the Sample record and its JSON, and
// the batch write of one push.
//
// A sample is one reading of one host at one instant: fifty integer readings in fixed units
// (permille, ×100, bytes, bytes per second) and the agent's extra object. The readings land in
// the `samples` table of metrics/<host>/<YYYY-MM>.db; the extra object is taken apart by
// top-level key and each key's value is stored only when it changed (`extra_state`, numbers
// packed against `extra_tpl`), so a steady machine costs a row per key per hour, not per
// sample. Per-account usage ("users") is stored as one packed walk per sample.
//
// The Store keeps three caches for this (all empty at start, nothing persisted): the newest
// pushed sample of each host (read by LastSample), the last stored value of each extra key
// (bounded per host, dropped for hosts idle for ten minutes), and the users row ids of each
// month file. They change only after a group's transaction has
// committed, so they never describe rows that were rolled back.
//
// AddSamples is safe to call from several threads, for one host or many: writes to one month
// file are serialised by its write lock, different files are written in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/file.hpp"
#include "store/results/account_fold.hpp"
#include "store/results/extras.hpp"

namespace kestrane::store {

class Store;

// One reading of one host. Every reading is an integer; the comment gives its unit.
struct Sample {
  base::Time TS{};
  std::int64_t CPU = 0;       // busy share of the machine, permille
  std::int64_t IOWait = 0;    // permille
  std::int64_t Load1 = 0;     // 1-minute load average × 100
  std::int64_t Load5 = 0;     // × 100
  std::int64_t Load15 = 0;    // × 100
  std::int64_t TempC = 0;     // hottest temperature, °C
  std::int64_t CPUMHz = 0;    // mean core frequency
  std::int64_t MemTotal = 0;  // bytes, as are the memory fields below
  std::int64_t MemUsed = 0;
  std::int64_t MemAvail = 0;
  std::int64_t MemFree = 0;
  std::int64_t MemBuffers = 0;
  std::int64_t MemCached = 0;
  std::int64_t SwapUsed = 0;
  std::int64_t SwapTotal = 0;
  std::int64_t Procs = 0;
  std::int64_t NetRx = 0;  // bytes per second, as are the three below
  std::int64_t NetTx = 0;
  std::int64_t DiskRead = 0;
  std::int64_t DiskWrite = 0;
  std::int64_t DiskBusy = 0;    // permille
  std::int64_t PSICPUSome = 0;  // pressure stall, permille of the last 10 s
  std::int64_t PSICPUFull = 0;
  std::int64_t PSIMemSome = 0;
  std::int64_t PSIMemFull = 0;
  std::int64_t PSIIOSome = 0;
  std::int64_t PSIIOFull = 0;
  std::int64_t ProcsRunning = 0;
  std::int64_t ProcsBlocked = 0;
  std::int64_t FDsUsed = 0;
  std::int64_t FDsMax = 0;
  std::int64_t CPUMHzMin = 0;
  std::int64_t TCP4InUse = 0;
  std::int64_t TCP4TimeWait = 0;
  std::int64_t TCP4Orphan = 0;
  std::int64_t TCP4Mem = 0;  // bytes
  std::int64_t TCP6InUse = 0;
  std::int64_t TCP6TimeWait = 0;
  std::int64_t TCP6Orphan = 0;
  std::int64_t TCP6Mem = 0;
  std::int64_t TCPRetrans = 0;  // per second, as are the six below
  std::int64_t TCPActiveOpens = 0;
  std::int64_t TCPPassiveOpens = 0;
  std::int64_t TCPAttemptFails = 0;
  std::int64_t ListenOverflows = 0;
  std::int64_t ListenDrops = 0;
  std::int64_t NetErrs = 0;
  std::int64_t NetDrops = 0;
  std::int64_t ECCCorrected = 0;    // cumulative since boot
  std::int64_t ECCUncorrected = 0;  // cumulative since boot
  std::string Extra;                // the agent's extra JSON, byte for byte; empty = none
  // The UTC offset (seconds east) the time was pushed with; a sample read from a file is UTC.
  std::int32_t TSOffset = 0;
};

// One reading of the table that ties a Sample member to its JSON key and its column.
struct sampleField {
  std::string_view key;  // JSON key
  std::string_view col;  // column of `samples`
  bool omit;             // left out of written JSON when 0
  int bits;              // 32 or 64: the range a pushed value must fit
  std::int64_t Sample::*member;
};

// The 50 readings in column order (the order of every statement over `samples`).
std::span<const sampleField> sample_fields();
// "ts, cpu, …, ecc_ue, extra": the 52 columns in order, for SELECT lists.
std::string sampleColumns();
// A row selected with sampleColumns(): ts in UTC at millisecond precision; an extra of ''
// leaves Extra empty.
Sample scanSample(const sql::Row& row);

// Decodes one sample of a push. "ts" is RFC 3339; every other member but "extra" must be a
// JSON integer that fits its reading (a fraction, a text or an out-of-range number fails);
// missing or null members leave 0, unknown ones are ignored; "extra" is kept as its raw
// text. "tcp4"/"tcp6" objects (members InUse, Orphan, TimeWait, Mem in any letter case)
// replace the four flat fields each. Failures are ErrKind::invalid.
base::Result<Sample> UnmarshalSample(std::string_view json_text);
// The sample as JSON: the table's keys in order, the optional ones left out when 0, "ts" in
// RFC 3339 with the offset it was pushed with, "extra" compacted and left out when empty.
std::string SampleJSON(const Sample& s);

// What one sample may carry, so that one agent cannot make its host's pages, charts, checks
// and month files cost gigabytes. Accounts: a hosting server may well have thousands, so none
// is refused; the busiest are kept (kSampleAccounts / 2 by CPU and as many by memory, the two
// sets joined) and the rest are summed into one account named kOthersLogin with uid -1.
// Sensors ("temps"), mounts ("mounts"), arrays ("raid"), drives ("disks"), cores ("cores") and
// counters ("nft", "bind"): no machine has more than a few hundred, so a list past
// kSampleEntries is refused. Names: every text in the keys that are read (an account, a
// sensor, a path, an array, a drive, a counter, and their other words) and every member name
// there is cut to kSampleNameBytes at a character boundary, "…" marking the cut. Keys that
// nothing reads are kept as they came while their name is a name, their value at most
// kSampleOtherBytes and they are among the first kSampleOtherKeys (in key order); the others
// are dropped. What is left may be at most kSampleExtraBytes of JSON, or the sample is refused.
inline constexpr std::size_t kSampleAccounts = 300;
inline constexpr std::size_t kSampleEntries = 1024;
inline constexpr std::size_t kSampleNameBytes = 128;
inline constexpr std::size_t kSampleOtherKeys = 16;
inline constexpr std::size_t kSampleOtherBytes = 1024;
inline constexpr std::size_t kSampleExtraBytes = 64 * 1024;
inline constexpr std::string_view kOthersLogin = "others";
// The sample within those bounds: its extra rewritten (members in key order) when anything
// was folded, cut or dropped, else kept byte for byte; an extra that is no object is dropped,
// as is a "users" value that had to be folded or cut but is no list of accounts (the write
// would store nothing of either).
// A list past kSampleEntries fails with ErrKind::invalid naming it ("extra.temps: 60000
// entries, 1024 at most"), and so does an extra still larger than kSampleExtraBytes ("extra:
// 70000 bytes, 65536 at most ("temps" holds 52000)").
base::Result<void> BoundSample(Sample& s);

// Whether the checks, the charts or the pages read an extra key ("users", "uptime" and the
// lists above); the other keys are kept only as BoundSample says.
bool readExtraKey(std::string_view key);
// Those of them kept by value in a month file's extra_state ("users" is kept as walks).
std::vector<std::string_view> readStateKeys();

// JSON text without the white space between tokens (strings are kept as they are).
std::string compactJSON(std::string_view text);

// What one host may store per hour of its reading time (the UTC hour of the samples' times,
// so a backlog sent after an outage is held to the hours it covers, not to the hour it arrives
// in): no sample closer than half the agent's `interval` (at least 1 s) to one already held, and
// no sample once the hour's samples have grown the month file by `bytes` (the one that crosses
// the budget is kept). Both are read from the month file itself (its samples and a meta row per
// hour), so they hold across restarts and concurrent pushes. Half the interval keeps every
// reading of an agent that reads at that interval, however its readings fall against the clock.
struct HourBudget {
  std::chrono::milliseconds interval;
  std::int64_t bytes;
};
// An agent's bytes an hour: the busiest honest agent (a reading every 15 s, 300 accounts, 64
// sensors, 20 mounts) grows its file by about 1 MiB an hour, a quarter of it.
inline constexpr std::int64_t kAgentHourBytes = 4 << 20;
// The budget of an agent that reads every `interval` (what it says; 1 s at least, an hour at
// most).
HourBudget agentHourBudget(std::chrono::seconds interval);

// Stores one push of a host: grouped by UTC month, one write transaction per month file,
// each with its extras and its minute roll; gives how many samples were refused. Without a
// budget a sample whose time is already stored is ignored (and not counted); with one, a
// sample too close to another (its time already stored included), or whose hour has used its
// bytes, is refused and counted. The first failing group ends the call with its
// error; groups written before stay.
base::Result<std::int64_t> AddSamples(Store& s, std::int64_t host, std::span<const Sample> samples,
                                      const HourBudget* budget = nullptr);

// --- the parts the readers and the compaction share ---

// One account of a sample's "users" list.
struct userRow {
  std::string Name;        // "name": the login
  std::int64_t UID = 0;    // "uid"
  std::int64_t CPU = 0;    // "cpu": permille of one core
  std::int64_t RSS = 0;    // "rss": bytes, the processes' own claim
  std::int64_t Mem = 0;    // "mem": bytes, the kernel's account; left out when 0
  std::int64_t Procs = 0;  // "n": process count
};
inline AccountFigures figures(const userRow& u) { return {u.CPU, u.Procs, u.RSS, u.Mem}; }
// The rows as a JSON list.
std::string usersJSON(const std::vector<userRow>& rows);
// The rows held to kSampleAccounts (AccountFold), the rest as one row named kOthersLogin with
// uid -1 and their summed figures, the CPU and process count held to 32 bits.
std::vector<userRow> foldAccounts(std::vector<userRow> rows);
// A fold's kept rows, then the others' row when any was summed.
std::vector<userRow> foldedRows(AccountFold<userRow>::Folded f);
// A "users" value as rows; nothing when it is not a list of rows (null is no rows).
std::optional<std::vector<userRow>> decodeUsers(std::string_view raw);

// The last stored value of one extra key of one host.
struct extraMark {
  std::string month;  // the month file it was stored in
  std::int64_t ts = 0;
  std::string val;  // the JSON text as received
  std::string tpl;  // its template; empty when stored as text
};
using extraKey = std::pair<std::int64_t, std::string>;  // host, key
using extraMarks = std::map<extraKey, extraMark>;
// Account key (login, NUL, uid in decimal) -> users row id.
using accountIDs = std::unordered_map<std::string, std::int64_t>;
// Where writeExtrasFrom finds the mark of a key.
using markLookup = std::function<std::optional<extraMark>(std::int64_t host, const std::string&)>;

// Stores the extras of one sample inside the caller's transaction on the month file `month`
// of `host`, consulting the batch's marks, then the Store's.
base::Result<void> writeExtras(Store& s, Tx& tx, std::string_view month, std::int64_t host,
                               const Sample& sample, extraMarks& marks, accountIDs& ids);
// The same with a lookup of the caller's own.
base::Result<void> writeExtrasFrom(Store& s, Tx& tx, std::string_view month, std::int64_t host,
                                   const Sample& sample, extraMarks& marks, accountIDs& ids,
                                   const markLookup& lookup);

// An uptime (whole seconds, as text) advanced from prevTs to ts (unix ms), rounded half away
// from zero; prev itself when it is no integer or ts is not after prevTs.
std::string uptimeAt(std::string_view prev, std::int64_t prevTs, std::int64_t ts);

// One stored extra_state value as JSON: a text as it is, a BLOB unpacked against the key's
// template in force at ts ("template of <key> at <ts>: <cause>"); any other type fails.
base::Result<std::string> extraVal(file& f, std::string_view key, std::int64_t ts,
                                   const sql::Value& stored);

// Stores one sample's walk: packed when every figure packs, else one user_samples row per
// account.
base::Result<void> writeWalk(Tx& tx, std::int64_t ts, std::vector<walkUser> accounts);

// The users row id of an account in the month file, added when new.
base::Result<std::int64_t> userID(Store& s, Tx& tx, std::int64_t host, std::string_view month,
                                  std::string_view login, std::int64_t uid, accountIDs& ids);

// How many account ids the Store holds in memory, over every month file (tests and readings).
std::size_t cachedAccountIDs(Store& s);
// How many extra-key marks the Store holds in memory, over every host (tests and readings).
std::size_t cachedExtraMarks(Store& s);

// The newest sample pushed for the host since start, if any.
std::optional<Sample> lastPush(Store& s, std::int64_t host);
// Forgets the stored-value marks of a host (after its metrics were flushed), or of one month
// of it together with that month's account ids (after the file was removed).
void forgetExtraMarks(Store& s, std::int64_t host);
void forgetMonthMarks(Store& s, std::int64_t host, std::string_view month);

}  // namespace kestrane::store
