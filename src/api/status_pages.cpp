// The status page routes: list, put (lines may name their subject instead of giving its id)
// and retire pages; with the readers the publication routes share.
#include "store/status/status_pages.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "api/status_admin.hpp"
#include "api/when.hpp"
#include "base/text.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/status_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// The slug is not a body key, since it comes from the path. The lines of a page may come as
// "sections" or as "components"; body_sections reads only "sections" when both are given.
constexpr Field kPageDecl[] = {
    {"title", Type::string},        {"description", Type::string}, {"sections", Type::array},
    {"components", Type::array},    {"refresh", Type::integer},    {"incident_days", Type::integer},
    {"window_days", Type::integer}, {"bar_hours", Type::integer},
};

// A nested reader's failure as a body failure under the key it came from.
base::Error body_at(std::string_view key, const base::Error& e) {
  const std::string& m = e.message();
  // A message that opens with an index joins the key directly: "[2]: x" under "sections" reads
  // "body: sections[2]: x", while a plain "x" reads "body: sections: x".
  return bad("body: " + std::string(key) + (m.starts_with("[") ? "" : ": ") + m);
}

// The page's sections from the body: "sections" when given, else "components" as one untitled
// section, else none.
base::Result<std::vector<store::StatusSection>> body_sections(const nlohmann::json& body) {
  if (const auto* s = decl::value(body, "sections")) {
    auto sections = store::sectionsFromJSON(*s, true);
    if (!sections) return base::fail(body_at("sections", sections.error()));
    return sections;
  }
  if (const auto* c = decl::value(body, "components")) {
    auto lines = store::componentsFromJSON(*c, true);
    if (!lines) return base::fail(body_at("components", lines.error()));
    store::StatusSection only;
    only.Items = std::move(*lines);
    return std::vector<store::StatusSection>{std::move(only)};
  }
  // Neither key is no error: the page goes to the store with an empty list of sections.
  return std::vector<store::StatusSection>{};
}

}  // namespace

base::Result<base::Time> parseMoment(std::string_view text, base::Time now) {
  // The trimmed, lower-cased copy serves this comparison alone; parseWhen gets the text as it was
  // typed.
  if (base::to_lower(base::trim(text)) == "now") return now;
  return parseWhen(text);
}

base::Result<std::int64_t> subjectID(store::Store& s, const store::Scope& actor,
                                     std::string_view kind, std::string_view name) {
  // Starting from not found lets a kind that matches no branch end in the same refusal as an
  // unknown name.
  base::Result<std::int64_t> id = base::fail(base::Error::NotFound());
  std::string_view what = kind;
  if (kind == "host") {
    auto h = store::HostByName(s, actor, name);
    id = h ? base::Result<std::int64_t>(h->ID) : base::fail(h.error());
  } else if (kind == "site") {
    auto site = store::SiteByDomain(s, actor, name);
    id = site ? base::Result<std::int64_t>(site->ID) : base::fail(site.error());
  } else if (kind == "group") {
    what = "host group";
    auto g = store::HostGroupByName(s, actor, name);
    id = g ? base::Result<std::int64_t>(g->ID) : base::fail(g.error());
  }
  // Only a missing name becomes a bad() message; a failing read keeps its own error, so it is not
  // mistaken for a mistyped name.
  if (!id && id.error().is(base::ErrKind::not_found)) {
    return base::fail(bad(std::string(what) + " " + base::quote(name) + ": not found"));
  }
  return id;
}

void Server::statusPages(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto pages = store::StatusPages(st_, a.Scope);
  if (!pages) return fail(w, pages.error());
  json(w, 200, JSON{{"status_pages", jsonList(*pages)}});
}

// Nothing is written before PutStatusPage, so a body or a name refused on the way leaves the
// stored pages as they were.
void Server::putStatusPage(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // Before any name is looked up: a limited actor must not learn which names exist.
  if (auto guard = store::needGlobal(a.Scope); !guard) return fail(w, guard.error());
  auto body = decode(r, kPageDecl);
  if (!body) return fail(w, body.error());
  store::StatusPage page;
  // Each take has run before all() looks at the results; a failure returns here, so a partly
  // filled page never reaches the store.
  if (auto ok = decl::all({decl::take(*body, "title", page.Title),
                           decl::take(*body, "description", page.Description),
                           decl::take(*body, "refresh", page.Refresh),
                           decl::take(*body, "incident_days", page.IncidentDays),
                           decl::take(*body, "window_days", page.WindowDays),
                           decl::take(*body, "bar_hours", page.BarHours)});
      !ok) {
    return fail(w, ok.error());
  }
  auto sections = body_sections(*body);
  if (!sections) return fail(w, sections.error());
  page.Sections = std::move(*sections);
  for (auto& section : page.Sections) {
    for (auto& line : section.Items) {
      // An id wins over a name: a line with Ref 7 and a name keeps 7 and the name is not looked
      // up. A line with neither goes to the store as it is.
      if (line.Ref != 0 || line.Name.empty()) continue;
      // Lines of other kinds keep their name and a Ref of 0; subjectID would answer not found for
      // them.
      if (line.Kind != "host" && line.Kind != "site" && line.Kind != "group") continue;
      auto id = subjectID(st_, a.Scope, line.Kind, line.Name);
      if (!id) return fail(w, id.error());
      line.Ref = *id;
    }
  }
  page.Slug = std::string(r.path_value("slug"));
  auto put = store::PutStatusPage(st_, a.Scope, page, now());
  if (!put) return fail(w, put.error());
  // The id and slug are taken from the page the store returned, because the page built here was
  // never given an id.
  audit(a, "status_page.put", "status_page", put->page.ID,
        {{"slug", put->page.Slug}, {"created", put->created}});
  json(w, put->created ? 201 : 200, JSON{{"status_page", store::to_json(put->page)}});
}

void Server::deleteStatusPage(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string slug(r.path_value("slug"));
  if (auto done = store::DeleteStatusPage(st_, a.Scope, slug, now()); !done) {
    return fail(w, done.error());
  }
  // The id is recorded as 0 because the page is retired by slug and never loaded here; the slug in
  // the details tells which one it was.
  audit(a, "status_page.delete", "status_page", 0, {{"slug", slug}});
  json(w, 200, JSON{{"ok", true}});
}

}  // namespace kestrane::api
