// A real store in a temporary directory, an engine over it (never started) and the API server,
// with helpers that mint tokens, open console sessions and send requests through the router.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "auth/sessions.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/tokens.hpp"
#include "store/access/users.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "support/scope.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::api::testing {

using nlohmann::json;

using support::scope_of;

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = support::open_store(tmp_.path() / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    eng = std::make_unique<engine::Engine>(cfg, *st, nullptr, nullptr, &log);
    srv = New(*eng, &log);
    srv->Now = [this] { return now; };
    sessions = auth::NewSessions(*st, std::chrono::hours(1), false, "kestrane_session");
    srv->Session = [this](const http::Request& r) { return sessions->Get(r, now); };
  }
  void TearDown() override {
    srv.reset();
    eng.reset();
    if (st) (void)st->Close();
  }

  // A token's secret with the scope; expires zero = never.
  std::string token(const store::Scope& scope, std::string label = "t",
                    base::Time expires = base::Time{}) {
    store::Token t;
    t.Label = std::move(label);
    t.Scope = scope;
    t.Expires = expires;
    auto made = store::CreateToken(*st, store::Global(), t, now);
    EXPECT_TRUE(made) << made.error().message();
    if (made) lastTokenID = made->token.ID;
    return made ? made->secret : "";
  }

  // The cookie header of a fresh session for a new account with the scope.
  std::string cookie(const std::string& login, const store::Scope& scope) {
    store::User u;
    u.Login = login;
    u.Scope = scope;
    auto made = store::CreateUser(*st, store::Global(), u, "$argon2id$x", now);
    EXPECT_TRUE(made) << made.error().message();
    http::Recorder rec;
    EXPECT_TRUE(sessions->Login(rec, *made, now));
    std::string set = std::string(rec.headers().get("Set-Cookie"));
    return set.substr(0, set.find(';'));
  }

  struct Reply {
    int code = 0;
    std::string body;
    http::Headers headers;
    json value() const { return json::parse(body, nullptr, false); }
  };

  Reply call(const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    http::Request r(method, target);
    for (auto& [k, v] : headers) r.headers().add(k, v);
    r.set_body(std::move(body));
    http::Recorder rec;
    srv->handler()(r, rec);
    return Reply{rec.code(), rec.body(), rec.headers()};
  }

  // Log lines written so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(logMu_);
    return lines_;
  }
  bool logged(const std::string& text) {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  support::TempDir tmp_{"api"};
  base::Time now = base::from_unix(1'750'000'000);
  config::Config cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<engine::Engine> eng;
  // The engine behind the public face, where the tests reach its parts.
  engine::EngineImpl& core() { return engine::EngineTestPeer::core(*eng); }
  std::unique_ptr<Server> srv;
  std::unique_ptr<auth::Sessions> sessions;
  std::int64_t lastTokenID = 0;

 private:
  std::mutex logMu_;
  std::vector<std::string> lines_;

 protected:
  base::Logger log{[this](std::string_view line) {
    std::lock_guard lock(logMu_);
    lines_.emplace_back(line);
  }};
};

}  // namespace kestrane::api::testing
