// The steps of the month files: one host's results (kind "results") and agent samples (kind
// "metrics") of one calendar month.
//
// A step, once released, is never edited: files in the field have run it. Changes go into a
// new step at the end. Steps that introduce a minute table also record in `meta` whether the
// minutes of rows already in the file still have to be rolled up (see rolled_1m_rule).
#include <vector>

#include "store/frame/schema.hpp"
#include "store/results/series.hpp"

namespace kestrane::store {

// The order of the list matters because later steps build on earlier ones: step 4 empties the
// results_1m that step 3 created, and step 5 updates a row of meta, which an UPDATE would not add
// if it were missing. A file that stopped after step 3 gets the new bookkeeping from step 4, while
// a new file passes through both and ends with the same tables. Part of the SQL of steps 3 and 4
// comes from rolled_1m_rule, so changing that function also changes steps that files have already
// run.
std::vector<Migration> results_migrations() {
  // Without a rowid, the key of results is also its storage order: one target's rows lie together
  // by time, and results_ts serves reads by time across targets. The timings may be NULL, which
  // keeps a missing one apart from a measured 0; t_wait reads NULL in rows older than step 2.
  // results_1m has no pair in its key, so pairs with the same target, family and ts share one row.
  // Step 5 sets the flag to '0' where results holds rows and leaves it as it was in an empty file.
  return {
      {1, R"sql(
CREATE TABLE results (
  target INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  family INTEGER NOT NULL DEFAULT 0,
  pair TEXT NOT NULL DEFAULT 'single',
  probe INTEGER NOT NULL DEFAULT 0,
  pair_id INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  signature TEXT NOT NULL DEFAULT '',
  error_class TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  rtt INTEGER,
  t_dns INTEGER,
  t_connect INTEGER,
  t_tls INTEGER,
  t_ttfb INTEGER,
  t_download INTEGER,
  t_total INTEGER,
  http_status INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  final_url TEXT NOT NULL DEFAULT '',
  redirects INTEGER NOT NULL DEFAULT 0,
  tls_version TEXT NOT NULL DEFAULT '',
  cipher TEXT NOT NULL DEFAULT '',
  cdn TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  extra TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (target, ts, family, pair)
) WITHOUT ROWID;
CREATE INDEX results_ts ON results(ts);
)sql"},

      {2, R"sql(
ALTER TABLE results ADD COLUMN t_wait INTEGER;
)sql"},

      {3, R"sql(
CREATE TABLE results_1m (
  target INTEGER NOT NULL,
  family INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  n INTEGER NOT NULL,
  s_total INTEGER NOT NULL,
  x_total INTEGER NOT NULL,
  s_rtt INTEGER NOT NULL,
  x_rtt INTEGER NOT NULL,
  down INTEGER NOT NULL,
  PRIMARY KEY (target, family, ts)
) WITHOUT ROWID;
)sql" + rolled_1m_rule("results")},

      // Minutes rolled before results_rolled existed are dropped and rolled again under the
      // new bookkeeping.
      {4, R"sql(
CREATE TABLE results_rolled (
  target INTEGER PRIMARY KEY,
  since INTEGER NOT NULL
);
DELETE FROM results_1m;
)sql" + rolled_1m_rule("results")},

      {5, R"sql(
UPDATE meta SET value = '0'
 WHERE key = 'rolled_1m' AND EXISTS (SELECT 1 FROM results);
)sql"},

      {6, R"sql(
CREATE TABLE results_tpl (
  id INTEGER PRIMARY KEY,
  target INTEGER NOT NULL,
  tpl BLOB NOT NULL UNIQUE
);
CREATE INDEX results_tpl_target ON results_tpl(target);
)sql"},
  };
}

// Most steps here widen samples. SQLite adds a NOT NULL column to an existing table only with a
// non-NULL default, hence the DEFAULT 0 throughout; a sample older than a column reads 0 there,
// the same as a measured zero. Added columns go to the end, so iowait comes after extra, and a
// query that counts positions instead of naming columns breaks easily. Step 9 takes its SQL from
// series_statements(), so an edit there alters a released step, and files that have run it keep
// the table they got.
std::vector<Migration> metrics_migrations() {
  // SQLite cannot drop the UNIQUE on login in place, so step 7 fills a second table, drops the
  // first and takes over its name; the copy has to come before the drop. It cannot collide, since
  // logins unique by themselves stay unique with a uid added. Afterwards ('web', 1001) as id 4 and
  // ('web', 1002) as id 5 can coexist, and samples of user 4 still mean the first. No foreign key
  // links user_samples to users, so the schema would not catch a changed id.
  return {
      {1, R"sql(
CREATE TABLE samples (
  ts INTEGER NOT NULL PRIMARY KEY,
  cpu INTEGER NOT NULL DEFAULT 0,
  load1 INTEGER NOT NULL DEFAULT 0,
  mem_total INTEGER NOT NULL DEFAULT 0,
  mem_used INTEGER NOT NULL DEFAULT 0,
  mem_avail INTEGER NOT NULL DEFAULT 0,
  swap_used INTEGER NOT NULL DEFAULT 0,
  procs INTEGER NOT NULL DEFAULT 0,
  net_rx INTEGER NOT NULL DEFAULT 0,
  net_tx INTEGER NOT NULL DEFAULT 0,
  disk_read INTEGER NOT NULL DEFAULT 0,
  disk_write INTEGER NOT NULL DEFAULT 0,
  extra TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
)sql"},

      {2, R"sql(
ALTER TABLE samples ADD COLUMN iowait INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN load5 INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN load15 INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN temp INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN cpu_mhz INTEGER NOT NULL DEFAULT 0;
)sql"},

      {3, R"sql(
ALTER TABLE samples ADD COLUMN disk_busy INTEGER NOT NULL DEFAULT 0;
)sql"},

      {4, R"sql(
ALTER TABLE samples ADD COLUMN mem_free INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN mem_buffers INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN mem_cached INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN swap_total INTEGER NOT NULL DEFAULT 0;
)sql"},

      {5, R"sql(
ALTER TABLE samples ADD COLUMN psi_cpu INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN psi_cpu_full INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN psi_mem INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN psi_mem_full INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN psi_io INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN psi_io_full INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN procs_running INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN procs_blocked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN fds INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN fds_max INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN cpu_mhz_min INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp4_inuse INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp4_tw INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp4_orphan INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp4_mem INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp6_inuse INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp6_tw INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp6_orphan INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp6_mem INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp_retrans INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp_active INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp_passive INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN tcp_fails INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN listen_over INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN listen_drops INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN net_errs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN net_drops INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN ecc_ce INTEGER NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN ecc_ue INTEGER NOT NULL DEFAULT 0;
)sql"},

      {6, R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL UNIQUE,
  uid INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE user_samples (
  ts INTEGER NOT NULL,
  user INTEGER NOT NULL,
  cpu INTEGER NOT NULL DEFAULT 0,
  rss INTEGER NOT NULL DEFAULT 0,
  mem INTEGER NOT NULL DEFAULT 0,
  procs INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ts, user)
) WITHOUT ROWID;

CREATE TABLE extra_state (
  key TEXT NOT NULL,
  ts INTEGER NOT NULL,
  val TEXT NOT NULL,
  PRIMARY KEY (key, ts)
) WITHOUT ROWID;
)sql"},

      // A user is now the pair of login and uid, so one login may appear with several uids.
      // Ids are kept because user_samples refers to them.
      {7, R"sql(
CREATE TABLE users_pairs (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL,
  uid INTEGER NOT NULL DEFAULT 0,
  UNIQUE (login, uid)
);
INSERT INTO users_pairs (id, login, uid) SELECT id, login, uid FROM users;
DROP TABLE users;
ALTER TABLE users_pairs RENAME TO users;
)sql"},

      {8, R"sql(
CREATE TABLE extra_tpl (
  key TEXT NOT NULL,
  ts INTEGER NOT NULL,
  tpl BLOB NOT NULL,
  PRIMARY KEY (key, ts)
) WITHOUT ROWID;
)sql"},

      {9, series_statements().create_samples_1m},

      {10, R"sql(
CREATE TABLE user_walks (
  ts INTEGER PRIMARY KEY,
  walk BLOB NOT NULL
);
)sql"},
  };
}

}  // namespace kestrane::store
