// The engine's loop under a test clock: readiness, dispatch into worker slots, reloads, run-now
// requests and shutdown with a run in flight.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "peers/tcp_server.hpp"
#include "store/results/results.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

class Loop : public EngineTest {
 protected:
  // Runs the engine's loop on a thread until stop().
  void start() {
    ctx_ = base::Context::background().with_cancel();
    runner_ = std::jthread([this] { out_ = eng->Run(ctx_); });
  }
  base::Result<void> stop() {
    ctx_.cancel();
    if (runner_.joinable()) runner_.join();
    return out_;
  }
  void TearDown() override {
    (void)stop();
    EngineTest::TearDown();
  }

  // Updates of a kind received so far.
  static std::vector<json> drain(Subscription& sub, const std::string& kind) {
    std::vector<json> out;
    while (auto u = sub.TryPop()) {
      if (u->Kind == kind) out.push_back(json::parse(*u->Data));
    }
    return out;
  }

  base::Context ctx_ = base::Context::background();
  std::jthread runner_;
  base::Result<void> out_;
};

TEST_F(Loop, FirstLookIsDispatchedWhenTheTestClockReachesIt) {
  const auto m = monitor("bogus", {{"n", 1}}, 300, "odd one");
  EngineImpl& e = make();
  EXPECT_TRUE(e.Ready());  // an engine whose loop never started counts as ready
  auto [sub, cancel] = e.Bus.Subscribe();
  start();
  ASSERT_TRUE(eventually([&] { return e.loads() == 1 && e.Ready(); }));
  EXPECT_TRUE(eventually([&] { return logged("targets=1 workers=64"); }));

  // Nothing is due before the first look (now + 2 s).
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sub->Size(), 0u);
  advance(2s);
  ASSERT_TRUE(eventually([&] { return sub->Size() >= 2; }));
  std::vector<json> results, planned;
  while (auto u = sub->TryPop()) {
    // Settling may add its own messages (a notice event); only these two kinds are looked at.
    if (u->Kind == "result") results.push_back(json::parse(*u->Data));
    if (u->Kind == "planned") planned.push_back(json::parse(*u->Data));
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "unknown");
  EXPECT_EQ(results[0]["error_class"], "protocol");
  EXPECT_EQ(results[0]["error"], "unknown check kind bogus");
  EXPECT_EQ(results[0]["kind"], "bogus");
  EXPECT_EQ(results[0]["monitor"], m.ID);
  EXPECT_EQ(results[0]["pair"], "single");
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0]["target"], m.Target);
  EXPECT_EQ(planned[0]["name"], "odd one");
  EXPECT_EQ(planned[0]["interval"], 300);
  EXPECT_EQ(planned[0]["at"], "2023-11-14T22:15:00Z");  // the grid point after now

  ASSERT_TRUE(eventually([&] { return e.inFlight() == 0; }));
  store::ResultFilter f;
  f.Target = m.Target;
  f.From = now() - 1h;
  f.To = now() + 1h;
  auto stored = store::Results(*st, store::Global(), f, now());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->size(), 1u);
  auto costs = e.Costs();
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs[0].Kind, "bogus");
  EXPECT_EQ(costs[0].Runs, 1);
  EXPECT_TRUE(e.Costs().empty());
  EXPECT_TRUE(stop());
  cancel();
}

// Each rebuild that removes a site's check starts a short background task; hundreds of them
// leave no ended threads waiting for the shutdown.
TEST_F(Loop, RebuildsRemovingChecksLeaveNoEndedTasksBehind) {
  host("web1", {"127.0.0.2"});
  store::Site site;
  site.Domain = "site1.test";
  auto put = store::PutSite(*st, store::Global(), site, "web1", "", now());
  ASSERT_TRUE(put) << put.error().message();
  store::Target t;
  t.Kind = "dns";
  t.Params = json{{"name", "site1.test"}}.dump();
  t.Key = "dns:" + t.Params;
  store::Monitor m;
  m.Site = put->site.ID;
  auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
  ASSERT_TRUE(made) << made.error().message();
  EngineImpl& e = make();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), made->ID, false, now()));
    ASSERT_TRUE(e.load());
    ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), made->ID, true, now()));
    ASSERT_TRUE(e.load());
  }
  EXPECT_LT(e.tasksHeld(), 50u);
}

TEST_F(Loop, FailedLoadLeavesTheEngineNotReady) {
  EngineImpl& e = make();
  ASSERT_TRUE(st->Close());
  auto r = e.Run(base::Context::background());
  EXPECT_FALSE(r);
  EXPECT_FALSE(e.Ready());
}

TEST_F(Loop, TwoReloadsWhileBusyMakeOneRebuild) {
  monitor("bogus", {{"n", 1}});
  EngineImpl& e = make();
  e.Reload();
  e.Reload();
  start();
  ASSERT_TRUE(eventually([&] { return e.loads() == 2; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(e.loads(), 2);
  e.Reload();
  ASSERT_TRUE(eventually([&] { return e.loads() == 3; }));
}

// A check asked for again while its asked-for run waits keeps that one run: a client asking a
// thousand times queues one.
TEST_F(Loop, CheckNowKeepsOneAskedForRunPerCheck) {
  const auto m = monitor("bogus", {{"n", 1}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  auto first = e.CheckNow(m.Target);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  for (int i = 0; i < 1000; ++i) {
    auto again = e.CheckNow(m.Target);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  int asked = 0;
  for (const auto& u : e.Upcoming(1s, 0)) asked += u.Reason == "asked for";
  EXPECT_EQ(asked, 1);
  auto refused = e.CheckNow(42);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "check #42 is not running (paused, or archived)");
}

TEST_F(Loop, RunOfACheckThatLeftThePlanIsDoneAtOnce) {
  cfg.budget.workers = 0;
  EngineImpl& e = make();
  EXPECT_EQ(e.workers(), 1);
  ASSERT_TRUE(e.load());
  e.sched().Set(scheduler::Entry{999, 300s, "", 1, "bogus"}, now());
  e.sched().Schedule(999, now(), -1, "asked for");
  auto ctx = base::Context::background();
  e.dispatch(ctx, now());
  EXPECT_EQ(e.inFlight(), 0);
  EXPECT_EQ(e.sched().Stats(now()).Running, 0);
  EXPECT_TRUE(e.Upcoming(1h, 0).empty());  // rows outside the plan are left out
}

// A peer that reads a request and answers it after `delay`, unless the test ends first.
peers::TcpServer::Handler slowAnswer(base::Duration delay) {
  return [delay](int fd, std::stop_token stop) {
    peers::TcpServer::read_until(fd, "\r\n\r\n");
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    peers::TcpServer::send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  };
}

TEST_F(Loop, ShutdownWaitsForTheRunInFlightAndStoresNothingForIt) {
  peers::TcpServer peer("127.0.0.2", slowAnswer(3s));
  host("web1", {"127.0.0.2"});
  const std::string url = "http://127.0.0.2:" + std::to_string(peer.port()) + "/";
  const auto a = monitor("http", {{"url", url + "a"}});
  const auto b = monitor("http", {{"url", url + "b"}});
  cfg.budget.workers = 1;
  log.set_level(base::Level::debug);
  EngineImpl& e = make();
  auto [sub, cancel] = e.Bus.Subscribe();
  start();
  ASSERT_TRUE(eventually([&] { return e.Ready() && e.loads() == 1; }));
  advance(3s);
  ASSERT_TRUE(eventually([&] { return e.inFlight() == 1; }));
  // The one slot is taken: the other check's first look waits, dispatch asks for nothing.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(e.inFlight(), 1);
  EXPECT_EQ(e.sched().Stats(now()).Running, 1);

  EXPECT_TRUE(stop());
  EXPECT_EQ(e.inFlight(), 0);
  EXPECT_EQ(e.sched().Stats(now()).Running, 0);
  EXPECT_TRUE(drain(*sub, "result").empty());
  EXPECT_TRUE(logged("run dropped: the server stopped asking"));
  for (auto id : {a.Target, b.Target}) {
    store::ResultFilter f;
    f.Target = id;
    f.From = now() - 1h;
    f.To = now() + 1h;
    auto stored = store::Results(*st, store::Global(), f, now());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
  }
  cancel();
}

TEST_F(Loop, RunPastItsTimeoutIsStillSettled) {
  peers::TcpServer peer("127.0.0.2", slowAnswer(10s));
  host("web1", {"127.0.0.2"});
  auto m =
      monitor("http", {{"url", "http://127.0.0.2:" + std::to_string(peer.port()) + "/slow"}}, 300);
  store::Monitor edit = m;
  edit.Timeout = 1;
  ASSERT_TRUE(store::UpdateMonitor(*st, store::Global(), edit, now()));
  EngineImpl& e = make();
  auto [sub, cancel] = e.Bus.Subscribe();
  start();
  ASSERT_TRUE(eventually([&] { return e.Ready() && e.loads() == 1; }));
  advance(3s);
  std::vector<json> results;
  ASSERT_TRUE(eventually([&] {
    auto got = drain(*sub, "result");
    results.insert(results.end(), got.begin(), got.end());
    return !results.empty();
  }));
  EXPECT_EQ(results[0]["status"], "down");
  EXPECT_EQ(results[0]["target"], m.Target);
  cancel();
}

}  // namespace
}  // namespace kestrane::engine
