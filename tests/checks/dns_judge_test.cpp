// The DNS check's plain helpers and its verdict, judged on outcomes made by hand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checks/dns.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(DNSHelpers, WithPortSaidAndRcodeWords) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (auto c :
       {Case{"192.0.2.1", "192.0.2.1:53"}, Case{"192.0.2.1:5353", "192.0.2.1:5353"},
        Case{"2001:db8::1", "[2001:db8::1]:53"}, Case{"[2001:db8::1]", "[2001:db8::1]:53"},
        Case{"[2001:db8::1]:54", "[2001:db8::1]:54"}, Case{"ns.example", "ns.example:53"}}) {
    // A bare IPv6 address is full of colons yet has no port, so it must gain brackets before the
    // port is added. Input that already has a port is left as it is.
    EXPECT_EQ(withPort(c.in, "53"), c.want) << c.in;
  }
  EXPECT_EQ(said({}), "nothing");
  // Three values are shown and the rest counted: five values leave 2 more.
  EXPECT_EQ(said({"a", "b", "c", "d", "e"}), "a / b / c and 2 more");
  std::string long_value(130, 'x');
  std::vector<std::string> vals = {long_value};
  // A value of 130 characters is cut to 120 plus an ellipsis. The next check makes sure that the
  // caller's own string was not shortened.
  EXPECT_EQ(said(vals), std::string(120, 'x') + "…");
  EXPECT_EQ(vals[0].size(), 130u);
  for (const char* yes : {"SERVFAIL", "REFUSED", "NXDOMAIN"}) EXPECT_TRUE(dnsRcodeText(yes));
  // An empty string, lower case, and text with spaces, digits or slashes must not pass for a
  // response code, so transport errors stay distinguishable from answers.
  for (const char* no :
       {"", "servfail", "127.0.0.3:53: i/o timeout", "no server answered: x", "a/b"}) {
    EXPECT_FALSE(dnsRcodeText(no)) << no;
  }
  // Record types match whatever their case, and one address type among others is enough.
  EXPECT_TRUE(wantsAddresses({"mx", "aaaa"}));
  EXPECT_FALSE(wantsAddresses({"MX", "TXT"}));
}

TEST(DNSHelpers, ParamsDecodeStrictlyAndKeyIsCanonical) {
  auto p = DecodeDNSParams(
      R"({"name":"example.com","types":["A","MX"],"expect":{"MX":["10 mx.example.com."]},"all_ns":true,"family":4})");
  ASSERT_TRUE(p.has_value());
  // The input puts all_ns before family and the key puts it after, so the key's order does not
  // depend on how the parameters were written.
  EXPECT_EQ(
      p->Key(),
      R"(dns:{"name":"example.com","types":["A","MX"],"expect":{"MX":["10 mx.example.com."]},"family":4,"all_ns":true})");
  // Fields left at their defaults are omitted from the key.
  EXPECT_EQ(DNSParams{.Name = "a.test"}.Key(), R"(dns:{"name":"a.test"})");
  // An unknown field, a string where a list belongs and a family outside the accepted values each
  // fail the decoding instead of being ignored.
  EXPECT_FALSE(DecodeDNSParams(R"({"name":"x","bogus":1})").has_value());
  EXPECT_FALSE(DecodeDNSParams(R"({"name":"x","types":"A"})").has_value());
  EXPECT_FALSE(DecodeDNSParams(R"({"name":"x","family":5})").has_value());
}

TEST(DNSHelpers, WWWComparison) {
  Records apex = {{"A", {"192.0.2.1"}}, {"AAAA", {"2001:db8::1"}}};
  struct Case {
    Records www;
    std::string err;
    std::string want;
  };
  // Sharing one address with the apex is enough, and a CNAME to the apex matches despite its
  // capital letter. A name that does not exist or has unusable name servers is reported, but a
  // timeout proves nothing about www and yields no text.
  std::vector<Case> cases = {
      {{{"CNAME", {"Example.com."}}}, "", ""},
      {{{"A", {"192.0.2.1"}}}, "", ""},
      {{{"AAAA", {"2001:db8::1"}}}, "", ""},
      {{{"A", {"192.0.2.9"}}},
       "",
       "www.example.com leads to 192.0.2.9 while example.com is on 192.0.2.1, 2001:db8::1"},
      {{}, "", "www.example.com does not resolve"},
      {{}, "NXDOMAIN", "www.example.com does not resolve"},
      {{}, "name servers without addresses: ns1.x.", "www.example.com does not resolve"},
      {{}, "no server answered: 127.0.0.3:53: i/o timeout", ""},
  };
  for (const auto& c : cases) {
    auto [text, code] = compareWWW("example.com.", apex, c.www, c.err);
    EXPECT_EQ(text, c.want) << c.err;
    // The code accompanies the text: both are set or both are empty.
    EXPECT_EQ(code, c.want.empty() ? "" : "no-www");
  }
  auto [text, code] = compareWWW("example.com.", {}, {{"A", {"192.0.2.9"}}}, "");
  EXPECT_EQ(text, "");  // nothing at the apex to disagree with
}

// Builds a view that answered, with a fixed duration.
DNSView view(Records r, std::string source = "x") {
  DNSView v;
  v.Source = std::move(source);
  v.Records = std::move(r);
  v.Took = 12ms;
  return v;
}

// Builds a view that failed and has no records. The problem code is separate from the error text
// and may stay empty, as it does for some refusals below.
DNSView failed(std::string error, std::string problem = "") {
  DNSView v;
  v.Error = std::move(error);
  v.Problem = std::move(problem);
  return v;
}

// Keeps the row, its Extra parsed as JSON, and the whole outcome, so a test can check the stored
// form as well as fields such as Diff.
struct Judged {
  Result row;
  json extra;
  DNSOutcome out;
};

// Takes the outcome by value because judge writes its verdict into it. The caller's outcome stays
// unjudged and can be changed and run again.
Judged run_judge(DNSOutcome out, DNSParams p = {}, Options o = {},
                 std::vector<std::string> types = {"A", "MX", "TXT", "NS"},
                 const WWWWalk& www = nullptr) {
  if (p.Name.empty()) p.Name = "example.com";
  judge(o, p, "example.com.", types, {}, out, www);
  Judged j{out.Result, json::object(), out};
  // json::parse throws on empty text, so an empty Extra leaves the empty object in place.
  if (!out.Result.Extra.empty()) j.extra = json::parse(out.Result.Extra);
  return j;
}

TEST(DNSJudge, FailedSides) {
  DNSOutcome both;
  both.Resolver = failed("127.0.0.2:53: i/o timeout", "timeout");
  both.Authoritative = failed("NXDOMAIN", "nxdomain");
  auto j = run_judge(both);
  EXPECT_EQ(j.row.Status, "down");
  EXPECT_EQ(j.row.ErrorClass, "dns");
  // When both sides fail, the authoritative error and its problem code make the row. The
  // resolver's timeout is kept only in the extra data.
  EXPECT_EQ(j.row.Error, "NXDOMAIN");
  EXPECT_EQ(j.row.Problems, std::vector<std::string>{"nxdomain"});
  EXPECT_EQ(j.extra["resolver_error"], "127.0.0.2:53: i/o timeout");
  EXPECT_EQ(j.extra["authoritative_error"], "NXDOMAIN");

  // With neither side present there is still a verdict: an error text, no problem codes and an
  // empty JSON object.
  auto none = run_judge(DNSOutcome{});
  EXPECT_EQ(none.row.Error, "no answer");
  EXPECT_TRUE(none.row.Problems.empty());
  EXPECT_EQ(none.row.Extra, "{}");
}

TEST(DNSJudge, ResolverAgainstAuthoritative) {
  DNSOutcome out;
  // The A records really differ, while the TXT values differ only in the case of one letter. The
  // diff must therefore name A alone.
  out.Resolver = view({{"A", {"192.0.2.1"}}, {"TXT", {"\"Hello\""}}}, "127.0.0.2:53");
  out.Authoritative = view({{"A", {"192.0.2.2"}}, {"TXT", {"\"hello\""}}}, "authoritative:x");
  auto plain = run_judge(out);
  EXPECT_EQ(plain.row.Status, "degraded");
  EXPECT_EQ(plain.row.ErrorClass, "");
  EXPECT_EQ(plain.row.Error, "resolver and authoritative differ — A: 192.0.2.1 ≠ 192.0.2.2");
  EXPECT_EQ(plain.extra["diff"], json::array({"A"}));
  EXPECT_EQ(plain.row.Problems, std::vector<std::string>{"dns-differ"});

  Options edge;
  // Both addresses now belong to one edge network, so different answers are expected and no longer
  // count as a difference.
  edge.EdgeOf = [](const std::string& a) { return a.starts_with("192.0.2.") ? "edgenet" : ""; };
  auto same_edge = run_judge(out, {}, edge);
  EXPECT_EQ(same_edge.row.Status, "ok");
  EXPECT_TRUE(same_edge.out.Diff.empty());
  // Keys come out sorted whatever order they were gathered in.
  std::string extra = same_edge.row.Extra;
  EXPECT_LT(extra.find("\"authoritative\""), extra.find("\"resolver\""));
}

TEST(DNSJudge, NameServers) {
  // Returns a fresh outcome for each case: three name servers in full agreement, so whatever a
  // case changes is the only cause of its verdict.
  auto base_out = [] {
    DNSOutcome out;
    out.Delegation = Delegation{"example.com", "127.0.0.4", {"ns1.x", "ns2.x", "ns3.x"}, false, {}};
    out.PerNS["ns1.x"] = view({{"A", {"192.0.2.1"}}, {"MX", {"10 a."}}}, "authoritative:ns1.x");
    out.PerNS["ns2.x"] = view({{"A", {"192.0.2.1"}}, {"MX", {"10 a."}}}, "authoritative:ns2.x");
    out.PerNS["ns3.x"] = view({{"A", {"192.0.2.1"}}, {"MX", {"10 a."}}}, "authoritative:ns3.x");
    out.Authoritative = mergeViews(out.PerNS, "", "");
    return out;
  };
  struct Case {
    std::function<void(DNSOutcome&)> change;
    const char* status;
    const char* cls;
    std::string error;
    std::vector<std::string> problems;
  };
  // The cases fix the severity. A server that answers with an error code takes the row down, while
  // one that times out only degrades it. Differing A records also degrade, but differing MX
  // records take it down.
  std::vector<Case> cases = {
      {[](DNSOutcome&) {}, "ok", "", "", {}},
      {[](DNSOutcome& o) { o.PerNS["ns2.x"] = failed("NXDOMAIN", "nxdomain"); },
       "down",
       "content",
       "NS ns2.x: NXDOMAIN",
       {"nxdomain"}},
      {[](DNSOutcome& o) { o.PerNS["ns3.x"] = failed("127.0.0.7:53: i/o timeout", "timeout"); },
       "degraded",
       "",
       "NS ns3.x: 127.0.0.7:53: i/o timeout",
       {"timeout"}},
      {[](DNSOutcome& o) {
         // The refusal decides the status and the error text, although the timeout is still listed
         // as a problem. The refusal was given no code, so it adds none.
         o.PerNS["ns3.x"] = failed("127.0.0.7:53: i/o timeout", "timeout");
         o.PerNS["ns1.x"] = failed("REFUSED");
       },
       "down",
       "content",
       "NS ns1.x: REFUSED",
       {"timeout"}},
      {[](DNSOutcome& o) { o.PerNS["ns2.x"].Records["A"] = {"192.0.2.9"}; },
       "degraded",
       "",
       "name servers disagree — A: ns1.x answers 192.0.2.1, ns2.x answers 192.0.2.9, ns3.x "
       "answers 192.0.2.1",
       {"dns-differ"}},
      {[](DNSOutcome& o) {
         // A alone would only degrade the row; the MX difference takes it down. The silent third
         // server is left out of the comparison, and its timeout shows up only among the problems.
         o.PerNS["ns2.x"].Records["A"] = {"192.0.2.9"};
         o.PerNS["ns2.x"].Records["MX"] = {"20 b."};
         o.PerNS["ns3.x"] = failed("127.0.0.7:53: i/o timeout", "timeout");
       },
       "down",
       "content",
       "name servers disagree — A: ns1.x answers 192.0.2.1, ns2.x answers 192.0.2.9; MX: ns1.x "
       "answers 10 a., ns2.x answers 20 b.",
       {"timeout", "dns-differ"}},
      {[](DNSOutcome& o) {
         // The records still agree, so only the zone apexes reveal that ns1.x serves a zone for
         // the name itself while ns2.x answers from the one above.
         o.PerNS["ns1.x"].ZoneApex = "example.com";
         o.PerNS["ns2.x"].ZoneApex = "com";
       },
       "down",
       "content",
       "a zone for example.com lingers on ns1.x but not on ns2.x",
       {"shadow-zone"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    DNSOutcome out = base_out();
    cases[i].change(out);
    // Merged again because the change touched the per-server views; the merge made in base_out
    // still holds the old answers.
    out.Authoritative = mergeViews(out.PerNS, "", "");
    auto j = run_judge(out);
    EXPECT_EQ(j.row.Status, cases[i].status) << i;
    EXPECT_EQ(j.row.ErrorClass, cases[i].cls) << i;
    EXPECT_EQ(j.row.Error, cases[i].error) << i;
    EXPECT_EQ(j.row.Problems, cases[i].problems) << i;
    EXPECT_EQ(j.extra["parent"], "127.0.0.4") << i;
    EXPECT_TRUE(j.extra["ns"].contains("ns3.x")) << i;
  }
}

TEST(DNSJudge, ContentSPFNoticesAndSlow) {
  // Builds an outcome with an authoritative view only, so no resolver or per-server comparison can
  // influence the verdict.
  auto auth = [](Records r) {
    DNSOutcome out;
    out.Authoritative = view(std::move(r), "authoritative:127.0.0.5");
    out.Authoritative->Cut = "example.com";
    return out;
  };
  // Two SPF records are an error in the content itself, whether or not either names the expected
  // include.
  auto two_spf =
      run_judge(auth({{"A", {"192.0.2.1"}}, {"TXT", {"\"v=spf1 -all\"", "\"v=spf1 mx -all\""}}}),
                {}, Options{.SPFInclude = "spf.ours.example"});
  EXPECT_EQ(two_spf.row.Status, "down");
  EXPECT_EQ(two_spf.row.ErrorClass, "content");
  EXPECT_EQ(two_spf.row.Error, "2 SPF records");
  EXPECT_EQ(two_spf.row.Problems, std::vector<std::string>{"spf"});

  // A single SPF record without the expected include is just a notice: the status stays ok, but
  // the row still carries a problem code.
  auto lacks = run_judge(auth({{"A", {"192.0.2.1"}}, {"TXT", {"\"v=spf1 -all\""}}}), {},
                         Options{.SPFInclude = "spf.ours.example"});
  EXPECT_EQ(lacks.row.Status, "ok");
  EXPECT_EQ(lacks.extra["notices"], json::array({"spf lacks spf.ours.example"}));
  EXPECT_EQ(lacks.row.Problems, std::vector<std::string>{"spf-ours"});

  auto v6 = run_judge(auth({{"A", {"192.0.2.1"}}}), DNSParams{.WantV6 = true});
  EXPECT_EQ(v6.row.Status, "ok");
  EXPECT_EQ(
      v6.extra["notices"],
      json::array({"no AAAA record: the hosting serves this over IPv6 and nothing points there"}));
  EXPECT_EQ(v6.row.Problems, std::vector<std::string>{"no-aaaa"});

  DNSParams expect{.Expect = {{"a", {"192.0.2.1", "192.0.2.7"}}, {"mx", {"10 MX.example.com."}}}};
  auto missing = run_judge(auth({{"A", {"192.0.2.1"}}}), expect);
  EXPECT_EQ(missing.row.Status, "down");
  EXPECT_NE(missing.row.Error.find("A 192.0.2.7 missing"), std::string::npos);
  EXPECT_NE(missing.row.Error.find("MX 10 MX.example.com. missing"), std::string::npos);
  EXPECT_NE(missing.row.Error.find("; "), std::string::npos);

  auto empty = run_judge(auth({}));
  EXPECT_EQ(empty.row.Error, "no records");

  DNSOutcome slow_out = auth({{"A", {"192.0.2.1"}}});
  // 2345600 microseconds are 2.3456 seconds, written as 2.346s after rounding to three decimals.
  // That exceeds the one-second limit set below.
  slow_out.Result.Total = 2345600us;
  auto slow = run_judge(slow_out, {}, Options{.Slow = 1s});
  EXPECT_EQ(slow.row.Status, "degraded");
  EXPECT_EQ(slow.row.Error, "slow: 2.346s");

  // Only the first name server is recognised as ours, so the zone counts as split. The foreign one
  // is reported in lower case and without its final dot.
  Options own{.OwnNS = [](const std::string& n) { return n == "ns1.ours." ? "ours" : ""; }};
  auto split = run_judge(auth({{"A", {"192.0.2.1"}}, {"NS", {"ns1.ours.", "ns.Other."}}}),
                         DNSParams{.Zone = true}, own);
  EXPECT_EQ(split.row.Status, "degraded");
  EXPECT_EQ(split.row.Error, "the zone is split between our name servers and ns.other");
  EXPECT_EQ(split.extra["dns_on"], "ours");

  // www: a walk that finds nothing is a warning; one that times out says nothing.
  auto www_nx = run_judge(auth({{"A", {"192.0.2.1"}}}), DNSParams{.WWW = true}, {}, {"A"},
                          [](const std::string&) { return failed("NXDOMAIN", "nxdomain"); });
  // Only a warning, because the main name itself resolved.
  EXPECT_EQ(www_nx.row.Status, "degraded");
  EXPECT_EQ(www_nx.row.Error, "www.example.com does not resolve");
  auto www_slow =
      run_judge(auth({{"A", {"192.0.2.1"}}}), DNSParams{.WWW = true}, {}, {"A"},
                [](const std::string&) { return failed("no server answered: x: i/o timeout"); });
  EXPECT_EQ(www_slow.row.Status, "ok");
}

TEST(DNSJudge, DNSSECStatesWithoutMatching) {
  // One outcome is carried through all the states below, each step changing only what the next
  // verdict needs. The order of the steps therefore matters.
  DNSOutcome out;
  out.Authoritative = view({{"A", {"192.0.2.1"}},
                            {"DNSKEY",
                             {"257 3 13 "
                              "mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+"
                              "KkxLbxILfDLUT0rAK9iUzy1L53eKGQ=="}}});
  // Without a delegation nothing is known about the parent's DS, so the signed zone is reported as
  // unvalidated and the status stays ok.
  auto unvalidated = run_judge(out, DNSParams{.DNSSEC = true}, {}, {"A", "DNSKEY"});
  EXPECT_EQ(unvalidated.extra["dnssec"]["state"], "unvalidated");
  EXPECT_EQ(unvalidated.extra["dnssec"]["detail"],
            "the zone is signed; its DS records at the parent were not looked up in this mode");
  EXPECT_EQ(unvalidated.row.Status, "ok");

  // The delegation is now known and has no DS, which turns the unknown into a definite finding.
  out.Delegation = Delegation{"example.com", "127.0.0.4", {}, false, {}};
  EXPECT_EQ(
      run_judge(out, DNSParams{.DNSSEC = true}, {}, {"A", "DNSKEY"}).extra["dnssec"]["detail"],
      "the zone is signed but the parent carries no DS, so nobody validates it");

  // The parent now has a DS, but its digest fits no key in the zone. Validating resolvers would
  // reject such a zone, so the row goes down.
  out.Delegation->DS = true;
  out.Delegation->DSRecords = {
      "example.com.\t3600\tIN\tDS\t2371 13 2 "
      "C988EC423E3880EB8DD8A46E0A2E4DCE5CE4E0B7A61A91EBF2F9B8D33C4F7F7A"};
  auto mismatch = run_judge(out, DNSParams{.DNSSEC = true}, {}, {"A", "DNSKEY"});
  EXPECT_EQ(mismatch.row.Status, "down");
  EXPECT_EQ(mismatch.row.Error,
            "DNSSEC: no key in the zone matches the DS at the parent — a key was rolled without "
            "updating the delegation");
  EXPECT_EQ(mismatch.row.Problems, std::vector<std::string>{"dnssec"});

  // The mismatch is still there, yet the resolver's SERVFAIL takes its place in the error text.
  out.Resolver = failed("SERVFAIL");
  EXPECT_EQ(run_judge(out, DNSParams{.DNSSEC = true}, {}, {"A", "DNSKEY"}).row.Error,
            "DNSSEC: a validating resolver refuses the zone (SERVFAIL)");

  // The resolver's failure has to go first, or its message would hide the missing key that is
  // tested next.
  out.Resolver.reset();
  out.Authoritative->Records.erase("DNSKEY");
  auto no_key = run_judge(out, DNSParams{.DNSSEC = true}, {}, {"A", "DNSKEY"});
  EXPECT_EQ(no_key.row.Error, "DNSSEC: a DS at the parent and no DNSKEY in the zone");
  // The two flags tell the sides apart: a DS at the parent, no key in the zone.
  EXPECT_EQ(no_key.extra["dnssec"]["ds"], true) << no_key.row.Extra;
  EXPECT_EQ(no_key.extra["dnssec"]["dnskey"], false);
}

}  // namespace
}  // namespace kestrane::checks
