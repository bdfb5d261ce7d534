// One connection's socket and its queue of bytes to send.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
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
    : srv(s),
      sock(std::move(socket)),
      signal(sock.get_executor()),
      write_timeout(s.opts.write_timeout) {
  signal.expires_at(asio::steady_timer::time_point::max());
  error_code ignored;
  sock.non_blocking(true, ignored);
  sock.set_option(tcp::no_delay(true), ignored);
  // The kernel would grow a connection's send buffer to megabytes for a client that reads
  // slowly; bounded, a connection holds what serve's own queue holds and little more.
  if (s.opts.send_buffer > 0) {
    sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(s.opts.send_buffer)),
                    ignored);
  }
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
  stall_deadline = 0;
  out_since = 0;
  probe_due = 0;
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

namespace {

// The interim answer that tells a client that left from one that only half-closed: every
// HTTP/1.1 client reads past it to the final answer, and a socket its client closed answers
// it with a reset.
constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
// Empty lines taken off the socket while a handler runs; past them, the rest waits for the
// parser (and the head's limits) like any other byte.
constexpr std::size_t kMaxSkipped = 4 << 10;
// A client that read the interim answer and then closed sends nothing more: only bytes that
// reach it tell. The probe goes again this often until the answer begins (HTTP/1.1 clients
// read any number of interim answers).
constexpr auto kReprobe = std::chrono::seconds(1);

bool retry_later(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

base::Duration Conn::write_limit_locked() const {
  if (close_after && write_timeout < std::chrono::seconds(10)) return std::chrono::seconds(10);
  return write_timeout;
}

void Conn::queued_more_locked(std::size_t bytes) {
  const base::Duration limit = write_limit_locked();
  if (limit.count() <= 0) {
    write_deadline = 0;
    return;
  }
  // One deadline for all the queue holds until it drains, however the client takes it: a
  // client that takes a few bytes at a time never earns more time than its bytes do, each
  // byte queued the time it takes at the least rate.
  const auto rate = static_cast<int64_t>(
      std::clamp<std::size_t>(srv.opts.min_write_rate, 1, std::size_t{1} << 30));
  const auto b = static_cast<int64_t>(std::min<std::size_t>(bytes, std::size_t{1} << 32));
  const int64_t allowance = b / rate * 1'000'000'000 + b % rate * 1'000'000'000 / rate;
  const int64_t due = write_deadline.load();
  write_deadline = due == 0 ? ns_after(limit) + allowance : due + allowance;
}

bool Conn::send_probe_locked() {
  const int fd = sock.native_handle();
  const ssize_t sent = ::send(fd, kProbe.data(), kProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return retry_later(errno);
  // The probe goes out whole: what the socket did not take is queued ahead of the answer,
  // which would otherwise follow half a status line.
  if (static_cast<std::size_t>(sent) < kProbe.size()) {
    const std::size_t rest = kProbe.size() - static_cast<std::size_t>(sent);
    out.push_back(OutBytes{std::string(kProbe.substr(static_cast<std::size_t>(sent))), nullptr});
    out_offset = 0;
    out_bytes += rest;
    out_since = steady_ns();
    queued_more_locked(rest);
    start_write_locked();
  }
  return true;
}

void Conn::begin_watch(bool watchable, bool http11) {
  {
    std::lock_guard lock(mu);
    ++watch_gen;
    in_request = true;
    watching = false;
    may_probe = http11;
    probed = false;
    answer_begun = false;
    peer_gone = false;
    skipped = 0;
  }
  probe_due = 0;
  watch_from = watchable ? steady_ns() : 0;
}

void Conn::watch_peer() {
  // Taken once: the sweep may look again before the wait below is armed.
  if (watch_from.exchange(0) == 0) return;
  std::lock_guard lock(mu);
  if (closed || !in_request || watching) return;
  watching = true;
  arm_watch_locked(watch_gen, false);
}

void Conn::arm_watch_locked(std::uint64_t gen, bool for_reset) {
  sock.async_wait(for_reset ? tcp::socket::wait_error : tcp::socket::wait_read,
                  [self = shared_from_this(), gen, for_reset](error_code ec) {
                    self->on_watch(gen, for_reset, ec);
                  });
}

void Conn::on_watch(std::uint64_t gen, bool for_reset, error_code ec) {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lock(mu);
    if (!watching || watch_gen != gen || closed) return;
    const int fd = sock.native_handle();
    bool gone = false;
    if (ec) {
      gone = true;
    } else if (for_reset) {
      // A reset, or an error on the socket: the client is gone. Anything else (urgent data)
      // leaves the connection as it was.
      tcp_info info{};
      socklen_t len = sizeof info;
      int err = 0;
      socklen_t elen = sizeof err;
      const bool errored = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err != 0;
      const bool open_still = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                              info.tcpi_state == TCP_CLOSE_WAIT;
      if (!errored && open_still) {
        arm_watch_locked(gen, true);
        return;
      }
      gone = true;
    } else {
      std::array<char, 64> peek{};
      const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        const std::string_view seen(peek.data(), static_cast<std::size_t>(n));
        const std::size_t blank = std::min(seen.find_first_not_of("\r\n"), seen.size());
        if (blank < seen.size() || skipped + blank > kMaxSkipped) {
          // The start of a next request: the client is still there, and its bytes stay for
          // the session to read.
          watching = false;
          return;
        }
        // Only empty lines, which a client may send between requests: taken off, so that the
        // client's leaving behind them is still seen.
        const ssize_t taken = ::recv(fd, peek.data(), blank, MSG_DONTWAIT);
        if (taken > 0) skipped += static_cast<std::size_t>(taken);
        arm_watch_locked(gen, false);
        return;
      }
      if (n < 0 && retry_later(errno)) {
        arm_watch_locked(gen, false);
        return;
      }
      if (n < 0) {
        gone = true;
      } else if (!may_probe) {
        // HTTP/1.0 has no interim answer: a client that only half-closed cannot be told from
        // one that left without sending bytes it has no room for. The one that matters is a
        // proxy: nginx speaks HTTP/1.0 to the service by default and closes the connection
        // when its own client leaves. So the end of an HTTP/1.0 client's input is its leaving,
        // and a plain HTTP/1.0 client that half-closes gets no answer.
        gone = true;
      } else if (probed || answer_begun || writing || !out.empty()) {
        // Asked already, or the answer's own bytes are the probe: a client that left resets
        // the connection when they reach it.
        probed = true;
        arm_watch_locked(gen, true);
        return;
      } else {
        // The end of the client's input: a half-close, or a client that left. Only a client
        // that left resets the connection when bytes reach it.
        if (!send_probe_locked()) {
          gone = true;
        } else {
          probed = true;
          probe_due = ns_after(kReprobe);
          arm_watch_locked(gen, true);
          return;
        }
      }
    }
    watching = false;
    peer_gone = gone;
    if (gone) cancel = ctx;
  }
  // Outside the lock: the context's watchers may call back into this connection.
  if (cancel) cancel->cancel();
}

void Conn::reprobe() {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lock(mu);
    probe_due = 0;
    // Once the answer is under way, its bytes probe the client instead.
    if (closed || !watching || !probed || answer_begun) return;
    if (writing || !out.empty()) {
      // The last probe is still going out.
      probe_due = ns_after(kReprobe);
      return;
    }
    if (send_probe_locked()) {
      probe_due = ns_after(kReprobe);
      return;
    }
    watching = false;
    peer_gone = true;
    cancel = ctx;
  }
  if (cancel) cancel->cancel();
}

bool Conn::end_watch() {
  watch_from = 0;
  probe_due = 0;
  std::lock_guard lock(mu);
  in_request = false;
  watching = false;
  const bool gone = peer_gone;
  peer_gone = false;
  return gone;
}

std::size_t Conn::queued() {
  std::lock_guard lock(mu);
  return out_bytes;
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

bool RequestContext::cancelled() {
  std::lock_guard lock(mu_);
  return ctx_ && ctx_->done();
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
    answer_begun = true;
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
      if (out_bytes == 0) out_since = steady_ns();
      out_bytes += rest;
      queued_more_locked(rest);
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
  // Besides the queue's whole deadline, each write has the limit: a client that takes nothing
  // for so long is gone or stuck, however much more time its bytes would earn.
  const base::Duration limit = write_limit_locked();
  stall_deadline = limit.count() > 0 ? ns_after(limit) : 0;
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
        stall_deadline = 0;
        out_since = 0;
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
      queued_more_locked(out_bytes);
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
