// Listening and accepting: binding the address, the connection cap, and what an accept
// failure means (out of descriptors: back off and keep serving; anything lasting: the end).
#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "platform/http/server_impl.hpp"

namespace kestrane::platform::http {

namespace {

enum class AcceptFailure { transient, no_descriptors, fatal };

AcceptFailure classify(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::no_descriptors;
    // The peer left before it was accepted, or the network under it failed: the next one
    // may well succeed (accept(2) asks for these to be treated as a retry).
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::transient;
    default:
      return AcceptFailure::fatal;
  }
}

}  // namespace

std::string host_of(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

base::Result<void> Server::Impl::listen() {
  std::string_view addr = opts.address;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail("listen tcp " + std::string(addr) + ": missing port in address");
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(*ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return base::fail("listen tcp " + std::string(addr) + ": " +
                        (ec ? ec.message() : std::string("no address")));
    ep = results.begin()->endpoint();
  }
  int64_t port_num = 0;
  if (!base::parse_int(port, &port_num) || port_num < 0 || port_num > 65535)
    return base::fail("listen tcp " + std::string(addr) + ": invalid port");
  ep.port(static_cast<uint16_t>(port_num));

  tcp::acceptor a(*ioc);
  auto open_bind = [&](const tcp::endpoint& e) {
    error_code err;
    if (a.is_open()) a.close(err);
    a.open(e.protocol(), err);
    if (err) return err;
    a.set_option(asio::socket_base::reuse_address(true), err);
    if (e.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), err);
    a.bind(e, err);
    if (err) return err;
    a.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open_bind(ep);
  if (ec && host.empty()) ec = open_bind(tcp::endpoint(tcp::v4(), ep.port()));
  if (ec) return base::fail("listen tcp " + std::string(addr) + ": " + ec.message());
  std::lock_guard lock(accept_mu);
  acceptor.emplace(std::move(a));
  return base::ok();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool starved = false;      // in a run of failures for want of descriptors
  std::size_t failures = 0;  // in that run
  auto backoff = std::chrono::milliseconds(10);
  bool capped = false;  // the last connection was closed for the cap
  for (;;) {
    auto [ec, sock] =
        co_await asio::async_initiate<decltype(use_tuple), void(error_code, tcp::socket)>(
            [this](auto handler) {
              std::lock_guard lock(accept_mu);
              if (!acceptor || !acceptor->is_open() || shutting) {
                auto ex = asio::get_associated_executor(handler, ioc->get_executor());
                asio::post(ex, [h = std::move(handler), this]() mutable {
                  h(asio::error::operation_aborted, tcp::socket(*ioc));
                });
                return;
              }
              acceptor->async_accept(*ioc, std::move(handler));
            },
            use_tuple);
    if (shutting) {
      error_code ignored;
      sock.close(ignored);
      co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      switch (classify(ec)) {
        case AcceptFailure::transient:
          continue;
        case AcceptFailure::no_descriptors:
          // One record per run of failures: the listener stays readable the whole time, and a
          // record per attempt would fill the log while connections already open go on.
          if (!starved) {
            starved = true;
            log->warn("http: accept: out of file descriptors; pausing new connections",
                      {base::Attr("err", ec.message())});
          }
          ++failures;
          pause.expires_after(backoff);
          co_await pause.async_wait(use_tuple);
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
          continue;
        case AcceptFailure::fatal: {
          {
            std::lock_guard lock(mu);
            fatal = base::Error(base::ErrKind::other, "http: accept: " + ec.message());
          }
          cv.notify_all();
          co_return;
        }
      }
    }
    if (starved) {
      log->info("http: accepting again", {base::Attr("failed_accepts", failures)});
      starved = false;
      failures = 0;
      backoff = std::chrono::milliseconds(10);
    }
    // At the cap, connections kept alive without a request make room (the oldest first, a
    // small batch at a time, so a flood of new clients does not look through all of them on
    // every accept): a new client is answered as long as any connection is merely idle.
    if (open.load() - evicting.load() >= max_connections &&
        close_oldest_idle(std::max<std::size_t>(1, max_connections / 100)) == 0) {
      if (!capped) {
        log->warn("http: connection limit reached; closing new connections",
                  {base::Attr("limit", max_connections)});
      }
      capped = true;
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    capped = false;
    error_code ep_ec;
    auto remote = sock.remote_endpoint(ep_ec);
    if (ep_ec) continue;
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    c->client_ip = host_of(remote);
    c->client_port = remote.port();
    open.fetch_add(1);
    {
      std::lock_guard lock(mu);
      conns.emplace(c.get(), c);
    }
    asio::co_spawn(*ioc, session(std::move(c)), [](std::exception_ptr) {});
  }
}

}  // namespace kestrane::platform::http
