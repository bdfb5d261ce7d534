// The registration check against a real nginx with TLS (a test CA) on 127.0.0.2 serving a
// bootstrap file and canned registry answers, plus tables over the answer parsing.
#include "checks/rdap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.hpp"
#include "checks/probe_codec.hpp"
#include "peers/nginx.hpp"
#include "peers/test_ca.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the registration check end to end through RDAP, then its parsing helpers alone. Suite
// setup has a strict order: make the CA and announce its file, reserve ports, write the bootstrap
// and the answers that embed those ports, start nginx, and last point the check at the bootstrap.
// run() then sends a domain through the check, which finds the registry for the last label and
// asks it for the name, walking up to parents that are not a bare TLD. The fixture's state and the
// access log last for the whole suite, so request counts carry over between its tests. The
// RDAPParse tests need none of this.
std::string rfc(base::Time t) { return base::rfc3339(t); }

class RDAPCheck : public ::testing::Test {
 protected:
  static inline std::unique_ptr<support::TempDir> files;
  static inline std::unique_ptr<peers::TestCA> ca;
  static inline std::unique_ptr<peers::Nginx> nginx;
  static inline int port = 0;
  static inline int plain = 0;
  // One instant serves both for the dates in the canned answers and as the clock handed to RDAP,
  // so the expected day counts do not depend on how long the suite takes.
  static inline base::Time now = base::now();

  static std::string origin() { return "https://127.0.0.2:" + std::to_string(port); }

  static void SetUpTestSuite() {
    files = std::make_unique<support::TempDir>();
    // The CA file must exist before SSL_CERT_FILE names it, and the variable must be set before
    // the first TLS request, or the client would not accept nginx's certificate.
    ca = std::make_unique<peers::TestCA>(*files);
    ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
    nginx = std::make_unique<peers::Nginx>("127.0.0.2");
    peers::CertSpec spec;
    // The URLs name the server by address, so the certificate has to carry that address.
    spec.ips = {"127.0.0.2"};
    auto cert = ca->issue("rdap", spec);
    port = nginx->new_port();
    plain = nginx->new_port();
    std::string o = origin();
    std::string plain_origin = "http://127.0.0.2:" + std::to_string(plain);
    // Three services cover the choice of a registry URL. The first lists an http URL ahead of the
    // https one, which also lacks its closing slash; the check has to skip the former and add the
    // slash to the latter. The second has only http and the third has no URL at all, and both
    // count as publishing no RDAP. EXAMPLE is in capitals although the names asked for are
    // lower-cased.
    std::string boot = R"({"version":"1.0","services":[[["test","EXAMPLE"],[")" + plain_origin +
                       R"(/registry/",")" + o + R"(/registry"]],[["plain"],[")" + plain_origin +
                       R"(/registry/"]],[["empty"],[]]]})";
    files->write("www/rdap/dns.json", boot);
    // File paths mirror the request paths under nginx's root, so a name without a file gets a 404.
    // That is how missing domains are played.
    auto answer = [&](const std::string& name, json body) {
      files->write("www/registry/domain/" + name, body.dump());
    };
    // The registrar sits one level down, inside a technical contact, and its role comes second in
    // the list. Its org property stands before fn, yet fn is the one expected, so order does not
    // decide between them.
    json registrar = {{"roles", {"technical"}},
                      {"entities",
                       {{{"roles", {"abuse", "registrar"}},
                         {"vcardArray",
                          {"vcard",
                           {{"version", json::object(), "text", "4.0"},
                            {"org", json::object(), "text", "Registrar Org"},
                            {"fn", json::object(), "text", "Registrar Name"}}}}}}}};
    // The expiry lies 40 days and 12 hours ahead and must be reported as 40 whole days. The
    // unreadable date, the empty name server and the mixed-case name with its trailing dot must
    // not spoil the rest of the record.
    answer("example.test",
           {{"objectClassName", "domain"},
            {"events",
             {{{"eventAction", "registration"}, {"eventDate", "2020-01-02T03:04:05Z"}},
              {{"eventAction", "expiration"}, {"eventDate", rfc(now + 40 * 24h + 12h)}},
              {{"eventAction", "last changed"}, {"eventDate", "not a date"}}}},
            {"status", {"client transfer prohibited", "active"}},
            {"nameservers",
             {{{"ldhName", "NS1.Example.TEST."}},
              {{"ldhName", ""}},
              {{"ldhName", "ns2.example.test"}}}},
            {"secureDNS", {{"delegationSigned", true}}},
            {"entities", {registrar}}});
    // The expiry is far off, so only clientHold, standing behind a harmless status, can bring the
    // domain down.
    answer("held.test",
           {{"status", {"active", "clientHold"}},
            {"events", {{{"eventAction", "expiration"}, {"eventDate", rfc(now + 100 * 24h)}}}}});
    // 25 hours past expiry is beyond the one-day allowance, while the 2 hours of the next answer
    // are within it and still count as ok.
    answer("expired.test",
           {{"events", {{{"eventAction", "expiration"}, {"eventDate", rfc(now - 25h)}}}}});
    answer("lapsing.test",
           {{"events", {{{"eventAction", "expiration"}, {"eventDate", rfc(now - 2h)}}}}});
    // Served with status 200, so it fails in the parser and not as an HTTP error.
    files->write("www/registry/domain/garbage.test", "<html>not json</html>");
    std::string www = files->path().string() + "/www";
    // The exact-match locations answer before any file is looked up. nginx adds headers to a 429
    // only with "always", so Retry-After would be missing without it. The redirects lead to plain
    // http, to a private address and to the same server; only the last may be followed. Just the
    // TLS server writes access.log, so the counts leave out requests to the plain one.
    std::string servers =
        "server {\n listen 127.0.0.2:" + std::to_string(port) + " ssl;\n ssl_certificate " +
        cert.cert + ";\n ssl_certificate_key " + cert.key + ";\n access_log " +
        files->file("access.log") + ";\n root " + www +
        ";\n default_type application/rdap+json;\n"
        " location = /registry/domain/busy.test { add_header Retry-After 120 always; return 429; "
        "}\n"
        " location = /registry/domain/slow.test { add_header Retry-After 86400 always; return 429; "
        "}\n"
        " location = /registry/domain/teapot.test { return 418; }\n"
        " location = /registry/domain/away.test { return 302 " +
        plain_origin +
        "/registry/domain/example.test; }\n"
        " location = /registry/domain/private.test { return 302 https://10.0.0.1/; }\n"
        " location = /registry/domain/moved.test { return 301 /registry/domain/example.test; }\n"
        " location / { }\n}\n"
        "server {\n listen 127.0.0.2:" +
        std::to_string(plain) + ";\n root " + www + ";\n location / { }\n}\n";
    nginx->start(servers);
    // Comes after the start so that the URL is already served. The hook accepts https URLs and
    // refuses plain http ones.
    ASSERT_TRUE(test_hooks::set_rdap_bootstrap(origin() + "/rdap/dns.json"));
  }
  static void TearDownTestSuite() {
    // nginx goes first because it serves from the directory that files removes.
    nginx.reset();
    ca.reset();
    files.reset();
    ::unsetenv("SSL_CERT_FILE");  // the CA file is gone with the suite
  }

  static Options opts() {
    Options o;
    o.Own = {*IP::parse("127.0.0.1"), *IP::parse("::1")};
    o.Allow = [](const IP& ip) { return ip == *IP::parse("127.0.0.2"); };
    o.Timeout = 5s;
    return o;
  }
  static Result run(std::string domain) {
    auto out = RDAP(base::Context::background(), opts(), RDAPParams{std::move(domain)}, now);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Result{} : out[0];
  }
  static std::string access_log() {
    std::ifstream in(files->file("access.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int requests_for(const std::string& path) {
    // The closing space ends the path in the log line, so a count for /registry/domain/test does
    // not take in /registry/domain/test.example.
    std::string log = access_log();
    int n = 0;
    // The search resumes one character after the last hit; starting at the hit itself would find
    // it again without end.
    for (size_t at = log.find("GET " + path + " "); at != std::string::npos;
         at = log.find("GET " + path + " ", at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(RDAPCheck, RegisteredDomain) {
  // Outer spaces, capitals and the trailing dot are removed before the lookup, so this asks for
  // example.test.
  Result r = run(" Example.TEST. ");
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.ErrorClass, "");
  EXPECT_EQ(r.Pair, "single");
  EXPECT_EQ(r.TS, now);
  EXPECT_GT(r.Total.count(), 0);
  auto extra = json::parse(r.Extra);
  const json& info = extra["rdap"];
  EXPECT_EQ(info["domain"], "example.test");
  EXPECT_EQ(info["days_left"], 40);
  EXPECT_EQ(info["registered"], "2020-01-02T03:04:05Z");
  EXPECT_EQ(info["registrar"], "Registrar Name");
  // The empty entry is gone, and NS1.Example.TEST. has lost its capitals and its dot.
  EXPECT_EQ(info["nameservers"], json({"ns1.example.test", "ns2.example.test"}));
  EXPECT_EQ(info["statuses"], json({"client transfer prohibited", "active"}));
  EXPECT_EQ(info["dnssec"], true);
  EXPECT_TRUE(extra["says"].get<std::string>().starts_with("expires ")) << extra["says"];
  EXPECT_TRUE(extra["says"].get<std::string>().ends_with(", in 40 days"));
  // The run asked with the registry's media type and our user agent.
  EXPECT_NE(access_log().find("\"Kestrane\""), std::string::npos);
}

TEST_F(RDAPCheck, ParentRecordAndWalkLimits) {
  Result www = run("a.www.example.test");
  EXPECT_EQ(www.Status, "ok") << www.Error;
  auto extra = json::parse(www.Extra);
  EXPECT_EQ(extra["rdap"]["domain"], "example.test");
  EXPECT_TRUE(extra["says"].get<std::string>().starts_with(
      "no registry record of its own; the parent example.test expires "))
      << extra["says"];
  // No other test asks for these two names, so an exact count is possible although the log is
  // shared.
  EXPECT_EQ(requests_for("/registry/domain/a.www.example.test"), 1);
  EXPECT_EQ(requests_for("/registry/domain/www.example.test"), 1);

  // The only parent of gone.test is the TLD, so the walk ends after one request and the name
  // counts as not registered.
  Result gone = run("gone.test");
  EXPECT_EQ(gone.Status, "down");
  EXPECT_EQ(gone.ErrorClass, "content");
  EXPECT_EQ(gone.Error, "not found at the registry");
  EXPECT_EQ(gone.Problems, std::vector<std::string>{"registration"});
  EXPECT_EQ(requests_for("/registry/domain/test"), 0);  // never the TLD alone
}

TEST_F(RDAPCheck, RegistryAnswers) {
  struct Case {
    std::string domain, status, cls, error;
    base::Duration retry{};
    std::vector<std::string> problems;
  };
  // Verdicts about the domain itself are down and name the registration problem. A registry that
  // rate-limits, answers badly or does not exist gives unknown, with no problem listed. A
  // Retry-After of 120 is passed on, while 86400 exceeds the accepted six hours, so neither
  // RetryAfter nor the message mentions it.
  for (const Case& c : std::vector<Case>{
           {"held.test",
            "down",
            "content",
            "on hold at the registry (clientHold)",
            {},
            {"registration"}},
           {"expired.test",
            "down",
            "content",
            "expired " + rfc(now - 25h).substr(0, 10),
            {},
            {"registration"}},
           {"lapsing.test", "ok", "", ""},
           {"busy.test", "unknown", "http", "registry rate-limits (429), asks for 2m0s", 120s},
           {"slow.test", "unknown", "http", "registry rate-limits (429)"},
           {"teapot.test", "unknown", "http", "registry answered HTTP 418"},
           {"garbage.test", "unknown", "protocol", "rdap: "},
           {"moved.test", "ok", "", ""},
           {"zz", "unknown", "", "the .zz registry publishes no RDAP — nothing to check"},
           {"site.plain", "unknown", "",
            "the .plain registry publishes no RDAP — nothing to check"},
           {"site.empty", "unknown", "",
            "the .empty registry publishes no RDAP — nothing to check"},
           {"away.test", "unknown", "protocol", "Get "},
           {"private.test", "unknown", "ssrf",
            "Get \"https://10.0.0.1/\": address 10.0.0.1 refused"},
           {"exa mple.test", "unknown", "protocol", "not a domain name: \"exa mple.test\""},
           {"ex/../ample.test", "unknown", "protocol", "not a domain name: "},
           {"münchen.test", "unknown", "protocol", "not a domain name: "},
           {"", "unknown", "protocol", "not a domain name: \"\""},
       }) {
    SCOPED_TRACE(c.domain);
    Result r = run(c.domain);
    EXPECT_EQ(r.Status, c.status) << r.Error;
    EXPECT_EQ(r.ErrorClass, c.cls);
    // Compared as a prefix because the tails of some messages come from the parser or the HTTP
    // client. An empty expectation matches any text, so the ok rows rest on status and class.
    EXPECT_TRUE(r.Error.starts_with(c.error)) << r.Error;
    EXPECT_EQ(r.RetryAfter, c.retry);
    EXPECT_EQ(r.Problems, c.problems);
  }
  // Names that are refused never reach a registry.
  EXPECT_EQ(access_log().find("exa mple"), std::string::npos);
  // A space could appear in the log in its escaped form, so both spellings are searched.
  EXPECT_EQ(access_log().find("exa%20mple"), std::string::npos);
  EXPECT_EQ(access_log().find("domain/ex/"), std::string::npos);
  // Only the ASCII tail of the name is searched, which matches however the ü before it is written.
  EXPECT_EQ(access_log().find("nchen"), std::string::npos);
}

TEST_F(RDAPCheck, BootstrapIsCachedForADayAndRefreshedAfterFailures) {
  // Setting the URL again also drops the cached copy, so the first run below has to fetch it and
  // the second must not: one request more in all.
  ASSERT_TRUE(test_hooks::set_rdap_bootstrap(origin() + "/rdap/dns.json"));
  int before = requests_for("/rdap/dns.json");
  EXPECT_EQ(run("example.test").Status, "ok");
  EXPECT_EQ(run("example.test").Status, "ok");
  EXPECT_EQ(requests_for("/rdap/dns.json"), before + 1);

  std::string saved = files->file("www/rdap/dns.json");
  // Renamed, not deleted, so that the same file can be put back. Meanwhile nginx answers 404.
  std::rename(saved.c_str(), (saved + ".away").c_str());
  // 25 hours takes the cached copy past its one-day life, which forces a fetch in the next run.
  test_hooks::age_rdap_bootstrap(25h);
  // The outdated copy is not used as a fallback: the failed refresh ends the run as unknown.
  Result failed = run("example.test");
  EXPECT_EQ(failed.Status, "unknown");
  EXPECT_EQ(failed.ErrorClass, "dns");
  EXPECT_EQ(failed.Error, "rdap bootstrap: HTTP 404");
  // The failed refresh left the fetch time alone, so the next run tries again.
  std::rename((saved + ".away").c_str(), saved.c_str());
  EXPECT_EQ(run("example.test").Status, "ok");
  // Three requests since the start: the first load, the one answered 404, and the retry after the
  // file came back.
  EXPECT_EQ(requests_for("/rdap/dns.json"), before + 3);

  // A bootstrap over plain http is refused even on the allowed address.
  EXPECT_FALSE(test_hooks::set_rdap_bootstrap("http://127.0.0.2/rdap/dns.json"));
}

TEST(RDAPParse, RegistrarEventsAndNames) {
  base::Time now = *base::parse_rfc3339("2026-06-01T00:00:00Z");
  // A later event replaces an earlier one of the same kind, but an unreadable date leaves the
  // earlier value alone. For the registrar, the registrant is passed over, and the first registrar
  // has an empty fn and an org without a value, so its nested entities are searched before its
  // sibling; "Too Late" is therefore not used. Within one card the last org counts, and a property
  // whose name is not a string is skipped.
  auto info = ParseRDAP(R"({
    "events": [
      {"eventAction": "expiration", "eventDate": "2026-01-01T00:00:00Z"},
      {"eventAction": "expiration", "eventDate": "2026-06-11T12:00:00+02:00"},
      {"eventAction": "registration", "eventDate": "2001-02-03T04:05:06.5Z"},
      {"eventAction": "registration", "eventDate": "garbage"}],
    "nameservers": [{"ldhName": ".A.NS.Example."}, {"unicodeName": "x"}],
    "entities": [
      {"roles": ["registrant"], "vcardArray": ["vcard", [["fn", {}, "text", "Someone"]]]},
      {"roles": ["registrar"], "vcardArray": ["vcard", [["fn", {}, "text", ""], ["org"]]],
       "entities": [{"roles": ["registrar"],
                     "vcardArray": ["vcard", [["org", {}, "text", "First"], [1, {}, "text", "x"],
                                              ["org", {}, "text", "Last Org"]]]}]},
      {"roles": ["registrar"], "vcardArray": ["vcard", [["fn", {}, "text", "Too Late"]]]}],
    "unknownMember": {"ignored": true}
  })",
                        now);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // 12:00 at +02:00 is 10:00 UTC. From midnight on 1 June that is 10 days and 10 hours, cut to 10
  // days.
  EXPECT_EQ(base::rfc3339(info->Expires), "2026-06-11T10:00:00Z");
  EXPECT_EQ(info->DaysLeft, 10);
  EXPECT_EQ(base::rfc3339(info->Registered, true), "2001-02-03T04:05:06.5Z");
  // Leading and trailing dots are both stripped, and an entry without ldhName adds nothing.
  EXPECT_EQ(info->Nameservers, std::vector<std::string>{"a.ns.example"});
  EXPECT_EQ(info->Registrar, "Last Org");
  EXPECT_FALSE(info->DNSSEC);
  // The empty status list is left out, but the empty domain is written. The registration date
  // keeps its half second.
  EXPECT_EQ(
      rdap_json(*info),
      R"({"domain":"","registered":"2001-02-03T04:05:06.5Z","expires":"2026-06-11T10:00:00Z",)"
      R"("days_left":10,"registrar":"Last Org","nameservers":["a.ns.example"],"dnssec":false})");

  EXPECT_EQ(rdap_json(RDAPInfo{.Domain = "x"}), R"({"domain":"x","days_left":0,"dnssec":false})");
  // Wrong types in members the parser knows, invalid bytes and a top level that is not an object
  // each refuse the whole answer, unlike unknown members and bad dates, which are passed over.
  for (const char* bad : {"", "[]", "{\"status\": \"active\"}", "{\"events\": [1]}",
                          "{\"secureDNS\": {\"delegationSigned\": \"yes\"}}", "\xff"}) {
    auto r = ParseRDAP(bad, now);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("rdap: ")) << r.error().message();
  }
}

TEST(RDAPParse, DatesBeyondTheClockAreHeldAndPeerTextsCut) {
  // A registry's "never" (9999) is far away, not a wrapped date in the past.
  const base::Time now = *base::parse_rfc3339("2026-06-01T00:00:00Z");
  auto info = ParseRDAP(R"({"events": [
      {"eventAction": "expiration", "eventDate": "9999-12-31T23:59:59Z"},
      {"eventAction": "registration", "eventDate": "0001-01-01T00:00:00Z"}],
    "status": ["active"]})",
                        now);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // A signed 64-bit count of nanoseconds from 1970 reaches from 1677 to 2262. Dates outside are
  // held at the end of 2261 or the start of 1678, the outermost full years inside that range.
  EXPECT_EQ(base::rfc3339(info->Expires), "2261-12-31T23:59:59Z");
  EXPECT_EQ(base::rfc3339(info->Registered), "1678-01-01T00:00:00Z");
  // From June 2026 to the end of 2261 is a little over 86,000 days, so the count must come from
  // the held date.
  EXPECT_GT(info->DaysLeft, 86'000);
  EXPECT_EQ(rdapProblem(*info, now), "");
  // One held at the far past is simply long expired.
  EXPECT_EQ(rdapProblem(RDAPInfo{.Expires = info->Registered}, now), "expired 1678-01-01");

  // The parser quotes the token it failed on: a few hundred bytes of it, not megabytes.
  const std::string unclosed = R"({"status": [")" + std::string(4 << 20, 'a');
  auto refused = ParseRDAP(unclosed, now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_LE(refused.error().message().size(), 320u) << refused.error().message().size();
  // This string is long but valid, so the answer is accepted and the status shortened.
  auto wordy = ParseRDAP(R"({"status": [")" + std::string(100000, 's') + R"("]})", now);
  ASSERT_TRUE(wordy.has_value());
  EXPECT_LE(wordy->Statuses.at(0).size(), base::kPeerTextMax);
}

TEST(RDAPParse, DeeplyNestedEntitiesDoNotExhaustTheStack) {
  std::string body = R"({"entities":)";
  // Deep enough that a parser or entity walk using one stack frame per level would be likely to
  // overflow.
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) body += R"([{"roles":[],"entities":)";
  body += "[]";
  for (int i = 0; i < depth; ++i) body += "}]";
  body += "}";
  auto info = ParseRDAP(body, base::now());
  // Either refused or parsed; the point is that the process survives it.
  if (info) {
    // No level carries a registrar role, so a successful parse must find none.
    EXPECT_EQ(info->Registrar, "");
  }
}

TEST(RDAPParse, Problems) {
  base::Time now = *base::parse_rfc3339("2026-06-10T12:00:00Z");
  struct Case {
    std::string name;
    RDAPInfo info;
    std::string problem;
  };
  // Expiry counts only once it is more than a day past: noon on 10 June less 25 hours is 11:00 on
  // 9 June and is reported, while 23 hours is not. Expiry is tested before the statuses. These are
  // compared without regard to case or spaces, so "Server Hold" matches, and the hold message
  // quotes the registry's own spelling. With several matches, the order of the list decides.
  for (const Case& c : std::vector<Case>{
           {"expired a day ago", {.Expires = now - 25h}, "expired 2026-06-09"},
           {"expired within the day", {.Expires = now - 23h}, ""},
           {"expiry beats a status",
            {.Expires = now - 48h, .Statuses = {"inactive"}},
            "expired 2026-06-08"},
           {"inactive",
            {.Statuses = {"ok", "Inactive"}},
            "inactive at the registry (no delegation)"},
           {"server hold spelled out",
            {.Statuses = {"Server Hold"}},
            "on hold at the registry (Server Hold)"},
           {"first matching status wins",
            {.Statuses = {"redemptionPeriod", "clientHold"}},
            "in redemption period"},
           {"pending delete", {.Statuses = {"PENDING DELETE"}}, "pending delete"},
           {"nothing wrong", {.Statuses = {"active", "clientTransferProhibited"}}, ""},
       }) {
    EXPECT_EQ(rdapProblem(c.info, now), c.problem) << c.name;
  }
}

TEST(RDAPParse, RetryAfter) {
  base::Time now = *base::parse_rfc3339("1994-11-06T08:48:37Z");
  // Six hours, 21600 seconds, is the longest wait accepted; one second more gives zero and is not
  // cut down to the limit. The three date forms are those HTTP allows, each 60 seconds after now.
  // Past dates, far-off dates and unreadable values also give zero.
  for (const auto& [value, want] : std::vector<std::pair<std::string, base::Duration>>{
           {"120", 120s},
           {" 30 ", 30s},
           {"21600", 6h},
           {"21601", 0s},
           {"86400", 0s},
           {"0", 0s},
           {"-5", 0s},
           {"", 0s},
           {"soon", 0s},
           {"Sun, 06 Nov 1994 08:49:37 GMT", 60s},
           {"Sunday, 06-Nov-94 08:49:37 GMT", 60s},
           {"Sun Nov  6 08:49:37 1994", 60s},
           {"Sun, 06 Nov 1994 08:47:37 GMT", 0s},
           {"Fri, 31 Dec 9999 23:59:59 GMT", 0s},
       }) {
    EXPECT_EQ(retryAfter(value, now), want) << value;
  }
}

TEST(RDAPParse, NamesKeysAndDecoding) {
  EXPECT_TRUE(rdap_name("xn--mnchen-3ya.example"));
  EXPECT_TRUE(rdap_name("a-b.c0"));
  // The name becomes part of a URL path, where a slash, percent sign, question mark or hash would
  // change what is asked for. Internationalised names pass only in their ASCII xn-- form, as in
  // the first line.
  for (const char* bad : {"", "a b", "a/b", "a%2fb", "a?b", "a#b", "a_b", "m\xc3\xbcnchen"}) {
    EXPECT_FALSE(rdap_name(bad)) << bad;
  }
  EXPECT_EQ(errNoRDAP("zz"), "the .zz registry publishes no RDAP — nothing to check");
  EXPECT_EQ(RDAPParams{"example.com"}.Key(), R"(rdap:{"domain":"example.com"})");
  // The domain is written even when empty.
  EXPECT_EQ(RDAPParams{}.Key(), R"(rdap:{"domain":""})");
  EXPECT_TRUE(DecodeRDAPParams(R"({"domain":"example.com"})").has_value());
  // An unknown member refuses the parameters, whereas ParseRDAP ignores unknown members in a
  // registry's answer.
  EXPECT_FALSE(DecodeRDAPParams(R"({"domain":"example.com","x":1})").has_value());
}

}  // namespace
}  // namespace kestrane::checks
