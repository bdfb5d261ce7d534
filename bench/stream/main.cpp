// bench_stream [SECONDS] [STREAMS] [RATE]: the API's event streams under a busy bus.
//
// A real store in a temporary directory with STREAMS sites (default 1,000), each with one HTTP
// monitor, an engine (not started) and the API on a loopback HTTP server. First STREAMS
// clients, each with a token scoped to its own site, open GET /api/v1/stream and are read by
// one epoll thread; the publisher offers RATE result updates a second (default 2,000), spread
// evenly over the sites' targets, for SECONDS (default 60), so each update belongs to exactly
// one stream. Then the scoped clients leave, one global client opens its stream and the same
// publishing runs again; then once more with no subscriber. Printed: the publisher's mean time
// inside Bus::Publish per update in each phase, the ratio scoped/global, the share of the
// blocks due that arrived in both phases, the process's threads and its peak RSS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/http/server.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"

using namespace kestrane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string statusLine(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return key;
}

int openStream(const std::string& addr, const std::string& tok) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  const std::string req =
      "GET /api/v1/stream HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + tok + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  // The head and the opening block.
  std::string got;
  char buf[2048];
  while (got.find("retry: 5000") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return fd;
}

struct Phase {
  std::int64_t updates = 0;
  Clock::duration spent{};  // inside Publish
};

// Publishes at `rate` per second for `secs`, timing every Publish call; the payloads are
// taken in turn.
Phase publish(engine::Bus& bus, int secs, int rate, const std::vector<std::string>& payloads) {
  Phase p;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Clock::now();
  const auto end = next + std::chrono::seconds(secs);
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += period;
    std::string payload = payloads[static_cast<std::size_t>(p.updates) % payloads.size()];
    const auto t0 = Clock::now();
    bus.Publish("result", std::move(payload));
    p.spent += Clock::now() - t0;
    ++p.updates;
  }
  return p;
}

// Counts the result blocks that arrive on the clients, on one epoll thread.
class Reader {
 public:
  explicit Reader(const std::vector<int>& fds) : fds_(fds), th_([this] { run(); }) {}
  ~Reader() { stop(); }
  std::int64_t blocks() const { return blocks_.load(); }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }

 private:
  void run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    int top = 0;
    for (int fd : fds_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      top = std::max(top, fd);
    }
    std::vector<std::string> carry(static_cast<std::size_t>(top + 1));
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(1 << 16);
    const std::string needle = "event: result";
    while (!stop_.load()) {
      const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[static_cast<std::size_t>(i)].data.fd;
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got <= 0) continue;
        std::string& c = carry[static_cast<std::size_t>(fd)];
        c.append(buf.data(), static_cast<std::size_t>(got));
        std::size_t at = 0, count = 0;
        while ((at = c.find(needle, at)) != std::string::npos) {
          ++count;
          at += needle.size();
        }
        blocks_ += static_cast<std::int64_t>(count);
        c.erase(0, c.size() > needle.size() ? c.size() - needle.size() + 1 : 0);
      }
    }
    ::close(ep);
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> blocks_{0};
  std::thread th_;
};

double perUpdateNs(const Phase& p) {
  return p.updates == 0
             ? 0
             : static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(p.spent).count()) /
                   static_cast<double>(p.updates);
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 60;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 2000;

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrane-bench-stream-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = store::Open(dir);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto st = std::move(*opened);
  const base::Time now = base::now();
  store::Host h;
  h.Name = "web1";
  (void)store::PutHost(*st, store::Global(), h, now);
  auto mint = [&](store::Scope scope) {
    store::Token tok;
    tok.Label = "bench";
    tok.Scope = std::move(scope);
    auto made = store::CreateToken(*st, store::Global(), tok, now);
    return made ? made->secret : std::string();
  };
  // One site, monitor and site-scoped token per stream; the payloads of their results.
  const std::string payloadTail =
      R"(,"ts":"2026-12-14T21:00:00.25Z","family":4,"pair":"single","status":"ok","rtt":1200000,"t_dns":250000,"t_connect":400000,"t_ttfb":9000000,"t_total":12000000,"http_status":200,"size":5120,"address":"127.0.0.2")";
  std::vector<std::string> tokens, payloads;
  for (int i = 0; i < streams; ++i) {
    store::Site s;
    s.Domain = "s" + std::to_string(i) + ".test";
    auto site = store::PutSite(*st, store::Global(), s, "web1", "manual", now);
    store::Target t;
    t.Kind = "http";
    t.Key = "http:s" + std::to_string(i);
    t.Params = "{}";
    store::Monitor m;
    m.Name = s.Domain;
    m.Site = site ? site->site.ID : 0;
    auto mon = store::CreateMonitor(*st, store::Global(), m, t, now);
    if (!site || !mon) {
      std::fprintf(stderr, "seeding failed\n");
      return 1;
    }
    store::Scope siteScope;
    siteScope.Kind = "site";
    siteScope.Refs = {site->site.ID};
    tokens.push_back(mint(siteScope));
    payloads.push_back(R"({"target":)" + std::to_string(mon->Target) + payloadTail +
                       R"(,"name":")" + m.Name + R"(","monitor":)" + std::to_string(mon->ID) +
                       R"(,"kind":"http"})");
  }
  const std::string global = mint(store::Global());

  config::Config cfg;
  base::Logger quiet{[](std::string_view) {}};
  engine::Engine eng(cfg, *st, nullptr, nullptr, &quiet);
  auto api = api::New(eng, &quiet);
  base::Context base = base::Context::background().with_cancel();
  platform::http::ServerOptions opts;
  opts.address = "127.0.0.1:0";
  opts.base_context = base;
  opts.logger = &quiet;
  platform::http::Mount mount;
  mount.name = "api";
  mount.prefix = "/api/v1/";
  mount.handler = api->handler();
  platform::http::Server server(opts, {mount});
  if (auto r = server.start(); !r) {
    std::fprintf(stderr, "server: %s\n", r.error().message().c_str());
    return 1;
  }
  const std::string addr = server.address();

  // Phase one: every client scoped to its own site.
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = openStream(addr, tokens[static_cast<std::size_t>(i)]);
    if (fd < 0) {
      std::fprintf(stderr, "stream %d did not open\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  while (eng.Bus.Subscribers() < static_cast<std::size_t>(streams))
    std::this_thread::sleep_for(10ms);
  std::printf("%d site-scoped streams open; threads before publishing: %s\n", streams,
              statusLine("Threads:").c_str());
  auto reader = std::make_unique<Reader>(fds);
  const Phase scoped = publish(eng.Bus, secs, rate, payloads);
  std::this_thread::sleep_for(1s);  // the last blocks
  const std::int64_t scopedBlocks = reader->blocks();
  const std::string threads = statusLine("Threads:");
  reader->stop();
  for (int fd : fds) ::close(fd);
  while (eng.Bus.Subscribers() > 0) std::this_thread::sleep_for(10ms);

  // Phase two: one global client, the same publishing.
  const int one = openStream(addr, global);
  if (one < 0) {
    std::fprintf(stderr, "the global stream did not open\n");
    return 1;
  }
  while (eng.Bus.Subscribers() < 1) std::this_thread::sleep_for(10ms);
  reader = std::make_unique<Reader>(std::vector<int>{one});
  const Phase wide = publish(eng.Bus, secs, rate, payloads);
  std::this_thread::sleep_for(1s);
  const std::int64_t wideBlocks = reader->blocks();
  reader->stop();
  ::close(one);
  while (eng.Bus.Subscribers() > 0) std::this_thread::sleep_for(10ms);

  // Phase three: nobody listening.
  const Phase idle = publish(eng.Bus, secs, rate, payloads);
  const std::string rss = statusLine("VmHWM:");

  auto share = [](std::int64_t got, std::int64_t due) {
    return 100.0 * static_cast<double>(got) / static_cast<double>(std::max<std::int64_t>(1, due));
  };
  std::printf("published %lld updates at %d/s for %d s per phase\n",
              static_cast<long long>(scoped.updates), rate, secs);
  std::printf(
      "publisher time per update: %.0f ns to %d site-scoped streams, %.0f ns to one global "
      "stream (%.0f ns with none): ratio scoped/global %.2f\n",
      perUpdateNs(scoped), streams, perUpdateNs(wide), perUpdateNs(idle),
      perUpdateNs(scoped) / std::max(1.0, perUpdateNs(wide)));
  std::printf("blocks delivered: scoped %lld of %lld (%.1f %%), global %lld of %lld (%.1f %%)\n",
              static_cast<long long>(scopedBlocks), static_cast<long long>(scoped.updates),
              share(scopedBlocks, scoped.updates), static_cast<long long>(wideBlocks),
              static_cast<long long>(wide.updates), share(wideBlocks, wide.updates));
  std::printf(
      "%s while the scoped streams were open (main, which publishes, and the reader are "
      "the bench's own); peak %s\n",
      threads.c_str(), rss.c_str());

  base.cancel();
  server.close();
  api.reset();
  (void)st->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
