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
// the cost and the site-revision locks are leaf locks. The maintenance windows are judged from
// a book kept in memory (read again when a window changes and once a minute, never under
// `mu`), whose lock is a leaf lock taken only to swap the book. Public methods are safe from
// any thread.
//
// This header is what serve, the API, the console and the agent ingress call. The engine's
// parts live in rooms (run/, settle/, status/, alert/, provision/, watch/) around EngineImpl
// (impl.hpp), which this class forwards to; the engine's tests reach the parts through
// EngineTestPeer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "engine/bus.hpp"
#include "engine/provision/packs.hpp"
#include "engine/provision/reconcile.hpp"
#include "engine/run/views.hpp"
#include "engine/settle/summary.hpp"
#include "engine/watch/blind.hpp"
#include "engine/watch/report.hpp"
#include "scheduler/scheduler.hpp"

namespace kestrane::config {
class Config;
struct Mail;
}  // namespace kestrane::config
namespace kestrane::store {
class Store;
struct Scope;
struct Monitor;
struct MaintenanceWindow;
struct Host;
}  // namespace kestrane::store
namespace kestrane::inventory {
struct Inventory;
}
namespace kestrane::signatures {
class Set;
}
namespace kestrane::cdn {
class Set;
struct Provider;
}  // namespace kestrane::cdn
namespace kestrane::secrets {
class Key;
}
namespace kestrane::platform::embedded {
class Tree;
}

namespace kestrane::engine {

class EngineImpl;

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

 private:
  // First, so the references below bind to a built engine.
  std::unique_ptr<EngineImpl> impl_;
  friend struct EngineTestPeer;

 public:
  // The engine's clock (the system clock unless replaced); set before Run.
  base::Clock& Now;
  // The live-update bus.
  engine::Bus& Bus;

  // The start-up and the loop: returns no error when ctx ends (after every run task and
  // background task has ended), or at once with the error of a failed plan load.
  base::Result<void> Run(const base::Context& ctx);
  // True before Run, and once Run's start-up is done; false in between and after a failed load.
  bool Ready() const;
  // Asks the loop for a plan rebuild; never blocks; a request already waiting absorbs this one.
  void Reload();
  // Asks the loop for a housekeeping pass (the minute's chores) at its next wake, ahead of the
  // minute; never blocks, and a request already waiting absorbs this one. Only a hook of the
  // test builds calls it, so that end-to-end runs need not wait out the minute.
  void Housekeep();
  // Queues one "asked for" run of a planned check: true when this call queued it, false when
  // one was waiting already (the check keeps one; see Scheduler::Ask); "check #<id> is not
  // running (paused, or archived)" for an id outside the plan.
  base::Result<bool> CheckNow(std::int64_t id);
  // Queues one "asked for" run of a check that the plan does not hold yet but will (its
  // monitor was made or resumed a moment ago): the run is queued by the rebuild that takes it
  // in, which this asks for; a check the plan still lacks a minute later is forgotten. Runs it
  // as CheckNow does when the plan holds it already.
  void CheckWhenPlanned(std::int64_t id);
  scheduler::Stats SchedulerStats() const;
  base::Time Started() const;
  // What is wrong now as the scope sees it (summary.hpp); fails only when the hosts or the
  // sites cannot be read.
  base::Result<engine::Summary> Summary(const store::Scope& scope, base::Time now);
  void SetVersion(std::string version);
  const std::string& Version() const;

  config::Config& Config();
  store::Store& Store();
  const secrets::Key* Key() const;
  // The current edge-network set (replaced whole, never changed in place); may be null.
  std::shared_ptr<const cdn::Set> Edges() const;
  void SetEdges(std::shared_ptr<const cdn::Set> edges, std::string dir);
  // Fetches one provider's published lists into the networks directory, reloads the whole
  // edge set from it and records a "networks.refresh" event. A name without a published list
  // is refused (kind invalid); a failed download or reload leaves the set and history as they
  // were.
  base::Result<cdn::Provider> RefreshEdges(const base::Context& ctx, std::string_view name);
  void SetEmbeddedNetworks(const platform::embedded::Tree* tree);
  // Offers one wake-up to the announcement mailer without waiting.
  void KickAnnouncer();
  // Replaces the server's own interface addresses (texts that do not parse are skipped).
  void SetOwnAddresses(const std::vector<std::string>& addresses);

  // Alerting: marks the alert-rule cache stale (after a rule or a host group changed); a
  // load under way when it is called does not make the cache fresh again.
  void InvalidateRules();
  // Alerting: one test send through a channel, stamped on its row; no retry, no record.
  base::Result<void> TestChannel(const base::Context& ctx, std::int64_t channel, base::Time now);
  // Alerting: the same send on a task of the engine's own, so that no request waits out a
  // channel that hangs; waits at most `wait` for its outcome, which lands on the channel's row
  // either way. One test of a channel at a time, at most kTestsPerAsker running per asker (an
  // account or a token, named by the caller), kTestsPerOwner per owner (a customer tree, the
  // operator's side, or an account kept to some hosts or sites, read from the asker's scope)
  // and kTestsAtOnce in all, of which kTestsKept only the operator's side (unrestricted
  // scopes) takes and the last kTestsLast of the others only an owner holding none; beyond
  // them an owner holding none still gets one of kTestsFirst more (one each), and any other
  // test is refused at once. Each send is cut after kTestLimit.
  static constexpr int kTestsPerAsker = 2;
  static constexpr int kTestsPerOwner = 4;
  static constexpr int kTestsAtOnce = 16;
  static constexpr int kTestsKept = 4;
  static constexpr int kTestsLast = 4;
  static constexpr int kTestsFirst = 48;
  static constexpr std::chrono::seconds kTestLimit{20};
  struct ChannelTest {
    enum class State {
      done,          // `sent` holds the outcome
      running,       // still under way when the wait ended
      channel_busy,  // refused: a test of this channel is still running
      asker_busy,    // refused: the asker has kTestsPerAsker running
      owner_busy,    // refused: the asker's owner has kTestsPerOwner running
      service_busy,  // refused: kTestsAtOnce are running
    };
    State state = State::done;
    base::Result<void> sent{};
  };
  ChannelTest StartChannelTest(std::int64_t channel, std::string_view asker,
                               const store::Scope& scope, base::Duration wait, base::Time now);
  // Alerting: the effective mail relay, its sealed password opened (empty when it will not).
  config::Mail MailConfig() const;
  // Alerting: one plain mail through the relay.
  base::Result<void> SendMail(const base::Context& ctx, const std::vector<std::string>& to,
                              std::string_view subject, std::string_view body);

  // Availability: a maintenance window was declared (`before` is the zero record) or changed:
  // asks for a plan rebuild and rolls the days either window covers again in the background.
  // Returns at once.
  void WindowMoved(const store::MaintenanceWindow& before, const store::MaintenanceWindow& after);

  // Statuses: re-derives one site's panel words, status and problems, publishing a change.
  void RefreshSite(std::int64_t site, base::Time now);
  // Statuses: refreshes the statuses the incident's check speaks for (after an acknowledgement).
  void RefreshIncident(std::int64_t incident, base::Time now);
  // Statuses: a maintenance window was declared, changed or closed: re-derives, stores, tells
  // and publishes the statuses of the failing machines and sites it covers, so that they read
  // "maintenance" (or no longer do) at once rather than at their checks' next runs.
  void WindowChanged(const store::MaintenanceWindow& w, base::Time now);
  // Statuses: re-runs the agent-fed machine checks of a host at once.
  void RecheckMachine(std::int64_t host);
  // Statuses: of the given checks (target ids), those a maintenance window in force at `at`
  // holds for the viewer (a customer's window holds only that customer's side, and the
  // operator's on a check that customer's alone); a check outside the plan, or windows that
  // cannot be listed, hold nothing.
  std::set<std::int64_t> Held(const store::Scope& viewer, std::span<const std::int64_t> targets,
                              base::Time at);
  // The same with the window that holds each (the first in force, by start).
  std::map<std::int64_t, store::MaintenanceWindow> Holding(const store::Scope& viewer,
                                                           std::span<const std::int64_t> targets,
                                                           base::Time at);

  // Per-kind run costs since the previous call, largest wall time first, ties by kind.
  std::vector<KindCost> Costs();
  // ---- the self report's views ----
  // The state directory's sizes by name, largest first, ties by name; never fails.
  std::vector<StoreFile> StoreFiles() const;
  // Sites and hosts by status and the number of plan entries; store failures leave maps empty.
  FleetCounts Fleet();
  // Whether monitoring is blind (the reference watch lost sight), since when and why.
  Sight Blind() const;
  // The newest result of one of the service's own checks (kinds "self" and "storage") by its
  // target, as settled whether or not the store took it: while the state directory refuses
  // writes, the stored rows fall behind and this is where the service's word on itself is.
  std::optional<checks::Result> OwnResult(std::int64_t target) const;
  // The address guard's refusal ("address … refused: …") of a target that `owner` (a
  // customer; 0 for the operators) would have checked, judged before any run: the literal
  // addresses its parameters name (a URL's host, a host, a resolver), held to the rule the
  // runs hold that owner's checks to. Empty when nothing there would be refused; names are
  // only resolved when the check runs.
  std::string GuardRefusal(const store::Target& t, std::int64_t owner) const;
  // The change counter; ChangesSince gives the sites and hosts changed after r with it.
  std::int64_t Revision() const;
  Changes ChangesSince(std::int64_t r) const;
  // Runs due by now + within (at most limit when above 0), joined with their plan entries.
  std::vector<UpcomingRun> Upcoming(base::Duration within, int limit);
  // The core services' checks counted by their last status.
  CoreTally CoreServices();
  // The host-level services of every host, in no particular order, each failing one marked
  // when a window in force holds it; an acknowledgement that cannot be read counts as none,
  // and windows that cannot be listed hold nothing.
  std::map<std::int64_t, std::vector<HostService>> HostServices();

  // ---- provisioning: site and host presets, the preset queue, core checks and settings ----
  // Every derived monitor carries a source beginning "preset:"; monitors of other sources are
  // never touched.

  // Makes the stored monitors of one site agree with what its type, tags, preset word and URLs
  // imply; gives the monitors created or re-targeted, in rule order. `actor` only finds the
  // site; ctx bounds the discovery and the wait for another preset of the same site.
  base::Result<std::vector<store::Monitor>> ApplySitePreset(const base::Context& ctx,
                                                            const store::Scope& actor,
                                                            std::string_view domain,
                                                            base::Time now);
  // Creates the missing preset monitors of one host (its ping, and with an agent its machine
  // checks) and moves the ping to the host's first address when it names none of them. Runs
  // one at a time with the host's other presets and packs (waiting at most a minute).
  base::Result<void> ApplyHostPreset(const store::Scope& actor, std::string_view host,
                                     base::Time now);
  // Applies a host pack (packs.hpp) to a host found under `actor`: creates the monitors of
  // its checks (the variables fill their placeholders), keeps those made earlier in step,
  // archives the pack monitors that no longer apply, records the pack as the host's template
  // and asks for a plan rebuild. "no pack named %q" (kind invalid) for an unknown pack. Runs
  // one at a time with the host's presets.
  base::Result<PackApplied> ApplyHostPack(const store::Scope& actor, std::string_view host,
                                          std::string_view pack,
                                          const std::map<std::string, std::string>& vars,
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

  // ---- storage upkeep: background jobs over the month files ----
  // Starts the compaction of every month file unless one runs; whether this call started it.
  bool KickCompact();
  // Starts the DNS evidence trim unless one runs; whether this call started it.
  bool KickCompactDNS();
  // The running compaction's and trim's progress notes ("" when none runs), and the summary
  // of the last trim that walked every month ("" until one has).
  std::string CompactStatus() const;
  std::string CompactDNSStatus() const;
  std::string CompactDNSRecovered() const;

  // ---- hosting panels and inventories ----
  // One sync of the connector named `name` (found under `scope`): reads its panel, applies
  // the inventory to the panel's host, stores the outcome on the connector and tells it as a
  // "provider.sync" event. A sync of a connector already syncing is refused and stores
  // nothing. `report` holds what the apply did (zero counts when it did not run).
  base::Result<void> SyncConnector(const base::Context& ctx, const store::Scope& scope,
                                   std::string_view name, SyncReport& report);
  // Reconciles one host's hosting inventory into customers, accounts and sites placed on the
  // host; `actor` names the source in messages and events. Applies of one host run one at a
  // time; ctx is not consulted, so a caller's limit never leaves an apply half done. `report`
  // holds what was done, also when a failure ended the apply.
  base::Result<void> ApplyInventory(const base::Context& ctx, const store::Host& host,
                                    const inventory::Inventory& inv, const std::string& actor,
                                    SyncReport& report);
};

}  // namespace kestrane::engine
