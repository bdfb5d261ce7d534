// One SMTP conversation over libcurl: implicit TLS on port 465, STARTTLS required whenever the
// relay offers it on any other port, AUTH PLAIN only where the credentials cannot be read on
// the way, refusals with the relay's own words, and the whole conversation bounded by the
// caller's deadline.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/text.hpp"
#include "notify/internal.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/curl_global.hpp"
#include "platform/net/dns_stub.hpp"

namespace kestrane::notify::detail {

namespace net = platform::net;
using base::Result;

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 15s;
// A relay that stalls must not hold a caller that gave no deadline for ever.
constexpr auto kNoDeadline = 60s;

struct Conversation {
  const base::Context* ctx = nullptr;
  const Client* client = nullptr;
  net::IP pin;
  std::string_view message;
  size_t sent = 0;
  bool refused = false;
  bool dialer_used = false;
  std::optional<net::Fault> dial_fault;
  // What the relay said: whether its greeting offered STARTTLS, and its latest reply (every
  // line of it, joined and cut), so a refusal carries the relay's own words.
  bool offers_starttls = false;
  std::string reply;
  bool reply_done = true;
  bool quitting = false;  // the last command was QUIT
};

// A refusal's text is the relay's, not ours: cut short and kept to printable ASCII.
constexpr size_t kReplyMax = 300;

void note_reply_line(Conversation& cv, std::string_view line) {
  const bool first = cv.reply_done;
  if (first) cv.reply.clear();
  cv.reply_done = line.size() < 4 || line[3] != '-';
  std::string_view words = line.size() >= 4 ? line.substr(4) : std::string_view();
  if (line.starts_with("250") && base::to_lower(base::trim(words)) == "starttls") {
    cv.offers_starttls = true;
  }
  // The code is kept once, at the front; later lines of the reply add their words.
  if (!first) {
    if (cv.reply.size() < kReplyMax) cv.reply += ' ';
    line = words;
  }
  for (char ch : line) {
    if (cv.reply.size() >= kReplyMax) break;
    const auto b = static_cast<unsigned char>(ch);
    cv.reply += b < 0x20 || b >= 0x7f ? '?' : ch;
  }
}

// The relay's replies as curl reads them, one or more lines at a time.
int debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* cv = static_cast<Conversation*>(user);
  if (type == CURLINFO_HEADER_OUT) {
    // The farewell after a refusal must not overwrite the refusal's words.
    cv->quitting = base::to_lower(std::string_view(data, std::min<size_t>(size, 4))) == "quit";
    return 0;
  }
  if (type != CURLINFO_HEADER_IN || cv->quitting) return 0;
  std::string_view in(data, size);
  while (!in.empty()) {
    size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    note_reply_line(*cv, line);
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return 0;
}

std::optional<net::IP> ip_of(const curl_sockaddr* a) {
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return net::IP::v4(b[0], b[1], b[2], b[3]);
  }
  if (a->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    net::IP ip;
    ip.family = 6;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip.unmap();
  }
  return std::nullopt;
}

uint16_t port_of(const curl_sockaddr* a) {
  if (a->family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_port);
}

// Only the pinned address may be reached, through the client's dialer when it has one.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* cv = static_cast<Conversation*>(user);
  auto ip = ip_of(a);
  if (purpose != CURLSOCKTYPE_IPCXN || !ip || !(*ip == cv->pin)) {
    cv->refused = true;
    return CURL_SOCKET_BAD;
  }
  if (cv->client->Dial) {
    auto s = cv->client->Dial(*cv->ctx, "tcp", ip->host_text() + ":" + std::to_string(port_of(a)));
    if (!s) {
      cv->dial_fault = s.error();
      return CURL_SOCKET_BAD;
    }
    cv->dialer_used = true;
    return s->release();
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

int sockopt_callback(void* user, curl_socket_t, curlsocktype) {
  return static_cast<Conversation*>(user)->dialer_used ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                       : CURL_SOCKOPT_OK;
}

size_t read_callback(char* buf, size_t size, size_t n, void* user) {
  auto* cv = static_cast<Conversation*>(user);
  size_t len = std::min(size * n, cv->message.size() - cv->sent);
  std::memcpy(buf, cv->message.data() + cv->sent, len);
  cv->sent += len;
  return len;
}

int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Conversation*>(user)->ctx->done() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string::npos; }

// What a refusal adds to curl's text: its words after the code when the text already ends
// with the code ("RCPT failed: 550" gains " 5.1.1 no such user"), else ": " and the whole
// reply ("Login denied" gains ": 535 5.7.8 bad credentials"); nothing for a reply that is
// not a refusal.
std::string refusal_words(std::string_view text, std::string_view reply) {
  if (reply.size() < 3 || (reply[0] != '4' && reply[0] != '5')) return {};
  const std::string_view words = reply.size() > 4 ? base::trim(reply.substr(4)) : "";
  if (text.ends_with(reply.substr(0, 3))) return words.empty() ? "" : " " + std::string(words);
  return ": " + std::string(base::trim(reply));
}

}  // namespace

Result<void> smtp_send(const base::Context& ctx, const Mail& relay,
                       const std::vector<std::string>& to, std::string_view message,
                       const Client& client, bool guarded) {
  if (has_line_break(relay.from)) return base::fail("smtp: A line must not contain CR or LF");
  for (const auto& r : to) {
    if (has_line_break(r)) return base::fail("smtp: A line must not contain CR or LF");
  }
  std::string host;
  uint16_t port = 587;
  if (!net::split_host_port(relay.smtp, &host, &port, 587)) host = relay.smtp;
  const bool implicit_tls = port == 465;
  const bool auth = !relay.user.empty();
  const std::string hostport =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);

  base::Context conv = ctx.deadline() ? ctx : ctx.with_timeout(kNoDeadline);
  Client dial_client = client;
  if (!guarded) dial_client.Guard = nullptr;
  auto ip = pick_address(conv, dial_client, host);
  if (!ip) return base::fail("dial tcp " + hostport + ": " + ip.error().text);

  net::curl_global_once();
  // The URL's path is the name the client greets with.
  const std::string url =
      std::string(implicit_tls ? "smtps://" : "smtp://") + hostport + "/kestrane";
  std::unique_ptr<curl_slist, SlistFree> resolve;
  if (!net::IP::parse(host)) {
    std::string entry = host + ":" + std::to_string(port) + ":" + ip->host_text();
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  std::unique_ptr<curl_slist, SlistFree> rcpt;
  for (const auto& r : to) {
    rcpt.reset(curl_slist_append(rcpt.release(), ("<" + r + ">").c_str()));
  }
  const std::string from = "<" + relay.from + ">";

  Conversation cv;
  char errbuf[CURL_ERROR_SIZE] = {};
  // One conversation with the given TLS demand; every attempt starts afresh.
  auto attempt = [&](long use_ssl) -> CURLcode {
    std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
    if (!c) return CURLE_FAILED_INIT;
    CURL* h = c.get();
    cv = Conversation{};
    cv.ctx = &conv;
    cv.client = &dial_client;
    cv.pin = *ip;
    cv.message = message;
    errbuf[0] = '\0';

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, ip->family == 6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(h, CURLOPT_USE_SSL, use_ssl);
    if (auth) {
      curl_easy_setopt(h, CURLOPT_USERNAME, relay.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, relay.password.c_str());
      curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_callback);
    curl_easy_setopt(h, CURLOPT_READDATA, &cv);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &cv);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, sockopt_callback);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &cv);
    // The relay's replies reach debug_callback only; nothing is written to stderr.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_callback);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &cv);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cv);
    auto ms = [](std::chrono::nanoseconds d) {
      return std::max<long>(
          1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     ms(std::min<std::chrono::nanoseconds>(kConnectLimit, conv.remaining())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(conv.remaining()));
    return curl_easy_perform(h);
  };

  // TLS is demanded of every relay that offers STARTTLS, so a refused upgrade ends the
  // conversation before anything is sent ("try" would carry on in the clear). Only a relay
  // whose greeting offers no STARTTLS is asked again without it, and credentials then go only
  // to this machine.
  CURLcode rc = attempt(CURLUSESSL_ALL);
  if (rc == CURLE_FAILED_INIT) return base::fail("smtp: cannot make a client");
  bool plain_refused = false;
  if (rc == CURLE_USE_SSL_FAILED && !implicit_tls && !cv.offers_starttls) {
    // Credentials go in the clear only to this machine: a loopback host, dialled at a
    // loopback address.
    if (auth && !(net::loopback_host(host) && ip->is_loopback())) {
      plain_refused = true;
    } else {
      rc = attempt(CURLUSESSL_NONE);
      if (rc == CURLE_FAILED_INIT) return base::fail("smtp: cannot make a client");
    }
  }
  if (rc == CURLE_OK) return base::ok();
  if (plain_refused) {
    return base::fail(
        "smtp auth: the relay offers no TLS, and credentials are sent only over TLS or to this "
        "machine");
  }
  if (cv.dial_fault) return base::fail("dial tcp " + hostport + ": " + cv.dial_fault->text);
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK) {
    // curl counts the limit in whole milliseconds and may stop a moment before the context
    // itself reports its end.
    bool ended = conv.done() || conv.remaining() < std::chrono::milliseconds(50);
    if (rc == CURLE_ABORTED_BY_CALLBACK && conv.done()) text = conv.err().message();
    if (rc == CURLE_OPERATION_TIMEDOUT && ended) text = base::Error::DeadlineExceeded().message();
    base::ErrKind kind = rc == CURLE_OPERATION_TIMEDOUT || conv.err().is(base::ErrKind::deadline)
                             ? base::ErrKind::deadline
                             : base::ErrKind::canceled;
    return base::fail(kind, "smtp " + hostport + ": " + text);
  }
  std::string words = refusal_words(text, cv.reply);
  if (auth) {
    // A relay that echoes the credentials back does not get them into an error text.
    const std::string plain = std::string(1, '\0') + relay.user + '\0' + relay.password;
    for (const std::string& secret : {relay.password, platform::base64_std(plain)}) {
      words = base::replace_all(words, secret, "***");
    }
  }
  text += words;
  if (auth && rc == CURLE_LOGIN_DENIED) return base::fail("smtp auth: " + text);
  return base::fail("smtp " + hostport + ": " + text);
}

}  // namespace kestrane::notify::detail
