// A real store in a temporary directory, a configuration of defaults and an engine on a test
// clock, with helpers that make hosts, sites and monitors through the store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
 public:
  // Waits up to `limit` for cond.
  template <class F>
  static bool eventually(F cond, base::Duration limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrane-engine-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    std::filesystem::remove_all(dir_);
    auto opened = store::Open(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    clock_.store(base::from_unix(1'700'000'050).time_since_epoch().count());
  }
  void TearDown() override {
    eng.reset();
    if (st) (void)st->Close();
    std::filesystem::remove_all(dir_);
  }

  // The engine over the store, on the test clock.
  Engine& make() {
    eng = std::make_unique<Engine>(cfg, *st, nullptr, nullptr, &log);
    eng->Now = [this] { return now(); };
    return *eng;
  }

  base::Time now() const { return base::Time(base::Duration(clock_.load())); }
  void set_now(base::Time t) { clock_.store(t.time_since_epoch().count()); }
  void advance(base::Duration d) { clock_.fetch_add(d.count()); }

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
  std::filesystem::path dir_;
  std::atomic<std::int64_t> clock_{0};
};

}  // namespace kestrane::engine::testing
