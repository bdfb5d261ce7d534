// Domain snapshots, site arrival, managed name servers, the mail route and the service views:
// the comparison texts as tables, the snapshot writers over a real store, and DNS runs through
// the engine against the test tree's own root, registry and signed zone.
#include <gtest/gtest.h>

#include "checks/dns.hpp"
#include "checks/tls.hpp"
#include "config/config.hpp"
#include "engine/provision/internal.hpp"
#include "engine/run/internal.hpp"
#include "engine/run/snapshots.hpp"
#include "engine/status/internal.hpp"
#include "fixture.hpp"
#include "peers/fake_root.hpp"
#include "peers/nginx.hpp"
#include "peers/test_ca.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ---- the texts ----

TEST(SnapshotTexts, ChangedTypes) {
  // The three SOA values move one field at a time: soa1 to soa2 raises the serial from 1 to 2, and
  // soa2 to soa3 keeps serial 2 but changes the refresh from 3600 to 7200. Comparing any other
  // pair would mix the two effects.
  const std::string soa1 = "ns1.b.test. host.b.test. 1 3600 600 86400 3600";
  const std::string soa2 = "ns1.b.test. host.b.test. 2 3600 600 86400 3600";
  const std::string soa3 = "ns1.b.test. host.b.test. 2 7200 600 86400 3600";
  // Each side maps a record type to its list of values. A before that is a JSON string instead of
  // an object stands for raw stored text.
  struct Case {
    std::string name;
    json before, after;
    std::string want;
  } cases[] = {
      {"serial alone is no change", {{"SOA", {soa1}}}, {{"SOA", {soa2}}}, ""},
      {"another SOA field shows both in full",
       {{"SOA", {soa2}}},
       {{"SOA", {soa3}}},
       "SOA " + soa3 + " (was " + soa2 + ")"},
      {"a short SOA is compared whole",
       {{"soa", {"a b 1"}}},
       {{"soa", {"a b 2"}}},
       "soa a b 2 (was a b 1)"},
      {"order counts",
       {{"MX", {"10 a.", "20 b."}}},
       {{"MX", {"20 b.", "10 a."}}},
       "MX 20 b., 10 a. (was 10 a., 20 b.)"},
      {"a new type has no was", json::object(), {{"TXT", {"x"}}}, "TXT x"},
      {"a gone type reads none", {{"TXT", {"x"}}}, json::object(), "TXT none (was x)"},
      {"types sorted, five values cut",
       {{"NS", {"a"}}, {"A", {"1"}}},
       {{"NS", {"a", "b", "c", "d", "e"}}, {"A", {"2"}}},
       "A 2 (was 1); NS a, b, c, d and 1 more (was a)"},
      {"an unreadable side counts as empty", "not json", {{"A", {"1"}}}, "A 1"},
  };
  for (const auto& c : cases) {
    // A string is passed by its bare content, so changedTypes really receives the unparsable text
    // not json. Calling dump() on it would add quotes and turn it into valid JSON, and the case
    // would no longer test unreadable data.
    const std::string before = c.before.is_string() ? c.before.get<std::string>() : c.before.dump();
    EXPECT_EQ(changedTypes(before, c.after.dump()), c.want) << c.name;
  }
  // A full SOA has its serial replaced by a middle dot, which is why soa1 and soa2 compare equal.
  // The value x has too few fields to hold a serial and stays whole. Values are joined by
  // newlines.
  EXPECT_EQ(joinForDiff("SOA", {soa1, "x"}),
            "ns1.b.test. host.b.test. \u00b7 3600 600 86400 3600\nx");
}

// Builds a registration record in which an empty string or list is left out as a member, so a case
// can tell "not given" from "given". The days_left count is fixed at 0 and can never be the cause
// of a difference between two records.
std::string rdapData(const std::string& expires, const std::string& registered,
                     const std::string& registrar, const Strings& statuses, const Strings& ns,
                     bool dnssec) {
  json j = {{"domain", "b.test"}, {"days_left", 0}, {"dnssec", dnssec}};
  if (!registered.empty()) j["registered"] = registered;
  if (!expires.empty()) j["expires"] = expires;
  if (!registrar.empty()) j["registrar"] = registrar;
  if (!statuses.empty()) j["statuses"] = statuses;
  if (!ns.empty()) j["nameservers"] = ns;
  return j.dump();
}

TEST(SnapshotTexts, ChangedRDAP) {
  const std::string e1 = "2027-01-02T00:00:00Z", e2 = "2028-01-02T00:00:00Z";
  const std::string r1 = "2020-05-06T00:00:00Z", r2 = "2021-05-06T00:00:00Z";
  // Each case below is compared against this record, so what a case wants names just the fields in
  // which it departs from Reg, active, ns1, DNSSEC off and the dates e1 and r1. When expiry and
  // registration both move, the text tells the expiry alone.
  const std::string base = rdapData(e1, r1, "Reg", {"active"}, {"ns1"}, false);
  struct Case {
    std::string name, after, want;
  } cases[] = {
      {"expiry and registration: the expiry alone",
       rdapData(e2, r2, "Reg", {"active"}, {"ns1"}, false), "expires 2028-01-02 (was 2027-01-02)"},
      {"registration alone", rdapData(e1, r2, "Reg", {"active"}, {"ns1"}, false),
       "registered 2021-05-06 (was 2020-05-06)"},
      {"nothing compared", base, "changed at the registry"},
      {"registrar, statuses, name servers and DNSSEC in order",
       rdapData(e1, r1, "Other", {"active", "locked"}, {"ns2"}, true),
       "registrar Other (was Reg); status active, locked (was active); name servers ns2 (was "
       "ns1); DNSSEC on (was off)"},
      {"an expiry that went away", rdapData("", r1, "Reg", {"active"}, {"ns1"}, false),
       "expires unknown (was 2027-01-02)"},
  };
  for (const auto& c : cases) EXPECT_EQ(changedRDAP(base, c.after), c.want) << c.name;
  // The older record has no registrar and no statuses, so the text carries no "(was ...)" part for
  // them. An expiry that disappears is treated differently above: it reads "unknown" and still
  // shows the old date.
  EXPECT_EQ(
      changedRDAP(rdapData(e1, r1, "", {}, {}, false), rdapData(e1, r1, "Reg", {"x"}, {}, false)),
      "registrar Reg; status x");
}

std::string certData(const std::string& issuer, const std::string& key, int bits, int days,
                     const Strings& names, const std::string& subject = "b.test") {
  // The initialiser follows the field order of CertType, which puts the subject first, while this
  // function takes it last so that it can have a default. Subject, issuer and key are all strings,
  // so swapping them would still compile and quietly change what the cases compare.
  checks::CertType t{subject, issuer, key, bits, days, names};
  return checks::to_json(t).dump();
}

TEST(SnapshotTexts, ChangedCert) {
  // The cases vary this certificate: issuer CA, RSA 2048, 90 days, one name. A validity of 0 days
  // counts as not known, so it gives no "issued for" clause; with nothing else different, the text
  // falls back to "reissued".
  const std::string base = certData("CA", "RSA", 2048, 90, {"b.test"});
  struct Case {
    std::string name, after, want;
  } cases[] = {
      {"issuer and key", certData("CA2", "ECDSA", 256, 90, {"b.test"}),
       "issued by CA2 (was CA); ECDSA 256 key (was RSA 2048)"},
      {"validity", certData("CA", "RSA", 2048, 30, {"b.test"}), "issued for 30 days (was 90)"},
      {"validity of 0 days alone is a reissue", certData("CA", "RSA", 2048, 0, {"b.test"}),
       "reissued"},
      {"names", certData("CA", "RSA", 2048, 90, {"b.test", "www.b.test"}),
       "now covers b.test, www.b.test"},
      {"subject only", certData("CA", "RSA", 2048, 90, {"b.test"}, "other"),
       "issued to other (was b.test)"},
  };
  for (const auto& c : cases) EXPECT_EQ(changedCert(base, c.after), c.want) << c.name;
}

TEST(SnapshotTexts, SmallHelpers) {
  // A tab-separated record loses its first four fields (owner, TTL, class, type) and keeps the
  // rest, including a later tab as in AB\tCD. An entry without tabs is just trimmed. The results
  // come back in text order, not numeric order: 1234, then 2, then 99.
  EXPECT_EQ(dsData({"a.test.\t3600\tIN\tDS\t1234 13 2 ABCD", "  99 8 1 FF  ",
                    "x\t1\tIN\tDS\t2 13 2 AB\tCD"}),
            (Strings{"1234 13 2 ABCD", "2 13 2 AB\tCD", "99 8 1 FF"}));
  EXPECT_TRUE(dsData({}).empty());
  // The comparison ignores letter case but goes position by position, so a and b against b and a
  // is a difference. Callers that do not care about order have to sort both lists first.
  EXPECT_TRUE(sameRecords({"NS1.A.", "b"}, {"ns1.a.", "B"}));
  EXPECT_FALSE(sameRecords({"a", "b"}, {"b", "a"}));
  // A zero time has no date to show and reads "unknown". The second value is one second before
  // midnight UTC and must stay on the 4th, which rules out rounding up.
  EXPECT_EQ(day({}), "unknown");
  EXPECT_EQ(day(*base::parse_rfc3339("2026-03-04T23:59:59Z")), "2026-03-04");

  dnsDetail d;
  // An empty list under a type is data, meaning an answer without such records, and is written as
  // []. Members that are empty as a whole, such as the chain here, are left out, so an empty
  // detail becomes {}.
  d.Resolver["A"] = {};
  d.NS["ns1.b.test"]["MX"] = {"10 x."};
  d.Zone = "b.test";
  EXPECT_EQ(dnsDetailJSON(d),
            R"({"resolver":{"A":[]},"ns":{"ns1.b.test":{"MX":["10 x."]}},"zone":"b.test"})");
  EXPECT_EQ(dnsDetailJSON(dnsDetail{}), "{}");
  auto back = parseDNSDetail(*dnsDetailJSON(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->NS, d.NS);
  // A member of the wrong type makes the whole parse fail; it is not replaced by a default.
  EXPECT_FALSE(parseDNSDetail(R"({"zone":3})"));
}

// ---- the snapshot writers over a store ----

checks::DNSView view(checks::Records records, std::string cut = "b.test") {
  checks::DNSView v;
  v.Records = std::move(records);
  // The copy has to come before the move in the next line. In the other order Cut would be filled
  // from a string already moved from.
  v.Cut = cut;
  v.ZoneApex = std::move(cut);
  return v;
}

// An outcome in which only the authoritative view is set: no resolver view and no delegation. The
// view's cut is b.test whatever name the caller passes to snapshotDNS, which is what makes
// sub.b.test a name below the cut in the name server test.
checks::DNSOutcome authoritative(checks::Records records) {
  checks::DNSOutcome out;
  out.Authoritative = view(std::move(records));
  return out;
}

class Snapshots : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The engine is made after the base set-up, so every test finds it behind core(). Tests that
    // change cfg do so when the engine already exists.
    make();
  }

  // Returns the snapshots newest first, so front() is the latest and index 1 the one before it. A
  // domain without a row gives an empty list and no failure, which lets tests assert that nothing
  // was written. The bound lies a day ahead so that snapshots stamped slightly after now() are
  // included.
  std::vector<store::Snapshot> snaps(const std::string& domain, const std::string& kind) {
    auto d = store::DomainByName(*st, domain);
    if (!d) return {};
    auto got = store::SnapshotsBefore(*st, d->ID, kind, now() + 24h, 100);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<store::Snapshot>{};
  }

  // Events come newest first, over every scope. Tests read front() as the latest one, so events
  // that are compared this way need different times.
  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    auto got = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<store::Event>{};
  }

  // An empty hostName leaves the site without a host, which matters to the arrival and mail route
  // tests. On failure the expectation is recorded and 0 is returned, so the test goes on with an
  // id that fits no site made here.
  std::int64_t site(const std::string& domain, const std::string& hostName = "",
                    std::string type = "principal", Strings tags = {}) {
    store::Site s;
    s.Domain = domain;
    s.Type = std::move(type);
    s.Tags = std::move(tags);
    auto put = store::PutSite(*st, store::Global(), s, hostName, "manual", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }

  // The id must belong to a stored site, since the result is dereferenced unchecked. The row is
  // read afresh on each call, so a test sees what the engine has just written.
  store::Site siteRec(std::int64_t id) { return *store::SiteByID(*st, store::Global(), id); }

  // A monitor of a site.
  store::Monitor siteMonitor(const std::string& kind, const json& params, std::int64_t site) {
    store::Target t;
    t.Kind = kind;
    t.Params = params.dump();
    // An HTTP target takes the key that the decoded parameters give, so params must decode. Other
    // kinds get the kind and the parameter text, for example dns:{"name":"a.test"}.
    t.Key = kind == "http" ? checks::DecodeHTTPParams(t.Params)->Key() : kind + ":" + t.Params;
    store::Monitor m;
    m.Interval = 300;
    m.Site = site;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : store::Monitor{};
  }
};

TEST_F(Snapshots, DNSAnswersOverTime) {
  const std::string soa1 = "ns1.b.test. host.b.test. 1 3600 600 86400 3600";
  const std::string soa2 = "ns1.b.test. host.b.test. 2 3600 600 86400 3600";
  const std::string soa3 = "ns1.b.test. host.b.test. 2 7200 600 86400 3600";
  // The steps form one history of one domain: each answer is judged against what the steps before
  // it stored, so they cannot be reordered or run alone.
  struct Step {
    std::string name;
    checks::Records records;
    std::size_t snapshots;  // "dns" snapshots of the domain after the step
    std::string event;      // the newest "dns.changed" summary after it ("" for none)
  } steps[] = {
      {"first answer: a snapshot, no event",
       {{"A", {"192.0.2.1"}}, {"SOA", {soa1}}, {"MX", {"10 mx.b.test."}}},
       1,
       ""},
      {"a new serial alone writes nothing",
       {{"A", {"192.0.2.1"}}, {"SOA", {soa2}}, {"MX", {"10 mx.b.test."}}},
       1,
       ""},
      {"a new MX value",
       {{"A", {"192.0.2.1"}}, {"SOA", {soa2}}, {"MX", {"10 mx.b.test.", "20 mx2.b.test."}}},
       2,
       "b.test DNS changed: MX 10 mx.b.test., 20 mx2.b.test. (was 10 mx.b.test.)"},
      {"a type the answer lacks is carried over, not a change",
       {{"A", {"192.0.2.1"}}, {"SOA", {soa2}}},
       2,
       "b.test DNS changed: MX 10 mx.b.test., 20 mx2.b.test. (was 10 mx.b.test.)"},
      {"an address change is written but not told",
       {{"A", {"192.0.2.2"}}, {"SOA", {soa2}}},
       3,
       "b.test DNS changed: MX 10 mx.b.test., 20 mx2.b.test. (was 10 mx.b.test.)"},
      {"another SOA field",
       {{"A", {"192.0.2.2"}}, {"SOA", {soa3}}},
       4,
       "b.test DNS changed: SOA " + soa3 + " (was " + soa2 + ")"},
  };
  for (const auto& s : steps) {
    // Each answer gets a time of its own, so that "newest" is well defined in the snapshots and
    // events read back below.
    advance(1min);
    core().snapshotDNS("b.test", authoritative(s.records), now());
    const auto got = snaps("b.test", "dns");
    EXPECT_EQ(got.size(), s.snapshots) << s.name;
    const auto evs = events("dns.changed");
    // This is the newest event so far, not one the step must have caused. A step that tells
    // nothing therefore repeats the text of an earlier step, as the address change still shows the
    // MX summary.
    EXPECT_EQ(evs.empty() ? "" : evs.front().Summary, s.event) << s.name;
  }
  const auto got = snaps("b.test", "dns");
  const json data = json::parse(got.front().Data);
  // The last three answers had no MX at all, yet the newest snapshot still holds the two values of
  // the third step: a type missing from an answer is carried forward, so a partial answer does not
  // look like deleted records.
  EXPECT_EQ(data["MX"], json({"10 mx.b.test.", "20 mx2.b.test."}));
  EXPECT_EQ(got.front().DiffFrom, got[1].ID);
  EXPECT_EQ(snaps("b.test", "dns.views").size(), 1u);  // the same views every time
  // Four snapshots but two events: the first answer and the address change are stored silently,
  // while the MX and SOA changes are told.
  EXPECT_EQ(events("dns.changed").size(), 2u);
}

TEST_F(Snapshots, ParentDataAndTheViewTaken) {
  // Both variants carry the same DS record and differ in the flag alone. As the d2.test case
  // expects "absent" in spite of the record, DS@parent follows the flag and not the list.
  auto delegated = [](bool ds) {
    checks::DNSOutcome out = authoritative({{"A", {"192.0.2.1"}}});
    out.Delegation = checks::Delegation{"b.test",
                                        "127.0.0.4",
                                        {"ns1.b.test", "ns2.b.test"},
                                        ds,
                                        {"b.test.\t3600\tIN\tDS\t1 13 2 AA"}};
    return out;
  };
  checks::DNSOutcome cut = authoritative({{"A", {"192.0.2.1"}}});
  // Without a delegation the name servers seen at the cut stand in for NS@parent. No DS@parent is
  // written then, because nothing says whether the parent has a DS.
  cut.Authoritative->CutNS = {"ns1.b.test"};
  checks::DNSOutcome bare = authoritative({{"A", {"192.0.2.1"}}});
  checks::DNSOutcome emptyDelegation = authoritative({{"A", {"192.0.2.1"}}});
  // A delegation that is present but empty is not the same as none: it writes DS@parent as absent
  // and an empty NS@parent, where the bare outcome writes neither.
  emptyDelegation.Delegation = checks::Delegation{};
  checks::DNSOutcome resolverOnly;
  resolverOnly.Authoritative = view({{"A", {"1"}}});
  resolverOnly.Authoritative->Error = "timeout";
  resolverOnly.Resolver = view({{"A", {"192.0.2.7"}}});
  // Copied once resolverOnly is complete, so that it starts with a failed authoritative view;
  // failing the resolver as well leaves no usable view.
  checks::DNSOutcome neither = resolverOnly;
  neither.Resolver->Error = "SERVFAIL";
  struct Case {
    std::string domain;
    checks::DNSOutcome out;
    std::string data;  // "" for no snapshot at all
  } cases[] = {
      {"d1.test", delegated(true),
       R"({"A":["192.0.2.1"],"DS@parent":["present"],"NS@parent":["ns1.b.test","ns2.b.test"]})"},
      {"d2.test", delegated(false),
       R"({"A":["192.0.2.1"],"DS@parent":["absent"],"NS@parent":["ns1.b.test","ns2.b.test"]})"},
      {"d3.test", cut, R"({"A":["192.0.2.1"],"NS@parent":["ns1.b.test"]})"},
      {"d4.test", bare, R"({"A":["192.0.2.1"]})"},
      {"d5.test", emptyDelegation, R"({"A":["192.0.2.1"],"DS@parent":["absent"],"NS@parent":[]})"},
      {"d6.test", resolverOnly, R"({"A":["192.0.2.7"]})"},
      {"d7.test", neither, ""},
  };
  for (const auto& c : cases) {
    core().snapshotDNS(c.domain, c.out, now());
    const auto got = snaps(c.domain, "dns");
    if (c.data.empty()) {
      EXPECT_TRUE(got.empty()) << c.domain;
      EXPECT_TRUE(snaps(c.domain, "dns.views").empty()) << c.domain;
      // With no usable view not even the domain row is created, so a failed lookup leaves no empty
      // domain behind.
      EXPECT_FALSE(store::DomainByName(*st, c.domain)) << c.domain;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.domain;
    // The stored text is compared byte by byte, so the order of the members counts as well as
    // their values.
    EXPECT_EQ(got[0].Data, c.data) << c.domain;
  }
  const auto views = snaps("d1.test", "dns.views");
  ASSERT_EQ(views.size(), 1u);
  // The DS record is stored without its owner, TTL, class and type.
  EXPECT_EQ(views[0].Data, R"({"ds":["1 13 2 AA"],"zone":"b.test","apex":"b.test"})");
}

TEST_F(Snapshots, NameServerNoteOnlyForAZoneOfItsOwn) {
  // Defines one managed set of two servers. A site is on it when the parent names both; further
  // names then decide between "ours" and "mixed".
  ASSERT_TRUE(cfg.SetOverrides(
      {{"dns.nameservers", R"([{"name":"ours","servers":["ns1.ours.net","ns2.ours.net"]}])"}}));
  const std::int64_t zone = site("b.test");
  const std::int64_t sub = site("sub.b.test");
  // Stores a state beforehand, so the later check can tell a state that was cleared from one that
  // was never set.
  ASSERT_TRUE(store::SetSiteNS(*st, "sub.b.test", "ours", "on ours"));
  checks::DNSOutcome apex = authoritative({{"NS", {"ns1.ours.net.", "ns2.ours.net."}}});
  // The cut in capitals must still match the site b.test. The parent names both servers of the set
  // plus ns3.other.net, and the zone's own NS records lack that third name, hence "mixed" and the
  // words "not in the zone".
  apex.Authoritative->Cut = "B.TEST";
  apex.Authoritative->CutNS = {"ns1.ours.net", "ns2.ours.net", "ns3.other.net"};
  core().snapshotDNS("b.test", apex, now());
  EXPECT_EQ(siteRec(zone).NSManaged, "mixed");
  EXPECT_EQ(siteRec(zone).NSDetail, "on ours, plus ns3.other.net (not in the zone)");

  // A name below the zone cut is no zone of its own: its state is cleared, not computed.
  core().snapshotDNS("sub.b.test", authoritative({{"A", {"192.0.2.1"}}}), now());
  EXPECT_EQ(siteRec(sub).NSManaged, "");
  EXPECT_EQ(siteRec(sub).NSDetail, "");
  // The delegation's zone counts as well as the view's cut.
  checks::DNSOutcome delegated = authoritative({{"A", {"192.0.2.1"}}});
  // With the cut blanked, only the delegation can show that sub.b.test is a zone. Its two servers
  // fill the set with nothing extra, so the state becomes "ours".
  delegated.Authoritative->Cut = "";
  delegated.Delegation = checks::Delegation{"sub.b.test", "", {"ns1.ours.net", "ns2.ours.net"}};
  core().snapshotDNS("sub.b.test", delegated, now());
  EXPECT_EQ(siteRec(sub).NSManaged, "ours");
}

TEST_F(Snapshots, ViewsOfDisagreement) {
  checks::DNSOutcome out = authoritative({{"A", {"192.0.2.1"}}, {"MX", {"10 mx.b.test."}}});
  out.Resolver = view({{"A", {"192.0.2.9"}}});
  // Diff names the types on which the resolver's view is written down. The resolver has no MX, and
  // the type is still listed with an empty list, since having no answer is the disagreement.
  out.Diff = {"A", "MX"};
  // For the single servers just the types in NSDiff are compared. ns1 agrees apart from letter
  // case and is left out; ns2 differs; ns3 answered without an MX and is kept with an empty list.
  out.NSDiff = {"MX"};
  out.PerNS["NS1.B.TEST."] = view({{"MX", {"10 MX.B.TEST."}}});  // same, ignoring case
  out.PerNS["ns2.b.test"] = view({{"MX", {"20 other.b.test."}}});
  out.PerNS["ns3.b.test"] = view({});
  out.PerNS["ns4.b.test"] = view({{"MX", {"30 x."}}});
  // This server's MX differs too, but a view that ended in an error is no evidence of disagreement
  // and does not appear in the stored text.
  out.PerNS["ns4.b.test"].Error = "timeout";
  out.Chain = {"c.b.test"};
  // The zone is stored in lower case and without the final dot. The blank apex is left out of the
  // text.
  out.Authoritative->Cut = "B.Test.";
  out.Authoritative->ZoneApex = "";
  core().snapshotDNS("b.test", out, now());
  auto got = snaps("b.test", "dns.views");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].Data,
      R"({"resolver":{"A":["192.0.2.9"],"MX":[]},"ns":{"ns2.b.test":{"MX":["20 other.b.test."]},"ns3.b.test":{"MX":[]}},"chain":["c.b.test"],"zone":"b.test"})");

  // An empty apex and zone take the newest one's; a time not after the newest writes nothing.
  const std::int64_t domain = got[0].Domain;
  // This detail has a chain but no zone or apex, so the zone b.test in the stored text below can
  // only come from the snapshot before it.
  dnsDetail d;
  d.Chain = {"other"};
  EXPECT_FALSE(core().writeViews(domain, d, now()));
  EXPECT_FALSE(core().writeViews(domain, d, now() - 1min));
  EXPECT_TRUE(core().writeViews(domain, d, now() + 1s));
  got = snaps("b.test", "dns.views");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data, R"({"chain":["other"],"zone":"b.test"})");
  EXPECT_EQ(got[0].DiffFrom, got[1].ID);
  // The time is late enough here, so it is the equality that stops the write. It is judged with
  // the inherited zone in place: the detail as first filled in has none, while the stored one
  // does.
  EXPECT_FALSE(core().writeViews(domain, d, now() + 1min));  // equal data
}

// Wraps the record the way a check result carries it, under "rdap" in Extra. The text must be
// valid JSON, as json::parse throws otherwise.
checks::Result rdapResult(const std::string& data) {
  checks::Result r;
  r.Extra = json{{"rdap", json::parse(data)}}.dump();
  return r;
}

TEST_F(Snapshots, Registration) {
  site("b.test", "", "principal", {"infra"});
  const std::string e1 = "2027-01-02T00:00:00Z";
  json info = json::parse(rdapData(e1, "", "Reg", {}, {}, false));
  // The stored record has days_left set to 0, whatever the check reported. Without that, the step
  // from 40 to 39 would count as a change and write a snapshot with every day that passes.
  info["days_left"] = 40;
  core().snapshotRDAP("B.test", rdapResult(info.dump()), now());
  info["days_left"] = 39;  // the countdown alone
  advance(1min);
  core().snapshotRDAP("B.test", rdapResult(info.dump()), now());
  auto got = snaps("b.test", "rdap");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].Data,
      R"({"domain":"b.test","expires":"2027-01-02T00:00:00Z","days_left":0,"registrar":"Reg","dnssec":false})");
  EXPECT_TRUE(events("domain.changed").empty());

  info["registrar"] = "Other";
  advance(1min);
  core().snapshotRDAP("B.test", rdapResult(info.dump()), now());
  ASSERT_EQ(snaps("b.test", "rdap").size(), 2u);
  auto evs = events("domain.changed");
  ASSERT_EQ(evs.size(), 1u);
  // The event keeps the spelling the caller gave, B.test, while the row and its snapshots are
  // found under b.test.
  EXPECT_EQ(evs[0].Summary, "B.test registration: registrar Other (was Reg)");
  EXPECT_EQ(evs[0].Severity, "warning");  // an infrastructure domain

  // Extras without a registration record are passed over.
  for (const std::string extra : {"", "{}", R"({"rdap":"x"})", R"({"rdap":{"dnssec":"yes"}})"}) {
    // The four extras are no text, no rdap member, a member that is not an object, and an object
    // whose dnssec has the wrong type. The missing domain row afterwards shows that nothing is
    // created before a record has decoded.
    checks::Result r;
    r.Extra = extra;
    core().snapshotRDAP("e.test", r, now());
  }
  EXPECT_FALSE(store::DomainByName(*st, "e.test"));
}

// Makes an RSA 2048 certificate with a fixed start. The end is derived from it, 90 days being 2160
// hours, so the validity in whole days is exact. The serial can vary alone, which models a renewal
// of the same kind.
checks::CertInfo cert(const Strings& names, int days, const std::string& serial = "1") {
  checks::CertInfo c;
  c.Subject = "b.test";
  c.Issuer = "CA";
  c.KeyType = "RSA";
  c.KeyBits = 2048;
  c.Serial = serial;
  c.Names = names;
  c.NotBefore = base::from_unix(1'700'000'000);
  c.NotAfter = c.NotBefore + std::chrono::hours(24 * days);
  return c;
}

TEST_F(Snapshots, CertificateCacheAndItsSnapshots) {
  const auto m = monitor("tls", {{"host", "b.test"}});
  EngineImpl& e = core();
  ASSERT_TRUE(e.load());
  // The plan entry is kept in p for the whole test. seeCert stores the certificate's names and
  // wildcard flag on it, and the checks through entry() read them back.
  auto p = e.live(m.Target);
  ASSERT_TRUE(p);
  // The host is written with a capital and a final dot, yet its snapshot must be found under
  // b.test.
  e.seeCert(p, "B.test.", cert({"b.test", "*.b.test"}, 90), now());
  EXPECT_EQ(snaps("b.test", "cert").size(), 1u);
  EXPECT_TRUE(e.entry(m.Target)->certWildcard);
  EXPECT_EQ(e.entry(m.Target)->certNames, (Strings{"b.test", "*.b.test"}));

  // A renewal of the same kind: no snapshot, no event.
  e.seeCert(p, "b.test", cert({"b.test", "*.b.test"}, 90, "2"), now());
  // After a restart the cache is empty; the stored snapshot still decides.
  p->certType.clear();
  e.seeCert(p, "b.test", cert({"b.test", "*.b.test"}, 90, "3"), now());
  EXPECT_EQ(snaps("b.test", "cert").size(), 1u);
  EXPECT_TRUE(events("cert.type").empty());

  advance(1min);
  // Two things change at once, the validity from 90 to 30 days and the loss of the wildcard name.
  // Both appear in one event, and the wildcard flag on the entry goes back to false.
  e.seeCert(p, "b.test", cert({"b.test"}, 30), now());
  EXPECT_EQ(snaps("b.test", "cert").size(), 2u);
  auto evs = events("cert.type");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary, "b.test certificate: issued for 30 days (was 90); now covers b.test");
  EXPECT_EQ(evs[0].Severity, "info");
  EXPECT_FALSE(e.entry(m.Target)->certWildcard);

  // Without names, or for a host of only a dot, nothing happens.
  e.seeCert(p, "c.test", cert({}, 30), now());
  e.seeCert(p, ".", cert({"c.test"}, 30), now());
  EXPECT_FALSE(store::DomainByName(*st, "c.test"));
  // A host of only a dot has no domain to write a snapshot for, but the names on the entry are
  // still replaced, here b.test by c.test.
  EXPECT_EQ(e.entry(m.Target)->certNames, (Strings{"c.test"}));
}

TEST_F(Snapshots, CertificatesOfTLSAndHTTPRuns) {
  support::TempDir files;
  peers::TestCA ca(files);
  peers::CertSpec spec;
  spec.dns = {"b.test", "*.b.test"};
  spec.ips = {"127.0.0.2"};
  const auto issued = ca.issue("b", spec);
  // The HTTP check verifies the chain and reads the trust store from here.
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  peers::Nginx nginx("127.0.0.2");
  const std::string port = std::to_string(nginx.new_port());
  nginx.start("ssl_certificate " + issued.cert + ";\nssl_certificate_key " + issued.key +
              ";\nserver {\n listen 127.0.0.2:" + port +
              " ssl;\n location / { return 200 'ok'; }\n}\n");
  // Declaring the loopback address on a host is what lets the operators' checks reach it; this has
  // to be in place before the checks run.
  host("web1", {"127.0.0.2"});
  const auto tls = monitor("tls", {{"host", "127.0.0.2"}, {"port", std::stoi(port)}});
  const auto page = monitor("http", {{"url", "https://127.0.0.2:" + port + "/"}});
  EngineImpl& e = core();
  ASSERT_TRUE(e.load());
  for (const auto& m : {tls, page}) {
    e.execute(base::Context::background(), e.live(m.Target), scheduler::Run{}, now());
    const auto p = e.entry(m.Target);
    EXPECT_EQ(p->certNames, (Strings{"b.test", "*.b.test"})) << p->TargetRow.Kind;
    EXPECT_TRUE(p->certWildcard) << p->TargetRow.Kind;
  }
  ::unsetenv("SSL_CERT_FILE");
  // The second run saw the same kind of certificate: the stored snapshot decided.
  EXPECT_EQ(snaps("127.0.0.2", "cert").size(), 1u);
  EXPECT_TRUE(events("cert.type").empty());
}

// ---- managed name servers and the mail route ----

TEST(ManagedNS, Classes) {
  const std::vector<config::NSSet> sets = {
      {"ns-a", {"ns1.ours.net", "ns2.ours.net"}},
      {"ns-b", {"nsb1.ours.net", "nsb2.ours.net", "nsb3.ours.net"}},
  };
  const Strings ours = {"ns1.ours.net", "ns2.ours.net"};
  // The parent's names are matched against the sets, and the zone's names settle how an extra one
  // is judged. The set with the largest overlap wins and a tie keeps the earlier: ns1, nsb1 and
  // nsb2 overlap ns-a once and ns-b twice, so ns-b is reported, without nsb3. While a set is
  // incomplete the detail names its missing servers and not the outside ones.
  struct Case {
    std::string name, policy;
    Strings parent, zone;
    std::string state, detail;  // state "" for nothing to say
  } cases[] = {
      {"a set and a name the zone lists",
       "zone",
       {"ns1.ours.net", "ns2.ours.net", "x.net"},
       {"x.net."},
       "ours",
       "on ns-a (+ x.net)"},
      {"the same under strict",
       "strict",
       {"ns1.ours.net", "ns2.ours.net", "x.net"},
       {"x.net"},
       "mixed",
       "on ns-a, plus x.net"},
      {"a name missing from the zone",
       "",
       {"ns1.ours.net", "ns2.ours.net", "x.net"},
       ours,
       "mixed",
       "on ns-a, plus x.net (not in the zone)"},
      {"one of two and an outside name",
       "zone",
       {"ns1.ours.net", "out.net"},
       {},
       "mixed",
       "ns-a without ns2.ours.net"},
      {"an equal overlap later does not replace",
       "zone",
       {"ns1.ours.net", "nsb1.ours.net"},
       {},
       "mixed",
       "ns-a without ns2.ours.net"},
      {"a larger overlap later does",
       "zone",
       {"ns1.ours.net", "nsb1.ours.net", "nsb2.ours.net"},
       {},
       "mixed",
       "ns-b without nsb3.ours.net"},
      {"written differently",
       "zone",
       {" NS1.Ours.NET. ", "ns2.ours.net", ""},
       {},
       "ours",
       "on ns-a"},
      {"five outside names",
       "zone",
       {"e.net", "d.net", "c.net", "b.net", "a.net"},
       {},
       "other",
       "on a.net, b.net, c.net\u2026"},
      {"three outside names",
       "zone",
       {"c.net", "b.net", "a.net"},
       {},
       "other",
       "on a.net, b.net, c.net"},
      {"policy off", "off", ours, {}, "", ""},
      {"no parent name", "zone", {" ", "."}, {}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = managedNS(c.policy, sets, c.parent, c.zone);
    // No result is rendered as a lone bar, the same text that an empty state and detail give, so
    // one comparison covers both kinds of case.
    EXPECT_EQ(got ? got->first + "|" + got->second : "|", c.state + "|" + c.detail) << c.name;
  }
  EXPECT_FALSE(managedNS("zone", {}, ours, {}));
  // A set naming no server decides nothing.
  auto got = managedNS("zone", {{"empty", {}}, {"ns-a", ours}}, {"x.net"}, {});
  // An empty set is trivially contained in any list of names. It must not count as complete, or
  // each domain would appear to be on it.
  EXPECT_EQ(got->first + "|" + got->second, "other|on x.net");
}

TEST(MailRoute, Table) {
  const Strings home = {"127.0.0.2", "fd00::2"};
  struct Case {
    std::string name;
    Strings mx;
    std::map<std::string, Strings> addrs;
    std::string route, detail;
  } cases[] = {
      {"the host's own name, capitals and dot",
       {"10 WEB1.Example.", "20 other.test."},
       {},
       "local",
       "MX web1.example"},
      {"by address, the case of the address aside",
       {"10 mail.a.test."},
       {{"mail.a.test", {"FD00::2"}}},
       "local",
       "MX mail.a.test"},
      {"a null MX", {"0 ."}, {}, "elsewhere", "null MX \u2014 the domain refuses mail"},
      {"addresses unknown", {"10 mx.far.test."}, {{"mx.far.test", {}}}, "", ""},
      {"known addresses none of them ours",
       {"10 mx1.far.test.", "", "20 mx2.far.test."},
       {{"mx1.far.test", {"192.0.2.9"}}},
       "elsewhere",
       "MX mx1.far.test, mx2.far.test"},
      {"no MX at all", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    // The host's name is passed with a final dot, and it must match WEB1.Example. from the MX
    // record and be printed as web1.example.
    auto [route, detail] = mailRoute(c.mx, c.addrs, "web1.example.", home);
    EXPECT_EQ(route + "|" + detail, c.route + "|" + c.detail) << c.name;
  }
}

TEST_F(Snapshots, MailRouteOfHostedSites) {
  host("web1", {"127.0.0.2"});
  const std::int64_t a = site("a.test", "web1");
  const std::int64_t alias = site("alias.test", "web1", "alias");
  const std::int64_t far = site("far.test");
  // The alias and the unhosted site both start with a stored route, so the end of the test can
  // show the difference between clearing a value and leaving it alone.
  ASSERT_TRUE(store::SetSiteMX(*st, "alias.test", "local", "MX x"));
  ASSERT_TRUE(store::SetSiteMX(*st, "far.test", "local", "MX x"));
  // The first name resolves to web1's address and the second does not. A name missing here, such
  // as unknown.a.test, has unknown addresses.
  const std::map<std::string, Strings> addrs = {{"mail.a.test", {"127.0.0.2"}},
                                                {"relay.a.test", {"127.0.0.9"}}};
  EngineImpl& e = core();
  auto step = [&](Strings mx) {
    // The clock moves on before each step so that the newest event is the step's own, as the
    // checks of summaries().front() need.
    advance(1min);
    e.noteMailRoute("A.test.", mx, addrs, now());
  };
  auto summaries = [&] {
    Strings out;
    for (const auto& ev : events("site.mail")) out.push_back(ev.Severity + ": " + ev.Summary);
    return out;
  };

  step({"10 mail.a.test."});
  EXPECT_EQ(siteRec(a).MXState, "local");
  EXPECT_EQ(siteRec(a).MXDetail, "MX mail.a.test");
  EXPECT_EQ(summaries(), Strings{"info: a.test mail: on this machine (MX mail.a.test)"});

  // Hosts whose addresses are unknown leave what was stored.
  step({"10 unknown.a.test."});
  EXPECT_EQ(siteRec(a).MXState, "local");

  // Set before the mail moves away: the route "elsewhere" becomes a warning and the problem
  // mail-route because the panel still serves the domain's mail.
  ASSERT_TRUE(store::SetSiteMailService(*st, a, "enabled"));
  step({"10 relay.a.test."});
  EXPECT_EQ(siteRec(a).MXState, "elsewhere");
  EXPECT_EQ(siteRec(a).Problems, Strings{"mail-route"});
  EXPECT_EQ(summaries().front(),
            "warning: a.test mail: MX relay.a.test \u2014 elsewhere, yet the panel serves it "
            "locally (was: on this machine (MX mail.a.test))");

  // Without any MX the route becomes undecided and the problem goes away. This is told as well,
  // with an empty new text and the whole previous text in the brackets.
  step({});
  EXPECT_EQ(siteRec(a).MXState, "");
  EXPECT_TRUE(siteRec(a).Problems.empty());
  EXPECT_EQ(summaries().front(),
            "info: a.test mail:  (was: MX relay.a.test \u2014 elsewhere, yet the panel serves "
            "it locally)");
  // Three events for four steps: the step with unknown addresses told nothing.
  EXPECT_EQ(summaries().size(), 3u);

  // An alias with a host is cleared; an unhosted site keeps what it had.
  e.noteMailRoute("alias.test", {"10 mail.a.test."}, addrs, now());
  e.noteMailRoute("far.test", {"10 mail.a.test."}, addrs, now());
  EXPECT_EQ(siteRec(alias).MXState, "");
  EXPECT_EQ(siteRec(far).MXState, "local");
  EXPECT_EQ(siteRec(far).MXDetail, "MX x");
  EXPECT_EQ(summaries().size(), 3u);
}

// ---- arrival ----

TEST_F(Snapshots, Arrival) {
  host("web1", {"127.0.0.2", "fd00::2"});
  ASSERT_TRUE(store::PutSite(
      *st, store::Global(),
      [] {
        store::Site s;
        s.Domain = "noplace.test";
        return s;
      }(),
      "", "manual", now()));
  auto resolverSays = [](checks::Records r) {
    checks::DNSOutcome out;
    out.Resolver = view(std::move(r));
    return out;
  };
  // The resolver failed, so the authoritative view decides, and its AAAA value is one of web1's
  // addresses: s5.test arrives.
  checks::DNSOutcome failedResolver = resolverSays({});
  failedResolver.Resolver->Error = "timeout";
  failedResolver.Authoritative = view({{"AAAA", {"fd00::2"}}});
  // The resolver answered without an error, so its foreign address counts, although the
  // authoritative view already shows web1's: s6.test does not arrive.
  checks::DNSOutcome resolverWithout = resolverSays({{"A", {"192.0.2.1"}}});
  resolverWithout.Authoritative = view({{"A", {"127.0.0.2"}}});
  // An arrival needs a site that has a host, has the status "external", and whose name now gives
  // an address of that host. The type may be in lower case (s7.test), but an address padded with
  // zeros is not recognised (s8.test), and an outcome without a view proves nothing (s9.test).
  struct Case {
    std::string domain;
    std::string status;  // the site's status
    bool hosted;
    checks::DNSOutcome out;
    bool arrives;
  } cases[] = {
      {"s1.test", "external", true, resolverSays({{"A", {"127.0.0.2"}}}), true},
      {"s2.test", "down", true, resolverSays({{"A", {"127.0.0.2"}}}), false},
      {"s3.test", "ok", true, resolverSays({{"A", {"127.0.0.2"}}}), false},
      {"s4.test", "external", false, resolverSays({{"A", {"127.0.0.2"}}}), false},
      {"s5.test", "external", true, failedResolver, true},
      {"s6.test", "external", true, resolverWithout, false},
      {"s7.test", "external", true, resolverSays({{"a", {"127.0.0.2"}}}), true},
      {"s8.test", "external", true, resolverSays({{"A", {"127.000.000.002"}}}), false},
      {"s9.test", "external", true, checks::DNSOutcome{}, false},
  };
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> made;  // site, HTTP check
  for (const auto& c : cases) {
    const std::int64_t id = site(c.domain, c.hosted ? "web1" : "");
    ASSERT_TRUE(store::SetSiteStatus(*st, id, c.status, "", now()));
    made[c.domain] = {id, siteMonitor("http", {{"url", "http://" + c.domain + "/"}}, id).Target};
  }
  EngineImpl& e = core();
  // Loaded once every monitor exists, so that the plan holds each site's HTTP check and can move
  // it forward.
  ASSERT_TRUE(e.load());
  for (const auto& c : cases) {
    auto [id, target] = made[c.domain];
    // A plan entry made by hand: the site tells nameArrived whose name it is, and no DNS check has
    // to run.
    planned p;
    p.site = id;
    p.TargetRow.Kind = "dns";
    e.nameArrived(p, c.out, now());
    bool asked = false;
    for (const auto& u : e.Upcoming(10s, 0)) {
      // The reason is compared as well as the target, since the page may also be due soon for
      // another cause. The look-ahead of 10 s easily covers the expected 2 s.
      if (u.Target == target && u.Reason == "the name now points here") {
        asked = true;
        EXPECT_EQ(u.At, now() + 2s);
      }
    }
    auto windows = store::Windows(*st, store::Global(), true, now());
    ASSERT_TRUE(windows);
    int held = 0;
    for (const auto& w : *windows) {
      if (w.ScopeKind != "site" || w.ScopeRef != id) continue;
      ++held;
      // The window starts a second in the past, so it already holds at the moment of the arrival,
      // and it ends an hour later.
      EXPECT_EQ(w.From, now() - 1s);
      EXPECT_EQ(w.To, now() + 1h);
    }
    EXPECT_EQ(asked, c.arrives) << c.domain;
    EXPECT_EQ(held, c.arrives ? 1 : 0) << c.domain;
  }
  // Arriving again while the window holds asks the page again but declares nothing more.
  auto asks = [&] {
    // Counts the log lines, as the page can be asked again without any new window or event to show
    // it. The comparison is with the count before the second arrival, because the loop above
    // logged some too.
    const auto all = lines();
    return std::count_if(all.begin(), all.end(), [](const std::string& l) {
      return l.find("a name arrived: its page is asked now") != std::string::npos;
    });
  };
  const auto before = asks();
  planned p;
  p.site = made["s1.test"].first;
  // (The arrival refreshed the site into maintenance; say it is still served elsewhere.)
  ASSERT_TRUE(store::SetSiteStatus(*st, p.site, "external", "", now()));
  advance(1min);
  e.nameArrived(p, cases[0].out, now());
  EXPECT_EQ(asks(), before + 1);
  // The three are s1.test, s5.test and s7.test. A minute later the window of s1.test still has
  // most of its hour left, so the second arrival adds neither a window nor an event.
  EXPECT_EQ(store::Windows(*st, store::Global(), true, now())->size(), 3u);
  EXPECT_EQ(events("window.opened").size(), 3u);
}

// ---- the views ----

TEST_F(Snapshots, CoreAndHostServices) {
  const std::int64_t h = host("web1", {"127.0.0.2"});
  const auto ping = monitor("ping", {{"host", "127.0.0.2"}}, 60, "web1 ping", json::object(), h);
  const auto load = monitor("load", json::object(), 60, "web1 load", json::object(), h, h);
  const auto never = monitor("uptime", json::object(), 60, "", json::object(), 0, h);
  const auto page = monitor("http", {{"url", "http://a.test/"}});
  EngineImpl& e = core();
  ASSERT_TRUE(e.load());
  // The incident is opened and acknowledged in the store after the plan was loaded, and just its
  // id is put on the entry below. The Acked flag of the service view therefore has to come from
  // the store.
  auto inc = store::OpenIncident(*st, load.Target, now(), "", "high load", "high load", "");
  ASSERT_TRUE(inc);
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), inc->ID, "ann", "", now()));
  // Nothing runs beside the test: the entries are set directly.
  e.live(ping.Target)->LastStatus = "ok";
  e.live(load.Target)->LastStatus = "down";
  e.live(load.Target)->LastError = "load 9";
  e.live(load.Target)->Incident = inc->ID;
  // The uptime monitor is left out on purpose. It has no status, like the page, so counting it
  // would make two unchecked services and not one.
  for (auto t : {ping.Target, load.Target, page.Target}) e.live(t)->core = true;
  // ping counts as ok, load as wrong, and page as unchecked because it is marked as core but has
  // no status yet.
  const CoreTally t = e.CoreServices();
  EXPECT_EQ(t.Ok, 1);
  EXPECT_EQ(t.Wrong, 1);
  EXPECT_EQ(t.Unchecked, 1);

  auto services = e.HostServices();
  ASSERT_EQ(services.size(), 1u);
  std::map<std::int64_t, HostService> byTarget;
  for (const auto& s : services[h]) byTarget[s.Target] = s;
  // Three of the four monitors belong to the host; the page has none and appears nowhere in the
  // result, though it does count as a core service.
  ASSERT_EQ(byTarget.size(), 3u);
  EXPECT_EQ(byTarget[ping.Target].Name, "web1 ping");
  EXPECT_EQ(byTarget[ping.Target].Monitor, ping.ID);
  EXPECT_EQ(byTarget[load.Target].Status, "down");
  EXPECT_EQ(byTarget[load.Target].Error, "load 9");
  EXPECT_EQ(byTarget[load.Target].Incident, inc->ID);
  EXPECT_TRUE(byTarget[load.Target].Acked);
  EXPECT_EQ(byTarget[never.Target].Status, "unknown");
  EXPECT_EQ(byTarget[never.Target].Incident, 0);
  // A monitor without a name is passed on with an empty one; the view does not make one up.
  EXPECT_EQ(byTarget[never.Target].Name, "");
}

// ---- DNS runs through the engine against the test tree's root ----

TEST_F(Snapshots, DNSRunsAgainstTheTestRoot) {
  peers::FakeRoot root;
  const std::string home = "a.test. IN A 127.0.0.2\n";
  const std::string mail = home + "a.test. IN MX 10 mail.a.test.\nmail.a.test. IN A 127.0.0.2\n";
  root.serve_a(1, mail);
  host("web1", {"127.0.0.2"});
  host("dns", {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
  // Set before the plan is loaded and the check runs, so that the lookups go to the test's own
  // resolver.
  cfg.resolvers = {root.resolver()};
  const std::int64_t a = site("a.test", "web1");
  const auto m = siteMonitor("dns", {{"name", "a.test"}}, a);
  EngineImpl& e = core();
  ASSERT_TRUE(e.load());
  // Returns the status and the error with a space between them, so a clean run reads "ok " with
  // the space at the end.
  auto run = [&] {
    advance(1min);
    e.execute(base::Context::background(), e.live(m.Target), scheduler::Run{}, now());
    const auto p = e.entry(m.Target);
    return p->LastStatus + " " + p->LastError;
  };

  // The first run: a "dns" and a "dns.views" snapshot, no change event, the mail at home.
  EXPECT_EQ(run(), "ok ");
  EXPECT_EQ(snaps("a.test", "dns").size(), 1u);
  EXPECT_EQ(snaps("a.test", "dns.views").size(), 1u);
  EXPECT_TRUE(events("dns.changed").empty());
  EXPECT_EQ(siteRec(a).MXState, "local");
  EXPECT_EQ(siteRec(a).MXDetail, "MX mail.a.test");

  // A new serial alone writes nothing.
  root.serve_a(2, mail);
  run();
  EXPECT_EQ(snaps("a.test", "dns").size(), 1u);
  EXPECT_EQ(snaps("a.test", "dns.views").size(), 1u);
  EXPECT_TRUE(events("dns.changed").empty());

  // A new MX record is a change.
  root.serve_a(3, mail + "a.test. IN MX 20 backup.a.test.\nbackup.a.test. IN A 192.0.2.30\n");
  run();
  EXPECT_EQ(snaps("a.test", "dns").size(), 2u);
  auto changed = events("dns.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Summary,
            "a.test DNS changed: MX 10 mail.a.test., 20 backup.a.test. (was 10 mail.a.test.)");

  // The mail moves elsewhere while the panel still keeps it.
  ASSERT_TRUE(store::SetSiteMailService(*st, a, "enabled"));
  // The zone is served anew as a whole, so the backup MX of the previous step is gone.
  // relay.a.test points at an address web1 does not have, and the www and alias names are there
  // for the two checks at the end.
  root.serve_a(4, home + "a.test. IN MX 10 relay.a.test.\nrelay.a.test. IN A 127.0.0.9\n" +
                      "www.a.test. IN A 127.0.0.2\nalias.a.test. IN A 127.0.0.2\n");
  run();
  EXPECT_EQ(siteRec(a).MXState, "elsewhere");
  EXPECT_EQ(siteRec(a).MXDetail, "MX relay.a.test");
  const auto problems = siteRec(a).Problems;
  // Searched for, not compared as a whole list, since real runs may give the site other problems
  // too.
  EXPECT_NE(std::find(problems.begin(), problems.end(), "mail-route"), problems.end());
  std::vector<store::Event> warned;
  for (const auto& ev : events("site.mail")) {
    // The first run already told of the mail being on this machine as an event of the same kind,
    // so the warnings are picked out before they are counted.
    if (ev.Severity == "warning") warned.push_back(ev);
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Summary,
            "a.test mail: MX relay.a.test \u2014 elsewhere, yet the panel serves it locally (was: "
            "on this machine (MX mail.a.test))");

  // A check with a resolver of its own, or without the walk, speaks for no domain.
  for (const json& params : {json{{"name", "www.a.test"}, {"resolver", root.resolver()}},
                             json{{"name", "alias.a.test"}, {"no_authoritative", true}}}) {
    const auto other = monitor("dns", params);
    // The monitor was made after the last load; the reload gives it the plan entry that live()
    // returns.
    ASSERT_TRUE(e.load());
    e.execute(base::Context::background(), e.live(other.Target), scheduler::Run{}, now());
    // Shows that the check itself ran and succeeded. Without this, the missing domain row below
    // could just as well come from a failed lookup.
    EXPECT_EQ(e.entry(other.Target)->LastStatus, "ok")
        << params.dump() << " " << e.entry(other.Target)->LastError;
    EXPECT_FALSE(store::DomainByName(*st, params["name"].get<std::string>())) << params.dump();
  }
}

}  // namespace
}  // namespace kestrane::engine
