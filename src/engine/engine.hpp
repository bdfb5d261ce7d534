// The monitoring engine: the plan of every enabled check, the scheduler that decides when each
// runs, the loop that hands due runs to bounded worker slots, the execution of a run by kind
// under its deadline, and the hand-over of its results to settling, which stores them and
// publishes them on the live-update bus.
//
// One Engine exists per service. The start-up builds it (New), sets its version, edge set and
// own addresses, hands it to the API and the console, and runs Run on a task of its own until
// shutdown. Run loads the plan, marks the engine ready and drives everything from one loop:
// every 250 ms the reference watch and the dispatch of due runs, every 60 s housekeeping, and a
// plan rebuild whenever Reload asks for one. Every run executes on a worker of its own, at most
// budget.workers at once; Run returns only after every run and every background task it
// started has ended.
//
// Locking: `mu` guards the plan and the host tables and is held only to look up and copy,
// except by the plan rebuild, which holds it for the whole rebuild (store reads and scheduler
// calls included). Order: the engine's lock, then the scheduler's; the scheduler's, the bus's,
// the cost and the site-revision locks are leaf locks. Public methods are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "engine/bus.hpp"
#include "engine/run/planned.hpp"
#include "engine/settle/summary.hpp"
#include "engine/settle/verdict.hpp"
#include "engine/watch/blind.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/ip.hpp"
#include "scheduler/scheduler.hpp"
#include "store/alerting/records.hpp"

namespace kestrane::config {
class Config;
struct Mail;
}  // namespace kestrane::config
namespace kestrane::notify {
struct Message;
class Notifier;
}  // namespace kestrane::notify
namespace kestrane::store {
class Store;
struct Event;
struct Site;
struct MaintenanceWindow;
struct Incident;
struct AlertRule;
struct User;
struct Scope;
struct Monitor;
}  // namespace kestrane::store
namespace kestrane::signatures {
class Set;
}
namespace kestrane::cdn {
class Set;
}
namespace kestrane::secrets {
class Key;
}
namespace kestrane::platform::embedded {
class Tree;
}
namespace kestrane::checks {
struct Options;
struct HTTPOutcome;
struct SelfParams;
struct StorageParams;
}  // namespace kestrane::checks
namespace kestrane::selfstat {
class Reader;
}

namespace kestrane::engine {

// The cost of one check kind's runs since the previous Costs call.
struct KindCost {
  std::string Kind;  // "kind"
  std::int64_t Runs = 0;
  double WallMs = 0;  // milliseconds with microsecond resolution
};

// One upcoming run (the API's schedule view and the bus's "planned" payload).
struct UpcomingRun {
  base::Time At{};             // "at"
  std::int64_t Target = 0;     // "target"
  std::int64_t Monitor = 0;    // "monitor", left out when 0
  std::string Kind;            // "kind"
  std::string Name;            // "name": the first monitor's name, else kind, blank and key
  int Interval = 0;            // "interval", seconds
  std::string Reason;          // "reason", left out when empty
  std::string LastStatus;      // "last_status", left out when empty
  int Family = 0;              // "family", left out when 0
  std::int64_t LastMs = 0;     // "last_ms", left out when 0
  std::int64_t LastRTTMs = 0;  // "last_rtt_ms", left out when 0
};
// The JSON object of an upcoming run, keys as listed above.
std::string UpcomingJSON(const UpcomingRun& u);

// One status line just written by the status refresh for a site or a host ("site" or "host").
struct statusSaid {
  std::string kind;
  std::int64_t id = 0;
  std::string reason;
};

// Alerting: where one monitor's alert goes. `channels` is set when some scope named a list
// (an empty list means nowhere), `importance` when some rule gave a shift.
struct Route {
  std::optional<std::vector<std::int64_t>> channels;
  std::optional<int> importance;
};

// One state-directory entry of the self report: a database with its companions, or a
// subdirectory with everything below it.
struct StoreFile {
  std::string Name;  // "name"
  std::int64_t Bytes = 0;
};

// The fleet counts of the self report: live sites and unarchived hosts per status, each with
// "total"; a map the store could not fill stays empty.
struct FleetCounts {
  std::map<std::string, std::int64_t> Sites;
  std::map<std::string, std::int64_t> Hosts;
  std::int64_t Targets = 0;  // plan entries
};
// {"hosts":{…},"sites":{…},"targets":n}
std::string FleetJSON(const FleetCounts& f);

// Whether one reference address answered a ping burst (any result "ok"). Tests replace it.
using ReachFn = std::function<bool(const base::Context&, const std::string& reference)>;

// The median round trip of an ICMP echo burst to an address; none when no echo came back.
using BurstFn =
    std::function<std::optional<base::Duration>(const base::Context&, const platform::net::IP&)>;

class Engine {
 public:
  // Builds the engine; never fails. `sigs` and `key` may be null (no signatures, no sealing
  // key) and are shared with the engine, so run tasks never outlive them; a null logger means
  // the process default logger. The configuration, the store and the logger must outlive it.
  Engine(config::Config& cfg, store::Store& st, std::shared_ptr<const signatures::Set> sigs,
         std::shared_ptr<const secrets::Key> key, base::Logger* log);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine's clock (the system clock unless replaced); set before Run.
  base::Clock Now;
  // The live-update bus.
  engine::Bus Bus;
  // The echo burst the HTTP baseline uses (the checks' Burst unless replaced); empty leaves
  // round trips unmeasured.
  BurstFn Burst;
  // How a sweep of the reference watch pings one reference (a ping check of 3 echoes).
  ReachFn Reach;

  // The start-up and the loop: returns no error when ctx ends (after every run task and
  // background task has ended), or at once with the error of a failed plan load.
  base::Result<void> Run(const base::Context& ctx);
  // True before Run, and once Run's start-up is done; false in between and after a failed load.
  bool Ready() const;
  // Asks the loop for a plan rebuild; never blocks; a request already waiting absorbs this one.
  void Reload();
  // Queues one "asked for" run of a planned check; "check #<id> is not running (paused, or
  // archived)" for an id outside the plan.
  base::Result<void> CheckNow(std::int64_t id);
  scheduler::Stats SchedulerStats() const;
  base::Time Started() const;
  // What is wrong now as the scope sees it (summary.hpp); fails only when the hosts or the
  // sites cannot be read.
  base::Result<engine::Summary> Summary(const store::Scope& scope, base::Time now);
  // Whether the incident exists, is acknowledged and is still open (false for 0 or a failed
  // read).
  bool acked(std::int64_t incident);
  void SetVersion(std::string version);
  const std::string& Version() const { return version_; }

  config::Config& Config() { return cfg_; }
  store::Store& Store() { return st_; }
  const secrets::Key* Key() const { return key_.get(); }
  // The current edge-network set (replaced whole, never changed in place); may be null.
  std::shared_ptr<const cdn::Set> Edges() const;
  void SetEdges(std::shared_ptr<const cdn::Set> edges, std::string dir);
  void SetEmbeddedNetworks(const platform::embedded::Tree* tree);
  // Offers one wake-up to the announcement mailer without waiting.
  void KickAnnouncer();
  // Replaces the server's own interface addresses (texts that do not parse are skipped).
  void SetOwnAddresses(const std::vector<std::string>& addresses);

  // Alerting: marks the alert-rule cache stale (after a rule or a host group changed); a
  // load under way when it is called does not make the cache fresh again.
  void InvalidateRules();
  // Test hook: runs in a rule-cache load between reading the rules and keeping them.
  std::function<void()> RulesRead;
  // Alerting: one test send through a channel, stamped on its row; no retry, no record.
  base::Result<void> TestChannel(const base::Context& ctx, std::int64_t channel, base::Time now);
  // Alerting: the effective mail relay, its sealed password opened (empty when it will not).
  config::Mail MailConfig() const;
  // Alerting: one plain mail through the relay.
  base::Result<void> SendMail(const base::Context& ctx, const std::vector<std::string>& to,
                              std::string_view subject, std::string_view body);

  // Statuses: re-derives one site's panel words, status and problems, publishing a change.
  void RefreshSite(std::int64_t site, base::Time now);
  // Statuses: refreshes the statuses the incident's check speaks for (after an acknowledgement).
  void RefreshIncident(std::int64_t incident, base::Time now);
  // Statuses: re-runs the agent-fed machine checks of a host at once.
  void RecheckMachine(std::int64_t host);

  // Per-kind run costs since the previous call, largest wall time first, ties by kind.
  std::vector<KindCost> Costs();
  // ---- the self report's views ----
  // The state directory's sizes by name, largest first, ties by name; never fails.
  std::vector<StoreFile> StoreFiles() const;
  // Sites and hosts by status and the number of plan entries; store failures leave maps empty.
  FleetCounts Fleet();
  // The site-revision counter; SitesSince gives the sites changed after r with the counter.
  std::int64_t Revision() const;
  std::pair<std::set<std::int64_t>, std::int64_t> SitesSince(std::int64_t r) const;
  // Runs due by now + within (at most limit when above 0), joined with their plan entries.
  std::vector<UpcomingRun> Upcoming(base::Duration within, int limit);

  // ---- the engine's own parts; public for the engine's tests ----

  // Rebuilds the plan from the store (runs on the loop task).
  base::Result<void> load();
  // Hands due runs to free worker slots at `now`; never waits.
  void dispatch(const base::Context& ctx, base::Time now);
  // The minute chores, each run despite the failures of earlier ones.
  void housekeeping(const base::Context& ctx, base::Time now);
  // The reference-address watch's place on the fast tick.
  void watchSight(const base::Context& ctx, base::Time now);
  // Runs one check and settles it (on a worker).
  void execute(const base::Context& ctx, const std::shared_ptr<planned>& p,
               const scheduler::Run& run, base::Time now);
  // The probe settings of one run.
  checks::Options options(const planned& p);
  base::Duration timeoutFor(const planned& p) const;
  // The address family of one run: a requested family as it is, else alternating on
  // dual-stack names (advancing the live entry's lastFam).
  int alternate(const base::Context& ctx, const checks::Options& o,
                const std::shared_ptr<planned>& p, const std::string& host, int requested);
  // Applies the page-signature verdicts to one HTTP outcome.
  void recognise(checks::HTTPOutcome& out) const;
  // Measures the round trip to each answering address once.
  void baseline(const base::Context& ctx, std::vector<checks::HTTPOutcome>& outs);
  std::string ownNameserver(std::string_view name);

  // ---- alert routing, messages, dispatch, reminders and subscriptions (alerting) ----

  // Whether a window still holds the recovery or close of the incident: held by heldBy, and
  // no "open", "changed" or "reminder" of it reads "sent" (an outage people heard of always
  // gets its end).
  bool holdsRecovery(const planned& p, std::int64_t incident, base::Time at);
  // The dispatch proper of one event.
  void send(const planned& p, const store::Incident& inc, std::string_view kind,
            std::string_view detail, base::Time now);
  // One delivery through one channel, with its alert record.
  void deliver(std::int64_t channel, std::int64_t monitor, std::int64_t incident,
               const notify::Message& m, base::Time now);
  base::Result<std::unique_ptr<notify::Notifier>> notifier(std::int64_t channel);
  std::vector<std::int64_t> defaultChannels(std::int64_t owner);
  void channelFailed(std::int64_t channel, const base::Error& err, base::Time now);
  // The message of one event.
  notify::Message message(const planned& p, const store::Incident& inc, std::string_view kind,
                          std::string_view detail, base::Time now);
  // The live sites on a host (0 when unknown).
  std::int64_t sitesOn(std::int64_t host);
  // Routing: the cached rule of a scope, the route of one monitor, the redundancy of a group.
  std::optional<store::AlertRule> rule(std::string_view kind, std::int64_t id);
  Route routeFor(const store::Monitor& m, std::int64_t host, std::int64_t group,
                 std::string_view scope);
  struct Redundancy {
    int answering = 0, total = 0;
  };
  std::optional<Redundancy> redundancy(std::int64_t group, std::int64_t host);
  std::pair<int, std::string> softenForRedundancy(const planned& p, std::string_view scope);
  // The name quiet patterns are matched against.
  std::string subjectName(const planned& p);
  // Reminders of unacknowledged critical outages, and the release of held opening alerts.
  void remind(const base::Context& ctx, base::Time now);
  void releaseHeld(const base::Context& ctx, base::Time now);
  // Starts remind then releaseHeld as one tracked job, unless the previous one still runs.
  void startAlertChores(const base::Context& ctx, base::Time now);
  // Waits for the job of startAlertChores.
  void joinAlertChores();
  template <class F>
  void oneAtATime(std::int64_t target, F&& fn);
  // Subscriptions: every matching personal order of one event.
  void notifySubscribers(const planned& p, const store::Incident& inc, std::string_view kind,
                         const notify::Message& m, base::Time now);
  bool scopeCovers(const store::Scope& scope, const planned& p);
  void deliverMail(const store::User& u, std::int64_t monitor, std::int64_t incident,
                   const notify::Message& m, base::Time now);
  base::Result<std::string> openSealed(std::string_view sealed) const;
  // Turns one run's results into stored rows, bus messages and scheduler moves.
  void settle(const std::shared_ptr<planned>& p, const scheduler::Run& run,
              const std::vector<checks::Result>& results,
              const std::vector<checks::HTTPOutcome>& outcomes, base::Time now);
  // ---- the check verdict and where a site is served from (settle/verdict.cpp,
  // settle/pointing.cpp) ----
  // The verdict of one run of the entry: the worst result refined step by step. Marks the
  // entry's SeenOK (under mu) when an HTTP or DNS check first answers well; reads the entry
  // under mu, the store (average, sites, hosts) and the reverse names without it.
  Verdict verdict(const std::shared_ptr<planned>& p, const std::vector<checks::Result>& results,
                  base::Time now);
  // The edge provider that hides the run's failure: every down non-warm result answered from
  // that one provider's network without a code 521-526; "" otherwise.
  std::string edgeBlamed(const std::vector<checks::Result>& results) const;
  // Whether the entry's site answers from the addresses of its host; may confirm a pending
  // move or note an arrival. Holds mu only for the fleet address look-ups.
  Pointing pointing(const planned& p, const std::vector<checks::Result>& results, base::Time now);
  // Confirms the site's pending placement on the named fleet host, with a "site.moved" event
  // and a plan reload; false when there was none to confirm.
  bool confirmMove(std::int64_t site, const std::string& hostName, base::Time now);
  // The reverse name of an address without its final dot ("" when none), cached for an hour.
  // Blocks for at most 3 s, outside every lock.
  std::string reverseName(const std::string& address);
  // Test hook: the servers ("host:port") the reverse look-ups ask instead of /etc/resolv.conf.
  void useReverseResolvers(std::vector<std::string> servers);
  // How many reverse names the cache holds.
  std::size_t reverseCached();

  // The display name of a check.
  std::string describe(const planned& p);
  // Stores an event in the history and publishes it (stored or not); a failure is logged.
  void event(const store::Event& ev);
  // Whether an incident reads as confirmed (a failed read counts as not).
  bool incidentConfirmed(std::int64_t incident);
  // The rebuild's read of an entry's incident: sets confirmedNow for its open confirmed
  // incident, and unlinks (in the entry and on the row) one that is missing, resolved or
  // another target's. Runs under `mu`.
  void healIncidentLink(planned& p);
  // What became of the open incident of a check that left the plan.
  // `resolved`: the incident was closed already (by a recovery that raced the rebuild, or a
  // restart).
  enum class Gone { kept, moved, closed, resolved };
  // Resolves the incident of a check that left the plan (with its event and bus message),
  // unless the incident belongs to another target by now (moved). Runs under `mu`.
  Gone closeGone(const planned& p, base::Time now);
  // The end of an incident in the machine tables, under `mu`: the host's entries naming it
  // go (the machine's incident passing to another open machine incident of the host) and the
  // check's release note is forgotten.
  void forgetIncident(const planned& c, std::int64_t incident);
  // Marks the live entry's destination for its open incident, or lifts that mark, under `mu`.
  // A destination stays marked while any entry's open incident marks it.
  void markDestination(planned& live);
  void unmarkDestination(planned& live);
  // Releases every open incident folded under `incident`: notes `text` for its check and
  // queues a run of it at once. Takes `mu` briefly per child.
  void releaseChildren(std::int64_t incident, const std::string& text, base::Time now);
  // ---- settling and the incident lifecycle (settle/*.cpp) ----

  // Whether monitoring is blind (the reference watch lost sight), since when and why.
  Sight Blind() const { return blind.read(); }
  // The reference watch's record; its sweeps write it.
  blindness blind;
  // Start-up: rebuilds the machine maps, the released notes and the destinations' incident
  // marks from the open confirmed incidents, and closes those whose check is gone.
  base::Result<void> restoreIncidents();
  // Start-up, in the background: refreshes the sites that no planned check covers.
  void refreshUnchecked(base::Time at);
  // After a rebuild: the "closed" alerts of incidents closed because their check went away.
  void announceClosed(const std::vector<std::shared_ptr<planned>>& entries, base::Time at);
  // The state decision of one settled run (the cases from an unknown run during an incident
  // to a good run), filling the update; `c` is the settling task's copy of the live entry.
  void decide(const std::shared_ptr<planned>& p, planned& c, const scheduler::Run& run,
              const std::vector<checks::Result>& results,
              const std::vector<checks::HTTPOutcome>& outcomes, const Verdict& v, bool held,
              const store::MaintenanceWindow& window, int daysLeft, base::Time now,
              store::CheckUpdate& u);
  // The next confirmation run after the n-th failure.
  void scheduleConfirmations(const planned& c, const scheduler::Run& run, base::Time now, int n);
  // Lets the machine's ping run before the check is confirmed; true when it put that off.
  bool askHostFirst(planned& c, base::Time now);
  // Confirms the check's open incident: folds it or announces it.
  // `reached`: the run read something from its peer (reachedPeer), so neither the machine
  // nor the name lookup can explain the failure and it is not folded under them.
  void confirm(const planned& c, std::string_view status, std::string_view detail, bool held,
               const store::MaintenanceWindow& window, base::Time now, bool reached = false);
  // The incident a check folds under on its machine, or below it on its site; 0 for none.
  // The caller holds `mu`.
  // With `reached`, the machine gives no parent and a site's DNS check none either.
  std::int64_t hostParentFor(const planned& c, bool reached = false) const;
  std::int64_t siteParentFor(const planned& c, bool reached = false) const;
  // Makes the checks above a failing DNS or plain HTTP check wait.
  void postponeAbove(const planned& c, std::string_view cls, base::Time now);
  // Resolves the check's incident, announces it and releases what folded under it.
  void recover(const planned& c, const std::vector<checks::Result>& results,
               const std::vector<checks::HTTPOutcome>& outcomes, base::Time now);
  // Deals with a failing check whose parent incident closed since its last run.
  void releaseFolded(const planned& c, std::string_view detail, base::Time now,
                     bool reached = false);
  // Keeps what the target answered as evidence of the check's open incident.
  void keepEvidence(planned& c, const std::vector<checks::Result>& results,
                    const std::vector<checks::HTTPOutcome>& outcomes, base::Time now,
                    bool recovery);
  // Copies of the machine tables, for tests and views.
  std::map<std::int64_t, std::int64_t> hostDownMap() const;
  std::map<std::int64_t, std::int64_t> hostIncMap() const;
  std::map<std::int64_t, std::string> releasedMap() const;

  // Adds one run and its wall time to the kind's cost.
  void spent(std::string_view kind, base::Duration d);
  // Records that a site changed (site 0 is ignored).
  void touchSite(std::int64_t site);
  // Publishes an already encoded payload on the bus.
  void publish_encoded(std::string_view kind, std::string encoded) {
    Bus.Publish(kind, std::move(encoded));
  }

  // ---- maintenance holds, statuses, problems and change events (statuses) ----

  // The first window in force at `at` that holds the check's alerts; none when not held or
  // when the windows cannot be listed.
  std::optional<store::MaintenanceWindow> heldBy(const planned& p, base::Time at);
  // Whether the customer's direct parent is `ancestor` (a grandparent does not count).
  bool customerUnder(std::int64_t customer, std::int64_t ancestor);
  // The window in force at `at` that puts the site into maintenance, if any ("monitor"
  // windows never do).
  std::optional<store::MaintenanceWindow> siteWindow(const store::Site& site, base::Time at);
  // Closes, at their own end, the open one-off windows whose end is at or before now.
  void closeWindows(base::Time now);
  // A site's name now points at this server: the one-hour arrival hold, then a refresh.
  void siteArrived(const store::Site& site, std::string_view hostName, base::Time now);

  // The status word and reason of a site and of a host.
  std::pair<std::string, std::string> siteStatus(std::int64_t site, base::Time now);
  std::pair<std::string, std::string> siteStatusFromChecks(std::int64_t site,
                                                           const store::Site& rec, base::Time now);
  std::string hostStatus(std::int64_t host);
  std::string hostReason(std::int64_t host, std::string_view status);
  // Keeps the panel word of the site's checks equal to the word all their sites share.
  void applyPanel(std::int64_t site, base::Time now);
  // Stores, tells and publishes the statuses of the check's sites and (machine checks) host;
  // answers the status lines written. `status` and `detail` are the run's verdict (unread).
  std::vector<statusSaid> refreshStatuses(const planned& p, std::string_view status,
                                          std::string_view detail, base::Time now);
  // The problem tags of a site from its checks and status, and with its own record.
  std::vector<std::string> problemsOf(std::int64_t site, std::string_view status);
  std::vector<std::string> siteTroubles(std::int64_t site, std::string_view status);

  // Writes a change event only when the line says something new, damping busy subjects;
  // true when written.
  bool noteLine(store::Event ev, std::string_view oldLine, std::string_view newLine);
  // Whether the event's subject is served elsewhere (status "external").
  bool elsewhere(const store::Event& ev);
  // Keeps an open confirmed incident's summary and cause current; lifts an acknowledgement
  // when the story really changed.
  void noteChange(const planned& p, const std::string& summary, const std::string& cause,
                  base::Time now);

  // Alerts: the one door for an incident event of a check ("open", "changed", "recovery",
  // "closed", "reminder"), and the first-up notice. alert is true when the event went out to
  // dispatch, false when blindness held it or the incident's end had overtaken it.
  bool alert(const planned& p, std::string_view kind, std::string_view detail, base::Time now);
  void alertFirstUp(const planned& p, std::string_view detail, base::Time now);

  // ---- the service's own checks and the reference watch ----
  // Judges the service's process; holds selfMu_ throughout and takes the scheduler's, the
  // cost and the engine lock in that order, each briefly.
  checks::Result selfCheck(const checks::SelfParams& p, base::Time now);
  // Judges the state directory's free space and synced-write time.
  checks::Result storageCheck(const checks::StorageParams& p, base::Time now);
  // One sweep: the first reference that answers (empty when none, or when ctx ended), and
  // the references missed before it; a sweep stopped by ctx gives stopped = true.
  struct Sweep {
    std::string reached;
    std::vector<std::string> missed;
    bool stopped = false;
  };
  Sweep reachAny(const base::Context& ctx, const std::vector<std::string>& references);
  // Applies a sweep's outcome at `now` (the sweep's end).
  void sight(const std::string& reached, const std::vector<std::string>& missed, base::Time now);
  // Queues a "sighted again" run for every plan entry whose last status is not "ok"; gives the
  // number queued.
  std::size_t recheckAll(base::Time now);
  // Sweeps ended so far, applied or dropped (tests wait on it).
  std::int64_t sweeps() const { return sweeps_.load(); }

  // A copy of the plan entry of a target, when planned.
  std::optional<planned> entry(std::int64_t id) const;
  // The live entry (shared with run tasks), when planned.
  std::shared_ptr<planned> live(std::int64_t id) const;
  std::size_t planSize() const;
  // Whether an address may be probed (an address of an unarchived host).
  bool allowed(const platform::net::IP& ip) const;
  std::map<std::string, std::string> atHost() const;
  scheduler::Scheduler& sched() { return *sched_; }
  // Worker slots and the runs holding one.
  int workers() const { return workers_; }
  int inFlight() const { return in_flight_.load(); }
  // Completed plan loads (tests count rebuilds with it).
  std::int64_t loads() const { return loads_.load(); }
  // Background tasks started and not yet joined.
  std::size_t tasksHeld();

  // ---- provisioning: site and host presets, canonical URLs, the preset queue, core checks ----
  // Every derived monitor carries a source beginning "preset:"; monitors of other sources are
  // never touched. Presets of one site are applied one at a time (a per-domain lock), core
  // check passes one at a time (one mutex).

  // The final URLs the canonical discovery's probe of one URL ended at (none when nothing
  // answered); empty probes with the HTTP check through the address guard.
  std::function<std::vector<std::string>(const base::Context&, const std::string& url)> Fetch;
  // The dialer every probe and every channel's delivery uses; empty is the platform's own.
  platform::net::Dialer Dial;

  // Makes the stored monitors of one site agree with what its type, tags, preset word and URLs
  // imply; gives the monitors created or re-targeted, in rule order. `actor` only finds the
  // site; ctx bounds the discovery and the wait for another preset of the same site.
  base::Result<std::vector<store::Monitor>> ApplySitePreset(const base::Context& ctx,
                                                            const store::Scope& actor,
                                                            std::string_view domain,
                                                            base::Time now);
  // Creates the missing preset monitors of one host (its ping, and with an agent its machine
  // checks) and moves the ping to the host's first address when it names none of them.
  base::Result<void> ApplyHostPreset(const store::Scope& actor, std::string_view host,
                                     base::Time now);
  // Brings the core monitors (name servers, infrastructure domains, the service itself and
  // its state directory) in line with the configuration.
  base::Result<void> ApplyCoreChecks(base::Time now);
  // Installs the saved run-time settings: overrides, the scheduler's budgets, the core checks.
  base::Result<void> ApplySettings();
  // Queues site presets for the background drain task (started when none runs); never waits.
  void QueuePresets(const std::vector<std::string>& domains);
  // Domains queued, plus one while the drain task works.
  std::int64_t PresetsPending() const;

  // The canonical URL of a site and the foreign URL it forwards to (empty when none), found by
  // probing; stored on the site with the time. Never fails.
  std::pair<std::string, std::string> canonical(const base::Context& ctx, const store::Site& site,
                                                base::Time now);
  // Hosted, unpaused live sites without any live monitor (at most 500 domains).
  std::vector<std::string> sitesWithoutChecks();
  // Queues the sites whose preset DNS check does not yet ask every name server.
  void catchUpSitePresets();
  // The housekeeping steps of provisioning: site presets for sites without checks (when the
  // queue is idle) and host presets for live hosts with an agent.
  void presetChores(base::Time now);
  // Ends the preset drain: no new task starts, the running preset is cancelled, the queue is
  // dropped and the task joined. Called when the service stops.
  void stopPresets();
  // Whether a plan rebuild request is waiting, clearing it (tests).
  bool takeReload();

 private:
  // One unit of work for a worker thread.
  using Job = std::function<void()>;

  void runTask(const base::Context& ctx, std::shared_ptr<planned> p, scheduler::Run run,
               base::Time now);
  // Runs the check of the entry's kind; anything that escapes a check or the engine's steps
  // around it becomes one "unknown" result.
  void probe(const base::Context& ctx, const checks::Options& o, const std::shared_ptr<planned>& p,
             const planned& snap, base::Time now, std::vector<checks::Result>& results,
             std::vector<checks::HTTPOutcome>& outcomes);
  // The rows of the other probe kinds and of the service's own checks; false for a kind it
  // does not know.
  bool runKind(const base::Context& ctx, const checks::Options& o,
               const std::shared_ptr<planned>& p, const planned& snap, base::Time now,
               std::vector<checks::Result>& results);
  void httpRoad(const base::Context& ctx, const checks::Options& o,
                const std::shared_ptr<planned>& p, const planned& snap, base::Time now,
                std::vector<checks::HTTPOutcome>& outcomes);
  // Writes an error record when a best-effort step failed; the caller goes on either way.
  template <class T>
  void best_effort(const base::Result<T>& r, std::string_view msg, base::Attr subject) {
    if (!r) log_.error(msg, {std::move(subject), base::Attr("err", r.error())});
  }
  void startWorkers();
  void stopWorkers();
  void submit(Job job);
  void startTask(std::function<void()> fn);
  void joinTasks();
  void loop(const base::Context& ctx);

  config::Config& cfg_;
  store::Store& st_;
  std::shared_ptr<const signatures::Set> sigs_;
  std::shared_ptr<const secrets::Key> key_;
  base::Logger& log_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::string version_;

  std::atomic<bool> running_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> announceKick_{false};

  // Alerting: the alert-rule cache (a whole map swapped under the write lock), the per-check
  // alert locks (one event of a check at a time) and the minute job of reminders and releases.
  mutable std::shared_mutex rulesMu_;
  base::Time rulesAt_{};        // guarded by rulesMu_; zero = stale
  std::uint64_t rulesGen_ = 0;  // guarded by rulesMu_; counts invalidations
  std::shared_ptr<const std::map<std::string, store::AlertRule>> rulesByID_;  // rulesMu_
  std::mutex alertLocksMu_;
  std::map<std::int64_t, std::shared_ptr<std::mutex>> alertLocks_;  // guarded by alertLocksMu_
  std::mutex choresMu_;
  std::jthread chores_;  // guarded by choresMu_
  std::atomic<bool> choresRunning_{false};

  mutable std::mutex startedMu_;
  base::Time started_{};  // guarded by startedMu_

  mutable std::mutex edgesMu_;
  std::shared_ptr<const cdn::Set> edges_;  // guarded by edgesMu_
  std::string edgeDir_;                    // guarded by edgesMu_
  const platform::embedded::Tree* embedded_ = nullptr;

  // mu_ guards the plan and the host tables.
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<planned>> plan_;
  std::map<std::int64_t, std::int64_t> hostInc_;
  std::map<std::int64_t, std::int64_t> hostDown_;
  std::map<std::int64_t, std::string> released_;
  // Open incidents marking each destination (see markDestination).
  std::map<std::string, int> marks_;
  std::vector<platform::net::IP> own_;
  // Replaced whole by each rebuild, so probe options keep the set they captured.
  std::shared_ptr<const std::unordered_set<std::string>> allowed_;
  std::map<std::string, std::string> atHost_;
  std::set<std::string> hostNames_;
  std::set<std::int64_t> spfExempt_;
  // Statuses: the plan entries naming each site and belonging to each host, in target order;
  // rebuilt with the plan so a refresh never walks the whole plan.
  std::map<std::int64_t, std::vector<std::shared_ptr<planned>>> bySite_;
  std::map<std::int64_t, std::vector<std::shared_ptr<planned>>> byHost_;
  void indexPlan();  // under mu_
  // Change events: recent change times per "<kind>|<subject kind>|<id>".
  std::mutex flapMu_;
  std::map<std::string, std::vector<base::Time>> flaps_;  // guarded by flapMu_

  // The one-slot reload queue and the loop's wake-up.
  std::mutex loopMu_;
  std::condition_variable_any loopCv_;
  bool reload_ = false;  // guarded by loopMu_
  std::atomic<std::int64_t> loads_{0};

  // Worker slots: taken by the loop before a run starts, given back by the run.
  int workers_ = 1;
  std::atomic<int> in_flight_{0};
  // The wait group of run tasks.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wg_ = 0;  // guarded by wgMu_
  // The worker threads, at most one per slot; their queue is never longer than the free slots.
  base::WorkerPool pool_;
  // Background tasks started by Run and the rebuild; joined before Run returns. Each says when
  // it has finished, so starting a task first joins those that have (a rebuild starts one or
  // two, and thousands of rebuilds must not pile up ended threads).
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;  // guarded by tasksMu_

  mutable std::mutex costMu_;
  struct kindCost {
    std::int64_t runs = 0;
    base::Duration wall{};
  };
  std::map<std::string, kindCost, std::less<>> cost_;  // guarded by costMu_

  // The reverse-name cache (settle/pointing.cpp).
  struct reverse {
    std::string name;  // "" when the look-up failed or found none
    base::Time until{};
  };
  std::mutex revMu_;
  std::map<std::string, reverse> rev_;   // guarded by revMu_
  std::vector<std::string> revServers_;  // guarded by revMu_; empty = /etc/resolv.conf

  mutable std::mutex changeMu_;
  std::int64_t change_ = 0;                       // guarded by changeMu_
  std::map<std::int64_t, std::int64_t> siteRev_;  // guarded by changeMu_

  // The self check's state: the process reader and the scheduler's totals as of the previous
  // self check. Nothing takes selfMu_ while holding another lock.
  std::mutex selfMu_;
  std::unique_ptr<selfstat::Reader> selfReader_;  // guarded by selfMu_
  std::int64_t selfSkipped_ = 0;                  // guarded by selfMu_
  std::int64_t selfPostponed_ = 0;                // guarded by selfMu_
  std::int64_t selfSlides_ = 0;                   // guarded by selfMu_
  // Makes the process reader with its first reading at `start` (the loop's start).
  void startSelfReader(base::Time start);

  // The reference watch's one task that runs the sweeps in turn (the record is `blind`).
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  bool sweepAsked_ = false;             // guarded by sweepMu_: a sweep waits to start
  std::vector<std::string> sweepRefs_;  // guarded by sweepMu_: the references to sweep
  bool sweeperUp_ = false;              // guarded by sweepMu_
  std::atomic<std::int64_t> sweeps_{0};
  void sweeper(const base::Context& ctx);

  // ---- provisioning ----
  void drainPresets();
  // Waits (bounded by ctx) for the preset lock of a domain; released when the holder goes.
  class siteLock;
  base::Result<std::shared_ptr<siteLock>> lockSite(const base::Context& ctx,
                                                   const std::string& domain);
  // presetMu_ guards the preset queue, its flag, the stop flag and the drain task's handle.
  mutable std::mutex presetMu_;
  std::deque<std::string> presetQ_;
  bool presetOn_ = false;       // true exactly while a drain task runs
  bool presetStopped_ = false;  // the service stops: no further drain task
  std::jthread presetTask_;
  // Cancelled when the service stops; the parent of every queued preset's context.
  base::Context presetCtx_ = base::Context::background().with_cancel();
  // siteLocksMu_ guards the per-domain preset locks and their user counts.
  std::mutex siteLocksMu_;
  struct siteLockEntry {
    std::shared_ptr<std::timed_mutex> mu;
    int users = 0;
  };
  std::map<std::string, siteLockEntry> siteLocks_;
  // Held for a whole core-check pass.
  std::timed_mutex coreMu_;
};

// ---- helpers of the plan rebuild, public for tests ----

// The host a target's parameters address: "host", else "name", else the host part of a "url"
// (user-info dropped, port left out); "" when none.
std::string targetHost(const store::Target& t);
// The name a registration check asks about: targetHost, else the "domain" parameter.
std::string registeredName(const store::Target& t);
// The registry label of a name: trimmed, lower case, one final dot dropped, the last label.
std::string registryOf(std::string_view name);
// The priority the plan gives a check: 2 for "rdap", 0 for host-level and core checks, else 1.
scheduler::Priority priorityOf(const planned& p);
// The first grid point origin(epoch) + offset + m × every strictly after now, for the check at
// `place` of a group of n checks.
base::Time gridDue(base::Duration every, std::size_t place, std::size_t n, base::Time now);
// The host of a URL without port or brackets; the text itself when it does not parse.
std::string hostOf(std::string_view url);
// The JSON object of an event as the bus carries it.
std::string EventJSON(const store::Event& ev);

// ---- statuses and change events, public for tests ----

// "none" when empty; up to four joined with ", "; more: the first four, " and ", the number
// of the rest and " more".
std::string list(const std::vector<std::string>& texts);
// The event severity of a status word.
std::string severityFor(std::string_view status);
// Whether two texts are equal once addresses (and times of day with seconds) are masked.
bool sameNews(std::string_view a, std::string_view b);
// Whether two texts tell the same story once digits, dots and commas are left out.
bool sameStory(std::string_view a, std::string_view b);
// Whether a status line already written for the event's subject says the line.
bool absorbed(const std::vector<statusSaid>& said, const store::Event& ev, std::string_view line);

}  // namespace kestrane::engine
