#include "cmd/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ranges>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/inventory.hpp"
#include "auth/sessions.hpp"
#include "base/context.hpp"
#include "base/tasks.hpp"
#include "cdn/cdn.hpp"
#include "cmd/flags.hpp"
#include "cmd/serve_debug.hpp"
#include "cmd/serve_tasks.hpp"
#include "cmd/verbs.hpp"
#include "engine/engine.hpp"
#include "ingress/ingress.hpp"
#include "inventory/inventory.hpp"
#include "platform/embedded/embedded.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "secrets/key.hpp"
#include "signatures/signatures.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/deletions.hpp"
#include "store/history/reserve.hpp"
#include "store/inventory/hosts.hpp"
#include "ui/ui.hpp"

namespace kestrane::cmd {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kSessionLifetime = 336h;
// After "stopping", long-lived streams get this long before the base request context ends.
constexpr auto kStreamGrace = 500ms;
// The HTTP server's drain limit.
constexpr auto kDrainLimit = 10s;
// How long the store stays open, after the drain, for the tasks that use it to end. Past it
// the store is closed under them and their later calls fail with ErrKind::closed.
constexpr auto kTaskLimit = 10s;

// The handler budget and body limit of each mount of the main listener. Agent pushes come in
// bursts and must not starve the console, nor the console the API: each has its own workers,
// and a request beyond them waits at most 100 ms in a short queue before its 503. The body
// limits sit a little above what each subsystem reads (4 MiB for an API body, 8 MiB for an
// agent's push or inventory), so that the subsystem's own answer covers a body just over its
// limit.
http::Mount main_mount(std::string name, std::string prefix, http::Router router, int workers,
                       int queue, std::size_t max_body) {
  http::Mount m;
  m.name = std::move(name);
  m.prefix = std::move(prefix);
  m.router = std::move(router);
  m.workers = workers;
  m.queue = queue;
  m.queue_wait = 100ms;
  m.max_body_bytes = max_body;
  return m;
}

void fail_record(base::Logger& log, std::string_view record, const base::Error& err) {
  log.error(record, {base::Attr("err", err)});
}
void fail_record(base::Logger& log, std::string_view record, std::string_view addr,
                 const base::Error& err) {
  log.error(record, {base::Attr("addr", addr), base::Attr("err", err)});
}

// One serve to a state directory: a second one would read the first's deliveries in flight as
// owed from a last run and send them again, and run every check twice. The lock is the
// kernel's, so a killed process leaves none behind. Returns the held descriptor; -1 with why
// in `why` when another serve holds it; -2 when no lock file can be made there (the store's
// own opening then says what is wrong with the directory).
int lock_state(const std::string& dir, std::string& why) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = (std::filesystem::path(dir) / "serve.lock").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    why = fmt::format("state directory {} is in use by another serve", dir);
    return -1;
  }
  return fd;
}

// The address of one interface entry as text, or "" when it is not an IP address.
std::string interface_address(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf) == nullptr) return {};
      return buf;
    }
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  return {};
}

constexpr std::string_view kDefaultConfigPath = "/etc/kestrane/kestrane.yaml";

// A word the shell reads back as itself: bare when it holds only safe characters, otherwise
// single-quoted.
std::string shell_word(std::string_view w) {
  const bool bare = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// How to run this executable again from a shell: "kestrane" when that name on PATH is this
// very file, otherwise its absolute path.
std::string self_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "kestrane";
  if (const char* path = std::getenv("PATH")) {
    for (const auto dir : std::views::split(std::string_view(path), ':')) {
      const std::filesystem::path cand =
          std::filesystem::path(std::string_view(dir.begin(), dir.end())) / "kestrane";
      if (std::filesystem::equivalent(cand, self, ec) && !ec) return "kestrane";
    }
  }
  return self.string();
}

}  // namespace

int serve(std::span<const std::string> args) {
  FlagSet fs("serve");
  std::string* config_path =
      fs.string_flag("config", std::string(kDefaultConfigPath), "configuration file");
  std::string* state =
      fs.string_flag("state", "", "state directory (overrides the configuration's)");
  bool* check_only = fs.bool_flag("t", false, "validate the configuration and exit");
  auto rest = fs.parse_leading(args);
  if (!rest) return is_help(rest.error()) ? 0 : 2;

  auto cfg = config::Load(*config_path);
  if (!cfg) {
    fmt::print(stderr, "{}\n", cfg.error().text());
    return 2;
  }
  if (!state->empty()) cfg->state = *state;

  if (*check_only) {
    fmt::print("{}: configuration OK (listen {}, state {}, budget {} global / {} per host)\n",
               *config_path, cfg->listen, cfg->state, cfg->budget.global.String(),
               cfg->budget.per_host.String());
    return 0;
  }
  return run_service(std::move(*cfg),
                     token_hint(self_program(), *config_path, kDefaultConfigPath, *state));
}

std::unique_ptr<base::Logger> logger(const std::string& log_file) {
  auto log = log_file.empty() ? std::make_unique<base::Logger>()
                              : std::make_unique<base::Logger>(log_file);
  log->set_level(base::Level::info);
  return log;
}

std::vector<std::string> ownAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    std::string text = interface_address(a->ifa_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  freeifaddrs(list);
  return out;
}

std::string build_text(std::string_view version, std::string_view commit) {
  if (commit.empty() || commit == "unknown") return std::string(version);
  return fmt::format("{}+{}", version, commit);
}

std::string token_hint(std::string_view program, std::string_view config_path,
                       std::string_view default_config, std::string_view state_flag) {
  std::string out = shell_word(program) + " token init";
  if (config_path != default_config) out += " -config " + shell_word(config_path);
  if (!state_flag.empty()) out += " -state " + shell_word(state_flag);
  return out;
}

int run_service(config::Config cfg, std::string token_hint) {
  // Before any thread exists, so that every thread inherits the mask and only the signal
  // watch sees the signals.
  block_stop_signals();
  base::CapAllocatorArenas();
  const base::Time started = base::now();

  // Everything the clean-up steps touch is declared before `cleanup`, so it outlives them.
  std::unique_ptr<base::Logger> log = logger(cfg.log_file);
  std::unique_ptr<store::Store> st;
  std::unique_ptr<auth::Sessions> sessions;
  // Declared before the task group, so that it is destroyed only after its loop task joined.
  std::unique_ptr<engine::Engine> eng;
  // Declared before the HTTP server, so that no request can outlive it.
  std::unique_ptr<api::Server> api_server;
  std::unique_ptr<ui::UI> console;
  std::unique_ptr<ingress::Server> agent_server;
  // The tasks that use the store (the engine loop and the status-page keeper): the store is
  // closed only once they have ended, or after a limit.
  base::TaskGroup store_tasks;
  base::Context base_ctx = base::Context::background().with_cancel();
  base::Context shutdown = base::Context::background().with_cancel();
  std::unique_ptr<SignalWatch> signals;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Server> debug_server;
  std::jthread serving;
  std::jthread debug_serving;
  base::Context stream_timer = base::Context::background().with_cancel();
  std::jthread stream_canceller;
  // Set by a failing engine loop or main listener: the shutdown they start ends with status 1.
  std::atomic<bool> failed{false};
  Cleanup cleanup;

  std::string locked_why;
  const int state_lock = lock_state(cfg.state, locked_why);
  if (state_lock == -1) {
    log->error("state", {base::Attr("err", locked_why)});
    return 1;
  }
  if (state_lock >= 0) cleanup.add([state_lock] { ::close(state_lock); });

  // The store: from here on it is closed whenever serve returns.
  auto opened = store::Open(cfg.state, *log);
  if (!opened) {
    fail_record(*log, "store", opened.error());
    return 1;
  }
  st = std::move(*opened);
  // A command run beside the start (the first token's, a password's) keeps the history
  // reserve while it runs: the service waits for it, so that what a full disk refuses from its
  // first minute is kept rather than dropped. Bounded: a command that hangs costs the start
  // half a minute, and each write after it tries again.
  (void)store::KeepHistoryReserve(*st, std::chrono::seconds(30), stop_pending);
  cleanup.add([&] {
    // A handler left running past the drain limit may be inside a store call: the store stays
    // open and the process ends without closing it (SQLite's journal rolls back a transaction
    // in flight when the file is next opened).
    if (server && server->running_handlers() > 0) {
      log->warn("store left open: a request handler is still running");
      return;
    }
    if (auto r = st->Close(); !r) log->warn("store close", {base::Attr("err", r.error())});
  });
#ifdef KESTRANE_TEST_HOOKS
  // End-to-end runs stop the process at a named step of a deletion, as a crash there would.
  if (const char* step = std::getenv("KESTRANE_TEST_DIE_AT"); step != nullptr && *step != '\0') {
    st->DeletionStep = [at = std::string(step)](std::string_view reached) {
      if (reached == at) ::_exit(86);
    };
  }
#endif
  // Deletions that a stopped process left without their audit record get it before anything
  // else uses the store.
  if (auto n = store::SettleDeletions(*st); !n) {
    log->error("deletions left unrecorded", {base::Attr("err", n.error())});
  } else if (*n > 0) {
    log->warn("deletions cut off by a stop recorded", {base::Attr("count", *n)});
  }

  auto key = secrets::Load(cfg.secret_key);
  if (!key) {
    fail_record(*log, "secrets", key.error());
    return 1;
  }

  auto sigs = signatures::Load(&platform::embedded::builtin(), cfg.signatures_dir);
  if (!sigs) {
    fail_record(*log, "signatures", sigs.error());
    return 1;
  }
  sigs->MarkerHeader = cfg.maintenance_marker.header;
  sigs->MarkerValue = cfg.maintenance_marker.value;
  sigs->MarkerBody = cfg.maintenance_marker.body;

  const std::string networks_dir = cfg.networks_dir.empty()
                                       ? (std::filesystem::path(cfg.state) / "networks").string()
                                       : cfg.networks_dir;
  auto edges = cdn::Load(&platform::embedded::builtin(), networks_dir);
  if (!edges) {
    fail_record(*log, "networks", edges.error());
    return 1;
  }

  // The host packs built into the executable: one that does not decode stops the start.
  if (const auto& packs = engine::BuiltinPacks(); !packs) {
    fail_record(*log, "packs", packs.error());
    return 1;
  }

  eng = std::make_unique<engine::Engine>(cfg, *st, std::make_shared<const signatures::Set>(*sigs),
                                         std::make_shared<const secrets::Key>(*key), log.get());
  eng->SetVersion(std::string(version()));
  eng->SetEdges(std::make_shared<const cdn::Set>(std::move(*edges)), networks_dir);
  eng->SetEmbeddedNetworks(&platform::embedded::builtin());
  eng->SetOwnAddresses(ownAddresses());

  if (auto n = store::CountTokens(*st); !n || *n == 0) {
    log->warn("no token exists yet: mint the first admin token with `" + token_hint + "`");
  }

  // No setting is installed yet, so the file's public_url decides the cookie's Secure flag
  // until the next start.
  const bool secure_cookies = cfg.PublicBase().starts_with("https://");
  sessions = auth::NewSessions(*st, kSessionLifetime, secure_cookies,
                               std::string(auth::kSessionCookie), *log);

  // The API, with its version text and the session hook over *sessions. Still to wire:
  //  - the ingress's inventory callback (the reconciliation): until then inventories are
  //    answered 503.
  api_server = api::New(*eng, log.get());
  api_server->Version = std::string(version());
  api_server->Session = [&sessions](const http::Request& r) {
    return sessions->Get(r, base::now());
  };
  // The console: its templates are parsed here, so a broken one stops the start before the
  // listener opens.
  auto built = ui::New(*eng, *sessions, *log, build_text(version(), commit()),
                       platform::embedded::builtin());
  if (!built) {
    fail_record(*log, "console", built.error());
    return 1;
  }
  console = std::move(*built);
  api_server->Steps = &console->codeSteps();
  api_server->Attempts = &console->signinLimiter();
  http::Router console_routes = console->router();

  // The agent ingress: an enrolment applies the host's presets (the 201 waits for them), a
  // machine that changed has its agent-fed checks run again at once.
  agent_server = ingress::New(*st, log.get());
  agent_server->OnEnrol = [&eng, &log](const std::string& host) {
    if (auto r = eng->ApplyHostPreset(store::Global(), host, base::now(eng->Now)); !r) {
      log->warn("host preset after enrolment",
                {base::Attr("host", host), base::Attr("err", r.error())});
    }
    eng->Reload();
  };
  agent_server->OnMachineChanged = [&eng](std::int64_t host) { eng->RecheckMachine(host); };
  // A pushed inventory is reconciled on the request's task; the answer waits for it.
  agent_server->OnInventory = [&eng, &log, &st](
                                  std::int64_t host_id, const std::string& name,
                                  const inventory::Inventory& inv) -> base::Result<void> {
    auto host = store::HostByID(*st, store::Global(), host_id);
    if (!host) return base::fail(host.error());
    const base::Context limited = base::Context::background().with_timeout(120s);
    engine::SyncReport rep;
    if (auto r = eng->ApplyInventory(limited, *host, inv, "agent on " + name, rep); !r) return r;
    log->info("inventory applied",
              {base::Attr("host", name), base::Attr("method", inv.Method),
               base::Attr("sites", rep.Sites), base::Attr("new", rep.SitesCreated),
               base::Attr("accounts", rep.Accounts), base::Attr("clients", rep.Clients),
               base::Attr("changed", static_cast<std::int64_t>(rep.Changed.size())),
               base::Attr("problems", static_cast<std::int64_t>(rep.Problems.size()))});
    for (const auto& c : rep.Changed) {
      log->info("inventory", {base::Attr("host", name), base::Attr("change", c)});
    }
    for (const auto& p : rep.Problems) {
      log->warn("inventory", {base::Attr("host", name), base::Attr("problem", p)});
    }
    if (rep.SitesCreated > 0) eng->Reload();
    return base::ok();
  };

  // Paths under "/api/v1/" go to the API, under "/agent/v1/" to the agent ingress, the rest
  // to the console; the server chooses the mount before it reads a body.
  std::vector<http::Mount> mounts;
  mounts.push_back(
      main_mount("api", "/api/v1/", api_server->router(), 64, 128, (4 << 20) + (64 << 10)));
  // The inventory import alone reads a whole estate in one body.
  mounts.back().path_body_limits = {{"/api/v1/import", api::kImportLimit + (64 << 10)}};
  mounts.push_back(
      main_mount("agent", "/agent/v1/", agent_server->Handler(), 16, 64, (8 << 20) + (64 << 10)));
  mounts.push_back(main_mount("console", "/", console_routes, 32, 64, 1 << 20));
  http::Mount debug_mount = main_mount("debug", "/", debug_router(started), 4, 8, 64 << 10);

  // A route table that cannot be served as written stops the start, naming the pattern.
  for (const http::Mount* m : {&mounts[0], &mounts[1], &mounts[2], &debug_mount}) {
    if (auto r = m->router.check(); !r) {
      fail_record(*log, "routes", r.error());
      return 1;
    }
  }

  cleanup.add([&] { base_ctx.cancel(); });

  // Set on every answer before the handler runs (handlers may replace it); the server's own
  // answers (400, 413, 503, …) carry it too.
  const std::string build = build_text(version(), commit());

  http::ServerOptions opts;
  opts.address = cfg.listen;
  opts.read_header_timeout = 10s;
  opts.idle_timeout = 120s;
  // A client that takes none of the bytes waiting for it this long is dropped.
  opts.write_timeout = 60s;
  opts.base_context = base_ctx;
  opts.base_headers.set("X-Kestrane-Build", build);
  opts.logger = log.get();
  // Validation read every entry already.
  if (auto proxies = http::TrustedProxies::parse(cfg.trusted_proxies)) {
    opts.trusted_proxies = std::move(*proxies);
  }
  server = std::make_unique<http::Server>(std::move(opts), std::move(mounts));

  // The engine exists from here until after the watch has stopped (it is declared first).
  signals = std::make_unique<SignalWatch>(shutdown, log.get(), [&eng] {
    if (eng) eng->Housekeep();
  });
  cleanup.add([&] { signals->stop(); });

  // The engine loop runs on store_tasks with the shutdown context; when it fails it writes the
  // error record "engine", sets `failed` and cancels `shutdown`. The core checks are then
  // applied once (a failure is the warning "core checks").
  cleanup.add([&] {
    shutdown.cancel();
    if (!store_tasks.wait_until(std::chrono::steady_clock::now() + kTaskLimit)) {
      log->warn("closing the store with tasks still running",
                {base::Attr("tasks", store_tasks.running())});
    }
  });
  store_tasks.start([&] {
    if (auto r = eng->Run(shutdown); !r) {
      log->error("engine", {base::Attr("err", r.error())});
      failed = true;
      shutdown.cancel();
    }
  });
  // The status-page keeper beside it, on the same task group, so the store stays open until
  // it has ended too.
  store_tasks.start([&] { console->KeepStatusPages(shutdown); });
  if (auto r = eng->ApplyCoreChecks(base::now(eng->Now)); !r) {
    log->warn("core checks", {base::Attr("err", r.error())});
  }

  if (!cfg.debug_listen.empty()) {
    http::ServerOptions dopts;
    dopts.address = cfg.debug_listen;
    dopts.read_header_timeout = 10s;
    dopts.logger = log.get();
    debug_server =
        std::make_unique<http::Server>(std::move(dopts), std::vector<http::Mount>{debug_mount});
    if (auto r = debug_server->listen(); !r) {
      fail_record(*log, "debug listen", cfg.debug_listen, r.error());
      return 1;
    }
    // The debug listener stays up until the process ends.
    cleanup.add([&] {
      debug_server->close();
      if (debug_serving.joinable()) debug_serving.join();
    });
    if (auto r = debug_server->start(); !r) {
      fail_record(*log, "debug listen", cfg.debug_listen, r.error());
      return 1;
    }
    // The address actually bound: with port 0 the system picked it.
    debug_serving = std::jthread([&log, &debug_server, addr = debug_server->address()] {
      log->info("profiles listening", {base::Attr("addr", addr)});
      if (auto r = debug_server->serve(); !r && !r.error().is(base::ErrKind::closed)) {
        log->error("debug http", {base::Attr("err", r.error())});
      }
    });
  }

  if (auto r = server->listen(); !r) {
    fail_record(*log, "listen", cfg.listen, r.error());
    return 1;
  }
  cleanup.add([&] {
    server->close();
    if (serving.joinable()) serving.join();
  });
  // Started here rather than in the serving task, so that a shutdown can never overtake it.
  if (auto r = server->start(); !r) {
    fail_record(*log, "listen", cfg.listen, r.error());
    return 1;
  }
  serving = std::jthread([&, addr = server->address()] {
    log->info("listening", {base::Attr("addr", addr), base::Attr("version", version())});
    if (auto r = server->serve(); !r && !r.error().is(base::ErrKind::closed)) {
      log->error("http", {base::Attr("err", r.error())});
      failed = true;
      shutdown.cancel();
    }
  });

  // Runs until a signal, a failing engine loop or a failing listener ends `shutdown`.
  while (!shutdown.sleep_for(1h)) {
  }
  log->info("stopping");

  const base::Context drain = base::Context::background().with_timeout(kDrainLimit);
  cleanup.add([&] {
    stream_timer.cancel();
    if (stream_canceller.joinable()) stream_canceller.join();
  });
  stream_canceller = std::jthread([&] {
    stream_timer.sleep_for(kStreamGrace);
    base_ctx.cancel();
  });

  if (auto r = server->shutdown(drain); !r) {
    log->warn("http shutdown", {base::Attr("err", r.error())});
  }
  if (serving.joinable()) serving.join();

  cleanup.run();
  const int status = failed ? 1 : 0;
  if (server->running_handlers() > 0) {
    // The handler still runs with what this function owns (the logger, the store): end the
    // process here rather than destroy them under it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace kestrane::cmd
