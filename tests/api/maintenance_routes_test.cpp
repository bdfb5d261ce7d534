// The storage maintenance routes: who may use them, the refusals each gives before touching
// anything, times read in the server's zone, and event clearing matched literally.
#include "api/fleet_fixture.hpp"
#include "api/when.hpp"
#include "store/history/events.hpp"
#include "support/time.hpp"

namespace kestrane::api::testing {
namespace {

// A text with its own offset keeps it; one without is read in the server's zone, so noon in Berlin
// is 10:00 UTC in July and 11:00 UTC in January. A bare date means local midnight.
TEST(WhenOf, ReadsTheFormsAPersonTypesInTheServersZone) {
  support::ZoneFor berlin("Europe/Berlin");
  struct Case {
    const char* text;
    const char* want;  // UTC; "" when not read
  };
  // On 2026-03-29 the clocks change at night, but midnight still has the winter offset, hence
  // 23:00 UTC the day before. Surrounding spaces are ignored. 30 February is refused, not rolled
  // into March, and an hour without minutes is not read.
  const Case cases[] = {
      {"2026-07-01T12:00:00+02:00", "2026-07-01T10:00:00Z"},
      {"2026-07-01T12:00:30", "2026-07-01T10:00:30Z"},
      {"2026-07-01T12:00", "2026-07-01T10:00:00Z"},
      {"2026-07-01 12:00", "2026-07-01T10:00:00Z"},
      {"2026-01-15 12:00:30", "2026-01-15T11:00:30Z"},
      {" 2026-01-15 ", "2026-01-14T23:00:00Z"},
      {"2026-03-29", "2026-03-28T23:00:00Z"},
      {"2026-02-30", ""},
      {"15.01.2026", ""},
      {"", ""},
      {"2026-07-01T12", ""},
  };
  for (const auto& c : cases) {
    auto t = whenOf(c.text);
    // An unread text becomes "", so one comparison covers both outcomes.
    EXPECT_EQ(t ? base::json_time(*t) : "", c.want) << c.text;
  }
}

class MaintenanceRoutes : public FleetTest {};

// Two accounts are tried on each route: one bound to a single host, which is refused everywhere,
// and the fixture's reader, which may read but not change anything.
TEST_F(MaintenanceRoutes, EveryRouteIsForGlobalAccountsOnly) {
  hostID("web1");
  auto mine = store::HostByName(*st, store::Global(), "web1");
  ASSERT_TRUE(mine);
  // The scope names the very host the bodies below name, so a 403 cannot come from asking about
  // someone else's machine.
  const std::string hostTok = token(scope_of("host", {mine->ID}, true), "host");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  const Case routes[] = {
      {"GET", "/maintenance/storage", ""},
      {"POST", "/maintenance/compact", ""},
      {"POST", "/maintenance/compact-dns", ""},
      {"GET", "/maintenance/event-kinds", ""},
      {"POST", "/maintenance/drop-events", R"({"kind":"x"})"},
      // Valid bodies naming the token's own host: the store refuses a non-global actor.
      {"POST", "/maintenance/flush",
       R"({"kind":"results","host":"web1","from":"2026-01-01","to":"2026-01-02"})"},
      {"DELETE", "/maintenance/months/2026-01?kind=results&host=web1", ""},
      {"POST", "/maintenance/drop-older",
       R"({"kind":"results","host":"web1","older_than":"90 days"})"},
  };
  for (const auto& c : routes) {
    EXPECT_EQ(ask(hostTok, c.method, c.path, c.body).code, 403) << c.path;
    // A GET must answer the reader 200, while the same token gets 403 from the routes that start
    // or remove something.
    if (std::string_view(c.method) != "GET") {
      EXPECT_EQ(ask(reader, c.method, c.path, c.body).code, 403) << c.path;
    } else {
      EXPECT_EQ(ask(reader, c.method, c.path, c.body).code, 200) << c.path;
    }
  }
}

// Each bad request must be refused with its own status, and its message must begin with the field
// at fault. The zone is fixed because the dates are read as local time.
TEST_F(MaintenanceRoutes, RemovalRefusalsNameTheirField) {
  support::ZoneFor berlin("Europe/Berlin");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int code;
    const char* error;  // the start of the error text
  };
  // A missing "to" gives the same message as an unreadable "from". A span of 0 days is refused
  // like an unreadable one, since it would reach up to the present. The unknown host is the one
  // 404, and its wording is left open by the empty text.
  const Case cases[] = {
      {"POST", "/maintenance/flush", R"({"kind":"results","from":"soon","to":"2026-01-02"})", 400,
       "from and to: a date and time"},
      {"POST", "/maintenance/flush", R"({"kind":"results","from":"2026-01-02"})", 400,
       "from and to: a date and time"},
      // A bare date for both ends of one day is an empty period.
      {"POST", "/maintenance/flush", R"({"kind":"results","from":"2026-01-02","to":"2026-01-02"})",
       400, "flush: a period, oldest first"},
      {"POST", "/maintenance/flush", R"({"kind":"logs","from":"2026-01-01","to":"2026-01-02"})",
       400, "kind \"logs\": results or metrics"},
      {"POST", "/maintenance/flush",
       R"({"kind":"results","host":"nosuch","from":"2026-01-01","to":"2026-01-02"})", 404, ""},
      {"DELETE", "/maintenance/months/2024-13?kind=results", "", 400, "month \"2024-13\": YYYY-MM"},
      {"POST", "/maintenance/drop-older", R"({"kind":"results","older_than":"0 days"})", 400,
       "older_than: a span such as 3 months or 90 days"},
      {"POST", "/maintenance/drop-older", R"({"kind":"results","older_than":"soon"})", 400,
       "older_than: a span such as 3 months or 90 days"},
  };
  for (const auto& c : cases) {
    auto r = as_admin(c.method, c.path, c.body);
    EXPECT_EQ(r.code, c.code) << c.path << " " << c.body << " " << r.body;
    // rfind from position 0 finds the text only at the very start, so this is a prefix test, and
    // an empty expectation matches any message.
    EXPECT_EQ(r.value()["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
  }
}

// A removal that finds nothing is still a success with a count of 0, and a flush is audited even
// then.
TEST_F(MaintenanceRoutes, RemovalsAnswerTheirCountsAndAuditEveryHostAsZero) {
  auto none = as_admin("DELETE", "/maintenance/months/2024-05?kind=results");
  ASSERT_EQ(none.code, 200) << none.body;
  EXPECT_EQ(none.value()["files"], 0);
  // The fragment is spliced into the body with its leading comma. "all" and no host at all must
  // mean the same.
  for (const char* host : {R"(,"host":"all")", ""}) {
    auto r =
        as_admin("POST", "/maintenance/flush",
                 std::string(R"({"kind":"results","from":"2026-01-01 10:00","to":"2026-01-02")") +
                     host + "}");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.value()["rows"], 0);
  }
  auto older =
      as_admin("POST", "/maintenance/drop-older", R"({"kind":"metrics","older_than":"3 MONTHS"})");
  ASSERT_EQ(older.code, 200) << older.body;
  EXPECT_EQ(older.value()["files"], 0);
  int flushes = 0;
  for (const auto& e : audits()) {
    if (e.Summary != "data.flush") continue;
    ++flushes;
    EXPECT_EQ(e.SubjectKind, "host");
    // Host 0 stands for the whole fleet in the record, for both spellings.
    EXPECT_EQ(e.SubjectID, 0);
  }
  // One record for each pass of the loop above. Without this count the checks inside the loop
  // would pass on an empty audit.
  EXPECT_EQ(flushes, 2);
}

// A flush whose delete fails is recorded with what it deleted, none of the rows it meant to,
// and the failure; the deletion journal keeps nothing of it.
TEST_F(MaintenanceRoutes, AFailedFlushIsRecordedWithWhatItDeleted) {
  const std::int64_t web1 = hostID("web1");
  // Opens web1's results file for January 2026, making it if need be, so rows can be planted
  // directly.
  auto f = st->month(web1, "2026-01", "results", true);
  ASSERT_TRUE(f && *f);
  // The rows lie at 10:00, 10:01 and 10:02 UTC on 1 January, inside the flushed local day for
  // zones from UTC-10 to UTC+13, so no zone is set. The trigger aborts the DELETE statement, which
  // puts back whatever it had removed and gives an error text to look for.
  ASSERT_TRUE((*f)->db().script(
      "INSERT INTO results (target, ts, status) VALUES (7, 1767261600000, 'ok'), "
      "(7, 1767261660000, 'ok'), (7, 1767261720000, 'ok');"
      "CREATE TRIGGER no_delete BEFORE DELETE ON results BEGIN SELECT RAISE(ABORT, 'disk gone'); "
      "END;"));
  auto r = as_admin("POST", "/maintenance/flush",
                    R"({"kind":"results","host":"web1","from":"2026-01-01","to":"2026-01-02"})");
  EXPECT_EQ(r.code, 500) << r.body;
  int flushes = 0;
  for (const auto& e : audits()) {
    if (e.Summary != "data.flush") continue;
    ++flushes;
    EXPECT_EQ(e.SubjectID, web1);
    const auto data = nlohmann::json::parse(e.Data);
    // 0 and not 3: the record tells what was deleted, not what was matched.
    EXPECT_EQ(data["rows"], 0) << e.Data;
    // value with a default turns a missing "error" into a failed expectation instead of an
    // exception.
    EXPECT_NE(data.value("error", "").find("disk gone"), std::string::npos) << e.Data;
  }
  EXPECT_EQ(flushes, 1);
  // A journal row left behind would stand for a deletion that never took place.
  EXPECT_EQ(*st->history().db().query("SELECT count(*) FROM deletions").one<std::int64_t>(), 0);
}

// Every removal's record carries the request's fields and what it removed.
TEST_F(MaintenanceRoutes, RemovalsAreRecordedWithWhatTheyRemoved) {
  const std::int64_t web1 = hostID("web1");
  // Two months, so that dropping one by name leaves the other for the removal by age.
  for (const char* month : {"2025-01", "2025-02"}) {
    auto f = st->month(web1, month, "results", true);
    ASSERT_TRUE(f && *f);
  }
  store::Event e;
  e.TS = now - std::chrono::hours(24);
  e.Kind = "disk.full";
  ASSERT_TRUE(store::AddEvent(*st, e));
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* action;
    const char* key;
    int n;
  };
  // The order matters. The first case takes 2025-01, so the second finds just 2025-02 and counts
  // 1; the other way round it would count 2 and leave nothing for the first. The event removal
  // gives no age, so a day-old event qualifies.
  const Case cases[] = {
      {"DELETE", "/maintenance/months/2025-01?kind=results&host=web1", "", "data.drop_month",
       "files", 1},
      {"POST", "/maintenance/drop-older", R"({"kind":"results","older_than":"1 day"})",
       "data.drop_older", "files", 1},
      {"POST", "/maintenance/drop-events", R"({"kind":"disk.full"})", "data.drop_events", "events",
       1},
  };
  for (const auto& c : cases) {
    auto r = as_admin(c.method, c.path, c.body);
    ASSERT_EQ(r.code, 200) << c.path << " " << r.body;
    EXPECT_EQ(r.value()[c.key], c.n) << r.body;
    int found = 0;
    for (const auto& ev : audits()) {
      if (ev.Summary != c.action) continue;
      ++found;
      const auto data = nlohmann::json::parse(ev.Data);
      // The answer and the audit must give the same number under the same key.
      EXPECT_EQ(data[c.key], c.n) << ev.Data;
      EXPECT_TRUE(data.contains("kind")) << ev.Data;
      // A removal that ran to its end must not be marked as interrupted.
      EXPECT_FALSE(data.contains("interrupted")) << ev.Data;
    }
    // Exactly one record for each removal: a missing one and a doubled one both fail.
    EXPECT_EQ(found, 1) << c.action;
  }
  EXPECT_EQ(*st->history().db().query("SELECT count(*) FROM deletions").one<std::int64_t>(), 0);
}

// A compaction answers 202 whether or not this call started it.
TEST_F(MaintenanceRoutes, CompactionsAnswerWhetherTheyStartedAndAreAudited) {
  auto first = as_admin("POST", "/maintenance/compact");
  EXPECT_EQ(first.code, 202) << first.body;
  // Whether one is already running is not fixed here, so the test ties the two fields to each
  // other: started is true exactly when running is false.
  EXPECT_EQ(first.value()["started"], !first.value()["running"].get<bool>());
  auto dns = as_admin("POST", "/maintenance/compact-dns");
  EXPECT_EQ(dns.code, 202) << dns.body;
  bool compact = false;
  for (const auto& e : audits()) compact = compact || e.Summary == "data.compact";
  EXPECT_TRUE(compact);
}

// The refusals come first, and the counts at the end show that they deleted nothing: 1 and then 2
// make up the three events added here.
TEST_F(MaintenanceRoutes, DropEventsRefusesBeforeDeletingAndMatchesLiterally) {
  for (const char* summary : {"disk at 100% on web1", "disk at 1000 on web1", "other"}) {
    store::Event e;
    // 200 days old, so the 90-day limit used below does not spare them.
    e.TS = now - std::chrono::hours(24 * 200);
    e.Kind = "disk.full";
    e.SubjectKind = "host";
    e.Summary = summary;
    ASSERT_TRUE(store::AddEvent(*st, e));
  }
  struct Case {
    const char* body;
    int code;
    const char* error;  // the start of the error text
  };
  // The audit trail cannot be dropped by kind, nor can an empty kind be named. A number of years
  // too large to use is refused like an unreadable span, and an unknown field is an error, so a
  // misspelt filter cannot widen a deletion.
  const Case refusals[] = {
      {R"({"kind":"audit"})", 400, ""},
      {R"({"kind":""})", 400, ""},
      {R"({"kind":"x","older_than":"soon"})", 400, "a span is like 90 days, 3 months or 1 year"},
      {R"({"kind":"disk.full","older_than":"99999999999 years"})", 400,
       "a span is like 90 days, 3 months or 1 year"},
      {R"({"kind":"disk.full","bogus":1})", 400, "body: "},
  };
  for (const auto& c : refusals) {
    auto r = as_admin("POST", "/maintenance/drop-events", c.body);
    EXPECT_EQ(r.code, c.code) << c.body << " " << r.body;
    EXPECT_EQ(r.value()["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
  }
  auto r = as_admin("POST", "/maintenance/drop-events",
                    R"({"kind":"disk.full","contains":"100%","older_than":"90 days"})");
  ASSERT_EQ(r.code, 200) << r.body;
  // The percent sign is matched as itself. Taken as an SQL wildcard, "100%" would also match "disk
  // at 1000 on web1" and the count would be 2.
  EXPECT_EQ(r.value()["events"], 1);
  r = as_admin("POST", "/maintenance/drop-events", R"({"kind":"disk.full"})");
  // With neither text nor age given, the rest of the kind goes, including the event the literal
  // match left alone.
  EXPECT_EQ(r.value()["events"], 2);
}

TEST_F(MaintenanceRoutes, EventKindsAreWrittenWithTheServersOffset) {
  support::ZoneFor berlin("Europe/Berlin");
  auto empty = as_admin("GET", "/maintenance/event-kinds");
  ASSERT_EQ(empty.code, 200);
  // With no events the field is null or absent, not an empty array.
  EXPECT_TRUE(empty.value()["kinds"].is_null()) << empty.body;
  store::Event e;
  e.TS = *base::parse_rfc3339("2026-01-15T12:00:00Z");
  e.Kind = "x.y";
  e.SubjectKind = "host";
  ASSERT_TRUE(store::AddEvent(*st, e));
  auto got = as_admin("GET", "/maintenance/event-kinds");
  // Noon UTC in January is 13:00 in Berlin. The text carries the offset, so it names the same
  // instant wherever it is read.
  EXPECT_EQ(got.value()["kinds"][0]["oldest"], "2026-01-15T13:00:00+01:00") << got.body;
}

// The console offers a month's removal on the rows of an archived machine: the route must
// still find that machine by its name.
TEST_F(MaintenanceRoutes, MonthRemovalNamesAnArchivedMachine) {
  // Creates the machine and then removes it through the API, which archives it.
  ASSERT_EQ(as_admin("PUT", "/hosts/old", R"({"preset":false})").code, 201);
  ASSERT_EQ(as_admin("DELETE", "/hosts/old").code, 200);
  auto r = as_admin("DELETE", "/maintenance/months/2024-05?kind=results&host=old");
  EXPECT_EQ(r.code, 200) << r.body;
  // A name that was never registered still gets 404, which shows that the 200 above came from
  // finding the archived machine and not from skipping the lookup.
  EXPECT_EQ(as_admin("DELETE", "/maintenance/months/2024-05?kind=results&host=never").code, 404);
}

}  // namespace
}  // namespace kestrane::api::testing
