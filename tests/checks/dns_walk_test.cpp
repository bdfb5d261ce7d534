// The DNS check against real peers on loopback: small in-test servers shaping referrals and
// failures, and a fake root served by nsd with unbound resolving from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "checks/dns.hpp"
#include "peers/dns_responder.hpp"
#include "peers/dns_roots.hpp"
#include "peers/fake_root.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using peers::DnsReply;
using peers::DnsResponder;

// The text must be a valid address literal, because the parse result is dereferenced without a
// check.
IP ip(const char* s) { return *IP::parse(s); }

// Joins the three fields so that one comparison covers them together: a plain success reads
// "ok||", and a missing name reads "down|dns|NXDOMAIN". An unexpected error text on an ok result
// therefore fails the comparison too.
std::string verdict(const Result& r) { return r.Status + "|" + r.ErrorClass + "|" + r.Error; }

// Options that never leave loopback: the machine's own addresses refused, the test peers'
// addresses allowed, resolvers always given by the test.
Options loopback_options(std::vector<std::string> resolvers) {
  Options o;
  o.Own = {ip("127.0.0.1"), ip("::1")};
  o.Allow = [](const IP& a) {
    return a.family == 4 && a.bytes[0] == 127 && !(a == ip("127.0.0.1"));
  };
  o.Resolvers = std::move(resolvers);
  // Long enough for a server on loopback that answers at once to be heard on a busy machine
  // under the sanitizers; a test of a silent server sets a shorter one.
  o.WalkTimeout = 5s;
  o.Timeout = 4s;
  return o;
}

// Builds a delegation: the NS records go in the authority section and their addresses, as glue, in
// the additional section. An empty address means a name server without glue. A colon in the
// address selects AAAA, so {"ns6.c.test.", "fd00::53"} adds "ns6.c.test. 3600 IN AAAA fd00::53".
DnsReply referral(const std::string& zone, std::vector<std::pair<std::string, std::string>> ns) {
  DnsReply r;
  // A referral comes from the parent, which does not speak for the child zone, so the
  // authoritative bit must be off.
  r.aa = false;
  for (const auto& [name, addr] : ns) {
    r.authority.push_back(zone + " 3600 IN NS " + name);
    if (!addr.empty()) {
      r.additional.push_back(name + " 3600 IN " +
                             (addr.find(':') != std::string::npos ? "AAAA " : "A ") + addr);
    }
  }
  return r;
}

// An empty answer with rcode 0 means that the name exists without records of the asked type, which
// differs from the NXDOMAIN given for names outside a table. Rcode 2 is SERVFAIL.
DnsReply records(std::vector<std::string> answer, int rcode = 0) {
  DnsReply r;
  r.answer = std::move(answer);
  r.rcode = rcode;
  return r;
}

// A private tree on one port: the root at 127.0.0.3 refers "test." to 127.0.0.4.
struct Tree {
  uint16_t port = peers::free_dns_port(
      {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"});
  // Held by pointer so that the references handed out by serve() stay valid when the vector grows.
  std::vector<std::unique_ptr<DnsResponder>> servers;
  // The root list is shared state outside the tree, so two trees must not be alive at once. The
  // port member is initialised before this body runs, which lets it be used here.
  Tree() { peers::dns_roots() = DNSRoots{{"127.0.0.3"}, port, {}}; }
  // Runs before the servers are destroyed, so the root list stops naming this tree first. It sets
  // a fixed other address and does not restore the earlier value.
  ~Tree() { peers::dns_roots() = DNSRoots{{"127.0.0.9"}, 9, {}}; }
  // Table keys are "name type" in lower case with a trailing dot, and "*" stands for any name or
  // type. Tests pair an exact key with a wildcard, such as "a.test. A" beside "a.test. *", and
  // count on the exact one being used. A question that matches no key gets NXDOMAIN.
  DnsResponder& serve(const std::string& addr, std::map<std::string, DnsReply> table) {
    servers.push_back(std::make_unique<DnsResponder>(addr, port, std::move(table)));
    return *servers.back();
  }
  // Works for an address without a server too, which is how a test names a resolver that refuses.
  std::string at(const std::string& addr) const { return addr + ":" + std::to_string(port); }
  void root_and_tld(std::map<std::string, DnsReply> tld) {
    serve("127.0.0.3", {{"* *", referral("test.", {{"ns.test.", "127.0.0.4"}})}});
    serve("127.0.0.4", std::move(tld));
  }
};

TEST(DNSResolverSide, FallbackOnlyOnTransportFailures) {
  Tree t;
  auto& nx = t.serve("127.0.0.5", {});  // everything NXDOMAIN
  auto& servfail = t.serve("127.0.0.6", {{"a.test. *", records({}, 2)}});
  auto& good = t.serve("127.0.0.7", {{"a.test. A", records({"a.test. 60 IN A 192.0.2.1"})}});
  std::string refused = t.at("127.0.0.8");  // nothing listens there
  // The spaces, the capitals and the missing final dot are deliberate: the question must go out as
  // "a.test. A", while the caller's parameters keep their own text.
  DNSParams p{.Name = " A.Test ", .Types = {"A"}, .NoAuthoritative = true};

  auto out =
      DNS(base::Context::background(), loopback_options({refused, nx.server()}), p, base::now());
  // The resolver side is optional and is dereferenced below, so its absence has to stop the test
  // here.
  ASSERT_TRUE(out.Resolver);
  EXPECT_EQ(out.Resolver->Source, nx.server());
  // The first resolver refused, so the second was asked. Its NXDOMAIN is a real answer and becomes
  // the result.
  EXPECT_EQ(out.Resolver->Error, "NXDOMAIN");
  EXPECT_EQ(out.Result.Error, "NXDOMAIN");
  EXPECT_EQ(nx.asked(), std::vector<std::string>{"a.test. A"});  // lower case, fully qualified
  EXPECT_EQ(p.Name, " A.Test ");

  // SERVFAIL is a reply from the server and not a transport failure, so the second resolver must
  // stay unasked even though it holds the record.
  out = DNS(base::Context::background(), loopback_options({servfail.server(), good.server()}), p,
            base::now());
  EXPECT_EQ(out.Resolver->Error, "SERVFAIL");
  EXPECT_TRUE(good.asked().empty());

  // Both entries are the same dead address, so the fallback runs out of resolvers. The outcome
  // still has to name a source and carry the transport error.
  out = DNS(base::Context::background(), loopback_options({refused, t.at("127.0.0.8")}), p,
            base::now());
  EXPECT_EQ(out.Resolver->Source, refused);
  EXPECT_NE(out.Resolver->Error.find("refused"), std::string::npos) << out.Resolver->Error;

  out =
      DNS(base::Context::background(), loopback_options({refused, good.server()}), p, base::now());
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_EQ(out.Resolver->Records["A"], std::vector<std::string>{"192.0.2.1"});
  // With NoAuthoritative set there is just the resolver's side, so there is nothing to compare it
  // with.
  EXPECT_EQ(out.Result.Pair, "single");

  // DNSSEC adds the key question unless the types already hold it, in any case.
  size_t before = good.asked().size();
  p.DNSSEC = true;
  DNS(base::Context::background(), loopback_options({good.server()}), p, base::now());
  p.Types = {"dnskey"};
  DNS(base::Context::background(), loopback_options({good.server()}), p, base::now());
  auto asked = good.asked();
  // The questions of one run may arrive in either order, so the part added since the snapshot is
  // sorted before comparing. The first run adds A and DNSKEY, the second adds one DNSKEY because
  // "dnskey" already covers it, which makes three.
  std::sort(asked.begin() + static_cast<long>(before), asked.end());
  EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<long>(before), asked.end()),
            (std::vector<std::string>{"a.test. A", "a.test. DNSKEY", "a.test. DNSKEY"}));
}

TEST(DNSResolverSide, TruncatedAnswersAreAskedAgainOverTCP) {
  Tree t;
  DnsReply big = records({"a.test. 60 IN TXT \"one\"", "a.test. 60 IN TXT \"two\""});
  // The UDP reply carries the truncated flag, so the two TXT values count only once the question
  // has been repeated over TCP.
  big.truncated = true;
  auto& tc = t.serve("127.0.0.5", {{"a.test. TXT", big}});
  DNSParams p{.Name = "a.test", .Types = {"TXT", "BOGUSTYPE"}, .NoAuthoritative = true};
  auto out = DNS(base::Context::background(), loopback_options({tc.server()}), p, base::now());
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_EQ(out.Resolver->Records["TXT"], (std::vector<std::string>{"\"one\"", "\"two\""}));
  // One TCP question: BOGUSTYPE adds none, and the TXT question is not repeated further.
  EXPECT_EQ(tc.tcp_asked(), 1);

  DnsReply stalled = big;
  // The UDP reply still says truncated, but the TCP side stays quiet, so the run can end only
  // through its time limit.
  stalled.tcp_silent = true;
  auto& stall = t.serve("127.0.0.6", {{"a.test. TXT", stalled}});
  Options o = loopback_options({stall.server()});
  // Keeps the wait on the silent TCP side to about a second instead of the usual four.
  o.Timeout = 1s;
  out = DNS(base::Context::background(), o, p, base::now());
  EXPECT_EQ(out.Result.Status, "down");
  EXPECT_EQ(out.Result.ErrorClass, "dns");
  EXPECT_EQ(out.Resolver->Error, stall.server() + ": i/o timeout");
  // The class stays "dns" for the failure as a whole, and the problem list is what tells a timeout
  // from other DNS failures.
  EXPECT_EQ(out.Result.Problems, std::vector<std::string>{"timeout"});

  DnsReply garbage;
  garbage.garbage = true;
  auto& bad = t.serve("127.0.0.7", {{"a.test. TXT", garbage}});
  out = DNS(base::Context::background(), loopback_options({bad.server()}), p, base::now());
  EXPECT_EQ(out.Resolver->Error, bad.server() + ": malformed answer");
  // A type without a number is not asked at all.
  EXPECT_EQ(bad.asked(), std::vector<std::string>{"a.test. TXT"});
}

TEST(DNSResolverSide, StoppingTheCallerEndsTheRunAtOnce) {
  Tree t;
  DnsReply quiet;
  quiet.silent = true;
  auto& stall = t.serve("127.0.0.5", {{"* *", quiet}});
  Options o = loopback_options({stall.server()});
  // Far above the bound checked below, so a run that ignored the cancellation and waited for its
  // limit would fail the test.
  o.Timeout = 20s;
  auto ctx = base::Context::background().with_cancel();
  // The context is captured by value, and cancelling this copy must reach the one passed to DNS.
  // The thread joins when the test's scope ends.
  std::jthread stopper([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto out = DNS(ctx, o, DNSParams{.Name = "a.test"}, base::now());
  // Cancellation comes at 200 ms, which leaves a busy machine ample slack, yet 3 s is still below
  // the 5 s walk limit and the 20 s run limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(out.Result.Status, "down");
  EXPECT_NE(out.Resolver->Error.find("cancelled"), std::string::npos) << out.Resolver->Error;
}

TEST(DNSResolverSide, MailHostsFirstThreeInTextOrder) {
  Tree t;
  auto& r = t.serve(
      "127.0.0.5", {{"a.test. MX",
                     records({"a.test. 60 IN MX 5 d.mx.test.", "a.test. 60 IN MX 10 a.mx.test.",
                              "a.test. 60 IN MX 20 b.mx.test.", "a.test. 60 IN MX 30 c.mx.test."})},
                    {"a.mx.test. A", records({"a.mx.test. 60 IN A 192.0.2.1"})},
                    {"a.mx.test. AAAA", records({})},
                    {"b.mx.test. *", records({})},
                    {"c.mx.test. *", records({})},
                    {"d.mx.test. *", records({})}});
  // Only MX is asked for by the test, so the address questions for the mail hosts are the check's
  // own follow-up. The value texts sort as "10 a", "20 b", "30 c", "5 d", and the first three are
  // looked up.
  DNSParams p{.Name = "a.test", .Types = {"MX"}, .NoAuthoritative = true};
  auto out = DNS(base::Context::background(), loopback_options({r.server()}), p, base::now());
  // Counted before the lookups below, because operator[] on the map would insert a missing host
  // and change the size.
  EXPECT_EQ(out.MXAddrs.size(), 3u);
  EXPECT_EQ(out.MXAddrs["b.mx.test"], std::vector<std::string>{});
  EXPECT_EQ(out.MXAddrs["a.mx.test"], std::vector<std::string>{"192.0.2.1"});
  // Byte order of the value texts, not preference: "5 d.mx.test." sorts last.
  EXPECT_TRUE(out.MXAddrs.count("c.mx.test"));
  // Uses count() so that the lookup itself does not create the entry. The host with the best
  // preference, 5, is the one left out.
  EXPECT_FALSE(out.MXAddrs.count("d.mx.test"));
}

TEST(DNSWalk, NXDomainAtTheTopLevelAndMissingAddresses) {
  Tree t;
  // Both name servers lie inside b.test and have no glue: finding their addresses would need the
  // very servers being looked for.
  t.root_and_tld({{"b.test. *", referral("b.test.", {{"ns1.b.test.", ""}, {"ns2.b.test.", ""}})}});
  DNSParams p{.Name = "nosuch.test", .Types = {"A"}};
  // No resolvers are given here, so the verdict rests on the walk from the root alone.
  auto out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  ASSERT_TRUE(out.Authoritative);
  EXPECT_EQ(out.Authoritative->Error, "NXDOMAIN");
  EXPECT_EQ(out.Authoritative->Source, "authoritative:127.0.0.4");
  EXPECT_EQ(out.Result.Status + "|" + out.Result.ErrorClass + "|" + out.Result.Error,
            "down|dns|NXDOMAIN");
  EXPECT_EQ(out.Result.Problems, std::vector<std::string>{"nxdomain"});

  // Name servers inside the zone they serve, without glue, cannot be found.
  p.Name = "b.test";
  out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  EXPECT_EQ(out.Authoritative->Error, "name servers without addresses: ns1.b.test., ns2.b.test.");
  // The source is the server whose referral led nowhere, since no server of b.test was reached.
  EXPECT_EQ(out.Authoritative->Source, "authoritative:127.0.0.4");

  // The same in the all-name-servers mode: no views, the walk's error.
  p.AllNS = true;
  out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  // Without an address there is no name server to build a view from, so the map stays empty and
  // the walk's error has to carry the result.
  EXPECT_TRUE(out.PerNS.empty());
  EXPECT_FALSE(out.Delegation);
  EXPECT_EQ(out.Result.Error, "name servers without addresses: ns1.b.test., ns2.b.test.");
  EXPECT_EQ(json::parse(out.Result.Extra)["authoritative"], "");
}

TEST(DNSWalk, GluelessNameServersAreWalkedAndIPv6GlueIsAsked) {
  Tree t;
  t.root_and_tld({
      {"a.test. *", referral("a.test.", {{"ns.b.test.", ""}})},
      {"ns.b.test. *", referral("b.test.", {{"ns1.b.test.", "127.0.0.6"}})},
      {"c.test. *", referral("c.test.", {{"ns6.c.test.", "fd00::53"}})},
  });
  // The wildcard gives an empty answer for the other types, so an AAAA question for ns.b.test
  // reads as "no such record" and not as NXDOMAIN for the whole name.
  t.serve("127.0.0.6", {{"ns.b.test. A", records({"ns.b.test. 60 IN A 127.0.0.5"})},
                        {"ns.b.test. *", records({})}});
  t.serve("127.0.0.5",
          {{"a.test. A", records({"a.test. 60 IN A 192.0.2.1"})}, {"a.test. *", records({})}});
  DNSParams p{.Name = "a.test", .Types = {"A"}};
  auto out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  EXPECT_EQ(verdict(out.Result), "ok||");
  EXPECT_EQ(out.Authoritative->Source, "authoritative:127.0.0.5");

  // In the all-name-servers mode the nested walk's addresses stand in for glue.
  p.AllNS = true;
  out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  EXPECT_EQ(verdict(out.Result), "ok||");
  // Views are keyed by the name server's name without the final dot.
  EXPECT_EQ(out.PerNS["ns.b.test"].Records["A"], std::vector<std::string>{"192.0.2.1"});

  p = DNSParams{.Name = "c.test", .Types = {"A"}};
  Options v6 = loopback_options({});
  v6.WalkTimeout = 1s;  // the address goes nowhere: only its wait is spent
  // The usual function turns IPv6 away, and the guard would refuse fd00::53 before a question was
  // sent. Admitting it here lets the test see that the IPv6 glue is really tried.
  v6.Allow = [](const IP& a) {
    return a == ip("fd00::53") || (a.family == 4 && a.bytes[0] == 127);
  };
  out = DNS(base::Context::background(), v6, p, base::now());
  // A match at position 0 means that the error starts with this text. The IPv6 address must be in
  // brackets so that the port can be told apart from it, and the reason after it is left open.
  EXPECT_EQ(out.Result.Error.rfind("no server answered: [fd00::53]:" + std::to_string(t.port), 0),
            0u)
      << out.Result.Error;
  EXPECT_EQ(out.Authoritative->Source, "");
}

TEST(DNSWalk, DeadServersAreSkippedForTheRestOfTheRun) {
  Tree t;
  peers::dns_roots().Servers = {"127.0.0.8", "127.0.0.3"};
  DnsReply quiet;
  quiet.silent = true;
  // Silent for both names the run walks, so a second question would show up in its list whichever
  // name it was for.
  auto& dead_root = t.serve("127.0.0.8", {{"a.test. *", quiet}, {"www.a.test. *", quiet}});
  t.root_and_tld({{"a.test. *", referral("a.test.", {{"ns1.a.test.", "127.0.0.5"}})},
                  {"www.a.test. *", referral("a.test.", {{"ns1.a.test.", "127.0.0.5"}})}});
  t.serve("127.0.0.5",
          {{"a.test. A", records({"a.test. 60 IN A 192.0.2.1"})},
           {"a.test. SOA", records({"a.test. 60 IN SOA ns1.a.test. h.a.test. 1 2 3 4 5"})},
           {"a.test. *", records({})},
           {"www.a.test. *", records({"www.a.test. 60 IN CNAME a.test."})}});
  DNSParams p{.Name = "a.test", .Types = {"A"}, .WWW = true};
  Options o = loopback_options({});
  o.WalkTimeout = 1s;  // the silent root's wait, within the run's own limit
  auto out = DNS(base::Context::background(), o, p, base::now());
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_EQ(dead_root.asked().size(), 1u);  // the www walk did not ask it again
  EXPECT_EQ(out.Authoritative->Source, "authoritative:127.0.0.5");
  // The cut and its name servers come from the referral, written without the final dot.
  EXPECT_EQ(out.Authoritative->Cut, "a.test");
  EXPECT_EQ(out.Authoritative->CutNS, std::vector<std::string>{"ns1.a.test"});
  EXPECT_EQ(out.Authoritative->ZoneApex, "a.test");
}

TEST(DNSWalk, EndlessReferralsAreTooDeep) {
  Tree t;
  // The root refers a.test to itself, so following the referral brings back the same one without
  // end. Only a limit on the depth can stop the walk.
  t.serve("127.0.0.3", {{"a.test. *", referral("test.", {{"ns.test.", "127.0.0.3"}})}});
  DNSParams p{.Name = "a.test", .Types = {"A"}};
  auto out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  EXPECT_EQ(out.Result.Error, "delegation too deep");
  // No server gave a final answer, so none is named as the source.
  EXPECT_EQ(out.Authoritative->Source, "");
}

TEST(DNSWalk, CNAMEChaseOnTheAuthoritativeSide) {
  Tree t;
  t.root_and_tld({{"a.test. *", referral("a.test.", {{"ns1.a.test.", "127.0.0.5"}})},
                  {"target.b.test. *", referral("b.test.", {{"ns1.b.test.", "127.0.0.6"}})}});
  // The mixed case is deliberate: the chain must hold the target in lower case without its final
  // dot.
  t.serve("127.0.0.5", {{"a.test. *", records({"a.test. 60 IN CNAME Target.B.test."})}});
  t.serve("127.0.0.6", {{"target.b.test. A", records({"target.b.test. 60 IN A 192.0.2.7"})},
                        {"target.b.test. *", records({})}});
  DNSParams p{.Name = "a.test", .Types = {"A", "CNAME"}};
  auto out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  EXPECT_EQ(out.Chain, std::vector<std::string>{"target.b.test"});
  // The target's address is kept under Resolved, apart from the records that a.test itself holds.
  EXPECT_EQ(out.Authoritative->Resolved["A"], std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_EQ(json::parse(out.Result.Extra)["resolved"]["A"], json::array({"192.0.2.7"}));
}

TEST(DNSWalk, EveryNameServerAskedAndCompared) {
  Tree t;
  t.root_and_tld({{"a.test. *", referral("a.test.", {{"ns1.a.test.", "127.0.0.5"},
                                                     {"ns2.a.test.", "127.0.0.6"},
                                                     {"ns3.a.test.", "127.0.0.7"}})}});
  DnsReply quiet;
  quiet.silent = true;
  t.serve("127.0.0.5", {{"a.test. MX", records({"a.test. 60 IN MX 10 mx1.a.test."})},
                        {"a.test. *", records({})}});
  t.serve("127.0.0.6", {{"a.test. MX", records({"a.test. 60 IN MX 10 mx2.a.test."})},
                        {"a.test. *", records({})}});
  // The third server is silent, to show that a timeout is reported beside a disagreement and is
  // not mistaken for one.
  t.serve("127.0.0.7", {{"a.test. *", quiet}});
  DNSParams p{.Name = "a.test", .Types = {"MX", "SOA"}, .AllNS = true};
  Options o = loopback_options({});
  // Bounds the wait for the silent server while leaving the two that answer at once enough time.
  o.Timeout = 1500ms;
  auto out = DNS(base::Context::background(), o, p, base::now());
  ASSERT_TRUE(out.Delegation);
  EXPECT_EQ(out.Delegation->Zone, "a.test");
  EXPECT_EQ(out.Delegation->Parent, "127.0.0.4");
  EXPECT_EQ(out.Delegation->NS,
            (std::vector<std::string>{"ns1.a.test", "ns2.a.test", "ns3.a.test"}));
  EXPECT_FALSE(
      out.Delegation->DS);  // the parent answered the DS question with NXDOMAIN-free nothing
  // Both answering servers return an empty SOA answer, so they agree on that type. The MX values
  // differ, and the silent server does not count as a third opinion.
  EXPECT_EQ(out.NSDiff, std::vector<std::string>{"MX"});
  EXPECT_EQ(out.Result.Status, "down");
  // The disagreement sets the class and the error text. The timeout of ns3 still shows in its own
  // view and in the problem list.
  EXPECT_EQ(out.Result.ErrorClass, "content");
  EXPECT_EQ(out.Result.Error,
            "name servers disagree — MX: ns1.a.test answers 10 mx1.a.test., ns2.a.test answers 10 "
            "mx2.a.test.");
  EXPECT_EQ(out.PerNS["ns3.a.test"].Source, "authoritative:ns3.a.test");
  EXPECT_EQ(out.PerNS["ns3.a.test"].Problem, "timeout");
  auto extra = json::parse(out.Result.Extra);
  EXPECT_TRUE(extra["ns"]["ns3.a.test"].contains("error"));
  EXPECT_EQ(out.Result.Problems, (std::vector<std::string>{"timeout", "dns-differ"}));
}

// ---- the fake root served by nsd and unbound ----

// Value texts are the records' presentation text: the DNS library's comments after a key or a
// chain record are not part of it, so an expectation written from the zone file matches.
TEST(DNSWalk, ValueTextsCarryNoComments) {
  Tree t;
  // The same string is served, expected and compared below, so a comment or changed spacing added
  // to the value text would break the match.
  const std::string key =
      "257 3 13 "
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
      "Pw==";
  const std::string nsec = "b.a.test. A NS SOA RRSIG NSEC DNSKEY";
  t.root_and_tld({{"a.test. *", referral("a.test.", {{"ns1.a.test.", "127.0.0.5"}})}});
  t.serve("127.0.0.5", {{"a.test. DNSKEY", records({"a.test. 60 IN DNSKEY " + key})},
                        {"a.test. NSEC", records({"a.test. 60 IN NSEC " + nsec})},
                        {"a.test. *", records({})}});
  // Expect is compared with the value texts, so an ok verdict already shows that both match. The
  // checks on Records below pin the exact text.
  DNSParams p{.Name = "a.test",
              .Types = {"DNSKEY", "NSEC"},
              .Expect = {{"DNSKEY", {key}}, {"NSEC", {nsec}}}};
  auto out = DNS(base::Context::background(), loopback_options({}), p, base::now());
  EXPECT_EQ(verdict(out.Result), "ok||");
  EXPECT_EQ(out.Authoritative->Records["DNSKEY"], std::vector<std::string>{key});
  EXPECT_EQ(out.Authoritative->Records["NSEC"], std::vector<std::string>{nsec});
}

// An international name is asked, expected and walked in its ASCII form; a name that is no
// valid international name fails as a DNS failure before anything is sent.
TEST(DNSWalk, InternationalNamesGoOutAsALabels) {
  Tree t;
  t.root_and_tld(
      {{"xn--bcher-kva.test. *", referral("xn--bcher-kva.test.", {{"ns1.a.test.", "127.0.0.5"}})}});
  auto& zone = t.serve(
      "127.0.0.5",
      {{"xn--bcher-kva.test. A", records({"xn--bcher-kva.test. 60 IN A 192.0.2.9"})},
       {"xn--bcher-kva.test. NS", records({"xn--bcher-kva.test. 60 IN NS ns.xn--bcher-kva.test."})},
       {"xn--bcher-kva.test. MX",
        records({"xn--bcher-kva.test. 60 IN MX 10 mail.xn--bcher-kva.test."})},
       {"xn--bcher-kva.test. *", records({})}});
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> expect;
    std::string verdict;
  };
  // The first case has a capital letter and no expectations. The second has a final dot and
  // international names inside the expected NS and MX values. The third expects a name server that
  // is not there, which must fail as content.
  for (const Case& c : std::vector<Case>{
           {"Bücher.test", {}, "ok||"},
           {"bücher.test.",
            {{"NS", {"ns.bücher.test."}}, {"MX", {"10 mail.bücher.test."}}},
            "ok||"},
           {"bücher.test", {{"NS", {"ns.other.test."}}}, "down|content|NS ns.other.test. missing"},
       }) {
    SCOPED_TRACE(c.name);
    // The zone's own server is also given as the resolver, so questions from both sides land in
    // one list that can be checked at the end.
    DNSParams p{.Name = c.name, .Types = {"A", "NS", "MX"}, .Expect = c.expect};
    auto out =
        DNS(base::Context::background(), loopback_options({t.at("127.0.0.5")}), p, base::now());
    EXPECT_EQ(verdict(out.Result), c.verdict);
    EXPECT_EQ(out.Authoritative->Records["A"], std::vector<std::string>{"192.0.2.9"});
  }
  // An entry reads "name type", so the part before the space is the name as it was sent. The
  // suffix test also lets through names below the zone, such as the mail host.
  for (const auto& q : zone.asked()) {
    EXPECT_TRUE(q.substr(0, q.find(' ')).ends_with("xn--bcher-kva.test.")) << q;
  }

  size_t before = zone.asked().size();
  // A label must not begin with a hyphen under the international name rules, so the conversion
  // fails. The error keeps the name as the caller wrote it.
  auto out = DNS(base::Context::background(), loopback_options({t.at("127.0.0.5")}),
                 DNSParams{.Name = "-bücher.test", .Types = {"A"}}, base::now());
  EXPECT_EQ(out.Result.Status, "down");
  EXPECT_EQ(out.Result.ErrorClass, "dns");
  EXPECT_TRUE(out.Result.Error.starts_with("lookup -bücher.test: invalid international name: "))
      << out.Result.Error;
  // An unchanged count shows that the bad name was turned down before a question reached the
  // server.
  EXPECT_EQ(zone.asked().size(), before);
}

// The addresses a referral names are outside input: they pass the address guard like the
// check's other addresses, on the walk and when every name server is asked.
TEST(DNSWalk, ReferralAddressesPassTheGuard) {
  Tree t;
  // Three kinds of glue: the machine's own address, a private one, and an allowed server next to a
  // private one. The first two leave the walk with nowhere to go, the third does not.
  t.root_and_tld({
      {"own.test. *", referral("own.test.", {{"ns1.own.test.", "127.0.0.1"}})},
      {"private.test. *", referral("private.test.", {{"ns1.private.test.", "10.1.2.3"}})},
      {"mixed.test. *", referral("mixed.test.", {{"ns1.mixed.test.", "127.0.0.5"},
                                                 {"ns2.mixed.test.", "192.168.1.53"}})},
  });
  t.serve("127.0.0.5", {{"mixed.test. A", records({"mixed.test. 60 IN A 192.0.2.1"})},
                        {"mixed.test. *", records({})}});
  struct Case {
    std::string name, error;
  };
  for (const Case& c : std::vector<Case>{
           {"own.test", "address 127.0.0.1 refused: the server's own address"},
           {"private.test", "address 10.1.2.3 refused: private, local or reserved"},
       }) {
    SCOPED_TRACE(c.name);
    auto out = DNS(base::Context::background(), loopback_options({}),
                   DNSParams{.Name = c.name, .Types = {"A"}}, base::now());
    // A refused referral address counts as a DNS failure, with the guard's text as the error.
    EXPECT_EQ(verdict(out.Result), "down|dns|" + c.error);
  }
  // The walk goes on through the allowed server; the refused one is reported, never asked.
  auto out = DNS(base::Context::background(), loopback_options({}),
                 DNSParams{.Name = "mixed.test", .Types = {"A"}, .AllNS = true}, base::now());
  EXPECT_EQ(out.PerNS["ns1.mixed.test"].Records["A"], std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(out.PerNS["ns2.mixed.test"].Error,
            "address 192.168.1.53 refused: private, local or reserved");
}

// A referral listing thousands of name servers, without glue or with glue for one, is
// followed through a bounded number of them: the run asks a bounded number of questions, keeps
// a bounded number of views and reports a bounded text.
TEST(DNSWalk, HugeReferralIsFollowedThroughABoundedNumberOfNameServers) {
  for (bool glued : {false, true}) {
    SCOPED_TRACE(glued ? "one glued" : "no glue");
    Tree t;
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 2000; ++i) {
      // In the glued round n0 alone has an address, so it is the one server that can be asked
      // directly.
      many.push_back({"n" + std::to_string(i) + ".test.", glued && i == 0 ? "127.0.0.5" : ""});
    }
    auto& root = t.serve("127.0.0.3", {{"* *", referral("test.", {{"ns.test.", "127.0.0.4"}})}});
    // The wildcard also answers the nested walks: a question for n5.test gets the same list of
    // 2000 names again. Without a bound, each level of walks would multiply the next.
    auto& tld = t.serve("127.0.0.4", {{"* *", referral("a.test.", many)}});
    t.serve("127.0.0.5",
            {{"a.test. A", records({"a.test. 60 IN A 192.0.2.1"})}, {"a.test. *", records({})}});
    DNSParams p{.Name = "a.test", .Types = {"A"}, .AllNS = true};
    // Every server here answers at once, so a question never waits out its limit; the glued
    // server's answer competes with a dozen walks for the unglued names, which on a busy
    // machine under the sanitizers can take longer than the short limit of the other tests.
    Options o = loopback_options({});
    o.WalkTimeout = 5s;
    auto out = DNS(base::Context::background(), o, p, base::now());
    // The bound is a small fixed number, far below the 2000 names listed.
    EXPECT_LE(out.PerNS.size(), 13u);
    // The round without glue may end with no delegation at all, so the list is checked only when
    // there is one.
    if (out.Delegation) {
      EXPECT_LE(out.Delegation->NS.size(), 13u);
    }
    EXPECT_LT(out.Result.Error.size(), 500u);
    // Counts the root and the top-level server together, since the nested walks pass through both.
    // One question per listed name would already give 2000.
    EXPECT_LT(root.asked().size() + tld.asked().size(), 200u);
    if (glued) {
      EXPECT_EQ(out.PerNS["n0.test"].Records["A"], std::vector<std::string>{"192.0.2.1"});
    }
  }
}

TEST(DNSFakeRoot, SignedZoneEveryNameServerAndResolver) {
  peers::FakeRoot root;
  Options o = loopback_options({root.resolver()});
  // Types is left empty, so the check uses its own set. The MX and TXT values checked below come
  // from that set.
  DNSParams p{.Name = "a.test", .AllNS = true, .DNSSEC = true};
  auto out = DNS(base::Context::background(), o, p, base::now());
  EXPECT_EQ(verdict(out.Result), "ok||") << out.Result.Extra;
  auto extra = json::parse(out.Result.Extra);
  EXPECT_EQ(extra["dnssec"]["state"], "signed");
  EXPECT_EQ(extra["dnssec"]["ds"], true);
  EXPECT_EQ(extra["dnssec"]["resolver_validates"], true);
  EXPECT_EQ(extra["parent"], "127.0.0.4");
  EXPECT_EQ(out.Delegation->NS, (std::vector<std::string>{"ns1.a.test", "ns2.a.test"}));
  EXPECT_EQ(out.PerNS.size(), 2u);
  EXPECT_EQ(out.MXAddrs["mail.a.test"], std::vector<std::string>{"192.0.2.25"});
  EXPECT_EQ(out.Resolver->Records["TXT"],
            std::vector<std::string>{"\"v=spf1 include:spf.example.net -all\""});
  // The resolver and the zone's servers must give the same records. On failure the whole outcome
  // is printed, because the differing type alone would say little.
  EXPECT_TRUE(out.Diff.empty()) << json::parse(DNSOutcomeJSON(out)).dump(1);

  // The single walk, the www name and a name that does not exist.
  out = DNS(base::Context::background(), o, DNSParams{.Name = "a.test", .WWW = true}, base::now());
  EXPECT_EQ(verdict(out.Result), "ok||");
  EXPECT_EQ(out.Authoritative->Cut, "a.test");
  out = DNS(base::Context::background(), o, DNSParams{.Name = "nosuch.a.test"}, base::now());
  EXPECT_EQ(verdict(out.Result), "down|dns|NXDOMAIN");
  out = DNS(base::Context::background(), o, DNSParams{.Name = "a.test", .NoAuthoritative = true},
            base::now());
  EXPECT_EQ(verdict(out.Result), "ok||");
}

TEST(DNSFakeRoot, WrongDSAtTheParent) {
  // The parent publishes a DS that matches no key of the zone, while the records themselves are
  // still served.
  peers::FakeRoot root({.wrong_ds = true});
  Options o = loopback_options({root.resolver()});
  auto out = DNS(base::Context::background(), o,
                 DNSParams{.Name = "a.test", .AllNS = true, .DNSSEC = true}, base::now());
  // The resolver is given as before, but the verdict must be the DNSSEC finding with its cause,
  // not a general lookup failure.
  EXPECT_EQ(verdict(out.Result),
            "down|content|DNSSEC: no key in the zone matches the DS at the parent — a key was "
            "rolled without updating the delegation");
  EXPECT_EQ(out.Result.Problems, std::vector<std::string>{"dnssec"});
}

TEST(DNSFakeRoot, ResolverParameterPassesTheGuard) {
  peers::FakeRoot root({.resolver = true});
  Options o = loopback_options({});
  auto out = DNS(base::Context::background(), o,
                 DNSParams{.Name = "a.test", .Resolver = "127.0.0.1:6379", .NoAuthoritative = true},
                 base::now());
  // A resolver named in the check's parameters is held to the guard and fails with the class
  // "ssrf", unlike a refused referral address, which gives "dns".
  EXPECT_EQ(verdict(out.Result), "down|ssrf|address 127.0.0.1 refused: the server's own address");
  // The refusal comes before the resolver side starts, so there is no view of it.
  EXPECT_FALSE(out.Resolver);
  out = DNS(base::Context::background(), o,
            DNSParams{.Name = "a.test", .Resolver = "10.0.0.53", .NoAuthoritative = true},
            base::now());
  EXPECT_EQ(verdict(out.Result), "down|ssrf|address 10.0.0.53 refused: private, local or reserved");
  // An allowed address on its own port is asked there.
  out = DNS(base::Context::background(), o,
            DNSParams{.Name = "a.test", .Resolver = root.resolver(), .NoAuthoritative = true},
            base::now());
  EXPECT_EQ(verdict(out.Result), "ok||");
  EXPECT_EQ(out.Resolver->Source, root.resolver());
}

// The test driver prints the row and the outcome for one run.
std::string drive(const std::vector<std::string>& args) {
  std::string cmd = std::string(KESTRANE_BINARY);
  // The driver is found relative to the main binary: "/build/kestrane" gives
  // "/build/tests/tools/check_driver".
  cmd = cmd.substr(0, cmd.rfind('/')) + "/tests/tools/check_driver";
  // Single quotes let the JSON's double quotes pass through the shell unchanged. An argument must
  // not contain a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  // Keeps the first line, which is the row the callers parse. If there is no newline, the whole
  // output is returned.
  return out.substr(0, out.find('\n'));
}

TEST(DNSFakeRoot, Driver) {
  peers::FakeRoot root;
  // The driver is another process, so the root list set in this one does not reach it. The root,
  // the port and the allowed addresses are passed as flags instead.
  std::vector<std::string> common = {"--dns-root=127.0.0.3",
                                     "--dns-port=" + std::to_string(root.port()),
                                     "--resolver=" + root.resolver(),
                                     "--allow=127.0.0.2",
                                     "--allow=127.0.0.3",
                                     "--allow=127.0.0.4",
                                     "--allow=127.0.0.5",
                                     "--allow=127.0.0.6"};
  // The target is a plain "-" because the name to look up is in the parameters.
  auto run = [&](std::string params) {
    std::vector<std::string> args = {"dns", "-", params};
    args.insert(args.end(), common.begin(), common.end());
    return json::parse(drive(args));
  };
  auto ok = run(R"({"name":"a.test","all_ns":true,"dnssec":true})");
  EXPECT_EQ(ok["status"], "ok") << ok.dump();
  // Accepts the extra field either as a string holding JSON or as a nested object, and brings both
  // to the same parsed form.
  EXPECT_EQ(json::parse(ok["extra"].is_string() ? ok["extra"].get<std::string>()
                                                : ok["extra"].dump())["dnssec"]["state"],
            "signed");
  auto nx = run(R"({"name":"nosuch.a.test"})");
  EXPECT_EQ(nx["status"].get<std::string>() + "|" + nx["error_class"].get<std::string>() + "|" +
                nx["error"].get<std::string>(),
            "down|dns|NXDOMAIN");
  auto ssrf = run(R"({"name":"a.test","resolver":"127.0.0.1:6379"})");
  EXPECT_EQ(ssrf["status"], "down");
  EXPECT_EQ(ssrf["error_class"], "ssrf");
}

}  // namespace
}  // namespace kestrane::checks
