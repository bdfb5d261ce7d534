// What the history file refused: incident rows and their changes (acknowledgements and moves
// to another target among them), alert records and events that a full disk (or a file that
// turned read-only or damaged) would not take. They are kept by the store, read back by every
// reader of those rows as if written, and written in one transaction once the file takes
// writes again. A row is answered as kept only once it is in "history.reserve", a journal in
// space taken at the start, so that what is owed survives a stop or a crash while the disk is
// full; a row the reserve cannot hold (its bounds, or a reserve that cannot be written) is
// refused, counted, logged sparingly and named by HistoryReserveTrouble.
//
// Rows the history file has not taken get their ids from the store, after the highest the
// file holds and the highest the reserve ever handed out (kept in the journal with the rows),
// so alerts and the check's row may name an incident at once and no id is handed out twice.
// Writing what is owed writes each row once even when done twice (a reserve older than the
// file after a stop between the two).
//
// The parts (reserve_parts.hpp): Journal is the file format, Owed the queue of owed rows, and
// the flush lives in reserve.cpp. Locks: the reserve's lock guards the queue and the journal's
// place; it is taken before the history file's write lock, by every writer of the rows above
// (throughReserve) and briefly by readers while something is owed. Disk I/O of the reserve:
// one pwrite per kept change into space already taken (under the lock; it lands in the page
// cache), a snapshot of what is owed into the other half once a half is full (under the lock,
// rare: at least 6 MiB of changes between two), and fdatasync at most every 200 ms by a thread
// of the reserve's own, outside the lock: no reader, writer or the engine's loop waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
// How many rows the reserve had to refuse, over the life of the store.
std::int64_t HistoryDropped(Store& s);
// How many owed rows were offered to the history file, written or refused, over the life of
// the store: what writing what is owed has cost.
std::int64_t HistoryOffered(Store& s);
// What is wrong with the reserve, in words for the self check; empty when nothing is: a
// reserve that could not be read at the start (missing, foreign, damaged, unreadable), rows
// refused since it last emptied, and no room taken while something is owed.
std::string HistoryReserveTrouble(Store& s);
// Makes this process the reserve's keeper, waiting up to `limit` while another process (a
// command run beside it) keeps it; true once kept. The service calls it at its start, so that
// rows the history file refuses from its first minute are kept, not dropped for a command
// that held the reserve while it ran (a password's hash); commands never wait. Past the
// limit every history write still tries to take it over. `stopping`, when given, is asked
// while it waits: true ends the wait (a stop asked for meanwhile).
bool KeepHistoryReserve(Store& s, std::chrono::milliseconds limit,
                        const std::function<bool()>& stopping = {});

namespace reserve {

// Whether a history write's failure is the file refusing writes, not an answer about a row.
bool refused(const base::Error& e);

// Overlays on what readers read: the owed changes of incident rows, and owed rows.
void overlay(Store& s, Incident& inc);
std::optional<Incident> owedIncident(Store& s, std::int64_t id);
// Every owed new incident row, to be filtered by the reader.
std::vector<Incident> owedIncidents(Store& s);
// The highest ids the reserve has handed out, which every writer that inserts into the
// history file itself goes above: no id is taken twice, whoever writes first.
struct IdMarks {
  std::int64_t incident = 0, alert = 0, event = 0;
};
IdMarks marks(Store& s);
// An incident as readers read it: the file's row with what is owed over it, or an owed new
// row; none when neither holds it.
std::optional<Incident> asRead(Store& s, std::int64_t id);
// Every owed alert record and owed change of a written one, as readers are to see them.
std::vector<Alert> owedAlerts(Store& s);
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
// An acknowledgement (all empty: its removal) and a move of a target's open incidents.
base::Result<void> ack(Store& s, std::int64_t id, std::string_view by, std::string_view note,
                       base::Time at, std::string_view scope);
base::Result<void> retarget(Store& s, std::int64_t from, std::int64_t to);
// A lost incident row put back under its own id (RestoreIncident); false when one is there.
base::Result<bool> restore(Store& s, const Incident& row);
// The highest incident id handed out or named by a check's row, which the file's own inserts
// go above.
std::int64_t incidentMark(Store& s);
// The same for alert records and events.
std::int64_t alertMark(Store& s);
std::int64_t eventMark(Store& s);
}  // namespace reserve::queue

// Runs `direct` unless something is owed (what is owed is written first); when the file
// refuses it, or something stays owed, runs `queued` instead, so the order of writes holds.
// Instantiated for void, bool, std::int64_t and Incident.
template <class R>
base::Result<R> throughReserve(Store& s, const std::function<base::Result<R>()>& direct,
                               const std::function<base::Result<R>()>& queued);

}  // namespace kestrane::store
