// Incidents and their evidence: the history file's `incidents` and `evidence` tables.
//
// An incident is one period during which a target was not ok: open while `Resolved` is zero,
// confirmed once `Confirmed` is set, folded under another incident through `Parent`.
// Evidence is what the target answered while it failed, kept compressed by the caller.
//
// Reads run on the history file's pool and see committed rows; every write is one
// transaction of the history file's serialised write. Operations that take a scope report a
// record the scope cannot see exactly like a missing one ("incident #<id>: not found"); those
// without a scope are the engine's own. Times are unix seconds in the file, except
// `evidence.result_ts`, which holds unix milliseconds. All functions are safe to call from
// several threads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// One row of `incidents`.
struct Incident {
  std::int64_t ID = 0;
  std::int64_t Target = 0;
  base::Time Opened{};      // the first failing result
  base::Time Confirmed{};   // zero while unconfirmed
  base::Time Resolved{};    // zero while open
  std::string Severity{};   // "warning" or "critical"; "down" when the opener gives none
  std::string Cause{};      // error class or signature of the failure
  std::string Summary{};    // one line for people
  std::int64_t Parent = 0;  // the incident this one folds under; 0 = top level
  // The reader's side's acknowledgement: for the whole estate and the keepers, the operators'
  // side's; for a customer's reader, the check owner's side's.
  std::string AckedBy{};  // empty = not acknowledged
  base::Time AckedAt{};
  std::string AckNote{};
  std::string Nature{};  // "outage" or "warning"; empty on rows older than the column
  // The scope that acknowledged, as AckIncident recorded it ("global", or a scope's kind, ":"
  // and its ids as a JSON list); read only by the whole estate, never written to JSON.
  std::string AckScope{};
  // The check owner's side's acknowledgement (a customer's), kept apart from the operators':
  // read whole by the estate, its time alone by a keeper, and moved into the fields above for
  // the owner's own readers.
  std::string OwnerAckedBy{};
  base::Time OwnerAckedAt{};
  std::string OwnerAckNote{};
  std::string OwnerAckScope{};

  bool acked() const { return !AckedBy.empty() || !base::is_zero(AckedAt); }
  bool ownerAcked() const { return !OwnerAckedBy.empty() || !base::is_zero(OwnerAckedAt); }

  bool open() const { return base::is_zero(Resolved); }
};

// One row of `evidence`.
struct Evidence {
  std::int64_t ID = 0;
  std::int64_t Incident = 0;
  base::Time ResultTS{};   // stored in unix milliseconds
  int Family = 0;          // 4, 6 or 0
  std::string Kind{};      // the check kind, with "-recovered" for evidence taken at recovery
  std::string Encoding{};  // "gzip" (the default) or "none"
  std::int64_t Size = 0;   // length before compression
  platform::sqlite::Bytes Blob{};
};

// The selection of Incidents; every field is optional.
struct IncidentFilter {
  std::int64_t Target = 0;              // when set, replaces Targets by this one id
  std::vector<std::int64_t> Targets{};  // only incidents of these targets
  bool OpenOnly = false;                // resolved = 0
  bool ConfirmedOnly = false;           // confirmed <> 0
  base::Time Since{};                   // open ones, and those resolved at or after it
  base::Time Before{};                  // opened strictly before it
  int Limit = 0;                        // below 1 means 200
  std::int64_t BeforeID = 0;            // ids strictly below it, for paging
  bool TopOnly = false;                 // parent = 0
};

// The target's open incident, or a new one opened at `opened` when it has none; the lookup
// and the insert share one transaction, so concurrent opens for one target give one row. An
// existing incident comes back unchanged. Empty severity and nature become "down" and
// "outage".
base::Result<Incident> OpenIncident(Store& s, std::int64_t target, base::Time opened,
                                    std::string_view severity, std::string_view cause,
                                    std::string_view summary, std::string_view nature);

// The ids a check's row may name that a restore keeps: an id above it was never handed out
// (a damaged row), and readers of JSON numbers could not tell such ids apart.
inline constexpr std::int64_t kIncidentIdCeiling = std::int64_t{1} << 53;

// Puts back, under its own id, an incident row the history file and its reserve both lost (a
// reserve lost in a crash) while its check's row still names it. Goes through the reserve as
// every incident write does, and keeps the ids handed out later above it. False, changing
// nothing, when a row with that id is there (written or owed); an id outside
// 1 .. kIncidentIdCeiling is "incident #<id>: invalid".
base::Result<bool> RestoreIncident(Store& s, const Incident& row);

// The incident with that id if the actor sees its target. Who acknowledged it and the note
// are read only by the whole estate and by the scope that acknowledged (the incident of a
// shared target is shared); another reader gets the acknowledgement's time alone.
base::Result<Incident> IncidentByID(Store& s, const Scope& actor, std::int64_t id);

// The actor's incidents that the filter selects, newest id first; acknowledgements read as
// in IncidentByID.
base::Result<std::vector<Incident>> Incidents(Store& s, const Scope& actor,
                                              const IncidentFilter& f);

// Records who acknowledged the incident, when and why, on the actor's side (ActsForCustomers):
// the check owner's for a customer's scope, the operators' for any other. A later call of the
// same side replaces an earlier one, whatever the incident's state; the other side's stays.
// Needs the actor's write flag. The acknowledging scope is kept with it. A customer or site
// scope acknowledges only a check of its own (a monitor of its customers or on its sites
// watches the target): one it sees only as the operator's check of a machine its sites live
// on is "incident #<id>: forbidden".
base::Result<void> AckIncident(Store& s, const Scope& actor, std::int64_t id, std::string_view by,
                               std::string_view note, base::Time at);

// The targets among the given ones whose incidents the actor's acknowledgement may speak for,
// by the rule AckIncident refuses by (so a page offers the act only where it would be taken):
// all of them for a writable estate or host keeper; for a customer those a monitor of its
// customers watches; for a site's keeper those a monitor on its sites watches; none for a
// read-only actor.
base::Result<std::set<std::int64_t>> AcknowledgeableTargets(Store& s, const Scope& actor,
                                                            std::span<const std::int64_t> targets);

// How many incidents, open or resolved, fold under each of the given parents; parents
// without children are absent.
base::Result<std::map<std::int64_t, std::int64_t>> FoldedCounts(
    Store& s, std::span<const std::int64_t> parents);

// Which of the given incidents are open and acknowledged, among those whose target the actor
// sees (the rule of IncidentByID); one read of the history file and one of the scope.
base::Result<std::set<std::int64_t>> OpenAckedIncidents(Store& s, const Scope& actor,
                                                        std::span<const std::int64_t> ids);

// The evidence of an incident the actor sees, by result time, then family, with the blobs.
base::Result<std::vector<Evidence>> IncidentEvidence(Store& s, const Scope& actor,
                                                     std::int64_t incident);

// Marks an unconfirmed incident confirmed at `at`; a non-zero parent folds it at the same
// time, 0 keeps the stored parent. A missing or already confirmed incident is
// "incident #<id>: not found".
base::Result<void> ConfirmIncident(Store& s, std::int64_t id, base::Time at, std::int64_t parent);
// Folds an open incident under parent, or unfolds it with 0; a missing or resolved incident
// is "incident #<id>: not found".
base::Result<void> SetIncidentParent(Store& s, std::int64_t id, std::int64_t parent);
// Resolves an open incident at `at`; a missing or resolved incident is
// "incident #<id>: not found".
base::Result<void> ResolveIncident(Store& s, std::int64_t id, base::Time at);
// Rewrites severity, cause and summary; a missing id changes nothing and is no error.
base::Result<void> UpdateIncident(Store& s, std::int64_t id, std::string_view severity,
                                  std::string_view cause, std::string_view summary);
// Forgets the acknowledgements of both sides (the fault is no longer the one acknowledged).
base::Result<void> ClearAck(Store& s, std::int64_t id);
// Whether an acknowledgement recorded with that scope is the check owner's side's.
bool OwnerSideAck(std::string_view scope);
// Moves the open incidents of target `from` to target `to` (a monitor moved to another
// target takes its outage along), those still owed to the history file too.
base::Result<void> RetargetIncidents(Store& s, std::int64_t from, std::int64_t to);
// Stores one piece of evidence; an empty encoding becomes "gzip", also in e. The store
// neither compresses nor bounds the blob. An incident that does not exist is
// "evidence: references something that does not exist: not found".
base::Result<void> AddEvidence(Store& s, Evidence& e);

// The incident columns in the order scanIncident reads them.
std::string incidentColumns();
Incident scanIncident(const platform::sqlite::Row& r);
// The same with the acknowledging scope and the owner's side's acknowledgement last.
std::string incidentColumnsScoped();
Incident scanIncidentScoped(const platform::sqlite::Row& r);

}  // namespace kestrane::store
