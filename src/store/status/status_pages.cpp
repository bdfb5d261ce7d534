/*
 * Reads and writes status page rows of the main database, using one column table for both the
 * select list and the row reader. A save runs normalise, which fills defaults and refuses bad
 * input, then components_column, which builds the layout JSON, and last a transaction that updates
 * or inserts by slug; readSections turns the JSON back into sections on reading. A row is live
 * while its archived column is 0. Lookups filter on that, while a save matches the slug alone and
 * so can revive an archived row.
 */
#include "store/status/status_pages.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/json/status_json.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;

constexpr std::size_t kMaxSlug = 64;
// 366 days of 24 hours make 8784, so a full leap year still fits.
constexpr int kMaxBarHours = 366 * 24;
constexpr int kMaxIncidentDays = 3660;
constexpr int kMaxWindowDays = 366;

// The select list and the reader both come from this table, so their column order cannot drift
// apart. PutStatusPage spells out its own UPDATE and INSERT, so a new column has to be added there
// by hand. The sections go through readSections, which turns an unreadable column into no sections
// instead of failing the row.
constexpr auto kPageKit = kit::table(
    kit::col<&StatusPage::ID>("id"), kit::col<&StatusPage::Slug>("slug"),
    kit::col<&StatusPage::Title>("title"), kit::col<&StatusPage::Description>("description"),
    kit::col<&StatusPage::Owner>("owner"),
    kit::col<&StatusPage::Sections>("components", kit::text_as<readSections>{}),
    kit::col<&StatusPage::Created>("created", kit::unix_seconds{}),
    kit::col<&StatusPage::Updated>("updated", kit::unix_seconds{}),
    kit::col<&StatusPage::Refresh>("refresh"), kit::col<&StatusPage::IncidentDays>("incident_days"),
    kit::col<&StatusPage::WindowDays>("window_days"), kit::col<&StatusPage::BarHours>("bar_hours"));

// The same record without its sections, whose JSON is most of the cost of reading a page.
constexpr auto kPageHeadKit = kit::table(
    kit::col<&StatusPage::ID>("id"), kit::col<&StatusPage::Slug>("slug"),
    kit::col<&StatusPage::Title>("title"), kit::col<&StatusPage::Description>("description"),
    kit::col<&StatusPage::Owner>("owner"),
    kit::col<&StatusPage::Created>("created", kit::unix_seconds{}),
    kit::col<&StatusPage::Updated>("updated", kit::unix_seconds{}),
    kit::col<&StatusPage::Refresh>("refresh"), kit::col<&StatusPage::IncidentDays>("incident_days"),
    kit::col<&StatusPage::WindowDays>("window_days"), kit::col<&StatusPage::BarHours>("bar_hours"));

// Rows of this query must be read with kPageKit.reader(); the head table lacks the components
// column and would not line up.
std::string select_pages() { return "SELECT " + kPageKit.list() + " FROM status_pages"; }

// The kind stays at the end of the message, as in "status page: a title is required: invalid".
Error invalid_status_page(std::string what) {
  return Error::Invalid().wrap("status page: " + what);
}

// Groups of lower-case letters and digits joined by single dashes.
bool slug_ok(std::string_view s) {
  // The empty test comes first because front() and back() need at least one character.
  if (s.empty() || s.size() > kMaxSlug || s.front() == '-' || s.back() == '-') return false;
  char prev = 0;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    // "a-b" passes, while "a--b" stops at its second dash, when prev is already a dash.
    if (c == '-' && prev == '-') return false;
    prev = c;
  }
  return true;
}

// The checks and defaults of a page about to be saved, in the order their messages are
// given; the page comes back normalised.
Result<void> normalise(StatusPage& p) {
  // Lower-casing comes before the check, so "Main" is accepted and saved as "main", the form the
  // lookups also search for.
  p.Slug = base::lower(p.Slug);
  if (!slug_ok(p.Slug)) {
    return base::fail(
        invalid_status_page("the slug is the address — lowercase letters, digits and dashes"));
  }
  p.Title = std::string(base::trim(p.Title));
  if (p.Title.empty()) return base::fail(invalid_status_page("a title is required"));
  // Zero or less asks for the default, so -5 becomes 30 and only values above 60 are left to
  // refuse. The day and hour settings below work the same way with their own limits.
  if (p.Refresh <= 0) p.Refresh = 30;
  if (p.Refresh > 60) return base::fail(invalid_status_page("refresh is 1 to 60 seconds"));
  if (p.IncidentDays <= 0) p.IncidentDays = 90;
  if (p.WindowDays <= 0) p.WindowDays = 14;
  if (p.BarHours <= 0) p.BarHours = 24;
  if (p.BarHours > kMaxBarHours)
    return base::fail(invalid_status_page("the bars reach a year back at most"));
  if (p.IncidentDays > kMaxIncidentDays || p.WindowDays > kMaxWindowDays) {
    return base::fail(
        invalid_status_page("incidents up to ten years back, maintenances up to a year ahead"));
  }
  for (std::size_t si = 0; si < p.Sections.size(); ++si) {
    StatusSection& sec = p.Sections[si];
    sec.Title = std::string(base::trim(sec.Title));
    for (std::size_t li = 0; li < sec.Items.size(); ++li) {
      StatusComponent& line = sec.Items[li];
      // Cleared before the line is checked or turned into JSON, so the name a caller used never
      // reaches the column.
      line.Name.clear();
      const std::string at =
          "section " + std::to_string(si + 1) + ", line " + std::to_string(li + 1);
      if (line.Kind != "group" && line.Kind != "host" && line.Kind != "site") {
        return base::fail(invalid_status_page(at + ": kind " + base::quote(line.Kind) +
                                              " is not group, host or site"));
      }
      // Zero is what Ref holds when nobody has set it, so it marks a line whose thing was never
      // resolved.
      if (line.Ref == 0) return base::fail(invalid_status_page(at + " names nothing"));
    }
  }
  return base::ok();
}

std::string components_column(const std::vector<StatusSection>& sections) {
  nlohmann::ordered_json sj = nlohmann::ordered_json::array();
  for (const auto& s : sections) sj.push_back(to_json(s));
  // By default dump throws on text that is not valid UTF-8. The replace handler writes a
  // replacement character instead, so a bad byte in a label does not break the save.
  return nlohmann::ordered_json{{"sections", std::move(sj)}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Accepts two shapes, a bare array of lines and an object with "sections", and answers anything
// else with an empty list. Parsing runs with exceptions off, so broken text comes back as a
// discarded value, and text nested too deeply is turned away before it is parsed.
std::vector<StatusSection> readSections(std::string_view column) {
  if (base::json_depth(column) > base::kMaxJSONDepth) return {};
  const auto v = nlohmann::json::parse(column, nullptr, false);
  if (v.is_discarded()) return {};
  if (v.is_array()) {
    // A flat list of lines from before pages had sections.
    if (auto lines = componentsFromJSON(v, false)) {
      // An empty array gives no section at all, not one untitled section without lines.
      if (lines->empty()) return {};
      StatusSection only;
      only.Items = std::move(*lines);
      return {std::move(only)};
    }
    return {};
  }
  if (!v.is_object()) return {};
  auto it = v.find("sections");
  // A null under "sections" counts the same as a missing key.
  if (it == v.end() || it->is_null()) return {};
  auto sections = sectionsFromJSON(*it, false);
  return sections ? std::move(*sections) : std::vector<StatusSection>{};
}

Result<std::vector<StatusPage>> StatusPages(Store& s, const Scope& actor) {
  if (auto guard = needGlobal(actor); !guard) return base::fail(guard.error());
  return mapErr("status pages", s.main()
                                    .db()
                                    .query(select_pages() + " WHERE archived = 0 ORDER BY id")
                                    .all(kPageKit.reader()));
}

Result<StatusPage> StatusPageBySlug(Store& s, std::string_view slug) {
  // The error names the slug as the caller typed it, while the query uses the lower-cased form.
  return mapErr("status page " + std::string(slug),
                s.main()
                    .db()
                    .query(select_pages() + " WHERE slug = ? AND archived = 0", base::lower(slug))
                    .one(kPageKit.reader()));
}

Result<StatusPage> StatusPageHeadBySlug(Store& s, std::string_view slug) {
  // Built once, on the first call, and shared by later ones; C++ makes this initialisation
  // thread-safe.
  static const std::string sql =
      "SELECT " + kPageHeadKit.list() + " FROM status_pages WHERE slug = ? AND archived = 0";
  auto page = s.main().db().query(sql, base::lower(slug)).one(kPageHeadKit.reader());
  // Returning early on success skips building the error label, which only a failure needs.
  if (page) return page;
  return mapErr("status page " + std::string(slug), std::move(page));
}

Result<StatusPage> StatusPageByID(Store& s, std::int64_t id) {
  return mapErr("status page " + std::to_string(id),
                s.main()
                    .db()
                    .query(select_pages() + " WHERE id = ? AND archived = 0", id)
                    .one(kPageKit.reader()));
}

Result<StatusPagePut> PutStatusPage(Store& s, const Scope& actor, StatusPage page, base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return base::fail(guard.error());
  if (auto ok = normalise(page); !ok) return base::fail(ok.error());
  const std::string components = components_column(page.Sections);
  // One value serves both created and updated, so a new row starts with the two equal.
  const std::int64_t at = base::to_unix(now);

  return s.main().write([&](Tx& tx) -> Result<StatusPagePut> {
    StatusPagePut out;
    // There is no archived condition here, and archived is set to 0, which is how saving under an
    // archived slug revives the page. Owner and created are left out, so an existing row keeps
    // them.
    auto up = tx.exec(
        "UPDATE status_pages SET title = ?, description = ?, components = ?, updated = ?, "
        "archived = 0, refresh = ?, incident_days = ?, window_days = ?, bar_hours = ? "
        "WHERE slug = ?",
        page.Title, page.Description, components, at, page.Refresh, page.IncidentDays,
        page.WindowDays, page.BarHours, page.Slug);
    if (!up) return failAs("status page", up);
    // SQLite counts matched rows even when the values stay the same, so 0 means that no row has
    // this slug, not that nothing differed.
    if (up->changes == 0) {
      auto ins = tx.exec(
          "INSERT INTO status_pages (slug, title, description, owner, components, created, "
          "updated, refresh, incident_days, window_days, bar_hours) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          page.Slug, page.Title, page.Description, page.Owner, components, at, at, page.Refresh,
          page.IncidentDays, page.WindowDays, page.BarHours);
      if (!ins) return failAs("status page", ins);
      out.created = true;
    }
    // Read back inside the same transaction, so the caller gets the id, owner and creation time
    // the row really holds, with no other write in between.
    auto stored = tx.query(select_pages() + " WHERE slug = ?", page.Slug).one(kPageKit.reader());
    if (!stored) return failAs("status page", stored);
    out.page = std::move(*stored);
    return out;
  });
}

Result<void> DeleteStatusPage(Store& s, const Scope& actor, std::string_view slug, base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return guard;
  const std::string stored = base::lower(slug);
  return s.main().write([&](Tx& tx) -> Result<void> {
    // The archived column takes the time of archiving. The condition on 0 keeps a second delete
    // from overwriting that time and makes it report not found.
    auto up = tx.exec("UPDATE status_pages SET archived = ? WHERE slug = ? AND archived = 0",
                      base::to_unix(now), stored);
    if (!up) return base::fail(up.error());
    if (up->changes == 0) {
      return base::fail(Error::NotFound().wrap("status page " + std::string(slug)));
    }
    return base::ok();
  });
}

}  // namespace kestrane::store
