// The channel framework: building channels from configurations, urgency, message texts,
// hiding URLs in errors, and the mail texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/time.hpp"
#include "notify/internal.hpp"
#include "notify/notify.hpp"

namespace kestrane::notify {
namespace {

// Checks the texts and decisions behind a notification without calling Send: New turns a kind and
// its JSON configuration into a channel or an error, the urgency functions turn a message's kind
// and severity into a level, and Text, scrub, mimeHeader and discord_body produce the outgoing
// words. Many checks compare whole strings, so a reworded message fails here. A NewCase is one row
// for New.
struct NewCase {
  std::string kind;
  std::string config;
  std::string want;  // the error text, or "" for success
};

TEST(New, RefusesInOrderAndNamesNoValue) {
  const Mail none;
  // The kind is checked before the configuration and with its case, so Discord is as unknown as
  // slack. An empty configuration is reported before what the kind requires, such as a recipient.
  // Broken JSON is reported by position: the cut-off row has 22 bytes, so byte 23 is just past its
  // end. Words after a complete object are ignored.
  const std::vector<NewCase> cases = {
      {"slack", "{}",
       "unknown channel kind \"slack\" (known: discord, matrix, mattermost, email, webhook, ntfy)"},
      {"Discord", "{}",
       "unknown channel kind \"Discord\" (known: discord, matrix, mattermost, "
       "email, webhook, ntfy)"},
      {"ntfy", "", "empty configuration"},
      {"email", "", "empty configuration"},
      {"ntfy", R"({"topic":"t","colour":"red"})", "configuration: unknown field \"colour\""},
      {"ntfy", R"({"topic":12})", "configuration: cannot use number as string in field \"topic\""},
      {"ntfy", R"({"topic":"t","priority":2.5})",
       "configuration: cannot use number as int in field \"priority\""},
      {"ntfy", R"({"topic":"sekrit-token)", "configuration: invalid JSON at byte 23"},
      {"ntfy", R"({"topic":"t"} trailing words)", ""},
      {"ntfy", R"({"server":"https://n.example"})", "ntfy: a topic is required"},
      {"matrix", R"({"server":"m.example"})", "matrix: server must be the homeserver's URL"},
      {"matrix", R"({"server":"https://m.example","room":"!r"})",
       "matrix: a token and a room are required"},
      {"discord", R"({"webhook":"https://hooks.example/api/webhooks/1"})",
       "discord: webhook must be a Discord webhook URL"},
      {"discord", R"({"webhook":"https://discord.com/api/webhooks/1/x","mention_from":99})", ""},
      {"discord", R"({"webhook":"https://discordapp.com/api/webhooks/1/x"})", ""},
      {"mattermost", R"({"webhook":"HTTPS://mm.example/hooks/x"})",
       "mattermost: webhook must be the incoming webhook's URL"},
      {"webhook", R"({"url":"ftp://x"})", "webhook: url must be http(s)"},
      {"webhook", R"({"url":"https://x","headers":{"X-A":"1\r\nX-B: 2"}})",
       "webhook: invalid header \"X-A\""},
      {"webhook", R"({"url":"https://x","headers":{"Bad Name":"1"}})",
       "webhook: invalid header \"Bad Name\""},
      {"webhook", R"({"url":"https://x","headers":{"X-Token":"ab\u0000c"}})",
       "webhook: invalid header \"X-Token\""},
      {"webhook", R"({"url":"https://x","headers":{"X-Token":"abc"}})", ""},
      {"email", R"({"to":[]})", "email: at least one recipient (to)"},
      {"email", R"({"to":["a@x"]})",
       "email: no relay: give this channel an SMTP server and a sender, or set mail.smtp and "
       "mail.from in kestrane.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.config);
    auto n = New(c.kind, c.config, none);
    if (c.want.empty()) {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ((*n)->Kind(), c.kind);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.want);
      // The broken row carries this word in its topic; an error quoting its input would give it
      // away.
      EXPECT_EQ(n.error().message().find("sekrit"), std::string::npos);
    }
  }
}

TEST(New, EmailRelayResolution) {
  Mail global{.smtp = "relay.example", .from = "ops@example", .user = "", .password = ""};
  // A channel with its own server must bring its own sender: the global ops@example is not lent to
  // mine.example. A channel that gives just a sender keeps the global server.
  auto own_without_from = New("email", R"({"to":["a@x"],"smtp":"mine.example"})", global);
  ASSERT_FALSE(own_without_from);
  EXPECT_EQ(own_without_from.error().message(),
            "email: a sender address (from) goes with the relay");
  EXPECT_TRUE(New("email", R"({"to":["a@x"],"from":"me@x"})", global));
  EXPECT_TRUE(New("email", R"({"to":["a@x"],"smtp":"m","from":"me@x"})", Mail{}));
  // A global server without a sender counts as no relay.
  auto half = New("email", R"({"to":["a@x"]})", Mail{.smtp = "relay.example"});
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().message().starts_with("email: no relay: "));
}

TEST(Urgency, KeysLevelsAndDefaults) {
  // A recovery or test kind decides the key by itself. For open the severity is the key, with ok
  // read as recovery and an unknown word as warning.
  EXPECT_EQ(UrgencyKey("recovery", "critical"), "recovery");
  EXPECT_EQ(UrgencyKey("open", "ok"), "recovery");
  EXPECT_EQ(UrgencyKey("open", "weird"), "warning");
  EXPECT_EQ(UrgencyKey("test", "ok"), "test");
  EXPECT_EQ(UrgencyKey("open", "info"), "info");
  // An urgency set on the message wins when it is in range, as 2 does; 9 and -1 fall back to the 4
  // that down has by default.
  EXPECT_EQ(urgencyOf(Message{.Kind = "open", .Severity = "down", .Urgency = 9}), 4);
  EXPECT_EQ(urgencyOf(Message{.Kind = "open", .Severity = "down", .Urgency = 2}), 2);
  EXPECT_EQ(urgencyOf(Message{.Kind = "open", .Severity = "down", .Urgency = -1}), 4);
  EXPECT_EQ(Level({{"down", 1}}, "open", "down"), 1);
  // A configured level out of range gives way to the default as well.
  EXPECT_EQ(Level({{"down", 7}}, "open", "down"), 4);
  EXPECT_EQ(DefaultUrgency("nothing"), 3);
  EXPECT_EQ(joinKeys(), "critical, down, warning, info, recovery, test");
}

TEST(MessageText, HeadLinesUrlAndLinks) {
  Message m{.Kind = "open", .Title = "T", .Lines = {"a", "b"}, .URL = "u", .Links = {{"L", "v"}}};
  EXPECT_EQ(m.Text(), "T\na\nb\nu\nL: v\n");
  m.Kind = "test";
  EXPECT_EQ(m.Text(), "[TEST] T\na\nb\nu\nL: v\n");
}

TEST(Scrub, HidesWholeUrls) {
  struct Case {
    std::string in, want;
  };
  // A URL is recognised by its scheme with ://, so HTTP and httpd alone stay. The match swallows a
  // closing quote but leaves the colon after it, which is why the opening quote stands unpaired in
  // the expected text.
  const std::vector<Case> cases = {
      {"no address here", "no address here"},
      {"HTTP 400", "HTTP 400"},
      {R"(Post "https://h/x": cause)", R"(Post "<url>: cause)"},
      {R"(Post "http://user:pw@h:8080/hook/s3cr3t?k=v": dial tcp: connection refused)",
       R"(Post "<url>: dial tcp: connection refused)"},
      {"fetching https://h:9/secret failed; retry http://h/2 too",
       "fetching <url> failed; retry <url> too"},
      {"the httpd said no", "the httpd said no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub(base::Error::msg(c.in)).message(), c.want);
  }
  // Rewriting the text must keep the kind, so a caller can still tell a deadline.
  EXPECT_TRUE(scrub(base::Error::DeadlineExceeded().wrap(R"(Post "http://h/x")"))
                  .is(base::ErrKind::deadline));
}

TEST(MailTexts, HeaderEncodingImportanceAndDate) {
  EXPECT_EQ(mimeHeader("Plain subject"), "Plain subject");
  EXPECT_EQ(mimeHeader("Caf\xC3\xA9"), "=?utf-8?B?Q2Fmw6k=?=");
  // A line break can never reach the header block as it stands.
  EXPECT_EQ(mimeHeader("a\r\nBcc: x"), "=?utf-8?B?YQ0KQmNjOiB4?=");
  // 200 bytes make 268 base64 characters, and even then the header is not folded.
  EXPECT_EQ(mimeHeader(std::string(200, '\xff')).find('\n'), std::string::npos);
  EXPECT_EQ(importance(5), "X-Priority: 1\r\nImportance: high\r\n");
  EXPECT_EQ(importance(4), "X-Priority: 1\r\nImportance: high\r\n");
  EXPECT_EQ(importance(3), "");
  EXPECT_EQ(importance(1), "X-Priority: 5\r\nImportance: low\r\n");

  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may not hold the old value after setenv.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // The instant is 08:05:09 UTC, and Berlin is one hour ahead in winter.
  EXPECT_EQ(mail_date(base::from_unix(1740816309)), "Sat, 01 Mar 2025 09:05:09 +0100");
  // The zone belongs to the whole process, so it is put back for later tests; unset and empty are
  // kept apart.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Discord, BodyColourMentionAndKeys) {
  auto n = New("discord",
               R"({"webhook":"https://discord.com/api/webhooks/1/x","mention":"@here",)"
               R"("username":"bot"})",
               Mail{});
  ASSERT_TRUE(n);
  Message m{.Kind = "open", .Severity = "critical", .Title = "db <down> & out", .Urgency = 5};
  EXPECT_EQ(detail::discord_body(**n, m),
            "{\"content\":\"@here\",\"embeds\":[{\"color\":10162462,\"description\":\"\","
            "\"title\":\"\xF0\x9F\x9A\xA8 db \\u003cdown\\u003e \\u0026 out\"}],"
            "\"username\":\"bot\"}");
  // The urgency is still 5, but a change mentions nobody.
  m.Kind = "changed";
  EXPECT_EQ(detail::discord_body(**n, m).find("content"), std::string::npos);

  // The kind outranks the severity here: a recovery from down gets the check mark. With no lines,
  // the description opens with the blank line before the links. An empty URL leaves the url key
  // out.
  Message rec{.Kind = "recovery",
              .Severity = "down",
              .Title = "t",
              .Links = {{"a", "https://a"}, {"b", "https://b"}},
              .Since = base::from_unix(1740816309)};
  std::string body = detail::discord_body(**n, rec);
  EXPECT_NE(body.find("\"color\":14695484"), std::string::npos);
  EXPECT_NE(body.find("\"title\":\"\xE2\x9C\x85 t\""), std::string::npos);
  EXPECT_NE(body.find("\"description\":\"\\n\\n[a](https://a) \xC2\xB7 [b](https://b)\""),
            std::string::npos);
  EXPECT_NE(body.find("\"timestamp\":\"2025-03-01T08:05:09Z\""), std::string::npos);
  EXPECT_EQ(body.find("\"url\""), std::string::npos);

  auto low = New("discord",
                 R"({"webhook":"https://discord.com/api/webhooks/1/x","mention":"@here",)"
                 R"("mention_from":3})",
                 Mail{});
  ASSERT_TRUE(low);
  // The threshold is inclusive: urgency 3 meets a mention_from of 3.
  Message rem{.Kind = "reminder", .Severity = "warning", .Title = "t", .Urgency = 3};
  EXPECT_NE(detail::discord_body(**low, rem).find("\"content\":\"@here\""), std::string::npos);
}

}  // namespace
}  // namespace kestrane::notify
