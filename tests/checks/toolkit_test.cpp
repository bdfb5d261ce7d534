// The toolkit: address guard, rewording and classes, identity keys, resolution through a
// real (in-test) DNS server, and the HTTP and certificate judging rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "checks/checks.hpp"
#include "checks/codec.hpp"
#include "checks/http.hpp"
#include "checks/ssrf.hpp"
#include "checks/tls.hpp"
#include "peers/dns_server.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the literal handed in must be a valid address;
// nothing here reports one that does not parse.
IP ipOf(const char* s) { return *IP::parse(s); }

// Runs with default options, so neither Own nor Allow has a say and the built-in address table
// alone decides. Validate returns a refusal, or nothing when the address may be used.
TEST(Guard, RefusedAndPassingAddresses) {
  Options o;
  for (const char* refused :
       {"0.0.0.0", "10.0.0.1", "100.64.0.1", "127.0.0.5", "169.254.1.1", "172.16.5.5", "192.0.0.8",
        "192.0.2.10", "192.168.1.1", "198.19.255.255", "198.51.100.1", "203.0.113.9", "224.0.0.1",
        "240.0.0.1", "255.255.255.255", "::", "::1", "64:ff9b::1", "100::1", "2001:db8::1",
        "fd00::1", "fe80::1", "ff02::1", "::ffff:10.0.0.1",
        // IPv4 carried inside translation prefixes meets the IPv4 table.
        "64:ff9b::a00:1", "64:ff9b:1::a00:1", "64:ff9b:1:ffff::c0a8:101",
        "2002:a00:1::", "2002:7f00:1::", "2002:c0a8:101::1"}) {
    auto r = Validate(ipOf(refused), o);
    // Must be an ASSERT, since the next line dereferences r.
    ASSERT_TRUE(r.has_value()) << refused;
    EXPECT_EQ(r->Reason, "private, local or reserved") << refused;
  }
  for (const char* passing : {"198.20.0.1", "2001:db9::1", "8.8.8.8", "2606:4700::1",
                              "2002:808:808::", "64:ff9b:1::808:808"}) {
    EXPECT_FALSE(Validate(ipOf(passing), o).has_value()) << passing;
  }
  // An IPv4-mapped address is reported in its plain IPv4 form, whereas the 2002: address further
  // down keeps its IPv6 spelling although its embedded IPv4 address is what gets it refused.
  EXPECT_EQ(Validate(ipOf("::ffff:10.0.0.1"), o)->text(),
            "address 10.0.0.1 refused: private, local or reserved");
  // A default-constructed IP holds no address, and gets a reason of its own instead of passing for
  // want of a matching range.
  EXPECT_EQ(Validate(IP{}, o)->text(), "address invalid IP refused: invalid");
  EXPECT_EQ(Validate(ipOf("2002:a00:1::"), o)->text(),
            "address 2002:a00:1:: refused: private, local or reserved");
}

// run_guarded must cope with three return shapes: a list of Result, a list of HTTPOutcome, and a
// single Result. For the lists a throw yields exactly one entry, so the caller still has something
// to record.
TEST(Boundary, WhateverACheckThrowsBecomesAnUnknownResult) {
  const base::Time now = base::now();
  // The byte \xe9 opens a multi-byte UTF-8 sequence that never follows, so the text is invalid. It
  // must come out as U+FFFD, the bytes EF BF BD, to keep the error text valid UTF-8.
  auto list = run_guarded(
      "tls", now, []() -> std::vector<Result> { throw std::runtime_error("bad byte \xe9"); });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "unknown");
  EXPECT_EQ(list[0].Error, "internal error: bad byte \xEF\xBF\xBD");
  // The result carries the time passed in, not the moment of the throw.
  EXPECT_EQ(list[0].TS, now);
  // An int is not a std::exception and has no what() to quote, so the fixed wording stands in for
  // it.
  auto outcomes = run_guarded("http", now, []() -> std::vector<HTTPOutcome> { throw 7; });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Result.Status, "unknown");
  EXPECT_EQ(outcomes[0].Result.Error, "internal error: unknown exception");
  auto one = run_guarded("dns", now, []() -> Result { throw std::logic_error("boom"); });
  EXPECT_EQ(one.Error, "internal error: boom");
  // Without a throw the returned list passes through untouched, here with both of its elements.
  auto fine = run_guarded("tls", now, [] { return std::vector<Result>(2); });
  EXPECT_EQ(fine.size(), 2u);
}

TEST(Guard, OwnBeforeAllowAndAllowOpensPrivate) {
  Options o;
  o.Own = {ipOf("127.0.0.1"), ipOf("::1")};
  o.Allow = [](const IP& a) { return a == *IP::parse("10.0.0.1") || a == *IP::parse("127.0.0.1"); };
  EXPECT_EQ(Validate(ipOf("127.0.0.1"), o)->Reason, "the server's own address");
  EXPECT_EQ(Validate(ipOf("::ffff:127.0.0.1"), o)->Reason, "the server's own address");
  EXPECT_EQ(Validate(ipOf("::1"), o)->Reason, "the server's own address");
  EXPECT_FALSE(Validate(ipOf("10.0.0.1"), o).has_value());
  EXPECT_FALSE(Validate(ipOf("::ffff:10.0.0.1"), o).has_value());
  // An Allow that says no falls back to the table and its usual reason; it adds exceptions and
  // does not replace the rule.
  EXPECT_EQ(Validate(ipOf("10.0.0.2"), o)->Reason, "private, local or reserved");
}

TEST(Toolkit, TidyRewordsDeadlineCancelAndCertificateDates) {
  // Only the phrase is replaced; the part naming the operation and the address stays in front.
  EXPECT_EQ(tidy("dial tcp 1.2.3.4:80: context deadline exceeded"),
            "dial tcp 1.2.3.4:80: no answer in time");
  EXPECT_EQ(tidy("context canceled"), "the check was stopped");
  // The whole x509 sentence shrinks to one date. "is after" selects the expired wording, the date
  // is the limit 2025-12-31 and not the current time, and the text behind the semicolon survives
  // without it.
  EXPECT_EQ(tidy("tls: failed to verify certificate: x509: certificate has expired or is not yet "
                 "valid: current time 2026-01-05T10:00:00Z is after 2025-12-31T23:59:59Z; more"),
            "tls: failed to verify certificate: certificate expired on 2025-12-31 more");
  // "is before" selects the other wording, again with the limit's date and without the time of
  // day.
  EXPECT_EQ(tidy("x509: certificate has expired or is not yet valid: current time "
                 "2026-01-05T10:00:00Z is before 2026-02-01T00:00:00Z"),
            "certificate not valid before 2026-02-01");
}

// The two functions read one Failure differently. classify goes by the failure's own kind and
// flags, while problemForNetErr also counts a timeout buried further inside.
TEST(Toolkit, ClassifyLooksOnlyAtTheOutermostTimeout) {
  Failure outer{FaultKind::timeout, "dial tcp 1.2.3.4:443: context deadline exceeded"};
  EXPECT_EQ(classify(outer).cls, "timeout");
  EXPECT_EQ(classify(outer).message, "dial tcp 1.2.3.4:443: no answer in time");
  EXPECT_EQ(problemForNetErr(outer), "timeout");
  // The words "i/o timeout" in the text do not sway classify, which answers connect. inner_timeout
  // is enough for problemForNetErr to answer timeout.
  Failure wrapped{FaultKind::other, "read: reset after i/o timeout"};
  wrapped.inner_timeout = true;
  EXPECT_EQ(classify(wrapped).cls, "connect");
  EXPECT_EQ(problemForNetErr(wrapped), "timeout");
  Failure name{FaultKind::name, "lookup x.invalid: no such host"};
  name.not_found = true;
  EXPECT_EQ(classify(name).cls, "dns");
  EXPECT_EQ(problemForNetErr(name), "nxdomain");
  // For a failed lookup the timed_out flag outweighs the name kind: a resolver that did not answer
  // has not said the name is missing, so neither dns nor nxdomain applies.
  Failure slow_name{FaultKind::name, "lookup a.test on 127.0.0.3:53: i/o timeout"};
  slow_name.timed_out = true;
  EXPECT_EQ(classify(slow_name).cls, "timeout");
  EXPECT_EQ(problemForNetErr(slow_name), "timeout");
  EXPECT_EQ(classify(Failure{FaultKind::closed, "EOF"}).cls, "connect");
  EXPECT_TRUE(certFault(Failure{FaultKind::cert, "x"}));
}

// Zero and negative spans give no usable figure and become "a while".
TEST(Toolkit, SilentFor) {
  EXPECT_EQ(silentFor(0s), "a while");
  EXPECT_EQ(silentFor(-5s), "a while");
  EXPECT_EQ(silentFor(45s), "45s");
  // Rounding to seconds can carry into the minutes: 59.6 s becomes 60 s and is written 1m0s, not
  // 60s.
  EXPECT_EQ(silentFor(59600ms), "1m0s");
  // From a minute up the seconds are shown as zero, so 5m20s reads 5m0s and 26h3m10s reads
  // 26h3m0s; hours are not turned into days.
  EXPECT_EQ(silentFor(5min + 20s), "5m0s");
  EXPECT_EQ(silentFor(26h + 3min + 10s), "26h3m0s");
}

// A key is the kind of check, a colon, and compact JSON in which fields left at their defaults are
// absent. Equal settings must give equal bytes, so the expected strings are compared whole; a
// change in field order or escaping would change the identity of existing checks.
TEST(Keys, CanonicalAndStable) {
  HTTPParams a;
  a.URL = "https://example.com/?a=1&b=<2>";
  EXPECT_EQ(a.Key(), R"(http:{"url":"https://example.com/?a=1\u0026b=\u003c2\u003e"})");
  // b and c get the same two headers in opposite order, and their keys must still match because
  // header names are written sorted.
  HTTPParams b = a, c = a;
  b.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  c.Headers.emplace("X-A", "1");
  c.Headers.emplace("X-B", "2");
  b.Follow = c.Follow = 3;
  EXPECT_EQ(b.Key(), c.Key());
  EXPECT_EQ(
      b.Key(),
      R"(http:{"url":"https://example.com/?a=1\u0026b=\u003c2\u003e","headers":{"X-A":"1","X-B":"2"},"follow":3})");
  HTTPParams odd;
  odd.URL = std::string("http://x/\xe2\x80\xa8\xff\n");
  EXPECT_EQ(odd.Key(), R"(http:{"url":"http://x/\u2028\ufffd\n"})");

  // The key is made from the stored port, not the effective one. An unset port and an explicit 443
  // reach the same place through port(), yet they count as two identities.
  TLSParams t1{.Host = "example.com"}, t2{.Host = "example.com", .Port = 443};
  EXPECT_EQ(t1.Key(), R"(tls:{"host":"example.com"})");
  EXPECT_NE(t1.Key(), t2.Key());
  EXPECT_EQ(t1.port(), 443);
}

// Decoding is strict: a misspelt "folow" fails instead of being silently dropped, and so does a
// number given as a string.
TEST(Keys, DecodingRefusesUnknownKeys) {
  auto p = DecodeHTTPParams(R"({"url":"http://a/","follow":2,"headers":{"A":"b"}})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Follow, 2);
  EXPECT_FALSE(DecodeHTTPParams(R"({"url":"http://a/","folow":2})").has_value());
  EXPECT_FALSE(DecodeHTTPParams(R"({"follow":"2"})").has_value());
  EXPECT_TRUE(DecodeTLSParams(R"({"host":"a","port":993,"starttls":"imap"})").has_value());
}

TEST(Resolve, LiteralsAskNoServer) {
  Options o;
  o.Allow = [](const IP&) { return true; };
  o.Resolvers = {"127.0.0.1:1"};  // would fail if asked
  auto ctx = base::Context::background();
  // A family of 0 takes either one. The mapped literal is unwrapped first, so it counts as family
  // 4.
  auto got = resolve(ctx, o, "::ffff:10.1.2.3", 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Addr.text(), "10.1.2.3");
  EXPECT_EQ((*got)[0].Family, 4);
  // An IPv4 literal asked for as IPv6 fails the way a name without such an address does, hence dns
  // and nxdomain although no server was asked.
  auto six = resolve(ctx, o, "10.1.2.3", 6);
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().text, "lookup 10.1.2.3: no IPv6 address");
  EXPECT_EQ(classify(six.error()).cls, "dns");
  EXPECT_EQ(problemForNetErr(six.error()), "nxdomain");
}

// Gives each test a DNS server of its own on loopback and options that point only at it. Allow
// stays unset, so the addresses served must be ones the guard passes, except where a refusal is
// the point.
class ResolveDNS : public ::testing::Test {
 protected:
  // The order of addresses within a name matters, as tests rely on which comes first. Names in the
  // last list get no reply at all, unlike unknown names, which are answered as missing.
  peers::DnsServer dns{
      "127.0.0.3",
      {{"many.test",
        {"93.184.216.1", "2606:2800::1", "93.184.216.2", "2606:2800::2", "93.184.216.3"}},
       {"private-first.test", {"10.0.0.7", "2606:2800::9"}},
       {"v4only.test", {"93.184.216.9"}}},
      {"silent.test"}};
  Options o;
  // An upper limit for the lookups of one test, well above the 300 ms patience used further down,
  // so it is the patience that ends the wait there.
  base::Context ctx = base::Context::background().with_timeout(10s);
  void SetUp() override { o.Resolvers = {dns.server()}; }
};

TEST_F(ResolveDNS, OneAddressPerFamilyFirstReceived) {
  // Five addresses come back and two are kept: the first IPv4 and the first IPv6 in the order
  // received.
  auto got = resolve(ctx, o, "many.test", 0);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Addr.text(), "93.184.216.1");
  EXPECT_EQ((*got)[1].Addr.text(), "2606:2800::1");
  EXPECT_EQ((*got)[0].Resolve, (*got)[1].Resolve);
  auto six = resolve(ctx, o, "many.test", 6);
  ASSERT_TRUE(six.has_value());
  ASSERT_EQ(six->size(), 1u);
  EXPECT_EQ((*six)[0].Family, 6);
}

TEST_F(ResolveDNS, PrivateFirstAddressRefusesTheWholeName) {
  // The second address, 2606:2800::9, would pass by itself. One refused choice still fails the
  // whole name, and there is no falling back to the other family.
  auto got = resolve(ctx, o, "private-first.test", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, FaultKind::refused);
  EXPECT_EQ(got.error().text, "address 10.0.0.7 refused: private, local or reserved");
}

TEST_F(ResolveDNS, MissingNameStopsAtTheFirstResolverThatSaysSo) {
  // The second server does know the name, so a lookup that carried on would succeed. A reply that
  // the name is missing is final, and the count of zero proves the next resolver was never tried.
  peers::DnsServer second{"127.0.0.3", {{"nothere.test", {"93.184.216.5"}}}};
  o.Resolvers = {dns.server(), second.server()};
  auto got = resolve(ctx, o, "nothere.test", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(classify(got.error()).cls, "dns");
  EXPECT_EQ(problemForNetErr(got.error()), "nxdomain");
  EXPECT_EQ(second.asked(), 0);
}

TEST_F(ResolveDNS, SilentResolverIsSkippedAfterItsPatience) {
  // The counterpart of the missing name: silence is no answer, so after 300 ms the next resolver
  // in the list is asked and its address is used.
  peers::DnsServer second{"127.0.0.3", {{"silent.test", {"93.184.216.6"}}}};
  o.Resolvers = {dns.server(), second.server()};
  o.ResolverPatience = 300ms;
  auto got = resolve(ctx, o, "silent.test", 4);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ((*got)[0].Addr.text(), "93.184.216.6");
}

TEST_F(ResolveDNS, NoAddressOfTheAskedFamily) {
  auto got = resolve(ctx, o, "v4only.test", 6);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "lookup v4only.test: no IPv6 address");
  EXPECT_EQ(problemForNetErr(got.error()), "nxdomain");
}

TEST(HTTPRules, AcceptedStatusExpressions) {
  struct Case {
    std::string expr;
    int follow;
    int status;
    bool ok;
  };
  // With no expression the verdict depends on Follow: a 301 is fine when redirects are not
  // followed, but a failure when they are. In an expression, spaces around an item and the case of
  // the x are ignored, while spaces inside a range, as in "200 - 299", make it match nothing.
  for (const Case& c : std::vector<Case>{{"", 0, 301, true},
                                         {"", 1, 301, false},
                                         {"", 1, 204, true},
                                         {"", 0, 404, false},
                                         {"2xx, 301-302,404", 0, 204, true},
                                         {"2xx, 301-302,404", 0, 302, true},
                                         {"2xx, 301-302,404", 0, 404, true},
                                         {"2xx, 301-302,404", 0, 303, false},
                                         {"200 - 299", 0, 200, false},
                                         {"  5XX ", 0, 503, true},
                                         {"abc", 0, 200, false},
                                         {"-5", 0, 0, true}}) {
    HTTPParams p;
    p.Status = c.expr;
    p.Follow = c.follow;
    EXPECT_EQ(statusOK(p, c.status), c.ok) << c.expr << " " << c.status;
  }
}

TEST(HTTPRules, JSONPathAndValueText) {
  auto doc = nlohmann::json::parse(R"({"a":{"b":[1,2,3]},"n":1000000,"f":0.5,"s":0.000015,
                                      "z":null,"o":{"y":true,"x":"t"}})");
  EXPECT_EQ(value_text(*jsonPath(doc, "a.b.1")), "2");
  // Index 3 is one past the end of the three elements, and -1 does not count from the back; both
  // are absent.
  EXPECT_FALSE(jsonPath(doc, "a.b.3").has_value());
  EXPECT_FALSE(jsonPath(doc, "a.b.-1").has_value());
  EXPECT_FALSE(jsonPath(doc, "z.q").has_value());
  // A null that exists is found and printed as <nil>, whereas a step below it, as in z.q, finds
  // nothing.
  EXPECT_EQ(value_text(*jsonPath(doc, "z")), "<nil>");
  // Numbers are printed as floating point even when written as integers, so a JSONValue of 1000000
  // would not equal this text.
  EXPECT_EQ(value_text(*jsonPath(doc, "n")), "1e+06");
  EXPECT_EQ(value_text(*jsonPath(doc, "f")), "0.5");
  EXPECT_EQ(value_text(*jsonPath(doc, "s")), "1.5e-05");
  EXPECT_EQ(value_text(*jsonPath(doc, "o")), "map[x:t y:true]");
  EXPECT_EQ(value_text(*jsonPath(doc, "a")), "map[b:[1 2 3]]");

  HTTPParams p;
  p.JSONPath = "a.b.3";
  // The size is an argument of its own and is not taken from the body, so the 10 here need not
  // match. An empty return means the content passed.
  EXPECT_EQ(contentProblem(p, doc.dump(), 10), "JSON path a.b.3 not found");
  p.JSONPath = "a.b.1";
  p.JSONValue = "3";
  // The comparison is between texts: the number 2 is rendered first and then equals the string
  // "2".
  EXPECT_EQ(contentProblem(p, doc.dump(), 10), R"(JSON a.b.1 = "2", expected "3")");
  p.JSONValue = "2";
  EXPECT_EQ(contentProblem(p, doc.dump(), 10), "");
  EXPECT_TRUE(contentProblem(p, "<html>", 6).starts_with("not JSON: "));

  // Nesting is counted outside strings only: 256 levels read, 257 are refused unread.
  HTTPParams q{.JSONPath = "k", .JSONValue = std::string(300, '[') + "\"]"};
  // Builds n opening brackets and then n closing ones: nested(2) is [[]].
  auto nested = [](int n) {
    return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
  };
  // The 300 brackets lie inside a string and must not count towards the depth. The escaped quote
  // must not end that string either, and the value still has to equal JSONValue.
  EXPECT_EQ(contentProblem(q, R"({"k":")" + std::string(300, '[') + R"(\"]"})", 10), "");
  // 256 levels are parsed, and the path then fails because an array has no member k; one level
  // more is turned away with a different message.
  EXPECT_EQ(contentProblem(q, nested(256), 10), "JSON path k not found");
  EXPECT_EQ(contentProblem(q, nested(257), 10), "not JSON: nested too deeply");
}

TEST(HTTPRules, ContentTestsInOrder) {
  HTTPParams p;
  p.MinSize = 10;
  p.Keyword = "hello";
  // The body is both too short and lacks the keyword; the size is the problem reported, so it is
  // tested first. A limit of 0 switches that limit off.
  EXPECT_EQ(contentProblem(p, "hi", 2), "body 2 bytes, under 10");
  p.MinSize = 0;
  p.MaxSize = 5;
  EXPECT_EQ(contentProblem(p, "hello world", 11), "body 11 bytes, over 5");
  p.MaxSize = 0;
  EXPECT_EQ(contentProblem(p, "Hello", 5), R"(keyword "hello" not found)");
  p.Forbidden = "error";
  // The keyword is present this time, so the check reaches the forbidden text.
  EXPECT_EQ(contentProblem(p, "hello error", 11), R"(forbidden "error" found)");
}

TEST(HTTPRules, TitleAndCDN) {
  // The tag matches in any case and with attributes, and runs of white space collapse to one space
  // with the ends trimmed. Entities stay as written, and <titles> is not taken for a title.
  EXPECT_EQ(Title("<html><TITLE lang=en>\n  Site \t\n name </title></html>"), "Site name");
  EXPECT_EQ(Title("<title>a &amp; b</title>"), "a &amp; b");
  EXPECT_EQ(Title("<titles>no</titles>"), "");
  EXPECT_EQ(Title("no title"), "");
  using H = std::vector<platform::net::Header>;
  EXPECT_EQ(detectCDN(H{{"Cf-Ray", "1"}}), "cloudflare");
  EXPECT_EQ(detectCDN(H{{"Server", "CloudFront"}}), "cloudfront");
  // Varnish in Via is not enough by itself, as the next case shows; it takes the X-Served-By
  // header as well to name fastly.
  EXPECT_EQ(detectCDN(H{{"Via", "1.1 varnish"}, {"X-Served-By", "cache-fra1"}}), "fastly");
  EXPECT_EQ(detectCDN(H{{"Via", "1.1 varnish"}}), "");
  EXPECT_EQ(detectCDN(H{{"Server", "BunnyCDN-DE1"}}), "bunny");
  EXPECT_EQ(detectCDN(H{{"Server", "nginx"}}), "");
  EXPECT_EQ(tlsVersion(771), "1.2");
  // A version without a name falls back to its decimal number.
  EXPECT_EQ(tlsVersion(768), "768");
}

TEST(CertRules, RungsScaleWithLifetime) {
  Options o;
  struct Case {
    int issued, notice, warn, alert;
  };
  for (const Case& c : std::vector<Case>{
           {90, 29, 14, 7}, {30, 10, 5, 2}, {7, 2, 1, 1}, {0, 29, 14, 7}, {2, 1, 1, 1}}) {
    // The three zeros leave notice, warn and alert to the defaults. Those shrink for short
    // lifetimes, so 30 days gives 10, 5 and 2, but never below 1 in these cases; a lifetime of 0
    // gets the full 29, 14 and 7.
    Rungs r = certRungs(o, 0, 0, 0, c.issued);
    EXPECT_EQ(r.notice, c.notice) << c.issued;
    EXPECT_EQ(r.warn, c.warn) << c.issued;
    EXPECT_EQ(r.alert, c.alert) << c.issued;
  }
  o.CertNoticeDays = 40;
  EXPECT_EQ(certRungs(o, 0, 0, 0, 0).notice, 40);
  EXPECT_EQ(certRungs(o, 5, 20, 3, 0).warn, 5);  // kept in order: warn <= notice
}

TEST(CertRules, VerdictsAndSays) {
  CertInfo info;
  // Changes the shared info, so whatever a test step sets on it, such as Problem further down,
  // stays in force for later calls.
  auto verdict = [&](int days, Rungs r) {
    info.DaysLeft = days;
    return certVerdict(info, r.notice, r.warn, r.alert);
  };
  Rungs r90{29, 14, 7};
  EXPECT_EQ(verdict(6, r90).status, "down");
  EXPECT_EQ(verdict(6, r90).message, "certificate expires in 6 days");
  EXPECT_EQ(verdict(6, r90).code, "cert-soon");
  EXPECT_EQ(verdict(10, r90).status, "degraded");
  EXPECT_EQ(verdict(20, r90).notice, "certificate expires in 20 days, the renewal has not run");
  EXPECT_EQ(verdict(40, r90).code, "");
  Rungs r7{2, 1, 1};
  // The alert and warn limits are exclusive: with both at 1, one day left is under neither and
  // only the notice of 2 applies. At 0 days the alert takes over.
  EXPECT_EQ(verdict(1, r7).status, "ok");
  EXPECT_EQ(verdict(1, r7).notice, "certificate expires in 1 day, the renewal has not run");
  EXPECT_EQ(verdict(0, r7).message, "certificate expires in 0 days");
  // A certificate with a problem is bad however long it has left; the same 40 days gave no code
  // before.
  info.Problem = "expired 2020-01-01";
  EXPECT_EQ(verdict(40, r90).code, "cert-bad");

  Options o;
  // certSays works out the rungs itself from the lifetime: 90 days gives 29, 14 and 7, so 10 days
  // left is a warning and 20 only a notice.
  EXPECT_EQ(certSays(o, 10, 90).warning, "certificate expires in 10 days");
  EXPECT_EQ(certSays(o, 20, 90).notice, "certificate expires in 20 days, the renewal has not run");
  EXPECT_EQ(certSays(o, 40, 90).code, "");

  CertInfo s;
  s.NotAfter = *base::parse_rfc3339("2026-03-01T12:00:00Z");
  s.Issuer = "Test CA";
  // At 0 the "days left" part is dropped from the sentence instead of reading "0 days left".
  s.DaysLeft = 0;
  EXPECT_EQ(certSaysNow(s), "certificate valid until 2026-03-01, from Test CA");
  s.DaysLeft = 3;
  EXPECT_EQ(certSaysNow(s), "certificate valid until 2026-03-01, 3 days left, from Test CA");
}

}  // namespace
}  // namespace kestrane::checks
