// The steps of the history file (kind "history").
//
// A step, once released, is never edited: files in the field have run it. Changes go into a
// new step at the end.
#include <vector>

#include "store/frame/schema.hpp"

namespace kestrane::store {

std::vector<Migration> history_migrations() {
  return {
      {1, R"sql(
CREATE TABLE incidents (
  id INTEGER PRIMARY KEY,
  target INTEGER NOT NULL,
  opened INTEGER NOT NULL,
  confirmed INTEGER NOT NULL DEFAULT 0,
  resolved INTEGER NOT NULL DEFAULT 0,
  severity TEXT NOT NULL DEFAULT 'down',
  cause TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  parent INTEGER NOT NULL DEFAULT 0,
  acked_by TEXT NOT NULL DEFAULT '',
  acked_at INTEGER NOT NULL DEFAULT 0,
  ack_note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX incidents_target ON incidents(target, opened);
CREATE INDEX incidents_open ON incidents(resolved, opened);

CREATE TABLE evidence (
  id INTEGER PRIMARY KEY,
  incident INTEGER NOT NULL REFERENCES incidents(id) ON DELETE CASCADE,
  result_ts INTEGER NOT NULL,
  family INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  encoding TEXT NOT NULL DEFAULT 'gzip',
  size INTEGER NOT NULL,
  blob BLOB NOT NULL
);
CREATE INDEX evidence_incident ON evidence(incident);

CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  subject_kind TEXT NOT NULL DEFAULT '',
  subject_id INTEGER NOT NULL DEFAULT 0,
  severity TEXT NOT NULL DEFAULT 'info',
  summary TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  actor TEXT NOT NULL DEFAULT '',
  notified INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX events_ts ON events(ts);
CREATE INDEX events_subject ON events(subject_kind, subject_id, ts);
CREATE INDEX events_kind ON events(kind, ts);

CREATE TABLE alerts (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  incident INTEGER NOT NULL DEFAULT 0,
  event INTEGER NOT NULL DEFAULT 0,
  monitor INTEGER NOT NULL DEFAULT 0,
  channel INTEGER NOT NULL,
  policy INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX alerts_incident ON alerts(incident);
CREATE INDEX alerts_ts ON alerts(ts);

CREATE TABLE snapshots (
  id INTEGER PRIMARY KEY,
  domain INTEGER NOT NULL,
  kind TEXT NOT NULL,
  ts INTEGER NOT NULL,
  data TEXT NOT NULL,
  diff_from INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX snapshots_domain ON snapshots(domain, kind, ts);
)sql"},

      {2, R"sql(
ALTER TABLE incidents ADD COLUMN public INTEGER NOT NULL DEFAULT 0;
ALTER TABLE incidents ADD COLUMN public_title TEXT NOT NULL DEFAULT '';
ALTER TABLE incidents ADD COLUMN public_note TEXT NOT NULL DEFAULT '';
)sql"},

      {3, R"sql(
ALTER TABLE incidents ADD COLUMN nature TEXT NOT NULL DEFAULT '';
)sql"},

      {4, R"sql(
CREATE TABLE announcements (
  id INTEGER PRIMARY KEY,
  created INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  audience TEXT NOT NULL DEFAULT 'all',
  window_id INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  sent INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  finished INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE announcement_mails (
  id INTEGER PRIMARY KEY,
  announcement INTEGER NOT NULL REFERENCES announcements(id) ON DELETE CASCADE,
  customer INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL,
  sent_ts INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX announcement_mails_run ON announcement_mails(announcement, sent_ts);
)sql"},

      // Incidents used to be published by a flag on the incident itself; each one so marked
      // becomes a publication on every page with one timeline entry.
      {5, R"sql(
CREATE TABLE published_incidents (
  id INTEGER PRIMARY KEY,
  page INTEGER NOT NULL DEFAULT 0,
  incident INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL,
  impact TEXT NOT NULL DEFAULT 'outage',
  status TEXT NOT NULL DEFAULT 'investigating',
  affected TEXT NOT NULL DEFAULT '[]',
  show_names INTEGER NOT NULL DEFAULT 0,
  opened INTEGER NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX published_incidents_page ON published_incidents(page, resolved, opened);

CREATE TABLE published_updates (
  id INTEGER PRIMARY KEY,
  incident INTEGER NOT NULL REFERENCES published_incidents(id) ON DELETE CASCADE,
  ts INTEGER NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX published_updates_incident ON published_updates(incident, ts);

INSERT INTO published_incidents (page, incident, title, impact, status, opened, resolved, updated)
SELECT 0, id,
       CASE WHEN public_title <> '' THEN public_title ELSE summary END,
       CASE WHEN severity = 'critical' THEN 'outage' ELSE 'degraded' END,
       CASE WHEN resolved <> 0 THEN 'resolved' ELSE 'monitoring' END,
       opened, resolved, opened
  FROM incidents
 WHERE public = 1
 ORDER BY id;

INSERT INTO published_updates (incident, ts, status, text)
SELECT p.id,
       CASE WHEN i.resolved <> 0 THEN i.resolved ELSE i.opened END,
       p.status, i.public_note
  FROM published_incidents p JOIN incidents i ON i.id = p.incident
 ORDER BY p.id;
)sql"},

      // Each subject's events in id order, for a scoped page that reads only the newest ids of
      // the subjects it sees instead of all their events. Audit events are never shown to a
      // scope, so they stay out of the index.
      {6, R"sql(
CREATE INDEX events_subject_id ON events(subject_kind, subject_id, id) WHERE kind <> 'audit';
)sql"},

      // The scope that acknowledged an incident: only it (and the whole estate) reads who
      // acknowledged and why, since a target and its incident may be shared by customers.
      // Acknowledgements made before carry none and are shown to the whole estate alone.
      {7, R"sql(
ALTER TABLE incidents ADD COLUMN ack_scope TEXT NOT NULL DEFAULT '';
)sql"},

      // A count bumped whenever the newest event is removed, whichever process or connection
      // removes it: its id is then given again to the next event, so a reader that keeps event
      // ids in memory must read them afresh. Removing older events leaves the count alone.
      {8, R"sql(
CREATE TABLE event_drops (n INTEGER NOT NULL);
INSERT INTO event_drops (n) VALUES (0);
CREATE TRIGGER events_newest_dropped AFTER DELETE ON events
  WHEN NOT EXISTS (SELECT 1 FROM events WHERE id > old.id)
  BEGIN UPDATE event_drops SET n = n + 1; END;
)sql"},

      // The incidents folded under given parents, counted for every row of the incident
      // list: without it each count reads the whole table.
      {9, R"sql(
CREATE INDEX incidents_parent ON incidents(parent);
)sql"},

      // Deletions asked for and not yet on the audit trail. A row is written before anything
      // is deleted and removed in the transaction that writes the deletion's audit event, so a
      // row found when the service starts is a deletion that a stopped process left without
      // its record: what it planned is compared with what is left and the record written then.
      // `data` is the request's audit data, `plan` what it meant to delete, `done` the rows
      // deleted so far where the deleting transactions are in this file (events).
      {10, R"sql(
CREATE TABLE deletions (
  id INTEGER PRIMARY KEY,
  started INTEGER NOT NULL,
  actor TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  subject_kind TEXT NOT NULL DEFAULT '',
  subject_id INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL DEFAULT '{}',
  plan TEXT NOT NULL DEFAULT '{}',
  done INTEGER NOT NULL DEFAULT 0
);
)sql"},

      // The incident each group of monitors moved off a shared target was given, when the
      // split found the old target's incident open: so a link to the old incident leads each
      // reader to its own, and a carry stopped half-way is resumed, not repeated.
      {11, R"sql(
CREATE TABLE incident_carries (
  old_incident INTEGER NOT NULL,
  new_target INTEGER NOT NULL,
  incident INTEGER NOT NULL,
  PRIMARY KEY (old_incident, new_target)
) WITHOUT ROWID;
)sql"},

      // The check that wrote an event about its site or host, so that the event stays with
      // that check's owner when the site changes hands. Which check wrote the events already
      // there is not known: the ones only checks write (a check's changed reason, a retired
      // registration check) are marked unknown, for the operators alone.
      {12, R"sql(
ALTER TABLE events ADD COLUMN target INTEGER NOT NULL DEFAULT 0;
UPDATE events SET target = -1
  WHERE subject_kind IN ('site', 'host') AND (kind GLOB '*.notice' OR kind = 'rdap.none');
)sql"},

      // One acknowledgement per side: the columns above hold the operators' side's, these the
      // check owner's (a customer's), each with its own maker, time, note and scope, so that
      // neither side's act replaces the other's. A customer's acknowledgement kept in the
      // operators' columns before moves to its side's.
      {13, R"sql(
ALTER TABLE incidents ADD COLUMN owner_acked_by TEXT NOT NULL DEFAULT '';
ALTER TABLE incidents ADD COLUMN owner_acked_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE incidents ADD COLUMN owner_ack_note TEXT NOT NULL DEFAULT '';
ALTER TABLE incidents ADD COLUMN owner_ack_scope TEXT NOT NULL DEFAULT '';
UPDATE incidents SET owner_acked_by = acked_by, owner_acked_at = acked_at,
  owner_ack_note = ack_note, owner_ack_scope = ack_scope,
  acked_by = '', acked_at = 0, ack_note = '', ack_scope = ''
  WHERE ack_scope LIKE 'customer:%';
)sql"},

      // The records still on their way: what a start sends again after a stop or a crash,
      // found without reading every record ever written.
      {14, R"sql(
CREATE INDEX alerts_pending ON alerts(id) WHERE outcome = 'pending';
)sql"},
  };
}

}  // namespace kestrane::store
