// One connection's socket and its queue of bytes to send.
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/http/server_impl.hpp"

namespace kestrane::platform::http {

namespace {

// Runs a completion handler later on its executor: an initiation must never call it inline.
template <class H, class... Args>
void complete_later(H&& handler, const asio::any_io_executor& fallback, Args... args) {
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::post(ex, [h = std::forward<H>(handler), args...]() mutable { h(args...); });
}

}  // namespace

Conn::Conn(Server::Impl& s, tcp::socket socket)
    : srv(s), sock(std::move(socket)), signal(sock.get_executor()) {
  signal.expires_at(asio::steady_timer::time_point::max());
  error_code ignored;
  sock.non_blocking(true, ignored);
  sock.set_option(tcp::no_delay(true), ignored);
}

Conn::~Conn() {
  {
    std::lock_guard lock(srv.mu);
    srv.conns.erase(this);
  }
  if (evicted.load()) srv.evicting.fetch_sub(1);
  srv.open.fetch_sub(1);
  srv.cv.notify_all();
}

void Conn::close_locked(std::optional<base::Context>& cancel) {
  if (closed) return;
  closed = true;
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  signal.cancel();
  read_deadline = 0;
  write_deadline = 0;
  // A write in flight still points into the queue; its completion clears it.
  if (!writing) {
    out.clear();
    out_bytes = 0;
  }
  cancel = std::move(ctx);
  ctx.reset();
}

void Conn::close() {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lock(mu);
    close_locked(cancel);
  }
  // Outside the lock: the context's watchers may call back into this connection.
  if (cancel) cancel->cancel();
}

bool Conn::is_closed() {
  std::lock_guard lock(mu);
  return closed;
}

void Conn::set_context(std::optional<base::Context> c) {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lock(mu);
    if (closed || (c && peer_gone)) {
      cancel = std::move(c);
    } else {
      ctx = std::move(c);
    }
  }
  if (cancel) cancel->cancel();
}

void Conn::watch_peer() {
  std::lock_guard lock(mu);
  peer_gone = false;
  if (closed || buf.size() > 0) return;  // a pipelined request: its bytes are read already
  watching = true;
  const std::uint64_t gen = ++watch_gen;
  sock.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
    std::optional<base::Context> cancel;
    {
      std::lock_guard relock(self->mu);
      if (!self->watching || self->watch_gen != gen || self->closed) return;
      self->watching = false;
      if (!ec) {
        char one = 0;
        const ssize_t n = ::recv(self->sock.native_handle(), &one, 1, MSG_PEEK | MSG_DONTWAIT);
        // Bytes of a next request: the client is still there.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
          return;
        }
      }
      self->peer_gone = true;
      cancel = self->ctx;
    }
    // Outside the lock: the context's watchers may call back into this connection.
    if (cancel) cancel->cancel();
  });
}

void Conn::unwatch_peer() {
  std::lock_guard lock(mu);
  watching = false;
  peer_gone = false;
}

void Conn::set_write_timeout(base::Duration d) {
  std::lock_guard lock(mu);
  write_timeout = d;
}

const base::Context& RequestContext::context() {
  std::lock_guard lock(mu_);
  if (!ctx_) {
    ctx_ = parent_.with_cancel();
    conn_.set_context(*ctx_);
  }
  return *ctx_;
}

void RequestContext::end() {
  std::optional<base::Context> made;
  {
    std::lock_guard lock(mu_);
    made = ctx_;
  }
  if (!made) return;
  made->cancel();
  conn_.set_context(std::nullopt);
}

bool Conn::send(std::string bytes, bool bounded) { return send(std::move(bytes), {}, bounded); }

bool Conn::send(std::string head, OutBytes body, bool bounded) {
  std::optional<base::Context> cancel;
  bool ok = true;
  bool slow = false;
  std::size_t queued = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    const std::size_t total = head.size() + body.view().size();
    if (total == 0) return true;
    std::size_t sent = 0;
    if (!writing && out.empty()) {
      // The usual answer fits the socket's buffer: one call, no asynchronous write at all.
      // The head and the body go out together without being joined first.
      error_code ec;
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body.view())};
      sent = sock.write_some(parts, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
      }
      if (ec) {
        close_locked(cancel);
        ok = false;
      } else if (sent == total) {
        return true;
      }
    }
    const std::size_t rest = total - sent;
    if (ok && bounded && out_bytes > 0 && out_bytes + rest > srv.opts.max_stream_queue) {
      slow = true;
      queued = out_bytes + rest;
      close_locked(cancel);
      ok = false;
    } else if (ok) {
      // What is left waits in the queue, the part already sent skipped by the offset rather
      // than cut off (which would move the rest of a large body). Bytes were sent only from an
      // empty queue.
      OutBytes first{std::move(head), nullptr};
      for (OutBytes* part : {&first, &body}) {
        const std::size_t size = part->view().size();
        if (size <= sent) {
          sent -= size;
          continue;
        }
        if (out.empty()) out_offset = sent;
        sent = 0;
        out.push_back(std::move(*part));
      }
      out_bytes += rest;
      start_write_locked();
    }
  }
  if (slow) {
    srv.log->warn("http: slow reader disconnected",
                  {base::Attr("addr", client_ip + ":" + std::to_string(client_port)),
                   base::Attr("queued", queued)});
  }
  if (cancel) cancel->cancel();
  return ok;
}

void Conn::start_write_locked() {
  if (writing || out.empty() || closed) return;
  writing = true;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(std::min<std::size_t>(out.size(), 16));
  for (auto it = out.begin(); it != out.end() && bufs.size() < 16; ++it) {
    std::string_view s = it->view();
    if (it == out.begin()) s.remove_prefix(out_offset);
    bufs.emplace_back(s.data(), s.size());
  }
  base::Duration limit = write_timeout;
  if (close_after && limit < std::chrono::seconds(10)) limit = std::chrono::seconds(10);
  write_deadline = limit.count() > 0 ? ns_after(limit) : 0;
  sock.async_write_some(
      bufs, [self = shared_from_this()](error_code ec, std::size_t n) { self->on_written(ec, n); });
}

void Conn::on_written(error_code ec, std::size_t n) {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lock(mu);
    writing = false;
    if (closed) {
      out.clear();
      out_bytes = 0;
    } else if (ec) {
      close_locked(cancel);
    } else {
      out_bytes -= n;
      while (n > 0 && !out.empty()) {
        std::size_t rest = out.front().view().size() - out_offset;
        if (n < rest) {
          out_offset += n;
          n = 0;
        } else {
          n -= rest;
          out.pop_front();
          out_offset = 0;
        }
      }
      if (!out.empty()) {
        start_write_locked();
      } else {
        write_deadline = 0;
        signal.cancel();
        if (close_after) close_locked(cancel);
      }
    }
  }
  if (cancel) cancel->cancel();
}

void Conn::close_when_sent() {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lock(mu);
    close_after = true;
    if (!writing && out.empty()) {
      close_locked(cancel);
    } else if (write_deadline.load() == 0) {
      write_deadline = ns_after(std::max<base::Duration>(write_timeout, std::chrono::seconds(10)));
    }
  }
  if (cancel) cancel->cancel();
}

asio::awaitable<void> Conn::sent() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (closed || (!writing && out.empty())) co_return;
    }
    co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu);
          if (closed || (!writing && out.empty())) {
            complete_later(std::move(handler), sock.get_executor(), error_code{});
            return;
          }
          signal.async_wait(std::move(handler));
        },
        use_tuple);
  }
}

asio::awaitable<error_code> Conn::readable() {
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
      [this](auto handler) {
        std::lock_guard lock(mu);
        if (closed) {
          complete_later(std::move(handler), sock.get_executor(),
                         error_code(asio::error::operation_aborted));
          return;
        }
        sock.async_wait(tcp::socket::wait_read, std::move(handler));
      },
      use_tuple);
  co_return ec;
}

asio::awaitable<error_code> Conn::read_more(int64_t deadline, std::size_t max) {
  read_deadline = deadline;
  // Read through the poller, which tries at once and remembers a socket it found drained: the
  // next wait then costs no system call until data comes (a wait for readiness alone would
  // re-arm the socket every time).
  auto [ec, n] = co_await asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
      [this, b = buf.prepare(max)](auto handler) {
        std::lock_guard lock(mu);
        if (closed) {
          complete_later(std::move(handler), sock.get_executor(),
                         error_code(asio::error::operation_aborted), std::size_t{0});
          return;
        }
        sock.async_read_some(b, std::move(handler));
      },
      use_tuple);
  read_deadline = 0;
  if (!ec) buf.commit(n);
  co_return ec;
}

}  // namespace kestrane::platform::http
