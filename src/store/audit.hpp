// The history file's event log as far as writing goes: one `events` row per event, and the
// audit trail, which is the events of kind "audit" written for changes that people, tokens
// and the administrative verbs make.
//
// An audit event never carries a secret: callers put names, ids and scope texts in its data,
// never a password or a token. Every insert is one transaction of the history file's
// serialised write; the functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;

// One row of `events`.
struct Event {
  std::int64_t ID = 0;      // assigned on insert
  base::Time TS{};          // required
  std::string Kind;         // dotted lower-case kind ("audit", "site.status", …)
  std::string SubjectKind;  // "site", "host", "user", …; empty = none
  std::int64_t SubjectID = 0;
  std::string Severity;  // "info" when empty
  std::string Summary;   // one line for people; for "audit" the action
  std::string Data;      // one JSON value as text; empty is stored as "{}"
  std::string Actor;     // who: an account's or token's name, or the writer's word
  bool Notified = false;
};

// Inserts an event and answers its id. "event: a time is required" for a zero time, before
// anything is written; insert failures are mapped under "event".
base::Result<std::int64_t> AddEvent(Store& s, Event e);

// Records an "audit" event: the action ("user.create", "token.revoke") as its summary, the
// data as JSON (a null value is stored as "null"), the subject and the actor, at time at.
base::Result<void> Audit(Store& s, std::string_view actor, std::string_view action,
                         std::string_view subject_kind, std::int64_t subject_id,
                         const nlohmann::json& data, base::Time at);

}  // namespace kestrane::store
