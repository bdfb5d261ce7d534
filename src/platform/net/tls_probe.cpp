#include "platform/net/tls_probe.hpp"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <memory>

#include "platform/net/ip.hpp"
#include "platform/net/x509_der.hpp"

namespace kestrane::platform::net {

namespace {

template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000410:SSL routines::sslv3 alert handshake failure" → the reason part
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(buf);
}

void free_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

X509Ptr x509_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// OpenSSL writes to the socket with write(), so a peer that goes away mid-handshake would
// raise SIGPIPE and end the whole process. The signal is held back on this thread while the
// TLS layer runs, and a pending one is taken away afterwards.
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HoldSigpipe() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HoldSigpipe(const HoldSigpipe&) = delete;
  HoldSigpipe& operator=(const HoldSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

}  // namespace

int tls_version_number(std::string_view v) {
  if (v == "TLSv1") return 769;
  if (v == "TLSv1.1") return 770;
  if (v == "TLSv1.2") return 771;
  if (v == "TLSv1.3") return 772;
  if (v == "SSLv3") return 768;
  return 0;
}

NetResult<Handshake> tls_handshake(const base::Context& ctx, Socket& sock,
                                   std::string_view server_name) {
  HoldSigpipe hold;
  CtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return fault(FaultKind::tls, "tls: cannot make a context");
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_security_level(sctx.get(), 0);
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_VERSION);
  SSL_CTX_set_cipher_list(sctx.get(), "DEFAULT@SECLEVEL=0");
  SSL_CTX_set_options(sctx.get(), SSL_OP_LEGACY_SERVER_CONNECT);
  SslPtr ssl(SSL_new(sctx.get()));
  if (!ssl) return fault(FaultKind::tls, "tls: cannot make a connection");
  std::string sni(server_name);
  // The name is sent without a trailing dot ("a.test." is "a.test"), as a server expects it.
  if (sni.ends_with('.')) sni.pop_back();
  // A literal address is not a valid SNI name; servers expect none for it.
  if (!sni.empty() && !IP::parse(sni)) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  SSL_set_tlsext_status_type(ssl.get(), TLSEXT_STATUSTYPE_ocsp);
  SSL_set_fd(ssl.get(), sock.fd());
  SSL_set_connect_state(ssl.get());

  auto began = std::chrono::steady_clock::now();
  ERR_clear_error();
  for (;;) {
    int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    int e = SSL_get_error(ssl.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = sock.wait(ctx, e == SSL_ERROR_WANT_WRITE); !w) {
        Fault f = w.error();
        if (f.kind == FaultKind::timeout) f.text = "tls: handshake: " + f.text;
        return std::unexpected(f);
      }
      continue;
    }
    int sys_errno = errno;
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL) {
      // A peer that closes or resets the connection mid-handshake is a broken connection, not
      // a handshake the two sides disagreed on. OpenSSL 3 reports the close as an SSL error
      // ("unexpected eof while reading") and a reset as a system error on its queue.
      unsigned long first = ERR_peek_error();
      bool eof = first != 0 && ERR_GET_LIB(first) == ERR_LIB_SSL &&
                 ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      bool sys = first != 0 && ERR_GET_LIB(first) == ERR_LIB_SYS;
      if ((e != SSL_ERROR_SSL && first == 0) || eof || sys) {
        int reason = sys ? ERR_GET_REASON(first) : sys_errno;
        ERR_clear_error();
        return fault(FaultKind::closed, reason == ECONNRESET
                                            ? "tls: connection reset by peer"
                                            : "tls: the peer closed the connection (EOF)");
      }
    }
    return fault(FaultKind::tls, "tls: " + ssl_error_text());
  }
  Handshake h;
  h.took = std::chrono::steady_clock::now() - began;
  h.version = SSL_version(ssl.get());
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get())) {
    const char* std_name = SSL_CIPHER_standard_name(c);
    h.cipher = std_name ? std_name : SSL_CIPHER_get_name(c);
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) h.chain.push_back(der_of(sk_X509_value(chain, i)));
  }
  const unsigned char* resp = nullptr;
  long n = SSL_get_tlsext_status_ocsp_resp(ssl.get(), &resp);
  h.ocsp_staple = n > 0 && resp != nullptr;
  SSL_shutdown(ssl.get());
  return h;
}

std::optional<std::string> verify_chain(const std::vector<std::string>& chain,
                                        std::string_view name, base::Time at) {
  if (chain.empty()) return "no certificate";
  X509Ptr leaf = x509_of(chain[0]);
  if (!leaf) return "certificate cannot be read";
  StorePtr store(X509_STORE_new());
  X509_STORE_set_default_paths(store.get());
  std::unique_ptr<STACK_OF(X509), Deleter<free_stack>> inter(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    if (X509Ptr x = x509_of(chain[i])) sk_X509_push(inter.get(), x.release());
  }
  StoreCtxPtr vctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(vctx.get(), store.get(), leaf.get(), inter.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
  std::string n(name);
  // A fully qualified name ("a.test.") is the same name as the certificate writes it.
  if (n.size() > 1 && n.ends_with('.')) n.pop_back();
  if (!n.empty()) {
    if (IP::parse(n)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, n.c_str(), n.size());
    }
  }
  if (X509_verify_cert(vctx.get()) == 1) return std::nullopt;
  int err = X509_STORE_CTX_get_error(vctx.get());
  return std::string("x509: ") + X509_verify_cert_error_string(err);
}

std::string der_of(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

}  // namespace kestrane::platform::net
