/*
 * Runs deferred continuations for writers used in process, builds the error, reply and redirect
 * answers on top of the writer interface, and records an answer in memory. A deferral is one
 * shared object: the Resume marks it from any thread, and settle() waits for the mark and runs the
 * continuation in its caller's thread. The recorder and its stream append to one body under one
 * mutex; the recorder's status and flush count have no lock and belong to the handler's thread.
 */
#include "platform/http/response.hpp"

#include <condition_variable>

#include "platform/http/framing.hpp"

namespace kestrane::platform::http {

struct ResponseWriter::Deferral {
  std::mutex mu;
  std::condition_variable resumed_cv;
  bool resumed = false;  // guarded by mu
  std::function<void()> then;
};

Resume ResponseWriter::defer(std::function<void()> then) {
  auto d = std::make_shared<Deferral>();
  d->then = std::move(then);
  deferred_ = d;
  // The closure holds its own reference, so a Resume called late, even after the writer is gone,
  // still finds the mutex and the flag alive.
  return [d] {
    {
      std::lock_guard lock(d->mu);
      d->resumed = true;
    }
    d->resumed_cv.notify_all();
  };
}

void ResponseWriter::settle() {
  while (deferred_) {
    // Taking the deferral out before `then` runs leaves the slot free for a new one, which the
    // loop test then sees.
    auto d = std::move(deferred_);
    deferred_.reset();
    {
      std::unique_lock lock(d->mu);
      // The flag, not the notification, ends the wait, so a Resume called before settle() is not
      // lost.
      d->resumed_cv.wait(lock, [&] { return d->resumed; });
    }
    // May defer again: the loop waits for that one too.
    d->then();
  }
}

std::string_view status_text(int status) { return framing::reason(status); }

void error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.headers();
  // A length set for the body the handler meant to send would not fit the error text.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  w.write(message);
  w.write("\n");
}

void reply(ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) w.headers().set("Content-Type", content_type);
  w.write_header(status);
  w.write(body);
}

namespace {

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      // Quotes matter because redirect() puts the result inside a double-quoted attribute.
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void redirect(ResponseWriter& w, std::string_view method, std::string_view location, int status) {
  w.headers().set("Location", location);
  bool body = method == "GET" || method == "HEAD";
  if (body) w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(status);
  if (body) {
    w.write("<a href=\"" + html_escape(location) + "\">" + std::string(status_text(status)) +
            "</a>.\n\n");
  }
}

void Recorder::write_header(int status) {
  if (status_ == 0) status_ = status;
}

void Recorder::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // A stream may be appending to the same body from another thread.
  std::lock_guard lock(shared_->mu);
  shared_->body.append(data);
}

base::Result<void> Recorder::flush() {
  if (status_ == 0) status_ = 200;
  ++flushes_;
  return base::ok();
}

std::string Recorder::body() const {
  std::lock_guard lock(shared_->mu);
  return shared_->body;
}

namespace {

class RecordedStream : public Stream {
 public:
  explicit RecordedStream(std::shared_ptr<void> owner, std::mutex* mu, std::string* body)
      : owner_(std::move(owner)), mu_(mu), body_(body) {}
  base::Result<void> send(std::string_view data) override {
    if (ctx_.done()) return base::fail(base::ErrKind::closed, "http: stream closed");
    std::lock_guard lock(*mu_);
    body_->append(data);
    return base::ok();
  }
  void close() override { ctx_.cancel(); }
  const base::Context& context() const override { return ctx_; }
  void set_write_timeout(base::Duration) override {}
  void every(base::Duration, std::function<bool()>) override {}
  bool post(std::function<void()>) override { return false; }

 private:
  // Keeps the mutex and the body behind the two raw pointers alive after the Recorder is gone.
  std::shared_ptr<void> owner_;
  std::mutex* mu_;
  std::string* body_;
  base::Context ctx_ = base::Context::background().with_cancel();
};

}  // namespace

std::shared_ptr<Stream> Recorder::stream() {
  if (status_ == 0) status_ = 200;
  // Later calls return the same stream, so one that was closed stays closed.
  if (!stream_) stream_ = std::make_shared<RecordedStream>(shared_, &shared_->mu, &shared_->body);
  return stream_;
}

}  // namespace kestrane::platform::http
