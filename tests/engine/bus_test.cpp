// The live-update bus: bounded queues, publishers that never wait, cancellation.
#include "engine/bus.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/impl.hpp"
#include "fixture.hpp"

namespace kestrane::engine {
namespace {

TEST(Bus, SubscriberThatNeverReadsKeepsTheFirst256AndOthersGetEverything) {
  Bus bus;
  auto [idle, cancel_idle] = bus.Subscribe();
  auto [reader, cancel_reader] = bus.Subscribe();
  int got = 0;
  for (int i = 0; i < 300; ++i) {
    bus.Publish("result", std::to_string(i));
    while (auto u = reader->TryPop()) {
      EXPECT_EQ(*u->Data, std::to_string(got));
      ++got;
    }
  }
  EXPECT_EQ(got, 300);
  ASSERT_EQ(idle->Size(), Subscription::kRoom);
  EXPECT_EQ(*idle->TryPop()->Data, "0");
  std::string last;
  while (auto u = idle->TryPop()) last = *u->Data;
  EXPECT_EQ(last, "255");
  cancel_idle();
  cancel_reader();
}

TEST(Bus, CancelStopsDeliveryButQueuedUpdatesStayReadable) {
  Bus bus;
  auto [sub, cancel] = bus.Subscribe();
  bus.Publish("event", "1");
  cancel();
  cancel();  // harmless twice
  bus.Publish("event", "2");
  EXPECT_EQ(bus.Subscribers(), 0u);
  auto u = sub->TryPop();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->JSON(), R"({"kind":"event","data":1})");
  EXPECT_FALSE(sub->TryPop());
}

TEST(Bus, PopWaitsForAnUpdateOrTheContext) {
  Bus bus;
  auto [sub, cancel] = bus.Subscribe();
  auto ctx = base::Context::background().with_cancel();
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus.Publish("status", "{}");
  });
  auto u = sub->Pop(ctx, std::chrono::seconds(5));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Kind, "status");
  ctx.cancel();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sub->Pop(ctx, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  cancel();
}

TEST(Bus, WakeFollowsEveryTakenUpdateAndTakeAllEmptiesTheQueue) {
  Bus bus;
  int woken = 0;
  auto [sub, cancel] = bus.Subscribe([&] { ++woken; });
  for (std::size_t i = 0; i < Subscription::kRoom + 4; ++i) bus.Publish("event", std::to_string(i));
  // A full queue refuses the update and wakes nobody.
  EXPECT_EQ(woken, static_cast<int>(Subscription::kRoom));
  auto all = sub->TakeAll();
  ASSERT_EQ(all.size(), Subscription::kRoom);
  EXPECT_EQ(*all.front().Data, "0");
  EXPECT_EQ(*all.back().Data, std::to_string(Subscription::kRoom - 1));
  EXPECT_EQ(sub->Size(), 0u);
  bus.Publish("event", "again");
  EXPECT_EQ(woken, static_cast<int>(Subscription::kRoom) + 1);
  cancel();
}

// The bus decides where an update goes: a scoped queue takes only what its visibility allows,
// so updates for others never fill it, and a cancelled one leaves no trace in the routing.
TEST(Bus, ScopedQueueHoldsOnlyItsOwnUpdates) {
  Bus bus;
  Visibility seven;
  seven.sites = {7};
  seven.hosts = {70};
  seven.targets = {700};
  auto [mine, cancel_mine] = bus.Subscribe(seven);
  auto [all, cancel_all] = bus.Subscribe();
  // Far more updates for others than the queue has room for, then one of each realm.
  for (std::size_t i = 0; i < 2 * Subscription::kRoom; ++i) {
    bus.Publish("result", R"({"target":701})");
  }
  // What another's check wrote about its site is that check's, not the site's.
  bus.Publish("event", R"({"subject_kind":"site","subject_id":7,"target":701})");
  const std::vector<std::pair<std::string, std::string>> own = {
      {"result", R"({"target":700})"},
      {"status", R"({"kind":"site","id":7})"},
      {"status", R"({"kind":"host","id":70})"},
      {"event", R"({"subject_kind":"target","subject_id":700})"},
      {"event", R"({"subject_kind":"site","subject_id":7,"target":700})"},
  };
  for (const auto& [kind, data] : own) bus.Publish(kind, data);
  bus.Publish("planned", R"({"target":700})");
  auto got = mine->TakeAll();
  ASSERT_EQ(got.size(), own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(got[i].Kind, own[i].first);
    EXPECT_EQ(*got[i].Data, own[i].second);
  }
  EXPECT_EQ(all->Size(), Subscription::kRoom);

  // A second stream of the same scope gets the same; the first, cancelled, nothing more.
  auto [again, cancel_again] = bus.Subscribe(seven);
  cancel_mine();
  bus.Publish("result", R"({"target":700})");
  EXPECT_EQ(mine->Size(), 0u);
  EXPECT_EQ(again->Size(), 1u);
  cancel_again();
  cancel_all();
  EXPECT_EQ(bus.Subscribers(), 0u);
}

// A subscriber whose sides change (a site handed to another customer) takes only the new
// sides' updates from then on, and what waits in its queue for the old ones is dropped.
TEST(Bus, ARescopedQueueKeepsOnlyWhatItsNewSidesAllow) {
  Bus bus;
  Visibility seven;
  seven.sites = {7, 8};
  auto [sub, cancel] = bus.Subscribe(seven);
  bus.Publish("status", R"({"kind":"site","id":7})");
  bus.Publish("event", R"({"subject_kind":"site","subject_id":7})");
  bus.Publish("status", R"({"kind":"site","id":8})");
  Visibility eight;
  eight.sites = {8, 9};
  bus.Rescope(sub, eight);
  bus.Publish("status", R"({"kind":"site","id":7})");
  bus.Publish("status", R"({"kind":"site","id":9})");
  std::vector<std::string> got;
  for (const auto& u : sub->TakeAll()) got.push_back(*u.Data);
  EXPECT_EQ(got,
            (std::vector<std::string>{R"({"kind":"site","id":8})", R"({"kind":"site","id":9})"}));
  // A cancelled subscription stays out of the bus.
  cancel();
  bus.Rescope(sub, seven);
  bus.Publish("status", R"({"kind":"site","id":7})");
  EXPECT_EQ(sub->Size(), 0u);
  EXPECT_EQ(bus.Subscribers(), 0u);
}

class BusPayload : public testing::EngineTest {};

TEST_F(BusPayload, ValueWithoutJSONFormIsDroppedAndSiteStatusKeysAreOrdered) {
  EngineImpl& e = make();
  auto [sub, cancel] = e.Bus.Subscribe();
  publishJSON(e, "status", nlohmann::json{{"domain", std::string("bad\xff")}});
  EXPECT_FALSE(sub->TryPop());

  nlohmann::json site;
  site["kind"] = "site";
  site["id"] = 3;
  site["domain"] = "a.test";
  site["status"] = "ok";
  site["reason"] = "";
  site["host"] = 1;
  publishJSON(e, "status", site);
  auto u = sub->TryPop();
  ASSERT_TRUE(u);
  EXPECT_EQ(*u->Data,
            R"({"domain":"a.test","host":1,"id":3,"kind":"site","reason":"","status":"ok"})");
  cancel();
}

}  // namespace
}  // namespace kestrane::engine
