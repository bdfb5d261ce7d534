// The steps of the main file (kind "kestrane").
//
// A step, once released, is never edited: files in the field have run it. Changes go into a
// new step at the end.
#include <string>
#include <string_view>
#include <vector>

#include "store/frame/schema.hpp"

namespace kestrane::store {

namespace {

// A split of shared targets into targets of one group each, in time linear in the monitors
// (every temporary table is keyed by what it is looked up by). `members` selects
// (monitor, target, group) for the monitors taking part, the group a number, 0 for the plain
// key; a group other than 0 is marked in the key as `mark` and the number. On each target the
// group of the oldest monitor keeps the target (its key marked with the group), each other
// group gets a new target of the same kind and parameters, with a check row that starts
// unknown and is due at once; the moved and the left check rows take their schedule from the
// monitors they now serve. Each move is noted in target_splits, where the start-up carries an
// incident open at the split to the new check and says in the log what moved.
std::string splitTargets(int step, std::string_view members, std::string_view mark) {
  const auto keyOf = [mark](std::string_view base, std::string_view grp) {
    const std::string b(base), g(grp);
    return "CASE WHEN " + g + " = 0 THEN " + b + " ELSE " + b + " || '" + std::string(mark) +
           "' || " + g + " END";
  };
  std::string sql = R"sql(
CREATE TABLE IF NOT EXISTS target_splits (
  id INTEGER PRIMARY KEY,
  step INTEGER NOT NULL,
  old_target INTEGER NOT NULL,
  new_target INTEGER NOT NULL,
  grp INTEGER NOT NULL,
  monitors INTEGER NOT NULL,
  carried INTEGER NOT NULL DEFAULT 0,
  reported INTEGER NOT NULL DEFAULT 0,
  judged INTEGER NOT NULL DEFAULT 0,
  refused TEXT NOT NULL DEFAULT ''
);

CREATE TEMP TABLE split_member (
  monitor INTEGER PRIMARY KEY, target INTEGER NOT NULL, grp INTEGER NOT NULL);
INSERT INTO split_member (monitor, target, grp) )sql" +
                    std::string(members) + R"sql(;
CREATE INDEX temp.split_member_target ON split_member(target, grp);

CREATE TEMP TABLE split_kept (
  target INTEGER PRIMARY KEY, base TEXT NOT NULL, grp INTEGER NOT NULL);
INSERT INTO split_kept (target, base, grp)
SELECT target, base, grp FROM (
  SELECT s.target AS target, t.key AS base, s.grp AS grp,
         ROW_NUMBER() OVER (PARTITION BY s.target ORDER BY m.created, m.id) AS n
    FROM split_member s JOIN monitors m ON m.id = s.monitor JOIN targets t ON t.id = s.target)
 WHERE n = 1;

UPDATE targets
   SET key = (SELECT )sql" +
                    keyOf("k.base", "k.grp") +
                    R"sql( FROM split_kept k WHERE k.target = targets.id)
 WHERE id IN (SELECT target FROM split_kept WHERE grp <> 0);

CREATE TEMP TABLE split_moved (
  target INTEGER NOT NULL, grp INTEGER NOT NULL, key TEXT NOT NULL,
  monitors INTEGER NOT NULL, moved INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (target, grp)) WITHOUT ROWID;
INSERT INTO split_moved (target, grp, key, monitors)
SELECT s.target, s.grp, )sql" +
                    keyOf("k.base", "s.grp") + R"sql(, COUNT(*)
  FROM split_member s JOIN split_kept k ON k.target = s.target
 WHERE s.grp <> k.grp
 GROUP BY s.target, s.grp;

INSERT INTO targets (kind, key, params, owner_host, created)
SELECT t.kind, s.key, t.params, t.owner_host, CAST(strftime('%s', 'now') AS INTEGER)
  FROM split_moved s JOIN targets t ON t.id = s.target
 ORDER BY s.target, s.grp;
UPDATE split_moved SET moved = (SELECT t.id FROM targets t WHERE t.key = split_moved.key);

UPDATE monitors
   SET target = (SELECT s.moved FROM split_member sm
                   JOIN split_moved s ON s.target = sm.target AND s.grp = sm.grp
                  WHERE sm.monitor = monitors.id)
 WHERE id IN (SELECT sm.monitor FROM split_member sm
                JOIN split_moved s ON s.target = sm.target AND s.grp = sm.grp);

INSERT INTO target_splits (step, old_target, new_target, grp, monitors)
SELECT )sql" + std::to_string(step) +
                    R"sql(, target, moved, grp, monitors FROM split_moved ORDER BY target, grp;

CREATE TEMP TABLE split_rows (target INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO split_rows (target) SELECT target FROM split_moved;
INSERT OR IGNORE INTO split_rows (target) SELECT moved FROM split_moved;

INSERT INTO checks (target, interval, timeout, enabled, next_due)
SELECT moved, 300, 30, 0, CAST(strftime('%s', 'now') AS INTEGER) * 1000
  FROM split_moved ORDER BY moved;

UPDATE checks
   SET interval = (SELECT COALESCE(MIN(NULLIF(m.interval, 0)), 0) FROM monitors m
                    WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0),
       timeout = (SELECT MAX(m.timeout) FROM monitors m
                   WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0),
       enabled = 1
 WHERE target IN (SELECT target FROM split_rows)
   AND EXISTS (SELECT 1 FROM monitors m
                WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0);
UPDATE checks
   SET enabled = 0
 WHERE target IN (SELECT target FROM split_rows)
   AND NOT EXISTS (SELECT 1 FROM monitors m
                    WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0);

DROP TABLE split_rows;
DROP TABLE split_moved;
DROP TABLE split_kept;
DROP TABLE split_member;
)sql";
  return sql;
}

// Inside a trigger on monitors: the hosts the OLD monitor had its target's results filed under
// (its own host and every host its site was placed on) are kept for that target. Rows held
// already are left out by the query, not by OR IGNORE: a trigger fired by a foreign key's
// action (a site deleted) takes that action's conflict rule, which aborts.
constexpr std::string_view kMonitorLeft = R"sql(
    INSERT INTO target_hosts (target, host)
      SELECT OLD.target, h FROM (SELECT OLD.host AS h WHERE COALESCE(OLD.host, 0) <> 0
                                 UNION SELECT host FROM placements WHERE site = OLD.site)
       WHERE NOT EXISTS (SELECT 1 FROM target_hosts WHERE target = OLD.target AND host = h);)sql";

}  // namespace

std::vector<Migration> main_migrations() {
  return {
      {1, R"sql(
CREATE TABLE customers (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('reseller', 'customer')),
  parent INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  company TEXT NOT NULL DEFAULT '',
  contact TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'active',
  settings TEXT NOT NULL DEFAULT '{}',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX customers_parent ON customers(parent);

CREATE TABLE customer_identities (
  customer INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  host INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, value, host)
);
CREATE INDEX customer_identities_customer ON customer_identities(customer);

CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL DEFAULT '',
  scope_kind TEXT NOT NULL DEFAULT 'global',
  scope_ref TEXT NOT NULL DEFAULT '[]',
  mode TEXT NOT NULL DEFAULT 'rw',
  role TEXT NOT NULL DEFAULT 'admin',
  created INTEGER NOT NULL,
  last_login INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE tokens (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  owner_user INTEGER NOT NULL DEFAULT 0,
  scope_kind TEXT NOT NULL,
  scope_ref TEXT NOT NULL DEFAULT '[]',
  mode TEXT NOT NULL DEFAULT 'ro',
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL DEFAULT 0,
  last_used INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE hosts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  addresses TEXT NOT NULL DEFAULT '[]',
  tags TEXT NOT NULL DEFAULT '[]',
  template TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT 'manual',
  status TEXT NOT NULL DEFAULT 'unknown',
  status_since INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  host INTEGER NOT NULL REFERENCES hosts(id),
  customer INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  provider_ref TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  UNIQUE (host, name)
);
CREATE INDEX accounts_customer ON accounts(customer);

CREATE TABLE sites (
  id INTEGER PRIMARY KEY,
  domain TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL DEFAULT 'principal',
  parent_site INTEGER REFERENCES sites(id) ON DELETE SET NULL,
  account INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  customer INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  preset TEXT NOT NULL DEFAULT '',
  canonical_url TEXT NOT NULL DEFAULT '',
  canonical_checked INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'unknown',
  status_reason TEXT NOT NULL DEFAULT '',
  status_since INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sites_parent ON sites(parent_site);
CREATE INDEX sites_account ON sites(account);
CREATE INDEX sites_customer ON sites(customer);

CREATE TABLE placements (
  id INTEGER PRIMARY KEY,
  site INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  host INTEGER NOT NULL REFERENCES hosts(id),
  from_ts INTEGER NOT NULL,
  to_ts INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'manual',
  confirmed INTEGER NOT NULL DEFAULT 1,
  note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX placements_site ON placements(site, to_ts);
CREATE INDEX placements_host ON placements(host, to_ts);

CREATE TABLE domains (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  site INTEGER REFERENCES sites(id) ON DELETE SET NULL,
  registrar TEXT NOT NULL DEFAULT '',
  expires INTEGER NOT NULL DEFAULT 0,
  nameservers TEXT NOT NULL DEFAULT '[]',
  dnssec INTEGER NOT NULL DEFAULT 0,
  last_rdap INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);

CREATE TABLE targets (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  key TEXT NOT NULL UNIQUE,
  params TEXT NOT NULL DEFAULT '{}',
  owner_host INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);

CREATE TABLE checks (
  target INTEGER PRIMARY KEY REFERENCES targets(id) ON DELETE CASCADE,
  interval INTEGER NOT NULL,
  timeout INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'unknown',
  state_since INTEGER NOT NULL DEFAULT 0,
  last_run INTEGER NOT NULL DEFAULT 0,
  next_due INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0,
  successes INTEGER NOT NULL DEFAULT 0,
  incident INTEGER NOT NULL DEFAULT 0,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT ''
);

CREATE TABLE monitors (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  owner INTEGER NOT NULL DEFAULT 0,
  site INTEGER REFERENCES sites(id) ON DELETE SET NULL,
  host INTEGER REFERENCES hosts(id) ON DELETE SET NULL,
  target INTEGER NOT NULL REFERENCES targets(id),
  interval INTEGER NOT NULL,
  timeout INTEGER NOT NULL,
  thresholds TEXT NOT NULL DEFAULT '{}',
  policy INTEGER NOT NULL DEFAULT 0,
  channels TEXT NOT NULL DEFAULT '[]',
  tags TEXT NOT NULL DEFAULT '[]',
  visibility TEXT NOT NULL DEFAULT 'owner',
  enabled INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'manual',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX monitors_target ON monitors(target);
CREATE INDEX monitors_owner ON monitors(owner);
CREATE INDEX monitors_site ON monitors(site);
CREATE INDEX monitors_host ON monitors(host);

CREATE TABLE channels (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  config BLOB NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_test INTEGER NOT NULL DEFAULT 0,
  last_outcome TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  UNIQUE (owner, name)
);

CREATE TABLE policies (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  rules TEXT NOT NULL DEFAULT '{}',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  UNIQUE (owner, name)
);

CREATE TABLE maintenance_windows (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL DEFAULT 0,
  scope_kind TEXT NOT NULL,
  scope_ref INTEGER NOT NULL DEFAULT 0,
  from_ts INTEGER NOT NULL,
  to_ts INTEGER NOT NULL DEFAULT 0,
  condition TEXT NOT NULL DEFAULT '',
  recurrence TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'hold',
  declared_by TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  closed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX maintenance_windows_open ON maintenance_windows(closed, from_ts);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql"},

      {2, R"sql(
ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT '';
ALTER TABLE checks ADD COLUMN last_total INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checks ADD COLUMN last_ttfb INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checks ADD COLUMN last_rtt INTEGER NOT NULL DEFAULT 0;
)sql"},

      {3, R"sql(
CREATE UNIQUE INDEX users_login_nocase ON users(lower(login));
ALTER TABLE checks ADD COLUMN last_address TEXT NOT NULL DEFAULT '';
)sql"},

      {4, R"sql(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user INTEGER NOT NULL,
  csrf TEXT NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
ALTER TABLE sites ADD COLUMN forward TEXT NOT NULL DEFAULT '';
)sql"},

      {5, R"sql(
ALTER TABLE users ADD COLUMN prefs TEXT NOT NULL DEFAULT '{}';
ALTER TABLE checks ADD COLUMN last_v4 TEXT NOT NULL DEFAULT '';
ALTER TABLE checks ADD COLUMN last_v6 TEXT NOT NULL DEFAULT '';
)sql"},

      {6, R"sql(
ALTER TABLE checks ADD COLUMN last_ms_v4 INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checks ADD COLUMN last_ms_v6 INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checks ADD COLUMN last_rtt_v4 INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checks ADD COLUMN last_rtt_v6 INTEGER NOT NULL DEFAULT 0;
)sql"},

      {7, R"sql(
CREATE TABLE connectors (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  key_sealed BLOB NOT NULL,
  host INTEGER NOT NULL DEFAULT 0,
  sync_interval INTEGER NOT NULL DEFAULT 3600,
  last_sync INTEGER NOT NULL DEFAULT 0,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  report TEXT NOT NULL DEFAULT '{}',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX connectors_name ON connectors(name);

CREATE TABLE agents (
  id INTEGER PRIMARY KEY,
  host INTEGER NOT NULL,
  token_hash TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  info TEXT NOT NULL DEFAULT '{}',
  interval INTEGER NOT NULL DEFAULT 15,
  enrolled INTEGER NOT NULL,
  last_seen INTEGER NOT NULL DEFAULT 0,
  last_addr TEXT NOT NULL DEFAULT '',
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX agents_host ON agents(host) WHERE archived = 0;
CREATE UNIQUE INDEX agents_token ON agents(token_hash);

CREATE TABLE join_tokens (
  id INTEGER PRIMARY KEY,
  token_hash TEXT NOT NULL,
  host TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  used_by INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX join_tokens_hash ON join_tokens(token_hash);
)sql"},

      {8, R"sql(
ALTER TABLE sites ADD COLUMN panel_state TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN plan TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN plan_sync TEXT NOT NULL DEFAULT '';
)sql"},

      {9, R"sql(
ALTER TABLE sites ADD COLUMN system_user TEXT NOT NULL DEFAULT '';
CREATE INDEX sites_system_user ON sites(system_user);
)sql"},

      {10, R"sql(
ALTER TABLE sites ADD COLUMN panel_addrs TEXT NOT NULL DEFAULT '[]';
)sql"},

      {11, R"sql(
ALTER TABLE channels ADD COLUMN accepts TEXT NOT NULL DEFAULT '{}';
)sql"},

      {12, R"sql(
ALTER TABLE sites ADD COLUMN problems TEXT NOT NULL DEFAULT '';
)sql"},

      {13, R"sql(
ALTER TABLE sites ADD COLUMN panel_created INTEGER NOT NULL DEFAULT 0;
)sql"},

      {14, R"sql(
ALTER TABLE sites ADD COLUMN check_url TEXT NOT NULL DEFAULT '';
)sql"},

      {15, R"sql(
ALTER TABLE channels ADD COLUMN urgency TEXT NOT NULL DEFAULT '{}';
)sql"},

      {16, R"sql(
CREATE TABLE alert_rules (
  scope_kind TEXT NOT NULL,
  scope_ref INTEGER NOT NULL DEFAULT 0,
  channels TEXT NOT NULL DEFAULT '',
  importance TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  updated INTEGER NOT NULL,
  PRIMARY KEY (scope_kind, scope_ref)
);
)sql"},

      {17, R"sql(
CREATE TABLE host_groups (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  rank INTEGER NOT NULL DEFAULT 100,
  pack TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  UNIQUE (name)
);
ALTER TABLE hosts ADD COLUMN host_group INTEGER NOT NULL DEFAULT 0;
CREATE INDEX hosts_group ON hosts(host_group);
)sql"},

      {18, R"sql(
ALTER TABLE host_groups ADD COLUMN redundant INTEGER NOT NULL DEFAULT 0;
)sql"},

      // The generated TLS monitors are retired; their check rows stop unless another live
      // monitor still wants the target.
      {19, R"sql(
UPDATE monitors
   SET enabled = 0, archived = CAST(strftime('%s', 'now') AS INTEGER)
 WHERE source = 'preset:tls' AND archived = 0;
UPDATE checks
   SET enabled = 0
 WHERE target IN (SELECT target FROM monitors WHERE source = 'preset:tls')
   AND NOT EXISTS (SELECT 1 FROM monitors m
                    WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0);
)sql"},

      {20, R"sql(
CREATE TABLE status_pages (
  id INTEGER PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  owner INTEGER NOT NULL DEFAULT 0,
  components TEXT NOT NULL DEFAULT '[]',
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);
ALTER TABLE maintenance_windows ADD COLUMN public INTEGER NOT NULL DEFAULT 0;
)sql"},

      // Checks that were ok before the column existed count as seen ok now, so they do not
      // look as if they had never worked.
      {21, R"sql(
ALTER TABLE checks ADD COLUMN seen_ok INTEGER NOT NULL DEFAULT 0;
UPDATE checks
   SET seen_ok = CAST(strftime('%s', 'now') AS INTEGER)
 WHERE last_status = 'ok' OR state = 'ok';
)sql"},

      {22, R"sql(
ALTER TABLE status_pages ADD COLUMN refresh INTEGER NOT NULL DEFAULT 30;
ALTER TABLE status_pages ADD COLUMN incident_days INTEGER NOT NULL DEFAULT 90;
ALTER TABLE status_pages ADD COLUMN window_days INTEGER NOT NULL DEFAULT 14;
)sql"},

      {23, R"sql(
ALTER TABLE status_pages ADD COLUMN bar_hours INTEGER NOT NULL DEFAULT 24;
)sql"},

      {24, R"sql(
ALTER TABLE maintenance_windows ADD COLUMN title TEXT NOT NULL DEFAULT '';
)sql"},

      // SQLite cannot change a table's unique constraint in place; the table is rebuilt with
      // the same ids, so references to channels stay valid.
      {25, R"sql(
CREATE TABLE channels_new (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL DEFAULT 0,
  owner_user INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  config BLOB NOT NULL,
  accepts TEXT NOT NULL DEFAULT '{}',
  urgency TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_test INTEGER NOT NULL DEFAULT 0,
  last_outcome TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  UNIQUE (owner, owner_user, name)
);
INSERT INTO channels_new (id, owner, owner_user, kind, name, config, accepts, urgency, enabled,
                          last_test, last_outcome, created, archived)
SELECT id, owner, 0, kind, name, config, accepts, urgency, enabled,
       last_test, last_outcome, created, archived
  FROM channels;
DROP TABLE channels;
ALTER TABLE channels_new RENAME TO channels;

CREATE TABLE subscriptions (
  id INTEGER PRIMARY KEY,
  user INTEGER NOT NULL,
  subject_kind TEXT NOT NULL,
  subject_ref INTEGER NOT NULL DEFAULT 0,
  channel INTEGER NOT NULL DEFAULT 0,
  min_severity TEXT NOT NULL DEFAULT 'warning',
  created INTEGER NOT NULL
);
CREATE INDEX subscriptions_user ON subscriptions(user);
)sql"},

      {26, R"sql(
ALTER TABLE users ADD COLUMN created_by INTEGER NOT NULL DEFAULT 0;
)sql"},

      {27, R"sql(
ALTER TABLE sites ADD COLUMN ns_managed TEXT NOT NULL DEFAULT '';
ALTER TABLE sites ADD COLUMN ns_detail TEXT NOT NULL DEFAULT '';
)sql"},

      // Generated monitors that still carry the intervals older presets fixed follow the
      // kind's default cadence from now on; an interval someone chose differently is kept.
      {28, R"sql(
UPDATE monitors
   SET interval = 0
 WHERE (source = 'preset:ping' AND interval = 10)
    OR (source = 'preset:load' AND interval = 60)
    OR (source = 'preset:raid' AND interval = 60)
    OR (source = 'preset:temp' AND interval = 60)
    OR (source = 'preset:uptime' AND interval = 300)
    OR (source = 'preset:disk' AND interval = 300)
    OR (source = 'preset:smart' AND interval = 300);
)sql"},

      {29, R"sql(
UPDATE monitors
   SET interval = 0
 WHERE source = 'preset:http' AND interval IN (300, 900, 1800);
)sql"},

      // A target without live monitors has no largest interval (NULL) and is left alone.
      {30, R"sql(
UPDATE checks
   SET interval = 0
 WHERE (SELECT MAX(m.interval) FROM monitors m
         WHERE m.target = checks.target AND m.enabled = 1 AND m.archived = 0) = 0;
)sql"},

      {31, R"sql(
ALTER TABLE sites ADD COLUMN mail_service TEXT NOT NULL DEFAULT '';
ALTER TABLE sites ADD COLUMN mx_state TEXT NOT NULL DEFAULT '';
ALTER TABLE sites ADD COLUMN mx_detail TEXT NOT NULL DEFAULT '';
)sql"},

      {32, R"sql(
ALTER TABLE checks ADD COLUMN problems TEXT NOT NULL DEFAULT '';
)sql"},

      {33, R"sql(
CREATE TABLE declared_incidents (
  id INTEGER PRIMARY KEY,
  page INTEGER NOT NULL,
  title TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  place TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL DEFAULT 'down',
  opened INTEGER NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0,
  declared_by TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE INDEX declared_incidents_page ON declared_incidents(page, opened);
)sql"},

      // Nothing uses the table any more; its rows go with it.
      {34, R"sql(
DROP TABLE declared_incidents;
)sql"},

      // A count every change to what a scope sees bumps, whichever process or connection
      // writes it, so a scope's subject sets can be kept between reads and known to be stale.
      {35, R"sql(
CREATE TABLE scope_changes (n INTEGER NOT NULL);
INSERT INTO scope_changes (n) VALUES (0);
CREATE TRIGGER customers_scope_ins AFTER INSERT ON customers
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER customers_scope_del AFTER DELETE ON customers
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER customers_scope_upd AFTER UPDATE OF id, parent ON customers
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER accounts_scope_ins AFTER INSERT ON accounts
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER accounts_scope_del AFTER DELETE ON accounts
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER accounts_scope_upd AFTER UPDATE OF id, customer ON accounts
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER sites_scope_ins AFTER INSERT ON sites
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER sites_scope_del AFTER DELETE ON sites
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER sites_scope_upd AFTER UPDATE OF id, customer, account, parent_site ON sites
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER placements_scope_ins AFTER INSERT ON placements
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER placements_scope_del AFTER DELETE ON placements
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER placements_scope_upd AFTER UPDATE OF site, host, to_ts ON placements
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER hosts_scope_ins AFTER INSERT ON hosts
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER hosts_scope_del AFTER DELETE ON hosts
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER hosts_scope_upd AFTER UPDATE OF id ON hosts
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER monitors_scope_ins AFTER INSERT ON monitors
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER monitors_scope_del AFTER DELETE ON monitors
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER monitors_scope_upd AFTER UPDATE OF id, owner, site, host, target ON monitors
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER targets_scope_ins AFTER INSERT ON targets
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER targets_scope_del AFTER DELETE ON targets
  BEGIN UPDATE scope_changes SET n = n + 1; END;
CREATE TRIGGER targets_scope_upd AFTER UPDATE OF id, kind ON targets
  BEGIN UPDATE scope_changes SET n = n + 1; END;
)sql"},

      // A target belongs to one owner. A target that monitors of several owners shared stays,
      // with its check row, results and incidents, with the owner of its oldest monitor (whom
      // it was made for); every other owner's monitors move to a new target of that owner with
      // the same check, which starts unknown and is due at once. A customer's target carries
      // its customer in its key; the operators' keys stay as they are. Nothing is deleted.
      // (Its first form joined unindexed temporary tables and took minutes on a large estate;
      // this one leaves the same rows.)
      {36, splitTargets(36, "SELECT id, target, owner FROM monitors", "|customer:")},

      // The operators' monitors of different customers' sites never share a target: a target
      // of the operators' is split by the customer of each monitor's site, the group of the
      // oldest monitor keeping it, its history and a key marked with its customer; every other
      // group moves to a new target marked with its own (none for sites of no customer).
      {37, splitTargets(37,
                        "SELECT m.id, m.target, COALESCE(s.customer, 0) FROM monitors m "
                        "LEFT JOIN sites s ON s.id = m.site WHERE m.owner = 0",
                        "|site-customer:")},

      // When a site last changed customer: what was said about the site before is its old
      // customer's history, which the new one does not read.
      {38, R"sql(
ALTER TABLE sites ADD COLUMN customer_since INTEGER NOT NULL DEFAULT 0;
)sql"},

      // The hosts whose results files hold a target's rows, kept as its monitors leave it (for
      // another target, site or host, or gone) and as a site they were on is deleted: a target
      // whose monitors all moved away still says where its past was filed, found by one read
      // of its own rows instead of a look under every host. And the side a target's stored
      // key names (its customer, or the customer of the site the operators' check watched),
      // indexed, so that a side lists its past without reading every key.
      {39, R"sql(
CREATE TABLE target_hosts (
  target INTEGER NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
  host INTEGER NOT NULL,
  PRIMARY KEY (target, host)) WITHOUT ROWID;
CREATE TRIGGER monitors_left_upd AFTER UPDATE OF target, site, host ON monitors
  WHEN OLD.target IS NOT NEW.target OR OLD.site IS NOT NEW.site OR OLD.host IS NOT NEW.host
  BEGIN )sql" + std::string(kMonitorLeft) +
               R"sql( END;
CREATE TRIGGER monitors_left_del AFTER DELETE ON monitors
  BEGIN )sql" + std::string(kMonitorLeft) +
               R"sql( END;
ALTER TABLE targets ADD COLUMN side INTEGER GENERATED ALWAYS AS (
  CASE WHEN length(rtrim(key, '0123456789')) < length(key)
        AND (substr(rtrim(key, '0123456789'), -10) = '|customer:'
             OR substr(rtrim(key, '0123456789'), -15) = '|site-customer:')
       THEN CAST(substr(key, length(rtrim(key, '0123456789')) + 1) AS INTEGER)
       ELSE 0 END) VIRTUAL;
CREATE INDEX targets_side ON targets(side) WHERE side <> 0;
CREATE TRIGGER sites_left_del BEFORE DELETE ON sites
  BEGIN
    INSERT INTO target_hosts (target, host)
      SELECT DISTINCT m.target, p.host FROM monitors m JOIN placements p ON p.site = OLD.id
       WHERE m.site = OLD.id AND NOT EXISTS
             (SELECT 1 FROM target_hosts k WHERE k.target = m.target AND k.host = p.host);
  END;
)sql"},
  };
}

}  // namespace kestrane::store
