#include "platform/net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "platform/net/curl_global.hpp"
#include "platform/net/idna.hpp"
#include "platform/net/x509_der.hpp"
#include "platform/url/url.hpp"

namespace kestrane::platform::net {

namespace {

using Clock = std::chrono::steady_clock;

// The most header bytes one exchange accepts (a real answer has a few kilobytes).
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// The state one exchange's callbacks share; lives on the caller's stack during perform.
struct Exchange {
  const base::Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  HttpAnswer answer;
  std::string location;
  int status = 0;  // of the latest status line; 1xx ones are interim
  bool headers_done = false;
  size_t header_bytes = 0;  // of the answer so far, interim ones included
  bool headers_too_large = false;
  bool stopped = false;  // reading ended on purpose (limit reached, redirect)
  bool refused = false;  // a connection to another address was refused
  bool dialer_used = false;
  std::optional<Fault> dial_fault;
  Clock::time_point start, headers_at;
  bool tls_seen = false;
};

int exchange_index() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Records the protocol, suite and certificates once the first handshake completes; later
// "handshakes" (TLS 1.3 session tickets) are ignored.
void info_callback(const SSL* ssl, int where, int /*ret*/) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  auto* ex = static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchange_index()));
  if (!ex || ex->tls_seen) return;
  ex->tls_seen = true;
  ex->answer.tls_version = SSL_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    const char* std_name = SSL_CIPHER_standard_name(c);
    ex->answer.cipher = std_name ? std_name : SSL_CIPHER_get_name(c);
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      ex->answer.chain.push_back(der_of(sk_X509_value(chain, i)));
    }
  }
}

CURLcode ssl_ctx_callback(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, exchange_index(), user);
  SSL_CTX_set_info_callback(ctx, info_callback);
  if (static_cast<Exchange*>(user)->req->system_route) return CURLE_OK;
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);
  return CURLE_OK;
}

std::optional<IP> ip_of(const curl_sockaddr* a) {
  IP ip;
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    ip.family = 4;
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
  } else if (a->family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    ip.family = 6;
    std::memcpy(ip.bytes.data(), &in->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return ip.unmap();
}

uint16_t port_of(const curl_sockaddr* a) {
  if (a->family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_port);
}

// Every socket curl wants goes through here: only the pinned address may be reached.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* ex = static_cast<Exchange*>(user);
  auto ip = ip_of(a);
  bool allowed = ip && (ex->req->system_route || *ip == ex->req->pin.unmap());
  if (purpose != CURLSOCKTYPE_IPCXN || !allowed) {
    ex->refused = true;
    return CURL_SOCKET_BAD;
  }
  if (ex->req->dialer) {
    auto s = ex->req->dialer(*ex->ctx, "tcp", ip->host_text() + ":" + std::to_string(port_of(a)));
    if (!s) {
      ex->dial_fault = s.error();
      return CURL_SOCKET_BAD;
    }
    ex->dialer_used = true;
    return s->release();
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

int sockopt_callback(void* user, curl_socket_t, curlsocktype) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->dialer_used ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

size_t header_callback(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // A peer may send header lines without end; what is kept of them stays bounded.
  ex->header_bytes += len;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->headers_too_large = true;
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new status line: an interim answer is forgotten
    ex->answer.headers.clear();
    ex->location.clear();
    ex->status = 0;
    auto blank = line.find(' ');
    int64_t code = 0;
    if (blank != std::string_view::npos &&
        base::parse_int(base::trim(line.substr(blank + 1, 3)), &code)) {
      ex->status = static_cast<int>(code);
    }
    return len;
  }
  if (line.empty()) {
    // The end of an interim (1xx) answer is not the answer: a peer that stops after one has
    // not answered at all.
    if (ex->status >= 100 && ex->status <= 199) return len;
    ex->headers_done = true;
    ex->headers_at = Clock::now();
    // A caller that reads none of the body has its answer now. Waiting for the body's end
    // would hold it until a keep-alive peer that frames no body (no length, no chunks) gives
    // up the connection, or until the caller's deadline.
    if (ex->req->read_max <= 0) {
      ex->stopped = true;
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = canonical_header(base::trim(line.substr(0, colon)));
  std::string value(base::trim(line.substr(colon + 1)));
  if (name == "Location" && ex->location.empty()) ex->location = value;
  ex->answer.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

size_t write_callback(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Only a redirect's body is skipped; a 200 or 201 naming a Location is a final answer.
  if (ex->req->skip_redirect_body && !ex->location.empty() && ex->status >= 300 &&
      ex->status <= 399) {
    ex->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  auto& a = ex->answer;
  if (a.body.size() < ex->req->keep_max) {
    a.body.append(data, std::min(len, ex->req->keep_max - a.body.size()));
  }
  a.read += static_cast<int64_t>(len);
  if (a.read > ex->req->read_max) {
    ex->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->done() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Whether a failed TLS connect was the peer going away (closed, reset) rather than a
// handshake the two sides could not agree on; curl reports both as an SSL connect error.
bool tls_peer_gone(std::string_view text) {
  for (std::string_view marker :
       {"SSL_ERROR_SYSCALL", "Connection reset by peer", "unexpected eof while reading"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

Fault fault_of(CURLcode rc, const char* errbuf, const Exchange& ex) {
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Headers that never end fill curl's header buffer, which it reports as running out of
  // memory; people would read that as the monitor's own memory.
  if (ex.headers_too_large ||
      (!ex.headers_done && (rc == CURLE_OUT_OF_MEMORY ||
                            text.find("Too large response headers") != std::string::npos))) {
    return Fault{FaultKind::protocol, "response headers too large"};
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // curl's whole-transfer limit is the context's deadline, counted in whole milliseconds:
      // it may fire a moment before the context itself reports the end.
      if (ex.ctx->done() ||
          (ex.ctx->deadline() && ex.ctx->remaining() < std::chrono::milliseconds(50))) {
        return Fault{FaultKind::timeout, base::Error::DeadlineExceeded().message()};
      }
      return Fault{FaultKind::timeout, text};
    case CURLE_ABORTED_BY_CALLBACK:
      return context_fault(*ex.ctx);
    case CURLE_COULDNT_CONNECT:
      if (ex.dial_fault) return *ex.dial_fault;
      if (ex.refused) {
        return Fault{FaultKind::refused, "address refused: not the pinned address"};
      }
      return Fault{FaultKind::connect, text};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Fault{FaultKind::cert, text};
    case CURLE_SSL_CONNECT_ERROR:
      if (tls_peer_gone(text)) return Fault{FaultKind::closed, text};
      return Fault{FaultKind::tls, text};
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_USE_SSL_FAILED:
      return Fault{FaultKind::tls, text};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return Fault{FaultKind::closed, text};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Fault{FaultKind::protocol, text};
    default:
      return Fault{FaultKind::other, text};
  }
}

std::string proto_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      return "";
  }
}

std::chrono::nanoseconds info_us(CURL* c, CURLINFO what) {
  curl_off_t v = 0;
  curl_easy_getinfo(c, what, &v);
  return std::chrono::microseconds(v);
}

}  // namespace

std::string canonical_header(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& ch : out) {
    if (up && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!up && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    up = ch == '-';
  }
  return out;
}

std::string HttpAnswer::header(std::string_view name) const {
  std::string want = canonical_header(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

bool HttpAnswer::has_header(std::string_view name) const {
  std::string want = canonical_header(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return true;
  }
  return false;
}

NetResult<HttpAnswer> http_exchange(const base::Context& ctx, const HttpRequest& req) {
  curl_global_once();
  if (ctx.done()) return std::unexpected(context_fault(ctx));
  // An international host name travels as its ASCII form: DNS, SNI and Host all want it.
  auto ascii = ascii_url(req.url);
  if (!ascii) return std::unexpected(ascii.error());
  const std::string& target = *ascii;
  auto parsed = url::parse(target);
  if (!parsed || !parsed->has_authority) {
    return fault(FaultKind::protocol,
                 "parse " + base::quote(redacted_url(req.url)) + ": invalid URL");
  }
  const std::string& host = parsed->host;
  std::string port = std::to_string(parsed->port_number());

  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return fault(FaultKind::other, "http: cannot make a client");
  Exchange ex;
  ex.ctx = &ctx;
  ex.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = c.get();

  std::unique_ptr<curl_slist, SlistFree> resolve;
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  auto literal = IP::parse(host);
  if (req.system_route) {
    // The system resolver and the connection library's own routing decide.
  } else if (!host.empty() && !literal) {
    std::string entry = host + ":" + port + ":" + req.pin.host_text();
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  } else if (literal && literal->family == 6) {
    // An IPv4-mapped IPv6 literal ([::ffff:a.b.c.d]) names an IPv4 host: connect to the
    // IPv4 address it maps, which is what the pin holds.
    if (literal->unmap().family == 4) {
      std::string entry = "::" + literal->unmap().text() + ":" + port;
      connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    }
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [k, v] : req.headers) add_header(v.empty() ? k + ";" : k + ": " + v);
  add_header("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!req.system_route) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (req.system_route) {
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                     req.pin.unmap().family == 6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
  }
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.insecure ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.insecure ? 0L : 2L);
  // The same trust store override OpenSSL itself honours, so both verifiers agree.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, sockopt_callback);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  auto ms = [](std::chrono::nanoseconds d) {
    return std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  if (ctx.deadline()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(ctx.remaining()));
  if (req.connect_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(req.connect_limit));
  }

  ex.start = Clock::now();
  CURLcode rc = curl_easy_perform(h);
  auto end = Clock::now();
  bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && ex.stopped;
  if (rc != CURLE_OK && !stopped_on_purpose && !ex.headers_done) {
    return std::unexpected(fault_of(rc, errbuf, ex));
  }
  HttpAnswer& a = ex.answer;
  long status = 0, version = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  // Stopped at the end of the headers, the status line is the one the callback read.
  a.status = status != 0 ? static_cast<int>(status) : ex.status;
  a.proto = proto_text(version);
  if (rc != CURLE_OK && !stopped_on_purpose) a.body_fault = fault_of(rc, errbuf, ex);
  auto lookup = info_us(h, CURLINFO_NAMELOOKUP_TIME_T);
  auto connected = info_us(h, CURLINFO_CONNECT_TIME_T);
  auto app = info_us(h, CURLINFO_APPCONNECT_TIME_T);
  auto pre = info_us(h, CURLINFO_PRETRANSFER_TIME_T);
  auto first = info_us(h, CURLINFO_STARTTRANSFER_TIME_T);
  if (connected > lookup) a.connect = connected - lookup;
  if (app > connected) a.tls = app - connected;
  if (first > pre) a.wait = first - pre;
  a.ttfb = first;
  a.took = ex.headers_at - ex.start;
  a.download = end - ex.headers_at;
  return std::move(ex.answer);
}

}  // namespace kestrane::platform::net
