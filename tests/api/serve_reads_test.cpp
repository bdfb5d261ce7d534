// The built service end to end: a site on nginx at 127.0.0.2 answering 503, seeded through
// the store; the event stream shows the results as they come, the failure becomes a
// confirmed incident about the site, acknowledging it without a body works, its evidence
// reads as text, and a newest-first walk with "before" over results that share their times
// (both address families of one run) misses and repeats nothing.
#include "api/serve_fixture.hpp"
#include "peers/nginx.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/results.hpp"

namespace kestrane::api::testing {
namespace {

class ServeReads : public ServeTest {};

TEST_F(ServeReads, StreamIncidentAckEvidenceAndAWalkBack) {
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  nginx.start("server {\n listen 127.0.0.2:" + std::to_string(port) +
              ";\n location / { return 503 'Service down'; }\n}\n");
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
  spec["sites"] = {{{"domain", "site1.test"}, {"host", "web1"}}};
  spec["monitors"] = {{{"name", "site1"},
                       {"kind", "http"},
                       {"params",
                        {{"url", "http://127.0.0.2:" + std::to_string(port) + "/"},
                         {"headers", {{"host", "site1.test"}}}}},
                       {"site", "site1.test"},
                       {"interval", 300}}};
  std::ofstream(path("spec.json")) << spec.dump();
  ASSERT_TRUE(output({SEED_BINARY, path("db"), path("spec.json")}));

  // Earlier runs of the site's check over both families: pairs of results sharing a time.
  const base::Time walkUntil = base::now() - 10min;
  std::int64_t target = 0;
  {
    auto st = store::Open(path("db"));
    ASSERT_TRUE(st) << st.error().message();
    store::MonitorFilter f;
    auto mons = store::Monitors(**st, store::Global(), f);
    ASSERT_TRUE(mons);
    for (const auto& m : *mons) {
      if (m.Name == "site1") target = m.Target;
    }
    ASSERT_NE(target, 0);
    std::vector<checks::Result> rows;
    for (int i = 1; i <= 7; ++i) {
      for (int fam : {4, 6}) {
        checks::Result r;
        r.Target = target;
        r.TS = walkUntil - std::chrono::minutes(i) + 125ms;
        r.Family = fam;
        r.Status = i % 3 == 0 ? "down" : "ok";
        rows.push_back(r);
      }
    }
    ASSERT_TRUE(store::AddResults(**st, rows));
    ASSERT_TRUE((*st)->Close());
  }

  const std::string cfg = path("kestrane.yaml");
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key")
                     << "\nchecks:\n  confirm: [1s, 1s]\n";
  ASSERT_NO_FATAL_FAILURE(launch(cfg));

  // The stream: the opening block, then the site's results as the engine makes them.
  RawClient stream(addr_, 30s);
  ASSERT_TRUE(stream.send("GET /api/v1/stream HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                          token_ + "\r\n\r\n"));
  auto head = stream.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  std::string text;
  while (text.find("event: result\ndata: ") == std::string::npos) {
    auto chunk = stream.read_chunk();
    ASSERT_TRUE(chunk && !chunk->empty()) << text << logged();
    text += *chunk;
  }
  EXPECT_TRUE(text.starts_with("retry: 5000\n\n")) << text;

  // The 503 becomes a confirmed incident about the site.
  json incident;
  ASSERT_TRUE(eventually(
      [&] {
        auto [code, j] = ask("GET", "/api/v1/incidents?open=1");
        if (code != 200) return false;
        for (const auto& i : j["incidents"]) {
          if (i.contains("confirmed") && i["subject"] == "site1.test") incident = i;
        }
        return !incident.is_null();
      },
      40s))
      << logged();
  EXPECT_EQ(incident["site"].get<std::int64_t>(), 1);
  const std::string id = std::to_string(incident["id"].get<std::int64_t>());

  auto [ackCode, acked] = ask("POST", "/api/v1/incidents/" + id + "/ack");
  ASSERT_EQ(ackCode, 200) << acked.dump();
  EXPECT_EQ(acked["incident"]["acked_by"], "admin") << acked.dump();

  auto [evCode, ev] = ask("GET", "/api/v1/incidents/" + id + "/evidence");
  ASSERT_EQ(evCode, 200);
  ASSERT_FALSE(ev["evidence"].empty()) << ev.dump();
  EXPECT_TRUE(ev["evidence"][0]["text"].get<std::string>().starts_with("HTTP 503")) << ev.dump();

  // Newest first, two at a time, over the seeded pairs: each page ends between two times.
  const std::string base = "/api/v1/targets/" + std::to_string(target) +
                           "/results?since=-24h&until=" + base::rfc3339(walkUntil) + "&desc=1";
  auto [allCode, all] = ask("GET", base);
  ASSERT_EQ(allCode, 200);
  ASSERT_EQ(all["results"].size(), 14u);
  json walked = json::array();
  std::string before;
  for (int page = 0; page < 20; ++page) {
    auto [code, j] = ask("GET", base + "&limit=2" + (before.empty() ? "" : "&before=" + before));
    ASSERT_EQ(code, 200);
    for (const auto& r : j["results"]) walked.push_back(r);
    if (!j.contains("next")) break;
    before = j["next"].get<std::string>();
  }
  EXPECT_EQ(walked, all["results"]);

  EXPECT_EQ(stop(), 0) << logged();
  // The shutdown ended the stream: the connection closes.
  EXPECT_TRUE(stream.closed_by_peer());
}

}  // namespace
}  // namespace kestrane::api::testing
