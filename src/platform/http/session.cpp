// The life of one connection: read a request, admit it to its mount, run its handler, queue
// the answer, and again while the connection is kept alive.
#include <boost/beast/http/error.hpp>

#include "platform/http/exchange.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/server_impl.hpp"

namespace kestrane::platform::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadSize = 16 << 10;
// What a connection reads its next request into while it waits: the whole of most requests.
constexpr std::size_t kWaitRead = 4 << 10;

// The path of a request target, for choosing its mount ("http://h/a?b" gives "/a").
std::string_view target_path(std::string_view t) {
  if (!t.empty() && t.front() != '/') {
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t.substr(0, t.find('?'));
}

// The status of a request refused while its head or body was read.
int refusal_status(const RequestParser& p, error_code ec) {
  switch (p.refusal) {
    case Refusal::line_too_long:
      return 414;
    case Refusal::field_too_large:
      return 431;
    case Refusal::body_too_large:
      return 413;
    case Refusal::no_memory:
      return 503;
    case Refusal::bad_framing:
      return 400;
    case Refusal::none:
      break;
  }
  // Past the head's limit: still in the request line, or in the fields after it.
  if (ec == bhttp::error::header_limit) return p.method.empty() ? 414 : 431;
  return 400;
}

// Takes the empty lines (CR and LF bytes) off the front of what was read.
void skip_empty_lines(boost::beast::flat_buffer& buf) {
  const auto* data = static_cast<const char*>(buf.data().data());
  std::size_t n = 0;
  while (n < buf.size() && (data[n] == '\r' || data[n] == '\n')) ++n;
  buf.consume(n);
}

}  // namespace

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> c) {
  const ParserLimits limits{opts.max_request_line, opts.max_field_bytes, opts.max_header_bytes};
  bool first = true;
  try {
    for (;;) {
      // A connection costs what its client reads: with earlier answers still waiting to be
      // sent, the next request waits in the socket, and its client's sending stalls there.
      if (c->queued() > opts.max_pipelined_bytes) {
        held_back.fetch_add(1);
        co_await c->sent();
        held_back.fetch_sub(1);
        if (c->is_closed()) break;
      }
      // Between requests the connection holds its socket and a small read buffer, which the
      // kernel fills as the next request arrives. Waiting for readiness alone would hold no
      // buffer, but re-arm the socket with the poller, one more system call per request.
      if (c->buf.size() == 0) {
        if (c->buf.capacity() > kWaitRead) c->buf.shrink_to_fit();
        c->idle = true;
        // A shutdown that swept idle connections before this one became idle must still end
        // it.
        if (shutting) break;
        // Kept alive after an answer: such connections are the first to go at the cap. One
        // that has not sent its first request yet is a client just let in, and stays.
        if (!first) {
          c->kept_since = steady_ns();
          // The client is still reading the answer just sent: a read now would only find the
          // socket empty, one more system call. Other connections' work goes first.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        error_code ec = co_await c->read_more(
            ns_after(first ? opts.read_header_timeout : opts.idle_timeout), kWaitRead);
        c->kept_since = 0;
        c->idle = false;
        if (ec) break;
      }
      first = false;
      const int64_t head_deadline = ns_after(opts.read_header_timeout);

      RequestParser p(limits, [this](std::size_t n) { return reserve_body(n); });
      MountState* mount = nullptr;
      p.body_limit_for = [&](std::string_view target) -> std::size_t {
        const std::string_view path = target_path(target);
        mount = mount_for(path);
        return mount ? mount->mount.body_limit(path) : 0;
      };
      // Body memory taken by this request, given back whatever happens next.
      struct Give {
        Impl* s;
        RequestParser* p;
        ~Give() { s->release_body(p->reserved); }
      } give{this, &p};

      error_code perr;
      bool gone = false;
      while (!perr && !p.is_header_done()) {
        // Empty lines before a request line are ignored, as clients may send them.
        if (!p.got_some()) skip_empty_lines(c->buf);
        if (c->buf.size() > 0) {
          std::size_t n = p.put(c->buf.data(), perr);
          c->buf.consume(n);
          if (perr == bhttp::error::need_more) perr = {};
          if (perr || p.is_header_done()) break;
          // The line being read (the request line, or the field the parser stopped at)
          // already passes its limit: no need to wait for the rest.
          std::string_view seen(static_cast<const char*>(c->buf.data().data()), c->buf.size());
          std::size_t line_limit = p.method.empty() ? opts.max_request_line : opts.max_field_bytes;
          if (seen.size() > line_limit &&
              seen.substr(0, line_limit).find("\r\n") == std::string_view::npos) {
            perr = bhttp::error::header_limit;
            break;
          }
        }
        if (co_await c->read_more(head_deadline, kReadSize)) {
          gone = true;
          break;
        }
      }
      if (gone) break;

      if (!perr && !p.is_done()) {
        if (p.expect_continue && p.version >= 11)
          c->send(std::string("HTTP/1.1 100 Continue\r\n\r\n"), false);
        const int64_t body_end = ns_after(opts.body_timeout);
        p.eager(true);
        for (;;) {
          if (c->buf.size() > 0) {
            std::size_t n = p.put(c->buf.data(), perr);
            c->buf.consume(n);
            if (perr == bhttp::error::need_more) perr = {};
            if (perr || p.is_done()) break;
            // What the parser cannot take yet is a chunk line or trailer, never body bytes:
            // it must fit the head's limit.
            if (c->buf.size() > opts.max_header_bytes) {
              perr = bhttp::error::header_limit;
              break;
            }
          }
          if (co_await c->read_more(std::min(ns_after(opts.body_idle_timeout), body_end),
                                    kReadSize)) {
            gone = true;
            break;
          }
        }
        if (gone) break;
      }

      // Whatever the answer, one to HEAD ends with its head.
      bool head = p.method == "HEAD";
      if (perr) {
        int status = refusal_status(p, perr);
        // A request line refused before it was read whole still names its method.
        if (p.method.empty()) {
          const std::string_view seen(static_cast<const char*>(c->buf.data().data()),
                                      c->buf.size());
          head = seen.starts_with("HEAD ");
        }
        if (status == 503) {
          c->send(own_answer(503, opts.base_headers, head, false, "Retry-After", "1"), false);
        } else {
          c->send(own_answer(status, opts.base_headers, head), false);
        }
        if (status == 413) {
          // Read a little of what the client is still sending so that it sees the answer
          // rather than a reset connection.
          co_await c->sent();
          {
            std::lock_guard lock(c->mu);
            error_code ignored;
            if (!c->closed) c->sock.shutdown(tcp::socket::shutdown_send, ignored);
          }
          std::size_t drained = 0;
          const int64_t until = ns_after(std::chrono::seconds(1));
          while (drained < (1u << 20)) {
            drained += c->buf.size();
            c->buf.consume(c->buf.size());
            if (co_await c->read_more(until, kReadSize)) break;
          }
          c->close();
        } else {
          c->close_when_sent();
        }
        break;
      }

      active.fetch_add(1);
      struct Done {
        Impl* s;
        ~Done() { s->request_done(); }
      } done{this};

      bool http10 = p.version < 11;
      bool keep = p.keep_alive() && !shutting;
      if (!mount) {
        c->send(own_answer(404, opts.base_headers, head, keep), false);
        if (!keep) {
          c->close_when_sent();
          break;
        }
        continue;
      }
      if (!co_await admit(*mount)) {
        c->send(own_answer(503, opts.base_headers, head, keep, "Retry-After", "1"), false);
        if (!keep) {
          c->close_when_sent();
          break;
        }
        continue;
      }

      RequestContext ctx(*c, opts.base_context);
      Request req(std::move(p.method), std::move(p.target), ctx);
      req.headers() = std::move(p.headers);
      req.set_body(std::move(p.body));
      req.set_client(c->client_ip, c->client_port);
      if (!opts.trusted_proxies.empty())
        req.set_client_address(forwarded_client(c->client_ip, req.headers(), opts.trusted_proxies));
      req.set_proto(http10 ? "HTTP/1.0" : "HTTP/1.1");
      Exchange ex(c, ctx, head, http10, opts.base_headers);
      ex.keep_alive = keep;
      {
        std::lock_guard lock(c->mu);
        c->current = &req;
      }
      // Empty lines behind the request are no next request: the client may still be watched.
      skip_empty_lines(c->buf);
      c->begin_watch(c->buf.size() == 0, !http10);

      // The handler runs here, on this I/O thread; enter_handler keeps other threads free to
      // serve every other connection while it runs, however long it takes.
      const auto run = [&](const std::function<void()>& fn) {
        enter_handler();
        c->in_handler = true;
        try {
          fn();
        } catch (const std::exception& e) {
          log->warn("http: panic serving",
                    {base::Attr("addr", req.remote_addr()), base::Attr("err", e.what())});
          ex.fail_internal();
        } catch (...) {
          log->warn("http: panic serving", {base::Attr("addr", req.remote_addr()),
                                            base::Attr("err", "unknown exception")});
          ex.fail_internal();
        }
        c->in_handler = false;
      };
      const auto unset_current = [&] {
        std::lock_guard lock(c->mu);
        c->current = nullptr;
      };
      run([&] { mount->handler(req, ex); });
      bool client_left = c->end_watch();
      unset_current();
      leave_handler();
      release(*mount);

      // A deferred answer waits for its turn holding neither a thread nor the mount's budget,
      // then finishes under the budget again.
      while (!client_left && ex.deferring()) {
        Exchange::Deferred later = ex.take_deferred();
        co_await later.wake->wait(co_await asio::this_coro::executor);
        if (!co_await admit(*mount)) {
          ex.headers().set("Retry-After", "1");
          error(ex, "503 Service Unavailable", 503);
          break;
        }
        {
          std::lock_guard lock(c->mu);
          c->current = &req;
        }
        run(later.then);
        unset_current();
        leave_handler();
        release(*mount);
      }

      // Nothing is sent to a client that left (the answer was made for nobody), nor in place
      // of an answer that a handler gave up on when its request was cancelled: a status line
      // with an empty body would pass for a success.
      if (client_left || (ex.untouched() && ctx.cancelled())) {
        ctx.end();
        c->close();
        break;
      }
      if (ex.detached()) {
        // The stream holds the connection until it ends; meanwhile only the client's leaving
        // is watched for, and whatever it sends is dropped.
        // An open stream should cost little memory: its request's body and the read buffer go.
        req.set_body({});
        release_body(p.reserved);
        p.reserved = 0;
        c->buf.consume(c->buf.size());
        c->buf.shrink_to_fit();
        for (;;) {
          if (co_await c->readable()) break;
          char sink[4096];
          error_code ec;
          std::size_t n = 0;
          {
            std::lock_guard lock(c->mu);
            if (c->closed) break;
            n = c->sock.read_some(asio::buffer(sink), ec);
          }
          if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
          if (ec || n == 0) {
            c->close();
            break;
          }
        }
        break;
      }
      ctx.end();
      if (shutting) ex.keep_alive = false;
      bool sent_ok = ex.finish();
      if (!sent_ok || ex.failed() || !ex.keep_alive) {
        c->close_when_sent();
        co_await c->sent();
        break;
      }
    }
  } catch (const std::exception& e) {
    log->warn("http: connection failed",
              {base::Attr("addr", c->client_ip + ":" + std::to_string(c->client_port)),
               base::Attr("err", e.what())});
  } catch (...) {
    log->warn("http: connection failed",
              {base::Attr("addr", c->client_ip + ":" + std::to_string(c->client_port)),
               base::Attr("err", "unknown exception")});
  }
  // A connection whose last answer is still queued closes once it is sent.
  c->close_when_sent();
}

}  // namespace kestrane::platform::http
