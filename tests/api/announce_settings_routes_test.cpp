// The announcement, settings and test mail routes over a real store, a sealing key and an
// in-test SMTP relay: who is turned away and how, what is stored and answered, and the mail
// password, which must never be found in clear anywhere it could be written.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/alerting_admin_fixture.hpp"
#include "base/text.hpp"
#include "peers/smtp_peer.hpp"
#include "store/access/settings.hpp"
#include "store/alerting/announcements.hpp"
#include "support/time.hpp"

namespace kestrane::api::testing {
namespace {

using peers::SmtpOptions;
using peers::SmtpPeer;

// Drives the announcement, settings and test mail routes and checks the replies, the stored rows,
// the audit events and the mail that reaches an in-test relay. The helpers create customers with
// an address, count stored announcements, search the places where a text could be written and
// detect whether the announcer was woken. The tests first cover who is refused, then what a create
// needs and whom it reaches. They end with how settings are saved and how the mail password stays
// sealed while still being usable for sending.
constexpr std::string_view kClearPassword = "Pa55-clear";

class AnnounceRoutes : public AlertAdminTest {
 protected:
  // The parent lets a test build a chain of customers, and the address in the contact map is what
  // makes each one a possible recipient. On failure the id is 0.
  std::int64_t addressed(const std::string& name, const std::string& email, std::int64_t parent = 0,
                         const std::string& kind = "customer") {
    store::Customer c;
    c.Name = name;
    c.Kind = kind;
    c.Parent = parent;
    c.Contact = std::map<std::string, std::string>{{"email", email}};
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::int64_t runs() {
    auto all = store::Announcements(*st, 1000);
    EXPECT_TRUE(all);
    // A failed read gives -1, so it cannot pass for the zero that the refusal tests expect.
    return all ? static_cast<std::int64_t>(all->size()) : -1;
  }
  // Whether any file of the state directory, any log line or any audit event holds the text.
  bool kept(std::string_view text) {
    // Each file is read whole and in binary, so a match is found in database files too and cannot
    // be split between two reads.
    for (const auto& f : std::filesystem::recursive_directory_iterator(tmp_.path())) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path(), std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
    }
    for (const auto& e : audits()) {
      if (e.Data.find(text) != std::string::npos) return true;
    }
    return logged(std::string(text));
  }
  // Whether the announcer has a wake-up waiting (taking it).
  bool kicked() {
    // The wait lasts up to three seconds but ends early when a wake-up is pending, so anything
    // under two seconds counts as yes. A "no" therefore costs the full three seconds. The steady
    // clock is used because the fixture's own time does not advance by itself.
    const auto t0 = std::chrono::steady_clock::now();
    (void)core().announceIdle(base::Context::background(), std::chrono::seconds(3));
    return std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2);
  }
  // The form that mail.smtp takes, and the one the test mail route reports back as "via".
  std::string relayOf(const SmtpPeer& peer) { return "127.0.0.2:" + std::to_string(peer.port()); }
};

TEST_F(AnnounceRoutes, OthersFindTheAnnouncementsAbsentAndTheSettingsRefused) {
  const std::int64_t web1 = hostID("web1");
  const std::string hostRW = token(scope_of("host", {web1}, true), "host-rw");
  const std::string hostRO = token(scope_of("host", {web1}, false), "host-ro");
  const Account cust =
      account("cust", scope_of("customer", {addressed("c", "c@example.test")}, true));
  const std::string body = R"({"subject":"s","body":"b"})";

  // The request sits in a function so that it is sent inside the loop, under its own trace, and
  // not while the table is built. The table also fixes the order of the checks: a read-only host
  // token that tries to create is told it is read-only, while a writing host token gets the 404 of
  // a route that does not exist.
  struct Case {
    const char* name;
    std::function<Reply()> send;
    int code;
    std::string text;  // a plain-text body, or the JSON error
    bool plain;
  } cases[] = {
      {"host token, recipients", [&] { return ask(hostRW, "GET", "/announce/recipients"); }, 404,
       "404 page not found\n", true},
      {"host token, create", [&] { return ask(hostRW, "POST", "/announce", body); }, 404,
       "404 page not found\n", true},
      {"host token, runs", [&] { return ask(hostRW, "GET", "/announce/runs"); }, 404,
       "404 page not found\n", true},
      {"customer session, runs", [&] { return as(cust, "GET", "/announce/runs"); }, 404,
       "404 page not found\n", true},
      {"read-only host token, create", [&] { return ask(hostRO, "POST", "/announce", body); }, 403,
       "read-only scope", false},
      {"read-only global token, create", [&] { return ask(reader, "POST", "/announce", body); },
       403, "read-only scope", false},
      {"host token, settings", [&] { return ask(hostRW, "GET", "/settings"); }, 403,
       "settings are the admin's", false},
      {"customer session, put", [&] { return as(cust, "PUT", "/settings", R"({"a":""})"); }, 403,
       "settings are the admin's", false},
      {"host token, test mail",
       [&] { return ask(hostRW, "POST", "/mail/test", R"({"to":"a@b"})"); }, 403,
       "settings are the admin's", false},
      {"read-only host token, put", [&] { return ask(hostRO, "PUT", "/settings", "{}"); }, 403,
       "read-only scope", false},
      {"read-only global token, test mail",
       [&] { return ask(reader, "POST", "/mail/test", R"({"to":"a@b"})"); }, 403, "read-only scope",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.send();
    EXPECT_EQ(r.code, c.code);
    // The 404 has to look like that of an unknown path, down to the plain-text type; a JSON error
    // here would reveal that the route exists.
    if (c.plain) {
      EXPECT_EQ(r.body, c.text);
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // The JSON refusals repeat the status in the body, and comparing the whole object rules out
      // extra fields.
      EXPECT_EQ(r.value(), json({{"error", c.text}, {"status", c.code}}));
    }
  }
  // A read-only administrator still reads.
  EXPECT_EQ(ask(reader, "GET", "/announce/runs").code, 200);
  EXPECT_EQ(ask(reader, "GET", "/settings").code, 200);
  // Both checks come after all the refused creates: no announcement was stored and the announcer
  // was not woken.
  EXPECT_EQ(runs(), 0);
  EXPECT_FALSE(kicked());
}

TEST_F(AnnounceRoutes, ACreateIsRefusedInPlainWordsBeforeAnythingIsStored) {
  // web2 gets no site, so an announcement about it has nobody to reach.
  hostID("web1");
  hostID("web2");
  // The chain runs from beta through sub to deep, and the site on web1 belongs to deep, the
  // lowest. Alpha stands alone and has no site, so it counts only when no host is named.
  const std::int64_t beta = addressed("beta", "beta@example.test", 0, "reseller");
  const std::int64_t sub = addressed("sub", "sub@example.test", beta);
  addressed("Alpha", "alpha@example.test");
  const store::Site s = siteOn("shop.example", "web1");
  ASSERT_TRUE(st->main().writeOne("UPDATE sites SET customer = ? WHERE id = ?",
                                  addressed("deep", "deep@example.test", sub), s.ID));

  // Before the relay exists.
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string text;
    // The settings stay in force once applied, so the cases that need a missing relay have to come
    // before the first one that sets this.
    bool relay;
  } cases[] = {
      {"blank subject", R"({"subject":"  ","body":"b"})", 400, "subject and body are required",
       false},
      {"blank body", R"({"subject":"s","body":" \n\t"})", 400, "subject and body are required",
       false},
      {"no relay", R"({"subject":"s","body":"b"})", 400,
       "no mail relay configured (Settings › Mail)", false},
      {"nobody on the host", R"({"subject":"s","body":"b","host":"web2"})", 400,
       "nobody to send to", true},
      {"nobody anywhere", R"({"subject":"s","body":"b","host":"nowhere"})", 400,
       "nobody to send to", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.relay) {
      // The relay saved as settings only: the effective settings count.
      ASSERT_TRUE(cfg.SetOverrides({{"mail.smtp", "127.0.0.2:2525"}, {"mail.from", "k@e.test"}}));
    }
    // The blank cases run without a relay and still get the message about subject and body, so the
    // text is checked before the relay.
    Reply r = as_admin("POST", "/announce", c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  Reply unknown = as_admin("POST", "/announce", R"({"subject":"s","body":"b","to":"x"})");
  EXPECT_EQ(unknown.code, 400);
  // A body that does not parse is answered as a JSON error, unlike the plain-text refusals in the
  // table.
  EXPECT_EQ(unknown.value()["error"], "body: unknown field \"to\"");
  EXPECT_EQ(runs(), 0);
  EXPECT_FALSE(kicked());

  // Who a mail about web1 reaches: the reseller at the top of the site's chain.
  Reply who = as_admin("GET", "/announce/recipients?host=%20web1%20");
  ASSERT_EQ(who.code, 200) << who.body;
  // The spaces around the host name are trimmed. Neither deep, who holds the site, nor sub is
  // listed: only beta, at the top of the chain.
  EXPECT_EQ(who.value(), json({{"recipients",
                                {{{"customer", beta},
                                  {"name", "beta"},
                                  {"kind", "reseller"},
                                  {"email", "beta@example.test"}}}},
                               {"total", 1}}));
  // The two are beta and Alpha; customers below another one are not written to separately.
  EXPECT_EQ(as_admin("GET", "/announce/recipients").value()["total"], 2);
  EXPECT_EQ(as_admin("GET", "/announce/recipients?host=web2").value(),
            json({{"recipients", json::array()}, {"total", 0}}));

  Reply made = as_admin("POST", "/announce",
                        R"({"subject":" Works ","body":"Tonight.","host":"web1","window":7})");
  ASSERT_EQ(made.code, 200) << made.body;
  const json ann = made.value()["announcement"];
  EXPECT_EQ(ann["subject"], "Works");
  // The audience is the host's name when one was given, and "all" otherwise.
  EXPECT_EQ(ann["audience"], "web1");
  EXPECT_EQ(ann["window"], 7);
  EXPECT_EQ(ann["total"], 1);
  EXPECT_EQ(ann["created_by"], "admin");
  // The field is missing, not null, while the run has not finished.
  EXPECT_FALSE(ann.contains("finished"));
  // This also takes the wake-up, which shows that a stored announcement rouses the announcer where
  // the refused ones did not.
  EXPECT_TRUE(kicked());
  Reply all = as_admin("POST", "/announce", R"({"subject":"Later","body":"b"})");
  ASSERT_EQ(all.code, 200);
  EXPECT_EQ(all.value()["announcement"]["audience"], "all");
  // A window that was not given leaves the key out altogether.
  EXPECT_FALSE(all.value()["announcement"].contains("window"));

  Reply listed = as_admin("GET", "/announce/runs");
  ASSERT_EQ(listed.code, 200);
  ASSERT_EQ(listed.value()["runs"].size(), 2u);
  // The list is newest first, so the second announcement leads.
  EXPECT_EQ(listed.value()["runs"][0]["subject"], "Later");
  const auto audit = audits().at(0);
  // The newest audit event is the second create. Its data holds the number of recipients and not
  // their addresses.
  EXPECT_EQ(audit.Summary, "announce.create");
  EXPECT_EQ(json::parse(audit.Data),
            json({{"subject", "Later"}, {"recipients", 2}, {"audience", "all"}}));
}

TEST_F(AnnounceRoutes, SettingsAreSavedAllOrNothingWithinTheLimit) {
  // Builds n settings with unknown names and empty values. An empty value clears a key, which is
  // accepted even for a name the configuration does not know, so the count alone decides: 64 pass
  // and 65 do not.
  auto numbered = [](int n) {
    json j = json::object();
    for (int i = 0; i < n; ++i) j["unknown.key" + std::to_string(i)] = "";
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"empty", "{}", 400, "one to 64 settings at a time"},
      {"65 entries", numbered(65), 400, "one to 64 settings at a time"},
      {"a number", R"({"mail.rate":5})", 400,
       "body: field \"mail.rate\": a string is expected, not number"},
      {"not an object", "[]", 400, "body: a JSON object is expected, not array"},
      {"one invalid among valid",
       R"({"checks.intervals.dns":"90s","mail.from":"k@example.test","checks.intervals.http":"5s"})",
       400, ""},
      {"64 entries, each clearing", numbered(64), 200, ""},
  };
  // In the mixed case the 5s interval is the bad value, as 90s for the same key is accepted
  // further down; the valid entries sent along with it must not be saved either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = as_admin("PUT", "/settings", c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value()["error"], c.error);
    }
    auto saved = store::Settings(*st, store::Global());
    ASSERT_TRUE(saved);
    // This holds for the accepted case as well, since clearing keys that were never set stores
    // nothing.
    EXPECT_TRUE(saved->empty());
  }

  Reply ok = as_admin("PUT", "/settings", R"({"checks.intervals.http":"90s","mail.rate":"600"})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  // The overrides come back exactly as typed, so "90s" stays "90s" here while the effective value
  // below reads "1m30s".
  EXPECT_EQ(ok.value()["overrides"],
            json({{"checks.intervals.http", "90s"}, {"mail.rate", "600"}}));
  EXPECT_EQ(cfg.MailRate(), 600);  // applied live
  Reply got = as_admin("GET", "/settings");
  ASSERT_EQ(got.code, 200);
  const json eff = got.value()["effective"];
  EXPECT_EQ(eff["intervals"]["http"], "1m30s");
  // The reply lists the intervals that were not overridden too; the number has to follow when a
  // kind of check is added or removed.
  EXPECT_EQ(eff["intervals"].size(), 11u);
  // Compared with the live configuration and not with fixed text, so a changed default does not
  // break the test.
  EXPECT_EQ(eff["slow"], base::duration_text(cfg.SlowDur()));
  EXPECT_EQ(eff["paired_over"], base::duration_text(cfg.PairedOver()));
  EXPECT_TRUE(eff["budget"].contains("incident_share"));
  EXPECT_EQ(got.value()["overrides"]["mail.rate"], "600");

  // An empty value returns the key to the file.
  ASSERT_EQ(as_admin("PUT", "/settings", R"({"mail.rate":""})").code, 200);
  // With the override gone, the rate falls back from 600 to the 30 it has without one.
  EXPECT_EQ(cfg.MailRate(), 30);
}

TEST_F(AnnounceRoutes, TheMailPasswordIsOnlyEverSealed) {
  // The relay offers no STARTTLS, so the conversation takes place without encryption.
  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  const json put = {{"mail.smtp", relayOf(peer)},
                    {"mail.from", "kestrane@example.test"},
                    {"mail.password", kClearPassword}};
  Reply r = as_admin("PUT", "/settings", put.dump());
  ASSERT_EQ(r.code, 200) << r.body;
  // The reply to the save already shows the sealed form; the clear text is not echoed even to the
  // one who sent it.
  const std::string sealed = r.value()["overrides"]["mail.password"];
  EXPECT_TRUE(sealed.starts_with("sealed:")) << sealed;
  // The engine opens the sealed value with its key when it builds the mail configuration, so
  // sending still has the real password.
  EXPECT_EQ(eng->MailConfig().password, kClearPassword);
  EXPECT_EQ(as_admin("GET", "/settings").value()["overrides"]["mail.password"], sealed);
  // The audit event records the changed settings, and it too must carry the sealed text.
  EXPECT_EQ(json::parse(audits().at(0).Data)["changed"]["mail.password"], sealed);

  // Sent back as shown, it is kept as it is, not sealed twice.
  Reply back = as_admin("PUT", "/settings", json({{"mail.password", sealed}}).dump());
  ASSERT_EQ(back.code, 200);
  EXPECT_EQ(back.value()["overrides"]["mail.password"], sealed);
  // The stored text is unchanged to the letter. Sealing it again would leave the engine with a
  // sealed string as its password, which the next check would show.
  EXPECT_EQ(store::Settings(*st, store::Global())->at("mail.password"), sealed);
  EXPECT_EQ(eng->MailConfig().password, kClearPassword);

  // The test mail goes through the saved relay, to the one address given.
  Reply refused = as_admin("POST", "/mail/test", R"({"to":"nobody"})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.value()["error"], "to: an address");
  // The address is checked before any connection is made, so the relay has not been greeted.
  EXPECT_EQ(peer.greeted(), 0);
  Reply sent = as_admin("POST", "/mail/test", R"({"to":"  ops@example.test "})");
  ASSERT_EQ(sent.code, 200) << sent.body;
  // The spaces around the address are gone, and "via" names the relay that was used.
  EXPECT_EQ(sent.value(), json({{"ok", true}, {"to", "ops@example.test"}, {"via", relayOf(peer)}}));
  // The relay keeps a conversation once it has closed, a moment after the sender is done.
  ASSERT_TRUE(support::eventually([&] { return peer.delivered().size() == 1; }));
  const auto session = peer.delivered()[0];
  // Comparing the whole list shows that nobody else was added as a recipient.
  EXPECT_EQ(session.rcpt, std::vector<std::string>{"TO:<ops@example.test>"});
  EXPECT_NE(session.data.find("Subject: Kestrane test mail\r\n"), std::string::npos);
  // The body names the relay and the sender from the saved settings, and its lines end in CRLF as
  // mail requires.
  EXPECT_NE(session.data.find("This is a test mail from Kestrane, sent through " + relayOf(peer) +
                              " as kestrane@example.test.\r\n\r\nIf you read this, the panel "
                              "can send mail: alerts by email and password resets will work.\r\n"),
            std::string::npos)
      << session.data;
  EXPECT_EQ(audits().at(0).Summary, "mail.test");
  // Only the recipient is recorded, nothing of the relay or its password.
  EXPECT_EQ(json::parse(audits().at(0).Data), json({{"to", "ops@example.test"}}));

  // Placed after the save, the second save and the send, so the search covers whatever any of them
  // wrote to files, log or audit.
  EXPECT_FALSE(kept(kClearPassword));

  // Without a relay the send's own words come back.
  ASSERT_EQ(as_admin("PUT", "/settings", R"({"mail.smtp":""})").code, 200);
  // Only the relay was cleared and mail.from is still set, yet the message names both, as either
  // one missing prevents sending.
  Reply none = as_admin("POST", "/mail/test", R"({"to":"ops@example.test"})");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.value()["error"], "mail is not configured: set mail.smtp and mail.from");
}

}  // namespace
}  // namespace kestrane::api::testing
