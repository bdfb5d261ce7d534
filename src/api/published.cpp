// The publication routes: list, read, publish, rewrite and remove published incidents, and
// post, rewrite and remove their updates. Administrators only; a limited actor is turned away
// before any page, name or publication is looked up, so it learns nothing of what exists.
#include "store/status/published.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "api/status_admin.hpp"
#include "base/text.hpp"
#include "store/history/incidents.hpp"
#include "store/json/status_json.hpp"
#include "store/status/status_pages.hpp"

namespace kestrane::api {

using Type = Field::Type;

// The body of POST /published and PUT /published/{id}, every key optional. "incident",
// "status", "text" and "at" concern publishing only; a rewrite ignores them.
struct publishedBody {
  // Optional because an empty slug is a choice of its own: an absent "page" leaves the page as it
  // was, while "" sets it to 0.
  std::optional<std::string> Page;  // a slug; "", "0" or "all" for every page
  std::int64_t Incident = 0;
  // For the plain strings, empty and absent are one case, so a rewrite cannot blank a title or an
  // impact: an empty value keeps what is stored.
  std::string Title;
  std::string Impact;
  // Optional so that an empty list differs from an absent one: overlayPublished clears the
  // affected subjects for "hosts": [] and leaves them alone when none of the four keys is given.
  std::optional<std::vector<std::string>> Hosts, Groups, Sites;
  std::optional<std::vector<store::Affected>> Affected;
  std::optional<bool> ShowNames;
  std::string Opened;
  std::string Status;
  std::string Text;
  std::string At;
};

namespace {

// decode refuses a key that is not listed here and a value of another type, though null passes for
// each type. read_published relies on this when it calls get without a check of its own.
constexpr Field kPublishedDecl[] = {
    {"page", Type::string},   {"incident", Type::integer}, {"title", Type::string},
    {"impact", Type::string}, {"hosts", Type::array},      {"groups", Type::array},
    {"sites", Type::array},   {"affected", Type::array},   {"show_names", Type::boolean},
    {"opened", Type::string}, {"status", Type::string},    {"text", Type::string},
    {"at", Type::string},
};

// Both posting and rewriting an update decode against this list; only posting reads "at".
constexpr Field kPublishedUpdateDecl[] = {
    {"status", Type::string},
    {"text", Type::string},
    {"at", Type::string},
};

// The two reading routes answer 403 with this text; the writing routes take their refusal from
// store::needGlobal instead.
constexpr std::string_view kAdminsOnly = "the published incidents are the admin's";
// A page of publications when the caller names no size.
constexpr int kPublishedPage = 100;

// A list of names under key, when the body carries one (null counts as absent).
base::Result<void> take_names(const nlohmann::json& body, std::string_view key,
                              std::optional<std::vector<std::string>>& out) {
  // Leaving out unset is what tells the caller that the key was absent; a present but empty list
  // sets it to an empty vector.
  if (!decl::value(body, key)) return base::ok();
  std::vector<std::string> names;
  if (auto ok = decl::take(body, key, names); !ok) return ok;
  decl::distinct(names);
  out = std::move(names);
  return base::ok();
}

base::Result<publishedBody> read_published(const http::Request& r) {
  auto body = decode(r, kPublishedDecl);
  if (!body) return base::fail(body.error());
  publishedBody b;
  if (decl::value(*body, "page")) b.Page = (*body)["page"].get<std::string>();
  if (decl::value(*body, "show_names")) b.ShowNames = (*body)["show_names"].get<bool>();
  // Every take in the braces runs before decl::all sees a result, so one failed field does not
  // keep the others from being read. b is dropped on failure.
  if (auto ok =
          decl::all({decl::take(*body, "incident", b.Incident), decl::take(*body, "title", b.Title),
                     decl::take(*body, "impact", b.Impact), decl::take(*body, "opened", b.Opened),
                     decl::take(*body, "status", b.Status), decl::take(*body, "text", b.Text),
                     decl::take(*body, "at", b.At), take_names(*body, "hosts", b.Hosts),
                     take_names(*body, "groups", b.Groups), take_names(*body, "sites", b.Sites)});
      !ok) {
    return base::fail(ok.error());
  }
  if (const auto* a = decl::value(*body, "affected")) {
    auto list = store::affectedFromJSON(*a, true);
    if (!list) {
      const std::string& m = list.error().message();
      // A message that starts with an index is joined without a colon: "[2]: unknown kind" becomes
      // "body: affected[2]: unknown kind", while "not a list" becomes "body: affected: not a
      // list".
      return base::fail(bad("body: affected" + std::string(m.starts_with("[") ? "" : ": ") + m));
    }
    b.Affected = std::move(*list);
  }
  return b;
}

// The instant of "at" or "opened", or the message naming the key.
base::Result<base::Time> moment(std::string_view key, std::string_view text, base::Time now) {
  auto t = parseMoment(text, now);
  if (!t) return base::fail(bad(std::string(key) + ": RFC 3339, or now"));
  return t;
}

}  // namespace

// Lays the fields the body carries over p and leaves the rest. Publishing passes a fresh p and a
// rewrite passes a copy of the stored one. An error can leave p half changed, so callers must hand
// in a local copy and drop it on failure, as both do.
base::Result<void> Server::overlayPublished(const Actor& a, const publishedBody& body,
                                            store::PublishedIncident& p, base::Time now) const {
  if (body.Page) {
    // The slug is trimmed before the comparison, so a value of blanks also means every page.
    const std::string_view slug = base::trim(*body.Page);
    if (slug.empty() || slug == "0" || slug == "all") {
      p.Page = 0;
    } else {
      auto page = store::StatusPageBySlug(st_, slug);
      if (!page) return base::fail(page.error());
      p.Page = page->ID;
    }
  }
  if (!body.Title.empty()) p.Title = body.Title;
  if (!body.Impact.empty()) p.Impact = body.Impact;
  if (body.ShowNames) p.ShowNames = *body.ShowNames;
  // Any one of the four keys replaces the whole list rather than adding to it. With two hosts
  // stored, a body holding only "sites": ["a.example"] leaves that one site; to keep the hosts the
  // caller must send them again.
  if (body.Affected || body.Hosts || body.Groups || body.Sites) {
    std::vector<store::Affected> list = body.Affected.value_or(std::vector<store::Affected>{});
    const std::pair<std::string_view, const std::optional<std::vector<std::string>>*> named[] = {
        {"host", &body.Hosts}, {"group", &body.Groups}, {"site", &body.Sites}};
    for (const auto& [kind, names] : named) {
      if (!*names) continue;
      for (const std::string& name : **names) {
        // Names are resolved to ids within the actor's scope. One name that does not resolve fails
        // the request before p.Affected is touched.
        auto id = subjectID(st_, a.Scope, kind, name);
        if (!id) return base::fail(id.error());
        list.push_back(store::Affected{std::string(kind), *id});
      }
    }
    p.Affected = std::move(list);
  }
  if (!body.Opened.empty()) {
    auto opened = moment("opened", body.Opened, now);
    if (!opened) return base::fail(opened.error());
    p.Opened = *opened;
  }
  return base::ok();
}

// The answer shared by reading, publishing, rewriting and posting an update. "public_url" appears
// only for a publication tied to one page whose lookup succeeds; a failed lookup just leaves the
// key out. Publication 7 on the page "main" gets "/status/main/incidents/7".
JSON Server::describePublished(const store::PublishedIncident& p) const {
  JSON out{{"incident", store::to_json(p)}, {"url", "/history/published/" + std::to_string(p.ID)}};
  if (p.Page != 0) {
    if (auto page = store::StatusPageByID(st_, p.Page)) {
      out["public_url"] = "/status/" + page->Slug + "/incidents/" + std::to_string(p.ID);
    }
  }
  return out;
}

void Server::published(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!a.Scope.IsGlobal()) return error(w, 403, kAdminsOnly);
  // -1 stands for no page asked for, as 0 is already the stored value for every page. The slug in
  // the query goes straight to the lookup, so "0" and "all" have no special meaning here.
  std::int64_t page = -1;
  if (const std::string slug = r.query_value("page"); !slug.empty()) {
    auto p = store::StatusPageBySlug(st_, slug);
    if (!p) return fail(w, p.error());
    page = p->ID;
  }
  auto since = queryTime(r, "since", now());
  if (!since) return fail(w, since.error());
  // A missing limit gives kPublishedPage; one above kMaxHistoryPage is cut to it, and notePage
  // then adds "limit" to the answer so the caller can tell.
  const PageLimit limit = pageLimit(r, kPublishedPage, kMaxHistoryPage);
  auto list = store::PublishedIncidents(st_, page, queryBool(r, "open"), *since, limit.size);
  if (!list) return fail(w, list.error());
  JSON out{{"published", jsonList(*list)}};
  notePage(out, limit);
  json(w, 200, out);
}

void Server::publishedOne(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!a.Scope.IsGlobal()) return error(w, 403, kAdminsOnly);
  // queryID yields 0 for an id that is not all digits or does not fit 64 bits, so such a path ends
  // in the store's own error.
  auto p = store::PublishedIncidentByID(st_, queryID(r));
  if (!p) return fail(w, p.error());
  json(w, 200, describePublished(*p));
}

void Server::publishIncident(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (auto guard = store::needGlobal(a.Scope); !guard) return fail(w, guard.error());
  auto body = read_published(r);
  if (!body) return fail(w, body.error());
  // The clock is read once, so "now" in "opened" or "at" and the time handed to the store are the
  // same instant.
  const base::Time at = now();
  store::PublishedIncident p;
  p.Incident = body->Incident;
  p.CreatedBy = a.Name;
  // An incident of 0 means a publication with no measured incident behind it. Otherwise the
  // incident must be found within the actor's scope, and its opening time is the default.
  if (p.Incident != 0) {
    auto measured = store::IncidentByID(st_, a.Scope, p.Incident);
    if (!measured) return fail(w, measured.error());
    p.Opened = measured->Opened;
  }
  // This must come after the measured opening is copied, so that an "opened" in the body wins over
  // it.
  if (auto ok = overlayPublished(a, *body, p, at); !ok) return fail(w, ok.error());
  store::IncidentUpdate first;
  first.Status = body->Status;
  first.Text = body->Text;
  first.CreatedBy = a.Name;
  if (!body->At.empty()) {
    auto ts = moment("at", body->At, at);
    if (!ts) return fail(w, ts.error());
    first.TS = *ts;
  }
  auto made = store::PublishIncident(st_, a.Scope, p, first, at);
  if (!made) return fail(w, made.error());
  // Audited only once the store has succeeded, and from the stored record rather than from the
  // request.
  audit(a, "published.create", "published", made->ID,
        {{"title", made->Title}, {"incident", made->Incident}, {"page", made->Page}});
  json(w, 201, describePublished(*made));
}

void Server::editPublished(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (auto guard = store::needGlobal(a.Scope); !guard) return fail(w, guard.error());
  // The publication is looked up before the body is read, so an unknown id is answered as such
  // even when the body is malformed.
  auto stored = store::PublishedIncidentByID(st_, queryID(r));
  if (!stored) return fail(w, stored.error());
  auto body = read_published(r);
  if (!body) return fail(w, body.error());
  const base::Time at = now();
  // Starting from the stored record is what keeps each field the body does not mention.
  store::PublishedIncident p = *stored;
  if (auto ok = overlayPublished(a, *body, p, at); !ok) return fail(w, ok.error());
  auto edited = store::EditPublishedIncident(st_, a.Scope, p, at);
  if (!edited) return fail(w, edited.error());
  audit(a, "published.edit", "published", edited->ID, {{"title", edited->Title}});
  json(w, 200, describePublished(*edited));
}

void Server::deletePublished(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (auto guard = store::needGlobal(a.Scope); !guard) return fail(w, guard.error());
  const std::int64_t id = queryID(r);
  if (auto done = store::DeletePublishedIncident(st_, a.Scope, id); !done) {
    return fail(w, done.error());
  }
  audit(a, "published.delete", "published", id, nullptr);
  json(w, 200, JSON{{"ok", true}});
}

void Server::addIncidentUpdate(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (auto guard = store::needGlobal(a.Scope); !guard) return fail(w, guard.error());
  auto body = decode(r, kPublishedUpdateDecl);
  if (!body) return fail(w, body.error());
  const base::Time at = now();
  store::IncidentUpdate u;
  // This is the publication's id from the path, not the id of a measured incident.
  u.Incident = queryID(r);
  u.CreatedBy = a.Name;
  std::string when;
  if (auto ok = decl::all({decl::take(*body, "status", u.Status), decl::take(*body, "text", u.Text),
                           decl::take(*body, "at", when)});
      !ok) {
    return fail(w, ok.error());
  }
  if (!when.empty()) {
    auto ts = moment("at", when, at);
    if (!ts) return fail(w, ts.error());
    u.TS = *ts;
  }
  auto p = store::AddIncidentUpdate(st_, a.Scope, u, at);
  if (!p) return fail(w, p.error());
  audit(a, "published.update", "published", u.Incident, {{"status", u.Status}});
  // The answer describes the whole publication as the store returned it, not just the new update.
  json(w, 201, describePublished(*p));
}

void Server::editIncidentUpdate(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (auto guard = store::needGlobal(a.Scope); !guard) return fail(w, guard.error());
  auto body = decode(r, kPublishedUpdateDecl);
  if (!body) return fail(w, body.error());
  std::string status, text;
  if (auto ok = decl::all({decl::take(*body, "status", status), decl::take(*body, "text", text)});
      !ok) {
    return fail(w, ok.error());
  }
  const std::int64_t uid = pathInt64(r, "uid");
  auto p = store::PublishedIncidentByID(st_, queryID(r));
  if (!p) return fail(w, p.error());
  std::optional<store::IncidentUpdate> u;
  // The update is sought only among those of the publication in the path, so a uid that belongs to
  // another publication is answered as not found.
  for (const auto& cand : p->Updates) {
    if (cand.ID == uid) u = cand;
  }
  if (!u) return fail(w, base::Error::NotFound().wrap("update " + std::to_string(uid)));
  // Empty or absent fields keep the stored wording; the rest of the update goes back to the store
  // as it was read.
  if (!status.empty()) u->Status = status;
  if (!text.empty()) u->Text = text;
  if (auto done = store::EditIncidentUpdate(st_, a.Scope, *u, now()); !done) {
    return fail(w, done.error());
  }
  audit(a, "published.update.edit", "published", p->ID, {{"update", uid}});
  json(w, 200, JSON{{"ok", true}});
}

void Server::deleteIncidentUpdate(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (auto guard = store::needGlobal(a.Scope); !guard) return fail(w, guard.error());
  const std::int64_t id = queryID(r);
  const std::int64_t uid = pathInt64(r, "uid");
  // Both ids go to the store without a lookup here, so a wrong pair is the store's to refuse.
  if (auto done = store::DeleteIncidentUpdate(st_, a.Scope, id, uid, now()); !done) {
    return fail(w, done.error());
  }
  audit(a, "published.update.delete", "published", id, {{"update", uid}});
  json(w, 200, JSON{{"ok", true}});
}

}  // namespace kestrane::api
