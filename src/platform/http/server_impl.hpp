// The server's inner parts, shared by its source files: the server state (Impl), one
// connection (Conn) and one mount's admission (MountState). Included by this module's sources
// only, since it pulls in Asio.
#pragma once

// g++ 12 pairs Asio's coroutine-frame operator delete with the allocator's aligned_alloc and
// warns, although Asio frees that memory itself; the pairing is Asio's and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/server.hpp"

namespace kestrane::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Steady-clock nanoseconds, the unit of the deadlines the sweep reads.
inline int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline int64_t ns_after(base::Duration d) {
  return steady_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// One mount with its admission: `running` handlers hold slots; waiters queue for one.
struct MountState {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;  // guarded by MountState::mu
    bool granted = false;      // guarded by MountState::mu
  };
  Mount mount;
  Handler handler;
  std::mutex mu;
  int running = 0;              // guarded by mu
  std::deque<Waiter*> waiting;  // guarded by mu
};

// The wait of a deferred answer (ResponseWriter::defer): resume() may come from any thread,
// before or while the session waits; the session's wait ends at the first.
struct DeferWake {
  void resume() {
    std::lock_guard lock(mu);
    resumed = true;
    if (timer != nullptr) timer->cancel();
  }
  // Waits, on the session's executor, until resume() was called.
  asio::awaitable<void> wait(asio::any_io_executor ex) {
    asio::steady_timer t(ex, asio::steady_timer::time_point::max());
    // The timer goes with the session's frame (a stopped server destroys that frame while it
    // waits): resume() must not reach it after.
    struct Unhook {
      DeferWake& w;
      ~Unhook() {
        std::lock_guard lock(w.mu);
        w.timer = nullptr;
      }
    } unhook{*this};
    co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
        [this, &t](auto handler) {
          std::lock_guard lock(mu);
          if (resumed) {
            auto hex = asio::get_associated_executor(handler, t.get_executor());
            asio::post(hex, [h = std::move(handler)]() mutable { h(error_code{}); });
            return;
          }
          timer = &t;
          t.async_wait(std::move(handler));
        },
        use_tuple);
  }

  std::mutex mu;
  bool resumed = false;                 // guarded by mu
  asio::steady_timer* timer = nullptr;  // guarded by mu: the session's, while it waits
};

// The server's I/O context. A stop destroys the handlers pending in it (the sessions suspended
// there, and what they hold) but keeps its services until the server's state goes: a
// connection that a stream's owner still holds on another thread may end after the stop, and
// its socket and timer give themselves back to those services.
struct IoContext : asio::io_context {
  void drop_handlers() { shutdown(); }
};

// Bytes waiting to be sent: the queue's own, or shared with whoever else holds them (a page
// kept in a cache), which are then sent without being copied.
struct OutBytes {
  std::string own;
  std::shared_ptr<const std::string> shared;

  std::string_view view() const { return shared ? std::string_view(*shared) : own; }
};

// One connection. Every call on its socket, its timer and its output queue is made under mu,
// from whichever thread: the session coroutine, a handler's flush, a stream's owner, a write
// completion or the server's sweep. The read buffer belongs to the session coroutine alone.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Server::Impl& s, tcp::socket sock);
  ~Conn();

  // Closes the socket (ending every operation on it) and the request's or stream's context.
  void close();
  // Queues bytes to send; the first bytes on an idle connection are tried at once. With
  // bounded, a queue already holding bytes that would pass max_stream_queue closes the
  // connection instead (the client is too slow). False when the connection is closed.
  bool send(std::string bytes, bool bounded);
  // The same with the bytes in two parts (an answer's head and its body), sent as one.
  bool send(std::string head, OutBytes body, bool bounded);
  // Closes the connection once the queue is sent (at once when it is empty).
  void close_when_sent();
  // Waits until the queue is sent or the connection closed.
  asio::awaitable<void> sent();
  // Reads what is available into buf, waiting for it with the deadline given (steady ns).
  asio::awaitable<error_code> read_more(int64_t deadline, std::size_t max);
  // Waits until the socket is readable (or closed).
  asio::awaitable<error_code> readable();

  // The request's context (or the stream's), ended by close() and by the client's leaving
  // while a handler runs (the watch below).
  void set_context(std::optional<base::Context> c);
  // The watch on the client while a handler runs. begin_watch readies it for a new handler
  // (watchable: no byte of a next request is read yet; http11: the client takes interim
  // answers); the server's sweep arms it (watch_peer) once the handler has run for a while, so
  // that the many quick requests cost no system call for it. Armed, it reads the socket's
  // news: empty lines are taken off and ignored, the start of a next request ends the watch,
  // and an end of input is, from an HTTP/1.1 client, either one that only half-closed (it
  // still reads the answer) or one that left. An interim "100 Continue" tells which: a client
  // that left answers it with a reset, and only then does the request's context end, so that
  // the work the handler does for nobody stops. An HTTP/1.0 client, which takes no interim
  // answer, has left at its end of input. end_watch ends it when the handler returns: true when
  // the client left, whose answer is then not sent.
  void begin_watch(bool watchable, bool http11);
  void watch_peer();
  // Sends the interim answer again (the sweep, at probe_due): a client that read the last one
  // and then closed resets the connection when this one reaches it.
  void reprobe();
  bool end_watch();
  // Bytes waiting in the queue to be sent.
  std::size_t queued();
  bool is_closed();
  void set_write_timeout(base::Duration d);

  Server::Impl& srv;
  std::mutex mu;
  tcp::socket sock;                       // guarded by mu
  asio::steady_timer signal;              // guarded by mu: wakes sent()
  std::deque<OutBytes> out;               // guarded by mu
  std::size_t out_offset = 0;             // guarded by mu: bytes of out.front() already sent
  std::size_t out_bytes = 0;              // guarded by mu
  bool writing = false;                   // guarded by mu
  bool closed = false;                    // guarded by mu
  bool close_after = false;               // guarded by mu
  base::Duration write_timeout{0};        // guarded by mu
  std::optional<base::Context> ctx;       // guarded by mu
  const Request* current = nullptr;       // guarded by mu: the request in its handler
  std::atomic<int64_t> read_deadline{0};  // steady ns, 0 = none; read by the sweep
  // Steady ns by which the queue must have drained, 0 = none: set when bytes are queued on an
  // empty queue and lengthened only by the bytes queued after them (kMinDrainRate), never by
  // the client's taking some, so that a client reading a little at a time is still closed.
  std::atomic<int64_t> write_deadline{0};
  // Steady ns by which the write in flight must have taken a byte, 0 = none.
  std::atomic<int64_t> stall_deadline{0};
  // Steady ns since which the queue has held bytes, 0 when empty: at the cap, the connections
  // whose answers have waited longest make room.
  std::atomic<int64_t> out_since{0};
  // Steady ns at which the sweep sends the interim answer again (reprobe), 0 = none.
  std::atomic<int64_t> probe_due{0};
  std::atomic<bool> idle{false};  // waiting for a next request
  // Steady ns since which the connection has waited for a request after answering one; 0 while
  // it has a request (or has had none yet). The oldest of these make room at the cap.
  std::atomic<int64_t> kept_since{0};
  std::atomic<bool> evicted{false};  // closed to make room; counted in Impl::evicting
  std::atomic<bool> in_handler{false};
  // Steady ns since which a handler runs whose client may be watched; 0 when there is none to
  // arm (no handler, a pipelined request already read, or armed already). Read by the sweep.
  std::atomic<int64_t> watch_from{0};
  std::uint64_t watch_gen = 0;  // guarded by mu: the handler the current watch serves
  bool in_request = false;      // guarded by mu: a handler runs (begin_watch to end_watch)
  bool watching = false;        // guarded by mu
  bool may_probe = false;       // guarded by mu: the client takes an interim answer
  bool probed = false;          // guarded by mu: the interim answer went out
  bool answer_begun = false;    // guarded by mu: bytes of this request's answer were queued
  bool peer_gone = false;       // guarded by mu: the client left while the handler ran
  std::size_t skipped = 0;      // guarded by mu: empty lines taken off while watching

  // Session-only.
  boost::beast::flat_buffer buf;
  std::string client_ip;
  uint16_t client_port = 0;

 private:
  // Arms one wait of the watch: for input, or (after the probe) for the connection's reset.
  void arm_watch_locked(std::uint64_t gen, bool for_reset);
  void on_watch(std::uint64_t gen, bool for_reset, error_code ec);
  void close_locked(std::optional<base::Context>& cancel);
  // The write limit now: the last answer of a closing connection gets at least 10 s.
  base::Duration write_limit_locked() const;
  // Sets or lengthens write_deadline for bytes just queued.
  void queued_more_locked(std::size_t bytes);
  // Sends the interim answer, whole or (what the socket did not take queued) not at all; false
  // when the socket failed.
  bool send_probe_locked();
  void start_write_locked();
  void on_written(error_code ec, std::size_t n);
};

// One request's context, made as a child of the base context only when the handler (or the
// stream it takes) first asks for it, and handed to the connection then, whose closing ends
// it. Guarded for a handler that asks from several threads at once.
class RequestContext final : public ContextSource {
 public:
  RequestContext(Conn& c, const base::Context& parent) : conn_(c), parent_(parent) {}
  const base::Context& context() override;
  // Ends the context when one was made: the request is over.
  void end();
  // Whether a context was made and has ended (the client left, or the server stops).
  bool cancelled();

 private:
  Conn& conn_;
  const base::Context& parent_;
  std::mutex mu_;
  std::optional<base::Context> ctx_;  // guarded by mu_; never replaced once made
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // An I/O thread; `handler` is set while it runs a handler, since steady ns `handler_since`.
  // A spare starts on standby (guarded by threads_mu, like `retiring`), joins the I/O once a
  // handler has held its thread past kStuckHandler and goes back on standby when the sweep
  // finds more threads at the I/O than the slow handlers call for; `retiring` tells a standby
  // to leave.
  struct Thread {
    std::jthread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> handler{false};
    std::atomic<int64_t> handler_since{0};
    bool standby = false;
    bool retiring = false;
  };

  Impl(ServerOptions o, std::vector<Mount> m);
  ~Impl();

  ServerOptions opts;
  base::Logger* log;
  std::vector<std::unique_ptr<MountState>> mounts;  // longest prefix first
  std::size_t max_connections = 0;

  mutable std::mutex mu;  // guards conns, started, stopped, fatal
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool started = false;
  bool stopped = false;
  std::optional<base::Error> fatal;

  std::atomic<bool> shutting{false};
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> open{0};
  // Connections closed to make room at the cap whose sessions have not ended yet.
  std::atomic<std::size_t> evicting{0};
  std::atomic<std::size_t> body_memory{0};
  // Connections that read no further request until their queued answers are sent.
  std::atomic<std::size_t> held_back{0};

  // Threads: `alive` counts those not told to retire; `busy` those in a handler; `peak` the
  // most threads needed since the sweep last looked.
  mutable std::mutex threads_mu;       // guards threads, threads_closed and each Thread's standby
  std::condition_variable standby_cv;  // wakes threads on standby to leave
  std::list<Thread> threads;
  bool threads_closed = false;
  std::atomic<int> alive{0};
  // Threads serving the I/O (running the context), standby ones not counted, and those of
  // them told to go back on standby that have not yet.
  std::atomic<int> runners{0};
  std::atomic<int> standing_down{0};
  std::atomic<int> busy{0};
  std::atomic<int> peak{0};
  int64_t window_start = 0;  // sweep-only

  // Declared last: destroyed first, with the coroutines and handlers that refer to the rest.
  std::optional<IoContext> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex accept_mu;  // guards every call on acceptor
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> sweep_timer;

  // server.cpp
  base::Result<void> check_routes() const;
  MountState* mount_for(std::string_view path) const;
  asio::awaitable<bool> admit(MountState& m);
  void release(MountState& m);
  bool reserve_body(std::size_t n);
  void release_body(std::size_t n) { body_memory.fetch_sub(n); }
  void enter_handler();
  void leave_handler();
  void add_thread();
  void thread_main(Thread* self);
  // Waits on standby until the thread is needed for the I/O (true) or should leave (false).
  bool await_standby(Thread* self);
  // Tells one thread on standby to leave; false when none is.
  bool retire_standby();
  // Handlers that have held their thread past kStuckHandler, under threads_mu.
  int stuck_handlers_locked(int64_t now) const;
  void sweep();
  void arm_sweep();
  void close_connections(bool idle_only);
  // Closes the n connections kept alive longest without a request, or, when there are fewer,
  // those whose answers have waited longest past kStalledWrite for their client; how many it
  // closed.
  std::size_t close_oldest_idle(std::size_t n);
  void stop_all(bool leave_stuck);
  void request_done();
  std::vector<std::string> running_routes();

  // accept.cpp
  base::Result<void> listen();
  asio::awaitable<void> accept_loop();

  // session.cpp
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
};

// A connection held for a call on it from outside its session (a stream's owner, on any
// thread), with the server's state: when this reference is the connection's last, the
// connection ends here, and the state its end gives back to must outlive it even if the server
// stopped and was destroyed meanwhile. Declared in this order, so the connection goes first.
struct ConnPin {
  std::shared_ptr<Server::Impl> srv;
  std::shared_ptr<Conn> conn;

  explicit operator bool() const { return conn != nullptr; }
  Conn* operator->() const { return conn.get(); }
};

// The bound address of an endpoint as text, IPv4-mapped addresses as plain IPv4.
std::string host_of(const tcp::endpoint& ep);

}  // namespace kestrane::platform::http
