// The server's state: its mounts and their admission, its threads, the sweep that enforces
// deadlines and retires spare threads, and the shutdown.
#include "platform/http/server.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "platform/http/server_impl.hpp"

namespace kestrane::platform::http {

namespace {

// Thrown by a job posted to the I/O threads: the one thread that runs it leaves the pool.
struct Retire {};
// The same, but the thread goes back on standby: the slow handler it stood in for is done.
struct StandDown {};

thread_local Server::Impl::Thread* this_thread_record = nullptr;

constexpr auto kSweepPeriod = std::chrono::milliseconds(100);
// A handler that holds its thread this long is slow: a spare on standby joins the I/O in its
// place. Quicker handlers (most) leave the spares asleep, so that the threads serving the I/O
// stay few and hand work to each other rarely.
constexpr auto kStuckHandler = std::chrono::milliseconds(1);
// How often a standby looks at the handlers while some run, and while none does.
constexpr auto kStandbyBusyLook = std::chrono::milliseconds(1);
constexpr auto kStandbyIdleLook = std::chrono::milliseconds(20);
// A handler still running this long has its client watched: one that leaves meanwhile stops
// the work done for nobody. Quicker requests, most of them, finish before their watch costs
// anything.
constexpr auto kWatchAfter = std::chrono::milliseconds(50);
// At the cap, a connection whose answer has waited this long (or the write limit, when
// shorter) for its client gives its place to a new client when no kept-alive one can: slow
// readers never hold every place.
constexpr auto kStalledWrite = std::chrono::seconds(10);

std::size_t default_max_connections() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  std::size_t soft = r.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : r.rlim_cur;
  std::size_t reserve = std::clamp<std::size_t>(soft / 4, 64, 1024);
  return soft > reserve + 16 ? soft - reserve : 16;
}

}  // namespace

Server::Impl::Impl(ServerOptions o, std::vector<Mount> m)
    : opts(std::move(o)), log(opts.logger ? opts.logger : &base::default_logger()) {
  for (auto& mount : m) {
    auto s = std::make_unique<MountState>();
    s->mount = std::move(mount);
    s->handler = s->mount.handler ? s->mount.handler : s->mount.router.handler();
    s->mount.workers = std::max(1, s->mount.workers);
    s->mount.queue = std::max(0, s->mount.queue);
    mounts.push_back(std::move(s));
  }
  std::stable_sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
    return a->mount.prefix.size() > b->mount.prefix.size();
  });
  opts.io_threads = std::max(1, opts.io_threads);
  peak = opts.io_threads;
  ioc.emplace();
  work.emplace(ioc->get_executor());
}

Server::Impl::~Impl() {
  sweep_timer.reset();
  acceptor.reset();
  work.reset();
  ioc.reset();
}

base::Result<void> Server::Impl::check_routes() const {
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const Mount& m = mounts[i]->mount;
    if (m.prefix.empty() || m.prefix.front() != '/' || m.prefix.back() != '/')
      return base::fail(base::ErrKind::invalid, "http: mount " + m.name + ": prefix \"" + m.prefix +
                                                    "\" must begin and end with \"/\"");
    for (std::size_t j = 0; j < i; ++j) {
      if (mounts[j]->mount.prefix == m.prefix)
        return base::fail(base::ErrKind::invalid, "http: mounts " + mounts[j]->mount.name +
                                                      " and " + m.name + " share the prefix \"" +
                                                      m.prefix + "\"");
    }
    if (auto r = m.router.check(); !r)
      return base::fail(base::ErrKind::invalid,
                        "http: mount " + m.name + ": " + r.error().message());
  }
  return base::ok();
}

std::size_t Mount::body_limit(std::string_view path) const {
  for (const auto& [p, limit] : path_body_limits) {
    if (p == path) return limit;
  }
  return max_body_bytes;
}

MountState* Server::Impl::mount_for(std::string_view path) const {
  for (const auto& m : mounts)
    if (path.starts_with(m->mount.prefix)) return m.get();
  return nullptr;
}

asio::awaitable<bool> Server::Impl::admit(MountState& m) {
  {
    std::lock_guard lock(m.mu);
    if (m.running < m.mount.workers) {
      ++m.running;
      co_return true;
    }
    if (m.waiting.size() >= static_cast<std::size_t>(m.mount.queue)) co_return false;
  }
  MountState::Waiter w(co_await asio::this_coro::executor);
  w.timer.expires_after(
      std::chrono::duration_cast<asio::steady_timer::duration>(m.mount.queue_wait));
  co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
      [&m, &w](auto handler) {
        std::lock_guard lock(m.mu);
        if (m.running < m.mount.workers) {
          // A slot came free since the first look.
          ++m.running;
          w.granted = true;
          auto ex = asio::get_associated_executor(handler, w.timer.get_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { h(error_code{}); });
          return;
        }
        m.waiting.push_back(&w);
        w.timer.async_wait(std::move(handler));
      },
      use_tuple);
  std::lock_guard lock(m.mu);
  if (w.granted) co_return true;
  std::erase(m.waiting, &w);
  co_return false;
}

void Server::Impl::release(MountState& m) {
  std::lock_guard lock(m.mu);
  if (!m.waiting.empty()) {
    // The slot passes straight to the oldest waiter; `running` stays as it is.
    MountState::Waiter* w = m.waiting.front();
    m.waiting.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  --m.running;
}

bool Server::Impl::reserve_body(std::size_t n) {
  std::size_t used = body_memory.load();
  do {
    if (used + n > opts.max_body_memory) return false;
  } while (!body_memory.compare_exchange_weak(used, used + n));
  return true;
}

void Server::Impl::enter_handler() {
  int now_busy = busy.fetch_add(1) + 1;
  if (this_thread_record) {
    this_thread_record->handler_since = steady_ns();
    this_thread_record->handler = true;
  }
  int need = now_busy + opts.io_threads;
  int seen = peak.load();
  while (need > seen && !peak.compare_exchange_weak(seen, need)) {
  }
  if (alive.load() < need) add_thread();
}

void Server::Impl::leave_handler() {
  if (this_thread_record) {
    this_thread_record->handler = false;
    this_thread_record->handler_since = 0;
  }
  busy.fetch_sub(1);
}

void Server::Impl::add_thread() {
  std::lock_guard lock(threads_mu);
  if (threads_closed) return;
  if (alive.load() >= busy.load() + opts.io_threads) return;
  Thread& t = threads.emplace_back();
  t.standby = true;
  alive.fetch_add(1);
  t.thread = std::jthread([self = shared_from_this(), rec = &t] { self->thread_main(rec); });
}

int Server::Impl::stuck_handlers_locked(int64_t now) const {
  const int64_t stuck_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStuckHandler).count();
  int stuck = 0;
  for (const Thread& t : threads) {
    const int64_t since = t.handler_since.load();
    if (since != 0 && now - since >= stuck_ns) ++stuck;
  }
  return stuck;
}

bool Server::Impl::await_standby(Thread* self) {
  std::unique_lock lock(threads_mu);
  for (;;) {
    if (threads_closed || self->retiring) {
      self->standby = false;
      return false;
    }
    // Every slow handler takes a thread from the I/O: as many serve it as io_threads besides.
    if (runners.load() < opts.io_threads + stuck_handlers_locked(steady_ns())) {
      self->standby = false;
      runners.fetch_add(1);
      return true;
    }
    standby_cv.wait_for(lock, busy.load() > 0 ? kStandbyBusyLook : kStandbyIdleLook);
  }
}

bool Server::Impl::retire_standby() {
  std::lock_guard lock(threads_mu);
  for (Thread& t : threads) {
    if (t.standby && !t.retiring) {
      t.retiring = true;
      standby_cv.notify_all();
      return true;
    }
  }
  return false;
}

void Server::Impl::thread_main(Thread* self) {
  this_thread_record = self;
  for (;;) {
    bool standby;
    {
      std::lock_guard lock(threads_mu);
      standby = self->standby;
    }
    if (standby && !await_standby(self)) break;
    bool stand_down = false;
    for (;;) {
      try {
        ioc->run();
        break;
      } catch (const Retire&) {
        break;
      } catch (const StandDown&) {
        stand_down = true;
        break;
      } catch (const std::exception& e) {
        log->warn("http: I/O thread", {base::Attr("err", e.what())});
      } catch (...) {
        log->warn("http: I/O thread", {base::Attr("err", "unknown exception")});
      }
    }
    runners.fetch_sub(1);
    if (!stand_down) break;
    std::lock_guard lock(threads_mu);
    standing_down.fetch_sub(1);
    if (threads_closed) break;
    self->standby = true;
  }
  self->done = true;
}

void Server::Impl::arm_sweep() {
  sweep_timer->expires_after(kSweepPeriod);
  sweep_timer->async_wait([this](error_code ec) {
    if (ec) return;
    sweep();
    arm_sweep();
  });
}

void Server::Impl::sweep() {
  const int64_t now = steady_ns();
  std::vector<std::shared_ptr<Conn>> expired;
  std::vector<std::shared_ptr<Conn>> slow;   // a write waited past its limit
  std::vector<std::shared_ptr<Conn>> watch;  // a handler that has run long enough to watch
  std::vector<std::shared_ptr<Conn>> probe;  // a probed client to probe again
  const int64_t watch_before =
      now - std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchAfter).count();
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns) {
      const int64_t wf = p->watch_from.load();
      if (wf != 0 && wf <= watch_before) {
        if (auto s = w.lock()) watch.push_back(std::move(s));
      }
      const int64_t pd = p->probe_due.load();
      if (pd != 0 && pd <= now) {
        if (auto s = w.lock()) probe.push_back(std::move(s));
      }
      int64_t rd = p->read_deadline.load();
      const int64_t wd = p->write_deadline.load();
      const int64_t sd = p->stall_deadline.load();
      if ((wd != 0 && wd < now) || (sd != 0 && sd < now)) {
        if (auto s = w.lock()) slow.push_back(std::move(s));
      } else if (rd != 0 && rd < now) {
        if (auto s = w.lock()) expired.push_back(std::move(s));
      }
    }
  }
  for (auto& c : expired) c->close();
  for (auto& c : watch) c->watch_peer();
  for (auto& c : probe) c->reprobe();
  for (auto& c : slow) {
    // The session's own fields, fixed before the connection can have a write in flight.
    log->warn("http: slow reader disconnected",
              {base::Attr("addr", c->client_ip + ":" + std::to_string(c->client_port)),
               base::Attr("reason", "write limit")});
    c->close();
  }

  // Threads beyond io_threads retire once a whole window has passed without needing them.
  const int64_t window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts.spare_idle).count();
  if (now - window_start >= window) {
    window_start = now;
    int needed =
        std::max(peak.exchange(busy.load() + opts.io_threads), busy.load() + opts.io_threads);
    for (int extra = alive.load() - needed; extra > 0; --extra) {
      alive.fetch_sub(1);
      // Threads on standby go first: the ones serving the I/O are at work.
      if (!retire_standby()) asio::post(*ioc, [] { throw Retire{}; });
    }
  }
  std::lock_guard lock(threads_mu);
  if (threads_closed) return;
  // Threads that joined the I/O for slow handlers since done go back on standby.
  const int surplus =
      runners.load() - standing_down.load() - opts.io_threads - stuck_handlers_locked(now);
  for (int i = 0; i < surplus; ++i) {
    standing_down.fetch_add(1);
    asio::post(*ioc, [] { throw StandDown{}; });
  }
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::close_connections(bool idle_only) {
  std::vector<std::shared_ptr<Conn>> list;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) list.push_back(std::move(s));
  }
  for (auto& c : list)
    if (!idle_only || c->idle.load()) c->close();
}

std::size_t Server::Impl::close_oldest_idle(std::size_t n) {
  std::vector<std::shared_ptr<Conn>> list;
  {
    std::lock_guard lock(mu);
    list.reserve(conns.size());
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) list.push_back(std::move(s));
  }
  // Outside the lock: the last reference to a connection may go here, and its end takes mu.
  // Kept-alive connections go first, then those stalled on a slow reader, each the oldest
  // first.
  const base::Duration stall = opts.write_timeout.count() > 0
                                   ? std::min<base::Duration>(kStalledWrite, opts.write_timeout)
                                   : kStalledWrite;
  const int64_t stalled_before =
      steady_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(stall).count();
  std::vector<std::pair<int64_t, Conn*>> kept;
  std::vector<std::pair<int64_t, Conn*>> stalled;
  for (auto& c : list) {
    if (c->evicted.load()) continue;
    const int64_t since = c->kept_since.load();
    const int64_t waiting = c->out_since.load();
    if (since != 0) {
      kept.emplace_back(since, c.get());
    } else if (waiting != 0 && waiting <= stalled_before) {
      stalled.emplace_back(waiting, c.get());
    }
  }
  std::size_t closed = 0;
  const auto evict = [&](std::vector<std::pair<int64_t, Conn*>>& from, auto still) {
    const std::size_t k = std::min(n - closed, from.size());
    std::partial_sort(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(k), from.end());
    for (std::size_t i = 0; i < k; ++i) {
      Conn* c = from[i].second;
      // A request may have arrived, or the answer drained, since the look above; such a
      // connection stays.
      if (!still(*c) || c->evicted.exchange(true)) continue;
      evicting.fetch_add(1);
      c->close();
      ++closed;
    }
  };
  evict(kept, [](Conn& c) { return c.kept_since.load() != 0; });
  if (closed < n) evict(stalled, [](Conn& c) { return c.out_since.load() != 0; });
  return closed;
}

void Server::Impl::request_done() {
  // Only a shutdown waits for the count to reach zero: in normal running nobody is woken, which
  // would cost every request a switch to the waiting thread. The store of shutting comes before
  // the shutdown's look at the count, so one of the two sides always sees the other.
  if (active.fetch_sub(1) != 1 || !shutting.load()) return;
  { std::lock_guard lock(mu); }
  cv.notify_all();
}

std::vector<std::string> Server::Impl::running_routes() {
  std::vector<std::shared_ptr<Conn>> list;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) list.push_back(std::move(s));
  }
  std::vector<std::string> out;
  for (auto& c : list) {
    if (!c->in_handler.load()) continue;
    std::lock_guard lock(c->mu);
    if (!c->current) continue;
    if (!c->current->pattern().empty()) {
      out.push_back(c->current->pattern());
    } else {
      out.push_back(std::string(c->current->method()) + " " + std::string(c->current->raw_path()));
    }
  }
  return out;
}

void Server::Impl::stop_all(bool leave_stuck) {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  shutting = true;
  cv.notify_all();
  {
    std::lock_guard lock(accept_mu);
    error_code ignored;
    if (acceptor) acceptor->close(ignored);
  }
  close_connections(false);
  {
    std::lock_guard lock(threads_mu);
    threads_closed = true;
  }
  standby_cv.notify_all();
  work.reset();
  ioc->stop();
  // No thread is added or removed once threads_closed is set, so the list is read unlocked.
  bool stuck = false;
  for (auto& t : threads) {
    if (!t.thread.joinable()) continue;
    if (leave_stuck && t.handler.load() && !t.done.load()) {
      // A handler that ignored its context past the drain limit: the thread keeps this
      // state alive through its own reference and ends whenever the handler returns.
      t.thread.detach();
      stuck = true;
      continue;
    }
    t.thread.join();
  }
  if (stuck) return;
  {
    std::lock_guard lock(accept_mu);
    acceptor.reset();
  }
  sweep_timer.reset();
  // Destroys the sessions still suspended; the context itself goes with this state, after
  // the last connection a stream's owner may still hold.
  ioc->drop_handlers();
  cv.notify_all();
}

// --- Server

Server::Server(ServerOptions opts, std::vector<Mount> mounts)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(mounts))) {}

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(opts), [&] {
        std::vector<Mount> m(1);
        m[0].handler = std::move(handler);
        return m;
      }())) {}

Server::~Server() { close(); }

base::Result<void> Server::listen() {
  {
    std::lock_guard lock(impl_->accept_mu);
    if (impl_->acceptor) return base::ok();
  }
  return impl_->listen();
}

std::string Server::address() const {
  std::lock_guard lock(impl_->accept_mu);
  if (!impl_->acceptor) return {};
  error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  if (ec) return {};
  std::string host = host_of(ep);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

base::Result<void> Server::start() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.started) return base::ok();
    if (im.stopped) return base::fail(base::ErrKind::closed, "http: Server closed");
  }
  if (auto r = im.check_routes(); !r) return r;
  if (auto r = listen(); !r) return r;
  {
    std::lock_guard lock(im.mu);
    if (im.started) return base::ok();
    im.started = true;
  }
  im.max_connections =
      im.opts.max_connections > 0 ? im.opts.max_connections : default_max_connections();
  im.window_start = steady_ns();
  im.sweep_timer.emplace(*im.ioc);
  im.arm_sweep();
  asio::co_spawn(*im.ioc, im.accept_loop(), [](std::exception_ptr) {});
  for (int i = 0; i < im.opts.io_threads; ++i) {
    std::lock_guard lock(im.threads_mu);
    Impl::Thread& t = im.threads.emplace_back();
    im.alive.fetch_add(1);
    im.runners.fetch_add(1);
    t.thread = std::jthread([self = impl_, rec = &t] { self->thread_main(rec); });
  }
  return base::ok();
}

base::Result<void> Server::serve() {
  if (auto r = start(); !r) return r;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(
      lock, [&] { return impl_->stopped || impl_->shutting.load() || impl_->fatal.has_value(); });
  if (impl_->fatal) return base::fail(*impl_->fatal);
  return base::fail(base::ErrKind::closed, "http: Server closed");
}

base::Result<void> Server::shutdown(const base::Context& ctx) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.stopped) return base::ok();
    im.shutting = true;
  }
  im.cv.notify_all();
  {
    std::lock_guard lock(im.accept_mu);
    error_code ignored;
    if (im.acceptor) im.acceptor->close(ignored);
  }
  im.close_connections(true);
  base::Result<void> result = base::ok();
  std::stop_callback wake(ctx.token(), [&im] {
    std::lock_guard l(im.mu);
    im.cv.notify_all();
  });
  {
    std::unique_lock lock(im.mu);
    while (im.active.load() != 0) {
      if (ctx.done()) {
        result = base::fail(ctx.err());
        break;
      }
      // A request that ends notifies; the short period also covers the deadline, which
      // nothing notifies.
      im.cv.wait_for(
          lock, std::min<std::chrono::nanoseconds>(ctx.remaining(), std::chrono::milliseconds(50)));
    }
  }
  if (!result) {
    // The hard stop: every connection closes, so every request's context ends; a handler
    // that does not notice within the grace is reported and left behind.
    im.close_connections(false);
    auto until = std::chrono::steady_clock::now() + im.opts.stop_grace;
    while (im.busy.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& route : im.running_routes())
      im.log->warn("handler still running after the drain limit: " + route);
  }
  im.stop_all(true);
  return result;
}

base::Result<void> Server::shutdown(base::Duration limit) {
  return shutdown(base::Context::background().with_timeout(limit));
}

void Server::close() {
  if (!impl_) return;
  impl_->stop_all(false);
}

std::size_t Server::connections() const { return impl_->open.load(); }
std::size_t Server::active_requests() const { return impl_->active.load(); }
std::size_t Server::running_handlers() const {
  return static_cast<std::size_t>(std::max(0, impl_->busy.load()));
}
std::size_t Server::queued_bytes() const {
  std::vector<std::shared_ptr<Conn>> list;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [p, w] : impl_->conns)
      if (auto s = w.lock()) list.push_back(std::move(s));
  }
  std::size_t n = 0;
  for (auto& c : list) n += c->queued();
  return n;
}
std::size_t Server::held_back() const { return impl_->held_back.load(); }
std::size_t Server::threads() const {
  std::lock_guard lock(impl_->threads_mu);
  std::size_t n = 0;
  for (const auto& t : impl_->threads)
    if (!t.done.load()) ++n;
  return n;
}

}  // namespace kestrane::platform::http
