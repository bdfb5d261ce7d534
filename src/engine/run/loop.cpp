// The engine's construction, its loop and the worker slots.
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "cdn/cdn.hpp"
#include "checks/ping.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/store.hpp"
#include "store/results/rollup_1m.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 250ms;
constexpr auto kChoreTick = 60s;

int slotsOf(const config::Config& cfg) {
  return cfg.budget.workers < 1 ? 1
                                : static_cast<int>(std::min<int64_t>(cfg.budget.workers, 100000));
}

// Names the worker thread after the check kind it runs, so a profile or a thread list shows
// which kind of check a busy worker is on (the name is cut to the 15 bytes Linux keeps).
void label(std::string_view kind) {
  std::string name = "check:" + std::string(kind.substr(0, 9));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

EngineImpl::EngineImpl(config::Config& cfg, store::Store& st,
                       std::shared_ptr<const signatures::Set> sigs,
                       std::shared_ptr<const secrets::Key> key, base::Logger* log)
    : RunState(slotsOf(cfg)),
      cfg_(cfg),
      st_(st),
      sigs_(std::move(sigs)),
      key_(std::move(key)),
      log_(log ? *log : base::default_logger()) {
  sched_ = std::make_unique<scheduler::Scheduler>(
      cfg.budget.global.per_second, cfg.budget.per_host.per_second, cfg.budget.incident_share);
  allowed_ = std::make_shared<const std::unordered_set<std::string>>();
  windowsRev_ = &store::WindowsRevision(st_);
  // The HTTP baseline: three echoes 100 ms apart, each awaited up to 1 s; the median of those
  // that came back.
  Burst = [](const base::Context& ctx,
             const platform::net::IP& ip) -> std::optional<base::Duration> {
    auto stats = checks::Burst(ctx, ip, 3, 100ms, 1s);
    if (!stats || stats->Received == 0) return std::nullopt;
    return stats->Median;
  };
}

EngineImpl::~EngineImpl() {
  // Run joins what it started; this only covers an engine whose Run never returned normally.
  stopPresets();  // provisioning: the preset drain task
  joinAlertChores();
  stopWorkers();
  stopDeliveries();    // alerting: the lanes' jobs use the engine's members
  stopChannelTests();  // alerting: the tests' tasks too
  stopRolls();
  endJobs();  // upkeep: jobs kicked before a Run, if any
  joinTasks();
}

bool EngineImpl::Ready() const { return ready_.load() || !running_.load(); }

void EngineImpl::Reload() {
  {
    std::lock_guard lock(loopMu_);
    reload_ = true;
  }
  loopCv_.notify_all();
}

void EngineImpl::Housekeep() {
  {
    std::lock_guard lock(loopMu_);
    housekeep_ = true;
  }
  loopCv_.notify_all();
}

base::Result<bool> EngineImpl::CheckNow(std::int64_t id) {
  bool planned_now = false;
  {
    std::lock_guard lock(mu_);
    planned_now = plan_.contains(id);
  }
  if (!planned_now) {
    return base::fail(fmt::format("check #{} is not running (paused, or archived)", id));
  }
  return sched_->Ask(id, base::now(Now), -1, "asked for", kAskedSpacing);
}

void EngineImpl::CheckWhenPlanned(std::int64_t id) {
  if (CheckNow(id)) return;
  {
    std::lock_guard lock(mu_);
    if (askedWhenPlanned_.size() < kMaxAskedWhenPlanned) {
      askedWhenPlanned_.try_emplace(id, base::now(Now));
    }
  }
  Reload();
}

scheduler::Stats EngineImpl::SchedulerStats() const { return sched_->Stats(base::now(Now)); }

base::Time EngineImpl::Started() const {
  std::lock_guard lock(startedMu_);
  return started_;
}

void EngineImpl::setStarted(base::Time t) {
  std::lock_guard lock(startedMu_);
  started_ = t;
}

void EngineImpl::SetVersion(std::string version) { version_ = std::move(version); }

std::shared_ptr<const cdn::Set> EngineImpl::Edges() const {
  std::lock_guard lock(edgesMu_);
  return edges_;
}

void EngineImpl::SetEdges(std::shared_ptr<const cdn::Set> edges, std::string dir) {
  std::lock_guard lock(edgesMu_);
  edges_ = std::move(edges);
  edgeDir_ = std::move(dir);
}

void EngineImpl::SetEmbeddedNetworks(const platform::embedded::Tree* tree) { embedded_ = tree; }

void EngineImpl::SetOwnAddresses(const std::vector<std::string>& addresses) {
  std::vector<platform::net::IP> own;
  for (const auto& a : addresses) {
    if (auto ip = platform::net::IP::parse(a)) own.push_back(ip->unmap());
  }
  std::lock_guard lock(mu_);
  own_ = std::move(own);
}

std::optional<planned> EngineImpl::entry(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = plan_.find(id);
  if (it == plan_.end()) return std::nullopt;
  return *it->second;
}

std::shared_ptr<planned> EngineImpl::live(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = plan_.find(id);
  return it == plan_.end() ? nullptr : it->second;
}

std::size_t EngineImpl::planSize() const {
  std::lock_guard lock(mu_);
  return plan_.size();
}

std::size_t EngineImpl::plannedOf(const std::set<std::int64_t>& targets) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (std::int64_t t : targets) n += plan_.contains(t) ? 1 : 0;
  return n;
}

bool EngineImpl::allowed(const platform::net::IP& ip) const {
  std::shared_ptr<const std::unordered_set<std::string>> set;
  {
    std::lock_guard lock(mu_);
    set = allowed_;
  }
  return set->contains(ip.unmap().text());
}

std::map<std::string, std::string> EngineImpl::atHost() const {
  std::lock_guard lock(mu_);
  return atHost_;
}

// ---- Run and the loop ----

base::Result<void> EngineImpl::Run(const base::Context& ctx) {
  running_.store(true);
  setJobsContext(ctx);  // upkeep: the background jobs run under the engine's run
  const base::Time start = base::now(Now);
  setStarted(start);
  // The self check measures its first CPU window from here.
  startSelfReader(start);
  startDeliveries();  // alerting: the closing alerts of a rebuild go out on the lanes

  if (auto r = load(); !r) return r;
  // Settling: the incident bookkeeping comes back, then the sites no check covers get their
  // statuses in the background; the presets' catch-up follows, then the engine is ready.
  if (auto r = restoreIncidents(); !r) return r;
  judgeSplits();
  // Alerting: what was on its way at the last stop goes out again, ahead of any new event.
  sendOwed(start);
  announceUnsent(start);
  startTask([this, start] { refreshUnchecked(start); });
  catchUpSitePresets();  // provisioning
  ready_.store(true);

  log_.info("engine started", {base::Attr("targets", static_cast<int64_t>(planSize())),
                               base::Attr("workers", workers_)});

  startWorkers();
  startTask([this, ctx] {
    auto report = [this](std::int64_t host, const std::string& what, base::Duration took,
                         const base::Result<void>& outcome) {
      if (outcome) {
        log_.info("metrics minutes rolled",
                  {base::Attr("host", host), base::Attr("month", what),
                   base::Attr("took", std::chrono::duration_cast<base::Duration>(
                                          std::chrono::round<std::chrono::seconds>(took)))});
      } else {
        log_.error("metrics minutes", {base::Attr("host", host), base::Attr("month", what),
                                       base::Attr("err", outcome.error())});
      }
    };
    auto r = store::BackfillRollups(st_, ctx, report);
    if (!r && !ctx.done()) log_.error("metrics minutes", {base::Attr("err", r.error())});
  });
  // Alerting: the announcement mailer, ended by ctx and joined with the other tasks below.
  startTask([this, ctx] { announcer(ctx); });
  // Availability: the days left unrolled while the service was stopped, beside the loop; it
  // stops between days at shutdown and is joined with the other tasks.
  startTask([this, ctx] { rollUpAvailability(ctx, base::now(Now)); });

  loop(ctx);
  drainDeliveries();  // alerting: the queued deliveries' time runs from the stop, not after it
  stopRolls();        // availability: window re-rolls stop between days
  // Provisioning: the preset drain stops between sites and is joined before the store closes.
  stopPresets();

  // No run starts after the loop has ended; wait for those in flight.
  {
    std::unique_lock lock(wgMu_);
    wgCv_.wait(lock, [this] { return wg_ == 0; });
  }
  stopWorkers();
  joinAlertChores();  // alerting: the reminder pass writes to the store, which closes after us
  stopDeliveries();   // alerting: the sends on the wire end; what is queued stays owed
  endJobs();          // upkeep: the jobs kicked before Run end with it too
  joinTasks();
  // Settling: what the history file refused is written now if it takes writes; else the
  // store's reserve keeps it for the next start.
  (void)settleOwed(base::now(Now), true, true);
  return {};
}

void EngineImpl::loop(const base::Context& ctx) {
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  auto next_chore = std::chrono::steady_clock::now() + kChoreTick;
  // A tick that was missed while the loop worked is not queued up: the next one falls on the
  // ticker's own grid, so at most one tick is ever pending.
  auto advance = [](auto& next, auto period) {
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
  };
  const std::stop_token stop = ctx.token();
  while (!ctx.done()) {
    bool reload = false, chores = false;
    {
      std::unique_lock lock(loopMu_);
      loopCv_.wait_until(lock, stop, std::min(next_tick, next_chore),
                         [&] { return reload_ || housekeep_; });
      std::swap(reload, reload_);
      std::swap(chores, housekeep_);
    }
    if (ctx.done()) break;
    const auto now_steady = std::chrono::steady_clock::now();
    // A pass asked for ahead of the minute leaves the minute's own grid as it is.
    const bool minute = now_steady >= next_chore;
    if (chores || minute) {
      if (minute) advance(next_chore, kChoreTick);
      housekeeping(ctx, base::now(Now));
    } else if (now_steady >= next_tick) {
      advance(next_tick, kTick);
      const base::Time now = base::now(Now);
      watchSight(ctx, now);
      dispatch(ctx, now);
      (void)settleOwed(now);  // settling: what the history file refused, once a second
    }
    if (reload) {
      if (auto r = load(); !r) log_.error("reload", {base::Attr("err", r.error())});
    }
  }
}

void EngineImpl::housekeeping(const base::Context& ctx, base::Time now) {
  // The minute chores (presets, reminders, connector syncs, roll-ups, retention, windows) are
  // called from here in their order, each whatever the outcome of those before it.
  presetChores(now);  // provisioning: site presets, then host presets
  // Alerting: reminders, then the release of held alerts, on a task of their own, so that
  // slow channels never hold up the loop.
  startAlertChores(ctx, now);
  syncDueConnectors(ctx, now);   // provisioning: due panel syncs, each on a tracked task
  availabilityChores(ctx, now);  // the hourly roll-up, the nightly retention
  closeWindows(now);             // statuses: ended maintenance windows
  (void)settleOwed(now, true);   // settling: what the history file refused
}

void EngineImpl::dispatch(const base::Context& ctx, base::Time now) {
  const int free = workers_ - in_flight_.load();
  if (free <= 0 || ctx.done()) return;
  for (auto& run : sched_->Next(now, free)) {
    std::shared_ptr<planned> p = live(run.ID);
    if (!p) {
      // The check left the plan after it was scheduled.
      sched_->Done(run.ID);
      continue;
    }
    in_flight_.fetch_add(1);
    {
      std::lock_guard lock(wgMu_);
      ++wg_;
    }
    clock_.lag[RunClock::bucketOf(run.Slide)].fetch_add(1, std::memory_order_relaxed);
    submit([this, ctx, p = std::move(p), run, now, handed = std::chrono::steady_clock::now()] {
      RunClock::add(clock_.queue, std::chrono::steady_clock::now() - handed);
      runTask(ctx, p, run, now);
    });
  }
}

void EngineImpl::runTask(const base::Context& ctx, std::shared_ptr<planned> p, scheduler::Run run,
                         base::Time now) {
  // Whatever happens, the slot is freed, the scheduler told and the wait group left, in
  // that order.
  struct Leave {
    EngineImpl* e;
    std::int64_t id;
    ~Leave() {
      e->in_flight_.fetch_sub(1);
      e->sched_->Done(id);
      {
        std::lock_guard lock(e->wgMu_);
        --e->wg_;
      }
      e->wgCv_.notify_all();
    }
  } leave{this, run.ID};

  std::string kind;
  {
    std::lock_guard lock(mu_);
    kind = p->TargetRow.Kind;
  }
  label(kind);
  const base::Time t0 = base::now(Now);
  try {
    execute(ctx, p, run, now);
  } catch (const std::exception& e) {
    log_.error("run", {base::Attr("target", run.ID), base::Attr("err", std::string(e.what()))});
  } catch (...) {
    log_.error("run", {base::Attr("target", run.ID), base::Attr("err", "unknown exception")});
  }
  spent(kind, base::now(Now) - t0);
}

// ---- workers and background tasks ----

void EngineImpl::startWorkers() { pool_.reopen(); }

void EngineImpl::stopWorkers() { pool_.stop(); }

void EngineImpl::submit(Job job) {
  // Threads are made as runs need them, never more than the worker slots; a queued job
  // always finds one, since no more jobs wait than there are slots. Only a stopped pool
  // refuses, once the loop has ended: the run is then done here, so its slot and wait-group
  // place are still given back.
  if (!pool_.submit(std::move(job))) job();
}

void EngineImpl::startTask(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<task> ended;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(task{std::jthread([fn = std::move(fn), done] {
                            try {
                              fn();
                            } catch (...) {
                              // A background chore never takes the process down; its own
                              // logging says what failed.
                            }
                            done->store(true);
                          }),
                          done});
  }
  // Those that said they are done are at most returning: joined outside the lock.
  for (auto& t : ended) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::size_t EngineImpl::tasksHeld() {
  std::lock_guard lock(tasksMu_);
  return tasks_.size();
}

void EngineImpl::joinTasks() {
  std::vector<task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace kestrane::engine
