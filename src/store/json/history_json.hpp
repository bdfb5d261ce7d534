// The JSON forms of the history records, as the API writes them and the bus carries them.
//
// Keys are the records' JSON names; fields marked optional in the records are left out when
// zero or empty; times are RFC 3339 in UTC. Stored JSON texts (an event's data, a snapshot's
// data) are embedded as JSON values, and a text that does not parse is left out rather than
// written as a string. Evidence never carries its blob. Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/history/snapshots.hpp"

namespace kestrane::store {

nlohmann::ordered_json to_json(const Incident& i);
nlohmann::ordered_json to_json(const Evidence& e);
nlohmann::ordered_json to_json(const Event& e);
nlohmann::ordered_json to_json(const EventKind& k);
nlohmann::ordered_json to_json(const Alert& a);
nlohmann::ordered_json to_json(const AlertRow& a);
nlohmann::ordered_json to_json(const Snapshot& s);

}  // namespace kestrane::store
