// Incidents, evidence and events over a small estate: filters, the views' subjects, one
// incident with its alerts and children, the acknowledgement, evidence decoding, and the
// audit filter of the event list.
#include "store/history/incidents.hpp"

#include <zlib.h>

#include "api/estate.hpp"
#include "store/access/audit.hpp"
#include "store/alerting/channels.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/inventory/customers.hpp"
#include "store/results/results.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// Compresses in a single pass, the way stored evidence with the encoding "gzip" is expected to
// look. Window bits of 15 + 16 ask zlib for a gzip header and trailer instead of its own wrapper.
std::string gzip(std::string_view bytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound is asked after deflateInit2 because the bound depends on the stream's settings.
  // With that much room one Z_FINISH call must reach Z_STREAM_END, so no loop is needed; the
  // unused tail is cut off by the resize to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
  // zlib's next_in is not const by default, but deflate only reads the input, so casting the const
  // away changes nothing in the caller's bytes.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Sets up the estate that the tests share: shop on web1, blog and empty on web2, and one target
// for each way a check can hang on something, namely a site (shopT, blogT), a host (diskT) or
// neither (loneT). No incident is opened here; each test opens its own, so ids and list orders are
// its own to reason about.
class IncidentRoutes : public EstateTest {
 protected:
  void SetUp() override {
    EstateTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would run on a store that may not be there.
    if (HasFatalFailure()) return;
    web1 = host("web1");
    web2 = host("web2");
    shop = site("shop.example", "web1");
    blog = site("blog.example", "web2");
    empty = site("empty.example", "web2");
    shopT = monitor("shop", shop, 0).Target;
    blogT = monitor("blog", blog, 0).Target;
    diskT = monitor("disk", 0, web1, "disk").Target;
    loneT = monitor("lone", 0, 0, "dns").Target;
    admin = token(store::Global());
  }
  // Opens a critical incident that began at the given time and, unless told otherwise, confirms it
  // one minute later. The final 0 of ConfirmIncident means no parent; a test that needs a child
  // passes confirmed = false and confirms it itself with the parent's id.
  std::int64_t open(std::int64_t target, base::Time at, bool confirmed = true) {
    auto inc = store::OpenIncident(*st, target, at, "critical", "http", "it broke", "");
    EXPECT_TRUE(inc) << inc.error().message();
    if (confirmed) {
      EXPECT_TRUE(store::ConfirmIncident(*st, inc->ID, at + 1min, 0));
    }
    return inc->ID;
  }
  // Keeps the order of the answer, so comparing with a literal list checks the sorting as well as
  // the membership.
  std::vector<std::int64_t> ids(const json& list) {
    std::vector<std::int64_t> out;
    for (const auto& i : list) out.push_back(i["id"].get<std::int64_t>());
    return out;
  }

  std::int64_t web1 = 0, web2 = 0, shop = 0, blog = 0, empty = 0;
  std::int64_t shopT = 0, blogT = 0, diskT = 0, loneT = 0;
  std::string admin;
};

// Four incidents are opened oldest first, so the ids rise from a to d and a list that starts with
// the newest reads d, c, b, a. They differ in state on purpose: a and d are resolved, b and c are
// open, and b alone is unconfirmed.
TEST_F(IncidentRoutes, FiltersAndViews) {
  const auto a = open(shopT, now - 5h);
  const auto b = open(blogT, now - 4h, false);
  const auto c = open(diskT, now - 3h);
  const auto d = open(loneT, now - 2h);
  ASSERT_TRUE(store::ResolveIncident(*st, a, now - 4h));
  // The sum is one hour ago. That puts d inside the 90-minute window of the since case, while a,
  // resolved four hours ago, falls outside it.
  ASSERT_TRUE(store::ResolveIncident(*st, d, now - 30h + 29h));

  struct Case {
    std::string query;
    std::vector<std::int64_t> want;
    int code = 200;
  };
  const std::string T = std::to_string(shopT);
  // Where several filters are given, the narrower one decides alone: host beats site, so blog's b
  // is missing from the site-and-host case, and target beats site. The until case cuts at three
  // and a half hours ago by start time, which drops c (3 h) and keeps b (4 h) and a (5 h). The
  // before filter leaves out the id it names. A site with no incidents gives an empty list, an
  // unknown one 404.
  const std::vector<Case> cases = {
      {"", {d, c, b, a}},
      {"?open=1", {c, b}},
      {"?confirmed=1", {d, c, a}},
      {"?site=shop.example", {a}},
      {"?site=empty.example", {}},
      {"?site=nowhere.example", {}, 404},
      {"?host=web1", {c, a}},  // its own disk check, then the sites placed on it
      {"?site=blog.example&host=web1", {c, a}},
      {"?target=" + std::to_string(diskT) + "&site=shop.example", {c}},
      {"?since=-90m", {d, c, b}},  // open ones, and those resolved in the last 90 minutes
      {"?until=" + base::rfc3339(now - 3h - 30min), {b, a}},
      {"?limit=2", {d, c}},
      {"?limit=2&before=" + std::to_string(c), {b, a}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.query);
    const auto rep = get(admin, "/incidents" + cs.query);
    ASSERT_EQ(rep.code, cs.code) << rep.body;
    // A refused query carries no list to compare.
    if (cs.code != 200) continue;
    EXPECT_EQ(ids(rep.value()["incidents"]), cs.want);
  }
  // The cursor is the id of the last incident on the page: with a limit of 2 the page is d, c, so
  // next is c, and passing it as before continues at b. A limit of 5 holds all four incidents, and
  // then there must be no cursor.
  const json paged = get(admin, "/incidents?limit=2").value();
  EXPECT_EQ(paged["next"], c);
  EXPECT_FALSE(get(admin, "/incidents?limit=5").value().contains("next"));

  // Subjects: the site's domain (with site and host), the host's name, else the target key.
  const json all = get(admin, "/incidents").value()["incidents"];
  // The size is asserted first because the checks below index by position: 0 is d, 1 is c, 2 is b
  // and 3 is a.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3]["subject"], "shop.example");
  EXPECT_EQ(all[3]["site"], shop);
  EXPECT_EQ(all[3]["host"], web1);
  EXPECT_EQ(all[3]["kind"], "http");
  EXPECT_EQ(all[1]["subject"], "web1");
  EXPECT_EQ(all[1]["host"], web1);
  EXPECT_FALSE(all[1].contains("site"));
  EXPECT_EQ(all[0]["subject"], "dns:lone");
  EXPECT_FALSE(all[0].contains("host"));

  // A site-scoped reader sees its own incidents only; another site's is not found.
  const std::string siteTok = token(scope_of("site", {shop}, false));
  // Only a comes back: the disk incident on web1 is left out even though shop is placed on that
  // host.
  EXPECT_EQ(ids(get(siteTok, "/incidents").value()["incidents"]), std::vector<std::int64_t>{a});
  // A site outside the scope answers exactly like one that does not exist, so the reader cannot
  // learn that it does.
  EXPECT_EQ(get(siteTok, "/incidents?site=blog.example").code, 404);
  EXPECT_EQ(get(siteTok, "/incidents/" + std::to_string(b)).code, 404);
}

// Follows one incident from its detail view to its acknowledgement and the audit trail this
// leaves. The disk incident on web1 is the parent, the incident of the site on that host its
// child.
TEST_F(IncidentRoutes, OneIncidentAndAck) {
  const auto top = open(diskT, now - 2h);
  // Left unconfirmed by the helper, which would confirm it without a parent; the next line
  // confirms it under top.
  const auto child = open(shopT, now - 1h, false);
  ASSERT_TRUE(store::ConfirmIncident(*st, child, now - 50min, top));
  store::Alert al;
  al.TS = now - 1h;
  al.Incident = top;
  al.Kind = "open";
  ASSERT_TRUE(store::AddAlert(*st, al));

  const json one = get(admin, "/incidents/" + std::to_string(top)).value();
  EXPECT_EQ(one["incident"]["subject"], "web1");
  ASSERT_EQ(one["alerts"].size(), 1u);
  EXPECT_EQ(one["alerts"][0]["kind"], "open");
  ASSERT_EQ(one["children"].size(), 1u);
  EXPECT_EQ(one["children"][0]["id"], child);
  EXPECT_EQ(one["children"][0]["subject"], "shop.example");
  // An incident without children must read as null here; an empty array would fail this check.
  EXPECT_TRUE(get(admin, "/incidents/" + std::to_string(child)).value()["children"].is_null());
  // An id that is no number is treated as an incident that is not there, not as a bad request.
  EXPECT_EQ(get(admin, "/incidents/x").code, 404);

  // No body (Content-Length 0 or none), then a note; a read-only token is refused.
  const std::string ackPath = "/api/v1/incidents/" + std::to_string(top) + "/ack";
  const auto bare =
      call("POST", ackPath, {{"Authorization", "Bearer " + admin}, {"Content-Length", "0"}});
  ASSERT_EQ(bare.code, 200) << bare.body;
  EXPECT_EQ(bare.value()["incident"]["acked_by"], "t");
  EXPECT_FALSE(bare.value()["incident"].contains("subject"));  // the plain record
  const auto noted =
      call("POST", ackPath, {{"Authorization", "Bearer " + admin}}, R"({"note":"on it"})");
  ASSERT_EQ(noted.code, 200) << noted.body;
  EXPECT_EQ(noted.value()["incident"]["ack_note"], "on it");
  // An unknown field is refused as a whole, so this call must not touch the acknowledgement or its
  // note.
  EXPECT_EQ(call("POST", ackPath, {{"Authorization", "Bearer " + admin}}, R"({"nope":1})").code,
            400);
  const std::string ro = token(store::Scope{"global", {}, false});
  EXPECT_EQ(call("POST", ackPath, {{"Authorization", "Bearer " + ro}}).code, 403);

  store::EventFilter f;
  f.AuditOnly = true;
  auto audits = store::Events(*st, store::Global(), f);
  ASSERT_TRUE(audits);
  // Four acknowledgements were sent but only the two accepted ones may be audited; the 400 and the
  // 403 leave no event. The list starts with the newest, so back() is the call without a body,
  // recorded with an empty note, and front() the one with the note.
  ASSERT_EQ(audits->size(), 2u);
  EXPECT_EQ(audits->back().Summary, "incident.ack");
  EXPECT_EQ(json::parse(audits->back().Data), json::parse(R"({"note":""})"));
  EXPECT_EQ(json::parse(audits->front().Data), json::parse(R"({"note":"on it"})"));
}

// Stores four pieces of evidence, one for each way decoding can go: text beyond the size limit, a
// gzip stream cut part way, bytes that are no gzip, and plain text that is not valid UTF-8. Each
// must still yield an entry with a text.
TEST_F(IncidentRoutes, EvidenceText) {
  const auto id = open(shopT, now - 1h);
  std::string big(3 << 20, 'x');
  // Breaks the 3 MiB into lines of 1000 bytes. The status line then overwrites as many bytes as it
  // is long, so the total size stays the same.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  const std::string head = "HTTP 503 Service Unavailable\n";
  big.replace(0, head.size(), head);
  // Letters that do not compress well, so that a cut blob stops the stream part way.
  std::string letters(200000, 'a');
  // A fixed seed makes the letters the same on every run. The unsigned arithmetic wraps at 32 bits
  // by definition, and the upper 16 bits pick the letter. From 7 the first state is 3429651764;
  // shifted right by 16 that is 52332, which leaves 20 when divided by 26, the letter u.
  std::uint32_t seed = 7;
  for (auto& ch : letters)
    ch = static_cast<char>('a' + ((seed = seed * 1103515245u + 12345u) >> 16) % 26);
  // Evenly spread letters need about 4.7 bits each, so the whole stream is well over 100000 bytes
  // and a cut at 20000 lands inside the data, not in the trailer.
  const std::string broken = gzip(letters).substr(0, 20000);
  struct Row {
    std::string encoding;
    std::string blob;
  };
  const std::vector<Row> rows = {
      {"gzip", gzip(big)},
      {"gzip", broken},
      {"gzip", "not gzip at all"},
      {"none", "caf\xC3\xA9 \xFF\xFE end"},
  };
  // Each row gets its own second, rising in the order of the rows, and the indexes into the answer
  // below rely on that same order.
  base::Time ts = now - 50min;
  for (const auto& r : rows) {
    store::Evidence e;
    e.Incident = id;
    e.ResultTS = ts += 1s;
    e.Family = 4;
    e.Kind = "http";
    e.Encoding = r.encoding;
    // The size of the blob as stored, so for the gzip rows it counts compressed bytes, not the
    // text they decode to.
    e.Size = static_cast<std::int64_t>(r.blob.size());
    e.Blob.assign(r.blob.begin(), r.blob.end());
    ASSERT_TRUE(store::AddEvidence(*st, e));
  }
  const auto rep = get(admin, "/incidents/" + std::to_string(id) + "/evidence");
  ASSERT_EQ(rep.code, 200);
  const json ev = rep.value()["evidence"];
  // Evidence that cannot be decoded is still listed; a bad blob must not drop its entry or fail
  // the whole answer.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_FALSE(ev[0].contains("blob"));
  const std::string first = ev[0]["text"];
  // The decoded text stops at 1 MiB (1048576 bytes) of the 3145728, and the next check shows it is
  // the beginning that is kept.
  EXPECT_EQ(first.size(), 1u << 20);
  EXPECT_EQ(first, big.substr(0, 1 << 20));
  EXPECT_TRUE(first.starts_with("HTTP 503"));
  const std::string cut = ev[1]["text"];
  // How many letters come out of the cut stream depends on zlib, so only the bounds are fixed
  // here: something was recovered, but not everything. What was recovered must match the original
  // letter for letter.
  EXPECT_GT(cut.size(), 0u);
  EXPECT_LT(cut.size(), 200000u);
  EXPECT_EQ(cut, letters.substr(0, cut.size()));
  EXPECT_EQ(ev[2]["text"], "");
  // The valid two-byte letter survives, while each of the two bytes that cannot occur in UTF-8
  // becomes its own replacement character. Left as they were, they could not be put into JSON.
  EXPECT_EQ(ev[3]["text"], "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
}

// Adds four events in a known order: site.status, user.login, an audit record and host.status.
// Sign-ins count as part of the audit trail, so the filter has to gather two different kinds.
TEST_F(IncidentRoutes, EventsAndTheAuditFilter) {
  auto add = [&](const std::string& kind, const std::string& subject, std::int64_t id) {
    store::Event e;
    e.TS = now - 1h;
    e.Kind = kind;
    e.SubjectKind = subject;
    e.SubjectID = id;
    e.Summary = kind;
    auto r = store::AddEvent(*st, e);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(0);
  };
  const auto status = add("site.status", "site", shop);
  const auto login = add("user.login", "user", 1);
  ASSERT_TRUE(store::Audit(*st, "ann", "host.put", "host", web1, json::object(), now));
  const auto other = add("host.status", "host", web2);

  // The parsed answer is held in a variable because the loop walks a reference into it; looping
  // over a temporary's member would leave that reference dangling.
  auto kinds = [&](const std::string& tok, const std::string& q) {
    std::vector<std::string> out;
    const json j = get(tok, "/events" + q).value();
    for (const auto& e : j["events"]) out.push_back(e["kind"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(kinds(admin, "?audit=1"), (V{"audit", "user.login"}));
  EXPECT_EQ(kinds(admin, "?audit=0"), (V{"host.status", "site.status"}));
  // The audit record has the latest time, yet host.status comes before it: the list follows the
  // order in which events were added, not their times.
  EXPECT_EQ(kinds(admin, "?audit="), (V{"host.status", "audit", "user.login", "site.status"}));
  EXPECT_EQ(get(admin, "/events?audit=true").value()["error"], "audit: must be one of 0 or 1");
  EXPECT_EQ(kinds(admin, "?subject_kind=site&subject_id=" + std::to_string(shop)),
            V{"site.status"});
  const json page = get(admin, "/events?limit=2").value();
  // The cursor is the id of the page's second and last event, the audit record, so the following
  // page begins with user.login.
  EXPECT_EQ(page["next"].get<std::int64_t>(), page["events"][1]["id"].get<std::int64_t>());
  EXPECT_EQ(kinds(admin, "?limit=2&before=" + page["next"].dump()),
            (V{"user.login", "site.status"}));
  (void)status;
  (void)login;
  (void)other;

  // A customer or site scope never sees the audit trail, even when asking for it.
  const std::string siteTok = token(scope_of("site", {shop}, false));
  // Asking for the trail without the right to it gives an empty list, not a refusal.
  EXPECT_EQ(kinds(siteTok, "?audit=1"), V{});
  EXPECT_EQ(kinds(siteTok, ""), V{"site.status"});
}

// A reseller watches one URL from its own site and from its client's, so one target serves
// both; everything about it was written by the engine for the first monitor, and the reseller
// acknowledged its incident. The client reads the same events and incident in its own words,
// never the reseller's site, monitor, acknowledgement or alerts.
TEST_F(IncidentRoutes, ASharedTargetIsReadInTheReadersWords) {
  std::int64_t parent = 0;
  // Reads parent through its reference at each call: while it is 0 the customer made is a
  // reseller, and once it holds custA the next one is made beneath that reseller.
  auto customer = [&](const std::string& name) {
    store::Customer c;
    c.Name = name;
    c.Kind = parent == 0 ? "reseller" : "customer";
    c.Parent = parent;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  };
  // Puts a site that belongs to a given customer, which the scopes of the two customer tokens
  // below depend on.
  auto owned = [&](const std::string& domain, const std::string& on, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, on, "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  };
  const std::int64_t custA = customer("Beta Corp");
  parent = custA;
  const std::int64_t custB = customer("Alpha Ltd");
  const std::int64_t hostA = host("hb1"), hostB = host("ha1");
  const std::int64_t beta = owned("beta.test", "hb1", custA);
  const std::int64_t alpha = owned("alpha.test", "ha1", custB);
  (void)hostA;
  (void)hostB;
  // The monitor helper builds the target's key from the name, as "dns:lone" for "lone" shows, so
  // both monitors must start with the same name to share a target. The client's is renamed only
  // after that has been checked.
  store::Monitor first = monitor("beta front page", beta, 0);
  store::Monitor theirs = monitor("beta front page", alpha, 0);
  // Both monitors go to the reseller, since a target is shared only between equal checks of one
  // owner. The stored record is taken back each time, and the target ids are read from it
  // afterwards.
  for (store::Monitor* m : {&first, &theirs}) {
    m->Owner = custA;
    *m = store::UpdateMonitor(*st, store::Global(), *m, now).value();
  }
  const std::int64_t shared = first.Target;
  ASSERT_EQ(theirs.Target, shared);  // the same key and owner: the same target
  store::Monitor renamed = theirs;
  renamed.Name = "alpha home";
  ASSERT_TRUE(store::UpdateMonitor(*st, store::Global(), renamed, now));
  store::MonitorFilter mf;
  mf.Site = beta;
  const std::int64_t betaMonitor = store::Monitors(*st, store::Global(), mf).value().at(0).ID;

  const std::string tokA = token(scope_of("customer", {custA}, true), "ops-beta");
  const std::string tokB = token(scope_of("customer", {custB}, false), "");

  const auto inc = open(shared, now - 1h);
  auto event = [&](const std::string& kind, const std::string& summary) {
    store::Event e;
    e.TS = now - 30min;
    e.Kind = kind;
    e.SubjectKind = "target";
    e.SubjectID = shared;
    e.Summary = summary;
    ASSERT_TRUE(store::AddEvent(*st, e));
  };
  // The domain stands here both as the subject and inside the URL's host name. Only the subject
  // may be reworded for the client; the URL is what was really fetched and must come through
  // unchanged.
  event("incident.opened", "beta.test (http) down: 503 from https://beta.test.cdn.example/");
  event("incident.changed",
        "beta.test (http): 500 (was: 503) — the acknowledgement by ops-beta is lifted");
  event("http.notice", "beta front page: no longer 503");

  const std::string ackPath = "/api/v1/incidents/" + std::to_string(inc) + "/ack";
  ASSERT_EQ(call("POST", ackPath, {{"Authorization", "Bearer " + tokA}},
                 R"({"note":"beta's vendor is on it"})")
                .code,
            200);
  // Two alerts of one incident: mine names the reseller's monitor and channel and has an address
  // in its detail, held names neither and was kept back by a window.
  store::Alert mine, held;
  mine.TS = held.TS = now - 20min;
  mine.Incident = held.Incident = inc;
  mine.Kind = held.Kind = "open";
  mine.Monitor = betaMonitor;
  store::Channel pager;
  pager.Kind = "webhook";
  pager.Name = "beta-pager";
  pager.Owner = custA;
  pager.Config = "sealed";
  auto put = store::PutChannel(*st, store::Global(), 0, pager, now);
  ASSERT_TRUE(put) << put.error().message();
  mine.Channel = put->channel.ID;
  mine.Detail = "email ops@beta.test";
  held.Outcome = "held";
  held.Detail = "window 3";
  ASSERT_TRUE(store::AddAlert(*st, mine));
  ASSERT_TRUE(store::AddAlert(*st, held));

  // The audit trail is filtered out because the acknowledgement above wrote an event of its own,
  // which the operators' list would otherwise include.
  auto summaries = [&](const std::string& tok) {
    std::vector<std::string> out;
    const json got = get(tok, "/events?audit=0").value();
    for (const auto& e : got["events"]) out.push_back(e["summary"]);
    return out;
  };
  using V = std::vector<std::string>;
  // The operators read the summaries as they were stored, so the rewording happens when a reader
  // asks and does not alter the events.
  EXPECT_EQ(summaries(admin),
            (V{"beta front page: no longer 503",
               "beta.test (http): 500 (was: 503) — the acknowledgement by ops-beta is lifted",
               "beta.test (http) down: 503 from https://beta.test.cdn.example/"}));
  // The monitor's name in the last event becomes the client's domain, not its monitor's name
  // "alpha home", and the name of whoever acknowledged is dropped from the sentence.
  EXPECT_EQ(summaries(tokB),
            (V{"alpha.test: no longer 503",
               "alpha.test (http): 500 (was: 503) — the acknowledgement is lifted",
               "alpha.test (http) down: 503 from https://beta.test.cdn.example/"}));
  // The writer's own scope reads its own names; the lifted acknowledgement names nobody.
  EXPECT_EQ(summaries(tokA)[2], "beta.test (http) down: 503 from https://beta.test.cdn.example/");

  const std::string incPath = "/incidents/" + std::to_string(inc);
  Reply other = get(tokB, incPath);
  ASSERT_EQ(other.code, 200) << other.body;
  // Searches the raw body instead of single fields, so a leak through any key fails: "vendor"
  // catches the acknowledgement's note, "beta.test" also the detail of the sent alert.
  for (const std::string word : {"beta.test", "beta front page", "ops-beta", "vendor", "Beta"}) {
    EXPECT_EQ(other.body.find(word), std::string::npos) << word << " in " << other.body;
  }
  const json view = other.value();
  EXPECT_EQ(view["incident"]["subject"], "alpha.test");
  EXPECT_TRUE(view["incident"].contains("acked_at"));  // acknowledged, by whom is not told
  ASSERT_EQ(view["alerts"].size(), 1u);                // the subscription's, without its addressee
  EXPECT_FALSE(view["alerts"][0].contains("monitor"));
  // The list and the client's own monitor page also show the incident, so the note and the name
  // must be missing there too.
  for (const std::string& path :
       std::vector<std::string>{"/incidents", "/monitors/" + std::to_string(renamed.ID)}) {
    const std::string body = get(tokB, path).body;
    EXPECT_EQ(body.find("vendor"), std::string::npos) << path;
    EXPECT_EQ(body.find("ops-beta"), std::string::npos) << path;
  }

  for (const std::string& tok : {admin, tokA}) {
    const json full = get(tok, incPath).value();
    // The customer's acknowledgement is its side's: the operators read it as the customer's.
    const json& ack = tok == admin ? full["incident"]["customer_ack"] : full["incident"];
    // The same acknowledgement sits under different keys: by and note within customer_ack for the
    // operators, acked_by and ack_note on the incident itself for the reseller. A missing key
    // reads as an empty string and fails the comparison instead of throwing.
    EXPECT_EQ(ack.value(tok == admin ? "by" : "acked_by", ""), "ops-beta");
    EXPECT_EQ(ack.value(tok == admin ? "note" : "ack_note", ""), "beta's vendor is on it");
    EXPECT_EQ(full["alerts"].size(), 2u);
  }
  // A read-only token of the same customers is the same scope.
  EXPECT_EQ(
      get(token(scope_of("customer", {custA}, false)), incPath).value()["incident"]["ack_note"],
      "beta's vendor is on it");
}

// An incident told under one site of its check keeps that site's name once the same check is
// also put on a site whose name comes first: what was told is not reworded afterwards.
TEST_F(IncidentRoutes, AnIncidentKeepsTheSiteItWasToldUnder) {
  // Put first although its name sorts last, so that a later site can come before it in the
  // alphabet.
  const std::int64_t zed = site("zed.example", "web1");
  const std::int64_t abc = site("abc.example", "web2");
  const store::Monitor first = monitor("front page", zed, 0);
  const auto inc = open(first.Target, now - 1h);
  store::Channel pager;
  pager.Kind = "webhook";
  pager.Name = "ops-pager";
  pager.Config = "sealed";
  auto put = store::PutChannel(*st, store::Global(), 0, pager, now);
  ASSERT_TRUE(put) << put.error().message();
  // This alert is what ties the telling to a site: it records the monitor on zed.example under
  // which the incident was sent out.
  store::Alert told;
  told.TS = now - 59min;
  told.Incident = inc;
  told.Kind = "open";
  told.Monitor = first.ID;
  told.Channel = put->channel.ID;
  ASSERT_TRUE(store::AddAlert(*st, told));
  const std::string path = "/incidents/" + std::to_string(inc);
  // Asserted before the second monitor exists, so that the same check at the end shows the name
  // was kept, not that it was never there.
  ASSERT_EQ(get(admin, path).value()["incident"]["subject"], "zed.example");

  store::Monitor second = monitor("front page", abc, 0);
  ASSERT_EQ(second.Target, first.Target);
  // With this name abc.example would win by site name and by monitor name alike, so only the
  // recorded alert can keep zed.example as the subject.
  second.Name = "abc front page";  // its name now comes first as well
  ASSERT_TRUE(store::UpdateMonitor(*st, store::Global(), second, now));
  EXPECT_EQ(get(admin, path).value()["incident"]["subject"], "zed.example");
}

// The operators watch an internal page on a private address they declared; a customer
// declaring a monitor with the very same parameters is refused in the address guard's words
// (a customer's check never reaches a declared private address), and reads nothing of the
// operators' check, its results, incident or evidence.
TEST_F(IncidentRoutes, ACustomersMonitorNeverJoinsTheOperatorsCheck) {
  // Declaring the host with this address is what lets the operators' monitor of a loopback URL be
  // accepted further down.
  store::Host internal;
  internal.Name = "internal";
  internal.Addresses = {"127.0.0.8"};
  ASSERT_TRUE(store::PutHost(*st, store::Global(), internal, now));
  store::Customer c;
  c.Name = "Gamma";
  auto cust = store::CreateCustomer(*st, store::Global(), c, now);
  ASSERT_TRUE(cust) << cust.error().message();
  const std::string tok = token(scope_of("customer", {cust->ID}, true), "gamma");
  // One string serves both parties, so the parameters are equal to the byte and a difference in
  // the outcome can come only from who is asking.
  const std::string decl =
      R"({"target":{"kind":"http","params":{"url":"http://127.0.0.8:8080/status",)"
      R"("headers":{"X-Internal":"yes"}}}})";
  auto create = [&](const std::string& who) {
    Reply r = call("POST", "/api/v1/monitors", {{"Authorization", "Bearer " + who}}, decl);
    EXPECT_EQ(r.code, 201) << r.body;
    return r.code == 201 ? r.value()["monitor"]["target"].get<std::int64_t>() : 0;
  };
  const std::int64_t ops = create(admin);
  // A result, an incident and evidence give the reader routes something to show. Without them a
  // 404 for the customer could just mean that there was nothing to find.
  checks::Result past;
  past.Target = ops;
  past.TS = now - 2h;
  past.Family = 4;
  past.Pair = "single";
  past.Status = "down";
  past.Error = "HTTP 500 from the internal page";
  ASSERT_TRUE(store::AddResults(*st, std::vector<checks::Result>{past}));
  const auto inc = open(ops, now - 2h);
  store::Evidence e;
  e.Incident = inc;
  e.ResultTS = now - 2h;
  e.Family = 4;
  e.Kind = "http";
  e.Encoding = "none";
  const std::string secret = "HTTP 500\ninternal stack trace";
  e.Size = static_cast<std::int64_t>(secret.size());
  e.Blob.assign(secret.begin(), secret.end());
  ASSERT_TRUE(store::AddEvidence(*st, e));

  const Reply refused =
      call("POST", "/api/v1/monitors", {{"Authorization", "Bearer " + tok}}, decl);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.value()["error"],
            "target: address 127.0.0.8 refused: private, local or reserved");
  // Equal declarations of one owner still share.
  EXPECT_EQ(create(admin), ops);

  const std::string t = "/targets/" + std::to_string(ops);
  const std::string i = "/incidents/" + std::to_string(inc);
  // The operators' 200 on the same paths proves that the objects exist, so the customer's 404
  // comes from its scope.
  for (const std::string& path : {t, t + "/results", t + "/last", i, i + "/evidence"}) {
    EXPECT_EQ(get(tok, path).code, 404) << path;
    EXPECT_EQ(get(admin, path).code, 200) << path;
  }
  for (const std::string& path : {t + "/series", t + "/availability"}) {
    EXPECT_EQ(get(tok, path).code, 404) << path;
  }
  // The token may write, so this is not the 403 of a read-only token: the incident is simply not
  // there for this customer.
  EXPECT_EQ(call("POST", "/api/v1" + i + "/ack", {{"Authorization", "Bearer " + tok}},
                 R"({"note":"mine"})")
                .code,
            404);
  // Filtering by a target outside the scope gives an empty list with 200, unlike a site filter,
  // which answers 404.
  for (const std::string& path :
       {std::string("/incidents"), "/incidents?target=" + std::to_string(ops)}) {
    const Reply r = get(tok, path);
    ASSERT_EQ(r.code, 200) << path;
    EXPECT_TRUE(r.value()["incidents"].empty()) << r.body;
  }
  // The refused declaration must not have left a monitor behind.
  const Reply mine = get(tok, "/monitors");
  ASSERT_EQ(mine.code, 200) << mine.body;
  EXPECT_TRUE(mine.value()["monitors"].empty()) << mine.body;
}

}  // namespace
}  // namespace kestrane::api::testing
