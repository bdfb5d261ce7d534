// Publications as strangers read them: one publication's page and JSON, and a status page's
// feed, all without sign-in. Every read uses the global scope; every refusal is the same
// plain 404, so a visitor cannot tell a missing page from a publication of another page.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/zone.hpp"
#include "store/json/status_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Answers visitors with one publication, as a page or as JSON, and with a status page's feed.
// Stored rows are first checked by shownOn, then publicIncident turns them into a single view
// type, from which publishedJSON builds the feed's objects and statusIncidentData the template's
// data. pagePublished hands out the same views, split into open and resolved. The response writers
// set their headers before sending the status, and the body comes last.
constexpr std::string_view kPublicNotFound = "404 page not found";
// Limits the listing before shownOn filters it, so fewer may be shown. It also bounds the extra
// read made for each listed row.
constexpr std::int64_t kFeedMax = 100;

// A JSON list of objects in the compact writer's form.
std::string object_list(const std::vector<base::JsonObject>& items) {
  std::string out = "[";
  for (const base::JsonObject& o : items) {
    // The opening bracket is one character, so a longer text means an object is already there; no
    // items give "[]".
    if (out.size() > 1) out += ",";
    out += o.text();
  }
  return out + "]";
}

void public_not_found(http::ResponseWriter& w) { http::error(w, kPublicNotFound, 404); }

// A time for the templates: RFC 3339, "" for the zero time.
std::string view_time(base::Time t) { return base::is_zero(t) ? "" : base::rfc3339(t, true); }

// The publication id of a path segment: decimal digits only, else 0 (which names none).
std::int64_t publication_id(std::string_view seg) {
  std::int64_t id = 0;
  // Eighteen digits stay below the 64-bit limit, so the sum below cannot overflow. Leading zeros
  // are accepted: "007" gives 7.
  if (seg.empty() || seg.size() > 18) return 0;
  for (const char c : seg) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

}  // namespace

// A publication tied to no page (Page 0) shows on the pages whose Owner is 0; one tied to a page
// shows only there.
bool shownOn(const store::PublishedIncident& p, const store::StatusPage& page) {
  return p.Page == page.ID || (p.Page == 0 && page.Owner == 0);
}

statusUpdate publicUpdate(const store::IncidentUpdate& u) {
  statusUpdate v;
  v.TS = u.TS;
  v.Status = u.Status;
  v.StatusWord = incidentStatusWord(u.Status);
  // Any status other than "resolved" is styled as a warning, including one this code does not
  // know.
  v.Class = u.Status == "resolved" ? "ok" : "warn";
  v.Text = u.Text;
  v.HTML = paragraphs(u.Text);
  return v;
}

base::JsonObject publishedJSON(const statusPublicIncident& v) {
  base::JsonObject o;
  o.num("id", v.ID)
      .str("title", v.Title)
      .str("impact", v.Impact)
      .str("status", v.Status)
      .raw("affected", base::json_strings(v.Affected))
      .str("opened", base::json_time(v.Opened))
      .str("updated", base::json_time(v.Updated))
      .str("url", v.URL);
  std::vector<base::JsonObject> updates;
  updates.reserve(v.Updates.size());
  for (const statusUpdate& u : v.Updates) {
    base::JsonObject one;
    // Sends the stored status, not its display word, so readers of the feed do not depend on the
    // wording.
    one.str("at", base::json_time(u.TS)).str("status", u.Status).str("text", u.Text);
    updates.push_back(std::move(one));
  }
  o.raw("updates", object_list(updates));
  // The key is present only once the incident is closed; its absence goes with an open one.
  if (!v.Open) o.str("resolved", base::json_time(v.Resolved));
  return o;
}

json statusIncidentData(const statusPublicIncident& v) {
  json updates = json::array();
  for (const statusUpdate& u : v.Updates) {
    updates.push_back(json{{"TS", view_time(u.TS)},
                           {"Status", u.Status},
                           {"StatusWord", u.StatusWord},
                           {"Class", u.Class},
                           {"Text", u.Text}});
  }
  // These key names are what the template looks up, so renaming one means changing the template as
  // well.
  json j{{"ID", v.ID},
         {"Title", v.Title},
         {"Impact", v.Impact},
         {"ImpactWord", v.ImpactWord},
         {"Status", v.Status},
         {"StatusWord", v.StatusWord},
         {"Class", v.Class},
         {"Affected", v.Affected},
         {"Opened", view_time(v.Opened)},
         {"Resolved", view_time(v.Resolved)},
         {"Updated", view_time(v.Updated)},
         {"Open", v.Open},
         {"URL", v.URL},
         // How long it lasted, in nanoseconds for "dur"; 0 while open.
         {"Lasted", v.Open ? 0 : (v.Resolved - v.Opened).count()}};
  // Copies the first update, so it must run before the list is moved away below. Without updates
  // the key is left out.
  if (!updates.empty()) j["Last"] = updates.front();
  j["Updates"] = std::move(updates);
  return j;
}

// Labels come from the caller so that a listing works them out once for all its rows.
statusPublicIncident UI::publicIncident(const store::StatusPage& page,
                                        const store::PublishedIncident& p,
                                        const pageLabelMap& labels) {
  statusPublicIncident v;
  v.ID = p.ID;
  v.Title = p.Title;
  v.Impact = p.Impact;
  v.ImpactWord = impactWord(p.Impact);
  v.Status = p.Status;
  v.StatusWord = incidentStatusWord(p.Status);
  v.Class = impactClass(p.Impact);
  v.Affected = affectedWords(p, labels);
  v.Opened = p.Opened;
  v.Resolved = p.Resolved;
  v.Updated = p.Updated;
  // Openness follows from the missing resolve time, not from the status text, so the two may
  // differ.
  v.Open = base::is_zero(p.Resolved);
  v.URL = "/status/" + page.Slug + "/incidents/" + std::to_string(p.ID);
  v.Updates.reserve(p.Updates.size());
  for (const store::IncidentUpdate& u : p.Updates) v.Updates.push_back(publicUpdate(u));
  return v;
}

namespace {

// The page's publications of a listing, visible ones only, each read again with its updates
// (the listed row, without updates, when that read fails).
template <class Fn>
void each_shown(store::Store& st, const store::StatusPage& page, bool openOnly, base::Time since,
                Fn&& fn) {
  auto list = store::PublishedIncidents(st, page.ID, openOnly, since, kFeedMax);
  // On a failed listing the callback never runs, and the feed then answers with an empty list.
  if (!list) return;
  for (const store::PublishedIncident& listed : *list) {
    if (!shownOn(listed, page)) continue;
    auto full = store::PublishedIncidentByID(st, listed.ID);
    // The row passed on lives only for this turn of the loop, so a callback must build its own
    // view and keep no reference.
    fn(full ? *full : listed);
  }
}

}  // namespace

// The open ones come first in the pair, the resolved second, each in the order of the listing.
std::pair<std::vector<statusPublicIncident>, std::vector<statusPublicIncident>> UI::pagePublished(
    const store::StatusPage& page, base::Time since) {
  const pageLabelMap labels = pageLabels(page);
  std::vector<statusPublicIncident> open, resolved;
  each_shown(st_, page, false, since, [&](const store::PublishedIncident& p) {
    statusPublicIncident v = publicIncident(page, p, labels);
    (v.Open ? open : resolved).push_back(std::move(v));
  });
  return {std::move(open), std::move(resolved)};
}

void UI::publicJSON(http::ResponseWriter& w, const store::StatusPage& page,
                    const base::JsonObject& value) {
  auto& h = w.headers();
  h.set("Content-Type", "application/json; charset=utf-8");
  // The answer does not depend on who asks, so shared caches may keep it for the page's refresh
  // interval, in seconds.
  h.set("Cache-Control", "public, max-age=" + std::to_string(page.Refresh));
  // Lets scripts on any site read the answer from a browser.
  h.set("Access-Control-Allow-Origin", "*");
  w.write_header(200);
  w.write(value.text() + "\n");
}

namespace {

// The status and headers of a status page answer, before its body.
void status_page_head(http::ResponseWriter& w, base::Duration ttl, bool priv) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  auto& h = w.headers();
  h.set("Content-Type", "text/html; charset=utf-8");
  // A negative lifetime is sent as 0. With "private" only the visitor's own browser may keep the
  // page.
  h.set("Cache-Control", std::string(priv ? "private" : "public") +
                             ", max-age=" + std::to_string(secs < 0 ? 0 : secs));
  h.set("X-Frame-Options", "SAMEORIGIN");
  h.set("Referrer-Policy", "same-origin");
  securePage(h);
  w.write_header(200);
}

}  // namespace

void UI::writeStatus(http::ResponseWriter& w, std::string_view body, base::Duration ttl,
                     bool priv) {
  status_page_head(w, ttl, priv);
  w.write(body);
}

// Shares its head with the overload above, so both kinds of body go out under the same headers.
void UI::writeStatus(http::ResponseWriter& w, const sharedBytes& body, base::Duration ttl,
                     bool priv) {
  status_page_head(w, ttl, priv);
  w.write_shared(body.shared());
}

void UI::statusIncident(http::ResponseWriter& w, http::Request& r) {
  auto sp = store::StatusPageBySlug(st_, r.path_value("slug"));
  if (!sp) return public_not_found(w);
  std::string_view seg = r.path_value("id");
  const bool as_json = seg.ends_with(".json");
  // Removes the five characters of ".json", so "12.json" and "12" name the same publication.
  if (as_json) seg.remove_suffix(5);
  const std::int64_t id = publication_id(seg);
  if (id == 0) return public_not_found(w);
  auto pub = store::PublishedIncidentByID(st_, id);
  if (!pub || !shownOn(*pub, *sp)) return public_not_found(w);
  const statusPublicIncident view = publicIncident(*sp, *pub, pageLabels(*sp));
  // Leaves before any template work; the JSON form needs only the view.
  if (as_json) return publicJSON(w, *sp, publishedJSON(view));

  const base::Time t = now();
  ui::page p;
  p.Title = view.Title + " — " + sp->Title;
  p.Nav = "status";
  // Also makes renderInto skip the selfTrouble notice, which is filled in only for pages that are
  // not public.
  p.Public = true;
  p.Refresh = sp->Refresh;
  p.Data = json{{"page", json(store::to_json(*sp))},
                {"incident", statusIncidentData(view)},
                {"now", base::rfc3339(t)}};
  // Rendering into a string first means nothing has been sent if it fails, so a 500 can still be
  // answered.
  std::string body;
  platform::tmpl::StringSink sink(body);
  if (!renderInto(sink, r, "status_incident", std::move(p))) {
    return http::error(w, "cannot render", 500);
  }
  // renderInto fills in the account of a signed-in visitor, so such a page must not be kept by a
  // shared cache.
  const bool signed_in = sessions_.Get(r, t).has_value();
  writeStatus(w, body, std::chrono::seconds(sp->Refresh), signed_in);
}

void UI::statusIncidentsJSON(http::ResponseWriter& w, http::Request& r) {
  auto sp = store::StatusPageBySlug(st_, r.path_value("slug"));
  if (!sp) return public_not_found(w);
  const base::Time t = now();
  std::int64_t days = queryInt64(r, "days");
  // Asking for 90 days on a page that keeps 30 gives 30. On a page that keeps 0, any request lists
  // only the open ones.
  if (days > sp->IncidentDays) days = sp->IncidentDays;
  const bool open_only = days <= 0;
  // The query rule for this route caps days at 3660, so the narrowing to int loses nothing. The
  // open-only listing has no start time.
  const base::Time since = open_only ? base::Time{} : daysBefore(t, static_cast<int>(days));
  const pageLabelMap labels = pageLabels(*sp);
  std::vector<base::JsonObject> items;
  each_shown(st_, *sp, open_only, since, [&](const store::PublishedIncident& p) {
    items.push_back(publishedJSON(publicIncident(*sp, p, labels)));
  });
  base::JsonObject out;
  out.str("page", sp->Slug)
      .str("title", sp->Title)
      .str("as_of", base::rfc3339(t))
      .raw("incidents", object_list(items));
  publicJSON(w, *sp, out);
}

}  // namespace kestrane::ui
