// The inventory document over a real store: the export's exact form, a round trip that
// changes nothing, refusals (undeclared keys, wrong types, oversized bodies, alias bombs,
// deep nesting) that apply nothing, and the import's entry-by-entry rules with their problem
// lines.
#include <chrono>

#include "api/alerting_admin_fixture.hpp"
#include "api/inventory.hpp"
#include "api/yaml_doc.hpp"
#include "base/text.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api::testing {
namespace {

// Compared byte for byte, dash and line end included: the empty export must be exactly this plus
// "{}\n", and a filled one must start with it. A change of wording on the writer's side has to be
// repeated here.
constexpr std::string_view kComment =
    "# Kestrane inventory — apply with `kestrane import <file>` or POST /api/v1/import\n";

// The tests send documents through importing() and then look behind the route: estate() and
// hostCount() read the store directly, so a change that the answer does not report still shows.
// The requests, tokens and audit trail come from the base fixture.
class InventoryRoutes : public AlertAdminTest {
 protected:
  // An empty tok stands for the admin token, so a test names a token only when the scope of the
  // caller matters.
  Reply importing(const std::string& body, const std::string& tok = "") {
    return ask(tok.empty() ? admin : tok, "POST", "/import", body);
  }

  // Every stored value the document speaks for, as JSON: hosts, sites, monitors (preset
  // ones included) and their targets.
  std::string estate() {
    // A kind with no rows leaves its key out altogether. The lists keep the order the store
    // returns, so two snapshots compare equal only if that order is the same both times.
    json out;
    auto hosts = store::Hosts(*st, store::Global(), "", "", true);
    EXPECT_TRUE(hosts);
    for (const auto& h : *hosts) out["hosts"].push_back(json::parse(store::to_json(h).dump()));
    auto sites = store::Sites(*st, store::Global(), store::SiteFilter{});
    EXPECT_TRUE(sites);
    for (const auto& s : *sites) out["sites"].push_back(json::parse(store::to_json(s).dump()));
    store::MonitorFilter all;
    // Archived monitors are asked for as well, so an import that touched one would change the
    // snapshot.
    all.Archived = true;
    auto mons = store::Monitors(*st, store::Global(), all);
    EXPECT_TRUE(mons);
    for (const auto& m : *mons) {
      out["monitors"].push_back(json::parse(store::to_json(m).dump()));
      // Targets are reached through their monitors: one that two monitors share is listed twice,
      // and one that no monitor uses is not listed.
      auto t = store::TargetByID(*st, store::Global(), m.Target);
      EXPECT_TRUE(t);
      if (t) out["targets"].push_back(json::parse(store::to_json(*t).dump()));
    }
    // Indented output puts each value on its own line, which lets a failed comparison of two
    // estates point at the field that differs.
    return out.dump(1);
  }
  // A query that fails counts as 0 instead of stopping the test.
  std::size_t hostCount() {
    auto hosts = store::Hosts(*st, store::Global(), "", "", true);
    return hosts ? hosts->size() : 0;
  }
};

// An estate with nothing in it exports as an empty mapping, and the import takes that back along
// with other ways of saying nothing: no bytes, a comment alone, and bare document markers. Each
// counts zero entries and reports no problems.
TEST_F(InventoryRoutes, AnEmptyEstate) {
  auto got = ask(reader, "GET", "/export");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.headers.get("Content-Type"), "application/yaml; charset=utf-8");
  EXPECT_EQ(got.body, std::string(kComment) + "{}\n");
  for (const std::string& body :
       {got.body, std::string(), std::string("# nothing\n"), std::string("---\n...\n")}) {
    auto imp = importing(body);
    EXPECT_EQ(imp.code, 200) << imp.body;
    EXPECT_EQ(imp.body, "{\"hosts\":0,\"sites\":0,\"monitors\":0}\n") << body;
  }
  // The admin got 200 for this same empty body, so the 403 comes from the token and not from the
  // document.
  EXPECT_EQ(ask(reader, "POST", "/import", "").code, 403);
}

// A document a person might write: texts that read as numbers, booleans or null once
// unquoted, Unicode, nested parameters, floats, and a site whose check URL is set apart.
const std::string kSeed = R"(hosts:
  - name: web1
    addresses: [10.0.0.1, "2001:db8::1"]
    tags: ["123", "true", "null", "~", "0x1F", "-.5", "1e3", "a: b", "# c", " lead", ""]
    note: "Grüße ✓\nsecond line\twith a tab \u2028 and a \"quote\""
  - name: db1
    template: "007"
sites:
  - domain: sub.a.test
    parent: a.test
    tags: ["yes", "no", "on"]
  - domain: a.test
    host: web1
    customer: 1
    preset: unhosted
    note: "ünïcödé"
monitors:
  - name: front
    kind: http
    params:
      url: https://a.test/
      status: "200"
      keyword: "true"
      json_value: "null"
      body: "1e3"
      follow: 3
      insecure: true
      min_size: 0x10
      headers:
        X-Count: "42"
        X-Empty: ""
        host: a.test
    site: a.test
    interval: 60
    timeout: 10
    thresholds:
      slow_ms: 1500
      failures: 3
    channels: [ops]
    tags: ["1.0", "false"]
  - name: load1
    kind: load
    params: {host: web1, warn: 0.5, crit: 1.0}
    host: web1
  - name: names
    kind: dns
    params:
      name: a.test
      types: [A, AAAA]
)";

// Seeds an estate from kSeed, exports it, and imports the export again. The second import must
// leave the stored values, the audit trail and the next export as they were.
TEST_F(InventoryRoutes, ARoundTripChangesNothing) {
  // kSeed writes "customer: 1", so Acme has to be the first customer and get exactly that id.
  ASSERT_EQ(customer("Acme"), 1);
  // The monitor "front" names the channel ops. Without it the import would add a problem line, and
  // the exact body expected below would not match.
  channel("ops", R"({"url":"https://hooks.example/x"})");
  auto seeded = importing(kSeed);
  ASSERT_EQ(seeded.code, 200) << seeded.body;
  // sub.a.test stands before its parent a.test in the seed, yet both sites are counted. The
  // monitors are the three written out; those derived from the preset are not in the number.
  EXPECT_EQ(seeded.body, "{\"hosts\":2,\"sites\":2,\"monitors\":3}\n");
  // The check URL is set through its own route and not by the seed. The snapshot is taken after
  // this, so the second import has a value it could wrongly reset.
  ASSERT_EQ(as_admin("PUT", "/sites/a.test/check-url", R"({"url":"https://a.test/health"})").code,
            200);

  auto exported = ask(reader, "GET", "/export");
  ASSERT_EQ(exported.code, 200);
  const std::string& doc = exported.body;
  // rfind with position 0 is a prefix test: it can match only at the start, and gives 0 when it
  // does.
  EXPECT_EQ(doc.rfind(kComment, 0), 0u);
  // Texts that would read back as something else are quoted; Unicode is written as it is.
  for (const char* want : {"  - \"123\"\n", "  - \"true\"\n", "  - \"~\"\n", "  - \"0x1F\"\n",
                           "status: \"200\"\n", "X-Count: \"42\"\n", "Grüße ✓", "ünïcödé",
                           "min_size: 16\n", "warn: 0.5\n", "url: https://a.test/\n",
                           "  - name: names\n    kind: dns\n    params:\n      name: a.test\n"
                           "      types:\n        - A\n        - AAAA\n"}) {
    // The wanted pieces show both directions: "0x1F" was a text and stays quoted, while min_size
    // was the number 0x10 and comes out as 16.
    EXPECT_NE(doc.find(want), std::string::npos) << want << "\n" << doc;
  }
  // Sorted parameter and threshold keys; no monitor a preset derived.
  EXPECT_LT(doc.find("failures: 3"), doc.find("slow_ms: 1500"));
  EXPECT_LT(doc.find("body: "), doc.find("follow: "));
  auto read = ReadInventory(doc);
  ASSERT_TRUE(read) << read.error().message();
  // Three again, although a.test has a preset: a derived monitor written to the export would come
  // back as an entry of its own.
  EXPECT_EQ(read->Monitors.size(), 3u);
  // The seed lists web1 first, but db1 leads the export, so the indexes here follow the export's
  // order and not the seed's.
  EXPECT_EQ(read->Hosts[0].Name, "db1");
  EXPECT_EQ(read->Hosts[1].Note, "Grüße ✓\nsecond line\twith a tab \u2028 and a \"quote\"");
  // Index 9 holds only if the tags keep their written order, and the leading space survives only
  // because the text was quoted.
  EXPECT_EQ(read->Hosts[1].Tags[9], " lead");

  // Both baselines are taken after the seeding and the check URL change, so only the second import
  // lies between them and the comparisons.
  const std::string before = estate();
  const auto trail = audits().size();
  auto again = importing(doc);
  ASSERT_EQ(again.code, 200) << again.body;
  // The counts are the entries accepted, not the rows changed: they equal those of the first
  // import even though nothing is written this time.
  EXPECT_EQ(again.body, "{\"hosts\":2,\"sites\":2,\"monitors\":3}\n");
  // An entry equal to what is stored leaves no audit event, so importing the same file again does
  // not fill the trail.
  EXPECT_EQ(audits().size(), trail);
  EXPECT_EQ(estate(), before);
  EXPECT_EQ(stored("a.test").CheckURL, "https://a.test/health");
  EXPECT_EQ(ask(reader, "GET", "/export").body, doc);
}

// Each case must be answered with 400 and its own error. The store is shared by all the cases, so
// the checks after the loop catch a partial write from any of them.
TEST_F(InventoryRoutes, RefusedDocumentsApplyNothing) {
  // A valid host comes first in every document: a refusal must not let it through.
  const std::string head = "hosts:\n  - name: h1\n";
  const std::string params = "monitors:\n  - name: m\n    kind: http\n    params:\n";
  // Each anchor lists the one before it ten times. a holds 10 texts, b stands for 100, and j, the
  // tenth, for 10^10, from a document of well under a kilobyte of anchors.
  std::string bomb = params + "      a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string("      ") + c + ": &" + c + " [";
    // c - 1 is the letter of the previous anchor, so the line for b is filled with *a, the one for
    // c with *b, and so on.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  // Neither part is too deep as written: 40 brackets in a, 30 in b. With *a put in its place, b
  // reaches 70 levels, past the 64 that the JSON cases name as the bound, so depth has to be
  // counted through aliases.
  std::string deepAlias = params + "      a: &a " + std::string(40, '[') + std::string(40, ']') +
                          "\n      b: " + std::string(30, '[') + "*a" + std::string(30, ']') + "\n";
  const std::size_t limit = kImportLimit;
  // Exactly the limit: entries of 1 KiB naming a kind nobody declares (so nothing is written),
  // the last one shorter by the document's first line. One more byte is over.
  std::string atLimit = "monitors:\n";
  for (std::size_t i = 0; atLimit.size() < limit; ++i) {
    std::string e = "  - name: m" + std::to_string(i);
    const std::string tail = "\n    kind: nosuch\n";
    // "monitors:\n" takes 10 bytes, so after 16383 entries of 1024 bytes 1014 are left for the
    // last one. The padding below is an unsigned subtraction: want must not be smaller than the
    // name prefix and the tail together, or it wraps to a huge count.
    const std::size_t want = std::min<std::size_t>(1024, limit - atLimit.size());
    e.append(want - e.size() - tail.size(), 'x');
    atLimit += e + tail;
  }
  std::string tooBig = atLimit;
  // The extra byte goes into the last monitor's name, ahead of its kind line. The document stays
  // well formed, so its size alone is the ground for refusal, which is why that error starts with
  // "body:" and not "yaml:".
  tooBig.insert(tooBig.size() - std::string_view("\n    kind: nosuch\n").size(), "x");
  // error is compared as a prefix. A case with a bare "yaml: " asks only that the reader refused
  // it, not where or in which words.
  struct Case {
    std::string name, body, error;  // the start of the answer's error
  } cases[] = {
      {"an undeclared key", head + "  - hostname: h2\n",
       "yaml: line 3, column 5: unknown key \"hostname\" in a host entry"},
      {"text for an integer", head + "sites:\n  - domain: a.test\n    customer: seven\n",
       "yaml: line 5, column 15: an integer is expected here"},
      {"quoted digits for an integer", head + "sites:\n  - domain: a.test\n    customer: \"7\"\n",
       "yaml: line 5, column 15: an integer is expected here"},
      {"a list for a text", head + "  - name: [a]\n", "yaml: line 3, column 11: a text"},
      {"a key twice", head + "    name: h2\n", "yaml: line 3, column 5: the key \"name\" appears"},
      {"not YAML", head + "sites: [\n", "yaml: "},
      {"a document that is a list", "- a\n", "yaml: line 1, column 1: a document must be"},
      {"an unknown tag", head + "  - name: !secret x\n", "yaml: line 3, column "},
      {"a float with no JSON form", params + "      x: .inf\n", "yaml: line 5, column 10: "},
      {"an alias bomb", head + bomb, "yaml: line "},
      {"deep nesting", head + params + "      x: " + std::string(100, '[') + std::string(100, ']'),
       "yaml: line 7, column "},
      {"nesting that an alias makes deep", head + deepAlias, "yaml: line "},
      {"an alias inside its own anchor", head + params + "      x: &a [*a]\n", "yaml: "},
      {"16 MiB and one byte", tooBig, "body: the body is larger than 16777216 bytes"},
      {"16 MiB of brackets", std::string(kImportLimit, '['), "yaml: line 1, column "},
      {"16 MiB of keys", head + std::string(kImportLimit / 2 - 20, '?'), "yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto got = importing(c.body);
    // The time covers the whole request. A reader that expanded the aliases of the bomb, or did
    // work growing with the square of 16 MiB, would run past the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got.code, 400) << got.body;
    const std::string err = got.value()["error"].get<std::string>();
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  // A single host from head in the store would mean that some document was applied before it had
  // been read to its end.
  EXPECT_EQ(hostCount(), 0u);
  EXPECT_TRUE(audits().empty());

  // Exactly at the limit the body is read.
  ASSERT_EQ(atLimit.size(), limit);
  auto at = importing(atLimit);
  // An unknown kind is a fault of the entry, not of the document, so the answer is 200 with
  // problem lines and not 400.
  EXPECT_EQ(at.code, 200) << at.body.substr(0, 200);
  // Each entry is a problem: the answer lists the first 50 and marks the rest.
  EXPECT_EQ(at.value()["problems"].size(), 51u);
  EXPECT_EQ(at.value()["problems"].back(), "\u2026");
  // A comment or flow collection that long is refused: the reader may not run that far ahead.
  auto comment = importing(head + "#" + std::string(300 << 10, 'x') + "\n");
  EXPECT_EQ(comment.code, 400);
}

// A problem line carries a few hundred bytes of what the document said, and the list ends
// after 50 lines, as an agent's inventory report does: the answer never echoes the document.
TEST_F(InventoryRoutes, ProblemLinesAreCut) {
  // Written as JSON, which reads a text of any length in one piece.
  const std::string name(kImportLimit - 100, 'n');
  // The JSON around the name takes 42 bytes, so the 100 left free keep the body under the import
  // limit and the long name reaches the problem line.
  auto huge = importing(R"({"monitors":[{"name":")" + name + R"(","kind":"nosuch"}]})");
  ASSERT_EQ(huge.code, 200) << huge.body.substr(0, 200);
  EXPECT_LT(huge.body.size(), 1000u);
  const json one = huge.value()["problems"];
  ASSERT_EQ(one.size(), 1u);
  const std::string line = one[0];
  EXPECT_TRUE(line.starts_with("monitor nnn")) << line.substr(0, 40);
  // The bound covers the whole line with its ellipsis, not just the text before the cut.
  EXPECT_LE(line.size(), base::kPeerTextMax);
  EXPECT_TRUE(line.ends_with("\u2026")) << line;

  std::string many = "monitors:\n";
  for (int i = 0; i < 60; ++i) many += "  - name: m" + std::to_string(i) + "\n    kind: nosuch\n";
  auto got = importing(many);
  ASSERT_EQ(got.code, 200) << got.body;
  const json lines = got.value()["problems"];
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_TRUE(lines[49].get<std::string>().starts_with("monitor m49: target: kind must be"));
  EXPECT_EQ(lines[50], "\u2026");
}

// JSON is YAML: a document written as JSON is read whole by the JSON reader, however many
// entries its one flow collection holds, and refused with the line and column of the fault.
TEST_F(InventoryRoutes, AJSONDocumentOfThousandsOfHosts) {
  // Few hosts with long notes: the size is what the YAML reader's bound refused.
  json doc;
  for (int i = 0; i < 1000; ++i) {
    // The last octet repeats every 250 hosts, which keeps it valid and makes h0 and h250 share
    // 192.0.2.0. A thousand hosts are still expected, so a common address must not merge them.
    doc["hosts"].push_back({{"name", "h" + std::to_string(i) + ".example.net"},
                            {"addresses", {"192.0.2." + std::to_string(i % 250)}},
                            {"note", std::string(380, 'n')}});
  }
  // The newline and space put the opening brace off the first byte, so the JSON reader has to be
  // chosen for a document with leading blanks too.
  const std::string body = "\n " + doc.dump(1);
  // Keeps the test meaningful: if the entries were made smaller, the document could fall back
  // within what the YAML reader accepts and would no longer show which reader took it.
  ASSERT_GT(body.size(), 390u << 10);
  auto got = importing(body);
  ASSERT_EQ(got.code, 200) << got.body.substr(0, 300);
  EXPECT_EQ(got.value()["hosts"], 1000);
  EXPECT_EQ(hostCount(), 1000u);

  // The columns count from 1 and point at the opening quote of the key or value at fault. In the
  // nesting case each bracket is one level, so the 65th, in column 65, is the first beyond 64.
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"an undeclared key", "{\n  \"hosts\": [\n    {\"name\": \"a\", \"hostname\": \"b\"}]}",
       "yaml: line 3, column 19: unknown key \"hostname\" in a host entry"},
      {"text for an integer", "{\"sites\": [{\"domain\": \"a.test\", \"customer\": \"7\"}]}",
       "yaml: line 1, column 45: an integer is expected here"},
      {"not JSON, nor YAML", "[{\"hosts\": ]", "yaml: "},
      {"deep nesting", std::string(100, '[') + std::string(100, ']'),
       "yaml: line 1, column 65: nested deeper than 64 levels"},
      {"invalid UTF-8", "{\"hosts\": [{\"name\": \"a\xff\"}]}", "yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = importing(c.body);
    EXPECT_EQ(refused.code, 400) << refused.body;
    const std::string err = refused.value()["error"].get<std::string>();
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  // A flow collection of YAML that is no JSON is still read as YAML.
  auto flow = importing("{hosts: [{name: flow1.example.net, note: plain}]}");
  EXPECT_EQ(flow.code, 200) << flow.body;
  // One more than the thousand from before: the flow document added its host, and the refused
  // documents in between added none.
  EXPECT_EQ(hostCount(), 1001u);
}

// One document mixes good and bad entries. The good ones are stored, each bad one gives its
// problem lines, and the request as a whole still answers 200.
TEST_F(InventoryRoutes, EntriesApplyOneByOne) {
  const std::int64_t acme = customer("Acme");
  siteOn("a.test");
  // a.test gets a customer before the import, so that the new names under it have something to
  // inherit.
  ASSERT_EQ(as_admin("PUT", "/sites/a.test", R"({"customer":)" + std::to_string(acme) + "}").code,
            200);
  const std::string doc = R"(sites:
  - domain: shop.a.test
    parent: a.test
  - domain: x.b.a.test
    parent: b.a.test
  - domain: b.a.test
    parent: a.test
  - domain: www.a.test
  - domain: typed.a.test
    type: principal
  - domain: lost.test
    parent: nowhere.test
monitors:
  - name: twin
    kind: ping
    params: {host: 127.0.0.2}
  - name: twin
    kind: ping
    params: {host: 127.0.0.3}
  - name: chan
    kind: ping
    params: {host: 127.0.0.4}
    channels: [nosuch, other]
  - name: odd
    kind: nosuch
  - name: bare
    kind: http
  - name: placed
    kind: ping
    params: {host: 127.0.0.5}
    site: nosite.test
  - name: pinned
    kind: ping
    params: {host: 127.0.0.6}
    host: nohost
)";
  auto got = importing(doc);
  ASSERT_EQ(got.code, 200) << got.body;
  const json rep = got.value();
  // Stored are shop, b, www and typed. x.b.a.test fails because b.a.test, which has a parent
  // itself, comes after it in the document; unlike the seed's a.test, which has none, it is not
  // there in time.
  EXPECT_EQ(rep["sites"], 4);
  // Both twins and chan. The unknown channels of chan are reported but do not keep the monitor
  // from being created, whereas an unknown site or host does.
  EXPECT_EQ(rep["monitors"], 3);
  EXPECT_EQ(rep["hosts"], 0);
  // Arrays compare in order, so this also fixes that the site problems come before the monitor
  // ones and that each group follows the document.
  EXPECT_EQ(rep["problems"], json::parse(R"([
    "site x.b.a.test: parent b.a.test: site b.a.test: not found",
    "site lost.test: parent nowhere.test: site nowhere.test: not found",
    "monitor chan: channel nosuch unknown",
    "monitor chan: channel other unknown",
    "monitor odd: target: kind must be one of http, tls, port, ping, dns, rdap, sitemap, load, uptime",
    "monitor bare: target: url must start with http:// or https://",
    "monitor placed: site nosite.test: site nosite.test: not found",
    "monitor pinned: host nohost: host nohost: not found"])"))
      << got.body;
  const store::Site a = stored("a.test");
  EXPECT_EQ(stored("shop.a.test").ParentSite, a.ID);
  // A new name under a stored site becomes its subdomain with its customer; "www." stays.
  const store::Site www = stored("www.a.test");
  EXPECT_EQ(www.Type, "subdomain");
  EXPECT_EQ(www.ParentSite, a.ID);
  EXPECT_EQ(www.Customer, acme);
  const store::Site typed = stored("typed.a.test");
  // The explicit type "principal" keeps typed.a.test from being placed under a.test, and with no
  // parent it takes no customer either.
  EXPECT_EQ(typed.ParentSite, 0);
  EXPECT_EQ(typed.Customer, 0);

  // Two entries of one name on new targets make two monitors; a created monitor is audited.
  store::MonitorFilter f;
  auto mons = store::Monitors(*st, store::Global(), f);
  ASSERT_TRUE(mons);
  int twins = 0;
  for (const auto& m : *mons) twins += m.Name == "twin" ? 1 : 0;
  // The first twin is not overwritten by the second: a shared name with different targets does not
  // make them one monitor.
  EXPECT_EQ(twins, 2);
  int created = 0;
  for (const auto& e : audits()) {
    if (e.Summary == "monitor.create") {
      ++created;
      // The flag in the event's data marks a monitor as made by an import.
      EXPECT_EQ(json::parse(e.Data)["import"], true);
    }
  }
  // One event for each monitor counted in the answer; the entries that were refused leave none.
  EXPECT_EQ(created, 3);

  // A stored name on another target gets a second monitor beside it.
  auto other =
      importing("monitors:\n  - name: chan\n    kind: ping\n    params: {host: 127.0.0.9}\n");
  // The exact body also shows that there was no problem line. The match is by name and target
  // together: in the round trip both agree and nothing is added, while here only the name does.
  EXPECT_EQ(other.body, "{\"hosts\":0,\"sites\":0,\"monitors\":1}\n");
  mons = store::Monitors(*st, store::Global(), f);
  int chans = 0;
  for (const auto& m : *mons) chans += m.Name == "chan" ? 1 : 0;
  EXPECT_EQ(chans, 2);
}

// A token scoped to one host exports only that host and the sites on it, and the same bound holds
// entry by entry when such a token imports.
TEST_F(InventoryRoutes, ScopesSeeTheirOwnEstate) {
  const std::int64_t web1 = hostID("web1");
  // Called for its effect alone: web2 and the site on it are what the scoped export has to leave
  // out.
  hostID("web2");
  siteOn("a.test", "web1");
  siteOn("b.test", "web2");
  const std::string hostReader = token(scope_of("host", {web1}, false), "hr");
  auto got = ask(hostReader, "GET", "/export");
  ASSERT_EQ(got.code, 200);
  auto read = ReadInventory(got.body);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->Hosts.size(), 1u);
  EXPECT_EQ(read->Hosts[0].Name, "web1");
  // b.test sits on web2, so it is out of the scope by way of its host.
  ASSERT_EQ(read->Sites.size(), 1u);
  EXPECT_EQ(read->Sites[0].Domain, "a.test");
  EXPECT_EQ(read->Sites[0].Host, "web1");

  // A host writer may update its own host but not create others.
  const std::string hostWriter = token(scope_of("host", {web1}, true), "hw");
  // An entry outside the scope is a problem line and not a 403 for the request, so the permitted
  // web1 is applied although web9 is refused in the same document.
  auto imp = importing("hosts:\n  - name: web1\n    note: mine\n  - name: web9\n", hostWriter);
  ASSERT_EQ(imp.code, 200) << imp.body;
  const json rep = imp.value();
  EXPECT_EQ(rep["hosts"], 1);
  ASSERT_EQ(rep["problems"].size(), 1u);
  EXPECT_EQ(rep["problems"][0].get<std::string>().rfind("host web9: ", 0), 0u) << imp.body;
}

// Calls the reader directly, without a store or a route, on bytes that differ from what the
// exporter writes.
TEST(InventoryYAML, DocumentsAsTheyArriveFromEditors) {
  // Texts with a raw NUL are built with an explicit length, since a plain literal would end there;
  // an edit to one must adjust the number. A raw NUL is reported at its own column, 14 for "note:
  // raw", an escaped one at the start of its text, 11.
  struct Case {
    std::string name, text;
    std::string note;   // the first host's note, when read
    std::string error;  // the start of the refusal, or "" when read
  } cases[] = {
      {"line ends of CRLF", "hosts:\r\n  - name: h1\r\n    note: a b\r\n", "a b", ""},
      {"a byte-order mark", "\xEF\xBB\xBFhosts:\n  - name: h1\n    note: x\n", "x", ""},
      {"a directive", "%YAML 1.2\n---\nhosts:\n  - name: h1\n    note: x\n", "x", ""},
      {"a second document, ignored", "hosts:\n  - name: h1\n    note: x\n---\nbogus: [\n", "x", ""},
      {"invalid UTF-8", "hosts:\n  - name: h1\n    note: a\xff\xfe b\n", "",
       "yaml: line 3, column 11: a text that is not valid UTF-8"},
      {"invalid UTF-8 in a key", "hosts:\n  - name: h1\n    \xc0\xaf: x\n", "",
       "yaml: line 3, column 5: a text that is not valid UTF-8"},
      {"a tab for indentation", "hosts:\n\t- name: h1\n", "", "yaml: "},
      {"a NUL byte", std::string("hosts:\n  - name: h\0 1\n", 21), "",
       "yaml: line 2, column 12: a NUL byte"},
      {"a NUL byte in a plain value", std::string("hosts:\n  - name: h1\n    note: raw\0nul\n", 38),
       "", "yaml: line 3, column 14: a NUL byte"},
      {"an escaped NUL", "hosts:\n  - name: h1\n    note: \"raw\\0nul\"\n", "",
       "yaml: line 3, column 11: a NUL byte"},
      {"a NUL in JSON", "{\"hosts\": [{\"name\": \"h1\", \"note\": \"raw\\u0000nul\"}]}", "",
       "yaml: line 1, column 35: a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = ReadInventory(c.text);
    if (!c.error.empty()) {
      // Fatal on purpose: if the document was read after all, there is no error to ask for on the
      // next line.
      ASSERT_FALSE(inv);
      EXPECT_EQ(inv.error().message().rfind(c.error, 0), 0u) << inv.error().message();
      continue;
    }
    if (!inv) {
      // Refusing is fine for bytes no editor writes; it must be the reader's refusal.
      EXPECT_EQ(inv.error().message().rfind("yaml: ", 0), 0u) << inv.error().message();
      continue;
    }
    ASSERT_EQ(inv->Hosts.size(), 1u);
    if (!c.note.empty()) {
      EXPECT_EQ(inv->Hosts[0].Note, c.note);
    }
    // dump() throws on a string that is not valid UTF-8, so the check is that the note can be
    // written as JSON at all.
    EXPECT_FALSE(json(inv->Hosts[0].Note).dump().empty());
  }
}

// What Text() writes, Read() and ToJSON() must give back as the same string, whether it looks like
// a number, a boolean, a comment, an indicator or a document marker.
TEST(InventoryYAML, EveryTextReadsBackAsItself) {
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "-",
                                          "- a",
                                          "? x",
                                          ":",
                                          "a:",
                                          "a: b",
                                          "a:b",
                                          "#",
                                          "a #b",
                                          "a#b",
                                          "@x",
                                          "`x",
                                          "!x",
                                          "&x",
                                          "*x",
                                          "|",
                                          ">",
                                          "%x",
                                          "'",
                                          "\"",
                                          "it's",
                                          "[x]",
                                          "{x}",
                                          ",",
                                          "a,b",
                                          "y",
                                          "yes",
                                          "No",
                                          "on",
                                          "0",
                                          "-0",
                                          "+1",
                                          "0o17",
                                          "0x1F",
                                          "1_000",
                                          ".5",
                                          "5.",
                                          "1e5",
                                          "1E+5",
                                          ".inf",
                                          "-.Inf",
                                          ".NaN",
                                          "null",
                                          "Null",
                                          "~",
                                          "true",
                                          "TRUE",
                                          "tRUE",
                                          "\t",
                                          "a\tb",
                                          "\n",
                                          "a\nb",
                                          "a\r\nb",
                                          "\x01",
                                          "\x7f",
                                          "é",
                                          "\u00e9\u0301",
                                          "\u0085",
                                          "\u2028",
                                          "\u2029",
                                          "\uFEFFx",
                                          "a  b",
                                          "a b ",
                                          "...",
                                          "---",
                                          "--- a",
                                          "... a",
                                          "<<",
                                          "a\\b",
                                          "https://a.test/x?y=1#z",
                                          "C:\\path",
                                          "ends with colon:",
                                          "😀 emoji"};
  for (const auto& t : texts) {
    // Each text is tried as a mapping value and as a list item, because what has to be quoted can
    // depend on the place: "- a" or "a: b" left plain after a dash would open a nested collection.
    const std::string doc = "k: " + yamldoc::Text(t) + "\nl:\n  - " + yamldoc::Text(t) + "\n";
    auto d = yamldoc::Read(doc);
    ASSERT_TRUE(d) << doc << d.error().message();
    auto j = yamldoc::ToJSON(*d, d->root);
    ASSERT_TRUE(j) << doc;
    // A JSON number or boolean does not equal a string, so a text such as "0" or "true" that lost
    // its quotes fails here even though it looks the same in the document.
    EXPECT_EQ((*j)["k"], t) << doc;
    EXPECT_EQ((*j)["l"][0], t) << doc;
  }
  // Invalid UTF-8 goes out as the replacement character.
  auto d = yamldoc::Read("k: " + yamldoc::Text(std::string("a\xff") + "b") + "\n");
  ASSERT_TRUE(d);
  // One bad byte gives one replacement character, so this text does not come back as it was. The
  // literal is split after \xff because a following b would be read as part of the hex escape.
  EXPECT_EQ((*yamldoc::ToJSON(*d, d->root))["k"], "a\uFFFDb");
}

// The plain forms decide the type: 0x1F is 31, 0o17 is 15 and an empty value is null, while yes
// stays a text. Quotes or the !!str tag make a text of what would otherwise be a number or
// boolean.
TEST(InventoryYAML, PlainScalarsReadByTheCoreSchema) {
  auto d = yamldoc::Read(
      "a: 12\nb: -7\nc: 0x1F\nd: 0o17\ne: 1.5\nf: 1e3\ng: true\nh: False\ni: ~\nj: null\n"
      "k:\nl: yes\nm: '12'\nn: \"true\"\no: 18446744073709551615\np: -9223372036854775808\n"
      "q: !!str 5\nr: 1.0\n");
  ASSERT_TRUE(d) << d.error().message();
  auto j = yamldoc::ToJSON(*d, d->root);
  ASSERT_TRUE(j) << j.error().message();
  // Compared as text because JSON values 1 and 1.0 are equal as numbers; only the dump shows that
  // 1e3 and 1.0 were kept as floats. o and p are the largest unsigned and smallest signed 64-bit
  // integers, which a detour through a float would round.
  EXPECT_EQ(j->dump(),
            R"({"a":12,"b":-7,"c":31,"d":15,"e":1.5,"f":1000.0,"g":true,"h":false,"i":null,)"
            R"("j":null,"k":null,"l":"yes","m":"12","n":"true","o":18446744073709551615,)"
            R"("p":-9223372036854775808,"q":"5","r":1.0})");
}

}  // namespace
}  // namespace kestrane::api::testing
