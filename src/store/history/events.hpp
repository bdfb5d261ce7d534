// The event log: the history file's `events` table, everything the system noticed that is
// not itself a failure, and under the kind "audit" the audit trail (audit.hpp writes it).
//
// A scoped actor sees only events about its sites, hosts, monitors and targets, and never an
// "audit" event; the census and the clearing of events are for the global scope alone, and
// the audit trail cannot be cleared through them. Reads run on the pools; every write is one
// transaction of the history file's serialised write. All functions are safe to call from
// several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/file.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// One row of `events`.
struct Event {
  std::int64_t ID = 0;        // assigned on insert
  base::Time TS{};            // required
  std::string Kind{};         // dotted lower-case kind ("audit", "site.status", …)
  std::string SubjectKind{};  // "site", "host", "domain", "target", …; empty = none
  std::int64_t SubjectID = 0;
  std::string Severity{};  // "info" when empty
  std::string Summary{};   // one line for people; for "audit" the action
  // One JSON value as text. Empty is stored as "{}"; "{}" and "" read back as empty.
  std::string Data{};
  std::string Actor{};  // who: an account's or token's name, or the writer's word
  bool Notified = false;
  // The check (target) that wrote it, for an event a check wrote about its site or host: it
  // is that check's owner's, and a scoped actor sees it only while it sees the check. 0 for
  // an event of no check (or whose subject is the check itself); kProducerUnknown for one a
  // check wrote before checks were recorded, which only the global scope sees.
  std::int64_t Target = 0;
};

inline constexpr std::int64_t kProducerUnknown = -1;

// One line of the census.
struct EventKind {
  std::string Kind{};
  std::int64_t N = 0;
  base::Time Oldest{};
  base::Time Newest{};
};

// The selection of Events; every field is optional.
struct EventFilter {
  bool AuditOnly = false;  // kinds "audit" and "user.login"
  bool NoAudit = false;    // neither of those
  std::string Kind{};
  std::string SubjectKind{};
  std::int64_t SubjectID = 0;
  base::Time Since{};         // ts >= Since
  base::Time Until{};         // ts < Until
  int Limit = 0;              // below 1 means 200
  std::int64_t BeforeID = 0;  // ids strictly below it, for paging
};

// Inserts an event and answers its id. "event: a time is required" for a zero time, before
// anything is written; insert failures are mapped under "event".
base::Result<std::int64_t> AddEvent(Store& s, Event e);
// The same inside a write transaction of the history file that the caller holds, for an event
// that must be written together with other rows of that file.
base::Result<std::int64_t> insertEvent(Tx& tx, Event e);
// The same under an id given beforehand (a row the history file was owed); a row of that id
// already there is kept as it is, so that writing it twice writes it once.
base::Result<std::int64_t> insertEvent(Tx& tx, Event e, std::int64_t id);

// The actor's events that the filter selects, newest id first. A scope that sees nothing
// gives an empty list.
base::Result<std::vector<Event>> Events(Store& s, const Scope& actor, const EventFilter& f);

// How many events of each kind there are, with their oldest and newest times, most frequent
// first. Global scope only (forbidden otherwise).
base::Result<std::vector<EventKind>> EventKinds(Store& s, const Scope& actor);

// Deletes the events of one kind whose summary contains `match` literally (any summary when
// empty) and, when `older_than` is not zero, whose time is before it; answers how many went.
// Global scope only; the empty kind and "audit" are refused (invalid). The events go a batch
// per transaction; `counted`, when given, runs in each batch's transaction with the events it
// deleted.
base::Result<std::int64_t> DropEventsOfKind(
    Store& s, const Scope& actor, std::string_view kind, std::string_view match,
    base::Time older_than, std::function<base::Result<void>(Tx&, std::int64_t)> counted = {});
// The refusals of DropEventsOfKind alone, deleting nothing.
base::Result<void> eventsClearable(const Scope& actor, std::string_view kind);

// The text escaped for a LIKE pattern with ESCAPE '\': backslash, "%" and "_" each get a
// backslash, in one pass.
std::string likeEscape(std::string_view text);

}  // namespace kestrane::store
