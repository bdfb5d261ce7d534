// bench_http_server ADDRESS [IO_THREADS]: serves "GET /" with a 13-byte text until SIGINT or
// SIGTERM, then shuts down gracefully.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/server.hpp"

using namespace kestrane::platform::http;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [IO_THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  Router router;
  (void)router.handle(
      "GET /", [](Request&, ResponseWriter& w) { reply(w, 200, "text/plain", "hello, world\n"); });
  ServerOptions opts;
  opts.address = argv[1];
  if (argc > 2) opts.io_threads = std::atoi(argv[2]);
  Server server(opts, router.handler());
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
