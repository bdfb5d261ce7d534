// A real store in a temporary directory, a configuration of defaults and an engine on a test
// clock, with helpers that make hosts, sites and monitors through the store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "checks/codec.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "peers/http_receiver.hpp"
#include "platform/net/socket.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace kestrane::engine::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A peer that holds every request until released (at the latest when it goes), and the
// address that reaches it through carryTo.
struct StallingPeer {
  StallingPeer() {
    rx.set_responder([this](const peers::ReceivedRequest&) {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return released; });
      return peers::Reply{.status = 200};
    });
  }
  ~StallingPeer() { release(); }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::string url(const std::string& path) const {
    return "http://100.200.0.2:" + std::to_string(rx.port()) + path;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;   // guarded by mu
  peers::HttpReceiver rx;  // last, so its handlers end before what they wait on
};

class EngineTest : public ::testing::Test {
 public:
  // Waits up to `limit` for cond.
  template <class F>
  static bool eventually(F cond, base::Duration limit = 10s) {
    return support::eventually(std::move(cond), limit);
  }

 protected:
  void SetUp() override {
    // What the tests judge is what a check found: a busy machine must not make a run "slow".
    // A test of slowness sets its own threshold.
    cfg.checks.slow.value = std::chrono::hours(1);
    auto opened = support::open_store(tmp_.path() / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
  }
  void TearDown() override {
    eng.reset();
    if (st) (void)st->Close();
  }

  // The engine behind the public face, where the tests reach its parts.
  EngineImpl& core() { return EngineTestPeer::core(*eng); }

  // The engine over the store, on the test clock.
  EngineImpl& make() {
    eng = std::make_unique<Engine>(cfg, *st, nullptr, nullptr, &log);
    eng->Now = [this] { return now(); };
    return core();
  }

  base::Time now() const { return clock_.now(); }
  void set_now(base::Time t) { clock_.set(t); }
  void advance(base::Duration d) { clock_.advance(d); }

  std::int64_t host(const std::string& name, std::vector<std::string> addrs,
                    std::vector<std::string> tags = {}) {
    store::Host h;
    h.Name = name;
    h.Addresses = std::move(addrs);
    h.Tags = std::move(tags);
    auto put = store::PutHost(*st, store::Global(), h, now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host.ID : 0;
  }

  // A monitor of the kind with the parameters; gives the monitor (its Target is the check).
  store::Monitor monitor(const std::string& kind, const json& params, int interval = 300,
                         const std::string& name = "", const json& thresholds = json::object(),
                         std::int64_t on_host = 0, std::int64_t owner_host = 0) {
    store::Target t;
    t.Kind = kind;
    t.Params = params.dump();
    if (kind == "http") {
      t.Key = checks::DecodeHTTPParams(t.Params)->Key();
    } else {
      t.Key = kind + ":" + t.Params;
    }
    t.OwnerHost = owner_host;
    store::Monitor m;
    m.Name = name;
    m.Interval = interval;
    m.Thresholds = thresholds.dump();
    m.Host = on_host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : store::Monitor{};
  }

  // A customer; a site of a customer placed on a host (by name); a customer's monitor of the
  // URL on its site (monitors of one URL share a target).
  std::int64_t customer(const std::string& name) {
    auto made = store::CreateCustomer(*st, store::Global(), store::Customer{.Name = name}, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::int64_t ownedSite(const std::string& domain, std::int64_t owner, const std::string& on) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, on, "manual", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  store::Monitor ownedMonitor(const std::string& name, std::int64_t owner, std::int64_t site,
                              const std::string& url) {
    store::Target t;
    t.Kind = "http";
    t.Params = json{{"url", url}}.dump();
    t.Key = checks::DecodeHTTPParams(t.Params)->Key();
    store::Monitor m;
    m.Name = name;
    m.Owner = owner;
    m.Site = site;
    m.Interval = 60;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : store::Monitor{};
  }

  // Every connection the engine's deliveries dial goes to the receiver, whatever the address:
  // the address guard still sees the address the channel names.
  void carryTo(const peers::HttpReceiver& rx) {
    core().Dial = [port = rx.port()](const base::Context& ctx, const std::string&,
                                     const std::string&) {
      return platform::net::dial(ctx, *platform::net::IP::parse("127.0.0.2"),
                                 static_cast<std::uint16_t>(port));
    };
  }
  // The same, but what a stalling peer's address names goes there.
  void carryTo(const peers::HttpReceiver& rx, const StallingPeer& stall) {
    core().Dial = [rxPort = rx.port(), stallPort = stall.rx.port()](
                      const base::Context& ctx, const std::string&, const std::string& addr) {
      const bool toStall = addr.starts_with("100.200.0.2:");
      return platform::net::dial(ctx, *platform::net::IP::parse("127.0.0.2"),
                                 static_cast<std::uint16_t>(toStall ? stallPort : rxPort));
    };
  }
  // The receiver's URL under a public address (one no guard refuses).
  static std::string publicURL(const peers::HttpReceiver& rx, const std::string& path) {
    return "http://100.200.0.1:" + std::to_string(rx.port()) + path;
  }

  // Runs a statement on the main file (a trigger that makes later writes fail, say).
  void sql(const std::string& statement) {
    auto r = st->main().write([&](store::Tx& tx) -> base::Result<void> {
      auto e = tx.exec(statement);
      if (!e) return base::fail(e.error());
      return base::ok();
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // After `n` monitors exist, a new one is refused as a full disk would refuse it.
  void monitorsRefusedAfter(int n) {
    sql("CREATE TRIGGER full_disk BEFORE INSERT ON monitors WHEN (SELECT count(*) FROM "
        "monitors) >= " +
        std::to_string(n) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }

  // Lines the engine logged so far.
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

  support::TempDir tmp_{"engine"};
  config::Config cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Engine> eng;
  std::mutex logMu_;
  std::vector<std::string> lines_;
  base::Logger log{[this](std::string_view line) {
    std::lock_guard lock(logMu_);
    lines_.emplace_back(line);
  }};

 private:
  support::TestClock clock_{base::from_unix(1'700'000'050)};
};

}  // namespace kestrane::engine::testing
