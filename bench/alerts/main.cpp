// bench_alerts [INCIDENTS] [SUBSCRIPTIONS] [THREADS] [SLOW_MS]: INCIDENTS confirmed incidents
// (default 2,000), each alerted ("open") from THREADS tasks at once (default 32) to three
// webhook channels, one of which answers after SLOW_MS (default 5), with SUBSCRIPTIONS
// personal subscriptions (default 5,000, none matching) read per event. Then the same
// messages through the three channels' Send alone. Prints events/s of both and their ratio.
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
#include "notify/notify.hpp"
#include "peers/http_receiver.hpp"
#include "secrets/key.hpp"
#include "store/alerts.hpp"
#include "store/channels.hpp"
#include "store/incidents.hpp"
#include "store/monitors.hpp"
#include "store/scope.hpp"
#include "store/store.hpp"
#include "store/subscriptions.hpp"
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
  for (std::size_t i = 0; i < urls.size(); ++i) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = "hook" + std::to_string(i);
    c.Config = *key->Seal(nlohmann::json{{"url", urls[i]}}.dump());
    if (auto put = store::PutChannel(st, global, 0, c, now); !put) die("channel", put.error());
  }
  for (int i = 0; i < subs; ++i) {
    store::Subscription s;
    s.User = 1 + i % 100;
    s.SubjectKind = "host";
    s.SubjectRef = 999999;
    if (auto a = store::AddSubscription(st, s, now); !a) die("subscription", a.error());
  }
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
  if (auto r = eng.load(); !r) die("load", r.error());
  std::vector<engine::planned> checks;
  for (auto t : targets) {
    auto p = eng.entry(t);
    auto inc = store::OpenIncident(st, t, now - 60s, "critical", "refused", "refused", "outage");
    if (!p || !inc) std::exit(1);
    (void)store::ConfirmIncident(st, inc->ID, now, 0);
    p->Incident = inc->ID;
    checks.push_back(*p);
  }

  const double dispatch =
      timed(threads, incidents, [&](int i) { eng.alert(checks[i], "open", "refused", now); });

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
  return 0;
}
