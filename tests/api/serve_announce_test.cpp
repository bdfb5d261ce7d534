// The built service end to end over the mail routes, with an in-test SMTP relay on loopback:
// the relay and its password saved as settings (the password found nowhere in clear), a test
// mail, and an announcement to the top-level customers, paced and reported when finished.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/serve_fixture.hpp"
#include "peers/smtp_peer.hpp"

namespace kestrane::api::testing {
namespace {

using peers::SmtpOptions;
using peers::SmtpPeer;

// Whether any file under dir holds the text.
bool anyFileHolds(const fs::path& dir, std::string_view text) {
  // Each file is read whole as raw bytes, so binary files are searched too and a match cannot be
  // lost at a buffer's edge.
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
  }
  return false;
}

class ServeAnnounce : public ServeTest {};

TEST_F(ServeAnnounce, SettingsTestMailAndAnAnnouncement) {
  SmtpPeer sink(SmtpOptions{.offer_starttls = false});
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // seeding program opens it.
  std::ofstream(path("hosts.json")) << R"({"hosts":[{"name":"web1"}]})";
  ASSERT_TRUE(output({SEED_BINARY, path("db"), path("hosts.json")}));
  const std::string cfg = path("kestrane.yaml");
  // Port 0 lets the system pick a free port; launch() reads the real address back from the
  // service's log.
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key") << "\n";
  // A failed assertion inside launch() only leaves launch(), so this wrapper is what ends the
  // test.
  ASSERT_NO_FATAL_FAILURE(launch(cfg));

  const std::string relay = "127.0.0.2:" + std::to_string(sink.port());
  auto [put, saved] = ask("PUT", "/api/v1/settings",
                          json{{"mail.smtp", relay},
                               {"mail.from", "kestrane@example.test"},
                               {"mail.password", "Pa55-clear"}}
                              .dump());
  ASSERT_EQ(put, 200) << saved.dump();
  EXPECT_TRUE(saved["overrides"]["mail.password"].get<std::string>().starts_with("sealed:"));

  auto [tested, testBody] = ask("POST", "/api/v1/mail/test", R"({"to":"ops@example.test"})");
  ASSERT_EQ(tested, 200) << testBody.dump();
  EXPECT_EQ(testBody["ok"], true);
  // This mail becomes delivered()[0]; the counts and indexes below rest on it having arrived
  // before the announcement is sent.
  ASSERT_TRUE(eventually([&] { return sink.delivered().size() == 1; }, 10s));
  EXPECT_NE(sink.delivered()[0].data.find("Kestrane test mail"), std::string::npos);
  auto [nobody, nobodyBody] = ask("POST", "/api/v1/mail/test", R"({"to":"nobody"})");
  EXPECT_EQ(nobody, 400);
  EXPECT_EQ(nobodyBody["error"], "to: an address");

  // Two top-level customers with addresses and a sub-customer with one.
  std::int64_t first = 0;
  for (const char* name : {"Acme", "Beta"}) {
    auto [made, body] = ask(
        "POST", "/api/v1/customers",
        json{{"name", name}, {"contact", {{"email", std::string(name) + "@example.test"}}}}.dump());
    ASSERT_EQ(made, 201) << body.dump();
    // Keeps the id of Acme, the first one made, as the parent of the sub-customer below.
    if (first == 0) first = body["customer"]["id"];
  }
  auto [madeSub, subBody] =
      ask("POST", "/api/v1/customers",
          json{{"name", "Sub"}, {"parent", first}, {"contact", {{"email", "sub@example.test"}}}}
              .dump());
  ASSERT_EQ(madeSub, 201) << subBody.dump();

  auto [sent, sentBody] =
      ask("POST", "/api/v1/announce", R"({"subject":"Maintenance","body":"Tonight."})");
  ASSERT_EQ(sent, 200) << sentBody.dump();
  // Three is the test mail plus one each for Acme and Beta; the refused address and the
  // sub-customer add none.
  ASSERT_TRUE(eventually([&] { return sink.delivered().size() == 3; }, 20s));
  const auto sessions = sink.delivered();
  // The default rate, 30 a minute: two seconds between mails.
  EXPECT_GE(sessions[2].accepted - sessions[1].accepted, 1900ms);
  // Starts at 1 to pass over the test mail. One recipient per mail keeps each customer's address
  // out of the other's envelope.
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    EXPECT_EQ(sessions[i].rcpt.size(), 1u);
    EXPECT_EQ(sessions[i].rcpt[0].find("sub@"), std::string::npos);
  }
  json run;
  ASSERT_TRUE(eventually(
      [&] {
        // While the list is still empty, indexing it yields null, which contains nothing, so the
        // poll goes on.
        run = ask("GET", "/api/v1/announce/runs").second["runs"][0];
        return run.contains("finished");
      },
      10s));
  EXPECT_EQ(run["sent"], 2);
  EXPECT_EQ(run["failed"], 0);
  json events;
  ASSERT_TRUE(eventually(
      [&] {
        events = ask("GET", "/api/v1/events?kind=announce.finished").second;
        return events.dump().find("reached 2 of 2") != std::string::npos;
      },
      10s));
  // The search runs over dumped JSON, where the quotes around the subject are escaped; the raw
  // string therefore holds the backslashes literally.
  EXPECT_NE(
      events.dump().find(R"(announcement \"Maintenance\" reached 2 of 2 recipients (0 failed))"),
      std::string::npos)
      << events.dump();

  // A host-scoped token finds no announcements and is refused the settings.
  auto [minted, tok] = ask("POST", "/api/v1/tokens", R"({"scope":"host","hosts":["web1"]})");
  ASSERT_EQ(minted, 201) << tok.dump();
  // A raw client, because ask() parses the body as JSON and drops the headers, while this answer
  // is plain text.
  RawClient c(addr_);
  const std::string bearer = "Authorization: Bearer " + tok["secret"].get<std::string>() + "\r\n";
  auto runs = c.request("GET", "/api/v1/announce/runs", bearer);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->status, 404);
  EXPECT_EQ(runs->body, "404 page not found\n");
  EXPECT_EQ(runs->header("Content-Type"), "text/plain; charset=utf-8");
  // Passing headers replaces the admin token that ask() would otherwise send.
  auto [refused, refusedBody] = ask("GET", "/api/v1/settings", "", bearer);
  EXPECT_EQ(refused, 403);
  EXPECT_EQ(refusedBody["error"], "settings are the admin's");

  // The service must have exited before the search, so that what it writes while shutting down is
  // searched too.
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(anyFileHolds(path("db"), "Pa55-clear"));
  // The log lies beside the state directory, not in it, so it needs its own check.
  EXPECT_EQ(logged().find("Pa55-clear"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::api::testing
