// Reading agent samples back: the raw samples of a range, a host's latest sample with its
// current extra object, bucketed series for charts, walks of one extra key (or of the
// per-account usage) a few times per chart slot, and the holes in a host's reporting.
//
// Every reader first checks that the actor sees the host (HostByID; its "host #<id>: not
// found" is returned unchanged), then visits the metrics month files of the range in month
// order; a month without a file is skipped, and no reader ever creates or writes a file.
// Times are unix milliseconds inside the files and every window is half-open [start, end).
//
// All functions are safe to call from several threads, beside pushes: they read on each
// file's connection pool and see what was committed when each read began.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/file.hpp"
#include "store/results/samples.hpp"

namespace kestrane::store {

class Store;
struct Scope;

// One bucket of a host's samples: means are integer means, a min is the smallest value other
// than 0. The aggregates follow the series-column table's order (series.hpp).
struct SeriesPoint {
  base::Time TS{};  // the bucket's start plus half the step
  std::int64_t N = 0;
  std::int64_t CPU = 0, CPUMax = 0, IOWait = 0, Load1 = 0, Load5 = 0, Load15 = 0, TempC = 0,
               CPUMHz = 0;
  std::int64_t MemUsed = 0, MemMax = 0, MemTotal = 0, MemAvail = 0, MemFree = 0, MemBuffers = 0,
               MemCached = 0, SwapUsed = 0, SwapTotal = 0;
  std::int64_t NetRx = 0, NetTx = 0, NetRxMax = 0, NetTxMax = 0;
  std::int64_t DiskR = 0, DiskW = 0, DiskBusy = 0, DiskBusyMax = 0, Procs = 0;
  std::int64_t PSICPU = 0, PSICPUFull = 0, PSIMem = 0, PSIMemFull = 0, PSIIO = 0, PSIIOFull = 0;
  std::int64_t ProcsRunning = 0, ProcsBlocked = 0, FDs = 0, FDsMax = 0, CPUMHzMin = 0;
  std::int64_t TCP4InUse = 0, TCP4TimeWait = 0, TCP4Orphan = 0, TCP4Mem = 0;
  std::int64_t TCP6InUse = 0, TCP6TimeWait = 0, TCP6Orphan = 0, TCP6Mem = 0;
  std::int64_t TCPRetrans = 0, TCPActive = 0, TCPPassive = 0, TCPFails = 0;
  std::int64_t ListenOver = 0, ListenDrops = 0, NetErrs = 0, NetDrops = 0, ECCCe = 0, ECCUe = 0;
};
// "t" always, every other key left out when 0.
nlohmann::ordered_json to_json(const SeriesPoint& p);

// One account row of a metrics file's users table.
struct fileUser {
  std::string login;
  std::int64_t uid = 0;
};

// Month keys from the UTC month of from through that of to; a zero from starts one calendar
// month before to's month.
std::vector<std::string> monthKeys(base::Time from, base::Time to);

// The samples of [from, to) oldest first, at most limit (below 1 or above 10000: 10000). A
// zero to is now. Extra is only what the samples table itself holds (rows from before extras
// had tables of their own).
base::Result<std::vector<Sample>> Samples(Store& s, const Scope& actor, std::int64_t host,
                                          base::Time from, base::Time to, int limit);

// The host's latest sample: the pushed one while it is at most 24 h old by the store's clock
// (a future time too), else the newest row of this and the previous month (not age-tested)
// with its extra rebuilt from the extra tables. Not found when there is none.
base::Result<Sample> LastSample(Store& s, const Scope& actor, std::int64_t host);

// The host's samples in buckets: a zero to is now, a zero from (or one not before to) is to
// minus 6 h; points outside 1..4000 are 400; a positive step is used unless it makes more
// than 5000 buckets (then span / 5000), else span / points; never below 1 s. Whole minutes
// come from the minute table where the file is rolled and the step is whole minutes. A bucket
// across a month turn comes back once per file, with the same TS.
base::Result<std::vector<SeriesPoint>> SampleSeries(const base::Context& ctx, Store& s,
                                                    const Scope& actor, std::int64_t host,
                                                    base::Time from, base::Time to, int points,
                                                    base::Duration step);

// The value of one extra key per probe window: each slot of stepMs (at least 1000, and at
// least a 5000th of the window, so a wide window never makes more probes) holds
// perSlot windows (1..8) of width min(step, 60 s, step / perSlot); a window answers with its
// first stored value, or with the value in force at its start (stamped with the start;
// "uptime" advanced), never so for "users". When the context ends first its error is
// returned and the samples found so far are left in *partial (when given).
base::Result<std::vector<Sample>> Walks(const base::Context& ctx, Store& s, const Scope& actor,
                                        std::int64_t host, base::Time from, base::Time to,
                                        std::int64_t stepMs, int perSlot, std::string_view key,
                                        std::vector<Sample>* partial = nullptr);
// Each window is probed in the month file of the month it opens in (and, when that file has
// nothing for it, for the value in force in the file before), so a range over many month files
// costs about what its windows cost. walkProbes counts the probes of every walk so far.
std::int64_t walkProbes();
// Walks of the per-account usage: three windows per slot, key "users".
base::Result<std::vector<Sample>> UserWalks(const base::Context& ctx, Store& s, const Scope& actor,
                                            std::int64_t host, base::Time from, base::Time to,
                                            std::int64_t stepMs,
                                            std::vector<Sample>* partial = nullptr);

// --- operations on one metrics month file ---

// The extra object in force at ts: the newest value of every key ("uptime" advanced to ts)
// and the newest walk's accounts; nothing when the file holds neither. Never fails: a key or
// walk that cannot be read is left out.
std::optional<std::string> currentExtra(file& f, std::int64_t ts);
// The first value of key in [ws, we), or the value in force at ws; nothing when none.
base::Result<std::optional<Sample>> slotExtra(const base::Context& ctx, file& f,
                                              std::string_view key, std::int64_t ws,
                                              std::int64_t we);
// The accounts of the walk at t, by CPU descending, then name; past kSampleAccounts the
// busiest are kept and the rest summed into a last row named kOthersLogin (uid -1).
base::Result<std::vector<userRow>> usersAt(const base::Context& ctx, file& f, std::int64_t t);
// The time of the first walk in [from, to), 0 when none.
base::Result<std::int64_t> firstWalk(const base::Context& ctx, file& f, std::int64_t from,
                                     std::int64_t to);
// The time of the newest walk, 0 when none (a read error counts as none).
std::int64_t lastWalk(file& f);
// The login and uid of a users row, through the file's bounded cache of names.
base::Result<fileUser> userName(const base::Context& ctx, file& f, std::int64_t id);

}  // namespace kestrane::store
