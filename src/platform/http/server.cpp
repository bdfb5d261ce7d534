#include "platform/http/server.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the allocator's aligned_alloc and
// warns, although Asio frees that memory itself; the pairing is Asio's and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"

namespace kestrane::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The Date header's text, recomputed at most once a second per thread.
std::string http_date() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool valid_field_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={} \t").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A handler's header values never carry a line break onto the wire.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  if (!valid_field_name(name)) return;
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
  out.append("\r\n");
}

bool body_allowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string status_line(int status, bool http10) {
  std::string line = http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line.push_back(' ');
  std::string_view text = status_text(status);
  line.append(text.empty() ? "status code " + std::to_string(status) : std::string(text));
  line += "\r\n";
  return line;
}

std::string host_of(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Conn;
  struct Exchange;

  ServerOptions opts;
  Handler handler;
  base::Logger* log;
  base::Context base_ctx;

  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::mutex threads_mu;  // guards io_threads, threads_closed
  std::vector<std::jthread> io_threads;
  bool threads_closed = false;
  std::atomic<int> busy{0};  // threads running a handler now

  mutable std::mutex mu;  // guards conns, started, stopped, fatal
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool started = false;
  bool stopped = false;
  std::optional<base::Error> fatal;

  std::atomic<bool> shutting{false};
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> open{0};

  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        log(opts.logger ? opts.logger : &base::default_logger()),
        base_ctx(opts.base_context) {
    ioc.emplace();  // several threads call run(), a number that grows
  }

  void warn(std::string_view msg, std::initializer_list<base::Attr> attrs) {
    log->warn(msg, attrs);
  }

  base::Result<void> listen();
  base::Result<void> start();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
  void close_connections(bool idle_only);
  void stop_all();
  // Called on an I/O thread about to run a handler: keeps io_threads threads free for I/O by
  // starting another one when needed. False when max_workers handlers already run.
  bool enter_handler();
  void leave_handler() { busy.fetch_sub(1); }
  void add_io_thread() {
    io_threads.emplace_back([this] { ioc->run(); });
  }
  void request_done() {
    {
      std::lock_guard lock(mu);
      active.fetch_sub(1);
    }
    cv.notify_all();
  }
};

// One connection. Its stream is used on its strand only: by the session coroutine and by the
// handler it runs (write_now).
struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl* s, tcp::socket sock) : srv(s), stream(std::move(sock)) {}
  ~Conn() {
    {
      std::lock_guard lock(srv->mu);
      srv->conns.erase(this);
    }
    srv->open.fetch_sub(1);
    srv->cv.notify_all();
  }

  // Writes bytes from the handler, which runs on this connection's strand, so the socket is
  // free to use directly. Waits in short slices so that a closing server is noticed.
  error_code write_now(std::string_view bytes, base::Duration timeout) {
    auto& sock = stream.socket();
    error_code ec;
    sock.non_blocking(true, ec);
    auto deadline = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                        : std::chrono::steady_clock::time_point::max();
    while (!bytes.empty()) {
      if (closing.load()) return asio::error::not_connected;
      std::size_t n = sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (!ec) {
        bytes.remove_prefix(n);
        continue;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return beast::error::timeout;
      auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                 std::chrono::milliseconds(100));
      pollfd p{sock.native_handle(), POLLOUT, 0};
      ::poll(
          &p, 1,
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) +
              1);
    }
    return {};
  }

  void set_request_ctx(std::optional<base::Context> c) {
    std::lock_guard l(ctx_mu);
    request_ctx = std::move(c);
  }
  void cancel_request() {
    std::lock_guard l(ctx_mu);
    if (request_ctx) request_ctx->cancel();
  }

  void arm(base::Duration d) {
    if (d.count() > 0) {
      stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    } else {
      stream.expires_never();
    }
  }

  // On the strand: closes the socket, which ends every operation on it.
  void close_now() {
    closed = true;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    cancel_request();
  }

  Impl* srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::string client_ip;
  uint16_t client_port = 0;
  // Strand-only state.
  bool idle = false;
  bool closed = false;
  // Set from any thread when the server gives up on the connection.
  std::atomic<bool> closing{false};
  std::mutex ctx_mu;  // guards request_ctx
  std::optional<base::Context> request_ctx;
};

// The writer a handler is given: buffers the answer, or streams it after flush().
struct Server::Impl::Exchange : ResponseWriter {
  Exchange(Conn* c, bool head, bool old_proto, base::Duration wt, const Headers& base)
      : conn(c), is_head(head), http10(old_proto), write_timeout(wt), hdrs(base) {}

  Headers& headers() override { return hdrs; }
  void write_header(int s) override {
    if (status_ == 0) status_ = s;
  }
  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (is_head) head_bytes += data.size();
    if (is_head || !body_allowed(status_)) return;
    pending.append(data);
    if (streaming && pending.size() >= 64 * 1024) (void)flush();
  }
  base::Result<void> flush() override {
    if (status_ == 0) status_ = 200;
    if (failed) return base::fail(base::ErrKind::closed, "http: connection closed");
    std::string out;
    if (!streaming) {
      streaming = true;
      out = head(true);
    }
    if (!pending.empty()) {
      out += frame(pending);
      pending.clear();
    }
    if (out.empty()) return base::ok();
    error_code ec = conn->write_now(out, write_timeout);
    if (ec) {
      failed = true;
      return base::fail(base::ErrKind::closed, "http: write: " + ec.message());
    }
    return base::ok();
  }
  void set_write_timeout(base::Duration d) override {
    if (d.count() > 0) write_timeout = d;
  }
  int status() const override { return status_; }

  // The status line and headers; chunked for a stream unless the client speaks HTTP/1.0 (then
  // the stream ends with the connection).
  std::string head(bool stream) {
    int s = status_ == 0 ? 200 : status_;
    hdrs.remove("Transfer-Encoding");
    if (!hdrs.has("Date")) hdrs.set("Date", http_date());
    if (stream) {
      hdrs.remove("Content-Length");
      if (!hdrs.has("Content-Type") && body_allowed(s))
        hdrs.set("Content-Type", "text/plain; charset=utf-8");
      if (!http10 && body_allowed(s)) hdrs.set("Transfer-Encoding", "chunked");
      if (http10) keep_alive = false;
    } else if (!body_allowed(s)) {
      hdrs.remove("Content-Length");
    } else if (is_head) {
      // A HEAD answer tells the length the GET body would have had.
      if (head_bytes > 0 || !hdrs.has("Content-Length"))
        hdrs.set("Content-Length", std::to_string(head_bytes));
    } else {
      hdrs.set("Content-Length", std::to_string(pending.size()));
      if (!hdrs.has("Content-Type") && !pending.empty())
        hdrs.set("Content-Type", sniff_type(pending));
    }
    if (!keep_alive) {
      hdrs.set("Connection", "close");
    } else if (http10) {
      hdrs.set("Connection", "keep-alive");
    } else {
      hdrs.remove("Connection");
    }
    std::string out = status_line(s, http10);
    for (const auto& [k, v] : hdrs.fields()) append_field(out, k, v);
    out += "\r\n";
    return out;
  }

  std::string frame(std::string_view data) const {
    if (http10 || is_head) return std::string(data);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out.append(data);
    out += "\r\n";
    return out;
  }

  // What the session writes after the handler returned.
  std::string finish() {
    if (!streaming) {
      std::string out = head(false);
      if (!is_head && body_allowed(status_ == 0 ? 200 : status_)) out += pending;
      return out;
    }
    std::string out;
    if (!pending.empty()) out = frame(pending);
    if (!http10 && !is_head && body_allowed(status_)) out += "0\r\n\r\n";
    return out;
  }

  static std::string sniff_type(std::string_view body) {
    std::string_view b = base::trim(body.substr(0, 512));
    if (base::starts_with(b, "<!DOCTYPE") || base::starts_with(b, "<!doctype") ||
        base::starts_with(b, "<html") || base::starts_with(b, "<HTML"))
      return "text/html; charset=utf-8";
    if (base::starts_with(b, "{") || base::starts_with(b, "[")) return "text/plain; charset=utf-8";
    for (char c : body.substr(0, 512)) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x09 || (u > 0x0d && u < 0x20 && u != 0x1b)) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
  }

  Conn* conn;
  bool is_head;
  bool http10;
  base::Duration write_timeout;
  Headers hdrs;
  int status_ = 0;
  std::string pending;
  std::size_t head_bytes = 0;  // what a HEAD handler wrote, for its Content-Length
  bool streaming = false;
  bool failed = false;
  bool keep_alive = true;
};

base::Result<void> Server::Impl::listen() {
  std::string_view addr = opts.address;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail("listen tcp " + std::string(addr) + ": missing port in address");
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(*ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return base::fail("listen tcp " + std::string(addr) + ": " +
                        (ec ? ec.message() : std::string("no address")));
    ep = results.begin()->endpoint();
  }
  int64_t port_num = 0;
  if (!base::parse_int(port, &port_num) || port_num < 0 || port_num > 65535)
    return base::fail("listen tcp " + std::string(addr) + ": invalid port");
  ep.port(static_cast<uint16_t>(port_num));

  tcp::acceptor a(*ioc);
  auto open_bind = [&](const tcp::endpoint& e) {
    error_code err;
    if (a.is_open()) a.close(err);
    a.open(e.protocol(), err);
    if (err) return err;
    a.set_option(asio::socket_base::reuse_address(true), err);
    if (e.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), err);
    a.bind(e, err);
    if (err) return err;
    a.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open_bind(ep);
  if (ec && host.empty()) ec = open_bind(tcp::endpoint(tcp::v4(), ep.port()));
  if (ec) return base::fail("listen tcp " + std::string(addr) + ": " + ec.message());
  acceptor.emplace(std::move(a));
  return base::ok();
}

base::Result<void> Server::Impl::start() {
  {
    std::lock_guard lock(mu);
    if (started) return base::ok();
    if (stopped) return base::fail(base::ErrKind::closed, "http: Server closed");
    started = true;
  }
  if (!acceptor) {
    if (auto r = listen(); !r) return r;
  }
  asio::co_spawn(acceptor->get_executor(), accept_loop(), asio::detached);
  std::lock_guard lock(threads_mu);
  for (int i = 0; i < std::max(1, opts.io_threads); ++i) add_io_thread();
  return base::ok();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(*ioc), use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open() || shutting) co_return;
      warn("http: accept error", {base::Attr("err", ec.message()), base::Attr("retry", "100ms")});
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(use_tuple);
      continue;
    }
    if (shutting) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    error_code ep_ec;
    auto remote = sock.remote_endpoint(ep_ec);
    if (ep_ec) continue;
    sock.set_option(tcp::no_delay(true), ep_ec);
    auto c = std::make_shared<Conn>(this, std::move(sock));
    c->client_ip = host_of(remote);
    c->client_port = remote.port();
    open.fetch_add(1);
    {
      std::lock_guard lock(mu);
      conns.emplace(c.get(), c);
    }
    asio::co_spawn(c->stream.get_executor(), session(c), asio::detached);
  }
}

namespace {

// Sends a short error answer of the server's own and marks the connection for closing.
std::string own_error(int status, std::string_view text, const Headers& base) {
  std::string out = status_line(status, false);
  Headers h = base;
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("Connection", "close");
  h.set("Date", http_date());
  std::string body = std::string(text) + "\n";
  h.set("Content-Length", std::to_string(body.size()));
  for (const auto& [k, v] : h.fields()) append_field(out, k, v);
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> c) {
  bool first = true;
  for (;;) {
    if (first) {
      c->arm(opts.read_header_timeout);
    } else if (c->buf.size() == 0) {
      if (shutting) break;
      c->idle = true;
      c->arm(opts.idle_timeout);
      auto [ec, n] = co_await c->stream.async_read_some(c->buf.prepare(4096), use_tuple);
      c->idle = false;
      if (ec || c->closed) break;
      c->buf.commit(n);
      c->arm(opts.read_header_timeout);
    } else {
      c->arm(opts.read_header_timeout);
    }
    first = false;

    bool too_large = false;
    auto parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    parser->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser->body_limit(opts.max_body_bytes);
    {
      auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buf, *parser, use_tuple);
      if (ec == bhttp::error::body_limit) {
        too_large = true;  // the declared length is over the limit
      } else if (ec) {
        if (ec == bhttp::error::header_limit) {
          std::string out =
              own_error(431, "431 Request Header Fields Too Large", opts.base_headers);
          c->arm(opts.write_timeout.count() > 0 ? opts.write_timeout : std::chrono::seconds(5));
          co_await asio::async_write(c->stream, asio::buffer(out), use_tuple);
        } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::operation_aborted && ec != asio::error::eof &&
                   ec != asio::error::connection_reset && !c->closed) {
          std::string out = own_error(400, "400 Bad Request", opts.base_headers);
          c->arm(std::chrono::seconds(5));
          co_await asio::async_write(c->stream, asio::buffer(out), use_tuple);
        }
        break;
      }
    }
    if (!too_large) {
      auto& head = parser->get();
      if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        c->arm(opts.write_timeout);
        auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(cont), use_tuple);
        if (ec) break;
      }
      c->arm(opts.read_timeout);
      auto [ec, n] = co_await bhttp::async_read(c->stream, c->buf, *parser, use_tuple);
      if (ec == bhttp::error::body_limit) {
        too_large = true;
      } else if (ec) {
        break;
      }
    }
    if (too_large) {
      std::string out = own_error(413, "413 Request Entity Too Large", opts.base_headers);
      c->arm(opts.write_timeout.count() > 0 ? opts.write_timeout : std::chrono::seconds(5));
      auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(out), use_tuple);
      if (!ec) {
        // Read a little of what the client is still sending so that it sees the answer rather
        // than a reset connection.
        error_code ignored;
        c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        c->arm(std::chrono::seconds(1));
        std::size_t drained = 0;
        while (drained < (1u << 20)) {
          c->buf.consume(c->buf.size());
          auto [rec, rn] = co_await c->stream.async_read_some(c->buf.prepare(16384), use_tuple);
          if (rec) break;
          drained += rn;
        }
      }
      break;
    }

    auto msg = parser->release();
    bool keep = msg.keep_alive();
    bool http10 = msg.version() < 11;
    auto req =
        std::make_shared<Request>(std::string(msg.method_string()), std::string(msg.target()));
    for (const auto& f : msg) req->headers().add(f.name_string(), f.value());
    req->set_body(std::move(msg.body()));
    req->set_client(c->client_ip, c->client_port);
    req->set_proto(http10 ? "HTTP/1.0" : "HTTP/1.1");
    base::Context ctx = base_ctx.with_cancel();
    req->set_context(ctx);
    c->set_request_ctx(ctx);

    auto ex = std::make_shared<Exchange>(c.get(), req->method() == "HEAD", http10,
                                         opts.write_timeout, opts.base_headers);
    ex->keep_alive = keep && !shutting;
    active.fetch_add(1);

    auto work = [this, req, ex, c]() {
      try {
        handler(*req, *ex);
      } catch (const std::exception& e) {
        warn("http: panic serving",
             {base::Attr("addr", req->remote_addr()), base::Attr("err", e.what())});
        ex->failed = ex->failed || ex->streaming;
        if (!ex->streaming) {
          ex->pending.clear();
          ex->hdrs = Headers();
          ex->status_ = 0;
          error(*ex, "Internal Server Error", 500);
        }
        ex->keep_alive = false;
      } catch (...) {
        warn("http: panic serving",
             {base::Attr("addr", req->remote_addr()), base::Attr("err", "unknown exception")});
        ex->failed = true;
        ex->keep_alive = false;
      }
    };
    // The work is a named local moved into a plain function: g++ 12 mishandles temporaries
    // that own resources inside a co_await expression.
    // The handler runs here, on this I/O thread; enter_handler keeps other threads free to
    // serve every other connection while it runs, however long it takes.
    bool ran = enter_handler();
    if (ran) {
      work();
      leave_handler();
    }
    ctx.cancel();
    c->set_request_ctx(std::nullopt);

    std::string tail;
    if (!ran) {
      warn("http: too many requests at once", {base::Attr("addr", req->remote_addr())});
      tail = own_error(503, "503 Service Unavailable", opts.base_headers);
      ex->keep_alive = false;
    } else if (!ex->failed) {
      if (shutting) ex->keep_alive = false;
      tail = ex->finish();
    }
    bool keep_after = ran && !ex->failed && ex->keep_alive && !c->closed;
    if (!tail.empty() && !c->closed) {
      c->arm(opts.write_timeout);
      auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(tail), use_tuple);
      if (ec) keep_after = false;
    }
    request_done();
    if (!keep_after) break;
  }
  if (!c->closed) {
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.socket().close(ignored);
    c->closed = true;
  }
}

void Server::Impl::close_connections(bool idle_only) {
  std::vector<std::shared_ptr<Conn>> list;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) list.push_back(std::move(s));
  }
  for (auto& c : list) {
    if (!idle_only) {
      // A handler holds the strand while it runs: reach it through its context and flag.
      c->closing = true;
      c->cancel_request();
    }
    asio::post(c->stream.get_executor(), [c, idle_only] {
      if (!idle_only || c->idle) c->close_now();
    });
  }
}

bool Server::Impl::enter_handler() {
  int now_busy = busy.fetch_add(1) + 1;
  if (now_busy > std::max(1, opts.max_workers)) {
    busy.fetch_sub(1);
    return false;
  }
  std::lock_guard lock(threads_mu);
  if (threads_closed) return true;
  auto spare = static_cast<int>(io_threads.size()) - now_busy;
  if (spare < std::max(1, opts.io_threads)) add_io_thread();
  return true;
}

void Server::Impl::stop_all() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  shutting = true;
  if (acceptor) {
    asio::post(acceptor->get_executor(), [this] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  close_connections(false);
  // Let the closes run, then stop; a thread still in a handler leaves run() once it returns.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threads_mu);
    threads_closed = true;
    threads.swap(io_threads);
  }
  ioc->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  acceptor.reset();
  ioc.reset();  // destroys the sessions still suspended
  cv.notify_all();
}

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { close(); }

base::Result<void> Server::listen() {
  if (impl_->acceptor) return base::ok();
  return impl_->listen();
}

std::string Server::address() const {
  if (!impl_->acceptor) return {};
  error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  if (ec) return {};
  std::string host = host_of(ep);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

base::Result<void> Server::start() { return impl_->start(); }

base::Result<void> Server::serve() {
  if (auto r = start(); !r) return r;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped || impl_->shutting.load(); });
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
  if (im.acceptor) {
    asio::post(im.acceptor->get_executor(), [&im] {
      error_code ignored;
      if (im.acceptor) im.acceptor->close(ignored);
    });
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
  // Connections that were between requests when the first sweep ran may be idle by now.
  im.stop_all();
  return result;
}

base::Result<void> Server::shutdown(base::Duration limit) {
  return shutdown(base::Context::background().with_timeout(limit));
}

void Server::close() {
  if (!impl_) return;
  impl_->shutting = true;
  impl_->stop_all();
}

std::size_t Server::connections() const { return impl_->open.load(); }
std::size_t Server::active_requests() const { return impl_->active.load(); }

}  // namespace kestrane::platform::http
