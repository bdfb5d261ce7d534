// Server: an HTTP/1.1 server that runs a Handler for every request.
//
// Connections are served with asynchronous I/O on a few threads (no thread per connection);
// each request is read whole (headers within the read-header time-out, the body within the
// body limit, else 413), then its handler runs on the thread that read it. The threads form a
// bounded, growing pool: whenever handlers occupy so many of them that fewer than io_threads
// are free for I/O, another is started (up to io_threads + max_workers), so a slow handler
// never stalls the event loop, and a quick one costs no hand-off between threads. Beyond
// max_workers handlers at once, requests are answered 503. Connections are kept alive between
// requests up to the idle time-out. Answers are sent whole with their length, or streamed
// when the handler flushes (ResponseWriter).
//
// Every request's context is a child of the base context: cancelling the base context ends
// every request's context (long-lived streams watch it and stop). Shutdown stops accepting at
// once, closes idle connections, lets requests in flight finish (their connections close
// after the answer) and closes whatever is left when its context ends.
//
// The server's own failures (accept errors, a handler that threw, too many handlers at once)
// are written to the logger as warnings. All methods may be called from any thread; the
// handler runs on many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/router.hpp"

namespace kestrane::platform::http {

struct ServerOptions {
  // "host:port", "[v6]:port" or ":port" (every address); port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  // From a connection's first byte (or its acceptance) until the request's headers are read.
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // Limit on reading a request body; zero means none.
  base::Duration read_timeout{0};
  // Limit on each write of an answer; zero means none (a shutdown still ends it).
  base::Duration write_timeout{0};
  std::size_t max_header_bytes = 1 << 20;
  // Larger bodies are refused with 413.
  std::size_t max_body_bytes = 10 << 20;
  // Threads kept free for the asynchronous I/O.
  int io_threads = 2;
  // Handlers that may run at once (each holds a thread); more are answered 503.
  int max_workers = 128;
  // Parent of every request's context.
  base::Context base_context = base::Context::background();
  // Set on every answer before the handler runs, the server's own error answers included.
  Headers base_headers;
  // Where the server's own failures go; the default logger when null.
  base::Logger* logger = nullptr;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  // Closes the server (as close()) when it is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the address; fails (kind other) when the address cannot be bound.
  base::Result<void> listen();
  // The bound address ("127.0.0.1:43817"), after listen().
  std::string address() const;
  // Starts the I/O threads and accepting; listens first when listen() was not called.
  base::Result<void> start();
  // start(), then blocks until the server is shut down or closed; returns an error of kind
  // closed after a shutdown or close, another error when accepting failed for good.
  base::Result<void> serve();

  // Graceful shutdown: stop accepting, close idle connections, wait until the requests in
  // flight are answered or ctx ends, then close everything. Fails with ctx's error when
  // requests were still running at its end.
  base::Result<void> shutdown(const base::Context& ctx);
  // Shutdown with a fixed limit (10 s by default).
  base::Result<void> shutdown(base::Duration limit = std::chrono::seconds(10));
  // Closes every connection and stops at once.
  void close();

  // Connections open now, and those of them running a request (for tests and self readings).
  std::size_t connections() const;
  std::size_t active_requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrane::platform::http
