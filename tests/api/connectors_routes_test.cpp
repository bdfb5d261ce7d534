// The panel connector routes over a real store and a sealing key: what a put stores and
// answers, the key sealed and kept, and every kind of actor against every connector route,
// with the panel's key searched for in everything that leaves or is written.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/alerting_admin_fixture.hpp"
#include "store/inventory/connectors.hpp"

namespace kestrane::api::testing {
namespace {

// The tests search answers, files, logs and audit data for this exact text, so it must not occur
// there for some other reason. UndecodableBodiesAreNeverEchoed also looks for its first four
// characters, written out there as s3cr. A new value here needs that search changed with it, or
// the search would pass whatever was echoed.
constexpr std::string_view kPanelKey = "s3cr3t-panel-key";

// Requests go through the API while checks read the store directly, so a test can compare what was
// answered with what was really kept. keyOf opens the sealed key of a connector, and kept looks
// for plain text left behind.
class ConnectorRoutes : public AlertAdminTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it has to be tested here
  // before hostID uses the fixture.
  void SetUp() override {
    AlertAdminTest::SetUp();
    if (HasFatalFailure()) return;
    web1 = hostID("web1");
  }

  // The stored key of a connector, opened.
  std::string keyOf(const std::string& name) {
    // A function that returns a value cannot use the ASSERT macros, so each failure is recorded
    // with EXPECT and an empty string is returned. The callers all compare with a key that is not
    // empty, so they fail too.
    auto c = store::ConnectorByName(*st, store::Global(), name);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return "";
    auto sealed = store::ConnectorKey(*st, c->ID);
    EXPECT_TRUE(sealed);
    if (!sealed) return "";
    // Two separate checks: the stored bytes must not contain the plain key, and opening them must
    // still give a usable one.
    EXPECT_EQ(sealed->find(kPanelKey), std::string::npos);
    auto opened = key->Open(*sealed);
    EXPECT_TRUE(opened);
    return opened ? *opened : "";
  }

  // Whether any file of the state directory, any log line or any audit event holds the text.
  bool kept(std::string_view text) {
    // Files are read whole and in binary, and the search is for the literal bytes. A properly
    // sealed key therefore does not count as kept, while a plain copy in any regular file below
    // the directory does.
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

  // The extra text is spliced in before the closing brace, so it must bring its own leading comma:
  // passing ,"sync_interval":60 gives an object with url, host and sync_interval. With no extra
  // the body has no key at all.
  std::string body(std::string_view extra = "") {
    return R"({"url":"https://127.0.0.2:8443","host":"web1")" + std::string(extra) + "}";
  }

  // The store's id of web1. Requests name the host by text, but a connector in an answer carries
  // this number.
  std::int64_t web1 = 0;
};

// The steps share one store and run in order. The refusals before "created" meet no connector, and
// the later steps update the one it made, so moving a step changes what it proves.
TEST_F(ConnectorRoutes, PutKeepsTheKeySealed) {
  const std::string withKey = body(R"(,"key":")" + std::string(kPanelKey) + R"(")");
  // The interval and key are compared only when a connector is expected; a step with an error
  // leaves them at their defaults.
  struct Step {
    std::string name, path, body;
    int code;
    std::string error;  // the answer's error, or "" for a connector
    int interval = 0;
    std::string key;  // the stored key after the step, opened
  };
  // The interval follows three rules here: left out it becomes 3600, 60 is raised to 300, and 900
  // is taken as given. The last step sends none after 900 was stored and gets 3600 again, so a
  // missing interval is not carried over. The key is the opposite: missing or empty, the stored
  // one stays.
  const std::vector<Step> steps = {
      {"new without a key", "/connectors/p1", body(), 400, "connector p1: an API key is required"},
      {"a panel host nobody has", "/connectors/p1",
       R"({"url":"https://p","host":"nohost","key":"other-key"})", 404, "host nohost: not found"},
      {"an empty host", "/connectors/p1", R"({"url":"https://p","key":"other-key"})", 404,
       "host : not found"},
      {"another kind", "/connectors/p1", body(R"(,"kind":"cpanel","key":"k")"), 400,
       "connector p1: kind must be plesk"},
      {"plain http to another machine", "/connectors/P1",
       R"({"url":"http://panel.example:8880","host":"web1","key":"k"})", 400,
       "url: https is needed to send the key"},
      {"plain http to an address elsewhere", "/connectors/P1",
       R"({"url":"http://192.0.2.7:8880","host":"web1","key":"k"})", 400,
       "url: https is needed to send the key"},
      {"created", "/connectors/P1", withKey, 201, "", 3600, std::string(kPanelKey)},
      {"plain http on this machine", "/connectors/p1",
       R"({"url":"http://127.0.0.1:8880","host":"web1"})", 200, "", 3600, std::string(kPanelKey)},
      {"plain http to localhost", "/connectors/p1",
       R"({"url":"http://localhost:8880","host":"web1"})", 200, "", 3600, std::string(kPanelKey)},
      {"plain http elsewhere on an update", "/connectors/p1",
       R"({"url":"http://panel.example","host":"web1"})", 400,
       "url: https is needed to send the key"},
      {"updated without a key", "/connectors/p1", body(R"(,"sync_interval":60)"), 200, "", 300,
       std::string(kPanelKey)},
      {"updated with an empty key", "/connectors/p1", body(R"(,"key":"","sync_interval":900)"), 200,
       "", 900, std::string(kPanelKey)},
      {"a new key", "/connectors/p1", body(R"(,"key":"second-key")"), 200, "", 3600, "second-key"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    (void)core().takeReload();
    // Any reload already pending was just discarded, so the check after this request concerns this
    // put alone.
    Reply r = as_admin("PUT", s.path, s.body);
    ASSERT_EQ(r.code, s.code) << r.body;
    // Neither an accepted nor a refused put may ask for a reload.
    EXPECT_FALSE(core().takeReload());
    EXPECT_EQ(r.body.find(kPanelKey), std::string::npos);
    EXPECT_EQ(r.body.find("second-key"), std::string::npos);
    if (!s.error.empty()) {
      EXPECT_EQ(r.value()["error"], s.error);
      continue;
    }
    // The connector itself is the whole answer.
    json v = r.value();
    // The creating step wrote P1 in its path, yet the name comes back in lower case.
    EXPECT_EQ(v["name"], "p1");
    EXPECT_EQ(v["kind"], "plesk");
    EXPECT_EQ(v["host"], web1);
    EXPECT_EQ(v["sync_interval"], s.interval);
    EXPECT_FALSE(v.contains("key"));
    // The answer carries no key, so only the store can show whether the step kept or replaced it.
    EXPECT_EQ(keyOf("p1"), s.key);
  }
  // Nothing was stored by the refusals, and the audit names the host as given.
  auto list_of = store::Connectors(*st, store::Global());
  ASSERT_TRUE(list_of);
  EXPECT_EQ(list_of->size(), 1u);
  auto evs = audits();
  // Six steps are accepted and each leaves one event, while the refusals leave none. Events come
  // newest first, so index 5 is the creation.
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[5].Summary, "connector.put");
  // The whole object is compared, so an extra member in the audit data, such as the key, would
  // fail here.
  EXPECT_EQ(json::parse(evs[5].Data),
            json({{"name", "p1"}, {"kind", "plesk"}, {"host", "web1"}, {"created", true}}));

  Reply r = as_admin("GET", "/connectors");
  ASSERT_EQ(r.code, 200);
  ASSERT_EQ(r.value()["connectors"].size(), 1u);
  EXPECT_EQ(r.body.find("second-key"), std::string::npos);
  // Both keys have been stored by now, and the search runs before the delete, while the connector
  // still exists.
  EXPECT_FALSE(kept(kPanelKey));
  EXPECT_FALSE(kept("second-key"));

  // Deleting also ignores the case of the name and answers with the stored spelling. A second
  // delete finds nothing and gets 404.
  r = as_admin("DELETE", "/connectors/P1");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value(), json({{"deleted", "p1"}}));
  EXPECT_EQ(audits()[0].Summary, "connector.delete");
  EXPECT_EQ(as_admin("DELETE", "/connectors/p1").code, 404);
  EXPECT_EQ(as_admin("GET", "/connectors").value()["connectors"].size(), 0u);
}

// Over plain http the key goes only to this machine: the host the URL parser reads must be a
// loopback address or "localhost" itself, not a name that merely starts like one.
TEST_F(ConnectorRoutes, PlainHTTPOnlyToALoopbackHost) {
  // The key is stored once, over https. The puts in the loop send none, so the rule is tested on a
  // key that is kept, not one that arrives with the request.
  const std::string withKey = body(R"(,"key":")" + std::string(kPanelKey) + R"(")");
  ASSERT_EQ(as_admin("PUT", "/connectors/p1", withKey).code, 201);
  struct Case {
    std::string url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1.evil.test:8443", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://127.0.0.1.:8443", false},
      {"http://[::1].evil.test/", false},
      {"http://localhost:8443.evil.test/", false},
      {"http://localhost.evil.test:8880", false},
      {"http://localhost.:8880", false},
      {"http://localhost@evil.test", false},
      {"http://127.0.0.1@evil.test", false},
      {"http://evil.test#@127.0.0.1", false},
      {"http://evil.test/?127.0.0.1", false},
      {"http://evil.test/127.0.0.1", false},
      {"http://127.1", false},
      {"http://2130706433", false},
      {"http://0x7f.0.0.1", false},
      {"http://126.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://[::2]:8443", false},
      {"http://[fe80::1]", false},
      {"http://127.0.0.1:8443", true},
      {"http://127.255.3.9", true},
      {"HTTP://127.0.0.1/", true},
      {"http://localhost:8880", true},
      {"http://LocalHost", true},
      {"http://[::1]:8443", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each round ends with an accepted https put, so from the second case on this is the previous
    // case's https URL, which a refusal must leave in place.
    const std::string before = store::ConnectorByName(*st, store::Global(), "p1")->URL;
    const Reply r =
        as_admin("PUT", "/connectors/p1", json{{"url", c.url}, {"host", "web1"}}.dump());
    EXPECT_EQ(r.code, c.loopback ? 200 : 400) << r.body;
    const std::string after = store::ConnectorByName(*st, store::Global(), "p1")->URL;
    if (c.loopback) {
      EXPECT_EQ(after, c.url);
    } else {
      EXPECT_EQ(r.value()["error"], "url: https is needed to send the key");
      EXPECT_EQ(after, before);
    }
    // Over https any of them is taken: the key is not in the clear there.
    std::string secure = c.url;
    secure.replace(0, 4, "https");
    EXPECT_EQ(
        as_admin("PUT", "/connectors/p1", json{{"url", secure}, {"host", "web1"}}.dump()).code,
        200);
  }
  EXPECT_EQ(keyOf("p1"), kPanelKey);
}

// A body that does not decode is refused without a word of what it held.
TEST_F(ConnectorRoutes, UndecodableBodiesAreNeverEchoed) {
  const std::string k(kPanelKey);
  // In order: a raw control byte, a byte that is not valid UTF-8, a key without quotes, the key as
  // a member name, a body cut short, and an array in place of a string. A hex escape takes in
  // every hex digit after it, so the escaped quote that follows also ends it.
  const std::vector<std::string> bodies = {
      R"({"url":"https://p","host":"web1","key":")" + k + "\x01\"}",
      R"({"url":"https://p","host":"web1","key":")" + k + "\xff\"}",
      R"({"url":"https://p","host":"web1","key":)" + k + "}",
      R"({"url":"https://p","host":"web1",")" + k + R"(":"x"})",
      R"({"url":"https://p","host":"web1","key":")" + k,
      R"({"url":"https://p","host":"web1","key":[")" + k + R"("]})",
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    Reply r = as_admin("PUT", "/connectors/p1", b);
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_TRUE(r.value()["error"].get<std::string>().starts_with("body: ")) << r.body;
    // Looking for the start of the key alone also catches an error that quotes only part of it.
    EXPECT_EQ(r.body.find("s3cr"), std::string::npos) << r.body;
  }
  EXPECT_FALSE(kept(kPanelKey));
  EXPECT_TRUE(audits().empty());
}

// Every kind of actor against every connector route: only a global writer changes anything,
// nobody else learns of a connector, and the key is nowhere.
TEST_F(ConnectorRoutes, ScopeMatrix) {
  ASSERT_EQ(
      as_admin("PUT", "/connectors/p1", body(R"(,"key":")" + std::string(kPanelKey) + "\"")).code,
      201);
  // The rival's site sits on web1, the panel's own host, so the customer and site actors are tied
  // to that machine and must still be refused.
  const std::int64_t rival = customer("rival");
  const std::int64_t hostB = hostID("host-b");
  store::Site s;
  s.Domain = "b.example";
  s.Customer = rival;
  auto site = store::PutSite(*st, store::Global(), s, "web1", "manual", now);
  ASSERT_TRUE(site);
  // Counted after the setup, so any later growth comes from the actors' requests.
  const auto before = audits().size();
  auto stored = store::ConnectorByName(*st, store::Global(), "p1");
  ASSERT_TRUE(stored);

  struct Who {
    std::string name;
    store::Scope scope;
  };
  const std::vector<Who> actors = {
      {"global read-only", scope_of("global", {}, false)},
      {"customer", scope_of("customer", {rival})},
      {"host of the panel", scope_of("host", {web1})},
      {"another host", scope_of("host", {hostB})},
      {"site", scope_of("site", {site->site.ID})},
  };
  // The nosuch delete must be refused like the p1 delete: 404 is accepted only for a put, so a
  // delete does not reveal which connectors exist. The first body repeats url, after the one
  // body() wrote.
  const std::array<std::array<std::string, 3>, 5> writes = {{
      {"PUT", "/connectors/p1", body(R"(,"key":"stolen-k3y","url":"https://evil")")},
      {"PUT", "/connectors/p1", body(R"(,"sync_interval":86400)")},
      {"PUT", "/connectors/p2", body(R"(,"key":"stolen-k3y")")},
      {"DELETE", "/connectors/p1", ""},
      {"DELETE", "/connectors/nosuch", ""},
  }};
  for (const auto& who : actors) {
    SCOPED_TRACE(who.name);
    const std::string tok = token(who.scope, who.name);
    Reply r = ask(tok, "GET", "/connectors");
    // The read-only global actor may list connectors but is held to the same refusals for writes
    // as the others.
    if (who.scope.IsGlobal()) {
      ASSERT_EQ(r.code, 200) << r.body;
      EXPECT_EQ(r.value()["connectors"].size(), 1u);
    } else {
      EXPECT_EQ(r.code, 403) << r.body;
      EXPECT_EQ(r.body.find("p1"), std::string::npos) << r.body;
    }
    EXPECT_EQ(r.body.find(kPanelKey), std::string::npos);
    for (const auto& [method, path, b] : writes) {
      SCOPED_TRACE(method + " " + path + " " + b);
      r = ask(tok, method, path, b);
      // Refused outright, or the panel's host is not there for this scope.
      EXPECT_TRUE(r.code == 403 || (r.code == 404 && method == "PUT")) << r.code << " " << r.body;
      EXPECT_EQ(r.body.find(kPanelKey), std::string::npos);
      EXPECT_EQ(r.body.find("https://127.0.0.2"), std::string::npos) << r.body;
    }
  }
  // Refused writes leave no audit event.
  EXPECT_EQ(audits().size(), before);
  auto after = store::ConnectorByName(*st, store::Global(), "p1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->URL, stored->URL);
  EXPECT_EQ(after->SyncInterval, stored->SyncInterval);
  EXPECT_EQ(keyOf("p1"), kPanelKey);
  EXPECT_FALSE(store::ConnectorByName(*st, store::Global(), "p2"));
  EXPECT_FALSE(kept(kPanelKey));
  EXPECT_FALSE(kept("stolen-k3y"));
}

// The HTTP code does not tell whether a sync worked; status and error in the body do, even for an
// unknown connector or a forbidden caller.
TEST_F(ConnectorRoutes, SyncAlwaysAnswers200WithTheOutcome) {
  ASSERT_EQ(
      as_admin("PUT", "/connectors/p1", body(R"(,"key":")" + std::string(kPanelKey) + "\"")).code,
      201);
  const auto before = audits().size();
  struct Case {
    std::string name;
    // Empty means the request is sent as the admin.
    std::string tok;
    std::string path;
    std::string error;  // the answer's error, or its start when it ends with "*"
  };
  const std::int64_t rival = customer("rival");
  const std::vector<Case> cases = {
      {"unknown connector", "", "/connectors/nosuch/sync", "connector nosuch: not found"},
      {"customer scope", token(scope_of("customer", {rival}), "c"), "/connectors/p1/sync",
       "forbidden"},
      // The panel's address is the service's own loopback, which no host declares here: the
      // guard refuses it before anything (the key least of all) is sent.
      {"refused address", "", "/connectors/p1/sync", "plesk: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.tok.empty() ? as_admin("POST", c.path, "") : ask(c.tok, "POST", c.path, "");
    ASSERT_EQ(r.code, 200) << r.body;
    auto v = r.value();
    EXPECT_EQ(v["status"], "error");
    const std::string err = v["error"].get<std::string>();
    // The star is cut off and the rest must start the error, so "plesk: *" checks for "plesk: ".
    // Without a star the text may stand anywhere in the error.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 1))) << err;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    EXPECT_EQ(v["report"]["sites"], 0);
    EXPECT_EQ(r.body.find(kPanelKey), std::string::npos);
  }
  auto p1 = store::ConnectorByName(*st, store::Global(), "p1");
  ASSERT_TRUE(p1);
  // The failed sync is recorded on the connector itself, but no audit event is added.
  EXPECT_EQ(p1->LastStatus, "error");
  EXPECT_EQ(audits().size(), before);
  EXPECT_FALSE(kept(kPanelKey));
}

}  // namespace
}  // namespace kestrane::api::testing
