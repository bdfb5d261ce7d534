/*
 * Connects, reads and writes over non-blocking TCP sockets, with waits bound to a context. Reads
 * and writes try the system call first and turn to wait() only when it would block; wait() polls
 * in short slices and reports an ended context as a timeout or canceled fault. dial() uses the
 * same wait() for a connection in progress, then asks the socket for the outcome. The descriptor
 * belongs to one Socket, so an early return from dial() closes it.
 */
#include "platform/net/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrane::platform::net {

namespace {

// A stopped context is noticed within this long even while a poll waits.
constexpr std::chrono::milliseconds kSocketPollSlice{100};

std::string errno_text(const char* op, int err) {
  return std::string(op) + ": " + std::strerror(err);
}

}  // namespace

// Meant for a context that has already ended: whatever is not a cancellation is reported as a
// timeout.
Fault context_fault(const base::Context& ctx) {
  base::Error e = ctx.err();
  if (e.is(base::ErrKind::canceled)) return Fault{FaultKind::canceled, e.message()};
  return Fault{FaultKind::timeout, base::Error::DeadlineExceeded().message()};
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    // release() empties the source, so its destructor has nothing left to close.
    fd_ = o.release();
  }
  return *this;
}

int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NetResult<void> Socket::wait(const base::Context& ctx, bool want_write) {
  for (;;) {
    if (ctx.done()) return std::unexpected(context_fault(ctx));
    auto left = std::min<std::chrono::nanoseconds>(ctx.remaining(), kSocketPollSlice);
    // The conversion drops fractions, so one is added: 250 microseconds polls for 1 ms instead of
    // returning at once and spinning.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    pollfd p{fd_, static_cast<short>(want_write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, static_cast<int>(ms));
    // Error and hang-up events end the wait too; the caller's next system call then shows what
    // happened.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fault(FaultKind::other, errno_text("poll", errno));
  }
}

NetResult<std::string> Socket::read_some(const base::Context& ctx, size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), max, 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    // A reset is a closed fault, whereas an orderly end of the stream is a successful read of zero
    // bytes.
    if (errno == ECONNRESET) return fault(FaultKind::closed, errno_text("read", errno));
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fault(FaultKind::other, errno_text("read", errno));
    }
    if (auto w = wait(ctx, false); !w) return std::unexpected(w.error());
  }
}

NetResult<void> Socket::write_all(const base::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes writing to a closed connection fail with EPIPE rather than raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: if 4 of 10 bytes go out, the loop continues with the other
      // 6. After a fault, some of the data may already have been sent.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) {
      return fault(FaultKind::closed, errno_text("write", errno));
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fault(FaultKind::other, errno_text("write", errno));
    }
    if (auto w = wait(ctx, true); !w) return std::unexpected(w.error());
  }
  return {};
}

NetResult<Socket> dial(const base::Context& parent, const IP& ip, uint16_t port,
                       std::chrono::nanoseconds limit) {
  base::Context ctx = limit.count() > 0 ? parent.with_timeout(limit) : parent;
  std::string where = "dial tcp " + ip.host_text() + ":" + std::to_string(port);
  if (!ip.valid()) return fault(FaultKind::connect, where + ": invalid address");
  if (ctx.done()) {
    Fault f = context_fault(ctx);
    f.text = where + ": " + f.text;
    return std::unexpected(f);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  Socket s(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.open()) return fault(FaultKind::connect, where + ": " + errno_text("socket", errno));
  // Turns off Nagle's algorithm, so small writes are not held back while earlier data awaits
  // acknowledgement.
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
  // A non-blocking connect normally reports EINPROGRESS; other errors here are final.
  if (errno != EINPROGRESS) {
    return fault(FaultKind::connect, where + ": connect: " + std::strerror(errno));
  }
  if (auto w = s.wait(ctx, true); !w) {
    Fault f = w.error();
    // The connection limit of its own reads as a time-out even when the run goes on.
    if (f.kind == FaultKind::timeout && !parent.done()) f.text = "i/o timeout";
    f.text = where + ": " + f.text;
    return std::unexpected(f);
  }
  // A socket turns writable when the attempt ends, whether it succeeded or not. SO_ERROR tells
  // which; without it a refused connection would be returned as an open one.
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) return fault(FaultKind::connect, where + ": connect: " + std::strerror(err));
  return s;
}

}  // namespace kestrane::platform::net
