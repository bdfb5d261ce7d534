// The engine behind its public face (engine.hpp): every part of every room as members of one
// class, since the rooms call one another's steps (settling calls alerting and the statuses,
// the run calls settling). Each room's state is a record of its own (<room>/state.hpp) that
// this class takes as a private base, so the parts name those fields as they always did; the
// lock that guards each field is written beside it there. The lock order is the one in
// engine.hpp's opening comment.
//
// Only the engine's own files include this header, and its tests, which reach the engine
// behind an Engine through EngineTestPeer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "cdn/cdn.hpp"
#include "checks/result.hpp"
#include "engine/alert/recipients.hpp"
#include "engine/alert/state.hpp"
#include "engine/bus.hpp"
#include "engine/engine.hpp"
#include "engine/provision/plesk.hpp"
#include "engine/provision/reconcile.hpp"
#include "engine/provision/state.hpp"
#include "engine/run/planned.hpp"
#include "engine/run/snapshots.hpp"
#include "engine/run/state.hpp"
#include "engine/settle/state.hpp"
#include "engine/settle/verdict.hpp"
#include "engine/status/said.hpp"
#include "engine/status/state.hpp"
#include "engine/upkeep/state.hpp"
#include "engine/watch/state.hpp"
#include "inventory/inventory.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/ip.hpp"
#include "scheduler/scheduler.hpp"
#include "store/alerting/records.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/connectors.hpp"
#include "store/inventory/hosts.hpp"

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
struct AnnouncementMail;
struct User;
struct Scope;
struct Monitor;
struct Host;
struct Channel;
struct Alert;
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
struct DNSOutcome;
struct DNSView;
struct CertInfo;
struct SelfParams;
struct StorageParams;
struct LoadParams;
struct UptimeParams;
struct DiskParams;
struct RAIDParams;
struct SMARTParams;
struct TempParams;
}  // namespace kestrane::checks

namespace kestrane::engine {

// The working tables of one inventory apply and the arguments of one panel site
// (provision/reconcile.cpp).
struct panelApply;
struct panelSite;

struct Findings;

// Alerting: where one monitor's alert goes. `channels` is set when some scope named a list
// (an empty list means nowhere), `importance` when some rule gave a shift.
// `own` says the channels are the monitor's own list (not a rule's).
struct Route {
  std::optional<std::vector<std::int64_t>> channels;
  std::optional<int> importance;
  bool own = false;
};

struct Wording;

// Whether one reference address answered a ping burst (any result "ok"). Tests replace it.
using ReachFn = std::function<bool(const base::Context&, const std::string& reference)>;

// The median round trip of an ICMP echo burst to an address; none when no echo came back.
using BurstFn =
    std::function<std::optional<base::Duration>(const base::Context&, const platform::net::IP&)>;

class EngineImpl : private RunState,
                   private SettleState,
                   private StatusState,
                   private AlertState,
                   private ProvisionState,
                   private WatchState,
                   private UpkeepState {
 public:
  // As Engine's constructor.
  EngineImpl(config::Config& cfg, store::Store& st, std::shared_ptr<const signatures::Set> sigs,
             std::shared_ptr<const secrets::Key> key, base::Logger* log);
  ~EngineImpl();
  EngineImpl(const EngineImpl&) = delete;
  EngineImpl& operator=(const EngineImpl&) = delete;

  // The engine's clock (the system clock unless replaced); set before Run.
  base::Clock Now;
  // The live-update bus.
  engine::Bus Bus;
  // The echo burst the HTTP baseline uses (the checks' Burst unless replaced); empty leaves
  // round trips unmeasured.
  BurstFn Burst;
  // How a sweep of the reference watch pings one reference (a ping check of 3 echoes).
  ReachFn Reach;
  // How the announcer waits between two mails: true when ctx ended first. Empty sleeps on
  // ctx; tests replace it to see the pace without waiting it out.
  std::function<bool(const base::Context&, base::Duration)> AnnouncePause;

  // ---- what Engine forwards to (engine.hpp says what each does) ----
  base::Result<void> Run(const base::Context& ctx);
  bool Ready() const;
  void Reload();
  void Housekeep();
  base::Result<bool> CheckNow(std::int64_t id);
  void CheckWhenPlanned(std::int64_t id);
  scheduler::Stats SchedulerStats() const;
  base::Time Started() const;
  // Sets the start time Run records (tests of an engine that is not running set it).
  void setStarted(base::Time t);
  base::Result<engine::Summary> Summary(const store::Scope& scope, base::Time now);
  void SetVersion(std::string version);
  const std::string& Version() const { return version_; }
  config::Config& Config() { return cfg_; }
  store::Store& Store() { return st_; }
  const secrets::Key* Key() const { return key_.get(); }
  std::shared_ptr<const cdn::Set> Edges() const;
  void SetEdges(std::shared_ptr<const cdn::Set> edges, std::string dir);
  base::Result<cdn::Provider> RefreshEdges(const base::Context& ctx, std::string_view name);
  void SetEmbeddedNetworks(const platform::embedded::Tree* tree);
  void KickAnnouncer();
  void SetOwnAddresses(const std::vector<std::string>& addresses);
  void InvalidateRules();
  base::Result<void> TestChannel(const base::Context& ctx, std::int64_t channel, base::Time now);
  Engine::ChannelTest StartChannelTest(std::int64_t channel, std::string_view asker,
                                       const store::Scope& scope, base::Duration wait,
                                       base::Time now);
  // Ends the channel tests under way (the engine stops) and joins their tasks.
  void stopChannelTests();
  config::Mail MailConfig() const;
  base::Result<void> SendMail(const base::Context& ctx, const std::vector<std::string>& to,
                              std::string_view subject, std::string_view body);
  void RefreshSite(std::int64_t site, base::Time now);
  void RefreshIncident(std::int64_t incident, base::Time now);
  void RecheckMachine(std::int64_t host);
  std::set<std::int64_t> Held(const store::Scope& viewer, std::span<const std::int64_t> targets,
                              base::Time at);
  std::map<std::int64_t, store::MaintenanceWindow> Holding(const store::Scope& viewer,
                                                           std::span<const std::int64_t> targets,
                                                           base::Time at);
  void WindowChanged(const store::MaintenanceWindow& w, base::Time now);
  std::vector<KindCost> Costs();
  std::vector<StoreFile> StoreFiles() const;
  FleetCounts Fleet();
  Sight Blind() const { return blind.read(); }
  std::optional<checks::Result> OwnResult(std::int64_t target) const;
  std::string GuardRefusal(const store::Target& t, std::int64_t owner) const;
  std::int64_t Revision() const;
  Changes ChangesSince(std::int64_t r) const;
  std::vector<UpcomingRun> Upcoming(base::Duration within, int limit);
  CoreTally CoreServices();
  std::map<std::int64_t, std::vector<HostService>> HostServices();
  base::Result<std::vector<store::Monitor>> ApplySitePreset(const base::Context& ctx,
                                                            const store::Scope& actor,
                                                            std::string_view domain,
                                                            base::Time now);
  base::Result<void> ApplyHostPreset(const store::Scope& actor, std::string_view host,
                                     base::Time now);
  base::Result<PackApplied> ApplyHostPack(const store::Scope& actor, std::string_view host,
                                          std::string_view pack,
                                          const std::map<std::string, std::string>& vars,
                                          base::Time now);
  base::Result<void> ApplyCoreChecks(base::Time now);
  base::Result<void> ApplySettings();
  void QueuePresets(const std::vector<std::string>& domains);
  std::int64_t PresetsPending() const;
  bool KickCompact();
  bool KickCompactDNS();
  std::string CompactStatus() const;
  std::string CompactDNSStatus() const;
  std::string CompactDNSRecovered() const;
  base::Result<void> SyncConnector(const base::Context& ctx, const store::Scope& scope,
                                   std::string_view name, SyncReport& report);
  base::Result<void> ApplyInventory(const base::Context& ctx, const store::Host& host,
                                    const inventory::Inventory& inv, const std::string& actor,
                                    SyncReport& report);

  // Whether the incident exists, is acknowledged and is still open (false for 0 or a failed
  // read), for `who`: an acknowledgement speaks for the recipients of its maker's reach alone
  // (ackReach); without the check only the whole estate's counts.
  bool acked(std::int64_t incident, const planned* p = nullptr, const Audience& who = {});
  // Test hook: runs in a rule-cache load between reading the rules and keeping them.
  std::function<void()> RulesRead;

  // ---- upkeep/: background jobs over the month files ----
  // The context a job runs under: Run's once it started, else one ending with the engine.
  base::Context jobsContext();
  void setJobsContext(const base::Context& ctx);
  // Ends the jobs started before Run (Run's end and the destructor, before joining tasks).
  void endJobs();
  // Starts job on a tracked task unless `running` was already set; whether it started it.
  bool kickJob(std::atomic<bool>& running, void (EngineImpl::*job)(const base::Context&));
  void compact(const base::Context& ctx);
  void compactDNS(const base::Context& ctx);
  // The domain whose views a target's results feed (0 for none), remembered per target for
  // one trim, 0 included; never creates a domain row.
  std::int64_t dnsWatchOf(std::unordered_map<std::int64_t, std::int64_t>& cache,
                          std::int64_t target);

  // ---- run/: the plan, the loop, execution ----
  // Rebuilds the plan from the store (runs on the loop task).
  base::Result<void> load();
  // Hands due runs to free worker slots at `now`; never waits.
  void dispatch(const base::Context& ctx, base::Time now);
  // The minute chores, each run despite the failures of earlier ones.
  void housekeeping(const base::Context& ctx, base::Time now);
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
  // A copy of the plan entry of a target, when planned.
  std::optional<planned> entry(std::int64_t id) const;
  // The live entry (shared with run tasks), when planned.
  std::shared_ptr<planned> live(std::int64_t id) const;
  std::size_t planSize() const;
  // How many of these targets the plan runs.
  std::size_t plannedOf(const std::set<std::int64_t>& targets) const;
  // Whether an address may be probed (an address of an unarchived host).
  bool allowed(const platform::net::IP& ip) const;
  std::map<std::string, std::string> atHost() const;
  scheduler::Scheduler& sched() { return *sched_; }
  // Worker slots and the runs holding one.
  int workers() const { return workers_; }
  int inFlight() const { return in_flight_.load(); }
  // Where the runs' time went since the engine was built, and how late they were handed out.
  const RunClock& runClock() const { return clock_; }
  // Completed plan loads (tests count rebuilds with it).
  std::int64_t loads() const { return loads_.load(); }
  // Background tasks started and not yet joined.
  std::size_t tasksHeld();
  // Whether a plan rebuild request is waiting, clearing it (tests).
  bool takeReload();
  // Availability (run/availability.cpp). Rolls up to 14 days that have results and no roll-up,
  // from the results retention up to yesterday, oldest first, stopping at the first failure
  // or when ctx ends.
  void rollUpAvailability(const base::Context& ctx, base::Time now);
  // The nightly retention: roll-up, results and metrics months, history, availability rows.
  void retention(const base::Context& ctx, base::Time now);
  // The housekeeping steps of availability, on the local clock of the tick: the roll-up at
  // minute 17 of every hour, the retention at 04:07.
  void availabilityChores(const base::Context& ctx, base::Time now);
  // Rolls one day under the per-day roll-up lock; gives the targets rolled.
  base::Result<std::int64_t> rollDay(base::Time day);
  // After a window was declared or changed: a plan rebuild, and a tracked task that rolls again
  // the whole UTC days either window touches (not today, not before the results retention).
  void WindowMoved(const store::MaintenanceWindow& before, const store::MaintenanceWindow& after);
  // Ends the re-rolls between days; the caller joins the tasks.
  void stopRolls();
  // Adds one run and its wall time to the kind's cost.
  void spent(std::string_view kind, base::Duration d);

  // ---- run/: domain snapshots ----
  // Each runs on the worker task of the run that found the data, after it was settled; none
  // fails: store failures are logged and the rest of that snapshot skipped. Texts of "dns"
  // data and views are in snapshots.hpp.

  // The "dns" snapshot of a name from a run with the default resolvers and the walk, with the
  // name-server note, the mail route and the views on the way.
  void snapshotDNS(const std::string& name, const checks::DNSOutcome& out, base::Time now);
  // The "rdap" snapshot from the first result of a registration run.
  void snapshotRDAP(const std::string& domain, const checks::Result& first, base::Time now);
  // Keeps the certificate in the live entry (under mu) and snapshots its type when that
  // changed since the entry last saw one.
  void seeCert(const std::shared_ptr<planned>& p, const std::string& host,
               const checks::CertInfo& cert, base::Time now);
  // The "cert" snapshot of a host name from the JSON of a certificate type.
  void snapshotCert(std::string_view host, const std::string& data, base::Time now);
  // The "dns.views" snapshot from one outcome and the view the "dns" snapshot was made of.
  void snapshotViews(std::int64_t domain, const checks::DNSView& view,
                     const checks::DNSOutcome& out, base::Time now);
  // Writes a views snapshot unless it equals the newest one or that one is not older than
  // `at`; an empty zone or apex takes the newest one's. True when written.
  bool writeViews(std::int64_t domain, dnsDetail detail, base::Time at);
  // "warning" for the domain of a site tagged "infra", else "info".
  std::string domainSeverity(std::string_view name);
  // Publishes an already encoded payload on the bus.
  void publish_encoded(std::string_view kind, std::string encoded) {
    Bus.Publish(kind, std::move(encoded));
  }

  // ---- settle/: settling, the verdict, where a site is served from, the incident lifecycle ----

  // Turns one run's results into stored rows, bus messages and scheduler moves.
  void settle(const std::shared_ptr<planned>& p, const scheduler::Run& run,
              const std::vector<checks::Result>& results,
              const std::vector<checks::HTTPOutcome>& outcomes, base::Time now);
  // The verdict of one run of the entry: the worst result refined step by step. Marks the
  // entry's SeenOK (under mu) when an HTTP or DNS check first answers well; reads the entry
  // under mu, the store (average, sites, hosts) and the reverse names without it.
  Verdict verdict(const std::shared_ptr<planned>& p, const std::vector<checks::Result>& results,
                  base::Time now);
  // The edge provider that hides the run's failure: every down non-warm result answered from
  // that one provider's network without a code 521-526; "" otherwise.
  std::string edgeBlamed(const std::vector<checks::Result>& results) const;
  // Whether every failing result of the run is the address guard's refusal on a check that a
  // split of shared targets made and that the start-up found refused (splitRefused_).
  bool refusedSinceSplit(std::int64_t target, const std::vector<checks::Result>& results) const;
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
  // The rebuild's mend of an incident the history file and its reserve lost while the check's
  // row names it (a reserve lost in a crash): when the row says the check is failing, the
  // incident is put back under its id with the times the row gives, confirmed when the row
  // says its opening was announced (so it is not announced again and its end is), with a
  // log line and an "incident.changed" event; a row that cannot be put back stays linked for
  // the next rebuild. False when the row does not say the check is failing (the caller
  // unlinks it). Runs under `mu`.
  bool restoreLost(planned& p);
  // The time of the first failing result of the streak that reaches `until`, from the
  // check's stored results (a day back at most); `fallback` when none is read.
  base::Time firstFailing(const planned& p, base::Time until, base::Time fallback);
  // An open incident the row says was confirmed ("down") whose confirmation the history
  // lost: confirmed again as of the row's state change, without announcing it. Under `mu`.
  void confirmLost(planned& p);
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
  // Start-up: rebuilds the machine maps, the released notes and the destinations' incident
  // marks from the open confirmed incidents, and closes those whose check is gone. An open
  // incident its check's row no longer names after a later run (a resolution the history file
  // refused before the restart) is closed as of the time that check's state last changed; one
  // whose opening run never reached the check's row is taken back as that check's own, so its
  // next run settles it.
  base::Result<void> restoreIncidents();
  // Start-up: judges with the address guard the customers' monitors that a split of shared
  // targets moved and no start has judged, logs each one it will refuse with its owner, and
  // reads every split target the guard refuses into splitRefused_.
  void judgeSplits();
  // Closes, as of `at`, an open incident the restore found its check had let go of, with its
  // event and bus message; a refusal is kept by the store until the file takes it.
  void closeLetGo(const store::Incident& inc, base::Time at, base::Time now);
  // The "incident.resolved" event of an incident the restore closed: "an incident was closed
  // (<its summary, else cause>): <why>".
  void closedEvent(const store::Incident& inc, base::Time now, std::string_view why);
  // ---- settle/owed.cpp: what the history file refused ----
  // Writes what the history file is owed (incident rows and changes, alert records, events
  // the store kept while it refused writes); logs what stays owed when `stopping`. True when
  // nothing stays owed. `force` tries at once; otherwise at most once a second of `now`.
  bool settleOwed(base::Time now, bool force = false, bool stopping = false);
  // The target's open incident, or a new one (store::OpenIncident).
  base::Result<store::Incident> openIncident(std::int64_t target, base::Time opened,
                                             std::string_view severity, std::string_view cause,
                                             std::string_view summary, std::string_view nature);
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
  // `candidate`, a machine incident of c's host, when c may fold under it (the incident's
  // check is the operators' or c's owner's); 0 otherwise. Under the engine's lock.
  std::int64_t machineParent(const planned& c, std::int64_t candidate) const;
  std::int64_t siteParentFor(const planned& c, bool reached = false) const;
  // Makes the checks above a failing DNS or plain HTTP check wait.
  void postponeAbove(const planned& c, std::string_view cls, base::Time now);
  // The opening of c's confirmed incident, unfolded: recorded as held when a window holds the
  // check, dispatched otherwise. True when dispatched.
  bool announce(const planned& c, std::string_view detail, base::Time now);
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

  // ---- status/: maintenance holds, statuses, problems and change events ----

  // The windows in memory, read again first when a window changed since (or when `renew`
  // asks, as the minute's pass does for the sites and customers they name). A listing that
  // fails gives an empty book, installed nowhere, so the next call reads again.
  std::shared_ptr<const windowBook> windowBookNow(bool renew = false);
  // One window booked with what judging it needs; reads the store (sites, monitors).
  bookedWindow bookWindow(const store::MaintenanceWindow& w,
                          const std::map<std::int64_t, std::set<std::int64_t>>& children);
  // The first window in force at `at` that holds the check's alerts to `who`; none when not
  // held. `through` names the monitors the recipient would be told through (its routes);
  // without them, the parts its side hears for (partsFor). Reads only the book.
  std::optional<store::MaintenanceWindow> heldFor(const planned& p, const Audience& who,
                                                  base::Time at,
                                                  const std::vector<std::int64_t>& through = {});
  // The same for the operators' side: a window of the operators' (or a keeper's) that holds
  // the check; a customer's window never holds the operators' side.
  std::optional<store::MaintenanceWindow> heldBy(const planned& p, base::Time at);
  // Whether the window, were it in force, would hold the check's alerts to the operators'
  // side: it covers every part of the check.
  static bool holds(const bookedWindow& w, const planned& p);
  // Whether it covers every one of `parts`.
  static bool holds(const bookedWindow& w, const planned& p,
                    const std::vector<const store::Monitor*>& parts);
  // Whether it covers one part of the check: a monitor, on its site and that site's
  // machine; null for a check with no monitor, judged by its own site and machine.
  static bool covers(const bookedWindow& b, const planned& p, const store::Monitor* m);
  // The first window of the book that holds `who` for every one of `parts`, each part under a
  // window in force that speaks for it.
  static std::optional<store::MaintenanceWindow> heldAmong(
      const windowBook& book, const planned& p, const std::vector<const store::Monitor*>& parts,
      const Audience& who, base::Time at);
  // The parts of the check a recipient's side hears for, its enabled monitors: every one for
  // the operators' side; for a customer's, those its customers' trees own or whose site is
  // theirs, or every one when none is theirs.
  static std::vector<const store::Monitor*> partsFor(
      const planned& p, const Audience& who,
      const std::map<std::int64_t, std::set<std::int64_t>>& children);
  // The check's monitors among `through`.
  static std::vector<const store::Monitor*> partsThrough(const planned& p,
                                                         const std::vector<std::int64_t>& through);
  // The check's routes: for each channel, the enabled monitors whose route names it, each with
  // whether the monitor's own list named it (then held to what the monitor may use). Points
  // into the plan entry it was made from.
  struct Routes {
    std::map<std::int64_t, std::vector<std::pair<const store::Monitor*, bool>>> to;
  };
  Routes routesOf(const planned& p);
  // The monitors whose route reaches the channel: the parts of the check it is told through.
  std::vector<std::int64_t> routedThrough(const Routes& routes, const store::Channel& ch);
  // Whether a hold of that reach keeps the check's alerts from `who`.
  static bool reaches(const HoldReach& r, const Audience& who);
  // Whose alerts the incident's acknowledgements speak for, both sides' together: none when
  // it is not acknowledged (or resolved), everyone for the estate's or a machine keeper's on
  // the operators' check, a customer's own tree for a customer's.
  HoldReach ackReach(const store::Incident& inc, const planned& p);
  // The same for one side's acknowledgement: the check owner's (a customer's) or the
  // operators'. On a customer's check the operators' speaks for the operators' side alone.
  HoldReach ackReach(const store::Incident& inc, const planned& p, bool ownerSide);
  // Whose side an act of `actor` on the check speaks for (store::ActsForCustomers): a
  // customer's tree for a customer scope; the operators' side and the customers of its sites
  // among the check's for a site's keeper; everyone for the estate and a machine's keeper.
  HoldReach reachOf(const store::Scope& actor, const planned& p);
  // The scope an acknowledgement was made with, from its stored text.
  static store::Scope ackScope(std::string_view made);
  // Whether the customer's direct parent is `ancestor` (a grandparent does not count); reads
  // the store, so never under the engine's lock.
  bool customerUnder(std::int64_t customer, std::int64_t ancestor);
  // The window in force at `at` that puts the site into maintenance, if any ("monitor"
  // windows never do, nor a customer's window over another customer's site).
  std::optional<store::MaintenanceWindow> siteWindow(const store::Site& site, base::Time at);
  // Whether the window, were it in force, would put the site into maintenance.
  static bool covers(const bookedWindow& w, const store::Site& site);
  // Closes, at their own end, the open one-off windows whose end is at or before now, and
  // refreshes what the closed ones, the one-off windows begun since the last tick and the
  // recurring ones whose daily span began or ended since then cover.
  void closeWindows(base::Time now);
  // Derives again what the window turns (failing machines and sites under it), judged with
  // the book's customer tree; WindowChanged reads a fresh book first, a pass over many
  // windows shares one.
  void windowChanged(const store::MaintenanceWindow& w, const windowBook& book, base::Time now);
  // A site's name now points at this server: the one-hour arrival hold, then a refresh.
  void siteArrived(const store::Site& site, std::string_view hostName, base::Time now);
  // After a DNS run of an "external" site: when the name now points at the site's host, its
  // HTTP checks are asked in 2 s and the site arrives. Holds mu only to copy check ids.
  void nameArrived(const planned& p, const checks::DNSOutcome& out, base::Time now);
  // Classes the domain's delegation against the configured name-server sets ("ours", "mixed"
  // or "other") and stores it on the site.
  void noteManagedNS(std::string_view domain, const std::vector<std::string>& parent,
                     const std::vector<std::string>& zone, base::Time now);

  // The status word and reason of a site and of a host.
  std::pair<std::string, std::string> siteStatus(std::int64_t site, base::Time now);
  std::pair<std::string, std::string> siteStatusFromChecks(std::int64_t site,
                                                           const store::Site& rec, base::Time now);
  std::string hostStatus(std::int64_t host);
  std::string hostStatus(std::int64_t host, base::Time now);
  std::string hostReason(std::int64_t host, std::string_view status);
  // Keeps the panel word of the site's checks equal to the word all their sites share.
  void applyPanel(std::int64_t site, base::Time now);
  // Stores, tells and publishes the statuses of the check's sites and (machine checks) host;
  // answers the status lines written. `status` and `detail` are the run's verdict (unread).
  std::vector<statusSaid> refreshStatuses(const planned& p, std::string_view status,
                                          std::string_view detail, base::Time now);
  // Derives, stores and tells one site's status; the new word when it changed.
  std::optional<std::string> refreshSiteStatus(std::int64_t site, base::Time now,
                                               std::vector<statusSaid>& said);
  // Derives, stores and tells one host's status; whether it changed.
  bool refreshHostStatus(std::int64_t host, base::Time now, std::vector<statusSaid>& said);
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

  // Records that a site changed (site 0 is ignored).
  void touchSite(std::int64_t site);
  // Records that a site and the host its check belongs to changed (0 is ignored for either).
  void touch(std::int64_t site, std::int64_t host);

  // ---- alert/: routing, messages, dispatch, reminders and subscriptions ----

  // Alerts: the one door for an incident event of a check ("open", "changed", "recovery",
  // "closed", "reminder"), and the first-up notice. alert is true when the event went out to
  // dispatch, false when blindness held it or the incident's end had overtaken it.
  // `release` sends a held opening at last: only to the recipients that did not hear it and
  // that no window holds any more.
  bool alert(const planned& p, std::string_view kind, std::string_view detail, base::Time now,
             bool release = false);
  void alertFirstUp(const planned& p, std::string_view detail, base::Time now);

  // Whether the end of the incident goes to nobody: a window holds the check for the
  // operator's side (heldBy) and nothing of the outage reached anyone (an outage people heard
  // of always gets its end; dispatch judges each recipient).
  bool holdsRecovery(const planned& p, std::int64_t incident, base::Time at);
  // The dispatch proper of one event.
  void send(const planned& p, const store::Incident& inc, std::string_view kind,
            std::string_view detail, base::Time now, bool release = false);
  // Whether one delivery of an event is kept from its recipient (a window holds it, its
  // opening still waits, or the acknowledgement speaks for it); a held opening is recorded as
  // held, through the monitor given.
  using Withhold = std::function<bool(const Recipient& r, std::int64_t monitor)>;
  // What one recipient reads of an event beyond its wording: who acknowledged is named only
  // to the side the acknowledgement is theirs.
  using Tailor = std::function<void(notify::Message& m, const Audience& who)>;
  // One delivery through one channel to its recipient: its alert record ("pending") at once,
  // the sends on the channel's delivery lane, after what was queued for that channel before.
  void deliver(const Recipient& r, std::int64_t monitor, std::int64_t incident,
               const notify::Message& m, base::Time now);
  // The monitor an alert record names: the check's, or one paused or archived since; none for
  // 0 or one that cannot be read.
  std::optional<store::Monitor> recordedMonitor(const planned& p, std::int64_t id);
  // The sends of a delivery whose record (`record`) is written already, on the channel's lane;
  // `tried`: the tries already on the record (one sent again after a stop).
  void queueChannel(const Recipient& r, std::int64_t monitor, std::int64_t incident,
                    const notify::Message& m, base::Time now, std::int64_t record, int tried = 0);
  // What was on its way at the last stop or crash (records still "pending"), oldest first: the
  // messages of incidents still open go out again on their lanes, before any new event; an
  // end goes only where its opening went; the rest reads "failed" with why. Called by Run.
  void sendOwed(base::Time now);
  // Confirmed outages (unfolded) with no opening on record for anyone: the service stopped
  // between the confirmation and its dispatch. Their opening goes out now, oldest first, so
  // that no end goes out alone; an incident the check's row gave back as announced is left.
  // Called by Run after sendOwed.
  void announceUnsent(base::Time now);
  // One owed record of an incident sent again, worded as dispatch worded it at the record's
  // moment; false when it cannot go out (its record then says why).
  bool resend(const planned& p, const store::Incident& inc, const store::Alert& a,
              std::optional<std::vector<store::User>>& users);
  // The check of an incident as an alert record knew it, for a check no longer run: its
  // target, and the monitor the record names with that monitor's site and host.
  planned recordedCheck(const store::Incident& inc, std::int64_t monitor);
  // The tries of one delivery and their outcome on the record (on the channel's lane), counted
  // after `before` earlier ones.
  void sendThrough(std::int64_t channel, std::int64_t record, const notify::Message& m,
                   base::Time now, int before = 0);
  // Marks a record as being tried (still "pending", with its tries so far), before the try.
  void markTry(std::int64_t record, int attempts, std::string_view detail);
  // One delivery as its lane sees it: its alert record (0 for none), the incident and kind of
  // its message, and the party it waits with (its subject's owner, subjectParty).
  struct Delivery {
    std::int64_t record = 0;
    std::int64_t incident = 0;
    std::string kind{};
    std::string party{};
  };
  // Queues job on a delivery lane of the owner, with the deliveries of its party; the record
  // counts as on its way until the job ends. Once the lanes are stopped the job runs on the
  // caller's task. A party whose room in the lane is spent loses its own: the end of an outage
  // takes back what still waits of that outage (and when its opening still waited, is dropped
  // with it); anything else is dropped. What is dropped reads "failed" with why, and is counted.
  void queueDelivery(const std::string& lane, const std::string& owner, const Delivery& d,
                     std::function<void()> job);
  // The party a monitor's deliveries wait with in a lane: its customer tree, or the
  // operator's side.
  std::string subjectParty(std::int64_t monitor);
  // Who a channel's deliveries are for; who a person's subscription is for (channel 0: the
  // person's mail); who a held record waits for (none when its channel or person is gone).
  Recipient recipientOf(const store::Channel& ch);
  Recipient recipientOf(const store::User& u, std::int64_t channel);
  std::optional<Recipient> recipientOf(const store::Alert& record);
  // What each recipient heard of the incident (empty for 0 or a failed read).
  Hearing hearing(std::int64_t incident);
  // The owner whose share of the delivery threads an audience's deliveries count against.
  std::string laneOwner(const Audience& who);
  // Whose share of the channel-test slots a test takes, by the asker's scope.
  std::string testOwner(const store::Scope& scope);
  // Whether the stop has begun: a delivery whose turn comes then is not tried, and its record
  // stays "pending", owed to the next start.
  bool leftForNextStart(std::int64_t record);
  // Whether the stop's drain has begun: a send it cut, or whose retries it ended, stays owed.
  bool stopping();
  // The context a delivery's sends run under: its own limit, cut when the stop's drain ends.
  base::Context deliveryContext(base::Duration limit);
  // Whether an alert record told its channel: sent, or queued on its lane, where it goes out
  // before anything dispatched after it.
  bool spoke(const store::Alert& a);
  // Deliveries: (re)opened by Run; stopped at its end and by the destructor: the sends on the
  // wire are waited for within a short limit, retries end, what is queued is not tried (owed to
  // the next start), and the lanes' threads are joined.
  void startDeliveries();
  void stopDeliveries();
  // Starts the stop's drain (once): no send starts after it, retries end, and the limit for
  // the sends on the wire runs from here.
  void drainDeliveries();
  // Waits until every queued delivery has ended (tests; Run's end stops them instead).
  void waitDeliveries() { deliveries_.wait_idle(); }
  // Deliveries dropped or cancelled because their party's room in a lane was spent.
  std::int64_t deliveriesDropped() const { return deliveriesDropped_.load(); }
  // The check's kind of monitoring for alerts: "core", "site" or "host".
  std::string alertScope(const planned& p);
  // The check as one monitor words it: that monitor alone, its own site and that site's host
  // (or the host it is pinned to). With no monitor, a check that names no monitor and no site.
  planned seenThrough(const planned& p, const store::Monitor* mon);
  // The message of the event worded by mon (none: no monitor), composed once per event.
  const notify::Message& words(Wording& w, const std::optional<store::Monitor>& mon);
  // Who reads what a channel is sent: the operators (global) for their own channels, the
  // owning customer's tree, or the scope of the person whose channel it is; none when that
  // person cannot be read.
  std::optional<store::Scope> readerOf(const store::Channel& ch);
  // Whether a monitor may word what the reader gets: one the reader's customers own, or,
  // owned by the operators (or read by a host or site scope), one the reader may see.
  bool fits(const store::Monitor& m, const store::Scope& reader);
  // The monitor an alert for the reader is worded from: `routed` when it fits, else the first
  // of the check's monitors that fits (enabled ones first); none when no monitor fits.
  std::optional<store::Monitor> speaker(const planned& p, const store::Monitor* routed,
                                        const std::optional<store::Scope>& reader);
  // Whether a monitor's own channel list may send to the channel: the operators' monitors
  // anywhere; a customer's monitor to the operators' channels, its customer tree's channels,
  // or the channel of a person who sees the monitor. Guards against ids stored by older
  // versions or written around the API's own check.
  bool mayRouteTo(const store::Monitor& m, const store::Channel& ch);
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
  // Subscriptions: every matching personal order of one event, each worded for its person,
  // less those withheld from that person.
  void notifySubscribers(Wording& w, const Withhold& withheld, const Tailor& tailor);
  // The end of an outage to every recipient that heard of it (its records) and is not among
  // `ended` yet; adds each one told to `ended`.
  void endToTheRest(const planned& p, Wording& w, const std::vector<store::Alert>& records,
                    const Hearing& heard, std::set<std::string>& ended, int shift,
                    const Tailor& tailor);
  bool scopeCovers(const store::Scope& scope, const planned& p);
  void deliverMail(const store::User& u, std::int64_t monitor, std::int64_t incident,
                   const notify::Message& m, base::Time now);
  // The send of a mail whose record (`record`) is written already, on the person's mail lane.
  void queueMail(const store::User& u, std::int64_t incident, const notify::Message& m,
                 std::int64_t monitor, std::int64_t record, int tried = 0);
  // Records a delivery that never went out as failed, with why.
  void notSent(std::int64_t record, std::string_view why);
  base::Result<std::string> openSealed(std::string_view sealed) const;

  // Announcements: the mailer loop, started by Run and ended with ctx. It sends the pending
  // mails one at a time, paced by the mail rate, and idles 30 s (or until a kick) when none is
  // pending.
  void announcer(const base::Context& ctx);
  // Sends and records one mail; false when the send was cut off by ctx's end (the mail then
  // stays pending).
  bool announceOne(const base::Context& ctx, const store::AnnouncementMail& mail);
  // The "announce.finished" event of a run among the newest ten.
  void announceFinished(std::int64_t announcement);
  // Waits for a kick, at most `limit`; false when ctx ended first.
  bool announceIdle(const base::Context& ctx, base::Duration limit);
  // Passes of the announcer that asked for the next mail (tests wait on it).
  std::int64_t announceReads() const { return announceReads_.load(); }

  // ---- watch/: the reference watch and the service's own checks ----

  // The reference-address watch's place on the fast tick.
  void watchSight(const base::Context& ctx, base::Time now);
  // Judges the service's process; holds selfMu_ throughout and takes the scheduler's, the
  // cost and the engine lock in that order, each briefly.
  checks::Result selfCheck(const checks::SelfParams& p, base::Time now);
  // Logs one warn record when the schedule's lag first reaches the self check's warning level,
  // naming the destination of the oldest waiting run and the setting that would let it
  // through; the next record waits until the lag has fallen under that level. Under selfMu_.
  void noteLag(const scheduler::Stats& stats);
  // The name of the destination a planned check runs against: its host's name, else its
  // destination key; empty for a check gone from the plan.
  std::string destinationOf(std::int64_t id);
  // Judges the state directory's free space and synced-write time.
  checks::Result storageCheck(const checks::StorageParams& p, base::Time now);
  // Settling tells how the write of a run's results fared (`refused` holds the store's error
  // when it refused them; `fared` which file took rows and which refused them, else the
  // batch's first file stands for all of it), and hands the result of the service's own
  // checks to keep. A file's losses count until that file (or a later month of its host)
  // takes rows; when the first file starts failing or the last one succeeds again, the self
  // checks run at once to say so.
  void resultsWritten(std::int64_t target, std::string_view kind,
                      const std::vector<checks::Result>& results, const base::Result<void>& refused,
                      base::Time now, const store::ResultsFared* fared = nullptr);
  // How the results' writes fare as of now: the worst file that refuses rows. Files of hosts
  // that left the plan are let go first. Takes writesMu_ and mu_, each alone and briefly.
  ResultWrites resultWrites();
  // The machine checks of a host (run/host_readers.cpp): each reads the host's agent record
  // and/or latest sample with the global scope, and judges a reading younger than 180 s as
  // fresh. They never fail: missing data ends in the verdict's own "no data" result.
  checks::Result loadCheck(std::int64_t host, const checks::LoadParams& p, base::Time now);
  checks::Result uptimeCheck(std::int64_t host, const checks::UptimeParams& p, base::Time now);
  checks::Result diskCheck(std::int64_t host, const checks::DiskParams& p, base::Time now);
  checks::Result raidCheck(std::int64_t host, const checks::RAIDParams& p, base::Time now);
  checks::Result smartCheck(std::int64_t host, const checks::SMARTParams& p, base::Time now);
  checks::Result tempCheck(std::int64_t host, const checks::TempParams& p, base::Time now);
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
  // The reference watch's record; its sweeps write it.
  using WatchState::blind;

  // ---- provision/: site and host presets, canonical URLs, the preset queue, core checks ----
  // Every derived monitor carries a source beginning "preset:"; monitors of other sources are
  // never touched.

  // The final URLs the canonical discovery's probe of one URL ended at (none when nothing
  // answered); empty probes with the HTTP check through the address guard.
  std::function<std::vector<std::string>(const base::Context&, const std::string& url)> Fetch;
  // The dialer every probe and every channel's delivery uses; empty is the platform's own.
  platform::net::Dialer Dial;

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
  // Where a hosted principal site's mail goes, from this answer's MX values and the addresses
  // of their hosts; a change is stored, updates the site's problems and is told as
  // "site.mail".
  void noteMailRoute(std::string_view domain, const std::vector<std::string>& mx,
                     const std::map<std::string, std::vector<std::string>>& mxAddrs,
                     base::Time now);
  // Host packs: the packs ApplyHostPack finds names in (null: the built-in ones; tests give
  // their own). Set before use, read without a lock.
  const std::vector<Pack>* Packs = nullptr;
  // The target of one pack check for a host: kind, key, parameters with the variables filled,
  // owner host; for a database check with a password, also that password sealed with the key
  // (standard padded base64), stored as "password_sealed" and never in the key.
  struct packTargetMade {
    store::Target target;
    std::string sealed;
  };
  base::Result<packTargetMade> packTarget(const PackCheck& c,
                                          const std::map<std::string, std::string>& vars,
                                          std::int64_t host);
  // A zone the host is authoritative for: the domain of its best live site (a principal first,
  // then the shorter domain, then byte order), skipping sites held by their panel; the
  // registrable domain of the host's name when there is none.
  std::string servedZone(const store::Host& h);
  // ---- provision/: connectors and the inventory reconciliation ----
  // One sync's limit, its panel requests included.
  static constexpr base::Duration kSyncLimit = std::chrono::seconds(180);
  // How long an apply waits for another apply of the same host.
  static constexpr base::Duration kApplyLockWait = std::chrono::minutes(10);
  // Starts a tracked task per due connector (never synced, or its interval passed since the
  // last sync); does not wait for them.
  void syncDueConnectors(const base::Context& ctx, base::Time now);
  // The panel read and the apply of one connector: the host id concerned and whether the apply
  // began come back beside the outcome.
  base::Result<void> syncPlesk(const base::Context& ctx, const store::Connector& c,
                               SyncReport& report, std::int64_t& host_id, bool& applied);
  // Resolves a panel's host name to one address the address guard lets through (the fleet
  // hosts' declared addresses allowed).
  plesk::Picker panelPicker();
  // Whether the site's newest open placement came from a panel ("plesk", or a "file" import of
  // a site that carries panel facts).
  bool placedByPanel(const store::Site& site);
  // The host of the site's open confirmed placement; 0 when it has none or the read failed.
  std::int64_t confirmedHost(const store::Site& site);
  std::string claimRefused(const store::Site& site, std::int64_t host,
                           const std::set<std::int64_t>& panelCustomers);
  // Stores one site the inventory names and brings its panel facts up to date.
  void applyPanelSite(panelApply& a, const panelSite& s);
  // Test hook: runs in an inventory apply just before the two reads that decide which of the
  // host's accounts nothing uses any more.
  std::function<void()> AccountsSweep;

  // Ends the preset drain: no new task starts, the running preset is cancelled, the queue is
  // dropped and the task joined. Called when the service stops.
  void stopPresets();

 private:
  // ---- run/ ----
  // One unit of work for a worker thread.
  using Job = std::function<void()>;

  void runTask(const base::Context& ctx, std::shared_ptr<planned> p, scheduler::Run run,
               base::Time now);
  // Runs the check of the entry's kind; anything that escapes a check or the engine's steps
  // around it becomes one "unknown" result.
  void probe(const base::Context& ctx, const checks::Options& o, const std::shared_ptr<planned>& p,
             const planned& snap, base::Time now, std::vector<checks::Result>& results,
             std::vector<checks::HTTPOutcome>& outcomes, Findings& found);
  // The rows of the other probe kinds and of the service's own checks; false for a kind it
  // does not know.
  bool runKind(const base::Context& ctx, const checks::Options& o,
               const std::shared_ptr<planned>& p, const planned& snap, base::Time now,
               std::vector<checks::Result>& results, Findings& found);
  // Hands a settled run's findings to the snapshots and the arrival test; what fails or
  // escapes there is logged and goes no further.
  void passOn(const std::shared_ptr<planned>& p, const planned& snap, const Findings& found,
              base::Time now);
  // The rows of the machine checks (the plan's load and temperature thresholds applied);
  // false for a kind that is not one.
  bool hostKind(const planned& snap, base::Time now, std::vector<checks::Result>& results);
  void httpRoad(const base::Context& ctx, const checks::Options& o,
                const std::shared_ptr<planned>& p, const planned& snap, base::Time now,
                std::vector<checks::HTTPOutcome>& outcomes);
  // Writes an error record when a best-effort step failed; the caller goes on either way.
  template <class T>
  void best_effort(const base::Result<T>& r, std::string_view msg, base::Attr subject) {
    if (!r) cannot(msg, std::move(subject), r.error());
  }
  // The error record of something settling could not do (msg names it), written once per msg
  // a minute of the engine's clock with how many were held back since ("held_back"): a full
  // disk refuses the same write for every run and incident of a storm, and a line for each
  // would bury the log.
  void cannot(std::string_view msg, base::Attr subject, const base::Error& err);
  void startWorkers();
  void stopWorkers();
  void submit(Job job);
  void startTask(std::function<void()> fn);
  void joinTasks();
  void loop(const base::Context& ctx);

  // ---- status/ ----
  void indexPlan();  // under mu_

  // ---- watch/ ----
  // Makes the process reader with its first reading at `start` (the loop's start).
  void startSelfReader(base::Time start);
  void sweeper(const base::Context& ctx);

  // ---- provision/ ----
  void drainPresets();
  // Waits (at most kHostLockWait) for the provisioning lock of a host, by its lower-case name:
  // host presets and host packs of one host run one at a time.
  static constexpr base::Duration kHostLockWait = std::chrono::seconds(60);
  base::Result<std::unique_ptr<NamedLocks::Held>> lockHost(std::string_view name);

  // ---- the wiring every room reads ----
  config::Config& cfg_;
  store::Store& st_;
  std::shared_ptr<const signatures::Set> sigs_;
  std::shared_ptr<const secrets::Key> key_;
  base::Logger& log_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::string version_;

  // Set before Run, read without a lock.
  const platform::embedded::Tree* embedded_ = nullptr;
  // The current edge-network set and its directory.
  mutable std::mutex edgesMu_;
  std::shared_ptr<const cdn::Set> edges_;  // guarded by edgesMu_
  std::string edgeDir_;                    // guarded by edgesMu_
  // Serialises refreshes, so two of them never race on the file and the set.
  std::mutex refreshMu_;

 public:
  // Where RefreshEdges reads the published lists (tests point it at a loopback server).
  cdn::ListURLs edgeLists;
};

// The one door of the engine's tests to the engine behind an Engine (Engine's friend).
struct EngineTestPeer {
  static EngineImpl& core(Engine& e) { return *e.impl_; }
};

// ---- what more than one room uses ----

// "none" when empty; up to four joined with ", "; more: the first four, " and ", the number
// of the rest and " more".
std::string list(const std::vector<std::string>& texts);
// The fields of a text parted by runs of white space (none for a blank text).
std::vector<std::string> fieldsOf(std::string_view text);
// Asks the engine for a plan rebuild when it goes out of scope, however the function that
// changes monitors leaves it: a store failure halfway through must not leave the monitors
// already made or archived unplanned until some unrelated rebuild.
struct ReloadAsk {
  explicit ReloadAsk(EngineImpl& e, bool ask = true) : engine(e), wanted(ask) {}
  EngineImpl& engine;
  bool wanted;
  ReloadAsk(const ReloadAsk&) = delete;
  ReloadAsk& operator=(const ReloadAsk&) = delete;
  ~ReloadAsk() {
    if (wanted) engine.Reload();
  }
};

// A threshold read as an integer: integers as they are (narrowed), floats truncated toward
// zero, anything else (strings included) 0.
int intOf(const nlohmann::json& v);
// An object parsed from stored JSON text; an empty object when the text is not one.
nlohmann::json objectOf(std::string_view text);
// The JSON text of a value, or none when it has no JSON form (invalid UTF-8 text and the
// like). Encoding errors never escape.
std::optional<std::string> encode(const nlohmann::json& v);
// Encodes and publishes; a value with no JSON form is dropped silently.
void publishJSON(EngineImpl& e, std::string_view kind, const nlohmann::json& v);
// Whether a run's context ended because the server stopped asking (cancellation) rather than
// by its own deadline.
bool cancelled(const base::Context& ctx);
// The host a target's parameters address: "host", else "name", else the host part of a "url"
// (user-info dropped, port left out); "" when none.
std::string targetHost(const store::Target& t);
// The priority the plan gives a check: 2 for "rdap", 0 for host-level and core checks, else 1.
scheduler::Priority priorityOf(const planned& p);

}  // namespace kestrane::engine
