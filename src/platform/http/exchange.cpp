#include "platform/http/exchange.hpp"

#include "base/text.hpp"
#include "platform/http/framing.hpp"

namespace kestrane::platform::http {

namespace {

std::string sniff_type(std::string_view body) {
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

// The kernel's send buffer of a streaming connection (the kernel doubles it).
constexpr int kStreamSendBuffer = 32 * 1024;

base::Result<void> closed_error() {
  return base::fail(base::ErrKind::closed, "http: connection closed");
}

}  // namespace

std::string own_answer(int status, const Headers& base, bool head, bool keep_alive,
                       std::string_view extra_name, std::string_view extra_value) {
  Headers h = base;
  std::string body = std::to_string(status) + " " + std::string(framing::reason(status)) + "\n";
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("Content-Length", std::to_string(body.size()));
  h.set("Date", framing::http_date());
  if (!extra_name.empty()) h.set(extra_name, extra_value);
  if (!keep_alive) h.set("Connection", "close");
  std::string out = framing::head(status, false, h.fields());
  if (!head) out += body;
  return out;
}

// --- StreamImpl

StreamImpl::StreamImpl(std::shared_ptr<Conn> c, base::Context ctx, bool raw, bool silent)
    : srv_(c->srv.weak_from_this()),
      conn_(std::move(c)),
      ctx_(std::move(ctx)),
      raw_(raw),
      silent_(silent) {}

ConnPin StreamImpl::pin() const {
  // The state first: while the connection lives, so does the state it was made by.
  ConnPin p{srv_.lock(), nullptr};
  if (p.srv) p.conn = conn_.lock();
  return p;
}

StreamImpl::~StreamImpl() { watch_.reset(); }

void StreamImpl::watch() {
  // The base context's end (a shutdown) or the connection's closes the stream; weak, so that
  // the callback never keeps the stream alive or runs on a destroyed one.
  std::weak_ptr<StreamImpl> weak = weak_from_this();
  watch_.emplace(ctx_.token(), std::function<void()>([weak] {
                   if (auto self = weak.lock()) self->close();
                 }));
}

base::Result<void> StreamImpl::send(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return closed_error();
  }
  if (ctx_.done()) return closed_error();
  if (silent_ || data.empty()) return base::ok();
  std::string bytes;
  if (raw_) {
    bytes.assign(data);
  } else {
    framing::append_chunk(bytes, data);
  }
  auto conn = pin();
  if (!conn || !conn->send(std::move(bytes), true)) return closed_error();
  return base::ok();
}

void StreamImpl::close() {
  {
    // Before the timers: the last reference to one may go here, and it needs the I/O context
    // the pin keeps. Without the connection, nothing is left to cancel.
    auto conn = pin();
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      if (conn) {
        for (auto& w : timers_)
          if (auto t = w.lock()) timers.push_back(std::move(t));
      }
      timers_.clear();
    }
    if (conn) {
      for (auto& t : timers) {
        // Timer calls are serialised by the connection's lock, like every other call on it.
        std::lock_guard lock(conn->mu);
        t->cancel();
      }
      if (!raw_ && !silent_) conn->send(std::string(framing::last_chunk), false);
      conn->close_when_sent();
    }
  }
  ctx_.cancel();
}

void StreamImpl::set_write_timeout(base::Duration d) {
  if (auto conn = pin()) conn->set_write_timeout(d.count() > 0 ? d : conn->srv.opts.write_timeout);
}

void StreamImpl::every(base::Duration period, std::function<bool()> fn) {
  auto conn = pin();
  if (period.count() <= 0 || !fn || !conn) return;
  auto timer = std::make_shared<asio::steady_timer>(conn->sock.get_executor());
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    timers_.push_back(timer);
  }
  arm(std::move(timer), period, std::make_shared<std::function<bool()>>(std::move(fn)));
}

bool StreamImpl::post(std::function<void()> fn) {
  auto conn = pin();
  // A stopped server runs nothing more: what is posted now would only wait for its end.
  if (!fn || !conn || conn->srv.ioc->stopped()) return false;
  asio::post(conn->sock.get_executor(), [fn = std::move(fn), log = conn->srv.log] {
    try {
      fn();
    } catch (const std::exception& e) {
      log->warn("http: stream callback failed", {base::Attr("err", e.what())});
    }
  });
  return true;
}

void StreamImpl::arm(std::shared_ptr<asio::steady_timer> t, base::Duration period,
                     std::shared_ptr<std::function<bool()>> fn) {
  auto conn = pin();
  if (!conn) return;
  std::lock_guard lock(conn->mu);
  // A closed connection has ended the stream; the stop closes every connection before it
  // drops the handlers, so no wait is left behind in a stopped context.
  if (conn->closed) return;
  t->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(period));
  t->async_wait([weak = weak_from_this(), t, period, fn](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ctx_.done()) return;
    {
      std::lock_guard state(self->mu_);
      if (self->ended_) return;
    }
    bool again = false;
    try {
      again = (*fn)();
    } catch (const std::exception& e) {
      if (auto c = self->pin())
        c->srv.log->warn("http: stream callback failed", {base::Attr("err", e.what())});
    }
    if (again) self->arm(t, period, fn);
  });
}

// --- Exchange

Exchange::Exchange(std::shared_ptr<Conn> c, ContextSource& ctx, bool head, bool http10,
                   const Headers& base)
    : conn_(std::move(c)), ctx_(ctx), is_head_(head), http10_(http10), hdrs_(base) {}

void Exchange::write_header(int s) {
  if (status_ == 0) status_ = s;
}

void Exchange::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  own_shared();
  if (is_head_) head_bytes_ += data.size();
  if (is_head_ || !framing::body_allowed(status_)) return;
  if (stream_) {
    // A send fails only once the connection has gone, which the stream's context already
    // tells the handler.
    (void)stream_->send(data);
    return;
  }
  pending_.append(data);
  // A failed flush marks the exchange failed; the handler's next flush() reports it.
  if (streaming_ && pending_.size() >= 64 * 1024) (void)flush();
}

void Exchange::write_shared(std::shared_ptr<const std::string> data) {
  if (!data) return;
  if (status_ == 0) status_ = 200;
  // Kept by reference only as the whole body of an answer sent at once; otherwise copied.
  if (is_head_ || !framing::body_allowed(status_) || stream_ || streaming_ || shared_ ||
      !pending_.empty()) {
    write(*data);
    return;
  }
  shared_ = std::move(data);
}

void Exchange::own_shared() {
  if (!shared_) return;
  pending_.assign(*shared_);
  shared_.reset();
}

base::Result<void> Exchange::flush() {
  if (status_ == 0) status_ = 200;
  own_shared();
  if (failed_) return closed_error();
  if (stream_) return stream_->context().done() ? closed_error() : base::ok();
  std::string out;
  if (!streaming_) {
    streaming_ = true;
    out = head(true);
  }
  if (!pending_.empty()) {
    if (http10_ || is_head_) {
      out += pending_;
    } else {
      framing::append_chunk(out, pending_);
    }
    pending_.clear();
  }
  if (out.empty()) return base::ok();
  if (!conn_->send(std::move(out), true)) {
    failed_ = true;
    return closed_error();
  }
  return base::ok();
}

void Exchange::set_write_timeout(base::Duration d) {
  if (d.count() > 0) conn_->set_write_timeout(d);
}

std::shared_ptr<Stream> Exchange::stream() {
  if (stream_) return stream_;
  (void)flush();  // a failure marks the exchange failed, and the stream is closed below
  bool silent = is_head_ || !framing::body_allowed(status_);
  stream_ = std::make_shared<StreamImpl>(conn_, ctx_.context(), http10_, silent);
  {
    // A stream's bytes should wait in the connection's queue, where its write limit and
    // bound see them, and not in a kernel buffer that grows to megabytes: a client that stops
    // reading is then dropped at its write limit, not once megabytes have piled up.
    std::lock_guard lock(conn_->mu);
    error_code ec;
    conn_->sock.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
  }
  stream_->watch();
  if (failed_) stream_->close();
  return stream_;
}

Resume Exchange::defer(std::function<void()> then) {
  auto wake = std::make_shared<DeferWake>();
  deferred_ = Deferred{std::move(then), wake};
  return [wake] { wake->resume(); };
}

bool Exchange::finish() {
  if (failed_) return false;
  if (!streaming_) {
    // An answer that never went through flush is sent whole, whatever its size: its head and
    // its body in one write, the body not copied behind the head first.
    std::string h = head(false);
    OutBytes body;
    if (!is_head_ && framing::body_allowed(status_ == 0 ? 200 : status_)) {
      body.own = std::move(pending_);
      body.shared = std::move(shared_);
    }
    pending_.clear();
    shared_.reset();
    return conn_->send(std::move(h), std::move(body), false);
  }
  std::string out;
  if (!pending_.empty()) {
    if (http10_ || is_head_) {
      out = std::move(pending_);
    } else {
      framing::append_chunk(out, pending_);
    }
  }
  if (!http10_ && !is_head_ && framing::body_allowed(status_)) out += framing::last_chunk;
  pending_.clear();
  if (out.empty()) return true;
  return conn_->send(std::move(out), true);
}

void Exchange::fail_internal() {
  keep_alive = false;
  if (streaming_ || stream_) {
    failed_ = true;
    if (stream_) stream_->close();
    return;
  }
  pending_.clear();
  shared_.reset();
  hdrs_.remove("Content-Length");
  status_ = 0;
  error(*this, "Internal Server Error", 500);
}

std::string Exchange::head(bool stream) {
  int s = status_ == 0 ? 200 : status_;
  hdrs_.remove("Transfer-Encoding");
  if (!hdrs_.has("Date")) hdrs_.set("Date", framing::http_date());
  if (stream) {
    hdrs_.remove("Content-Length");
    if (!hdrs_.has("Content-Type") && framing::body_allowed(s))
      hdrs_.set("Content-Type", "text/plain; charset=utf-8");
    if (!http10_ && framing::body_allowed(s)) hdrs_.set("Transfer-Encoding", "chunked");
    if (http10_) keep_alive = false;
  } else if (!framing::body_allowed(s)) {
    hdrs_.remove("Content-Length");
  } else if (is_head_) {
    // A HEAD answer tells the length the GET body would have had.
    if (head_bytes_ > 0 || !hdrs_.has("Content-Length"))
      hdrs_.set("Content-Length", std::to_string(head_bytes_));
  } else {
    hdrs_.set("Content-Length", std::to_string(body().size()));
    if (!hdrs_.has("Content-Type") && !body().empty())
      hdrs_.set("Content-Type", sniff_type(body()));
  }
  if (!keep_alive) {
    hdrs_.set("Connection", "close");
  } else if (http10_) {
    hdrs_.set("Connection", "keep-alive");
  } else {
    hdrs_.remove("Connection");
  }
  return framing::head(s, http10_, hdrs_.fields());
}

}  // namespace kestrane::platform::http
