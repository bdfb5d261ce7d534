// Host packs: the built-in "plesk" pack as shipped, its application to hosts (IPv4 only, with
// and without database variables, again, after losing IPv6, another pack after it), the
// placeholders, the zone a host serves, pack files that do not decode, and applications of
// one host's packs and presets at the same time.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "checks/dns.hpp"
#include "checks/mysql.hpp"
#include "checks/tcp.hpp"
#include "fixture.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/embedded/embedded.hpp"
#include "secrets/key.hpp"
#include "store/history/events.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

// Checks how host packs are loaded, filled in and applied, from the shipped "plesk" pack to small
// packs built in the tests. A test declares a host, builds an engine with make() or, where a
// password must be sealed, makeKeyed(), applies a pack through apply(), and reads the outcome from
// the returned lists, the stored monitors in packOf() and the "host.pack" events. An application
// creates what is missing, archives what no longer fits the host or the pack, and asks for a
// rebuild even when nothing was created.
class Packs : public EngineTest {
 protected:
  // The engine with a sealing key.
  EngineImpl& makeKeyed() {
    // The key is made of 32 bytes. The fixture keeps it beside the engine so that a test can open
    // what the engine sealed.
    auto k = secrets::New(std::string(32, 'k'));
    EXPECT_TRUE(k);
    key = std::make_shared<const secrets::Key>(*k);
    // Built by hand because the engine from make() has no secret key and refuses to seal a
    // password.
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
    // The engine reads the fixture's clock, so its times agree with the now() the tests pass in.
    eng->Now = [this] { return now(); };
    return core();
  }
  // The live pack monitors of a host, by source, each with its target.
  std::map<std::string, std::pair<store::Monitor, store::Target>> packOf(std::int64_t host) {
    std::map<std::string, std::pair<store::Monitor, store::Target>> out;
    store::MonitorFilter f;
    f.Host = host;
    auto monitors = store::Monitors(*st, store::Global(), f);
    EXPECT_TRUE(monitors);
    for (const auto& m : *monitors) {
      // The host may also carry preset monitors such as its ping, which must not enter the counts.
      if (!m.Source.starts_with("preset:pack:")) continue;
      // Checked before the insertion below, since the map would silently merge two monitors of one
      // source.
      EXPECT_FALSE(out.contains(m.Source)) << "two monitors of " << m.Source;
      auto t = store::TargetByID(*st, store::Global(), m.Target);
      EXPECT_TRUE(t);
      // The prefix "preset:pack:" is 12 characters long, so "preset:pack:web" is stored under its
      // role, "web".
      out[m.Source.substr(12)] = {m, *t};
    }
    return out;
  }
  base::Result<PackApplied> apply(const std::string& host, const std::string& pack,
                                  const Vars& vars = {}) {
    return eng->ApplyHostPack(store::Global(), host, pack, vars, now());
  }
  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    auto list = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<store::Event>{};
  }
  std::shared_ptr<const secrets::Key> key;
};

// The pack as shipped: twelve checks, in this order, with these names, paces, groups and
// parameters.
TEST_F(Packs, PleskShipsItsTwelveChecks) {
  const auto& loaded = BuiltinPacks();
  ASSERT_TRUE(loaded) << loaded.error().message();
  const Pack* p = PackByName("plesk");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Description, "A Plesk host: web, panel, mail on every port, DNS resolver, database");
  // Pack names are matched with their case.
  EXPECT_EQ(PackByName("Plesk"), nullptr);
  // One expected check. The advisory flag stands for a Core explicitly set to false; without it
  // Core must have no value at all, not true.
  struct Want {
    const char *role, *kind, *name, *interval, *group;
    bool advisory;
    Vars params;
  };
  // An empty interval leaves the pace to the check's kind, while "port" puts the mail checks on
  // the port pace although their kind is "tls". The two resolver checks share a name and differ by
  // role and family.
  const Want want[] = {
      {"web",
       "http",
       "{host} web",
       "",
       "",
       false,
       {{"url", "https://{host}/"}, {"status", "200-399"}}},
      {"panel",
       "http",
       "{host} panel",
       "",
       "",
       false,
       {{"url", "https://{host}:8443/"}, {"status", "200-399"}}},
      {"resolver",
       "dns",
       "{host} resolver",
       "",
       "",
       false,
       {{"name", "{served}"},
        {"resolver", "{host}"},
        {"no_authoritative", "true"},
        {"family", "4"}}},
      {"resolver6",
       "dns",
       "{host} resolver",
       "",
       "",
       false,
       {{"name", "{served}"},
        {"resolver", "{host}"},
        {"no_authoritative", "true"},
        {"family", "6"}}},
      {"smtp",
       "tls",
       "{host} SMTP 25",
       "port",
       "SMTP",
       false,
       {{"host", "{host}"}, {"port", "25"}, {"starttls", "smtp"}}},
      {"smtps",
       "tls",
       "{host} SMTP 465",
       "port",
       "SMTP",
       false,
       {{"host", "{host}"}, {"port", "465"}}},
      {"submission",
       "tls",
       "{host} SMTP 587",
       "port",
       "SMTP",
       false,
       {{"host", "{host}"}, {"port", "587"}, {"starttls", "smtp"}}},
      {"imap",
       "tls",
       "{host} IMAP 143",
       "port",
       "IMAP",
       false,
       {{"host", "{host}"}, {"port", "143"}, {"starttls", "imap"}}},
      {"imaps",
       "tls",
       "{host} IMAP 993",
       "port",
       "IMAP",
       false,
       {{"host", "{host}"}, {"port", "993"}}},
      {"pop3",
       "tls",
       "{host} POP3 110",
       "port",
       "POP3",
       true,
       {{"host", "{host}"}, {"port", "110"}, {"starttls", "pop3"}}},
      {"pop3s",
       "tls",
       "{host} POP3 995",
       "port",
       "POP3",
       true,
       {{"host", "{host}"}, {"port", "995"}}},
      {"db",
       "mysql",
       "{host} MySQL",
       "",
       "",
       false,
       {{"host", "{host}"},
        {"port", "3306"},
        {"user", "{db_user}"},
        {"password", "{db_password}"},
        {"database", "{db_database}"},
        {"query", "{db_query}"}}},
  };
  // Fatal, because the loop indexes the expected table by the pack's own length.
  ASSERT_EQ(p->Checks.size(), std::size(want));
  for (std::size_t i = 0; i < p->Checks.size(); ++i) {
    const PackCheck& c = p->Checks[i];
    // Adds the role to any failure in this round, since the comparisons below do not name it.
    SCOPED_TRACE(want[i].role);
    EXPECT_EQ(c.Role, want[i].role);
    EXPECT_EQ(c.Kind, want[i].kind);
    EXPECT_EQ(c.Name, want[i].name);
    EXPECT_EQ(c.Interval, want[i].interval);
    EXPECT_EQ(c.Group, want[i].group);
    EXPECT_EQ(c.Core, want[i].advisory ? std::optional<bool>(false) : std::optional<bool>());
    EXPECT_EQ(c.Params, want[i].params);
    // Only the database check requires variables, and only the user and password. Its database and
    // query placeholders may go unfilled.
    const std::vector<std::string> none, db = {"db_user", "db_password"};
    EXPECT_EQ(c.Requires, c.Role == "db" ? db : none);
  }
}

TEST_F(Packs, PleskOnAnIPv4HostWithoutVariables) {
  const auto h = host("web1.example.com", {"192.0.2.10"});
  EngineImpl& e = make();
  (void)e.takeReload();
  auto applied = apply("web1.example.com", "plesk");
  ASSERT_TRUE(applied) << applied.error().message();
  // Twelve checks less the IPv6 resolver and the database check.
  EXPECT_EQ(applied->Created.size(), 10u);
  // Skipped roles come in pack order. A missing address is explained in brackets, a missing
  // variable is not.
  EXPECT_EQ(applied->Skipped, (std::vector<std::string>{"resolver6 (no IPv6 address)", "db"}));
  EXPECT_TRUE(e.takeReload());

  auto pack = packOf(h);
  ASSERT_EQ(pack.size(), 10u);
  // Dividing a duration by 1s gives a plain count of seconds, the unit in which monitors store
  // their interval.
  const int portPace = static_cast<int>(cfg.Interval("port") / 1s);
  const int httpPace = static_cast<int>(cfg.Interval("http") / 1s);
  const auto& [web, webTarget] = pack["web"];
  EXPECT_EQ(web.Name, "web1.example.com web");
  // The pack gives no interval for this check, so it takes the pace of its kind, "http".
  EXPECT_EQ(web.Interval, httpPace);
  EXPECT_EQ(web.Timeout, 20);
  EXPECT_EQ(json::parse(web.Thresholds), json::object());
  EXPECT_EQ(web.Site, 0);
  EXPECT_EQ(webTarget.OwnerHost, h);
  EXPECT_EQ(json::parse(webTarget.Params),
            json({{"url", "https://web1.example.com/"}, {"status", "200-399"}}));
  const auto& [pop3, pop3Target] = pack["pop3"];
  EXPECT_EQ(pop3.Name, "web1.example.com POP3 110");
  EXPECT_EQ(pop3.Interval, portPace);
  // Core is written only when the pack sets it: POP3 stores false, while SMTP below has a group
  // and no core entry.
  EXPECT_EQ(json::parse(pop3.Thresholds), json({{"core", false}, {"group", "POP3"}}));
  EXPECT_EQ(json::parse(pack["smtp"].first.Thresholds), json({{"group", "SMTP"}}));
  checks::DNSParams resolver;
  resolver.Name = "example.com";  // no site is placed on the host: its name's zone
  resolver.Resolver = "web1.example.com";
  resolver.NoAuthoritative = true;
  resolver.Family = 4;
  EXPECT_EQ(pack["resolver"].second.Key, resolver.Key());

  auto stored = store::HostByID(*st, store::Global(), h);
  ASSERT_TRUE(stored);
  // The host remembers the pack's name as its template.
  EXPECT_EQ(stored->Template, "plesk");
  auto ev = events("host.pack");
  // The event belongs to an application that created something, which is why the repeat below
  // leaves the count at one.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Summary, "web1.example.com got the plesk pack (10 checks)");
  EXPECT_EQ(ev[0].SubjectID, h);

  // Again: nothing new, no event, and still a rebuild request.
  applied = apply("web1.example.com", "plesk");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->Created.empty());
  EXPECT_EQ(events("host.pack").size(), 1u);
  EXPECT_TRUE(e.takeReload());

  auto unknown = apply("web1.example.com", "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no pack named \"nosuch\"");
  // An unknown pack is an invalid request, whereas an unknown host is reported as not found.
  EXPECT_TRUE(unknown.error().is(base::ErrKind::invalid));
  EXPECT_TRUE(apply("nohost", "plesk").error().is(base::ErrKind::not_found));
}

// The database password is only ever stored sealed, and sealed anew keeps its target.
TEST_F(Packs, DatabaseCheckKeepsItsPasswordSealed) {
  const auto h = host("web1.example.com", {"192.0.2.10"});
  EngineImpl& e = makeKeyed();
  const Vars vars = {{"db_user", "monitor"}, {"db_password", "s3cret<&>"}};
  auto applied = apply("web1.example.com", "plesk", vars);
  ASSERT_TRUE(applied) << applied.error().message();
  // The ten of the host without variables, plus the database check.
  EXPECT_EQ(applied->Created.size(), 11u);
  EXPECT_EQ(applied->Skipped, std::vector<std::string>{"resolver6 (no IPv6 address)"});

  // Reads the target afresh, checks that the password shows in neither its parameters nor its key,
  // opens the sealed text with the fixture's key and returns that text for comparison.
  auto sealedOf = [&] {
    const store::Target t = packOf(h)["db"].second;
    const json params = json::parse(t.Params);
    EXPECT_FALSE(params.contains("password"));
    EXPECT_EQ(t.Params.find("s3cret"), std::string::npos);
    EXPECT_EQ(t.Key.find("s3cret"), std::string::npos);
    // Optional variables that were not given end up as empty values, not as leftover placeholders.
    EXPECT_EQ(params.value("database", ""), "");
    EXPECT_EQ(params.value("query", ""), "");
    const std::string sealed = params.value("password_sealed", "");
    // The sealed bytes are stored as base64 and must be decoded before they can be opened.
    auto raw = platform::base64_std_decode(sealed);
    EXPECT_TRUE(raw) << sealed;
    auto open = key->Open(raw.value_or(""));
    EXPECT_TRUE(open);
    EXPECT_EQ(open.value_or(""), "s3cret<&>");
    return sealed;
  };
  // The key built here has no password, so the password takes no part in it. That lets a newly
  // sealed one land in the same target.
  checks::MySQLParams db;
  db.Host = "web1.example.com";
  db.Port = 3306;
  db.User = "monitor";
  EXPECT_EQ(packOf(h)["db"].second.Key, db.Key());
  EXPECT_EQ(packOf(h)["db"].first.Name, "web1.example.com MySQL");
  const std::string first = sealedOf();

  // The same variables again: the password is sealed anew into the same target.
  (void)e.takeReload();
  applied = apply("web1.example.com", "plesk", vars);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->Created.empty());
  // Sealing the same password twice gives different text, so comparing sealed texts cannot tell
  // whether the password changed.
  EXPECT_NE(sealedOf(), first);
  EXPECT_EQ(events("host.pack").size(), 1u);
  EXPECT_TRUE(e.takeReload());

  // Without them (as the inventory re-applies a template), the database check stays.
  applied = apply("web1.example.com", "plesk");
  ASSERT_TRUE(applied);
  // The database role is not listed as skipped here, though the variables are missing: the host
  // already has the check. A host that never had it gets "db" in this list.
  EXPECT_EQ(applied->Skipped, std::vector<std::string>{"resolver6 (no IPv6 address)"});
  EXPECT_TRUE(packOf(h).contains("db"));
  for (const auto& ev : events("host.pack"))
    EXPECT_EQ(ev.Summary.find("s3cret"), std::string::npos);
  // The log must stay free of the password as well as the events above.
  for (const auto& l : lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// A write refused halfway: the monitors made before it are planned all the same.
TEST_F(Packs, AFailedWriteHalfwayStillAsksForTheRebuild) {
  const auto h = host("web1.example.com", {"192.0.2.10"});
  EngineImpl& e = make();
  (void)e.takeReload();
  // Three monitor writes go through and the fourth is refused.
  monitorsRefusedAfter(3);
  auto applied = apply("web1.example.com", "plesk");
  ASSERT_FALSE(applied);
  // The store's own reason reaches the caller.
  EXPECT_NE(applied.error().message().find("disk full"), std::string::npos);
  // There is no rollback: the three already written stay, hence the rebuild request despite the
  // error.
  EXPECT_EQ(packOf(h).size(), 3u);
  EXPECT_TRUE(e.takeReload());
}

TEST_F(Packs, DatabasePasswordWithoutAKeyFailsTheApplication) {
  host("web1.example.com", {"192.0.2.10"});
  make();
  // Both required variables are given, so the check is not skipped and the missing key becomes an
  // error for the whole application. The message names the pack and the role.
  auto applied = apply("web1.example.com", "plesk", {{"db_user", "u"}, {"db_password", "p"}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "pack plesk, role db: no secret key to seal the password");
}

TEST_F(Packs, IPv6ChecksFollowTheHostsAddresses) {
  const auto h = host("web1.example.com", {"192.0.2.10", "2001:db8::10"});
  make();
  auto applied = apply("web1.example.com", "plesk");
  ASSERT_TRUE(applied);
  // With an IPv6 address the second resolver check is made too, so eleven monitors exist before
  // the address goes.
  EXPECT_EQ(applied->Skipped, std::vector<std::string>{"db"});
  EXPECT_TRUE(packOf(h).contains("resolver6"));

  // Declaring the host again under the same name replaces its address list.
  host("web1.example.com", {"192.0.2.10"});
  applied = apply("web1.example.com", "plesk");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->Created.empty());
  EXPECT_FALSE(packOf(h).contains("resolver6"));  // archived
  EXPECT_EQ(packOf(h).size(), 10u);
}

// Packs of one's own: placeholders in names and parameters, a pack that replaces another, and
// checks whose target cannot be built.
TEST_F(Packs, PlaceholdersAndAnotherPack) {
  const auto h = host("h.example.com", {"192.0.2.10"});
  EngineImpl& e = make();
  // The packs are sized once and filled in place. The engine is handed only their address further
  // down, so they must outlive every application in this test.
  std::vector<Pack> own(3);
  own[0].Name = "a";
  own[0].Checks = {
      {"ping", "ping", "{host} in {zone} {other}", "", {{"host", "{host}"}}, {}, {}, ""}};
  own[1].Name = "b";
  own[1].Checks = {
      {"p", "port", "{host} port", "", {{"host", "{nosuch}/x{"}, {"port", "abc"}}, {}, {}, ""}};
  own[2].Name = "bad";
  own[2].Checks = {{"r", "smtp", "{host} r", "", {}, {}, {}, ""}};
  e.Packs = &own;

  ASSERT_TRUE(apply("h.example.com", "a"));
  auto pack = packOf(h);
  ASSERT_TRUE(pack.contains("ping"));
  // In a name, {host} and {zone} are filled but the unknown {other} stays as written. In
  // parameters an unknown placeholder is cut instead, as pack "b" shows.
  EXPECT_EQ(pack["ping"].first.Name, "h.example.com in example.com {other}");

  ASSERT_TRUE(apply("h.example.com", "b", {{"zone", "ignored"}}));
  pack = packOf(h);
  EXPECT_FALSE(pack.contains("ping"));  // the other pack's monitor is archived
  // The parameter "{nosuch}/x{" loses its unknown placeholder and keeps the lone brace, giving
  // "/x{". The port "abc" is not a number and becomes 0.
  checks::TCPParams port;
  port.Host = "/x{";
  port.Port = 0;
  EXPECT_EQ(pack["p"].second.Key, port.Key());
  // The template follows the last pack applied.
  EXPECT_EQ(store::HostByID(*st, store::Global(), h)->Template, "b");

  auto bad = apply("h.example.com", "bad");
  ASSERT_FALSE(bad);
  // "smtp" is no check kind; the shipped pack tests mail through "tls" with a starttls parameter.
  // The error names the role, which helps in a pack with many checks.
  EXPECT_EQ(bad.error().message(), "pack bad, role r: unknown check kind \"smtp\"");
}

TEST(PackPlaceholders, FilledThenCut) {
  const Vars vars = {{"host", "h.test"}, {"db", "x"}};
  const std::pair<const char*, const char*> cases[] = {
      {"https://{host}/", "https://h.test/"},
      {"{host}-{host}", "h.test-h.test"},
      {"{nosuch}/path", "/path"},
      {"{db_query}", ""},
      {"open {brace", "open {brace"},
      {"{a}{b}tail{", "tail{"},
      {"{a{b}c}", "c}"},
      {"{db}", "x"},
  };
  // What is left after filling is cut from an opening brace to the next closing one: "{a{b}c}"
  // loses "{a{b}" and leaves "c}". A brace that is never closed stays, as in "open {brace".
  for (const auto& [in, want] : cases) EXPECT_EQ(fillPlaceholders(in, vars), want) << in;
}

// A value is the operator's: the braces in it are neither filled nor cut, whichever variable
// is filled first; only the pack's own text holds placeholders.
TEST(PackPlaceholders, ValuesGoInAsGiven) {
  const Vars vars = {{"db_password", "pa{ss}word"},
                     {"db_query", "SELECT '{x}' AS v"},
                     {"db_user", "u{db_password}"},
                     {"a", "}"},
                     {"z", "{"}};
  const std::pair<const char*, const char*> cases[] = {
      {"{db_password}", "pa{ss}word"},
      {"{db_query}", "SELECT '{x}' AS v"},
      {"{db_user}", "u{db_password}"},
      {"{a}{nosuch}", "}"},
      {"{z}tail", "{tail"},
      {"x{nosuch {db_password} y}z", "xz"},
      {"{db_user}{db_password}", "u{db_password}pa{ss}word"},
  };
  // A value is never read again, so "{db_user}" gives "u{db_password}" with those braces intact.
  // In "x{nosuch {db_password} y}z" the cut runs from the pack's first brace to the one after "
  // y", ignoring the braces inside the password, and takes the value with it, leaving "xz".
  for (const auto& [in, want] : cases) EXPECT_EQ(fillPlaceholders(in, vars), want) << in;
}

TEST_F(Packs, ServedZonePrefersAPrincipalThenTheShorterName) {
  store::Host hst;
  hst.Name = "h.example.com";
  const auto h = host("h.example.com", {"192.0.2.10"});
  hst.ID = h;
  EngineImpl& e = make();
  // With no site on the host, the zone comes from its own name: h.example.com gives example.com.
  EXPECT_EQ(e.servedZone(hst), "example.com");

  auto place = [&](const std::string& domain, const std::string& type) {
    store::Site s;
    s.Domain = domain;
    s.Type = type;
    auto put = store::PutSite(*st, store::Global(), s, "h.example.com", "manual", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  };
  const auto held = place("held.test", "principal");
  // A suspended site is passed over although it is a principal, so the answer falls back to the
  // host's name.
  ASSERT_TRUE(store::SetPanelState(*st, held, "suspended"));
  EXPECT_EQ(e.servedZone(hst), "example.com");  // every site is held by its panel
  place("bbb.sub.test", "subdomain");
  place("aaa.sub.test", "subdomain");
  place("longer.sub.test", "subdomain");
  // Both aaa.sub.test and bbb.sub.test have 12 characters, so the alphabet settles it, not the
  // order in which they were placed.
  EXPECT_EQ(e.servedZone(hst), "aaa.sub.test");
  place("a-much-longer-name.test", "principal");
  // The type is weighed before the length: a principal wins over the shorter subdomains.
  EXPECT_EQ(e.servedZone(hst), "a-much-longer-name.test");
}

TEST(PackFiles, LoadSortsByNameAndStopsAtAFileThatDoesNotDecode) {
  platform::embedded::MemoryTree tree;
  // The file names sort the other way round from the pack names inside them, so the order asserted
  // below can only come from the names. The unknown key is ignored.
  tree.add("packs/z.yaml",
           "name: alpha\nfuture_key: 1\nchecks:\n  - role: r\n    kind: ping\n"
           "    core: false\n    params: {host: \"{host}\", count: 3}\n");
  tree.add("packs/a.yaml", "name: zulu\ndescription: last\n");
  tree.add("packs/notes.txt", "not a pack");
  auto packs = LoadPacks(tree);
  ASSERT_TRUE(packs) << packs.error().message();
  // The text file under the same directory is not taken for a pack.
  ASSERT_EQ(packs->size(), 2u);
  EXPECT_EQ((*packs)[0].Name, "alpha");
  // Parameters are kept as text, so the number 3 becomes "3".
  EXPECT_EQ((*packs)[0].Checks.at(0).Params, (Vars{{"host", "{host}"}, {"count", "3"}}));
  EXPECT_EQ((*packs)[0].Checks.at(0).Core, false);
  EXPECT_EQ((*packs)[1].Name, "zulu");

  // Here checks is a mapping where a list is expected. One such file fails the whole load, and the
  // error gives its path and the line.
  tree.add("packs/m.yaml", "name: broken\nchecks: {role: r}\n");
  packs = LoadPacks(tree);
  ASSERT_FALSE(packs);
  EXPECT_TRUE(packs.error().message().starts_with("pack packs/m.yaml: yaml: line 2: "))
      << packs.error().message();
}

// An enrolment, the housekeeping and an API request may apply one host's presets and pack at
// the same time: each monitor is still made once.
TEST_F(Packs, ConcurrentApplicationsMakeEachMonitorOnce) {
  const auto h = host("web1.example.com", {"192.0.2.10"});
  make();
  std::vector<std::jthread> threads;
  // Counted by twelve threads at once, hence atomic.
  std::atomic<int> failed{0};
  // The latch opens when twelve threads have arrived. Its count must match the loop below: with
  // fewer threads they would wait forever.
  std::latch start(12);
  for (int i = 0; i < 12; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Indexes 0, 3, 6 and 9 apply the host preset and the other eight apply the pack, so both
      // kinds of application meet on one host.
      const bool ok =
          i % 3 != 0 ? apply("web1.example.com", "plesk").has_value()
                     : eng->ApplyHostPreset(store::Global(), "web1.example.com", now()).has_value();
      if (!ok) ++failed;
    });
  }
  // Clearing the vector joins the threads, so the counts below are final.
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(packOf(h).size(), 10u);  // packOf flags a source seen twice
  store::MonitorFilter f;
  f.Host = h;
  auto all = store::Monitors(*st, store::Global(), f);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 11u);  // the pack's ten and the preset's ping
  // One application made all the pack's checks and the other seven found nothing to create, so a
  // single event was recorded.
  EXPECT_EQ(events("host.pack").size(), 1u);
}

}  // namespace
}  // namespace kestrane::engine
