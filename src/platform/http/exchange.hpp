// The writer a handler is given (Exchange) and the stream it may take (StreamImpl). Included
// by this module's sources only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/response.hpp"
#include "platform/http/server_impl.hpp"

namespace kestrane::platform::http {

class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  // raw: the bytes go out unframed (HTTP/1.0: the answer ends with the connection); silent:
  // nothing goes out (a HEAD request).
  StreamImpl(std::shared_ptr<Conn> c, base::Context ctx, bool raw, bool silent);
  ~StreamImpl() override;

  base::Result<void> send(std::string_view data) override;
  void close() override;
  const base::Context& context() const override { return ctx_; }
  void set_write_timeout(base::Duration d) override;
  void every(base::Duration period, std::function<bool()> fn) override;
  bool post(std::function<void()> fn) override;

  // Starts watching the context: its end closes the stream. Called once, after construction.
  void watch();

 private:
  void arm(std::shared_ptr<asio::steady_timer> t, base::Duration period,
           std::shared_ptr<std::function<bool()>> fn);

  // The connection with the server's state, for one call.
  ConnPin pin() const;

  // Weak: a stream kept by its owner after the connection (or the server) is gone must not
  // keep the socket alive past its I/O context, nor the server's state. srv_ comes first: it
  // is read from the connection before that moves in.
  std::weak_ptr<Server::Impl> srv_;
  std::weak_ptr<Conn> conn_;
  base::Context ctx_;
  bool raw_;
  bool silent_;
  std::mutex mu_;
  bool ended_ = false;                                     // guarded by mu_
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;  // guarded by mu_
  std::optional<std::stop_callback<std::function<void()>>> watch_;
};

class Exchange : public ResponseWriter {
 public:
  // ctx makes the request's context, which a stream taken from this writer shares; it must
  // outlive the writer.
  Exchange(std::shared_ptr<Conn> c, ContextSource& ctx, bool head, bool http10,
           const Headers& base);

  Headers& headers() override { return hdrs_; }
  void write_header(int s) override;
  void write(std::string_view data) override;
  void write_shared(std::shared_ptr<const std::string> data) override;
  base::Result<void> flush() override;
  void set_write_timeout(base::Duration d) override;
  int status() const override { return status_; }
  std::shared_ptr<Stream> stream() override;
  Resume defer(std::function<void()> then) override;

  // A deferral the handler made: what to run once it is woken, and its wake.
  struct Deferred {
    std::function<void()> then;
    std::shared_ptr<DeferWake> wake;
  };
  // Whether the handler deferred its answer and it has not been taken yet.
  bool deferring() const { return deferred_.wake != nullptr; }
  Deferred take_deferred() { return std::exchange(deferred_, Deferred{}); }

  // After the handler returned: queues what is left of the answer. False when the connection
  // failed.
  bool finish();
  // After a handler threw: answers 500 when nothing was sent yet, else gives up.
  void fail_internal();

  // Whether the connection may carry another request after this answer.
  bool keep_alive = true;
  bool failed() const { return failed_; }
  bool detached() const { return stream_ != nullptr; }
  // Whether the handler wrote nothing at all: no status, no byte, no flush.
  bool untouched() const {
    return status_ == 0 && pending_.empty() && !shared_ && !streaming_ && !stream_;
  }

 private:
  std::string head(bool stream);
  // Moves a shared body into pending_, before anything is added to it.
  void own_shared();
  std::string_view body() const { return shared_ ? std::string_view(*shared_) : pending_; }

  std::shared_ptr<Conn> conn_;
  ContextSource& ctx_;
  bool is_head_;
  bool http10_;
  Headers hdrs_;
  int status_ = 0;
  std::string pending_;
  // The whole body so far when it came as shared bytes (pending_ is then empty).
  std::shared_ptr<const std::string> shared_;
  std::size_t head_bytes_ = 0;  // what a HEAD handler wrote, for its Content-Length
  bool streaming_ = false;
  bool failed_ = false;
  std::shared_ptr<StreamImpl> stream_;
  Deferred deferred_;
};

// A short plain-text answer of the server's own ("413 Request Entity Too Large"), closing
// unless keep_alive. To a HEAD request (head) it is the head alone, with the length the body
// would have had: the client reads no body after it.
std::string own_answer(int status, const Headers& base, bool head, bool keep_alive = false,
                       std::string_view extra_name = {}, std::string_view extra_value = {});

}  // namespace kestrane::platform::http
