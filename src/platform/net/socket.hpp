// Socket: an owned TCP stream with deadline-bounded connect, read and write.
//
// Every blocking step waits at most until the context's deadline and notices a stopped
// context within a fraction of a second; nothing waits forever. A Socket is movable, not
// copyable, and used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "platform/net/fault.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::platform::net {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release();
  void close();

  // Reads up to max bytes (at least one) before the context ends; 0 bytes means the peer
  // ended the stream.
  NetResult<std::string> read_some(const base::Context& ctx, size_t max);
  // Writes all of data before the context ends.
  NetResult<void> write_all(const base::Context& ctx, std::string_view data);
  // Waits until the socket is readable (want_write false) or writable.
  NetResult<void> wait(const base::Context& ctx, bool want_write);

 private:
  int fd_ = -1;
};

// Opens a TCP connection to ip:port, waiting at most until the context ends and, when
// limit is positive, at most limit. Faults: timeout, canceled, connect.
NetResult<Socket> dial(const base::Context& ctx, const IP& ip, uint16_t port,
                       std::chrono::nanoseconds limit = {});

// The fault for a context that has ended: timeout with the deadline words, or canceled.
Fault context_fault(const base::Context& ctx);

}  // namespace kestrane::platform::net
