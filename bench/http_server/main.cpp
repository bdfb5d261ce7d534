// bench_http_server ADDRESS [IO_THREADS]: serves "GET /" with a 13-byte text and "GET /events",
// an idle event stream (the opening "retry" block, then a keep-alive comment every 25 s),
// until SIGINT or SIGTERM, then shuts down gracefully.
//
// bench_http_server --streams ADDRESS N: opens N event streams to ADDRESS, reads each one's
// head, prints "streams N" and holds them open until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http/server.hpp"

using namespace kestrane::platform::http;

namespace {

int hold_streams(const std::string& addr, int n) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const std::string req = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      std::fprintf(stderr, "stream %d: connect or send failed\n", i);
      return 1;
    }
    char buf[1024];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::fprintf(stderr, "stream %d: no answer\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("streams %d\n", n);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--streams")
    return hold_streams(argv[2], std::atoi(argv[3]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [IO_THREADS] | --streams ADDRESS N\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  Mount m;
  (void)m.router.handle(
      "GET /", [](Request&, ResponseWriter& w) { reply(w, 200, "text/plain", "hello, world\n"); });
  (void)m.router.handle("GET /events", [](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.headers().set("Cache-Control", "no-cache");
    auto s = w.stream();
    (void)s->send("retry: 5000\n\n");
    std::weak_ptr<Stream> weak = s;
    s->every(std::chrono::seconds(25), [weak] {
      auto self = weak.lock();
      return self && self->send(": keep-alive\n\n").has_value();
    });
  });
  ServerOptions opts;
  opts.address = argv[1];
  if (argc > 2) opts.io_threads = std::atoi(argv[2]);
  Server server(opts, std::vector<Mount>{m});
  if (auto r = server.start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.shutdown();
  return 0;
}
