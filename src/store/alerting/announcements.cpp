/*
 * Picks who gets an operator's mail, stores it as a run with one row per recipient, and follows
 * that run to its end. AnnounceRecipients reads customers and sites, and its list is meant for
 * CreateAnnouncement. From then on the history tables alone carry the state: a mail row with
 * sent_ts 0 is pending, a run with finished 0 is open. NextAnnouncementMail answers the same mail
 * again until MarkAnnouncementMail records an outcome for it, so the two have to be called in
 * turn.
 */
#include "store/alerting/announcements.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::store {

namespace {

using base::Result;

constexpr int kDefaultRuns = 50;
// How far up a site's customer chain the top is looked for; a longer chain (or a loop) stops
// at the customer reached after this many steps.
constexpr int kMaxParentSteps = 10;

constexpr kit::unix_seconds kAnnounceSeconds{};
// Both the column list of the query and the reader of its rows come from this table. The insert in
// CreateAnnouncement spells out its own columns and has to be kept in step by hand.
constexpr auto kAnnouncementKit = kit::table(
    kit::col<&Announcement::ID>("id"),
    kit::col<&Announcement::Created>("created", kAnnounceSeconds),
    kit::col<&Announcement::CreatedBy>("created_by"), kit::col<&Announcement::Subject>("subject"),
    kit::col<&Announcement::Body>("body"), kit::col<&Announcement::Audience>("audience"),
    kit::col<&Announcement::Window>("window_id"), kit::col<&Announcement::Total>("total"),
    kit::col<&Announcement::Sent>("sent"), kit::col<&Announcement::Failed>("failed"),
    kit::col<&Announcement::Finished>("finished", kAnnounceSeconds));
// The m. and a. prefixes are the aliases of the join in NextAnnouncementMail. Subject and body
// come from the run, since the mail rows hold only the recipient.
constexpr auto kPendingMailKit = kit::table(
    kit::col<&AnnouncementMail::ID>("m.id"),
    kit::col<&AnnouncementMail::Announcement>("m.announcement"),
    kit::col<&AnnouncementMail::Email>("m.email"), kit::col<&AnnouncementMail::Name>("m.name"),
    kit::col<&AnnouncementMail::Subject>("a.subject"), kit::col<&AnnouncementMail::Body>("a.body"));

// A done row must read as done: a clock at the epoch would otherwise leave it pending.
std::int64_t doneAt(base::Time now) { return std::max<std::int64_t>(1, base::to_unix(now)); }

// The customers marked for an announcement to one server: for each live site placed there
// with a customer, the top of that customer's chain among the customers read.
Result<std::unordered_set<std::int64_t>> markedOn(
    Store& s, std::string_view server,
    const std::unordered_map<std::int64_t, const Customer*>& byID) {
  SiteFilter f;
  f.Host = std::string(server);
  auto sites = Sites(s, Global(), f);
  if (!sites) return base::fail(sites.error());
  std::unordered_set<std::int64_t> marked;
  for (const auto& site : *sites) {
    if (site.Customer == 0) continue;
    std::int64_t at = site.Customer;
    // With customer 7 under 3 and 3 under 1, a site of 7 marks 1. The walk also stops below a
    // parent that was not read, or at the step limit; the customer marked then still has a parent,
    // so AnnounceRecipients passes it over.
    for (int step = 0; step < kMaxParentSteps; ++step) {
      auto it = byID.find(at);
      if (it == byID.end()) break;
      const std::int64_t parent = it->second->Parent;
      if (parent == 0 || !byID.contains(parent)) break;
      at = parent;
    }
    marked.insert(at);
  }
  return marked;
}

}  // namespace

Result<std::vector<Recipient>> AnnounceRecipients(Store& s, std::string_view server) {
  auto customers = Customers(s, Global(), 0, "", false);
  if (!customers) return base::fail(customers.error());
  std::unordered_map<std::int64_t, const Customer*> byID;
  // The map points into the customers vector, which must stay alive and unchanged until markedOn
  // is done.
  for (const auto& c : *customers) byID.emplace(c.ID, &c);

  // Read in place rather than moved out into a set of its own: with the set moved out, GCC 12
  // at -O3 warned of a free of a non-heap pointer in the emptied result's destructor.
  auto marked =
      server.empty() ? Result<std::unordered_set<std::int64_t>>() : markedOn(s, server, byID);
  if (!marked) return base::fail(marked.error());

  std::vector<Recipient> out;
  for (const auto& c : *customers) {
    if (c.Parent != 0) continue;
    if (!server.empty() && !marked->contains(c.ID)) continue;
    std::string email;
    if (c.Contact) {
      if (auto it = c.Contact->find("email"); it != c.Contact->end()) {
        email = std::string(base::trim(it->second));
      }
    }
    if (email.empty()) continue;
    out.push_back(Recipient{c.ID, c.Name, c.Kind, std::move(email)});
  }
  // Lower-casing puts "beta" before "Zeta", which plain byte order would not. Names that differ
  // only in case keep the order in which Customers gave them. The order also decides who is mailed
  // first, as CreateAnnouncement inserts in list order and the mails are taken by id.
  std::stable_sort(out.begin(), out.end(), [](const Recipient& a, const Recipient& b) {
    const bool ra = a.Kind == "reseller", rb = b.Kind == "reseller";
    if (ra != rb) return ra;
    return base::to_lower(a.Name) < base::to_lower(b.Name);
  });
  return out;
}

Result<Announcement> CreateAnnouncement(Store& s, Announcement a,
                                        const std::vector<Recipient>& recipients, base::Time now) {
  // These fields are set here whatever the caller put in them.
  a.Created = now;
  a.Total = static_cast<std::int64_t>(recipients.size());
  a.Sent = 0;
  a.Failed = 0;
  // Nothing will ever be pending: the run is over as it begins.
  a.Finished = recipients.empty() ? base::from_unix(doneAt(now)) : base::Time{};
  return s.history().write([&](Tx& tx) -> Result<Announcement> {
    auto ins = tx.exec(
        "INSERT INTO announcements (created, created_by, subject, body, audience, window_id, "
        "total, finished) VALUES (?,?,?,?,?,?,?,?)",
        base::to_unix(a.Created), a.CreatedBy, a.Subject, a.Body, a.Audience, a.Window, a.Total,
        base::to_unix(a.Finished));
    if (!ins) return failAs("announcement", ins);
    // The mail rows refer to the run by this id, so the run has to be inserted first.
    a.ID = ins->last_id;
    for (const auto& r : recipients) {
      auto mail = tx.exec(
          "INSERT INTO announcement_mails (announcement, customer, name, kind, email) "
          "VALUES (?,?,?,?,?)",
          a.ID, r.Customer, r.Name, r.Kind, r.Email);
      // One failed row fails the whole write, so no run is left with a Total above its number of
      // mail rows.
      if (!mail) return failAs("announcement mail", mail);
    }
    return a;
  });
}

Result<std::optional<AnnouncementMail>> NextAnnouncementMail(Store& s) {
  auto found = s.history()
                   .db()
                   .query("SELECT " + kPendingMailKit.list() +
                          " FROM announcement_mails m JOIN announcements a ON a.id = "
                          "m.announcement WHERE m.sent_ts = 0 AND a.finished = 0 "
                          "ORDER BY m.announcement, m.id LIMIT 1")
                   .one(kPendingMailKit.reader());
  if (found) return std::optional<AnnouncementMail>(std::move(*found));
  // No row is the normal answer once everything is done, not a failure.
  if (found.error().is(base::ErrKind::no_rows)) return std::optional<AnnouncementMail>();
  return failAs("announcement mails", found);
}

Result<bool> MarkAnnouncementMail(Store& s, std::int64_t mail, std::string_view failure,
                                  base::Time now) {
  const std::int64_t at = doneAt(now);
  return s.history().write([&](Tx& tx) -> Result<bool> {
    // Read before the update so that a missing mail gives an error. The update alone could not
    // tell it from a mail already done, as both change no row.
    auto run = tx.query("SELECT announcement FROM announcement_mails WHERE id = ?", mail)
                   .one<std::int64_t>();
    if (!run) return failAs(named("announcement mail", mail), run);
    // Done once: a second outcome for the same mail would count it twice.
    auto row =
        tx.exec("UPDATE announcement_mails SET sent_ts = ?, error = ? WHERE id = ? AND sent_ts = 0",
                at, failure, mail);
    if (!row) return failAs("announcement mail", row);
    if (row->changes == 0) return false;
    auto count =
        tx.exec(failure.empty() ? "UPDATE announcements SET sent = sent + 1 WHERE id = ?"
                                : "UPDATE announcements SET failed = failed + 1 WHERE id = ?",
                *run);
    if (!count) return failAs("announcement", count);
    // Counted after this mail's own update in the same transaction: with three mails and two done,
    // the third call counts 0 and closes the run. A failed mail has sent_ts set too, so it does
    // not hold the run open.
    auto pending = tx.query(
                         "SELECT count(*) FROM announcement_mails WHERE announcement = ? AND "
                         "sent_ts = 0",
                         *run)
                       .one<std::int64_t>();
    if (!pending) return failAs("announcement", pending);
    if (*pending > 0) return false;
    auto finish = tx.exec("UPDATE announcements SET finished = ? WHERE id = ?", at, *run);
    if (!finish) return failAs("announcement", finish);
    return true;
  });
}

Result<std::vector<Announcement>> Announcements(Store& s, int limit) {
  if (limit <= 0) limit = kDefaultRuns;
  return mapErr("announcements", s.history()
                                     .db()
                                     .query("SELECT " + kAnnouncementKit.list() +
                                                " FROM announcements ORDER BY id DESC LIMIT ?",
                                            limit)
                                     .all(kAnnouncementKit.reader()));
}

}  // namespace kestrane::store
