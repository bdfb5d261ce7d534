// Maintenance windows: declared periods of expected failure for everything, a customer, a
// site, a host or a monitor (the main file's `maintenance_windows` table; the record is
// MaintenanceWindow in records.hpp).
//
// People declare, edit, close and list windows under their access scope; the engine declares a
// site's arrival window, lists the windows in force, and closes those whose end has passed.
// A closed window is final and never listed. Declaring checks the scope and inserts in one
// transaction of the main file's serialised write; editing and closing read and write in one
// transaction, so two closes of one window give one success and one "not found". Lists run on
// the pool beside writers. Every function is safe to call from several threads.
//
// Who sees a window, for a scope that is not global (a global scope sees every one):
//   "all"      nobody scoped
//   "customer" a customer scope naming the customer
//   "site"     a site scope naming the site; a customer scope naming its owner; a host scope
//              whose hosts hold the site
//   "host"     a host scope naming the host
//   "monitor"  a customer scope naming its owner; a host scope whose hosts hold the monitor
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/alerting/records.hpp"
#include "store/frame/file.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// The changes UpdateWindow applies; an absent field is left as it is. Scope, owner, condition
// and recurrence cannot change.
struct WindowEdit {
  std::optional<base::Time> From;
  std::optional<base::Time> To;
  std::optional<std::string> Title;
  std::optional<std::string> Note;
  std::optional<bool> Public;
  std::optional<std::string> Mode;
};

// A window edit's two sides.
struct WindowChange {
  MaintenanceWindow before;
  MaintenanceWindow after;
};

// Declares a window at now: a zero start becomes now, an empty mode "hold"; ID, Created and
// Closed are ignored. Refusals: "read-only scope"; "window: an end, a condition or a recurrence
// is required", "window: <kind> needs an id", "window: scope must be site, host, customer,
// monitor or all" (invalid); "forbidden" for "all" under a scoped caller, "host" under a scope
// that is not a host scope, "customer" under one that is not a customer scope, or an owner the
// caller's customer scope does not name; "window: <kind> #<id>: forbidden" when the target lies
// outside the caller's scope. Under a customer scope an owner of 0 becomes the scope's first
// customer. An end before the start is accepted (such a window is never in force).
base::Result<MaintenanceWindow> DeclareWindow(Store& s, const Scope& actor, MaintenanceWindow w,
                                              base::Time now);

// Edits an open window the caller sees; "window #<id>: not found" for a missing, closed or
// invisible one; "window #<id>: it must end after it starts: invalid" when the result would
// end at or before its start (nothing written).
base::Result<WindowChange> UpdateWindow(Store& s, const Scope& actor, int64_t id,
                                        const WindowEdit& edit);

// Closes an open window the caller sees at the given time; errors as UpdateWindow's.
base::Result<void> CloseWindow(Store& s, const Scope& actor, int64_t id, base::Time at);

// The open windows the caller sees, by start. With active_only, only those in force at t
// (one-off windows by From <= t < To, To zero meaning open-ended; recurring ones by ActiveAt).
base::Result<std::vector<MaintenanceWindow>> Windows(Store& s, const Scope& actor, bool active_only,
                                                     base::Time t);

// One page of the open windows the caller sees, newest first (by id, the order they were
// declared in, descending).
struct WindowPage {
  std::vector<MaintenanceWindow> windows;
  int64_t next = 0;   // the page's oldest id when older windows follow it, else 0
  int64_t newer = 0;  // the page's newest id when newer windows come before it, else 0
};

// Where a page starts: before an id (only older windows), after an id (the page of the
// windows just newer than it), or from the top when both are 0; "before" wins over "after".
struct WindowCursor {
  int64_t before = 0;
  int64_t after = 0;
};

// Up to limit (at least 1) windows of Windows' set at the cursor. The cursor bounds the ids
// only: a window that was closed, removed or is not the caller's to see still places the
// page, so a list walked by its "next" ends only at its last window, and another's id tells
// nothing of that window. A newer page past the newest window is the top page.
base::Result<WindowPage> WindowsPage(Store& s, const Scope& actor, bool active_only, base::Time t,
                                     const WindowCursor& at, int limit);

// One window by id, closed ones included, when the caller sees it; "window #<id>: not found"
// otherwise.
base::Result<MaintenanceWindow> WindowByID(Store& s, const Scope& actor, int64_t id);

// The open public windows in force or still to come at now (every recurring one), by start.
// No scope applies: these are shown to anybody.
base::Result<std::vector<MaintenanceWindow>> PublicWindows(Store& s, base::Time now);

// The fifteen columns of `maintenance_windows` in table order, for SELECT lists, and the
// reading of one row selected with them.
std::string windowColumns();
MaintenanceWindow scanWindow(const Row& r);

// A counter that every declare, edit and close of a window moves on once its write is over
// (whether it succeeded or not), so that a reader keeping the windows in memory knows, without
// reading the file, when to read them again. Never moves backwards.
const std::atomic<std::int64_t>& WindowsRevision(Store& s);

// Whether a scoped caller sees the window. For a host scope, sites and monitors are the ids of
// the scope's sites and monitors; other scopes ignore them.
bool windowVisible(const Scope& actor, const MaintenanceWindow& w,
                   const std::vector<int64_t>& sites, const std::vector<int64_t>& monitors);

}  // namespace kestrane::store
