// Server: an HTTP/1.1 server that hands every request to the mount its path falls under.
//
// Connections are served with asynchronous I/O on a few threads (no thread per connection, so
// ten thousand idle connections cost memory only). A request's head is read within the
// read-header time-out, its body within the body time-outs and its mount's body limit (else
// 413), and the bodies held by requests in flight share one memory bound (beyond it, 503).
// The handler then runs on the I/O thread that read the request. The threads form a pool that
// grows: whenever handlers occupy so many of them that fewer than io_threads are free for I/O,
// another starts on standby and joins the I/O as soon as a handler has held its thread for a
// millisecond, so a slow handler never stalls the event loop for long and a quick one costs no
// hand-off between threads (quick handlers, most of them, leave the I/O to io_threads threads,
// which then rarely wake each other). Threads beyond io_threads that have not been needed for
// spare_idle retire.
//
// Each mount (the API, the agent ingress, the console, the debug pages) has its own handler
// budget: up to `workers` handlers at once, then up to `queue` requests wait at most
// `queue_wait` for a slot, then the answer is 503 with "Retry-After: 1". One mount at its
// limit never delays another. Every mount's routes are checked when the server starts.
//
// Answers are sent whole with their length, or streamed (ResponseWriter::flush, Stream):
// the bytes go to a queue owned by the connection and sent with asynchronous writes, so a
// stream holds no thread; a client whose queue passes max_stream_queue is disconnected.
// Connections are kept alive between requests up to the idle time-out. A connection costs what
// its client reads: a pipelined request is read only while the answers queued before it stay
// under max_pipelined_bytes, a client that has not taken what waits for it within the write
// time-out is disconnected, and the kernel's buffer per connection is bounded (send_buffer).
//
// While a handler runs, a client that leaves ends the request's context, and nothing of the
// answer is sent: its connection reset; an HTTP/1.0 client's end of input (a proxy that
// left); an HTTP/1.1 client's end of input followed by a reset when the interim answer that
// tells a leaving client from one that only half-closed reaches it (sent again every second
// until the answer begins). Empty lines before a request, or sent behind one, are ignored.
//
// Every request's context is a child of the base context: cancelling the base context ends
// every request's and stream's context. Shutdown stops accepting at once, closes idle
// connections and lets requests in flight finish; at its deadline it closes every connection,
// and a handler that still runs shortly after is logged and left behind (running_handlers()
// tells the caller, which must then not free what that handler uses).
//
// The server's own failures (accept errors, a handler that threw, a slow reader) are written
// to the logger as warnings. No exception on a connection leaves it. All methods may be
// called from any thread; handlers run on many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/router.hpp"

namespace kestrane::platform::http {

// One part of the path space with its own handler budget and body limit.
struct Mount {
  // Names the mount in log records ("api").
  std::string name = "default";
  // Requests whose path starts with it come here ("/api/v1/"); the longest prefix wins, and
  // "/" takes what no other mount does.
  std::string prefix = "/";
  // The mount's routes; checked when the server starts. Serves the requests unless handler
  // is set.
  Router router;
  Handler handler;
  // Handlers of this mount that may run at once, requests that may wait for one of them, and
  // how long each may wait before the 503.
  int workers = 32;
  int queue = 64;
  base::Duration queue_wait = std::chrono::milliseconds(100);
  // Larger bodies are refused with 413.
  std::size_t max_body_bytes = 10 << 20;
  // Paths (matched exactly, before any query) whose bodies have their own limit instead.
  std::vector<std::pair<std::string, std::size_t>> path_body_limits;

  // The body limit of a request for path.
  std::size_t body_limit(std::string_view path) const;
};

struct ServerOptions {
  // "host:port", "[v6]:port" or ":port" (every address); port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  // From a connection's first byte (or its acceptance) until the request's head is read.
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // A request body must keep arriving (no pause longer than body_idle_timeout) and be whole
  // within body_timeout of its head.
  base::Duration body_idle_timeout = std::chrono::seconds(10);
  base::Duration body_timeout = std::chrono::seconds(60);
  // Limits on sending: a client that takes none of the bytes waiting for it for this long is
  // disconnected, and so is one that has not taken all that was queued for it within this
  // limit, counted from when its queue last began to fill, plus the time the bytes queued take
  // at min_write_rate, however it took them. Zero means none (a shutdown still ends it). The
  // last answer of a closing connection gets at least 10 s. At the connection cap, a
  // connection whose answer has waited 10 s (or this limit, when shorter) makes room for a
  // new one.
  base::Duration write_timeout = std::chrono::seconds(60);
  // Bytes per second: the least rate at which a client must take a large answer.
  std::size_t min_write_rate = 64 << 10;
  // Bytes of earlier answers a connection may have waiting to be sent when it reads its next
  // pipelined request; beyond them it waits until they are sent.
  std::size_t max_pipelined_bytes = 64 << 10;
  // The request line (else 414), one header or trailer field (else 431) and the whole head
  // (else 431).
  std::size_t max_request_line = 16 << 10;
  std::size_t max_field_bytes = 64 << 10;
  std::size_t max_header_bytes = 1 << 20;
  // Bytes of request bodies held at once by all requests in flight; beyond it, 503.
  std::size_t max_body_memory = 256 << 20;
  // Bytes a connection may have waiting to be sent before its client counts as too slow.
  std::size_t max_stream_queue = 1 << 20;
  // The send buffer asked of the kernel for each connection (SO_SNDBUF; the kernel doubles
  // it for its own accounting), so that a slow reader holds little there; 0 leaves the
  // kernel's own, which grows to megabytes.
  std::size_t send_buffer = 128 << 10;
  // Open connections at most; more are closed when accepted. Zero: the open-files limit less
  // a reserve for the rest of the process (a quarter of it, between 64 and 1024).
  std::size_t max_connections = 0;
  // Threads kept free for the asynchronous I/O.
  int io_threads = 2;
  // How long threads beyond io_threads stay after they were last needed.
  base::Duration spare_idle = std::chrono::seconds(30);
  // After the shutdown deadline closed every connection, how long handlers get to notice
  // before they are reported as left running.
  base::Duration stop_grace = std::chrono::seconds(2);
  // Parent of every request's context.
  base::Context base_context = base::Context::background();
  // Set on every answer before the handler runs, the server's own error answers included.
  Headers base_headers;
  // Where the server's own failures go; the default logger when null.
  base::Logger* logger = nullptr;
  // The proxies whose X-Forwarded-For names the client (forwarded_client); none by default.
  TrustedProxies trusted_proxies;
};

class Server {
 public:
  // A server with its mounts (at least one; a path no prefix matches is answered 404).
  Server(ServerOptions opts, std::vector<Mount> mounts);
  // A server with one mount "/" served by handler, with the Mount defaults.
  Server(ServerOptions opts, Handler handler);
  // Closes the server (as close()) when it is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the address; fails (kind other) when the address cannot be bound.
  base::Result<void> listen();
  // The bound address ("127.0.0.1:43817"), after listen().
  std::string address() const;
  // Checks every mount's routes (kind invalid, naming the pattern), listens when listen() was
  // not called, then starts the I/O threads and accepting.
  base::Result<void> start();
  // start(), then blocks until the server is shut down or closed; returns an error of kind
  // closed after a shutdown or close, another error when accepting failed for good.
  base::Result<void> serve();

  // Graceful shutdown: stop accepting, close idle connections, wait until the requests in
  // flight are answered or ctx ends, then close everything. Fails with ctx's error when
  // requests were still running at its end; handlers still running stop_grace later are
  // logged ("handler still running after the drain limit: <route>") and left to finish.
  base::Result<void> shutdown(const base::Context& ctx);
  // Shutdown with a fixed limit (10 s by default).
  base::Result<void> shutdown(base::Duration limit = std::chrono::seconds(10));
  // Closes every connection and stops at once; waits for running handlers to return.
  void close();

  // Connections open now, requests in flight (streams included), handlers running now, and
  // the I/O threads alive (for tests and self readings).
  std::size_t connections() const;
  std::size_t active_requests() const;
  std::size_t running_handlers() const;
  std::size_t threads() const;
  // Bytes of answers waiting in the connections' queues, and the connections that read no
  // further request until theirs are sent (for tests and self readings).
  std::size_t queued_bytes() const;
  std::size_t held_back() const;

  // The inner state, defined where the sources need it.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrane::platform::http
