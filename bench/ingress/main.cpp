// Agent pushes through the ingress against the floor of plain SQLite inserts.
//
// For each fleet size (default 200, then 1,000: more hosts than the 256 month files the store
// keeps open), enrols that many agents on a fresh state directory and has them push over
// keep-alive connections for a while: 4 samples a push, each with every reading, the uptime,
// three mounts, a RAID array, temperatures and 40 users. The server (the ingress's mount with
// the service's budget: 16 handlers, 64 waiting) runs pinned to two cores; the clients run on
// the other cores when there are any. Then the same rows go into one plain SQLite file per
// host (WAL, one transaction of 4 inserts per push) on one thread. Prints pushes/s of both and
// their ratio (target >= 0.5 at 200 agents), month-file opens/s, p99 push latency and the
// resident memory per connected agent (target <= 64 KiB).
//
//   bench_ingress [--seconds S] [--clients C] [--dir D] [--bounds N] [AGENTS ...]
//
// Then a round of N agents (50 by default; 0 skips it) with ordinary samples and one with the
// worst-case sample (1,000 accounts whose names are 1,500 bytes long, which the ingress folds to
// the busiest 300 and the sum of the rest and cuts to 128 bytes: a sample of about 62 KiB, near
// the 64 KiB a sample may hold), each followed by the read of an hour of one host's users block
// as the host page asks for it (10 s account buckets): the walks read, the accounts' series
// built and held to their bytes, and the block written as JSON. Prints the first (cold) read,
// p99 of the read, the block's bytes, the stored sample's extra, and the process's peak resident
// memory over the reads, the clients' memory given back first (targets: under 1 s, 1 MB and
// 300 MiB).
//
// C clients (16 by default: the mount's handlers) each push for their share of the agents in
// turn, one push at a time.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/walk_series.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "ingress/ingress.hpp"
#include "platform/http/server.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/agents.hpp"
#include "store/results/sample_readers.hpp"
#include "store/results/samples.hpp"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace http = platform::http;

constexpr int kSamplesPerPush = 4;
constexpr int kUsers = 40;
// The worst-case round: more accounts than a sample keeps (the ingress folds them to the
// busiest and the sum of the rest), each with a name far past the bound (cut to 128 bytes).
constexpr int kBoundUsers = 1000;
constexpr std::size_t kBoundNameBytes = 1500;
// The host page's account bucket for an hour.
constexpr std::int64_t kPageBucketMs = 10'000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts the peak resident memory afresh from the current one (Linux 4.0 and later).
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's peak resident memory since the last reset (VmHWM), in bytes.
std::int64_t peakRSSBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

std::int64_t rssBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// The agent's extra object: what a hosting server reports besides its readings; with
// `bounded`, the accounts past their bounds in number and in name.
json extraOf(int agent, bool bounded = false) {
  const int users_n = bounded ? kBoundUsers : kUsers;
  json users = json::array();
  for (int u = 0; u < users_n; ++u) {
    std::string name = "web" + std::to_string(u);
    if (bounded) name.resize(kBoundNameBytes, 'x');
    users.push_back({{"name", name},
                     {"uid", 10000 + u},
                     {"cpu", (agent + u) % 900},
                     {"rss", 50'000'000 + u * 1'000'000},
                     {"mem", 60'000'000 + u * 1'000'000},
                     {"n", 1 + u % 7}});
  }
  json mounts = json::array();
  auto mount = [&](const std::string& m) {
    mounts.push_back({{"path", m},
                      {"size", 500'000'000'000},
                      {"used", 200'000'000'000 + agent},
                      {"inodes", 30'000'000},
                      {"iused", 1'000'000}});
  };
  json raid = json::array();
  json temps = {{"cpu", 45}, {"nvme0", 38}};
  for (const char* m : {"/", "/var", "/home"}) mount(m);
  raid.push_back(
      {{"name", "md0"}, {"level", "raid1"}, {"state", "clean"}, {"disks", 2}, {"active", 2}});
  return {{"uptime", 864000 + agent},
          {"mounts", mounts},
          {"raid", raid},
          {"temps", temps},
          {"users", users}};
}

// One sample with every reading.
json sampleOf(int agent, base::Time ts, bool bounded) {
  json s = json::object();
  s["ts"] = base::json_time(ts);
  std::int64_t v = 1 + agent;
  for (const store::sampleField& f : store::sample_fields())
    s[std::string(f.key)] = (v += 37) % 900;
  s["extra"] = extraOf(agent, bounded);
  return s;
}

// The body of push k of an agent: 4 samples 15 s apart, each push a minute after the last.
std::string pushOf(int agent, int k, base::Time start, bool bounded) {
  json samples = json::array();
  for (int i = 0; i < kSamplesPerPush; ++i) {
    samples.push_back(sampleOf(agent, start + std::chrono::seconds(60 * k + 15 * i), bounded));
  }
  return json({{"version", "1.0"}, {"interval", 15}, {"samples", samples}}).dump();
}

int connectTo(const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Sends one request and reads its answer (a head with Content-Length and that many bytes);
// the status, or 0 when the connection failed.
int exchange(int fd, const std::string& request, std::string& buf) {
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  buf.clear();
  char chunk[4096];
  for (;;) {
    const auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = buf.find("Content-Length: ");
      const std::size_t len =
          cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + len) return std::atoi(buf.c_str() + 9);
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void setAffinity(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct Cores {
  std::vector<int> server, clients;
};

Cores splitCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> all;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) all.push_back(c);
  }
  Cores out;
  out.server.assign(all.begin(), all.begin() + std::min<std::size_t>(2, all.size()));
  out.clients.assign(all.begin() + static_cast<std::ptrdiff_t>(out.server.size()), all.end());
  if (out.clients.empty()) out.clients = out.server;
  return out;
}

void must(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// The floor: the same rows into one plain file per host, one transaction of 4 inserts a push,
// for as many pushes as the ingress took (at least one per agent).
double floorPushesPerSecond(const std::filesystem::path& dir, int agents, std::int64_t pushes,
                            base::Time start, bool bounded) {
  std::filesystem::create_directories(dir);
  std::string cols = "ts INTEGER PRIMARY KEY";
  std::string marks = "?";
  for (const store::sampleField& f : store::sample_fields()) {
    cols += ", " + std::string(f.col) + " INTEGER NOT NULL";
    marks += ",?";
  }
  cols += ", extra TEXT NOT NULL";
  marks += ",?";
  std::vector<sqlite3*> dbs(static_cast<std::size_t>(agents));
  std::vector<sqlite3_stmt*> ins(dbs.size());
  for (int a = 0; a < agents; ++a) {
    sqlite3*& db = dbs[static_cast<std::size_t>(a)];
    must(sqlite3_open((dir / (std::to_string(a) + ".db")).c_str(), &db), db, "open");
    must(
        sqlite3_exec(db,
                     ("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE samples (" +
                      cols + ")")
                         .c_str(),
                     nullptr, nullptr, nullptr),
        db, "schema");
    must(sqlite3_prepare_v2(db, ("INSERT INTO samples VALUES (" + marks + ")").c_str(), -1,
                            &ins[static_cast<std::size_t>(a)], nullptr),
         db, "prepare");
  }
  // The rows are made before the clock starts, as the ingress's client made its bodies.
  const std::string extra = extraOf(0, bounded).dump();
  const auto fields = store::sample_fields();
  const auto t0 = Clock::now();
  for (std::int64_t p = 0; p < pushes; ++p) {
    const auto a = static_cast<std::size_t>(p % agents);
    const std::int64_t k = p / agents;
    sqlite3* db = dbs[a];
    sqlite3_stmt* st = ins[a];
    must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (int i = 0; i < kSamplesPerPush; ++i) {
      sqlite3_bind_int64(st, 1, base::to_millis(start) + (60 * k + 15 * i) * 1000);
      std::int64_t v = 1 + static_cast<std::int64_t>(a);
      int col = 2;
      for (std::size_t f = 0; f < fields.size(); ++f)
        sqlite3_bind_int64(st, col++, (v += 37) % 900);
      sqlite3_bind_text(st, col, extra.data(), static_cast<int>(extra.size()), SQLITE_STATIC);
      must(sqlite3_step(st), db, "insert");
      sqlite3_reset(st);
    }
    must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  const double took = seconds(Clock::now() - t0);
  for (std::size_t a = 0; a < dbs.size(); ++a) {
    sqlite3_finalize(ins[a]);
    sqlite3_close(dbs[a]);
  }
  return static_cast<double>(pushes) / took;
}

// The users block of an hour, read as the host page asks for it (10 s account buckets), 20
// times: the walks, the accounts' series held to their bytes and the block as JSON, as the
// machine route makes it. p99 of the read, the block's bytes, the stored sample's extra and
// the peak RSS.
void readUsersHour(store::Store& st, std::int64_t host, base::Time to, const char* label,
                   int agents) {
  // The pushing clients' buffers are gone by now; give their freed heap back and start the
  // peak afresh, so that the figure is what the read costs the server beside its own state.
  malloc_trim(0);
  resetPeakRSS();
  std::vector<double> took;
  std::size_t bytes = 0;
  std::size_t accounts = 0;
  for (int i = 0; i < 20; ++i) {
    const auto s = Clock::now();
    auto walks = store::UserWalks(base::Context::background(), st, store::Global(), host,
                                  to - std::chrono::hours(1), to, kPageBucketMs);
    if (!walks) {
      std::fprintf(stderr, "users: %s\n", walks.error().message().c_str());
      std::exit(1);
    }
    api::userSet set = api::userSeries(*walks, kPageBucketMs, {});
    api::holdUsers(set, kPageBucketMs);
    api::JSON block = api::JSON::array();
    for (const api::userLine& l : set.series) block.push_back(api::to_json(l));
    const std::string text = block.dump(-1, ' ', false, api::JSON::error_handler_t::replace);
    took.push_back(seconds(Clock::now() - s));
    bytes = text.size();
    accounts = set.series.size();
  }
  auto last = store::LastSample(st, store::Global(), host);
  const std::size_t sample = last ? last->Extra.size() : 0;
  const double first = took.front();  // the cold read: nothing of the hour cached yet
  std::sort(took.begin(), took.end());
  std::printf(
      "agents %d%s: users block of an hour: first %.1f ms, p99 %.1f ms, %.1f KiB for %zu "
      "accounts (a sample's extra %.1f KiB), peak RSS %.0f MiB\n",
      agents, label, first * 1000, took[took.size() * 99 / 100] * 1000,
      static_cast<double>(bytes) / 1024, accounts, static_cast<double>(sample) / 1024,
      static_cast<double>(peakRSSBytes()) / (1 << 20));
}

void run(int agents, double secs, int clients, const std::filesystem::path& root,
         const Cores& cores, bool bounded) {
  const char* label = bounded ? " at the bounds" : "";
  const std::filesystem::path dir =
      root / ("agents-" + std::to_string(agents) + (bounded ? "-bounds" : ""));
  resetPeakRSS();  // the round's own peak
  std::filesystem::remove_all(dir);
  // Everything the server starts from here runs on its two cores.
  setAffinity(cores.server);
  const std::int64_t rssBefore = rssBytes();
  auto opened = store::Open(dir / "state");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  store::Store& st = **opened;
  const base::Time now = base::now();
  // Far enough back that a long run stays inside the week a push may reach into.
  const base::Time start = now - std::chrono::hours(24 * 6);
  std::vector<std::string> creds;
  for (int a = 0; a < agents; ++a) {
    auto tok = store::CreateJoinToken(st, store::Global(), "", "", std::chrono::hours(1), now);
    auto e =
        tok ? store::Enrol(st, tok->secret, "host" + std::to_string(a), "1.0", json::object(), now)
            : base::Result<store::Enrolment>(std::unexpected(tok.error()));
    if (!e) {
      std::fprintf(stderr, "enrol: %s\n", e.error().message().c_str());
      std::exit(1);
    }
    creds.push_back(e->credential);
  }

  base::Logger quiet([](std::string_view) {});
  auto ingress = ingress::New(st, &quiet);
  http::Mount m;
  m.name = "agent";
  m.prefix = "/agent/v1/";
  m.router = ingress->Handler();
  m.workers = 16;
  m.queue = 64;
  m.max_body_bytes = (8 << 20) + (64 << 10);
  http::ServerOptions opts;
  opts.logger = &quiet;
  http::Server server(std::move(opts), std::vector<http::Mount>{m});
  if (auto r = server.start(); !r) {
    std::fprintf(stderr, "server: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  const std::string addr = server.address();
  std::jthread serving([&] { (void)server.serve(); });

  // The clients: each keeps its agents' connections and pushes for them in turn.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> pushes{0}, failures{0};
  std::mutex latMu;
  std::vector<double> latencies;
  std::vector<int> fds(static_cast<std::size_t>(agents), -1);
  std::atomic<int> connected{0};
  std::int64_t opensBefore = 0;
  Clock::time_point t0;
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      setAffinity(cores.clients);
      std::vector<double> mine;
      std::string buf;
      auto requestOf = [&](int a, int k) {
        const std::string body = pushOf(a, k, start, bounded);
        return "POST /agent/v1/push HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
               creds[static_cast<std::size_t>(a)] +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      };
      // Connected, and a first push each, which creates the host's month file: the run
      // measures a fleet that is already reporting.
      for (int a = c; a < agents; a += clients) {
        fds[static_cast<std::size_t>(a)] = connectTo(addr);
        if (exchange(fds[static_cast<std::size_t>(a)], requestOf(a, 0), buf) != 200) ++failures;
        ++connected;
      }
      while (!go.load()) std::this_thread::yield();
      for (int k = 1; !stop.load(); ++k) {
        for (int a = c; a < agents && !stop.load(); a += clients) {
          const std::string req = requestOf(a, k);
          const auto s = Clock::now();
          const int status = exchange(fds[static_cast<std::size_t>(a)], req, buf);
          mine.push_back(seconds(Clock::now() - s));
          if (status == 200) {
            ++pushes;
          } else {
            ++failures;
          }
        }
      }
      std::lock_guard lock(latMu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  while (connected.load() < agents) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  opensBefore = st.monthOpens();
  failures = 0;
  t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const std::int64_t rssLoaded = rssBytes();
  stop = true;
  threads.clear();
  const double took = seconds(Clock::now() - t0);
  const std::int64_t opens = st.monthOpens() - opensBefore;
  // An hour of agent 0's pushes, after the timed ones, for the users block.
  const base::Time hourFrom = start + std::chrono::hours(30);
  {
    std::string buf;
    for (int k = 0; k < 61; ++k) {
      const std::string body = pushOf(0, k, hourFrom, bounded);
      const std::string req =
          "POST /agent/v1/push HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + creds[0] +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      if (exchange(fds[0], req, buf) != 200) {
        std::fprintf(stderr, "hour push %d: %s\n", k, buf.substr(0, 200).c_str());
        std::exit(1);
      }
    }
  }
  for (int fd : fds) ::close(fd);
  server.close();
  serving = {};
  auto host0 = store::AgentByCredential(st, creds[0]);
  readUsersHour(st, host0 ? host0->Host : 1, hourFrom + std::chrono::minutes(61), label, agents);

  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  const double rate = static_cast<double>(pushes.load()) / took;
  const double floor = floorPushesPerSecond(
      dir / "floor", agents, std::max<std::int64_t>(pushes.load(), agents), start, bounded);
  std::printf(
      "agents %d%s: ingress %.0f pushes/s (%lld failed), plain inserts %.0f pushes/s, "
      "ratio %.2f\n",
      agents, label, rate, static_cast<long long>(failures.load()), floor, rate / floor);
  std::printf(
      "agents %d%s: month-file opens %.0f/s, p99 push %.1f ms, RSS per connected agent "
      "%.1f KiB\n",
      agents, label, static_cast<double>(opens) / took, p99 * 1000,
      static_cast<double>(rssLoaded - rssBefore) / agents / 1024);
  (void)st.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  double secs = 10;
  int clients = 16;
  std::filesystem::path root = std::filesystem::temp_directory_path() / "kestrane-bench-ingress";
  std::vector<int> fleets;
  int boundsFleet = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bounds" && i + 1 < argc) {
      boundsFleet = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      secs = std::atof(argv[++i]);
    } else if (a == "--clients" && i + 1 < argc) {
      clients = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      root = argv[++i];
    } else {
      fleets.push_back(std::atoi(a.c_str()));
    }
  }
  if (fleets.empty()) fleets = {200, 1000};
  const Cores cores = splitCores();
  for (int n : fleets) run(n, secs, std::min(clients, n), root, cores, false);
  if (boundsFleet > 0) {
    run(boundsFleet, secs, std::min(clients, boundsFleet), root, cores, false);
    run(boundsFleet, secs, std::min(clients, boundsFleet), root, cores, true);
  }
  return 0;
}
