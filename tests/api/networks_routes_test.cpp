// The edge-network routes over a real engine: the list of known networks, and a refresh that
// reads the published lists from a server on loopback, rewrites the networks directory and
// swaps the engine's set whole, or changes nothing when it fails.
#include <memory>

#include "api/fleet_fixture.hpp"
#include "cdn/cdn.hpp"
#include "platform/embedded/embedded.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace kestrane::api::testing {
namespace {

// The provider's two lists served on loopback; a status other than 200 breaks the v6 list.
struct PublishedLists {
  std::string v4 = "173.245.48.0/20\n103.21.244.0/22\n104.16.0.0/13\n";
  std::string v6 = "2400:cb00::/32\n2606:4700::/32\n";
  int v6Status = 200;
  http::Router router;
  std::unique_ptr<http::Server> server;

  PublishedLists() {
    (void)router.handle("GET /ips-v4",
                        [this](http::Request&, http::ResponseWriter& w) { w.write(v4); });
    (void)router.handle("GET /ips-v6", [this](http::Request&, http::ResponseWriter& w) {
      w.write_header(v6Status);
      w.write(v6);
    });
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    server = std::make_unique<http::Server>(o, router.handler());
    EXPECT_TRUE(server->start());
  }
  cdn::ListURLs urls() const {
    return {.v4 = "http://" + server->address() + "/ips-v4",
            .v6 = "http://" + server->address() + "/ips-v6"};
  }
};

class NetworkRoutes : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    if (HasFatalFailure()) return;
    dir = (tmp_.path() / "networks").string();
    auto set = cdn::Load(&platform::embedded::builtin(), dir);
    ASSERT_TRUE(set) << set.error().message();
    eng->SetEdges(std::make_shared<const cdn::Set>(std::move(*set)), dir);
    eng->SetEmbeddedNetworks(&platform::embedded::builtin());
    core().edgeLists = lists.urls();
  }

  std::vector<store::Event> refreshEvents() {
    store::EventFilter f;
    f.Kind = "networks.refresh";
    auto evs = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(evs) << evs.error().message();
    return evs ? *evs : std::vector<store::Event>{};
  }

  PublishedLists lists;
  std::string dir;
};

TEST_F(NetworkRoutes, ListsTheKnownNetworks) {
  auto got = ask(reader, "GET", "/networks");
  ASSERT_EQ(got.code, 200) << got.body;
  const auto list = got.value()["networks"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "cloudflare");
  EXPECT_EQ(list[0]["label"], "Cloudflare");
  EXPECT_EQ(list[0]["prefixes"].size(), 22u);
  // The keys in the record's own order.
  EXPECT_EQ(got.body.find(R"({"name":"cloudflare","label":"Cloudflare",)"), 13u) << got.body;
}

TEST_F(NetworkRoutes, RefreshReadsThePublishedListsAndSwapsTheSet) {
  const auto before = eng->Edges();
  // A writer limited to one host may refresh too.
  const std::string hostWriter = token(scope_of("host", {hostID("web1")}, true), "hw");
  auto got = ask(hostWriter, "POST", "/networks/cloudflare/refresh");
  ASSERT_EQ(got.code, 200) << got.body;
  const auto p = got.value()["network"];
  EXPECT_EQ(p["name"], "cloudflare");
  EXPECT_EQ(p["prefixes"].size(), 5u);
  EXPECT_EQ(p["source"], lists.urls().v4 + " + " + lists.urls().v6);

  const auto after = eng->Edges();
  ASSERT_NE(after, before);
  EXPECT_EQ(after->Providers()[0].Prefixes.size(), 5u);
  EXPECT_EQ(after->OfString("104.16.3.4"), "cloudflare");
  EXPECT_EQ(after->OfString("172.64.0.1"), "");  // only in the built-in list

  const auto evs = refreshEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary,
            "Cloudflare: 5 prefixes read from " + lists.urls().v4 + " + " + lists.urls().v6);
  EXPECT_EQ(evs[0].Actor, "admin");
  EXPECT_EQ(evs[0].SubjectKind, "server");
  const auto trail = audits();
  ASSERT_FALSE(trail.empty());
  EXPECT_EQ(trail[0].Summary, "networks.refresh");
  EXPECT_EQ(json::parse(trail[0].Data), json::parse(R"({"network":"cloudflare","prefixes":5})"));

  EXPECT_EQ(ask(reader, "POST", "/networks/cloudflare/refresh").code, 403);
}

TEST_F(NetworkRoutes, RefusedAndFailedRefreshesChangeNothing) {
  const auto before = eng->Edges();
  struct Case {
    std::string name, path;
    int v6Status;
    int code;
    std::string error;  // the start of the answer's error
  } cases[] = {
      // Not the network's fault but the asker's: a refusal, and the path word never becomes
      // a path.
      {"no published list", "/networks/nosuch/refresh", 200, 400,
       "no published list is known for \"nosuch\" — drop a file in "},
      {"a name with a path in it", "/networks/..%2F..%2Fetc/refresh", 200, 400,
       "400 Bad Request: an encoded \"/\" inside a name of the path"},
      {"the download fails", "/networks/cloudflare/refresh", 404, 500, "http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lists.v6Status = c.v6Status;
    auto got = as_admin("POST", c.path);
    EXPECT_EQ(got.code, c.code) << got.body;
    // The router's own refusal is plain text; a handler's is the JSON error body.
    const json said = got.value();
    const std::string error = said.is_object() ? said["error"].get<std::string>() : got.body;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << got.body;
    EXPECT_EQ(eng->Edges(), before);
  }
  EXPECT_TRUE(refreshEvents().empty());
  EXPECT_TRUE(audits().empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/cloudflare.yaml"));
}

}  // namespace
}  // namespace kestrane::api::testing
