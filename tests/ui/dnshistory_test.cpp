// The DNS history page over snapshots written straight into the history file, and the small
// functions it is made of.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/sites.hpp"
#include "support/scope.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks the functions behind the DNS history page directly, then requests the page itself through
// the console's router and searches its HTML. DNSHistoryTest stores one site and an administrator;
// each test adds snapshots at offsets from the test clock, which stands still meanwhile, so the
// order and the held times are exact. Every history row carries one "?at=" link, so count() of
// that text gives the number of rows, without the "?before=" link to older ones. count() moves on
// by one character after a match, so overlapping matches count too.
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Whole seconds since the epoch, the form in which the page's ?at= and ?before= links carry an
// instant.
std::string unix_text(base::Time t) { return std::to_string(base::to_unix(t)); }

TEST(HeldFor, TruncatesToItsUnit) {
  // Hours run on until 48, so 47 h 59 min is still "47 h", and 71 h is "2 days" because 71 / 24 is
  // cut to 2. A negative duration, from a start later than the end, reads like a very short one.
  const std::vector<std::pair<base::Duration, std::string>> cases = {
      {59s, "under a minute"}, {-5s, "under a minute"}, {60s, "1 min"},  {59min + 59s, "59 min"},
      {47h + 59min, "47 h"},   {48h, "2 days"},         {71h, "2 days"}, {72h, "3 days"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(heldFor(d), want) << d.count();
}

TEST(ChangeLines, AddedThenRemovedInTypeOrder) {
  const dnsRecords older = {{"A", {"127.0.0.2"}},
                            {"MX", {"10 mx.a.test."}},
                            {"TXT", {"v=spf1 -all"}},
                            {"NS", {"ns1.a.test."}}};
  const dnsRecords newer = {
      {"A", {"127.0.0.3"}},     {"SRV", {"0 5 5060 sip.a.test."}}, {"CAA", {"0 issue \"ca.test\""}},
      {"TXT", {"v=spf1 -all"}}, {"NS", {"ns1.a.test."}},           {"AAAA", {}}};
  // NS and TXT are equal on both sides and give no line; MX has only a removal, CAA and SRV only
  // additions. The sign for a removal is U+2212, not a hyphen, and the escape takes exactly four
  // hex digits, so the 127 behind it stays part of the address.
  EXPECT_EQ(changeLines(older, newer),
            (std::vector<std::string>{"A +127.0.0.3 \u2212127.0.0.2", "MX \u221210 mx.a.test.",
                                      "CAA +0 issue \"ca.test\"", "SRV +0 5 5060 sip.a.test."}));
  const std::array<dnsRecords, 2> both = {older, newer};
  // The types of both states are merged, each listed once, in an order that is neither
  // alphabetical nor that of the input. AAAA is missing because its list is empty, which counts as
  // not having the type.
  EXPECT_EQ(orderedTypes(both), (std::vector<std::string>{"NS", "A", "MX", "TXT", "CAA", "SRV"}));
  EXPECT_EQ(changeLines(newer, newer), std::vector<std::string>{});
}

TEST(DecodeRecords, WhatDoesNotDecodeIsEmpty) {
  EXPECT_TRUE(decodeRecords("not json").empty());
  EXPECT_TRUE(decodeRecords("[1,2]").empty());
  // Deeply nested and never closed: it must come back empty like other bad input, not exhaust the
  // stack.
  EXPECT_TRUE(decodeRecords(std::string(100000, '[')).empty());
  // One bad entry does not spoil the rest: X is dropped because its value is not a list, and A is
  // kept.
  EXPECT_EQ(decodeRecords(R"({"A":["1.2.3.4"],"X":7})"), (dnsRecords{{"A", {"1.2.3.4"}}}));
}

TEST(FlatFields, SortedWithDefaultTexts) {
  const auto fields =
      flatFields(json::parse(R"({"z":null,"b":["x",2,true],"a":"t","n":1.5,"i":443,"o":false})"));
  // Joined as key=value so that one comparison covers order and text. A list becomes one text with
  // ", " between its items, and null becomes a dash.
  std::vector<std::string> got;
  for (const auto& f : fields) got.push_back(f.Key + "=" + f.Value);
  EXPECT_EQ(got,
            (std::vector<std::string>{"a=t", "b=x, 2, true", "i=443", "n=1.5", "o=false", "z=—"}));
}

TEST(PickedInstant, FormsInTheLocalZone) {
  // Has to stand before the first pick, since dates without an offset are read in the local zone.
  support::ZoneFor berlin("Europe/Berlin");
  const base::Time now = support::rfc3339("2026-06-01T00:00:00Z");
  const auto pick = [&](const std::string& at) {
    http::Request r("GET", "/sites/a.test/dns?at=" + at);
    return pickedInstant(r, now);
  };
  // Unix seconds do not depend on the zone. Berlin is one hour ahead of UTC in March, so 14:05 is
  // 13:05Z, and two hours ahead in July, so 14:05:06 is 12:05:06Z. A date alone means local
  // midnight, which in July is 22:00Z of the day before.
  const std::vector<std::pair<std::string, std::string>> picked = {
      {"1773061507", "2026-03-09T13:05:07Z"},
      {"2026-03-09T14:05", "2026-03-09T13:05:00Z"},
      {"2026-07-09T14:05:06", "2026-07-09T12:05:06Z"},
      {"2026-07-09", "2026-07-08T22:00:00Z"},
  };
  for (const auto& [at, want] : picked) {
    const auto [t, ok] = pick(at);
    EXPECT_TRUE(ok) << at;
    EXPECT_EQ(base::rfc3339(t), want) << at;
  }
  // A refusal still returns a usable instant, now, next to the false. The empty text is refused
  // here too, although the page takes "?at=" as now and answers 400 only to text such as
  // "garbage".
  for (const std::string at : {"", "garbage", "2026-13-01", "2026-02-30", "2026-03-09T25:00",
                               "2026-3-9", "2026-03-09 14:05"}) {
    const auto [t, ok] = pick(at);
    EXPECT_FALSE(ok) << at;
    EXPECT_EQ(t, now) << at;
  }
}

class DNSHistoryTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    // An ASSERT in the base SetUp leaves only that function, so without this check the code below
    // would go on with a store or console that may not exist.
    if (HasFatalFailure()) return;
    store::Site s;
    s.Domain = "example.test";
    auto put = store::PutSite(*st, store::Global(), s, "", "manual", clock.now());
    ASSERT_TRUE(put) << put.error().message();
    site = put->site.ID;
    admin = account("admin", store::Global());
    cookie = session(admin);
  }
  // Reached only through snapshot(), so a test that writes no snapshot creates no domain row this
  // way. It returns a value, which rules out ASSERT; a failure is recorded and the id is 0.
  std::int64_t domain() {
    auto id = store::EnsureDomain(*st, "example.test", clock.now());
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // The data is handed on as given and need not be JSON, which lets a test store a state that does
  // not decode. A failed ASSERT here ends this helper, not the calling test.
  void snapshot(base::Time at, const std::string& data, const std::string& kind = "dns") {
    store::Snapshot s;
    s.Domain = domain();
    s.Kind = kind;
    s.TS = at;
    s.Data = data;
    ASSERT_TRUE(store::AddSnapshot(*st, s));
  }
  // The A record of the i-th state: 10.0.<i/256>.<i%256>.
  static std::string a_state(int i) {
    return json{{"A", {"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)}}}.dump();
  }
  // The query brings its own "?", so an empty one asks for the plain page.
  Reply page(const std::string& query = "", const std::string& domain_name = "example.test") {
    return get("/sites/" + domain_name + "/dns" + query, {{"Cookie", cookie}});
  }

  // Hides UITest::site(), which is why this suite adds its sites through store::PutSite.
  std::int64_t site = 0;
  store::User admin;
  std::string cookie;
};

TEST_F(DNSHistoryTest, UnseenOrInvisibleSitesAreAbsent) {
  EXPECT_EQ(page("", "nosuch.test").code, 404);
  store::Site s;
  s.Domain = "other.test";
  auto put = store::PutSite(*st, store::Global(), s, "", "manual", clock.now());
  ASSERT_TRUE(put);
  // This account sees other.test alone, so example.test answers it with 404, the same code as a
  // name that does not exist.
  const store::User other = account("other", support::scope_of("site", {put->site.ID}, false));
  const Reply r = get("/sites/example.test/dns", {{"Cookie", session(other)}});
  EXPECT_EQ(r.code, 404);
  EXPECT_NE(r.body.find("404 page not found"), std::string::npos);
  // Signed out: the sign-in page, with the way back.
  EXPECT_EQ(get("/sites/example.test/dns").code, 302);
}

TEST_F(DNSHistoryTest, WithoutADomainRowNothingIsWrittenDown) {
  const Reply r = page();
  // The site's own row is enough for a page; a missing history is told in words, not as 404.
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("example.test — DNS history — Kestrane"), std::string::npos);
  EXPECT_NE(r.body.find("No DNS check has written this name down yet."), std::string::npos);
  EXPECT_NE(r.body.find("No change written down."), std::string::npos);
}

TEST_F(DNSHistoryTest, AnAChangeAndTheStateBeforeIt) {
  // Ten and two hours back make the two held times differ, 10 - 2 = 8 h and 2 h, so one row's cell
  // cannot satisfy the check for the other.
  const base::Time t0 = clock.now() - 10h, t1 = clock.now() - 2h;
  snapshot(t0, R"({"A":["127.0.0.2"],"NS":["ns1.example.test."]})");
  snapshot(t1, R"({"A":["127.0.0.3"],"NS":["ns1.example.test."]})");

  const Reply now = page();
  ASSERT_EQ(now.code, 200);
  EXPECT_NE(now.body.find("A +127.0.0.3 \u2212127.0.0.2"), std::string::npos);
  EXPECT_NE(now.body.find("first written down"), std::string::npos);
  EXPECT_NE(now.body.find("On Now"), std::string::npos) << now.body;
  EXPECT_EQ(now.body.find("differs from today"), std::string::npos);
  EXPECT_EQ(count(now.body, "?at="), 2);
  // The newest state held from t1 until now; the first until t1.
  EXPECT_NE(now.body.find("<td>2 h</td>"), std::string::npos);
  EXPECT_NE(now.body.find("<td>8 h</td>"), std::string::npos);

  // One hour after t0 is still before t1, so the first state holds and is compared with the
  // newest.
  const Reply then = page("?at=" + unix_text(t0 + 1h));
  EXPECT_NE(then.body.find("differs from today"), std::string::npos);
  EXPECT_NE(then.body.find("<code>127.0.0.2</code>"), std::string::npos);
  EXPECT_NE(then.body.find("today: <code>127.0.0.3</code>"), std::string::npos);
  EXPECT_NE(then.body.find("<tr class=\"on\">"), std::string::npos);

  // An instant that does not read is refused in words, not shown as now.
  const Reply garbage = page("?at=garbage");
  EXPECT_EQ(garbage.code, 400);
  // rfind with position 0 tries only the start of the body, so this demands that the reply begins
  // with the text.
  EXPECT_EQ(garbage.body.rfind("at: must be unix seconds or a date", 0), 0u) << garbage.body;
  EXPECT_NE(page("?at=").body.find("On Now"), std::string::npos);

  // Before the first snapshot there is no state to show, yet both changes stay listed.
  const Reply early = page("?at=" + unix_text(t0 - 1h));
  EXPECT_NE(early.body.find("Nothing was written down for this name yet at that instant."),
            std::string::npos);
  EXPECT_EQ(count(early.body, "?at="), 2);
}

TEST_F(DNSHistoryTest, TheOnlySnapshotIsFirstWrittenDown) {
  snapshot(clock.now() - 30s, R"({"A":["127.0.0.2"]})");
  const Reply r = page();
  EXPECT_EQ(count(r.body, "?at="), 1);
  EXPECT_NE(r.body.find("first written down"), std::string::npos);
  EXPECT_NE(r.body.find("under a minute"), std::string::npos);
}

TEST_F(DNSHistoryTest, AVanishedTypeAndUndecodableDataShowAsRemovals) {
  const base::Time t = clock.now() - 5h;
  snapshot(t, R"({"A":["127.0.0.2"],"MX":["10 mx.example.test."]})");
  snapshot(t + 1h, R"({"A":["127.0.0.2"]})");
  // Decodes to no records at all, so against the state before it the A record appears as removed.
  snapshot(t + 2h, "not json");
  const Reply r = page();
  EXPECT_NE(r.body.find("MX \u221210 mx.example.test."), std::string::npos);
  EXPECT_NE(r.body.find("A \u2212127.0.0.2"), std::string::npos);
}

TEST_F(DNSHistoryTest, OutsideValuesAreEscaped) {
  snapshot(clock.now() - 1h, R"({"TXT":["<img src=x onerror=alert(1)>"]})");
  const Reply r = page();
  EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST_F(DNSHistoryTest, CertificateAndRegistrationFactsAsOfTheInstant) {
  const base::Time t = clock.now() - 3h;
  snapshot(t, R"({"A":["127.0.0.2"]})");
  snapshot(t, R"({"issuer":"Test CA","sans":["a.test","b.test"]})", "cert");
  snapshot(t + 1h, R"({"issuer":"Other CA"})", "cert");
  snapshot(t, "[]", "rdap");
  // Half an hour after t lies between the two certificate snapshots, so the first one holds and
  // the later issuer must not show. The empty list stored for rdap has no fields, and no
  // Registration heading appears.
  const Reply r = page("?at=" + unix_text(t + 30min));
  EXPECT_NE(r.body.find("Test CA"), std::string::npos);
  EXPECT_NE(r.body.find("a.test, b.test"), std::string::npos);
  EXPECT_EQ(r.body.find("Other CA"), std::string::npos);
  EXPECT_EQ(r.body.find("Registration"), std::string::npos);
}

TEST_F(DNSHistoryTest, APickedMiddleStateShowsFiveNewerAbove) {
  const base::Time start = clock.now() - 100h;
  for (int i = 0; i < 20; ++i) snapshot(start + i * 1h, a_state(i));
  // The state of snapshot 8 is picked: rows 13 down to 0, row 8 marked.
  const Reply r = page("?at=" + unix_text(start + 8h + 10min));
  // Five newer rows (13 to 9), the picked one, and eight older (7 to 0) make 14. Snapshots 14 to
  // 19 are left out, hence the link to the newest changes; the list reaches snapshot 0, hence none
  // to older ones.
  EXPECT_EQ(count(r.body, "?at="), 14);
  EXPECT_NE(r.body.find(unix_text(start + 13h)), std::string::npos);
  EXPECT_EQ(r.body.find("?at=" + unix_text(start + 14h)), std::string::npos);
  const auto on = r.body.find("<tr class=\"on\">");
  ASSERT_NE(on, std::string::npos);
  EXPECT_NE(r.body.find("?at=" + unix_text(start + 8h), on), std::string::npos);
  EXPECT_EQ(count(r.body, "<tr class=\"on\">"), 1);
  EXPECT_NE(r.body.find("newest changes"), std::string::npos);
  EXPECT_EQ(r.body.find("older changes"), std::string::npos);

  // Near the newest end there is nothing newer to link to.
  const Reply late = page("?at=" + unix_text(start + 16h));
  // Snapshot 16 has only three newer ones, fewer than five, so the list starts at 19 and holds all
  // 20.
  EXPECT_EQ(count(late.body, "?at="), 20);
  EXPECT_EQ(late.body.find("newest changes"), std::string::npos);
}

TEST_F(DNSHistoryTest, AHundredRowsAPageAndTheOlderLink) {
  const base::Time start = clock.now() - 200h;
  // Exactly one full page: the last row is snapshot 0, so nothing is left for an older link.
  for (int i = 0; i < 100; ++i) snapshot(start + i * 1h, a_state(i));
  const Reply hundred = page();
  EXPECT_EQ(count(hundred.body, "?at="), 100);
  EXPECT_EQ(hundred.body.find("older changes"), std::string::npos);
  EXPECT_NE(hundred.body.find("first written down"), std::string::npos);

  // The 101st snapshot pushes snapshot 0 off the first page, which now runs from 100 down to 1.
  snapshot(start + 100h, a_state(100));
  const Reply more = page();
  EXPECT_EQ(count(more.body, "?at="), 100);
  EXPECT_EQ(more.body.find("first written down"), std::string::npos);
  // The 100th row is snapshot 1; its line compares it with snapshot 0, read beyond the rows.
  EXPECT_NE(more.body.find("A +10.0.0.1 \u221210.0.0.0"), std::string::npos);
  // The link carries the time of the last row shown, snapshot 1, and the bound is exclusive: the
  // next page holds snapshot 0 alone, where an inclusive bound would repeat snapshot 1 and give
  // two rows.
  const std::string older = "?before=" + unix_text(start + 1h);
  EXPECT_NE(more.body.find(older), std::string::npos);
  EXPECT_EQ(more.body.find("newest changes"), std::string::npos);

  const Reply next = page(older);
  EXPECT_EQ(count(next.body, "?at="), 1);
  EXPECT_NE(next.body.find("first written down"), std::string::npos);
  EXPECT_NE(next.body.find("newest changes"), std::string::npos);
  EXPECT_EQ(next.body.find("older changes"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::ui::testing
