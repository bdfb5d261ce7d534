// The structured text logger.
//
// Each record is one line of key=value pairs: time (RFC 3339 with milliseconds, local time),
// level (DEBUG, INFO, WARN, ERROR), msg, then the record's attributes in order. A value that is
// empty or holds blanks, quotes, "=" or control characters is written quoted (base::quote).
// Records below the logger's level (info by default) are dropped. A Logger is safe to use
// from several threads: each record is written whole with one write per destination, and the
// level may be changed while other threads log.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::base {

enum class Level { debug = -4, info = 0, warn = 4, error = 8 };

// One key=value attribute; the value is kept as text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral I>
  Attr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, Duration d);
  std::string key;
  std::string value;
};

class Logger {
 public:
  // Where finished lines go (each line ends in "\n").
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing to standard error.
  Logger();
  // A logger writing to standard error and appending to path (created with mode 0640). When
  // the file cannot be opened, records go to standard error only and nothing is reported.
  explicit Logger(const std::string& path);
  // A logger writing to a sink of the caller's (tests).
  explicit Logger(Sink sink);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void set_level(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level()); }

  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::error, msg, attrs);
  }

  // The line a record would be written as (without the newline), at the given time.
  static std::string format(Time t, Level l, std::string_view msg,
                            std::initializer_list<Attr> attrs);

 private:
  std::atomic<Level> level_{Level::info};
  int file_fd_ = -1;
  Sink sink_;
  std::mutex mu_;  // serialises writes so records never interleave
};

// The process's default logger (standard error), for code handed no logger.
Logger& default_logger();

// A logger that writes nothing: the default for service objects built without one (tests and
// one-shot tools), so that only the service, which hands over its own logger, records their
// best-effort failures.
Logger& quiet_logger();

}  // namespace kestrane::base
