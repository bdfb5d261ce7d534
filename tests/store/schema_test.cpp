// The schema steps of every store file kind, run against real SQLite files the way the store
// runs them: one transaction per step, with the `meta` rows written alongside.
#include "store/frame/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/results/series.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using TextRow = std::vector<std::string>;
// Stands for SQL NULL in the rows read back, so a NULL column and an empty string compare as
// different. one() also returns it when there is no row; queries that must tell the two cases
// apart wrap the column in quote(), which gives the text NULL instead.
constexpr const char* kNull = "<null>";

// The number of the last step by file kind. Adding a step means raising the number here, since the
// step count is compared with it. Several tests also loop over this map to build one database per
// kind, so a kind left out of it is skipped there.
const std::map<std::string, int> kLastVersion = {
    {"kestrane", 39}, {"history", 14}, {"rollups", 3}, {"results", 6}, {"metrics", 10}};

// One connection to a file in a fresh temporary directory, with the settings the store gives
// its connections that matter to schema steps.
class Db {
 public:
  // A failed open is recorded with ADD_FAILURE because the fatal ASSERT macros return from the
  // function and cannot be used in a constructor.
  explicit Db(const std::string& name) {
    path_ = dir_.path() / (name + ".db");
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    // SQLite keeps foreign_keys per connection and ignores a change to it inside a transaction, so
    // it has to be set here, before migrate() opens its first one. Without it the cascade and
    // refusal tests on the main file would see no foreign key at work.
    must("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  }
  // The body runs before the members are destroyed, so the connection is closed while dir_ still
  // exists. sqlite3_close refuses to close while a prepared statement is open, which is why rows()
  // and bound() finalize theirs.
  ~Db() { sqlite3_close(db_); }
  // The handle has one owner; a copy would close it a second time. The tests that keep several
  // databases in a map hold them through unique_ptr for this reason.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs a script; the database's message on failure, else "".
  std::string exec(const std::string& sql) {
    // sqlite3_exec stops at the first statement that fails, and earlier statements of the script
    // stay in effect unless a transaction around them is rolled back. The message is allocated by
    // SQLite, so it is copied into a string first and then released with sqlite3_free.
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    std::string msg = err != nullptr ? err : "error";
    sqlite3_free(err);
    return msg;
  }
  // For scripts that have to succeed. The fatal assertion returns from must() alone: the calling
  // test is marked as failed but carries on with its next line.
  void must(const std::string& sql) { ASSERT_EQ(exec(sql), "") << sql; }

  // Returns the rows as text, so numbers are compared as strings such as "2". Just the first
  // statement of the SQL is compiled. A statement that does not compile records a failure with its
  // text and gives no rows.
  std::vector<TextRow> rows(const std::string& sql) {
    std::vector<TextRow> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
      return out;
    }
    out = collect(st);
    sqlite3_finalize(st);
    return out;
  }
  // Runs one statement with integer arguments bound in order and returns its rows.
  std::vector<TextRow> bound(const std::string& sql, const std::vector<int64_t>& args) {
    std::vector<TextRow> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
      return out;
    }
    // The count must match exactly, because SQLite reads a parameter left unbound as NULL and the
    // statement would run with an empty range instead of failing.
    EXPECT_EQ(sqlite3_bind_parameter_count(st), static_cast<int>(args.size()));
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1 while the vector counts from 0, so args[0] goes to
      // parameter 1.
      sqlite3_bind_int64(st, static_cast<int>(i) + 1, args[i]);
    }
    out = collect(st);
    sqlite3_finalize(st);
    return out;
  }
  // The first column of the first row. No row and a NULL value both come back as kNull, so a test
  // that cares about the difference has to ask in another way.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? kNull : r[0][0];
  }
  // The first column of every row.
  std::vector<std::string> col(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : rows(sql)) out.push_back(r.at(0));
    return out;
  }

  // Applies the kind's steps above the file's version up to `upto` (0 = the last), each in its
  // own transaction with `schema_version` and `purpose` written beside it and `created` on a
  // new file's first step.
  void migrate(const std::string& kind, int upto = 0) {
    // A fixture brings its own `meta` table with its version in it, so the table is created only
    // when missing.
    must("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // On a new file the row is missing, one() returns "<null>" and atoi turns that into 0, which
    // puts every step above the current version.
    int current = std::atoi(one("SELECT value FROM meta WHERE key = 'schema_version'").c_str());
    for (const Migration& m : migrations(kind)) {
      // With a file at 18 and upto 19, steps 1 to 18 are skipped as done, 19 runs, and the later
      // ones are skipped by the limit. Because current moves up with each step, the list has to be
      // in rising order; a lower number coming later would be passed over silently.
      if (m.version <= current || (upto != 0 && m.version > upto)) continue;
      // IMMEDIATE takes the write lock at the start, not at the first write, so the step cannot
      // fail halfway through on getting it.
      must("BEGIN IMMEDIATE");
      std::string err = exec(m.sql);
      if (!err.empty()) {
        // Takes the file back to the last committed step. The result is ignored because SQLite
        // ends the transaction by itself on some errors, and ROLLBACK then reports that there is
        // none.
        exec("ROLLBACK");
        FAIL() << kind << " schema " << m.version << ": " << err;
      }
      // `key` is the primary key, so REPLACE overwrites the version of the step before. Being
      // written in the step's own transaction, the number and the schema it describes are
      // committed together or not at all.
      must("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
           std::to_string(m.version) + "'), ('purpose', '" + kind + "')");
      // current still holds the version from before this step, so this is true for the first step
      // of a new file and false for a file that came from a fixture at version 1. That is how a
      // fixture's own `created` survives the upgrade.
      if (current == 0) {
        must(
            "INSERT OR IGNORE INTO meta (key, value) VALUES "
            "('created', strftime('%Y-%m-%dT%H:%M:%SZ','now'))");
      }
      must("COMMIT");
      // Moved on after the commit, so the skip test and the `created` test of the next round see
      // the version the file now has.
      current = m.version;
    }
  }

  // A missing key gives kNull, which the results step 5 test relies on. The key is pasted into the
  // SQL as it is, so it must not contain a quote.
  std::string meta(const std::string& key) {
    return one("SELECT value FROM meta WHERE key = '" + key + "'");
  }

  // Everything sqlite_master says about the schema except where pages lie.
  std::vector<TextRow> schema() {
    // Sorting by type and name takes the order of creation out of the comparison. The sql column
    // is the text of the CREATE statement, so two tables with the same columns but differently
    // written definitions count as different.
    return rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  }
  // Sorted by cid, the column's position in the table, so callers check the order of the columns
  // as well as their names.
  std::vector<std::string> columns(const std::string& table) {
    return col("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  }
  // "type notnull default pk" of one column.
  std::string column(const std::string& table, const std::string& name) {
    // "notnull" is quoted because NOTNULL is an operator in SQLite. dflt_value is the text of the
    // default expression, so a string default keeps its quotes and a column without a default
    // shows <null>. pk is the column's place in the primary key counted from 1, or 0 outside it.
    auto r = rows("SELECT type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                  "') WHERE name = '" + name + "'");
    // Gives a readable mismatch for a column that does not exist, where indexing r[0] would read
    // past an empty vector.
    if (r.empty()) return "missing";
    return r[0][0] + " " + r[0][1] + " " + r[0][2] + " " + r[0][3];
  }

 private:
  // Steps the statement to its end and copies its rows. The caller keeps ownership of the
  // statement and finalizes it.
  std::vector<TextRow> collect(sqlite3_stmt* st) {
    std::vector<TextRow> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      TextRow r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        // The pointer from sqlite3_column_text is good only until the next step, so the text is
        // copied at once. The copy ends at the first zero byte, which is why blobs are read
        // through hex(): the fixture's config 00112233 starts with one.
        r.push_back(t == nullptr ? kNull : reinterpret_cast<const char*>(t));
      }
      out.push_back(std::move(r));
    }
    // Tells the end of the rows from an error partway. On an error the rows read so far are still
    // returned, next to the recorded failure.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
    return out;
  }

  // A directory per object lets two databases of the same kind be open at once, as `fresh` and
  // `old` are in the step-one test, although both files have the same name.
  support::TempDir dir_{"schema"};
  fs::path path_;
  sqlite3* db_ = nullptr;
};

// A file that cannot be opened reads as an empty string, and an empty script runs without error.
// Tests that use a fixture therefore need a check that its content arrived, such as the version
// assertion or the row counts.
std::string read_fixture(const std::string& name) {
  std::ifstream in(fs::path(KESTRANE_SOURCE_DIR) / "tests/store/fixtures" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------

TEST(SchemaSteps, EveryKindIsNumberedWithoutGaps) {
  for (const auto& [kind, last] : kLastVersion) {
    auto steps = migrations(kind);
    // Fatal, so that a wrong count for a kind is reported once rather than as a run of shifted
    // version numbers.
    ASSERT_EQ(steps.size(), static_cast<size_t>(last)) << kind;
    for (size_t i = 0; i < steps.size(); ++i) {
      // migrate() skips numbers at or below the current version, so a repeated or misplaced number
      // would leave a step out without an error.
      EXPECT_EQ(steps[i].version, static_cast<int>(i) + 1) << kind;
      // An empty script succeeds in SQLite, so such a step would raise the version without
      // changing anything.
      EXPECT_FALSE(steps[i].sql.empty()) << kind << " " << steps[i].version;
    }
  }
  // An unknown kind gives an empty list, not an exception; migrate() on one would create `meta`
  // and write no version.
  EXPECT_THAT(migrations("nope"), IsEmpty());
  EXPECT_THAT(migrations(""), IsEmpty());
}

// What a finished file of one kind contains. The lists are compared element by element with
// results sorted by name, so a new table or index has to go in at its sorted place, not at the
// end.
struct KindSchema {
  std::string kind;
  std::vector<std::string> tables;   // sorted, `meta` included
  std::vector<std::string> indexes;  // named indexes, sorted
  // Tables whose CREATE text ends in WITHOUT ROWID, also sorted by name. They are named in
  // `tables` as well.
  std::vector<std::string> without_rowid;
};

const std::vector<KindSchema>& kind_schemas() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the loops over it.
  static const std::vector<KindSchema> k = {
      {"kestrane",
       {"accounts",
        "agents",
        "alert_rules",
        "channels",
        "checks",
        "connectors",
        "customer_identities",
        "customers",
        "domains",
        "host_groups",
        "hosts",
        "join_tokens",
        "maintenance_windows",
        "meta",
        "monitors",
        "placements",
        "policies",
        "scope_changes",
        "sessions",
        "settings",
        "sites",
        "status_pages",
        "subscriptions",
        "target_hosts",
        "target_splits",
        "targets",
        "tokens",
        "users"},
       {"accounts_customer",
        "agents_host",
        "agents_token",
        "connectors_name",
        "customer_identities_customer",
        "customers_parent",
        "hosts_group",
        "join_tokens_hash",
        "maintenance_windows_open",
        "monitors_host",
        "monitors_owner",
        "monitors_site",
        "monitors_target",
        "placements_host",
        "placements_site",
        "sites_account",
        "sites_customer",
        "sites_parent",
        "sites_system_user",
        "subscriptions_user",
        "targets_side",
        "users_login_nocase"},
       {"target_hosts"}},
      {"history",
       {"alerts", "announcement_mails", "announcements", "deletions", "event_drops", "events",
        "evidence", "incident_carries", "incidents", "meta", "published_incidents",
        "published_updates", "snapshots"},
       {"alerts_incident", "alerts_pending", "alerts_ts", "announcement_mails_run", "events_kind",
        "events_subject", "events_subject_id", "events_ts", "evidence_incident", "incidents_open",
        "incidents_parent", "incidents_target", "published_incidents_page",
        "published_updates_incident", "snapshots_domain"},
       {"incident_carries"}},
      {"rollups",
       {"availability", "meta", "rolled", "rollups"},
       {"availability_day", "rollups_bucket"},
       {"availability", "rolled", "rollups"}},
      {"results",
       {"meta", "results", "results_1m", "results_rolled", "results_tpl"},
       {"results_tpl_target", "results_ts"},
       {"results", "results_1m"}},
      {"metrics",
       {"extra_state", "extra_tpl", "meta", "samples", "samples_1m", "user_samples", "user_walks",
        "users"},
       {},
       {"extra_state", "extra_tpl", "samples", "user_samples"}},
  };
  return k;
}

TEST(SchemaMigrate, NewFileOfEveryKindReachesItsLastStep) {
  for (const KindSchema& want : kind_schemas()) {
    SCOPED_TRACE(want.kind);
    // A new database for each kind, so the table list holds nothing left by another kind.
    Db db(want.kind);
    db.migrate(want.kind);
    EXPECT_EQ(db.meta("schema_version"), std::to_string(kLastVersion.at(want.kind)));
    EXPECT_EQ(db.meta("purpose"), want.kind);
    EXPECT_THAT(db.meta("created"),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    // SQLite lists its own sqlite_sequence table here too once a table uses AUTOINCREMENT, so such
    // a column would show up as an extra table.
    EXPECT_EQ(db.col("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              want.tables);
    // The indexes SQLite makes by itself for PRIMARY KEY and UNIQUE have a NULL sql column.
    // Leaving them out keeps just the ones made by CREATE INDEX.
    EXPECT_EQ(db.col("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                     "ORDER BY name"),
              want.indexes);
    // The pattern has no trailing %, so the clause must be the very end of the CREATE text; a
    // further table option after it would drop the table from this list.
    EXPECT_EQ(db.col("SELECT name FROM sqlite_master WHERE type = 'table' "
                     "AND sql LIKE '%WITHOUT ROWID' ORDER BY name"),
              want.without_rowid);
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    // These two kinds keep minute tables. A new file has no raw rows, so no minutes are owed and
    // the flag is 1; files that already hold raw rows end up with 0, as the data step tests show.
    if (want.kind == "results" || want.kind == "metrics") {
      EXPECT_EQ(db.meta("rolled_1m"), "1");
    }
  }
}

// A file left at step 1 by an old binary, with rows in it, takes the same steps as a new file
// and ends with exactly the same schema.
TEST(SchemaMigrate, FileFromStepOneEndsLikeANewFile) {
  for (const auto& [kind, last] : kLastVersion) {
    SCOPED_TRACE(kind);
    Db fresh(kind);
    fresh.migrate(kind);

    Db old(kind);
    old.must(read_fixture(kind + "-v1.sql"));
    // The steps have to run with enforcement on, as on the store's connections. With it on, DROP
    // TABLE first deletes the table's rows, which can act on the rows that refer to them, so a
    // step that rebuilds a table may behave differently.
    old.must("PRAGMA foreign_keys = ON");  // the dump turns them off
    // Shows that the fixture was really loaded. With an empty script the file would start from
    // version 0, take the same path as `fresh` and make the schema comparison below pass for
    // nothing.
    ASSERT_EQ(old.meta("schema_version"), "1");
    old.migrate(kind);

    // Compares the CREATE texts as well as the names, so the fixture's step 1 tables must be
    // written exactly as step 1 writes them today.
    EXPECT_EQ(old.schema(), fresh.schema());
    EXPECT_EQ(old.meta("schema_version"), std::to_string(last));
    // The fixture's own date. migrate() writes `created` just for a file that starts at version 0,
    // so a different value here would mean an old file was taken for a new one.
    EXPECT_EQ(old.meta("created"), "2024-03-05T10:20:30Z");
    EXPECT_THAT(old.rows("PRAGMA foreign_key_check"), IsEmpty());
    EXPECT_EQ(old.one("PRAGMA integrity_check"), "ok");
  }
}

TEST(SchemaMigrate, FixtureRowsSurviveTheUpgrade) {
  Db db("kestrane");
  db.must(read_fixture("kestrane-v1.sql"));
  db.migrate("kestrane");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sites"), "2");
  EXPECT_EQ(db.rows("SELECT id, owner, owner_user, name, hex(config), accepts, urgency "
                    "FROM channels"),
            (std::vector<TextRow>{{"7", "0", "0", "ops", "00112233", "{}", "{}"}}));
  // Checks three later columns at once: '{}' for prefs, an empty email and 0 for created_by join
  // to "{}0". If one of them were NULL the whole expression would be NULL and read as "<null>".
  EXPECT_EQ(db.one("SELECT prefs || email || created_by FROM users WHERE id = 1"), "{}0");

  Db results("results");
  results.must(read_fixture("results-v1.sql"));
  results.migrate("results");
  EXPECT_EQ(results.meta("rolled_1m"), "0");  // raw rows exist, their minutes are owed
  // t_wait was not measured for these rows, so the step leaves it NULL, not 0, which would read as
  // a measured value.
  EXPECT_EQ(results.one("SELECT COUNT(*) FROM results WHERE t_wait IS NULL"), "2");

  Db metrics("metrics");
  metrics.must(read_fixture("metrics-v1.sql"));
  metrics.migrate("metrics");
  EXPECT_EQ(metrics.meta("rolled_1m"), "0");
  // cpu comes through unchanged and adds up to 550. ecc_ue is NOT NULL with default 0, so old rows
  // take part with 0; a nullable column would make the sum, and with it the whole text, NULL.
  EXPECT_EQ(metrics.one("SELECT SUM(cpu) || '/' || SUM(ecc_ue) FROM samples"), "550/0");
}

// ---------------------------------------------------------------------------------------------
// Columns after the last step, in order.

TEST(SchemaColumns, KeyTablesAfterTheLastStep) {
  struct Case {
    std::string kind, table;
    std::vector<std::string> cols;
  };
  // Column order matters here: ALTER TABLE ADD COLUMN can only append, so t_wait stands last in
  // results, while a column in the middle, such as owner_user in channels, needs the table to be
  // built in that order.
  const std::vector<Case> cases = {
      {"kestrane",
       "users",
       {"id", "login", "password_hash", "totp_secret", "scope_kind", "scope_ref", "mode", "role",
        "created", "last_login", "disabled", "email", "prefs", "created_by"}},
      {"kestrane",
       "sites",
       {"id",           "domain",        "type",         "parent_site",   "account",
        "customer",     "tags",          "preset",       "canonical_url", "canonical_checked",
        "status",       "status_reason", "status_since", "note",          "created",
        "archived",     "forward",       "panel_state",  "system_user",   "panel_addrs",
        "problems",     "panel_created", "check_url",    "ns_managed",    "ns_detail",
        "mail_service", "mx_state",      "mx_detail",    "customer_since"}},
      {"kestrane",
       "checks",
       {"target",      "interval",     "timeout",     "enabled",    "state",
        "state_since", "last_run",     "next_due",    "failures",   "successes",
        "incident",    "last_status",  "last_error",  "last_total", "last_ttfb",
        "last_rtt",    "last_address", "last_v4",     "last_v6",    "last_ms_v4",
        "last_ms_v6",  "last_rtt_v4",  "last_rtt_v6", "seen_ok",    "problems"}},
      {"kestrane",
       "channels",
       {"id", "owner", "owner_user", "kind", "name", "config", "accepts", "urgency", "enabled",
        "last_test", "last_outcome", "created", "archived"}},
      {"kestrane",
       "hosts",
       {"id", "name", "addresses", "tags", "template", "provider", "status", "status_since", "note",
        "created", "archived", "host_group"}},
      {"kestrane",
       "host_groups",
       {"id", "name", "note", "rank", "pack", "created", "archived", "redundant"}},
      {"kestrane",
       "status_pages",
       {"id", "slug", "title", "description", "owner", "components", "created", "updated",
        "archived", "refresh", "incident_days", "window_days", "bar_hours"}},
      {"kestrane",
       "maintenance_windows",
       {"id", "owner", "scope_kind", "scope_ref", "from_ts", "to_ts", "condition", "recurrence",
        "mode", "declared_by", "note", "created", "closed", "public", "title"}},
      {"history",
       "incidents",
       {"id",
        "target",
        "opened",
        "confirmed",
        "resolved",
        "severity",
        "cause",
        "summary",
        "parent",
        "acked_by",
        "acked_at",
        "ack_note",
        "public",
        "public_title",
        "public_note",
        "nature",
        "ack_scope",
        "owner_acked_by",
        "owner_acked_at",
        "owner_ack_note",
        "owner_ack_scope"}},
      {"rollups",
       "rollups",
       {"series",       "family",       "pair",         "period",       "bucket",
        "count",        "failures",     "rtt_min",      "rtt_avg",      "rtt_p50",
        "rtt_p95",      "rtt_max",      "dns_min",      "dns_avg",      "dns_p50",
        "dns_p95",      "dns_max",      "connect_min",  "connect_avg",  "connect_p50",
        "connect_p95",  "connect_max",  "tls_min",      "tls_avg",      "tls_p50",
        "tls_p95",      "tls_max",      "ttfb_min",     "ttfb_avg",     "ttfb_p50",
        "ttfb_p95",     "ttfb_max",     "download_min", "download_avg", "download_p50",
        "download_p95", "download_max", "total_min",    "total_avg",    "total_p50",
        "total_p95",    "total_max"}},
      {"results",
       "results",
       {"target",      "ts",          "family",  "pair",        "probe", "pair_id",   "status",
        "signature",   "error_class", "error",   "rtt",         "t_dns", "t_connect", "t_tls",
        "t_ttfb",      "t_download",  "t_total", "http_status", "size",  "final_url", "redirects",
        "tls_version", "cipher",      "cdn",     "address",     "extra", "t_wait"}},
      {"metrics", "samples", {"ts",           "cpu",           "load1",         "mem_total",
                              "mem_used",     "mem_avail",     "swap_used",     "procs",
                              "net_rx",       "net_tx",        "disk_read",     "disk_write",
                              "extra",        "iowait",        "load5",         "load15",
                              "temp",         "cpu_mhz",       "disk_busy",     "mem_free",
                              "mem_buffers",  "mem_cached",    "swap_total",    "psi_cpu",
                              "psi_cpu_full", "psi_mem",       "psi_mem_full",  "psi_io",
                              "psi_io_full",  "procs_running", "procs_blocked", "fds",
                              "fds_max",      "cpu_mhz_min",   "tcp4_inuse",    "tcp4_tw",
                              "tcp4_orphan",  "tcp4_mem",      "tcp6_inuse",    "tcp6_tw",
                              "tcp6_orphan",  "tcp6_mem",      "tcp_retrans",   "tcp_active",
                              "tcp_passive",  "tcp_fails",     "listen_over",   "listen_drops",
                              "net_errs",     "net_drops",     "ecc_ce",        "ecc_ue"}},
      {"metrics", "users", {"id", "login", "uid"}},
  };
  // One migrated database per kind, shared by the cases, which only read from them. Each case's
  // kind must be a key of kLastVersion: operator[] on an unknown kind would insert an empty
  // pointer, and the call through it would crash.
  std::map<std::string, std::unique_ptr<Db>> dbs;
  for (const auto& [kind, last] : kLastVersion) {
    dbs[kind] = std::make_unique<Db>(kind);
    dbs[kind]->migrate(kind);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(dbs[c.kind]->columns(c.table), c.cols) << c.kind << "." << c.table;
  }
}

TEST(SchemaColumns, TypesDefaultsAndKeys) {
  struct Case {
    std::string kind, table, column, want;  // "type notnull default pk"
  };
  // Two readings: "INTEGER 1 0 2" is NOT NULL, default 0, second column of the key; "BLOB 1 <null>
  // 0" is NOT NULL without a default, so an insert must supply config. The first digit reports a
  // declared NOT NULL only, which is why checks.target shows 0 although it is in the primary key.
  const std::vector<Case> cases = {
      {"kestrane", "users", "totp_secret", "TEXT 1 '' 0"},
      {"kestrane", "users", "scope_ref", "TEXT 1 '[]' 0"},
      {"kestrane", "users", "prefs", "TEXT 1 '{}' 0"},
      {"kestrane", "customers", "parent", "INTEGER 0 <null> 0"},
      {"kestrane", "checks", "target", "INTEGER 0 <null> 1"},
      {"kestrane", "checks", "problems", "TEXT 1 '' 0"},
      {"kestrane", "channels", "owner_user", "INTEGER 1 0 0"},
      {"kestrane", "channels", "config", "BLOB 1 <null> 0"},
      {"kestrane", "connectors", "sync_interval", "INTEGER 1 3600 0"},
      {"kestrane", "host_groups", "rank", "INTEGER 1 100 0"},
      {"kestrane", "status_pages", "incident_days", "INTEGER 1 90 0"},
      {"kestrane", "subscriptions", "min_severity", "TEXT 1 'warning' 0"},
      {"kestrane", "alert_rules", "scope_ref", "INTEGER 1 0 2"},
      {"history", "evidence", "encoding", "TEXT 1 'gzip' 0"},
      {"history", "published_incidents", "status", "TEXT 1 'investigating' 0"},
      {"rollups", "rollups", "pair", "TEXT 1 'single' 3"},
      {"rollups", "rollups", "rtt_p95", "INTEGER 0 <null> 0"},
      {"results", "results", "t_wait", "INTEGER 0 <null> 0"},
      {"results", "results", "pair", "TEXT 1 'single' 4"},
      {"metrics", "samples", "extra", "TEXT 1 '' 0"},
      {"metrics", "samples", "ecc_ue", "INTEGER 1 0 0"},
      {"metrics", "samples_1m", "ts", "INTEGER 0 <null> 1"},
      {"metrics", "samples_1m", "n", "INTEGER 1 <null> 0"},
      {"metrics", "samples_1m", "s_cpu", "INTEGER 0 <null> 0"},
      {"metrics", "samples_1m", "i_cpu_mhz_min", "INTEGER 0 <null> 0"},
  };
  std::map<std::string, std::unique_ptr<Db>> dbs;
  for (const auto& [kind, last] : kLastVersion) {
    dbs[kind] = std::make_unique<Db>(kind);
    dbs[kind]->migrate(kind);
  }
  for (const Case& c : cases) {
    // The four parts are compared as one string, so a change to a column's type, default or key
    // place shows the old and new description side by side.
    EXPECT_EQ(dbs[c.kind]->column(c.table, c.column), c.want)
        << c.kind << "." << c.table << "." << c.column;
  }
}

TEST(SchemaColumns, SamplesMinuteTableFollowsTheSeriesTable) {
  Db db("metrics");
  db.migrate("metrics");
  auto cols = db.columns("samples_1m");
  // 57 is ts and n plus the 55 series columns. The assertion is fatal because the loop below reads
  // up to cols[56] and would run past a shorter list.
  ASSERT_EQ(cols.size(), 57u);
  EXPECT_EQ(cols[0], "ts");
  EXPECT_EQ(cols[1], "n");
  for (size_t i = 0; i < series_cols().size(); ++i) {
    // The offset of 2 skips ts and n. The two lists must agree by position, so a new series column
    // needs a metrics step that puts it at the same place in samples_1m.
    EXPECT_EQ(cols[i + 2], series_cols()[i].name());
  }
}

// ---------------------------------------------------------------------------------------------
// Constraints of the main file.

TEST(SchemaConstraints, MainFileRefusesWhatItMust) {
  Db db("kestrane");
  db.migrate("kestrane");
  // Parents come before children, because foreign keys are enforced while this runs. The rows are
  // picked for the cases below: target 1 has a monitor and target 2 only a check, and host 1 has
  // one archived agent and one live one.
  db.must(R"sql(
    INSERT INTO users (id, login, password_hash, created) VALUES (1, 'Admin', 'h', 1);
    INSERT INTO hosts (id, name, created) VALUES (1, 'web1', 1);
    INSERT INTO customers (id, kind, name, created) VALUES (1, 'reseller', 'r', 1);
    INSERT INTO customers (id, kind, parent, name, created) VALUES (2, 'customer', 1, 'c', 1);
    INSERT INTO customer_identities (customer, kind, value) VALUES (2, 'external', 'x');
    INSERT INTO accounts (id, host, customer, name, created) VALUES (1, 1, 2, 'a', 1);
    INSERT INTO sites (id, domain, account, customer, created) VALUES (1, 'example.org', 1, 2, 1);
    INSERT INTO placements (site, host, from_ts) VALUES (1, 1, 1);
    INSERT INTO targets (id, kind, key, created) VALUES (1, 'http', 'http:{}', 1), (2, 'tcp', 'tcp:{}', 1);
    INSERT INTO checks (target, interval, timeout) VALUES (1, 0, 10), (2, 0, 10);
    INSERT INTO monitors (name, target, interval, timeout, created) VALUES ('m', 1, 0, 10, 1);
    INSERT INTO agents (host, token_hash, enrolled, archived) VALUES (1, 'old', 1, 5);
    INSERT INTO agents (host, token_hash, enrolled) VALUES (1, 'live', 2);
  )sql");

  struct Case {
    std::string sql, error;  // "" = accepted
  };
  // The cases share one database and run in order, and what an accepted one changes stays. One
  // live agent per host is allowed: 'second' clashes with 'live', while 'gone' goes in because it
  // is archived. 'admin' clashes with 'Admin', so logins are unique regardless of case.
  const std::vector<Case> cases = {
      {"INSERT INTO users (login, password_hash, created) VALUES ('admin', 'h', 1)",
       "UNIQUE constraint failed: index 'users_login_nocase'"},
      {"INSERT INTO agents (host, token_hash, enrolled) VALUES (1, 'second', 3)",
       "UNIQUE constraint failed: agents.host"},
      {"INSERT INTO agents (host, token_hash, enrolled, archived) VALUES (1, 'gone', 3, 9)", ""},
      {"INSERT INTO customers (kind, name, created) VALUES ('admin', 'x', 1)",
       "CHECK constraint failed: kind IN ('reseller', 'customer')"},
      {"INSERT INTO placements (site, host, from_ts) VALUES (9, 1, 1)",
       "FOREIGN KEY constraint failed"},
      {"DELETE FROM targets WHERE id = 1", "FOREIGN KEY constraint failed"},
      {"DELETE FROM targets WHERE id = 2", ""},
      {"DELETE FROM customers WHERE id = 2", ""},
      {"DELETE FROM sites WHERE id = 1", ""},
  };
  // The whole message is compared, not just that there was one, so a statement refused by a
  // different constraint than the intended one fails the test.
  for (const Case& c : cases) EXPECT_EQ(db.exec(c.sql), c.error) << c.sql;

  // Deleting target 2 took its check along, whereas target 1 could not be deleted because a
  // monitor uses it.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM checks WHERE target = 2"), "0");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM customer_identities"), "0");
  // Deleting customer 2 removed its identity but kept the account, with its customer cleared.
  // quote() makes this NULL readable as text; without it a deleted account would look the same,
  // because one() returns kNull for a missing row as well.
  EXPECT_EQ(db.one("SELECT quote(customer) FROM accounts WHERE id = 1"), "NULL");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM placements"), "0");
}

// ---------------------------------------------------------------------------------------------
// Steps that move data: rows are written at the version before the step, then the step runs.

TEST(SchemaDataSteps, MainStep19RetiresGeneratedTLSMonitors) {
  Db db("kestrane");
  db.migrate("kestrane", 18);
  // Target 1 has a generated TLS monitor alone, target 2 has one beside a manual monitor, and
  // target 3 has a long archived one beside a live http monitor. Together they show when a check
  // must stop and when another monitor keeps it running.
  db.must(R"sql(
    INSERT INTO targets (id, kind, key, created) VALUES
      (1, 'tls', 't1', 1), (2, 'tls', 't2', 1), (3, 'http', 't3', 1);
    INSERT INTO checks (target, interval, timeout) VALUES (1, 0, 10), (2, 0, 10), (3, 0, 10);
    INSERT INTO monitors (id, name, target, interval, timeout, source, created, archived) VALUES
      (1, 'only tls', 1, 0, 10, 'preset:tls', 1, 0),
      (2, 'tls', 2, 0, 10, 'preset:tls', 1, 0),
      (3, 'kept by hand', 2, 0, 10, 'manual', 1, 0),
      (4, 'archived long ago', 3, 0, 10, 'preset:tls', 1, 42),
      (5, 'http', 3, 0, 10, 'preset:http', 1, 0);
  )sql");
  // The time the step writes cannot be known beforehand, so it is compared with a whole second
  // read just before. A value at or after it counts as written by the step; an old value like 42
  // does not.
  const std::string before = db.one("SELECT CAST(strftime('%s','now') AS INTEGER)");
  db.migrate("kestrane", 19);

  // The third column is 1 when the monitor was archived by the step. Monitors 1 and 2 are disabled
  // and archived; 3 is kept because its source is manual, 5 because its preset is another one.
  auto monitors = db.rows("SELECT id, enabled, archived >= " + before + " FROM monitors");
  EXPECT_EQ(monitors, (std::vector<TextRow>{{"1", "0", "1"},
                                            {"2", "0", "1"},
                                            {"3", "1", "0"},
                                            {"4", "1", "0"},  // already archived: left as it was
                                            {"5", "1", "0"}}));
  EXPECT_EQ(db.one("SELECT archived FROM monitors WHERE id = 4"), "42");
  // Check 1 lost its last live monitor and is switched off. Check 2 still serves monitor 3 and
  // check 3 still serves monitor 5, so both stay on.
  EXPECT_EQ(db.rows("SELECT target, enabled FROM checks ORDER BY target"),
            (std::vector<TextRow>{{"1", "0"}, {"2", "1"}, {"3", "1"}}));
}

TEST(SchemaDataSteps, MainStep21FillsSeenOk) {
  Db db("kestrane");
  db.migrate("kestrane", 20);
  // One check is ok by last_status alone, one by state alone, and one by neither, so the test
  // tells a step that looks at both columns from one that looks at a single column.
  db.must(R"sql(
    INSERT INTO targets (id, kind, key, created) VALUES (1, 'a', 'a', 1), (2, 'b', 'b', 1),
      (3, 'c', 'c', 1);
    INSERT INTO checks (target, interval, timeout, state, last_status) VALUES
      (1, 0, 1, 'down', 'ok'), (2, 0, 1, 'ok', 'down'), (3, 0, 1, 'down', 'down');
  )sql");
  const std::string before = db.one("SELECT CAST(strftime('%s','now') AS INTEGER)");
  db.migrate("kestrane", 21);
  // Either column being 'ok' is enough for the step to fill in the current time.
  EXPECT_THAT(db.col("SELECT seen_ok >= " + before + " FROM checks ORDER BY target"),
              ElementsAre("1", "1", "0"));
  // The comparison above would also give 0 for some old time, so the third check is tested for
  // exactly 0, the value for a check not known to have been ok.
  EXPECT_EQ(db.one("SELECT seen_ok FROM checks WHERE target = 3"), "0");
}

TEST(SchemaDataSteps, MainStep25RebuildsChannelsKeepingEveryRow) {
  Db db("kestrane");
  db.migrate("kestrane", 24);
  // The numbers 5, 3, 11, 10 and 12 all differ, so two columns swapped while copying the table
  // would show. enabled is 0 so that a row copied with the flag switched on would show too.
  db.must(R"sql(
    INSERT INTO channels (id, owner, kind, name, config, accepts, urgency, enabled, last_test,
                          last_outcome, created, archived)
    VALUES (5, 3, 'webhook', 'hook', X'CAFE', '{"severities":["critical"]}', '{"critical":5}',
            0, 11, 'ok', 10, 12);
  )sql");
  db.migrate("kestrane", 25);
  // The row keeps its id and its values, and the new owner_user is 0 for it.
  EXPECT_EQ(db.rows("SELECT id, owner, owner_user, kind, name, hex(config), accepts, urgency, "
                    "enabled, last_test, last_outcome, created, archived FROM channels"),
            (std::vector<TextRow>{{"5", "3", "0", "webhook", "hook", "CAFE",
                                   R"({"severities":["critical"]})", R"({"critical":5})", "0", "11",
                                   "ok", "10", "12"}}));
  // The same name is now allowed once per owning user.
  EXPECT_EQ(db.exec("INSERT INTO channels (owner, owner_user, kind, name, config, created) "
                    "VALUES (3, 1, 'email', 'hook', X'00', 1)"),
            "");
  // The same insert again. The first one passed because (3, 1, 'hook') differs from the existing
  // (3, 0, 'hook'); now the triple is taken, although the kind plays no part in the key.
  EXPECT_EQ(db.exec("INSERT INTO channels (owner, owner_user, kind, name, config, created) "
                    "VALUES (3, 1, 'email', 'hook', X'00', 1)"),
            "UNIQUE constraint failed: channels.owner, channels.owner_user, channels.name");
}

TEST(SchemaDataSteps, MainSteps28To30MoveGeneratedIntervalsToTheDefaultCadence) {
  Db db("kestrane");
  db.migrate("kestrane", 27);
  db.must(R"sql(
    INSERT INTO targets (id, kind, key, created) VALUES
      (1, 'ping', 'k1', 1), (2, 'http', 'k2', 1), (3, 'http', 'k3', 1), (4, 'disk', 'k4', 1),
      (5, 'tcp', 'k5', 1);
    INSERT INTO checks (target, interval, timeout) VALUES
      (1, 10, 5), (2, 300, 10), (3, 300, 10), (4, 300, 10), (5, 60, 10);
    INSERT INTO monitors (id, name, target, interval, timeout, source, enabled, archived, created)
    VALUES
      (1, 'ping', 1, 10, 5, 'preset:ping', 1, 0, 1),
      (2, 'ping at 30', 1, 30, 5, 'preset:ping', 0, 0, 1),        -- disabled: does not count
      (3, 'http', 2, 300, 10, 'preset:http', 1, 0, 1),
      (4, 'http', 3, 1800, 10, 'preset:http', 1, 0, 1),
      (5, 'custom', 3, 120, 10, 'manual', 1, 0, 1),                -- keeps its target's row
      (6, 'disk', 4, 300, 10, 'preset:disk', 1, 7, 1),             -- archived: no live monitor
      (7, 'load at 60', 5, 60, 10, 'preset:load', 1, 0, 1),
      (8, 'smart at 60', 5, 60, 10, 'preset:smart', 1, 0, 1),      -- not a fixed interval
      (9, 'http at 600', 2, 600, 10, 'preset:http', 0, 0, 1),
      (10, 'uptime', 5, 300, 10, 'preset:uptime', 0, 0, 1),
      (11, 'raid', 5, 60, 10, 'preset:raid', 0, 0, 1),
      (12, 'temp', 5, 60, 10, 'preset:temp', 0, 0, 1);
  )sql");
  // Step 28 sets a generated monitor to 0, the default cadence, when it still has its preset's old
  // fixed interval: ping at 10 changes, ping at 30 does not. Disabled and archived monitors change
  // too, as 6 and 10 to 12 show. The http and smart monitors are left alone here.
  db.migrate("kestrane", 28);
  EXPECT_THAT(db.col("SELECT interval FROM monitors ORDER BY id"),
              ElementsAre("0", "30", "300", "1800", "120", "0", "0", "60", "600", "0", "0", "0"));
  // Step 29 does the same for http, where both 300 and 1800 become 0. Monitor 9 at 600 had neither
  // value and keeps its own.
  db.migrate("kestrane", 29);
  EXPECT_THAT(db.col("SELECT interval FROM monitors WHERE source = 'preset:http' ORDER BY id"),
              ElementsAre("0", "0", "600"));
  // Step 30 carries the result over to the checks. It has to come after 28 and 29, because it
  // looks at the intervals they leave. A check goes to 0 when it has live monitors and they are
  // all at 0; otherwise its row is left as it was, so check 3 keeps 300 and does not take the 120.
  db.migrate("kestrane", 30);
  // 1: its one live monitor is at 0. 2: live monitor at 0 (the 600 one is disabled).
  // 3: one live monitor asks for 120. 4: no live monitor. 5: smart still at 60.
  EXPECT_THAT(db.col("SELECT interval FROM checks ORDER BY target"),
              ElementsAre("0", "0", "300", "300", "60"));
}

TEST(SchemaDataSteps, MainStep34DropsDeclaredIncidents) {
  Db db("kestrane");
  db.migrate("kestrane", 33);
  // The insert shows that the table exists at version 33, so finding nothing afterwards means it
  // was dropped, not that it was never there.
  db.must("INSERT INTO declared_incidents (page, title, opened, created) VALUES (1, 't', 1, 1)");
  // Goes on to the last step, so the count also shows that no later step brings the table back.
  // The LIKE pattern takes in indexes named after the table.
  db.migrate("kestrane");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'declared_incidents%'"),
            "0");
}

// Target 1 is shared by the operator and two customers, its oldest monitor the operator's;
// target 2 by two customers, its oldest monitor customer 8's; target 3 by customer 7 alone;
// target 4 by the operator alone. Every target stays with the owner of its oldest monitor,
// with its row and running state; each other owner gets a target of its own.
TEST(SchemaDataSteps, MainStep36GivesEveryTargetOneOwner) {
  Db db("kestrane");
  db.migrate("kestrane", 35);
  // Age is decided by the monitor's `created`, not by its id, and archived monitors count: target
  // 2 goes to customer 8 through monitor 6, created at 10 but archived, although monitor 5 is the
  // live one.
  db.must(R"sql(
    INSERT INTO targets (id, kind, key, params, owner_host, created) VALUES
      (1, 'http', 'http:{"url":"http://a"}', '{"url":"http://a"}', 0, 1),
      (2, 'http', 'http:{"url":"http://b"}', '{"url":"http://b"}', 0, 1),
      (3, 'http', 'http:{"url":"http://c"}', '{"url":"http://c"}', 0, 1),
      (4, 'ping', 'ping:{"host":"d"}', '{"host":"d"}', 5, 1);
    INSERT INTO checks (target, interval, timeout, state, failures, incident, last_run) VALUES
      (1, 60, 20, 'down', 3, 41, 1000), (2, 300, 10, 'ok', 0, 0, 1000),
      (3, 0, 30, 'ok', 0, 0, 1000), (4, 0, 5, 'ok', 0, 0, 1000);
    INSERT INTO monitors (id, name, owner, target, interval, timeout, enabled, archived, created)
    VALUES
      (1, 'a by operator', 0, 1, 600, 20, 1, 0, 10),
      (2, 'a by seven', 7, 1, 60, 10, 1, 0, 20),
      (3, 'a by eight', 8, 1, 0, 15, 1, 0, 30),
      (4, 'a by eight, too', 8, 1, 120, 25, 1, 0, 40),
      (5, 'b by seven', 7, 2, 300, 10, 1, 0, 20),
      (6, 'b by eight', 8, 2, 900, 10, 0, 5, 10),    -- the oldest, archived
      (7, 'c by seven', 7, 3, 0, 30, 1, 0, 10),
      (8, 'd by operator', 0, 4, 0, 5, 1, 0, 10);
  )sql");
  // Schedules after the split come from the monitors of each group. Customer 8 brings 0 and 120
  // seconds with timeouts 15 and 25 to its new target, which gets 120 and 25: the longest timeout,
  // and an interval in which 0 does not count as the shortest. Target 2 is left with an archived
  // monitor alone, so its check is disabled and keeps its 300 and 10.
  db.migrate("kestrane", 36);

  // The operator, owner 0, keeps the plain key; a customer's target has "|customer:" and the id
  // added, also where the target itself stayed, as with monitors 6 and 7. Monitors 3 and 4 have
  // one owner and share one new target.
  EXPECT_EQ(db.rows("SELECT m.id, t.key FROM monitors m JOIN targets t ON t.id = m.target "
                    "ORDER BY m.id"),
            (std::vector<TextRow>{{"1", R"(http:{"url":"http://a"})"},
                                  {"2", R"(http:{"url":"http://a"}|customer:7)"},
                                  {"3", R"(http:{"url":"http://a"}|customer:8)"},
                                  {"4", R"(http:{"url":"http://a"}|customer:8)"},
                                  {"5", R"(http:{"url":"http://b"}|customer:7)"},
                                  {"6", R"(http:{"url":"http://b"}|customer:8)"},
                                  {"7", R"(http:{"url":"http://c"}|customer:7)"},
                                  {"8", R"(ping:{"host":"d"})"}}));
  // The kept targets keep their ids: 1 the operator's, 2 customer 8's, 3 customer 7's, 4 the
  // operator's; nothing is deleted.
  EXPECT_THAT(db.col("SELECT target FROM monitors WHERE id IN (1, 6, 7, 8) ORDER BY id"),
              ElementsAre("1", "2", "3", "4"));
  // Four old targets plus three new ones: customers 7 and 8 split off target 1, and customer 7 off
  // target 2.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM targets"), "7");
  // One check per target, so each new target got a check of its own.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM checks"), "7");
  // The new targets copy the check's kind and parameters and start afresh.
  EXPECT_EQ(db.rows("SELECT t.kind, t.params, t.owner_host, c.state, c.failures, c.incident, "
                    "c.interval, c.timeout, c.enabled FROM targets t JOIN checks c "
                    "ON c.target = t.id WHERE t.id > 4 ORDER BY t.key"),
            (std::vector<TextRow>{
                {"http", R"({"url":"http://a"})", "0", "unknown", "0", "0", "60", "10", "1"},
                {"http", R"({"url":"http://a"})", "0", "unknown", "0", "0", "120", "25", "1"},
                {"http", R"({"url":"http://b"})", "0", "unknown", "0", "0", "300", "10", "1"}}));
  // The kept rows keep their state and incident; their schedule follows the monitors left.
  EXPECT_EQ(db.rows("SELECT target, state, failures, incident, interval, timeout, enabled "
                    "FROM checks WHERE target <= 4 ORDER BY target"),
            (std::vector<TextRow>{{"1", "down", "3", "41", "600", "20", "1"},
                                  {"2", "ok", "0", "0", "300", "10", "0"},
                                  {"3", "ok", "0", "0", "0", "30", "1"},
                                  {"4", "ok", "0", "0", "0", "5", "1"}}));
}

// The step splits with keyed lookups only; its notes say what moved, for the start-up.
TEST(SchemaDataSteps, MainStep36NotesEveryMovedGroup) {
  Db db("kestrane");
  db.migrate("kestrane", 35);
  // Here the oldest monitor of target 1 belongs to customer 7, so it is the operator's monitor
  // that has to move away. Target 2 has a single owner and must leave no note.
  db.must(R"sql(
    INSERT INTO targets (id, kind, key, created) VALUES (1, 'http', 'a', 1), (2, 'http', 'b', 1);
    INSERT INTO checks (target, interval, timeout) VALUES (1, 60, 10), (2, 60, 10);
    INSERT INTO monitors (id, name, owner, target, interval, timeout, created) VALUES
      (1, 'a7', 7, 1, 60, 10, 10), (2, 'a0', 0, 1, 60, 10, 20), (3, 'a8', 8, 1, 60, 10, 30),
      (4, 'a8 too', 8, 1, 60, 10, 40), (5, 'b7', 7, 2, 60, 10, 10);
  )sql");
  db.migrate("kestrane", 36);
  // One row per group that moved, with the number of monitors it took: one for the operator, two
  // for customer 8. Customer 7 kept the old target and has no row. The new operator target takes
  // over the plain key "a", which the old one gave up for its customer key.
  EXPECT_EQ(db.rows("SELECT ts.step, ts.old_target, t.key, ts.grp, ts.monitors, ts.carried "
                    "FROM target_splits ts JOIN targets t ON t.id = ts.new_target ORDER BY ts.id"),
            (std::vector<TextRow>{{"36", "1", "a", "0", "1", "0"},
                                  {"36", "1", "a|customer:8", "8", "2", "0"}}));
}

// Operator targets are split by the customer of each monitor's site: the group of the oldest
// monitor keeps the target (its key marked with its customer), each other group moves to a
// target of its own; customers' targets and operator targets of one group stay whole.
TEST(SchemaDataSteps, MainStep37SplitsOperatorTargetsBySiteCustomer) {
  Db db("kestrane");
  db.migrate("kestrane", 36);
  // Sites 1 and 4 both belong to customer 7, so monitors 2 and 3 form one group across two sites.
  // A site without a customer (monitor 4) and no site at all (monitor 5) both count as group 0.
  db.must(R"sql(
    INSERT INTO customers (id, kind, name, created) VALUES
      (7, 'customer', 'seven', 1), (8, 'customer', 'eight', 1);
    INSERT INTO sites (id, domain, customer, created) VALUES
      (1, 'seven.test', 7, 1), (2, 'eight.test', 8, 1), (3, 'ours.test', NULL, 1),
      (4, 'seven-b.test', 7, 1);
    INSERT INTO targets (id, kind, key, params, created) VALUES
      (1, 'http', 'http:a', '{"url":"a"}', 1),
      (2, 'http', 'http:b', '{"url":"b"}', 1),
      (3, 'http', 'http:c|customer:7', '{"url":"c"}', 1),
      (4, 'ping', 'ping:d', '{"host":"d"}', 1);
    INSERT INTO checks (target, interval, timeout, state, incident) VALUES
      (1, 60, 10, 'down', 41), (2, 60, 10, 'ok', 0), (3, 60, 10, 'ok', 0), (4, 60, 10, 'ok', 0);
    INSERT INTO monitors (id, name, owner, site, target, interval, timeout, created) VALUES
      (1, 'a for eight', 0, 2, 1, 60, 10, 10),
      (2, 'a for seven', 0, 1, 1, 120, 10, 20),
      (3, 'a for seven, other site', 0, 4, 1, 30, 10, 30),
      (4, 'a for us', 0, 3, 1, 300, 10, 40),
      (5, 'b for us', 0, NULL, 2, 60, 10, 10),
      (6, 'b for seven', 0, 1, 2, 60, 10, 20),
      (7, 'c by seven', 7, 1, 3, 60, 10, 10),
      (8, 'd for us', 0, 3, 4, 60, 10, 10);
  )sql");
  // On target 1 the oldest monitor is for customer 8, so id 1 stays with that group and its key is
  // marked; group 0 moves to 5 and group 7 to 6. On target 2 the oldest is in group 0, which stays
  // with the plain key, and customer 7 moves to 7. Targets 3 and 4 are not touched. Target 6 takes
  // the shorter of its monitors' intervals, 120 and 30.
  db.migrate("kestrane", 37);
  EXPECT_EQ(db.rows("SELECT m.id, m.target, t.key FROM monitors m JOIN targets t "
                    "ON t.id = m.target ORDER BY m.id"),
            (std::vector<TextRow>{{"1", "1", "http:a|site-customer:8"},
                                  {"2", "6", "http:a|site-customer:7"},
                                  {"3", "6", "http:a|site-customer:7"},
                                  {"4", "5", "http:a"},
                                  {"5", "2", "http:b"},
                                  {"6", "7", "http:b|site-customer:7"},
                                  {"7", "3", "http:c|customer:7"},
                                  {"8", "4", "ping:d"}}));
  // The kept row keeps its state and incident; the new ones start afresh on their monitors'
  // schedule.
  EXPECT_EQ(db.rows("SELECT target, state, incident, interval, enabled FROM checks "
                    "ORDER BY target"),
            (std::vector<TextRow>{{"1", "down", "41", "60", "1"},
                                  {"2", "ok", "0", "60", "1"},
                                  {"3", "ok", "0", "60", "1"},
                                  {"4", "ok", "0", "60", "1"},
                                  {"5", "unknown", "0", "300", "1"},
                                  {"6", "unknown", "0", "30", "1"},
                                  {"7", "unknown", "0", "60", "1"}}));
  // Three groups moved, so there are three notes, in the order of the old target and then the
  // group. Group 7 of target 1 took two monitors with it; the groups that stayed are not listed.
  EXPECT_EQ(
      db.rows("SELECT step, old_target, new_target, grp, monitors FROM target_splits "
              "ORDER BY id"),
      (std::vector<TextRow>{
          {"37", "1", "5", "0", "1"}, {"37", "1", "6", "7", "2"}, {"37", "2", "7", "7", "1"}}));
}

TEST(SchemaDataSteps, HistoryStep5PublishesIncidentsMarkedPublic) {
  Db db("history");
  db.migrate("history", 4);
  // Three cases: a resolved public incident with its own title, an open public one without a
  // title, and one that has title and note but is not marked public.
  db.must(R"sql(
    INSERT INTO incidents (id, target, opened, resolved, severity, summary, public, public_title,
                           public_note) VALUES
      (1, 1, 100, 500, 'critical', 'down hard', 1, 'Web site down', 'fixed the disk'),
      (2, 1, 600, 0, 'warning', 'slow answers', 1, '', 'looking into it'),
      (3, 2, 700, 0, 'critical', 'not public', 0, 'hidden', 'hidden');
  )sql");
  db.migrate("history");
  // 'critical' becomes 'outage' and 'warning' becomes 'degraded'; a resolved incident is
  // 'resolved' and an open one 'monitoring'. Incident 2 has an empty public title, so its summary
  // is used. Incident 3 is missing because public is 0, whatever its texts say.
  EXPECT_EQ(
      db.rows("SELECT page, incident, title, impact, status, affected, show_names, "
              "opened, resolved, updated, created_by FROM published_incidents ORDER BY id"),
      (std::vector<TextRow>{
          {"0", "1", "Web site down", "outage", "resolved", "[]", "0", "100", "500", "100", ""},
          {"0", "2", "slow answers", "degraded", "monitoring", "[]", "0", "600", "0", "600", ""}}));
  // The public note becomes the first update. It is dated with the resolution where there is one,
  // 500 for incident 1, and otherwise with the opening, 600 for incident 2.
  EXPECT_EQ(db.rows("SELECT p.incident, u.ts, u.status, u.text FROM published_updates u "
                    "JOIN published_incidents p ON p.id = u.incident ORDER BY u.id"),
            (std::vector<TextRow>{{"1", "500", "resolved", "fixed the disk"},
                                  {"2", "600", "monitoring", "looking into it"}}));
}

TEST(SchemaDataSteps, ResultsMinuteBookkeeping) {
  const std::string row =
      "INSERT INTO results (target, ts, status) VALUES (1, 1700000000000, 'ok')";
  {  // raw rows before the minute table: the minutes are owed
    Db db("results");
    // Version 2 has no minute table yet, so the row written next is older than the bookkeeping.
    db.migrate("results", 2);
    db.must(row);
    db.migrate("results");
    EXPECT_EQ(db.meta("rolled_1m"), "0");
  }
  {  // step 4 empties the minute table even right after step 3
    Db db("results");
    db.migrate("results", 3);
    EXPECT_EQ(db.meta("rolled_1m"), "1");
    // The values are given without column names, so the statement depends on the nine columns the
    // table has at version 3.
    db.must("INSERT INTO results_1m VALUES (1, 4, 1700000000000, 1, 5, 5, 1, 1, 0)");
    db.migrate("results");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM results_1m"), "0");
    // No raw rows exist in this file, so emptying the minute table leaves nothing owed and the
    // flag stays at 1.
    EXPECT_EQ(db.meta("rolled_1m"), "1");
  }
  {  // rows written after step 4 by a binary that did not roll them: step 5 marks them owed
    Db db("results");
    db.migrate("results", 4);
    db.must(row);
    // Makes sure the flag was 1 before the last steps run; otherwise the 0 below could have been
    // there already and would prove nothing about step 5.
    ASSERT_EQ(db.meta("rolled_1m"), "1");
    db.migrate("results");
    EXPECT_EQ(db.meta("rolled_1m"), "0");
  }
  {  // step 5 does not invent the row
    Db db("results");
    db.migrate("results", 4);
    db.must("DELETE FROM meta WHERE key = 'rolled_1m'");
    db.must(row);
    db.migrate("results");
    // With the flag deleted, raw rows present and step 5 run, the key is still missing: the step
    // changes an existing row and does not insert one.
    EXPECT_EQ(db.meta("rolled_1m"), kNull);
  }
}

TEST(SchemaDataSteps, MetricsStep7RebuildsUsersKeepingIds) {
  Db db("metrics");
  db.migrate("metrics", 6);
  db.must("INSERT INTO users (id, login, uid) VALUES (4, 'www', 33), (9, 'mail', 8)");
  // At version 6 the login alone is unique, so 'www' with another uid is refused. This fixes the
  // behaviour that step 7 changes.
  EXPECT_NE(db.exec("INSERT INTO users (login, uid) VALUES ('www', 1000)"), "");
  db.migrate("metrics", 7);
  EXPECT_EQ(db.exec("INSERT INTO users (login, uid) VALUES ('www', 1000)"), "");
  // After the step the pair of login and uid is unique: 'www' with 1000 went in, and repeating
  // 'www' with 33 is refused.
  EXPECT_NE(db.exec("INSERT INTO users (login, uid) VALUES ('www', 33)"), "");
  // Ids 4 and 9 came through the rebuild unchanged. The new row gets 10, one above the largest id,
  // and the refused inserts used up no number.
  EXPECT_EQ(db.rows("SELECT id, login, uid FROM users ORDER BY id"),
            (std::vector<TextRow>{{"4", "www", "33"}, {"9", "mail", "8"}, {"10", "www", "1000"}}));
}

TEST(SchemaDataSteps, MetricsStep9MarksExistingSamplesForBackfill) {
  Db db("metrics");
  db.migrate("metrics", 8);
  // One raw sample written before the minute table's step is enough: the flag must end at 0, where
  // a new file ends at 1.
  db.must("INSERT INTO samples (ts, cpu) VALUES (1700000000000, 10)");
  db.migrate("metrics");
  EXPECT_EQ(db.meta("rolled_1m"), "0");
}

// ---------------------------------------------------------------------------------------------
// The series-column table and the statements built from it.

TEST(Series, TableHas55RowsInOrder) {
  auto cols = series_cols();
  // Fatal because the checks below index up to 36. The fixed positions guard the order, on which
  // the minute table and the reading of results by column number depend.
  ASSERT_EQ(cols.size(), 55u);
  EXPECT_EQ(cols.front().name(), "s_cpu");
  EXPECT_EQ(cols[1].name(), "x_cpu");
  EXPECT_EQ(cols[2].name(), "s_iowait");
  EXPECT_EQ(cols[36].name(), "i_cpu_mhz_min");
  EXPECT_EQ(cols.back().name(), "x_ecc_ue");
  // A set drops duplicates, so a size of 55 means that no two series columns share a name.
  std::set<std::string> names;
  for (const seriesCol& c : cols) names.insert(c.name());
  EXPECT_EQ(names.size(), 55u);
}

// The built statements run as the time-series store runs them: roll some minutes, then read
// the same range raw and mixed (rolled minutes plus minutes rolled on the fly); both reads must
// agree bucket by bucket.
TEST(Series, StatementsRollAndReadConsistently) {
  Db db("metrics");
  db.migrate("metrics");
  const int64_t t0 = 1700000040000;  // a whole minute and a whole two minutes
  const int64_t m = 60000;
  // Seven samples over four minutes, with 3, 2, 1 and 1 in them. cpu_mhz_min is 0 in several, and
  // in both samples of the second minute, to show how the smallest value treats zeros.
  db.must(
      "INSERT INTO samples (ts, cpu, cpu_mhz_min, ecc_ue, mem_used) VALUES "
      "(" +
      std::to_string(t0) +
      ", 100, 0, 0, 10), "
      "(" +
      std::to_string(t0 + 15000) +
      ", 200, 1800, 1, 20), "
      "(" +
      std::to_string(t0 + 30000) +
      ", 300, 0, 0, 30), "
      "(" +
      std::to_string(t0 + m) +
      ", 50, 0, 0, 40), "
      "(" +
      std::to_string(t0 + m + 30000) +
      ", 50, 0, 0, 50), "
      "(" +
      std::to_string(t0 + 2 * m) +
      ", 70, 900, 0, 60), "
      "(" +
      std::to_string(t0 + 3 * m) + ", 10, 1200, 2, 70)");
  const SeriesStatements& s = series_statements();

  // The end of the range is not included: the sample at exactly t0 + 2 * m is not rolled, and two
  // minute rows result.
  db.bound(s.roll_minutes, {t0, t0 + 2 * m});
  // First minute: cpu sums to 100 + 200 + 300 = 600 with a maximum of 300, and the smallest
  // cpu_mhz_min is 1800 because zeros are passed over. In the second minute all are zero, so the
  // value is NULL, which quote() makes visible as text.
  EXPECT_EQ(db.rows("SELECT ts - " + std::to_string(t0) +
                    ", n, s_cpu, x_cpu, quote(i_cpu_mhz_min), x_ecc_ue, s_mem_used "
                    "FROM samples_1m ORDER BY ts"),
            (std::vector<TextRow>{{"0", "3", "600", "300", "1800", "1", "60"},
                                  {"60000", "2", "100", "50", "NULL", "0", "90"}}));

  const int64_t b = 2 * m;
  auto raw = db.bound(s.read_raw, {b, b, t0, t0 + 4 * m});
  // The three ranges adjoin and cover the same four minutes as the raw read. samples_1m holds just
  // the first two minutes, so the other two have to be worked out from the raw samples.
  auto mixed = db.bound(s.read_mixed,
                        {b, b, t0, t0 + 2 * m, t0 + 2 * m, t0 + 3 * m, t0 + 3 * m, t0 + 4 * m});
  // Four minutes in buckets of two minutes give two rows. Fatal, as are the column counts, because
  // fixed rows and columns are read below.
  ASSERT_EQ(raw.size(), 2u);
  ASSERT_EQ(raw[0].size(), 57u);
  // The samples in the first bucket, 3 + 2. The average divides by this count: (600 + 100) / 5 is
  // 140, while averaging the two minute averages, 200 and 50, would give 125. That is why the
  // minute table stores sums and counts.
  EXPECT_EQ(raw[0][1], "5");
  EXPECT_EQ(raw[0][2], "140");   // (600 + 100) / 5
  EXPECT_EQ(raw[1][38], "900");  // the smallest non-zero cpu_mhz_min
  // Compares every column of both buckets, so a series column that is rolled and read by different
  // rules shows up here, including those not checked by value above.
  EXPECT_EQ(mixed, raw);
}

}  // namespace
}  // namespace kestrane::store
