// Monitors: the named check definitions people create and see (the main file's `monitors`
// table). A monitor points at a target (targets.hpp) and says how often, how patiently and
// for whom it is watched; monitors of one owner whose parameters give one key share one
// target, monitors of different owners never do (targets.hpp).
//
// Every write needs the actor's write flag, runs in one main-file transaction and recomputes
// the check row of each target it touches (check_rows.hpp) in that transaction, so the
// scheduler's feed always matches the monitors. The returned monitor is read back after the
// write and carries the normalised values. Rows outside the actor's monitor set are "not
// found". All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::store {

class Store;

struct Monitor {
  std::int64_t ID = 0;
  std::string Name;        // at creation an empty name becomes the target's key
  std::int64_t Owner = 0;  // the owning customer; 0 = the operators
  std::int64_t Site = 0;   // 0 = none (stored as NULL)
  std::int64_t Host = 0;   // the host it is pinned to; 0 = none (stored as NULL)
  std::int64_t Target = 0;
  int Interval = 0;  // seconds between runs; 0 = the kind's configured default
  int Timeout = 0;   // seconds a run may take
  // JSON object text kept whole ("failures", "successes", "slow_ms", …); "" and "{}" both
  // mean none (reads give "{}").
  std::string Thresholds;
  std::int64_t Policy = 0;
  std::vector<std::int64_t> Channels;
  std::vector<std::string> Tags;
  std::string Visibility;  // "owner" (default) or "public"
  bool Enabled = false;
  std::string Source;  // "manual" (default), "api", "file" or "preset:…"
  base::Time Created{};
  base::Time Archived{};  // zero = live
};

// The selection of Monitors; each field narrows only when set.
struct MonitorFilter {
  std::int64_t Site = 0;     // monitors of this site
  std::int64_t SitesOn = 0;  // monitors whose site is currently placed on this host
  std::int64_t Host = 0;     // monitors pinned to this host
  std::int64_t Target = 0;   // monitors of this target
  std::int64_t Owner = 0;    // 0 = any; -1 = only the operators' (owner 0); else that owner
  std::string Tag;           // monitors whose tag list holds exactly this tag
  std::optional<bool> Enabled;
  bool Archived = false;  // false = live only; true = live and archived alike
};

// The setting that bounds the live monitors of one customer tree (Store::TreeMonitors): the
// monitors a tree's customers own, and those of the operator's on the tree's sites.
inline constexpr std::string_view kTreeMonitorsSetting = "customers.tree_monitors";

// Creates a monitor on its owner's target with t's key (made from t when new; an existing
// target keeps its parameters and owner host). The monitor is born enabled and normalised by t's
// kind. A host scope must pin it to a host or a site; a customer scope's monitor without an
// owner belongs to the scope's first customer; a site scope may not create. Errors: read-only
// scope; "monitor: a target kind and key are required"; forbidden ones naming the owner,
// site or host outside the actor's reach; the conflict "monitor <name>: at most <n> live
// monitors in one customer tree (setting customers.tree_monitors); archive one first", for
// every actor; database failures under "target <key>" and "monitor <name>".
base::Result<Monitor> CreateMonitor(Store& s, const Scope& actor, Monitor m, const Target& t,
                                    base::Time now);
// Rewrites the editable fields of monitor m.ID (not its source or times), normalised by its
// target's kind. A non-global actor cannot change the owner and must reach the site and host
// it names; a monitor given another owner or site is counted in its new tree as on creation. A
// monitor handed to another owner moves to that owner's target of the same check
// (made when missing); the state and history of the one it leaves stay there. A monitor whose
// site alone takes it to another target of its owner (the operators' check of a site of
// another customer) is the same check: when it goes whole, its run and open outage go along.
base::Result<Monitor> UpdateMonitor(Store& s, const Scope& actor, Monitor m, base::Time now);
// Pausing, resuming, archiving and retargeting hold the update's rule: besides seeing the
// monitor, a non-global actor must reach its owner, site and host (the forbidden errors of
// checkPinsTx); a refusal changes nothing.
base::Result<void> SetMonitorEnabled(Store& s, const Scope& actor, std::int64_t id, bool enabled,
                                     base::Time now);
// Pauses or resumes the live monitors of a site that the actor sees, all in one transaction.
// The caller has found the site within the actor's scope: the monitors are the site's, so
// the site's reach decides, not each monitor's owner; a customer's people leave the operators'
// monitors there as they are.
base::Result<void> SetSiteMonitorsEnabled(Store& s, const Scope& actor, std::int64_t site,
                                          bool enabled, base::Time now);
// Disables and archives a monitor; archiving again keeps the first archive time.
base::Result<void> ArchiveMonitor(Store& s, const Scope& actor, std::int64_t id, base::Time now);

// Moves a monitor to its owner's target with t's key. When that is another target: the monitor is
// re-pointed, both check rows are recomputed and the old row's run state (state and its
// time, counters, incident, last status, error, problems) is copied onto the new one, in one
// main-file transaction; then, in a second transaction of the history file, the old target's
// open incidents move to the new one. A failure of the second leaves the first committed.
base::Result<Monitor> RetargetMonitor(Store& s, const Scope& actor, std::int64_t id,
                                      const Target& t, base::Time now);

// What a site's change of hands did beyond its monitors: the checks that went whole to a
// target of their own (old target, new target), whose open incidents are to follow them in the
// history file once the main file's transaction is committed (`CarryIncidents`).
struct HandOver {
  std::vector<std::pair<std::int64_t, std::int64_t>> carried;
};

// Inside a main-file write, after a site changed customer (from `from` to `to`, 0 = none), by
// one rule: the site's presets, `from`'s monitors and those of any customer not on `to`'s side
// (`to` or the reseller above it) become `to`'s, the operators' manual ones stay theirs, and
// all of them move to the targets of their owner for the site's new customer. A check that
// moves whole onto a target with no other monitor keeps its run state and its open incident
// (recorded in `out`); one that joins or leaves others' does not.
base::Result<void> handOverSiteMonitorsTx(platform::sqlite::Tx& tx, std::int64_t site,
                                          std::int64_t from, std::int64_t to, base::Time now,
                                          HandOver* out = nullptr);

// The customers on a site's side when `to` has it: `to` and the reseller whose tree holds it;
// none for a site of the operators (`to` 0).
base::Result<std::vector<std::int64_t>> customerSideTx(platform::sqlite::Tx& tx, std::int64_t to);

// Moves the open incidents of target `from` to `to` in the history file, after a check's run
// state went the same way in the main file; drops the carried incident from `to`'s check row
// when it is not an open incident of `to` after all.
base::Result<void> CarryIncidents(Store& s, std::int64_t from, std::int64_t to);

// Whether the actor's side may act on a monitor it sees (the rule every change of a monitor
// asks, besides the scope and the write flag): "monitor #<id>: the operators': forbidden"
// for a customer's people on an operators' monitor.
base::Result<void> MonitorActsSide(const Scope& actor, const Monitor& m);

// The monitor with that id when the actor may change it (the rule of SetMonitorEnabled): for
// actions on a monitor that write nothing to it, such as running its check at once.
base::Result<Monitor> ChangeableMonitor(Store& s, const Scope& actor, std::int64_t id);
// The monitor with that id (archived too) within the actor's monitors;
// "monitor #<id>: not found".
base::Result<Monitor> MonitorByID(Store& s, const Scope& actor, std::int64_t id);
// The actor's monitors that the filter selects, by name, then id.
base::Result<std::vector<Monitor>> Monitors(Store& s, const Scope& actor, const MonitorFilter& f);
// Every live monitor (enabled or not), grouped by target, each group by name, then id: one
// read for the whole plan rather than one per check.
base::Result<std::unordered_map<std::int64_t, std::vector<Monitor>>> LiveMonitorsByTarget(Store& s);

// Inside a main-file write: the monitor within the actor's monitors.
base::Result<Monitor> monitorTx(platform::sqlite::Tx& tx, const Scope& actor, std::int64_t id);
// The stored form of a monitor for a target kind: interval floor (1 s for "ping", 20 s
// otherwise; 0 keeps the default cadence, negatives become 0), timeout 30 s when not
// positive and never above a positive interval, default visibility and source.
void normaliseMonitor(Monitor& m, std::string_view kind);
// Inside a main-file write: whether a non-global actor may give the monitor its owner, site
// and host (forbidden errors "monitor: owner: …", "monitor: owner #<id>: …",
// "monitor: site #<id>: …", "monitor: host #<id>: …").
base::Result<void> checkPinsTx(platform::sqlite::Tx& tx, const Scope& actor, const Monitor& m);
// Inside a main-file write: monitorTx followed by checkPinsTx on the stored monitor.
base::Result<Monitor> changeableMonitorTx(platform::sqlite::Tx& tx, const Scope& actor,
                                          std::int64_t id);

std::string monitorColumns();
Monitor scanMonitor(const platform::sqlite::Row& r);

}  // namespace kestrane::store
