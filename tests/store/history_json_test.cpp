// The JSON forms of the history records: keys always written, keys left out when empty, and
// stored JSON texts embedded as values.
#include "store/json/history_json.hpp"

#include <gtest/gtest.h>

namespace kestrane::store {
namespace {

using J = nlohmann::ordered_json;

// Converts sample history records to JSON in memory and compares each dumped text with an exact
// string, so key order, spacing and omitted keys are pinned together. No store is opened: the
// records are built in place and passed straight to to_json. Comparing whole strings works because
// ordered_json keeps keys in the order they were inserted. A key that is added, moved or newly
// left out therefore breaks the row that covers it.
TEST(HistoryJSON, EmptyFieldsAreLeftOut) {
  struct Case {
    const char* name;
    J got;
    const char* want;
  };
  // A whole second, so it prints without a fraction. The evidence row lies 250 ms later and prints
  // .25Z, with the trailing zero dropped.
  const base::Time t = base::from_unix(1'767'225'600);  // 2026-01-01T00:00:00Z
  // Zero or empty does not always mean omitted: an event still writes an empty summary and a false
  // notified, and an alert row still writes channel 0 and attempts 0. Event data of {} is dropped
  // while the text null is written as a JSON null. The evidence size is the stored 10, not the 2
  // bytes of its blob. Snapshot data is embedded as a value, not as a quoted string, so its inner
  // space disappears.
  const std::vector<Case> cases = {
      {"incident, bare", to_json(Incident{.ID = 1, .Target = 2, .Opened = t, .Severity = "down"}),
       R"({"id":1,"target":2,"opened":"2026-01-01T00:00:00Z","severity":"down"})"},
      {"incident, full",
       to_json(Incident{.ID = 1,
                        .Target = 2,
                        .Opened = t,
                        .Confirmed = t,
                        .Resolved = t,
                        .Severity = "critical",
                        .Cause = "tls",
                        .Summary = "s",
                        .Parent = 9,
                        .AckedBy = "ann",
                        .AckedAt = t,
                        .AckNote = "n",
                        .Nature = "outage"}),
       R"({"id":1,"target":2,"opened":"2026-01-01T00:00:00Z","confirmed":"2026-01-01T00:00:00Z",)"
       R"("resolved":"2026-01-01T00:00:00Z","severity":"critical","cause":"tls","summary":"s",)"
       R"("parent":9,"acked_by":"ann","acked_at":"2026-01-01T00:00:00Z","ack_note":"n",)"
       R"("nature":"outage"})"},
      {"evidence has no blob",
       to_json(Evidence{.ID = 3,
                        .Incident = 1,
                        .ResultTS = base::from_millis(1'767'225'600'250),
                        .Family = 6,
                        .Kind = "http",
                        .Encoding = "gzip",
                        .Size = 10,
                        .Blob = {1, 2}}),
       R"({"id":3,"incident":1,"result_ts":"2026-01-01T00:00:00.25Z","family":6,"kind":"http",)"
       R"("encoding":"gzip","size":10})"},
      {"event without data",
       to_json(Event{.ID = 4, .TS = t, .Kind = "site.status", .Severity = "info", .Data = "{}"}),
       R"({"id":4,"ts":"2026-01-01T00:00:00Z","kind":"site.status","severity":"info",)"
       R"("summary":"","notified":false})"},
      {"event with null data",
       to_json(Event{.ID = 5,
                     .TS = t,
                     .Kind = "audit",
                     .SubjectKind = "user",
                     .SubjectID = 2,
                     .Severity = "info",
                     .Summary = "user.login",
                     .Data = "null",
                     .Actor = "ann"}),
       R"({"id":5,"ts":"2026-01-01T00:00:00Z","kind":"audit","subject_kind":"user",)"
       R"("subject_id":2,"severity":"info","summary":"user.login","data":null,"actor":"ann",)"
       R"("notified":false})"},
      {"census line", to_json(EventKind{.Kind = "x", .N = 3}), R"({"kind":"x","n":3})"},
      {"alert row",
       to_json(AlertRow{{.ID = 6,
                         .TS = t,
                         .Channel = 0,
                         .Kind = "open",
                         .Outcome = "held",
                         .Attempts = 0,
                         .Detail = "window"},
                        "",
                        0}),
       R"({"id":6,"ts":"2026-01-01T00:00:00Z","channel":0,"kind":"open","outcome":"held",)"
       R"("attempts":0,"detail":"window"})"},
      {"snapshot",
       to_json(Snapshot{
           .ID = 7, .Domain = 1, .Kind = "dns", .TS = t, .Data = R"({"a": [1]})", .DiffFrom = 0}),
       R"({"id":7,"domain":1,"kind":"dns","ts":"2026-01-01T00:00:00Z","data":{"a":[1]}})"},
  };
  // dump() without an indent gives the compact one-line form, which is why the expected texts hold
  // no spaces between tokens.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

}  // namespace
}  // namespace kestrane::store
