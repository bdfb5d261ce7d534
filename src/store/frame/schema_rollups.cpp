// The steps of the roll-up file (kind "rollups").
//
// A step, once released, is never edited: files in the field have run it. Changes go into a
// new step at the end.
#include <vector>

#include "store/frame/schema.hpp"

namespace kestrane::store {

// Each step creates a table of its own, so none rewrites rows that an earlier step stored. In
// rollups the key keeps one series together by period and bucket, while rollups_bucket serves
// reads of one bucket across series. The min, avg, percentile and max columns may be NULL, so a
// bucket can have a count without any figure for a phase.
std::vector<Migration> rollups_migrations() {
  // The table rolled has no rowid, so its INTEGER key is not filled in by SQLite: an insert
  // without a day fails instead of getting a made-up number. Its key also holds one row per day,
  // as availability holds one per target and day.
  return {
      {1, R"sql(
CREATE TABLE rollups (
  series TEXT NOT NULL,
  family INTEGER NOT NULL DEFAULT 0,
  pair TEXT NOT NULL DEFAULT 'single',
  period TEXT NOT NULL,
  bucket INTEGER NOT NULL,
  count INTEGER NOT NULL,
  failures INTEGER NOT NULL,
  rtt_min INTEGER, rtt_avg INTEGER, rtt_p50 INTEGER, rtt_p95 INTEGER, rtt_max INTEGER,
  dns_min INTEGER, dns_avg INTEGER, dns_p50 INTEGER, dns_p95 INTEGER, dns_max INTEGER,
  connect_min INTEGER, connect_avg INTEGER, connect_p50 INTEGER, connect_p95 INTEGER,
  connect_max INTEGER,
  tls_min INTEGER, tls_avg INTEGER, tls_p50 INTEGER, tls_p95 INTEGER, tls_max INTEGER,
  ttfb_min INTEGER, ttfb_avg INTEGER, ttfb_p50 INTEGER, ttfb_p95 INTEGER, ttfb_max INTEGER,
  download_min INTEGER, download_avg INTEGER, download_p50 INTEGER, download_p95 INTEGER,
  download_max INTEGER,
  total_min INTEGER, total_avg INTEGER, total_p50 INTEGER, total_p95 INTEGER, total_max INTEGER,
  PRIMARY KEY (series, family, pair, period, bucket)
) WITHOUT ROWID;
CREATE INDEX rollups_bucket ON rollups(period, bucket);
)sql"},

      {2, R"sql(
CREATE TABLE availability (
  target INTEGER NOT NULL,
  day INTEGER NOT NULL,
  ok INTEGER NOT NULL DEFAULT 0,
  down INTEGER NOT NULL DEFAULT 0,
  degraded INTEGER NOT NULL DEFAULT 0,
  other INTEGER NOT NULL DEFAULT 0,
  unknown INTEGER NOT NULL DEFAULT 0,
  first_ts INTEGER NOT NULL DEFAULT 0,
  last_ts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (target, day)
) WITHOUT ROWID;
CREATE INDEX availability_day ON availability(day);
)sql"},

      {3, R"sql(
CREATE TABLE rolled (
  day INTEGER PRIMARY KEY,
  done_at INTEGER NOT NULL,
  targets INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
)sql"},
  };
}

}  // namespace kestrane::store
