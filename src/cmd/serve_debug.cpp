/*
 * Builds the router for the debug pages: a plain-text index, the command line, and a JSON document
 * of the process's figures. The command line is read from /proc again for each request that shows
 * it. The figures come from one reader, created with the start time and shared by the requests
 * under a mutex.
 */
#include "cmd/serve_debug.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http/response.hpp"
#include "selfstat/selfstat.hpp"

namespace kestrane::cmd {

namespace http = platform::http;

namespace {

constexpr std::string_view kIndex =
    "kestrane debug\n"
    "\n"
    "/debug/cmdline  the command line, arguments separated by NUL bytes\n"
    "/debug/vars     the process's own figures as JSON\n";

// /proc/self/cmdline: every argument followed by a NUL byte.
std::string proc_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A NUL ends an argument, so "a\0b\0" gives "a" and "b" with no empty third entry, while "a\0\0"
// keeps its empty second argument.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\0');
    out.emplace_back(text.substr(0, end));
    // Without a closing NUL the rest is the last argument; going on, npos + 1 would wrap to 0 and
    // the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

nlohmann::json process_json(const selfstat::ProcessReading& p) {
  return {
      {"cpu_millicores", p.CPU},
      {"cpus", p.CPUs},
      {"mem_total_bytes", p.MemTotal},
      {"rss_bytes", p.RSS},
      {"heap_alloc_bytes", p.HeapAlloc},
      {"heap_sys_bytes", p.HeapSys},
      {"tasks", p.Tasks},
      {"threads", p.Threads},
      {"fds", p.FDs},
      {"fd_limit", p.FDLimit},
      {"uptime_seconds", std::chrono::duration<double>(p.Uptime).count()},
  };
}

// The reader keeps the previous sample for the CPU figure; one request reads it at a time.
struct Figures {
  explicit Figures(base::Time started) : reader(started) {}
  std::mutex mu;
  selfstat::Reader reader;  // guarded by mu
};

}  // namespace

http::Router debug_router(base::Time started) {
  http::Router r;
  // The patterns are fixed and distinct: registering them cannot fail.
  (void)r.handle("GET /debug/{$}", [](http::Request&, http::ResponseWriter& w) {
    http::reply(w, 200, "text/plain; charset=utf-8", kIndex);
  });
  (void)r.handle("GET /debug/cmdline", [](http::Request&, http::ResponseWriter& w) {
    std::string args = proc_cmdline();
    // Drops only the last terminator, leaving NULs between arguments.
    if (!args.empty() && args.back() == '\0') args.pop_back();
    http::reply(w, 200, "text/plain; charset=utf-8", args);
  });
  // Shared ownership keeps the reader alive with the handler, and copies of the handler use the
  // same one.
  auto figures = std::make_shared<Figures>(started);
  (void)r.handle("GET /debug/vars", [figures](http::Request&, http::ResponseWriter& w) {
    selfstat::ProcessReading p;
    {
      // Held for the reading only; the JSON is built from the local copy.
      std::lock_guard lock(figures->mu);
      p = figures->reader.Read(base::now());
    }
    nlohmann::json body = {{"cmdline", split_nul(proc_cmdline())}, {"process", process_json(p)}};
    http::reply(w, 200, "application/json; charset=utf-8", body.dump() + "\n");
  });
  return r;
}

}  // namespace kestrane::cmd
