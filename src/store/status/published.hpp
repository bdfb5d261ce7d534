// Published incidents ("publications"): what the status pages tell the public about a
// disruption, with a timeline of updates (the history file's `published_incidents` and
// `published_updates` tables).
//
// A publication tells a measured incident (which it then names; at most one publication per
// incident) or something declared by hand. It always has at least one update, and its status
// and resolution always follow its newest update (greatest time, ties to the greatest id):
// every write that touches the timeline settles them in the same transaction, so posting an
// update older than the newest changes nothing, and removing or rewriting the newest moves
// the status back to what the timeline now says.
//
// Every change is reserved to global writers (forbidden before read-only) and is one
// transaction of the history file's serialised write; reads take no scope (the public pages
// make them). Failures inside a write come back under "published incident: " (publishing,
// editing, removing) or "update: " (the timeline). All functions are safe to call from
// several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// The choices, in the order forms offer them.
inline constexpr std::string_view kPublishedImpacts[] = {"outage", "degraded", "notice"};
inline constexpr std::string_view kPublishedStatuses[] = {"investigating", "identified",
                                                          "monitoring", "resolved"};

// A thing a publication touched.
struct Affected {
  std::string Kind;  // "group", "host" or "site"
  std::int64_t Ref = 0;
};

// One entry of a publication's timeline.
struct IncidentUpdate {
  std::int64_t ID = 0;
  std::int64_t Incident = 0;  // the publication's id
  base::Time TS{};
  std::string Status;
  std::string Text;  // paragraphs separated by a blank line
  std::string CreatedBy;
};

struct PublishedIncident {
  std::int64_t ID = 0;
  std::int64_t Page = 0;      // the status page showing it; 0 = every page
  std::int64_t Incident = 0;  // the measured incident it tells; 0 = declared by hand
  std::string Title;
  std::string Impact;
  std::string Status;  // its newest update's
  std::vector<store::Affected> Affected;
  bool ShowNames = false;  // machines named by their host names on the page
  base::Time Opened{};
  base::Time Resolved{};  // zero while open
  base::Time Updated{};
  std::string CreatedBy;
  std::vector<IncidentUpdate> Updates;  // newest first; filled only where a function says so
};

// Publishes p with its first update and returns it with its updates. The update's empty
// status becomes "investigating" and the publication takes it; a zero update time becomes
// now; a first "resolved" resolves the publication at the update's time (unless p says when),
// any other status leaves it open. "incident <id> is already published: conflict" when a
// publication names p.Incident already.
base::Result<PublishedIncident> PublishIncident(Store& s, const Scope& actor, PublishedIncident p,
                                                IncidentUpdate first, base::Time now);
// Rewrites page, title, impact, affected list, show-names flag and opening of publication
// p.ID, keeping its status, resolution, measured incident and creator; returns it with its
// updates.
base::Result<PublishedIncident> EditPublishedIncident(Store& s, const Scope& actor,
                                                      PublishedIncident p, base::Time now);
// Posts u on publication u.Incident (a zero time becomes now; never before the opening) and
// returns the publication with its updates.
base::Result<PublishedIncident> AddIncidentUpdate(Store& s, const Scope& actor, IncidentUpdate u,
                                                  base::Time now);
// Rewrites the status and text of update u.ID of publication u.Incident; its time stays.
base::Result<void> EditIncidentUpdate(Store& s, const Scope& actor, IncidentUpdate u,
                                      base::Time now);
// Removes one update; refused while the publication has fewer than two.
base::Result<void> DeleteIncidentUpdate(Store& s, const Scope& actor, std::int64_t publication,
                                        std::int64_t update, base::Time now);
// Removes a publication with its timeline.
base::Result<void> DeletePublishedIncident(Store& s, const Scope& actor, std::int64_t id);

// One publication with its updates; "published incident <id>: not found".
base::Result<PublishedIncident> PublishedIncidentByID(Store& s, std::int64_t id);
// The publication naming a measured incident, without updates; nothing when there is none,
// when incident is 0 or when the read fails (the failure is logged).
std::optional<PublishedIncident> PublishedOf(Store& s, std::int64_t incident);
// Publications without updates: page >= 0 keeps that page's and the every-page ones (so 0
// keeps only the latter), a negative page keeps all; openOnly keeps the unresolved ones, else
// a non-zero since keeps the unresolved ones and those resolved at or after it; at most limit
// (100 when 0 or less). Unresolved first, then by opening newest first, then by id.
base::Result<std::vector<PublishedIncident>> PublishedIncidents(Store& s, std::int64_t page,
                                                                bool openOnly, base::Time since,
                                                                std::int64_t limit);

}  // namespace kestrane::store
