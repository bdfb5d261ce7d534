/*
 * Publishes incidents for status pages and keeps the timeline of updates under each one, both in
 * the history file. Writers first check the actor's right to write, then validate, then change the
 * rows in one history write; those that return an incident read it back afterwards. After
 * publication, status and resolution follow the newest update: adding, editing or deleting an
 * update ends in settleStatus within the same write. Editing the incident itself therefore leaves
 * those two fields alone.
 */
#include "store/status/published.hpp"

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

// Stands in for a limit of zero or less.
constexpr std::int64_t kPublishedLimit = 100;

// Text that is too deep, malformed or of the wrong shape yields an empty list, so one bad column
// does not fail the whole row. The depth is measured on the raw text, before any tree is built
// from it.
std::vector<Affected> affected_column(std::string_view text) {
  if (base::json_depth(text) > base::kMaxJSONDepth) return {};
  // With exceptions off, a syntax error comes back as a discarded value instead of a throw.
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || v.is_null()) return {};
  auto list = affectedFromJSON(v, false);
  return list ? std::move(*list) : std::vector<Affected>{};
}

// Serves both the SELECT list and the row reader. The INSERT and UPDATE statements below spell out
// their own columns, so a new column must be added there too. Updates is not a column; withUpdates
// fills it.
constexpr auto kPublishedKit = kit::table(
    kit::col<&PublishedIncident::ID>("id"), kit::col<&PublishedIncident::Page>("page"),
    kit::col<&PublishedIncident::Incident>("incident"),
    kit::col<&PublishedIncident::Title>("title"), kit::col<&PublishedIncident::Impact>("impact"),
    kit::col<&PublishedIncident::Status>("status"),
    kit::col<&PublishedIncident::Affected>("affected", kit::text_as<affected_column>{}),
    kit::col<&PublishedIncident::ShowNames>("show_names", kit::exactly_one{}),
    kit::col<&PublishedIncident::Opened>("opened", kit::unix_seconds{}),
    kit::col<&PublishedIncident::Resolved>("resolved", kit::unix_seconds{}),
    kit::col<&PublishedIncident::Updated>("updated", kit::unix_seconds{}),
    kit::col<&PublishedIncident::CreatedBy>("created_by"));

// Here `incident` holds the id of the published_incidents row, not the incident that row may refer
// to in its own `incident` column.
constexpr auto kUpdateKit =
    kit::table(kit::col<&IncidentUpdate::ID>("id"), kit::col<&IncidentUpdate::Incident>("incident"),
               kit::col<&IncidentUpdate::TS>("ts", kit::unix_seconds{}),
               kit::col<&IncidentUpdate::Status>("status"), kit::col<&IncidentUpdate::Text>("text"),
               kit::col<&IncidentUpdate::CreatedBy>("created_by"));

std::string select_published() {
  return "SELECT " + kPublishedKit.list() + " FROM published_incidents";
}

std::string published_name(std::int64_t id) { return "published incident " + std::to_string(id); }

template <std::size_t N>
bool one_of(std::string_view v, const std::string_view (&choices)[N]) {
  for (auto c : choices) {
    if (v == c) return true;
  }
  return false;
}

template <std::size_t N>
std::string joined(const std::string_view (&choices)[N]) {
  std::string out;
  for (auto c : choices) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

Error invalid(std::string msg) { return Error::Invalid().wrap(msg); }

Error status_refused(std::string_view subject) {
  return invalid(std::string(subject) + ": status is one of " + joined(kPublishedStatuses));
}

// Invalid UTF-8 is replaced on output; the default handler would throw. An empty list is stored as
// [].
std::string affected_text(const std::vector<Affected>& list) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& a : list) j.push_back(to_json(a));
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Validation shared by publishing and editing; normalises p in place.
Result<void> checkPublished(Store& s, PublishedIncident& p, base::Time now) {
  // Trimmed before the test, so a title of nothing but blanks is refused.
  p.Title = std::string(base::trim(p.Title));
  if (p.Title.empty()) {
    return base::fail(
        invalid("published incident: a title is required — it is what the visitor reads"));
  }
  if (p.Impact.empty()) p.Impact = "outage";
  if (!one_of(p.Impact, kPublishedImpacts)) {
    return base::fail(invalid("published incident: impact is one of " + joined(kPublishedImpacts)));
  }
  for (const Affected& a : p.Affected) {
    if (a.Kind != "group" && a.Kind != "host" && a.Kind != "site") {
      return base::fail(invalid("published incident: affected kind " + base::quote(a.Kind) +
                                " is not group, host or site"));
    }
    if (a.Ref == 0) {
      return base::fail(invalid("published incident: an affected " + a.Kind + " names nothing"));
    }
  }
  // Page 0 names no single page and skips the lookup; PublishedIncidents returns such incidents
  // for any page asked for. An archived page counts as not found.
  if (p.Page != 0) {
    auto live =
        s.main()
            .db()
            .query("SELECT count(*) FROM status_pages WHERE id = ? AND archived = 0", p.Page)
            .one<std::int64_t>();
    if (!live || *live == 0) {
      return base::fail(Error::NotFound().wrap("status page " + std::to_string(p.Page)));
    }
  }
  // Filled in before the comparison below, which needs the real opening time. Resolving at the
  // very moment of opening is allowed.
  if (base::is_zero(p.Opened)) p.Opened = now;
  if (!base::is_zero(p.Resolved) && p.Resolved < p.Opened) {
    return base::fail(invalid("published incident: resolved before it opened"));
  }
  return base::ok();
}

// Takes status and resolution from the newest update (time, then id); inside the caller's
// write.
Result<void> settleStatus(Tx& tx, std::int64_t publication, base::Time now) {
  struct Newest {
    std::string status;
    std::int64_t ts = 0;
  };
  // An update dated earlier than the newest one does not change the status: with "resolved" at
  // 200, adding one at 150 leaves the incident resolved at 200. Among equal times the higher id
  // wins.
  auto newest = tx.query(
                      "SELECT status, ts FROM published_updates WHERE incident = ? "
                      "ORDER BY ts DESC, id DESC LIMIT 1",
                      publication)
                    .one([](const Row& r) {
                      return Newest{r.text(0), r.int64(1)};
                    });
  // A publication with no updates fails here, so callers must leave at least one in place.
  if (!newest) return base::fail(newest.error());
  // Any other status writes 0, which is how a later update reopens a resolved incident.
  const std::int64_t resolved = newest->status == "resolved" ? newest->ts : 0;
  auto up = tx.exec(
      "UPDATE published_incidents SET status = ?, resolved = ?, updated = ? "
      "WHERE id = ?",
      newest->status, resolved, base::to_unix(now), publication);
  if (!up) return base::fail(up.error());
  return base::ok();
}

// The timeline, newest first.
Result<void> withUpdates(Store& s, PublishedIncident& p) {
  auto updates = mapErr("updates", s.history()
                                       .db()
                                       .query("SELECT " + kUpdateKit.list() +
                                                  " FROM published_updates WHERE incident = ? "
                                                  "ORDER BY ts DESC, id DESC",
                                              p.ID)
                                       .all(kUpdateKit.reader()));
  if (!updates) return base::fail(updates.error());
  p.Updates = std::move(*updates);
  return base::ok();
}

// A write of the history file whose failures come back under the subject; the messages
// the body builds itself (not found, refusals) are wrapped the same way.
template <class F>
auto history_write(Store& s, std::string_view subject, F&& body) {
  // Both returns must have the same type for the deduced `auto`, so the failure is converted to R
  // explicitly.
  auto r = s.history().write(std::forward<F>(body));
  using R = decltype(r);
  if (!r) return R(base::fail(mapErr(subject, r.error())));
  return r;
}

}  // namespace

// The incident comes with its timeline; if the updates cannot be read, the whole call fails.
Result<PublishedIncident> PublishedIncidentByID(Store& s, std::int64_t id) {
  auto p = mapErr(
      published_name(id),
      s.history().db().query(select_published() + " WHERE id = ?", id).one(kPublishedKit.reader()));
  if (!p) return p;
  if (auto u = withUpdates(s, *p); !u) return base::fail(u.error());
  return p;
}

// Looks up the publication of an incident without its timeline. A read failure is logged and then
// looks like "not published" to the caller.
std::optional<PublishedIncident> PublishedOf(Store& s, std::int64_t incident) {
  // Publications tied to no incident store 0, so searching for 0 would return one of those.
  if (incident == 0) return std::nullopt;
  auto p = s.history()
               .db()
               .query(select_published() + " WHERE incident = ? ORDER BY id LIMIT 1", incident)
               .one(kPublishedKit.reader());
  if (!p) {
    if (!p.error().is(base::ErrKind::no_rows)) logDropped(s, "published of incident", p.error());
    return std::nullopt;
  }
  return std::move(*p);
}

// Lists incidents without their updates. Each filter adds its argument together with its
// placeholder, since the two are matched by position.
Result<std::vector<PublishedIncident>> PublishedIncidents(Store& s, std::int64_t page,
                                                          bool openOnly, base::Time since,
                                                          std::int64_t limit) {
  // The clause that is true for all rows lets each filter begin with AND.
  std::string q = select_published() + " WHERE 1 = 1";
  sql::Args args;
  // A negative page means no page filter, while 0 selects only the incidents tied to no page.
  if (page >= 0) {
    q += " AND page IN (0, ?)";
    args.emplace_back(page);
  }
  // openOnly wins over `since`, which is then ignored.
  if (openOnly) {
    q += " AND resolved = 0";
  } else if (!base::is_zero(since)) {
    // Open incidents stay in however old they are; `since` limits only the resolved ones, by the
    // time they were resolved.
    q += " AND (resolved = 0 OR resolved >= ?)";
    args.emplace_back(base::to_unix(since));
  }
  // Open incidents sort first, so the limit cuts resolved ones before them.
  q += " ORDER BY CASE WHEN resolved = 0 THEN 0 ELSE 1 END, opened DESC, id DESC LIMIT ?";
  args.emplace_back(limit <= 0 ? kPublishedLimit : limit);
  return mapErr("published incidents", s.history().db().query(q, args).all(kPublishedKit.reader()));
}

// Creates the incident and its first update together. The incident's status is taken from that
// update, whatever p.Status held.
Result<PublishedIncident> PublishIncident(Store& s, const Scope& actor, PublishedIncident p,
                                          IncidentUpdate first, base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return base::fail(guard.error());
  if (first.Status.empty()) first.Status = "investigating";
  if (!one_of(first.Status, kPublishedStatuses)) {
    return base::fail(status_refused("published incident"));
  }
  p.Status = first.Status;
  if (base::is_zero(first.TS)) first.TS = now;
  // An incident published as already over takes the update's time as its resolution unless one is
  // given. For any other status a given resolution is cleared, so an open incident is stored with
  // 0.
  if (p.Status == "resolved") {
    if (base::is_zero(p.Resolved)) p.Resolved = first.TS;
  } else {
    p.Resolved = base::Time{};
  }
  // Runs after the resolution is settled, because it compares that with the opening time.
  if (auto ok = checkPublished(s, p, now); !ok) return base::fail(ok.error());

  // The count runs inside the write, so two publications of one incident cannot both pass it;
  // its refusal keeps its own words.
  std::optional<Error> taken;
  auto id = history_write(s, "published incident", [&](Tx& tx) -> Result<std::int64_t> {
    // An incident id of 0 means the publication stands alone, and there may be many of those.
    if (p.Incident != 0) {
      auto n = tx.query("SELECT count(*) FROM published_incidents WHERE incident = ?", p.Incident)
                   .one<std::int64_t>();
      if (!n) return base::fail(n.error());
      if (*n > 0) {
        taken = Error::Conflict().wrap("incident " + std::to_string(p.Incident) +
                                       " is already published");
        return base::fail(*taken);
      }
    }
    auto ins = tx.exec(
        "INSERT INTO published_incidents (page, incident, title, impact, status, affected, "
        "show_names, opened, resolved, updated, created_by) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p.Page, p.Incident, p.Title, p.Impact, p.Status, affected_text(p.Affected),
        p.ShowNames ? 1 : 0, base::to_unix(p.Opened), base::to_unix(p.Resolved),
        base::to_unix(first.TS), p.CreatedBy);
    if (!ins) return base::fail(ins.error());
    // Belongs to the same write as the insert above, since settleStatus relies on each publication
    // having an update. last_id is the new publication's id.
    auto upd = tx.exec(
        "INSERT INTO published_updates (incident, ts, status, text, created_by) "
        "VALUES (?, ?, ?, ?, ?)",
        ins->last_id, base::to_unix(first.TS), first.Status, std::string(base::trim(first.Text)),
        first.CreatedBy);
    if (!upd) return base::fail(upd.error());
    return ins->last_id;
  });
  // `taken` is set only when the incident was already published; other failures carry the error
  // mapped by history_write.
  if (!id) return base::fail(taken ? *taken : id.error());
  // Read back so that the caller sees the defaults and trimmed text as stored, along with the
  // timeline.
  return PublishedIncidentByID(s, *id);
}

// Changes the page, title, impact, affected list, name display and opening time, and leaves the
// timeline untouched.
Result<PublishedIncident> EditPublishedIncident(Store& s, const Scope& actor, PublishedIncident p,
                                                base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return base::fail(guard.error());
  auto stored = PublishedIncidentByID(s, p.ID);
  if (!stored) return base::fail(stored.error());
  // The caller's values for these four are discarded. The stored resolution must be in place
  // before the check, which then refuses an opening time moved past it: resolved at 200, an
  // opening at 250 fails.
  p.Status = stored->Status;
  p.Resolved = stored->Resolved;
  p.Incident = stored->Incident;
  p.CreatedBy = stored->CreatedBy;
  if (auto ok = checkPublished(s, p, now); !ok) return base::fail(ok.error());
  auto w = history_write(s, "published incident", [&](Tx& tx) -> Result<void> {
    auto up = tx.exec(
        "UPDATE published_incidents SET page = ?, title = ?, impact = ?, affected = ?, "
        "show_names = ?, opened = ?, updated = ? WHERE id = ?",
        p.Page, p.Title, p.Impact, affected_text(p.Affected), p.ShowNames ? 1 : 0,
        base::to_unix(p.Opened), base::to_unix(now), p.ID);
    if (!up) return base::fail(up.error());
    // The row existed when it was read above, but may have been deleted before this write began.
    if (up->changes == 0) return base::fail(Error::NotFound().wrap(published_name(p.ID)));
    return base::ok();
  });
  if (!w) return base::fail(w.error());
  return PublishedIncidentByID(s, p.ID);
}

// Appends an update, which may be dated in the past, and returns the incident with its status
// settled again.
Result<PublishedIncident> AddIncidentUpdate(Store& s, const Scope& actor, IncidentUpdate u,
                                            base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return base::fail(guard.error());
  // No default status is filled in here, unlike for the first update of a publication.
  if (!one_of(u.Status, kPublishedStatuses)) return base::fail(status_refused("update"));
  if (base::is_zero(u.TS)) u.TS = now;
  auto pub = PublishedIncidentByID(s, u.Incident);
  if (!pub) return base::fail(pub.error());
  // An update at exactly the opening time is accepted.
  if (u.TS < pub->Opened) return base::fail(invalid("update: before the incident opened"));
  auto w = history_write(s, "update", [&](Tx& tx) -> Result<void> {
    auto ins = tx.exec(
        "INSERT INTO published_updates (incident, ts, status, text, created_by) "
        "VALUES (?, ?, ?, ?, ?)",
        u.Incident, base::to_unix(u.TS), u.Status, std::string(base::trim(u.Text)), u.CreatedBy);
    if (!ins) return base::fail(ins.error());
    // Runs after the insert and on the same transaction, so the new row takes part in choosing the
    // newest.
    return settleStatus(tx, u.Incident, now);
  });
  if (!w) return base::fail(w.error());
  return PublishedIncidentByID(s, u.Incident);
}

// Changes an update's status and text; its time stays as it was, so its place in the timeline does
// too.
Result<void> EditIncidentUpdate(Store& s, const Scope& actor, IncidentUpdate u, base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return guard;
  if (!one_of(u.Status, kPublishedStatuses)) return base::fail(status_refused("update"));
  return history_write(s, "update", [&](Tx& tx) -> Result<void> {
    // Matching the incident as well keeps an update of another publication from being changed
    // while the status of this one is settled.
    auto up =
        tx.exec("UPDATE published_updates SET status = ?, text = ? WHERE id = ? AND incident = ?",
                u.Status, std::string(base::trim(u.Text)), u.ID, u.Incident);
    if (!up) return base::fail(up.error());
    // SQLite counts matched rows even when the values stay the same, so 0 means there is no such
    // update here.
    if (up->changes == 0) {
      return base::fail(Error::NotFound().wrap("update " + std::to_string(u.ID)));
    }
    return settleStatus(tx, u.Incident, now);
  });
}

// Removes one update, but not the last one left.
Result<void> DeleteIncidentUpdate(Store& s, const Scope& actor, std::int64_t publication,
                                  std::int64_t update, base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return guard;
  return history_write(s, "update", [&](Tx& tx) -> Result<void> {
    // Counted inside the write, so two deletions cannot both see two updates and together remove
    // them all.
    auto n = tx.query("SELECT count(*) FROM published_updates WHERE incident = ?", publication)
                 .one<std::int64_t>();
    if (!n) return base::fail(n.error());
    if (*n < 2) {
      return base::fail(
          invalid("the first update is the incident's beginning — remove the incident instead"));
    }
    auto del =
        tx.exec("DELETE FROM published_updates WHERE id = ? AND incident = ?", update, publication);
    if (!del) return base::fail(del.error());
    if (del->changes == 0) {
      return base::fail(Error::NotFound().wrap("update " + std::to_string(update)));
    }
    // Removing the newest update brings back the one before it: with "investigating" at 100 and
    // "resolved" at 200, deleting the second reopens the incident.
    return settleStatus(tx, publication, now);
  });
}

// Removes the updates along with the incident, so no rows are left pointing at a deleted id.
// Finding no updates is no error; only the second delete decides whether the incident existed.
Result<void> DeletePublishedIncident(Store& s, const Scope& actor, std::int64_t id) {
  if (auto guard = needGlobalWrite(actor); !guard) return guard;
  return history_write(s, "published incident", [&](Tx& tx) -> Result<void> {
    auto upd = tx.exec("DELETE FROM published_updates WHERE incident = ?", id);
    if (!upd) return base::fail(upd.error());
    auto del = tx.exec("DELETE FROM published_incidents WHERE id = ?", id);
    if (!del) return base::fail(del.error());
    if (del->changes == 0) return base::fail(Error::NotFound().wrap(published_name(id)));
    return base::ok();
  });
}

}  // namespace kestrane::store
