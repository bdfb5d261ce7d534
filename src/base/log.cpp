/*
 * Builds one text line per log record and writes it out. Logger::log drops records below the
 * level, has format() join the local time, level, message and attributes, and takes the mutex only
 * once the line is complete. A set sink gets the line and nothing else does; otherwise it goes to
 * standard error, then to the file if one was opened.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

#include "base/text.hpp"

namespace kestrane::base {

Attr::Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
Attr::Attr(std::string_view k, Duration d) : key(k), value(duration_text(d)) {}

namespace {

bool needs_quoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) {
      // Non-ASCII is fine when printable; quote() keeps printable UTF-8 as it is, so
      // quoting only changes what needs it. Plain ASCII blanks and controls always quote.
      if (c >= 0x80) continue;
      return true;
    }
  }
  // Invalid UTF-8 or non-printable code points: quote() escapes them, so compare.
  std::string q = quote(v);
  // quote() adds two quote marks, so any other length means it had to escape something in v.
  return q.size() != v.size() + 2;
}

void append_value(std::string& out, std::string_view v) {
  if (needs_quoting(v)) {
    out += quote(v);
  } else {
    out.append(v);
  }
}

const char* level_name(Level l) {
  switch (l) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

std::string local_time(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder: -1 ms
  // becomes second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return fmt::format("{}.{:03}Z", buf, frac);
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of -12600 seconds arrives here as 12600 with sign '-', and prints as -03:30.
  return fmt::format("{}.{:03}{}{:02}:{:02}", buf, frac, sign, off / 3600, (off / 60) % 60);
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::write(fd, s.data(), s.size());
    // A short write goes round again with the remainder; a failed one drops the rest of the record
    // silently.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logger::Logger() = default;

Logger::Logger(const std::string& path) {
  if (!path.empty())
    file_fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

Logger::~Logger() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

std::string Logger::format(Time t, Level l, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  std::string line = "time=" + local_time(t) + " level=" + level_name(l) + " msg=";
  append_value(line, msg);
  for (const auto& a : attrs) {
    line.push_back(' ');
    line += a.key;
    line.push_back('=');
    append_value(line, a.value);
  }
  return line;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(l)) return;
  std::string line = format(now(), l, msg, attrs);
  line.push_back('\n');
  // Held while the sink runs too, so a sink must not log to this same logger.
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  write_all(2, line);
  if (file_fd_ >= 0) write_all(file_fd_, line);
}

Logger& default_logger() {
  static Logger logger;
  return logger;
}

Logger& quiet_logger() {
  // An empty lambda still counts as a set sink, so log() returns before reaching standard error.
  static Logger logger([](std::string_view) {});
  return logger;
}

}  // namespace kestrane::base
