// What the history file refused: incident rows and their changes, alert records and events
// that a full disk (or a file that turned read-only or damaged) would not take. They are kept
// by the store, read back by every reader of those rows as if written, and written in one
// transaction once the file takes writes again. Incident rows and alert records are also kept
// in a small file of space taken at the start ("history.reserve"), so that what is owed
// survives a stop or a crash while the disk is full: the next start reads it back.
//
// Rows the history file has not taken get their ids from the store (after the highest the
// file and the reserve hold), so alerts and the check's row may name an incident at once.
// Every new incident row and alert record goes through the reserve's lock, so no insert of
// the file can take an id the reserve handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::store {

class Store;

// Writes what the history file was owed; gives how many rows stay owed (0 when none).
base::Result<std::size_t> SettleHistory(Store& s);
// Whether the history file is owed anything (cheap: no lock once the reserve was read).
bool HistoryOwes(Store& s);
// How many rows the reserve had to let go of, over the life of the store (full reserve).
std::int64_t HistoryDropped(Store& s);

namespace reserve {

// Whether a history write's failure is the file refusing writes, not an answer about a row.
bool refused(const base::Error& e);

// Overlays on what readers read: the owed changes of incident rows, and owed rows.
void overlay(Store& s, Incident& inc);
std::optional<Incident> owedIncident(Store& s, std::int64_t id);
// Every owed new incident row, to be filtered by the reader.
std::vector<Incident> owedIncidents(Store& s);
// The owed alert records of an incident and the owed changes of its written ones.
void overlayAlerts(Store& s, std::int64_t incident, std::vector<Alert>& alerts);

}  // namespace reserve

// The queued writes the incident, alert and event writers fall back on; each runs with the
// reserve's lock held, as throughReserve calls it.
namespace reserve::queue {
base::Result<Incident> open(Store& s, std::int64_t target, base::Time opened,
                            std::string_view severity, std::string_view cause,
                            std::string_view summary, std::string_view nature);
base::Result<void> confirm(Store& s, std::int64_t id, base::Time at, std::int64_t parent);
base::Result<void> resolve(Store& s, std::int64_t id, base::Time at);
base::Result<void> parent(Store& s, std::int64_t id, std::int64_t parent);
base::Result<void> update(Store& s, std::int64_t id, std::string_view severity,
                          std::string_view cause, std::string_view summary);
base::Result<std::int64_t> addAlert(Store& s, const Alert& a);
base::Result<void> updateAlert(Store& s, std::int64_t id, std::string_view outcome,
                               std::optional<int> attempts, std::optional<std::string> detail);
base::Result<std::int64_t> addEvent(Store& s, const Event& e);
}  // namespace reserve::queue

// Runs `direct` unless something is owed (what is owed is written first); when the file
// refuses it, or something stays owed, runs `queued` instead, so the order of writes holds.
// Instantiated for void, std::int64_t and Incident.
template <class R>
base::Result<R> throughReserve(Store& s, const std::function<base::Result<R>()>& direct,
                               const std::function<base::Result<R>()>& queued);

}  // namespace kestrane::store
