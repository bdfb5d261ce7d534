// Status pages: the public pages at /status/<slug> (the main file's `status_pages` table).
//
// A page is a title over sections of lines, each line naming a host group, a host or a site by
// id. The layout is kept as JSON in the `components` column: an object whose only key is
// "sections". Rows written before sections existed hold a flat list of lines, read as one
// untitled section; a column that reads as neither is a page without sections, never an
// error. Pages are archived, never deleted, so that publications naming a page keep its id,
// and saving under an archived slug brings that page back with its id, owner and creation
// time.
//
// Listing and every change are reserved to global actors (forbidden before read-only);
// reading one page takes no scope, because the public pages read them. Each change is one
// transaction of the main file's serialised write; all functions are safe to call from several
// threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// One line of a section.
struct StatusComponent {
  std::string Kind;  // "group", "host" or "site", exactly
  std::int64_t Ref = 0;
  std::string Label;                // shown instead of the thing's own name; empty = its name
  std::string Note;                 // shown beside the line
  std::vector<std::string> Hide;    // services of the line the page leaves out
  bool HideMachines = false;        // a group line without its machines
  std::vector<std::string> Charts;  // chart ids drawn under the line
  std::string Name;  // how a caller named the thing before resolving Ref; never stored
};

struct StatusSection {
  std::string Title;
  std::string Description;
  std::vector<StatusComponent> Items;
};

struct StatusPage {
  std::int64_t ID = 0;
  std::string Slug;
  std::string Title;
  std::string Description;
  std::int64_t Owner = 0;  // 0 = none
  std::vector<StatusSection> Sections;
  int Refresh = 0;       // seconds, 1 to 60; 30 when saved as 0 or less
  int IncidentDays = 0;  // up to 3660; 90 when saved as 0 or less
  int WindowDays = 0;    // up to 366; 14 when saved as 0 or less
  int BarHours = 0;      // up to 8784; 24 when saved as 0 or less
  base::Time Created{};
  base::Time Updated{};
};

// What PutStatusPage stored and whether it made a new row.
struct StatusPagePut {
  StatusPage page;
  bool created = false;
};

// Every live page by id; ErrForbidden for a scope that is not global. "status pages: …".
base::Result<std::vector<StatusPage>> StatusPages(Store& s, const Scope& actor);
// The live page of the slug, trimmed and lower-cased first; no scope.
// "status page <slug as given>: not found".
base::Result<StatusPage> StatusPageBySlug(Store& s, std::string_view slug);
// The same without its sections (left empty): for a caller that needs to know the page is
// live, and its settings, but not its lines.
base::Result<StatusPage> StatusPageHeadBySlug(Store& s, std::string_view slug);
// The live page with that id; no scope. "status page <id>: not found".
base::Result<StatusPage> StatusPageByID(Store& s, std::int64_t id);

// Validates and normalises the page, then updates the row of its slug (live or archived,
// which revives it) or inserts one, and returns the row as stored. ID, Created and Updated
// of the argument are ignored, Owner is used only for a new row, and every line's Name is
// cleared. Validation messages end in ": invalid"; the write's failures are mapped under
// "status page". The first failing step writes nothing.
base::Result<StatusPagePut> PutStatusPage(Store& s, const Scope& actor, StatusPage page,
                                          base::Time now);
// Archives the live page of the trimmed, lower-cased slug; "status page <slug as given>: not
// found" when there is none.
base::Result<void> DeleteStatusPage(Store& s, const Scope& actor, std::string_view slug,
                                    base::Time now);

// The page's sections as the `components` column reads: a flat list of lines is one untitled
// section (none when the list is empty), the object's "sections" are the sections, and a
// text that reads as neither gives none.
std::vector<StatusSection> readSections(std::string_view column);

}  // namespace kestrane::store
