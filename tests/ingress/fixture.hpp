// A real store in a temporary directory and the ingress over it on a test clock, with helpers
// that mint join tokens, enrol agents and send requests through the ingress's router.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "ingress/ingress.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/hosts.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace kestrane::ingress::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a newly opened store and a server over it, and requests are served in-process by
// the server's own handler, with no socket involved. `call` is the single way in: `push` adds the
// bearer header and `enrol` first mints a token, then both go through it. The remaining helpers
// read the store directly, so a test can compare an answer with what was recorded. Server and
// helpers share one test clock, which lets tests compare stored times exactly.
class IngressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = support::open_store(tmp_.path() / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    srv = New(*st, &log);
    srv->Now = clock.clock();
  }
  // gtest runs this even when SetUp failed or was skipped, so `st` may still be null. The server
  // goes first because it was built on the store and holds a pointer to `log`.
  void TearDown() override {
    srv.reset();
    if (st) (void)st->Close();
  }

  base::Time now() const { return clock.now(); }

  struct Reply {
    int code = 0;
    std::string body;
    http::Headers headers;
    // With exceptions off, a body that is not JSON gives a discarded value; calling `.value(key,
    // ...)` on that still throws, since it is not an object.
    json value() const { return json::parse(body, nullptr, false); }
  };

  // One request through the ingress's router from the peer address `from`.
  Reply call(const std::string& method, const std::string& target, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::string from = "192.0.2.50") {
    http::Request r(method, target);
    for (auto& [k, v] : headers) r.headers().add(k, v);
    r.set_body(std::move(body));
    r.set_client(std::move(from), 40000);
    http::Recorder rec;
    srv->Handler().serve(r, rec);
    return Reply{rec.code(), rec.body(), rec.headers()};
  }
  Reply push(const std::string& credential, const json& body,
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::string from = "192.0.2.50") {
    headers.emplace_back("Authorization", "Bearer " + credential);
    return call("POST", "/agent/v1/push", body.dump(), std::move(headers), std::move(from));
  }

  // A join token's secret for the host name (empty: any host).
  std::string joinToken(const std::string& host = "") {
    auto made = store::CreateJoinToken(*st, store::Global(), host, "", 1h, now());
    // ASSERT_* cannot be used in a function that returns a value, so a failure is recorded here
    // and the test runs on with an empty secret.
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->secret : "";
  }
  // Enrols an agent for the host through the endpoint; gives its credential.
  std::string enrol(const std::string& host, const json& info = nullptr) {
    // A new token is minted on each call, so enrolling the same host twice works and replaces its
    // earlier credential.
    json body = {{"token", joinToken(host)}, {"name", host}, {"version", "1.0"}};
    if (!info.is_null()) body["info"] = info;
    Reply r = call("POST", "/agent/v1/enrol", body.dump());
    EXPECT_EQ(r.code, 201) << r.body;
    return r.value().value("credential", "");
  }
  store::Agent agentOf(const std::string& credential) {
    auto a = store::AgentByCredential(*st, credential);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : store::Agent{};
  }
  // Tests rely on the newest event coming first: `front()` is the latest, `back()` the oldest.
  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    auto list = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<store::Event>{};
  }
  store::Host hostNamed(const std::string& name) {
    auto h = store::HostByName(*st, store::Global(), name);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : store::Host{};
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(logMu_);
    return lines_;
  }
  std::string logText() {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

  support::TempDir tmp_{"ingress"};
  support::TestClock clock{support::utc(2026, 3, 14, 12, 0, 0)};
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Server> srv;

 private:
  std::mutex logMu_;
  std::vector<std::string> lines_;

 protected:
  // Declared after the mutex and the lines it captures, so it is destroyed before them.
  base::Logger log{[this](std::string_view line) {
    std::lock_guard lock(logMu_);
    lines_.emplace_back(line);
  }};
};

}  // namespace kestrane::ingress::testing
