// ResponseWriter: how a handler answers, and Recorder, an in-memory writer for tests.
//
// A handler sets headers, then the status (write_header), then writes the body. The first
// write without a status sends 200. Without flush() the answer is sent whole when the handler
// returns, with its Content-Length. flush() sends the status, the headers and what was written
// so far at once and turns the answer into a stream (chunked encoding): every later write is
// sent at the next flush or when the handler returns. A flush waits until the bytes are handed
// to the connection, at most the write time-out, and fails once the client is gone or the
// server gave up on the connection.
//
// A writer belongs to the one handler call it is given to; it is not safe to use from several
// threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/http/headers.hpp"

namespace kestrane::platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after the status was sent have no effect.
  virtual Headers& headers() = 0;
  // Sets the status; only the first call counts.
  virtual void write_header(int status) = 0;
  // Appends to the body (status 200 when none was set).
  virtual void write(std::string_view data) = 0;
  // Sends what is buffered now; see above. Fails with kind closed once the connection is gone.
  virtual base::Result<void> flush() = 0;
  // The deadline of each later flush, counted from its start; zero means the server's.
  virtual void set_write_timeout(base::Duration d) = 0;
  // The status set or sent, 0 before either.
  virtual int status() const = 0;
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

  // The status as the client would see it (200 when the handler wrote nothing).
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace kestrane::platform::http
