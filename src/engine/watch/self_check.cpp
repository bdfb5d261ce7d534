// The service's own checks (its process and its state directory) and the views the self
// report carries: the state directory's sizes and the fleet counts.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/self.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/watch/internal.hpp"
#include "selfstat/selfstat.hpp"
#include "store/frame/month.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/space.hpp"
#include "store/history/reserve.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Before the process has used any measurable CPU, a reading covers a real window only once
// the engine has run this long.
constexpr auto kFirstWindow = 60s;

// The planned checks of a kind ("self", "storage"); the caller holds the engine lock.
template <class Plan>
std::vector<std::int64_t> ownOfKind(const Plan& plan, std::string_view kind) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, p] : plan) {
    if (p && p->TargetRow.Kind == kind) ids.push_back(id);
  }
  return ids;
}

std::string cutSuffix(std::string name, std::string_view suffix) {
  if (name.size() >= suffix.size() && name.ends_with(suffix)) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

// What let a held run through sooner, as the log names it: the setting that lifts the limit
// (none for the destination's runs in flight, which wait for its slow runs), and the limit.
struct Lift {
  std::string_view setting, limit;
};

Lift liftOf(scheduler::Hold h) {
  using scheduler::Hold;
  switch (h) {
    case Hold::destination:
      return {"budget.per_host", "the destination's budget"};
    case Hold::global:
      return {"budget.global", "the global budget"};
    case Hold::kind:
      return {"budget.per_kind", "the kind's budget"};
    case Hold::slots:
      return {"budget.workers", "the worker slots"};
    case Hold::in_flight:
      return {"", "the destination's runs in flight"};
    case Hold::none:
      break;
  }
  return {"", "nothing yet"};
}

}  // namespace

bool selfWindow(int cpu, base::Time started, base::Time now) {
  return cpu > 0 || (started != base::Time{} && now - started > kFirstWindow);
}

std::vector<StoreFile> state_file_sizes(const std::string& dir) {
  std::vector<StoreFile> out;
  if (dir.empty()) return out;
  std::map<std::string, std::int64_t> sums;
  std::error_code ec;
  const fs::path root(dir);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // A walk that cannot go on ends with what it has summed: the view never fails.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    const auto st = it->symlink_status(e);
    if (e || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(e);
    if (e) continue;
    const fs::path rel = it->path().lexically_relative(root);
    if (rel.empty()) continue;
    // The spare (and one being made) holds blocks for a start on a full disk: not state.
    if (rel.string().starts_with(store::kSpareName)) continue;
    std::string name;
    if (std::distance(rel.begin(), rel.end()) == 1) {
      // A database, its write-ahead log and its shared-memory file count as one.
      name = cutSuffix(cutSuffix(rel.string(), "-wal"), "-shm");
    } else {
      name = rel.begin()->string();
    }
    sums[name] += static_cast<std::int64_t>(size);
  }
  for (const auto& [name, bytes] : sums) out.push_back(StoreFile{name, bytes});
  std::sort(out.begin(), out.end(), [](const StoreFile& a, const StoreFile& b) {
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Name < b.Name;
  });
  return out;
}

std::string FleetJSON(const FleetCounts& f) {
  json o = {{"sites", json::object()}, {"hosts", json::object()}, {"targets", f.Targets}};
  for (const auto& [k, v] : f.Sites) o["sites"][k] = v;
  for (const auto& [k, v] : f.Hosts) o["hosts"][k] = v;
  auto text = encode(o);
  return text ? *text : std::string("null");
}

// Out of line: the process reader is complete only here.
WatchState::WatchState() = default;
WatchState::~WatchState() = default;

std::vector<StoreFile> EngineImpl::StoreFiles() const { return state_file_sizes(cfg_.state); }

FleetCounts EngineImpl::Fleet() {
  FleetCounts f;
  const store::Scope global = store::Global();
  if (auto sites = store::CountByStatus(st_, global)) {
    std::int64_t total = 0;
    for (const auto& [status, n] : *sites) {
      f.Sites[status] += n;
      total += n;
    }
    f.Sites["total"] = total;
  }
  if (auto hosts = store::Hosts(st_, global, "", "", false)) {
    f.Hosts["total"] = static_cast<std::int64_t>(hosts->size());
    for (const auto& h : *hosts) f.Hosts[h.Status.empty() ? "unknown" : h.Status] += 1;
  }
  std::lock_guard lock(mu_);
  f.Targets = static_cast<std::int64_t>(plan_.size());
  return f;
}

void EngineImpl::startSelfReader(base::Time start) {
  std::lock_guard self(selfMu_);
  selfReader_ = std::make_unique<selfstat::Reader>(start, 100);
  // The first reading only sets the start of the first window; it has nothing to report.
  (void)selfReader_->Read(start);
}

checks::Result EngineImpl::selfCheck(const checks::SelfParams& p, base::Time now) {
  // A file the disk refused that has had nothing to write since is asked now, before the
  // self check's lock: a write may wait for its file's writer.
  store::RecheckSpace(st_);
  // Held throughout, so the reader and the three totals move together and two self checks
  // never interleave; the scheduler's, the cost and the engine lock are taken inside it, in
  // that order, each briefly.
  std::lock_guard self(selfMu_);
  const base::Time started = Started();
  if (!selfReader_) selfReader_ = std::make_unique<selfstat::Reader>(started, 100);
  const selfstat::ProcessReading r = selfReader_->Read(now);
  const scheduler::Stats stats = sched_->Stats(now);
  const std::vector<KindCost> costs = Costs();
  const std::vector<StoreFile> files = StoreFiles();
  const FleetCounts fleet = Fleet();

  checks::SelfInput in;
  in.CPU = r.CPU;
  in.CPUs = r.CPUs;
  in.RSS = r.RSS;
  in.MemTotal = r.MemTotal;
  in.HeapAlloc = static_cast<std::int64_t>(r.HeapAlloc);
  in.HeapSys = static_cast<std::int64_t>(r.HeapSys);
  in.GCPauseMs = r.GCPauseMs;
  in.Tasks = r.Tasks;
  in.Threads = r.Threads;
  in.FDs = r.FDs;
  in.FDLimit = r.FDLimit;
  in.Uptime = r.Uptime;
  in.Slide = stats.SlideMax;
  in.Lag = stats.Lag;
  in.Waiting = stats.Waiting;
  const ResultWrites writes = resultWrites();
  in.Unstored = writes.lost;
  in.UnstoredCause = writes.cause;
  in.UnstoredFile = writes.file;
  in.UnstoredOthers = writes.failing > 0 ? writes.failing - 1 : 0;
  in.HistoryTrouble = store::HistoryReserveTrouble(st_);
  in.SpaceRefused = store::SpaceRefused(st_);
  in.Space = selfstat::ReadSpace(cfg_.state);
  in.Dir = cfg_.state;
  in.Skipped = stats.Skipped - selfSkipped_;
  in.Postponed = stats.Postponed - selfPostponed_;
  in.Queue = stats.Pending;
  for (const auto& c : costs) {
    in.Kinds.push_back(selfstat::KindCost{c.Kind, static_cast<int>(c.Runs), c.WallMs});
  }
  for (const auto& f : files) in.Files.push_back(selfstat::StoreFile{f.Name, f.Bytes});
  in.Fleet = FleetJSON(fleet);
  in.HasWindow = selfWindow(r.CPU, started, now);

  selfSkipped_ = stats.Skipped;
  selfPostponed_ = stats.Postponed;
  selfSlides_ = stats.Slides;
  noteLag(stats);
  // The storage check runs minutes apart: when what it last said of the disk's refusals is no
  // longer so, or it has not run since the start, it runs now and says what this check says.
  const bool refused = !base::is_zero(in.SpaceRefused);
  std::vector<std::int64_t> storage;
  {
    std::lock_guard lock(mu_);
    storage = ownOfKind(plan_, "storage");
  }
  for (std::int64_t id : storage) {
    const auto last = OwnResult(id);
    const bool said = last && last->Error.find(checks::kSpaceRefusedWords) != std::string::npos;
    // Without a run in this process it shows the last stored result, which a full disk may
    // have kept from before the disk filled: it runs now too.
    if (last && refused == said) continue;
    sched_->ScheduleOnce(id, now, -1,
                         refused ? "the disk refuses writes" : "the disk takes writes again");
  }
  return checks::Self(p, in, now);
}

std::string EngineImpl::destinationOf(std::int64_t id) {
  std::int64_t host = 0;
  std::string bucket;
  {
    std::lock_guard lock(mu_);
    auto it = plan_.find(id);
    if (it == plan_.end() || !it->second) return "";
    host = it->second->host;
    bucket = it->second->bucket;
    // A destination is a host's address for the host's own checks and for any other check
    // that reaches the host by that address.
    if (auto at = atHost_.find(bucket); at != atHost_.end()) return at->second;
  }
  if (host != 0) {
    if (auto h = store::HostByID(st_, store::Global(), host)) return h->Name;
  }
  return bucket;
}

void EngineImpl::noteLag(const scheduler::Stats& stats) {
  if (stats.Lag < checks::kLagWarn) {
    selfBehind_ = false;
    return;
  }
  if (selfBehind_) return;
  selfBehind_ = true;
  const Lift lift = liftOf(stats.LagHold);
  const auto late = std::chrono::duration_cast<base::Duration>(
      std::chrono::round<std::chrono::seconds>(stats.Lag));
  log_.warn("checks fall behind",
            {base::Attr("host", destinationOf(stats.LagID)), base::Attr("late", late),
             base::Attr("waiting", stats.Pending), base::Attr("held_by", lift.limit),
             base::Attr("setting", lift.setting.empty() ? "none" : lift.setting)});
}

void EngineImpl::resultsWritten(std::int64_t target, std::string_view kind,
                                const std::vector<checks::Result>& results,
                                const base::Result<void>& refused, base::Time now,
                                const store::ResultsFared* fared) {
  store::ResultsFared told;
  if (fared) {
    told = *fared;
  } else if (!results.empty()) {
    // Without the store's word, the batch's first file is taken for all of it.
    const store::ResultsFile first{results.front().Host, store::monthKey(results.front().TS)};
    if (refused) {
      told.stored.push_back(first);
    } else {
      told.refused = first;
    }
  }
  bool turned = false;
  {
    std::lock_guard lock(writesMu_);
    const bool failing = !losing_.empty();
    for (const store::ResultsFile& f : told.stored) {
      // Rows taken here, or in a later month of the same host: no run writes to the
      // earlier months any more.
      for (auto it = losing_.begin(); it != losing_.end();) {
        const bool done = it->first.host == f.host && it->first.month <= f.month;
        it = done ? losing_.erase(it) : std::next(it);
      }
    }
    if (!refused) {
      ++writesRefused_;
      if (told.refused) {
        FileLosses& l = losing_[*told.refused];
        ++l.lost;
        // The store's own words, cut: they say what the system said.
        l.cause = base::cut_text(refused.error().message());
      }
    }
    turned = failing != !losing_.empty();
    if ((kind == "self" || kind == "storage") && !results.empty()) {
      ownResults_[target] = results.front();
    }
  }
  if (!turned) return;
  // The self check judges the writes: it says so now, not at its next routine run, which a
  // failing self check backs off for minutes.
  std::vector<std::int64_t> selves;
  {
    std::lock_guard lock(mu_);
    selves = ownOfKind(plan_, "self");
  }
  const char* reason = refused ? "results stored again" : "results refused";
  for (std::int64_t id : selves) sched_->ScheduleOnce(id, now, -1, reason);
}

ResultWrites EngineImpl::resultWrites() {
  // Files of hosts that left the plan take no more runs: they lose nothing any more.
  std::vector<std::int64_t> hosts;
  {
    std::lock_guard lock(writesMu_);
    for (const auto& [f, l] : losing_) {
      if (f.host != 0 && (hosts.empty() || hosts.back() != f.host)) hosts.push_back(f.host);
    }
  }
  std::vector<std::int64_t> gone;
  if (!hosts.empty()) {
    std::lock_guard lock(mu_);
    for (std::int64_t h : hosts) {
      if (!byHost_.contains(h)) gone.push_back(h);
    }
  }
  std::lock_guard lock(writesMu_);
  for (std::int64_t h : gone) {
    std::erase_if(losing_, [h](const auto& e) { return e.first.host == h; });
  }
  ResultWrites w;
  w.refused = writesRefused_;
  w.failing = static_cast<int>(losing_.size());
  for (const auto& [f, l] : losing_) {
    if (l.lost <= w.lost) continue;  // ties: the lower host, then the earlier month
    w.lost = l.lost;
    w.cause = l.cause;
    w.file = f.name();
  }
  return w;
}

std::optional<checks::Result> EngineImpl::OwnResult(std::int64_t target) const {
  std::lock_guard lock(writesMu_);
  auto it = ownResults_.find(target);
  if (it == ownResults_.end()) return std::nullopt;
  return it->second;
}

checks::Result EngineImpl::storageCheck(const checks::StorageParams& p, base::Time now) {
  // The reading writes a probe file of a fixed name: two storage checks take turns.
  static std::mutex probeMu;
  checks::StorageInput in;
  in.Dir = cfg_.state;
  store::RecheckSpace(st_);
  in.SpaceRefused = store::SpaceRefused(st_);
  {
    std::lock_guard probe(probeMu);
    in.Reading = selfstat::ReadStorage(cfg_.state);
    // The spare a start on a full disk freed is made again once the disk takes writes (it
    // runs at once when they are taken again); KeepSpare takes it only with room to spare.
    if (base::is_zero(in.SpaceRefused)) (void)store::KeepSpare(st_.dir());
  }
  return checks::Storage(p, in, now);
}

}  // namespace kestrane::engine
