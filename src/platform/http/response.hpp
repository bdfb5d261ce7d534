// ResponseWriter: how a handler answers; Stream, an answer that outlives its handler; and
// Recorder, an in-memory writer for tests.
//
// A handler sets headers, then the status (write_header), then writes the body. The first
// write without a status sends 200. Without flush() the answer is sent whole when the handler
// returns, with its Content-Length. flush() queues the status, the headers and what was
// written so far on the connection and turns the answer into a stream (chunked encoding):
// every later write is queued at the next flush or when the handler returns. A flush never
// waits for the client: the connection sends its queue on its own. It fails once the client is
// gone, the server gave up on the connection, or the client fell so far behind that its queue
// passed the server's bound (the connection is then closed).
//
// A handler that keeps an answer open for long (server-sent events) takes a Stream with
// stream() and returns: the stream holds no thread, only its connection's queue.
//
// A handler that must wait for its turn at something bounded (a slot of scarce work that other
// threads do) without holding its thread or its mount's handler budget meanwhile calls defer()
// with what to do after the wait, hands the Resume it gets to whoever ends the wait, and
// returns. The request and the writer stay as they were until `then` has run.
//
// A writer belongs to the one handler call it is given to; it is not safe to use from several
// threads at once. A Stream may be used from any thread, and so may a Resume.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/http/headers.hpp"

namespace kestrane::platform::http {

// An open streamed answer, sent chunked. Every method may be called from any thread.
class Stream {
 public:
  virtual ~Stream() = default;

  // Queues data as the next part of the answer and returns at once. Fails with kind closed
  // once the stream has ended (see context()); a client whose queue passes the server's bound
  // is disconnected and the stream ends.
  virtual base::Result<void> send(std::string_view data) = 0;
  // Ends the answer; the connection closes once the queued bytes are sent. Idempotent.
  virtual void close() = 0;
  // Ends when the stream ends: close(), the client gone or too slow, a failed or timed-out
  // write, the server's base context ended, or the server closing. Watch it to release what
  // the stream holds.
  virtual const base::Context& context() const = 0;
  // The limit on each later write to the client, counted while bytes wait; zero means the
  // server's. A client that takes longer is disconnected.
  virtual void set_write_timeout(base::Duration d) = 0;
  // Calls fn on one of the server's I/O threads every period until the stream ends or fn
  // returns false. fn must be quick: it runs on the thread that serves other connections.
  virtual void every(base::Duration period, std::function<bool()> fn) = 0;
  // Calls fn once, soon, on one of the server's I/O threads, even if the stream ends
  // meanwhile; false (fn dropped, never called) when the connection is already gone. Lets
  // an owner move work off a thread that must not wait. fn must be quick, as for every().
  virtual bool post(std::function<void()> fn) = 0;
};

// Ends a deferred wait (ResponseWriter::defer); may be called from any thread, and only the first
// call counts.
using Resume = std::function<void()>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after the status was sent have no effect.
  virtual Headers& headers() = 0;
  // Sets the status; only the first call counts.
  virtual void write_header(int status) = 0;
  // Appends to the body (status 200 when none was set).
  virtual void write(std::string_view data) = 0;
  // The same for bytes shared with others (a page kept in a cache): a writer that can send
  // them as they are holds the reference rather than a copy. Null writes nothing.
  virtual void write_shared(std::shared_ptr<const std::string> data) {
    if (data) write(*data);
  }
  // Sends what is buffered now; see above. Fails with kind closed once the connection is gone.
  virtual base::Result<void> flush() = 0;
  // The deadline of each later flush, counted from its start; zero means the server's.
  virtual void set_write_timeout(base::Duration d) = 0;
  // The status set or sent, 0 before either.
  virtual int status() const = 0;
  // Sends the head now and hands the rest of the answer to a Stream that outlives the handler.
  // Later writes to this writer go to the stream too. Null when the answer cannot be streamed
  // (the head was already sent whole).
  virtual std::shared_ptr<Stream> stream() = 0;
  // Defers the rest of the answer: once the returned Resume is called, `then` runs in place of
  // the handler's tail, on one of the server's threads within the mount's budget (a mount at
  // its limit answers 503 then, as for any request), and answers as a handler does; it may
  // defer again. The handler must return without writing after deferring, and whoever holds
  // the Resume must call it, or the client waits until it leaves. Here (writers that run in
  // process): `then` runs in settle().
  virtual Resume defer(std::function<void()> then);
  // Waits for every Resume of this writer's deferrals and runs their `then`, in the caller's
  // thread: for callers that run a handler in process. Returns at once when nothing is
  // deferred.
  void settle();

 private:
  struct Deferral;
  std::shared_ptr<Deferral> deferred_;
};

// The reason phrase of a status ("Not Found"), "" for an unknown one.
std::string_view status_text(int status);

// A plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status and message followed by a line break.
void error(ResponseWriter& w, std::string_view message, int status);
// An answer with a content type and a whole body.
void reply(ResponseWriter& w, int status, std::string_view content_type, std::string_view body);
// A redirect with a Location header and a short HTML body for GET and HEAD.
void redirect(ResponseWriter& w, std::string_view method, std::string_view location, int status);

// Records what a handler does, for tests and for callers that run a handler in process.
class Recorder : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void write_header(int status) override;
  void write(std::string_view data) override;
  base::Result<void> flush() override;
  void set_write_timeout(base::Duration) override {}
  int status() const override { return status_; }
  // A stream that appends to the recorded body; every() and post() callbacks are dropped,
  // never run (post() answers false).
  std::shared_ptr<Stream> stream() override;

  // The status as the client would see it (200 when the handler wrote nothing).
  int code() const { return status_ == 0 ? 200 : status_; }
  // What was written, streams included.
  std::string body() const;
  int flushes() const { return flushes_; }

 private:
  struct Shared {
    std::mutex mu;
    std::string body;  // guarded by mu
  };
  Headers headers_;
  int status_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<Stream> stream_;
  int flushes_ = 0;
};

}  // namespace kestrane::platform::http
