// bench_stream [SECONDS] [STREAMS] [RATE]: the API's event streams under a busy bus.
//
// A real store in a temporary directory, an engine (not started) and the API on a loopback
// HTTP server. STREAMS clients (default 1,000: half with a global token, half with a token
// scoped to one site) open GET /api/v1/stream and are read by one epoll thread; one more
// global client opens its stream and never reads. The publisher then offers RATE updates a
// second (default 2,000; half of them results of the site's target, so the scoped streams keep
// half) for SECONDS (default 60), and the same again after every client has gone. Printed: the
// publisher's mean cost per update in both phases and their ratio, the blocks delivered per
// second, the process's threads and its peak RSS.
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
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/frame/store.hpp"
#include "store/access/tokens.hpp"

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

// Publishes at `rate` per second for `secs`, timing every Publish call.
Phase publish(engine::Bus& bus, int secs, int rate, const std::string& mine,
              const std::string& other) {
  Phase p;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Clock::now();
  const auto end = next + std::chrono::seconds(secs);
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += period;
    std::string payload = (p.updates % 2 == 0) ? mine : other;
    const auto t0 = Clock::now();
    bus.Publish("result", std::move(payload));
    p.spent += Clock::now() - t0;
    ++p.updates;
  }
  return p;
}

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
  store::Site s;
  s.Domain = "s1.test";
  auto site = store::PutSite(*st, store::Global(), s, "web1", "manual", now);
  store::Target t;
  t.Kind = "http";
  t.Key = "http:s1";
  t.Params = "{}";
  store::Monitor m;
  m.Name = "s1";
  m.Site = site ? site->site.ID : 0;
  auto mon = store::CreateMonitor(*st, store::Global(), m, t, now);
  if (!site || !mon) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  auto mint = [&](store::Scope scope) {
    store::Token tok;
    tok.Label = "bench";
    tok.Scope = std::move(scope);
    auto made = store::CreateToken(*st, store::Global(), tok, now);
    return made ? made->secret : std::string();
  };
  const std::string global = mint(store::Global());
  store::Scope siteScope;
  siteScope.Kind = "site";
  siteScope.Refs = {site->site.ID};
  const std::string scoped = mint(siteScope);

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

  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = openStream(addr, i % 2 == 0 ? global : scoped);
    if (fd < 0) {
      std::fprintf(stderr, "stream %d did not open\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  const int stalled = openStream(addr, global);  // never read again
  while (eng.Bus.Subscribers() < static_cast<std::size_t>(streams + 1))
    std::this_thread::sleep_for(10ms);
  std::printf("streams %d open (+1 that never reads); threads before publishing: %s\n", streams,
              statusLine("Threads:").c_str());

  // One reader for every client: counts the result blocks that arrive.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> blocks{0};
  std::thread reader([&] {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<std::string> carry(static_cast<std::size_t>(fds.back() + 1));
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(1 << 16);
    const std::string needle = "event: result";
    while (!stop.load()) {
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
        blocks += static_cast<std::int64_t>(count);
        c.erase(0, c.size() > needle.size() ? c.size() - needle.size() + 1 : 0);
      }
    }
    ::close(ep);
  });

  const std::string payloadTail =
      R"(,"ts":"2026-12-14T21:00:00.25Z","family":4,"pair":"single","status":"ok","rtt":1200000,"t_dns":250000,"t_connect":400000,"t_ttfb":9000000,"t_total":12000000,"http_status":200,"size":5120,"address":"127.0.0.2","name":"s1","monitor":1,"kind":"http"})";
  const std::string mine = R"({"target":)" + std::to_string(mon->Target) + payloadTail;
  const std::string other = R"({"target":999999)" + payloadTail;

  const auto t0 = Clock::now();
  const Phase busy = publish(eng.Bus, secs, rate, mine, other);
  // Let the last blocks arrive.
  std::this_thread::sleep_for(1s);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::int64_t delivered = blocks.load();
  const std::string threads = statusLine("Threads:");
  const std::string rss = statusLine("VmHWM:");
  const std::size_t left = eng.Bus.Subscribers();
  stop = true;
  reader.join();
  for (int fd : fds) ::close(fd);
  ::close(stalled);
  while (eng.Bus.Subscribers() > 0) std::this_thread::sleep_for(10ms);

  const Phase idle = publish(eng.Bus, secs, rate, mine, other);
  const double expected = static_cast<double>(busy.updates) * (streams / 2) +
                          static_cast<double>(busy.updates / 2) * (streams / 2);
  std::printf("published %lld updates at %d/s for %d s to %d streams\n",
              static_cast<long long>(busy.updates), rate, secs, streams);
  std::printf(
      "publisher cost per update: %.0f ns with the streams, %.0f ns with none: ratio %.2f\n",
      perUpdateNs(busy), perUpdateNs(idle), perUpdateNs(busy) / std::max(1.0, perUpdateNs(idle)));
  std::printf("blocks delivered: %lld of %.0f (%.1f %%), %.0f per second\n",
              static_cast<long long>(delivered), expected,
              100.0 * static_cast<double>(delivered) / std::max(1.0, expected),
              static_cast<double>(delivered) / took);
  std::printf(
      "subscribers left at the end of publishing: %zu (the stalled client's stream ended: %s)\n",
      left, left <= static_cast<std::size_t>(streams) ? "yes" : "no");
  std::printf("%s (main, which publishes, and the reader are the bench's own); peak %s\n",
              threads.c_str(), rss.c_str());

  base.cancel();
  server.close();
  api.reset();
  (void)st->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
