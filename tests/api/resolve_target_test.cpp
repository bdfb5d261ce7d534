// Declared checks turned into targets: every declarable kind with a valid declaration and
// each of its refusals, the kinds that cannot be declared, strict parameter decoding, and one
// key for equal declarations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::api {
namespace {

using nlohmann::json;

// Feeds a kind and its JSON parameters to resolveTarget and checks either the exact refusal or the
// target that comes back. An accepted target's key is the kind, a colon and the parameters written
// as JSON in a settled form, which is what lets equal declarations meet in one key. No hosts or
// store are set up, so names such as db1 are judged by their form alone. The first test walks a
// table of kinds and limits; the second compares keys with each other.
struct Case {
  std::string kind;
  std::string params;  // "" = absent
  std::string error;   // "" = accepted
  std::string key;     // the key an accepted declaration gets ("" = not checked)
};

// Refusals are compared whole, so a change to the list of kinds in the message must be made here
// too.
const std::string kKinds =
    "target: kind must be one of http, tls, port, ping, dns, rdap, sitemap, load, uptime";
// The mysql refusal is the general one with directions added. It comes back whatever the
// parameters hold: the table tries it with and without a user.
const std::string kMySQLKind =
    kKinds +
    "; MySQL checks come from a host pack: POST /api/v1/hosts/{name}/pack with the pack "
    "and its db_user and db_password, or \"Apply the pack\" on the host's page "
    "(/hosts/{name}) in the console";

TEST(ResolveTarget, EveryKindAndItsRefusals) {
  // Limits are tested on both sides: follow 20 passes and 21 fails, port 65535 passes and 65536
  // fails, temp crit 200 passes and 201 fails. The URL scheme must be in lower case. Where two
  // things are wrong, the order of the checks shows: load without a host and with crit 150 reports
  // the missing host. Some faults come from decoding, before those checks, and their messages
  // begin "target params:" instead of "target:".
  const std::vector<Case> cases = {
      // A database check is made by a pack, the one place that seals its password.
      {"mysql", R"({"host":"db.example.com","user":"u"})", kMySQLKind, ""},
      {"http", R"({"url":"https://example.com/"})", "", R"(http:{"url":"https://example.com/"})"},
      {"http", R"({"url":"http://"})", "", ""},
      {"http", R"({"url":"ftp://example.com/"})", "target: url must start with http:// or https://",
       ""},
      {"http", R"({"url":"https://example.com/","follow":20})", "",
       R"(http:{"url":"https://example.com/","follow":20})"},
      {"http", R"({"url":"https://example.com/","follow":21})",
       "target: follow must be between 0 and 20", ""},
      {"http", R"({"url":"https://example.com/","follow":-1})",
       "target: follow must be between 0 and 20", ""},
      {"http", R"({"url":"example.com"})", "target: url must start with http:// or https://", ""},
      {"http", R"({"url":"HTTPS://example.com/"})",
       "target: url must start with http:// or https://", ""},
      {"tls", R"({"host":"example.com","port":8443})", "",
       R"(tls:{"host":"example.com","port":8443})"},
      {"tls", R"({})", "target: host is required", ""},
      {"port", R"({"host":"db1","port":65535})", "", R"(port:{"host":"db1","port":65535})"},
      {"port", R"({"host":"db1","port":0})", "target: host and port (1–65535) are required", ""},
      {"port", R"({"host":"db1","port":65536})", "target: host and port (1–65535) are required",
       ""},
      {"port", R"({"port":22})", "target: host and port (1–65535) are required", ""},
      {"ping", R"({"host":"127.0.0.2"})", "", R"(ping:{"host":"127.0.0.2"})"},
      {"ping", R"({"host":""})", "target: host is required", ""},
      {"dns", R"({"name":"example.com","types":["A"]})", "",
       R"(dns:{"name":"example.com","types":["A"]})"},
      {"dns", R"({})", "target: name is required", ""},
      {"rdap", R"({"domain":"example.com"})", "", R"(rdap:{"domain":"example.com"})"},
      {"rdap", R"({})", "target: domain is required", ""},
      {"sitemap", R"({"domain":"example.com"})", "", R"(sitemap:{"domain":"example.com"})"},
      {"sitemap", R"({})", "target: domain is required", ""},
      {"load", R"({"host":"web1","warn":0.5,"crit":0.9})", "",
       R"(load:{"host":"web1","warn":0.5,"crit":0.9})"},
      {"load", R"({"host":"web1","crit":150})",
       "target: warn and crit are ratios of the host's CPUs", ""},
      {"load", R"({"warn":-1,"crit":150})", "target: host is required", ""},
      {"temp", R"({"host":"web1","warn":85,"crit":200})", "", ""},
      {"temp", R"({"host":"web1","crit":201})", "target: warn and crit are degrees Celsius", ""},
      {"temp", R"({"warn":85})", "target: host is required", ""},
      {"disk", R"({"host":"web1","warn":70})", "", R"(disk:{"host":"web1","warn":70})"},
      {"disk", R"({})", "target: host is required", ""},
      {"raid", R"({"host":"web1"})", "", R"(raid:{"host":"web1"})"},
      {"raid", R"({})", "target: host is required", ""},
      {"smart", R"({"host":"web1"})", "", R"(smart:{"host":"web1"})"},
      {"smart", R"({})", "target: host is required", ""},
      {"uptime", R"({"host":"web1","max_days":90})", "", R"(uptime:{"host":"web1","max_days":90})"},
      {"uptime", R"({})", "target: host is required", ""},
      // Kinds that exist as checks but are not declared by people, and made-up ones.
      {"mysql", R"({"host":"db1"})", kMySQLKind, ""},
      {"self", R"({})", kKinds, ""},
      {"storage", R"({})", kKinds, ""},
      {"tcp", R"({"host":"db1","port":22})", kKinds, ""},
      {"", R"({})", kKinds, ""},
      // Decoding: absent parameters end before a value; unknown fields and wrong types fail.
      {"http", "", "target params: unexpected end of JSON input", ""},
      {"ping", R"({"host":"a","colour":"red"})", "target params: unknown key \"colour\"", ""},
      {"port", R"({"host":"a","port":"22"})",
       "target params: parameter \"port\": expected an integer", ""},
      {"ping", R"("a")", "target params: expected an object", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.params);
    json params;
    // Parsed by the test itself, so a row must hold valid JSON; malformed text would throw here
    // and never reach resolveTarget.
    if (!c.params.empty()) params = json::parse(c.params);
    // Absent parameters go in as a null pointer, not as a pointer to a JSON null. The two are
    // answered differently: this one fails in decoding, the other gets as far as the validation.
    auto t = resolveTarget(c.kind, c.params.empty() ? nullptr : &params);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      // Decoding faults, bad values and unknown kinds share one error kind, so a caller can treat
      // them alike.
      EXPECT_EQ(t.error().kind(), base::ErrKind::invalid);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Kind, c.kind);
    // Also covers the accepted rows that give no key of their own, such as temp.
    EXPECT_TRUE(t->Key.starts_with(c.kind + ":")) << t->Key;
    if (!c.key.empty()) {
      EXPECT_EQ(t->Key, c.key);
    }
    // The stored parameters hold exactly the fields of the key.
    EXPECT_EQ(json::parse(t->Params), json::parse(t->Key.substr(t->Key.find(':') + 1)));
    // Both ids stay 0 even when the parameters name a host: the name is kept as text and not
    // looked up, and the target has not been stored yet.
    EXPECT_EQ(t->OwnerHost, 0);
    EXPECT_EQ(t->ID, 0);
  }
}

TEST(ResolveTarget, EqualDeclarationsShareOneKey) {
  // A refusal returns an empty key, and two of those would compare equal. The EXPECT_TRUE inside
  // makes the test fail in that case, so a match cannot come from two refusals.
  auto key = [](const std::string& kind, const std::string& params) {
    const json p = json::parse(params);
    auto t = resolveTarget(kind, &p);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->Key : std::string();
  };
  // Field order, explicit zero values and omitted defaults make no difference.
  EXPECT_EQ(key("tls", R"({"host":"example.com"})"),
            key("tls", R"({"port":0,"host":"example.com"})"));
  // Fields holding false or an empty string are dropped from the key, as a port of 0 is above.
  // Otherwise a form that sends its untouched fields would create a second target for the same
  // check.
  EXPECT_EQ(key("http", R"({"url":"https://a.example/","insecure":false,"method":""})"),
            key("http", R"({"url":"https://a.example/"})"));
  // The key follows a fixed field order, not the order in which the caller wrote them.
  EXPECT_EQ(key("port", R"({"port":22,"host":"db1"})"), key("port", R"({"host":"db1","port":22})"));
  // A port that is not zero stays in the key, so writing 443 and leaving the port out give two
  // different targets. No default is filled in before the key is made.
  EXPECT_NE(key("tls", R"({"host":"example.com","port":443})"),
            key("tls", R"({"host":"example.com"})"));
  // An explicit null is the empty declaration: it reaches the validation.
  const json null_params;
  // The pointer is not null but the value is, so decoding succeeds with an empty url, and that
  // fails the scheme check. A null pointer would give "unexpected end of JSON input" instead.
  auto t = resolveTarget("http", &null_params);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "target: url must start with http:// or https://");
}

}  // namespace
}  // namespace kestrane::api
