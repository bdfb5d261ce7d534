#include "checks/mysql.hpp"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include "checks/key.hpp"
#include "checks/probe_util.hpp"

namespace kestrane::checks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kMaxPacket = 64UL << 20;
// Challenge-and-response logins only: a server must not be able to ask for the password in
// the clear (the connection is never encrypted).
constexpr const char* kLogins = "mysql_native_password,caching_sha2_password,client_ed25519";

// Client-side error numbers of the driver (2000…2999); every other number is the server's.
bool client_error(unsigned n) { return n >= 2000 && n <= 2999; }

struct MysqlFree {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct ResFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The driver takes C strings: a NUL inside a value would silently cut it.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whole seconds of the time left, rounded up (the driver's time-outs are in seconds).
unsigned seconds_left(const base::Context& ctx, base::Duration limit) {
  base::Duration left = std::min<base::Duration>(ctx.remaining(), limit);
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::nanoseconds(999999999));
  return static_cast<unsigned>(std::max<int64_t>(1, s.count()));
}

// The longest single wait, so that a cancelled run (shutdown) is noticed without its deadline.
constexpr auto kSlice = std::chrono::milliseconds(100);

// Carries one step of the driver's non-blocking interface to its end. status is what the
// step's _start call returned; resume passes the events that came to its _cont call and
// returns the next status. Every wait is cut at the run's deadline: a peer trickling one byte
// at a time, or a query that runs on, cannot hold the run past it. False when the context
// ended first: the connection is then cut, which ends the step with an error (the server
// drops a query whose client went away), and the handle is only good for closing.
template <class Resume>
bool drive(MYSQL* m, const base::Context& ctx, int status, Resume resume) {
  auto abandon = [&] {
    mariadb_cancel(m);
    // With the socket shut, every resumption fails at once; the step must be finished before
    // the handle may be closed.
    for (int i = 0; status != 0 && i < 64; ++i) {
      int ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
      status = resume(ready != 0 ? ready : MYSQL_WAIT_TIMEOUT);
    }
    return false;
  };
  // When the driver asks for a time-out of its own as well, it is due at this time.
  auto due_of = [m](int st) {
    if (!(st & MYSQL_WAIT_TIMEOUT)) return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
  };
  auto due = due_of(status);
  while (status != 0) {
    if (ctx.done()) return abandon();
    auto now = Clock::now();
    if (now >= due) {
      status = resume(MYSQL_WAIT_TIMEOUT);
      due = due_of(status);
      continue;
    }
    base::Duration wait = std::min<base::Duration>({ctx.remaining(), kSlice, due - now});
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    pollfd pfd{};
    pfd.fd = mysql_get_socket(m);
    if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) pfd.events |= POLLPRI;
    int n = ::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)));
    if (n < 0 && errno != EINTR) return abandon();
    if (n <= 0) continue;
    int ready = 0;
    bool broken = (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if ((pfd.revents & POLLIN) || (broken && (status & MYSQL_WAIT_READ))) ready |= MYSQL_WAIT_READ;
    if ((pfd.revents & POLLOUT) || (broken && (status & MYSQL_WAIT_WRITE))) {
      ready |= MYSQL_WAIT_WRITE;
    }
    if (pfd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    if (ready == 0) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    status = resume(ready);
    due = due_of(status);
  }
  return true;
}

MySQLError error_of(MYSQL* m, const base::Context& ctx) {
  MySQLError e;
  e.number = mysql_errno(m);
  e.text = valid_utf8(mysql_error(m));
  if (e.text.empty()) e.text = "unknown error";
  bool socket_timeout = e.text.find("timed out") != std::string::npos ||
                        e.text.find("(110)") != std::string::npos ||
                        e.text.find("timeout") != std::string::npos;
  e.timed_out = ctx.done() || (client_error(e.number) && socket_timeout);
  return e;
}

}  // namespace

std::string MySQLParams::Key() const {
  // The sealed password is left out on purpose; the clear one is never encoded.
  return "mysql:" + KeyWriter()
                        .str("host", Host, false)
                        .num("port", Port)
                        .str("user", User, false)
                        .str("database", Database)
                        .str("query", Query)
                        .num("family", Family)
                        .done();
}

std::string mysqlClass(const MySQLError& e) {
  if (e.text.find("Access denied") != std::string::npos) return "protocol";
  if (e.number > 999 && !client_error(e.number)) return "protocol";
  Failure f;
  f.text = e.text;
  if (e.timed_out) {
    f.kind = FaultKind::timeout;
  } else if (e.number == 2005) {  // unknown server host
    f.kind = FaultKind::name;
  } else {
    f.kind = FaultKind::connect;
  }
  return classify(f).cls;
}

Result mysqlOne(const base::Context& ctx, const Options& o, const MySQLParams& p,
                const Address& address, base::Time now) {
  Result r = start_result(address, now);
  auto refuse = [&](std::string text) {
    r.Status = "down";
    r.ErrorClass = "protocol";
    r.Error = std::move(text);
    return r;
  };
  if (has_nul(p.User) || has_nul(p.Password) || has_nul(p.Database)) {
    return refuse("invalid connection settings: a value holds a NUL byte");
  }
  if (p.port() > 65535) return refuse("invalid port " + std::to_string(p.port()));
  library_init();
  std::unique_ptr<MYSQL, MysqlFree> m(mysql_init(nullptr));
  if (!m) return refuse("cannot make a MySQL client");

  unsigned secs = seconds_left(ctx, timeout(o));
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int no_infile = 0;
  my_bool no_tls = 0;
  unsigned long max_packet = kMaxPacket;
  bool configured = mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
                    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &secs) == 0 &&
                    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &secs) == 0 &&
                    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &secs) == 0 &&
                    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &no_tls) == 0 &&
                    mysql_optionsv(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet) == 0 &&
                    // A server must not be able to read the monitor's local files.
                    mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &no_infile) == 0 &&
                    mysql_optionsv(m.get(), MARIADB_OPT_RESTRICTED_AUTH, kLogins) == 0 &&
                    // Every step is driven under the run's deadline (drive above).
                    mysql_options(m.get(), MYSQL_OPT_NONBLOCK, nullptr) == 0;
  if (!configured) return refuse(valid_utf8(mysql_error(m.get())));

  auto start = Clock::now();
  auto timed_out = [&](std::string_view step) {
    r.Total = Clock::now() - start;
    r.Status = "down";
    r.ErrorClass = "timeout";
    r.Error = std::string(step) + "no answer in time";
    return r;
  };
  std::string ip = address.Addr.text();
  MYSQL* connected = nullptr;
  int status =
      mysql_real_connect_start(&connected, m.get(), ip.c_str(), p.User.c_str(), p.Password.c_str(),
                               p.Database.empty() ? nullptr : p.Database.c_str(),
                               static_cast<unsigned>(p.port()), nullptr, 0);
  if (!drive(m.get(), ctx, status,
             [&](int ready) { return mysql_real_connect_cont(&connected, m.get(), ready); })) {
    return timed_out("");
  }
  int pinged = 1;
  if (connected) {
    status = mysql_ping_start(&pinged, m.get());
    if (!drive(m.get(), ctx, status,
               [&](int ready) { return mysql_ping_cont(&pinged, m.get(), ready); })) {
      return timed_out("");
    }
  }
  if (!connected || pinged != 0) {
    MySQLError e = error_of(m.get(), ctx);
    r.Total = Clock::now() - start;
    r.Status = "down";
    r.ErrorClass = mysqlClass(e);
    r.Error = e.text;
    return r;
  }
  r.Connect = Clock::now() - start;
  auto query_failed = [&](std::string_view text) {
    r.Total = Clock::now() - start;
    r.Status = "down";
    r.ErrorClass = "content";
    r.Error = "query: " + valid_utf8(text);
    return r;
  };
  std::string q = p.query();
  if (ctx.done()) return timed_out("query: ");
  int queried = 1;
  status = mysql_real_query_start(&queried, m.get(), q.data(), q.size());
  if (!drive(m.get(), ctx, status,
             [&](int ready) { return mysql_real_query_cont(&queried, m.get(), ready); })) {
    return timed_out("query: ");
  }
  if (queried != 0) return query_failed(mysql_error(m.get()));
  int64_t rows = 0;
  // Rows are streamed and counted, never kept: a huge answer costs time, not memory.
  std::unique_ptr<MYSQL_RES, ResFree> res(mysql_use_result(m.get()));
  if (res) {
    for (;;) {
      MYSQL_ROW row = nullptr;
      status = mysql_fetch_row_start(&row, res.get());
      if (!drive(m.get(), ctx, status,
                 [&](int ready) { return mysql_fetch_row_cont(&row, res.get(), ready); })) {
        return timed_out("query: ");
      }
      if (row == nullptr) break;
      ++rows;
    }
  }
  bool fetch_failed = mysql_errno(m.get()) != 0;
  std::string fetch_error = mysql_error(m.get());
  res.reset();
  r.Total = Clock::now() - start;
  if (fetch_failed) return query_failed(fetch_error);
  ExtraWriter extra;
  extra.set("query", json_string(q));
  extra.set("rows", std::to_string(rows));
  r.Extra = extra.text();
  if (o.Slow.count() > 0 && r.Total > o.Slow) {
    r.Status = "degraded";
    r.Error = slow_message(r.Total);
  } else {
    r.Status = "ok";
  }
  return r;
}

std::vector<Result> MySQL(const base::Context& parent, Options o, MySQLParams p, base::Time now) {
  base::Context ctx = parent.with_timeout(timeout(o));
  auto addrs = resolve(ctx, o, p.Host, p.Family);
  if (!addrs) return {resolve_failure(addrs.error(), now)};
  std::vector<Result> out;
  for (const Address& a : *addrs) out.push_back(mysqlOne(ctx, o, p, a, now));
  return out;
}

std::vector<Result> MySQLSealed(const base::Context& ctx, Options o, MySQLParams p, base::Time now,
                                const SealedOpener& open) {
  if (!p.PasswordSealed.empty()) {
    auto clear =
        open ? open(p.PasswordSealed)
             : base::Result<std::string>(std::unexpected(base::Error::msg("no secret key")));
    if (!clear) {
      Result r;
      r.TS = now;
      r.Pair = "single";
      r.Status = "unknown";
      r.ErrorClass = "protocol";
      r.Error = "cannot open the sealed password: " + clear.error().message();
      return {r};
    }
    p.Password = std::move(*clear);
  }
  return MySQL(ctx, std::move(o), std::move(p), now);
}

}  // namespace kestrane::checks
