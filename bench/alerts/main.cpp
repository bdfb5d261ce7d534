// bench_alerts [INCIDENTS] [SUBSCRIPTIONS] [THREADS] [SLOW_MS]: INCIDENTS confirmed incidents
// (default 2,000), each alerted ("open") from THREADS tasks at once (default 32) to three
// webhook channels, one of which answers after SLOW_MS (default 5), with SUBSCRIPTIONS
// personal subscriptions (default 5,000, none matching) read per event. Then the same
// messages through the three channels' Send alone. Prints events/s of both and their ratio.
// Last, the engine itself with its loop running: INCIDENTS port checks refused at their first
// look (one failure confirms) alert the same three channels from the worker tasks that settle
// them, and the loop's tick lag is measured meanwhile (p50, p99, max; target p99 <= 300 ms).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/impl.hpp"
#include "notify/notify.hpp"
#include "peers/http_receiver.hpp"
#include "peers/nginx.hpp"
#include "secrets/key.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "support/temp_dir.hpp"

using namespace kestrane;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

template <class F>
double timed(int threads, int n, F each) {
  std::atomic<int> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = next++; i < n; i = next++) each(i);
      });
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Three webhook channels to the URLs and `subs` personal subscriptions that match nothing.
void seedChannels(store::Store& st, const secrets::Key& key, const std::vector<std::string>& urls,
                  int subs, base::Time now) {
  const auto global = store::Global();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = "hook" + std::to_string(i);
    c.Config = *key.Seal(nlohmann::json{{"url", urls[i]}}.dump());
    if (auto put = store::PutChannel(st, global, 0, c, now); !put) die("channel", put.error());
  }
  for (int i = 0; i < subs; ++i) {
    store::Subscription s;
    s.User = 1 + i % 100;
    s.SubjectKind = "host";
    s.SubjectRef = 999999;
    if (auto a = store::AddSubscription(st, s, now); !a) die("subscription", a.error());
  }
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int incidents = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int subs = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 32;
  const int slowMs = argc > 4 ? std::atoi(argv[4]) : 5;

  support::TempDir dir;
  auto opened = store::Open(dir.path());
  if (!opened) die("open", opened.error());
  auto& st = **opened;
  const auto global = store::Global();
  const base::Time now = base::now();
  auto key = std::make_shared<secrets::Key>(*secrets::New(std::string(32, 'k')));

  peers::HttpReceiver fast1, fast2, slow;
  slow.set_delay(std::chrono::milliseconds(slowMs));
  std::vector<std::string> urls = {fast1.url("/a"), fast2.url("/b"), slow.url("/c")};
  seedChannels(st, *key, urls, subs, now);
  std::vector<std::int64_t> targets;
  for (int i = 0; i < incidents; ++i) {
    store::Target t;
    t.Kind = "port";
    t.Key = "port:" + std::to_string(i);
    t.Params = R"({"host":"x.test","port":80})";
    store::Monitor m;
    m.Interval = 300;
    auto made = store::CreateMonitor(st, global, m, t, now);
    if (!made) die("monitor", made.error());
    targets.push_back(made->Target);
  }

  config::Config cfg;
  base::Logger quiet{[](std::string_view) {}};
  engine::Engine eng(cfg, st, nullptr, key, &quiet);
  engine::EngineImpl& core = engine::EngineTestPeer::core(eng);
  if (auto r = core.load(); !r) die("load", r.error());
  std::vector<engine::planned> checks;
  for (auto t : targets) {
    auto p = core.entry(t);
    auto inc = store::OpenIncident(st, t, now - 60s, "critical", "refused", "refused", "outage");
    if (!p || !inc) std::exit(1);
    (void)store::ConfirmIncident(st, inc->ID, now, 0);
    p->Incident = inc->ID;
    checks.push_back(*p);
  }

  const double dispatch =
      timed(threads, incidents, [&](int i) { core.alert(checks[i], "open", "refused", now); });

  std::vector<std::unique_ptr<notify::Notifier>> sends;
  for (const auto& u : urls) {
    auto n = notify::New("webhook", nlohmann::json{{"url", u}}.dump(), {}, {});
    if (!n) die("notifier", n.error());
    sends.push_back(std::move(*n));
  }
  notify::Message m;
  m.Kind = "open";
  m.Severity = "critical";
  m.Title = "DOWN x.test (port)";
  m.Scope = "host";
  const double plain = timed(threads, incidents, [&](int) {
    const auto ctx = base::Context::background().with_timeout(20s);
    for (auto& s : sends) (void)s->Send(ctx, m);
  });

  std::printf("incidents %d, subscriptions %d, threads %d, slow channel %d ms\n", incidents, subs,
              threads, slowMs);
  std::printf("dispatch:   %.1f events/s (%.2f s)\n", incidents / dispatch, dispatch);
  std::printf("Send alone: %.1f events/s (%.2f s)\n", incidents / plain, plain);
  std::printf("ratio:      %.2f (target >= 0.5)\n", plain / dispatch);
  (void)st.Close();

  // ---- the engine confirms the incidents itself while its loop runs ----
  support::TempDir dir2;
  auto opened2 = store::Open(dir2.path());
  if (!opened2) die("open", opened2.error());
  auto& st2 = **opened2;
  peers::HttpReceiver live1, live2, liveSlow;
  liveSlow.set_delay(std::chrono::milliseconds(slowMs));
  seedChannels(st2, *key, {live1.url("/a"), live2.url("/b"), liveSlow.url("/c")}, subs, now);
  store::Host web;
  web.Name = "web1";
  web.Addresses = {"127.0.0.2"};  // so that the checks may probe it
  if (auto h = store::PutHost(st2, global, web, now); !h) die("host", h.error());
  const peers::ClosedPort nothing("127.0.0.2");  // nothing listens: refused at once
  const int closed = nothing.port();
  for (int i = 0; i < incidents; ++i) {
    store::Target t;
    t.Kind = "port";
    t.Key = "port:live:" + std::to_string(i);
    t.Params = nlohmann::json{{"host", "127.0.0.2"}, {"port", closed}}.dump();
    store::Monitor mon;
    mon.Interval = 3600;
    mon.Thresholds = R"({"failures":1})";
    if (auto made = store::CreateMonitor(st2, global, mon, t, now); !made)
      die("monitor", made.error());
  }
  config::Config cfg2;
  cfg2.checks.ping = false;
  cfg2.budget.global = config::Rate{1e6};
  cfg2.budget.per_host = config::Rate{1e6};
  cfg2.budget.workers = threads;
  engine::Engine live(cfg2, st2, nullptr, key, &quiet);
  engine::EngineTestPeer::core(live).sched().SetPerDestination(threads);
  // The loop reads the engine's clock once per tick: the loop thread's reads are its ticks.
  std::atomic<std::thread::id> loopThread{};
  std::vector<std::chrono::steady_clock::time_point> ticks;
  live.Now = [&] {
    if (std::this_thread::get_id() == loopThread.load()) {
      ticks.push_back(std::chrono::steady_clock::now());
    }
    return base::now();
  };
  const auto delivered = [&] {
    return live1.requests().size() + live2.requests().size() + liveSlow.requests().size();
  };
  const auto ctx = base::Context::background().with_cancel();
  const auto started = std::chrono::steady_clock::now();
  std::jthread runner([&] {
    loopThread = std::this_thread::get_id();
    if (auto r = live.Run(ctx); !r) die("run", r.error());
  });
  const auto want = static_cast<std::size_t>(3 * incidents);
  while (delivered() < want && std::chrono::steady_clock::now() - started < 600s) {
    std::this_thread::sleep_for(50ms);
  }
  const auto finished = std::chrono::steady_clock::now();
  const std::size_t got = delivered();
  ctx.cancel();
  runner.join();

  // Reads closer than 5 ms together belong to one tick; a tick's lag is how much later than
  // the 250 ms period it followed the previous one.
  std::vector<double> lags;
  std::chrono::steady_clock::time_point last{};
  for (const auto& t : ticks) {
    if (t > finished) break;
    if (last != std::chrono::steady_clock::time_point{} && t - last >= 5ms) {
      if (t >= started + 3s) lags.push_back(std::max(0.0, ms(t - last) - 250.0));
      last = t;
    } else if (last == std::chrono::steady_clock::time_point{}) {
      last = t;
    }
  }
  std::sort(lags.begin(), lags.end());
  auto pct = [&](double q) {
    return lags.empty()
               ? 0.0
               : lags[std::min(lags.size() - 1,
                               static_cast<std::size_t>(q * static_cast<double>(lags.size())))];
  };
  const double span = std::chrono::duration<double>(finished - started).count() - 2.0;
  std::printf("engine:     %zu of %zu deliveries, %.1f events/s from the first looks (%.2f s)\n",
              got, want, static_cast<double>(got) / 3.0 / span, span);
  std::printf(
      "loop ticks: %zu measured, lag p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= "
      "300 ms)\n",
      lags.size(), pct(0.5), pct(0.99), lags.empty() ? 0.0 : lags.back());
  (void)st2.Close();
  return 0;
}
