// TestCA: a certificate authority made with OpenSSL at test time, issuing server certificates
// with chosen names, validity windows and keys, written as PEM files into a temp directory.
//
// Chains can be made incomplete (leaf only) or with an intermediate; self-signed leaves are
// available too. The CA is not trusted by the system, so peers that must pass chain
// verification cannot use it; tests that need "trusted" use SSL_CERT_FILE to point
// verification at the CA file (see trust_env()).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrane::peers {

struct Issued {
  std::string cert;  // PEM file: the leaf (and the chain the server should send)
  std::string key;   // PEM file: the leaf's private key
  std::string leaf;  // PEM file: the leaf alone
};

struct CertSpec {
  std::string cn = "localhost";
  std::vector<std::string> dns;  // subject alternative names of DNS kind
  std::vector<std::string> ips;  // subject alternative names of IP kind
  // Validity relative to now, in seconds.
  long from = -3600;
  long to = 90L * 86400 - 3600;
  bool rsa = false;          // RSA 2048 instead of ECDSA P-256
  bool self_signed = false;  // not issued by the CA
  bool with_intermediate = false;
  bool send_chain = true;  // the cert file holds the intermediate too
};

class TestCA {
 public:
  explicit TestCA(const support::TempDir& dir) : dir_(dir) {
    ca_key_ = make_key(false);
    ca_ = make_cert("Kestrane Test Root", {}, {}, -86400, 3650L * 86400, ca_key_.get(), nullptr,
                    nullptr, true, "Kestrane Test");
    inter_key_ = make_key(false);
    inter_ = make_cert("Kestrane Test Intermediate", {}, {}, -86400, 3650L * 86400,
                       inter_key_.get(), ca_.get(), ca_key_.get(), true, "Kestrane Test");
    ca_file_ = dir_.write("ca.pem", pem(ca_.get()));
  }

  // The CA certificate's PEM file.
  const std::string& ca_file() const { return ca_file_; }

  Issued issue(const std::string& name, const CertSpec& s) {
    auto key = make_key(s.rsa);
    X509* signer = s.with_intermediate ? inter_.get() : ca_.get();
    EVP_PKEY* signer_key = s.with_intermediate ? inter_key_.get() : ca_key_.get();
    if (s.self_signed) {
      signer = nullptr;
      signer_key = nullptr;
    }
    auto cert =
        make_cert(s.cn, s.dns, s.ips, s.from, s.to, key.get(), signer, signer_key, false, "");
    Issued out;
    std::string chain = pem(cert.get());
    out.leaf = dir_.write(name + ".leaf.pem", chain);
    if (s.with_intermediate && s.send_chain) chain += pem(inter_.get());
    out.cert = dir_.write(name + ".crt", chain);
    out.key = dir_.write(name + ".key", key_pem(key.get()));
    return out;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static Key make_key(bool rsa) {
    EVP_PKEY* k = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("key generation failed");
    return Key(k);
  }

  static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  Cert make_cert(const std::string& cn, const std::vector<std::string>& dns,
                 const std::vector<std::string>& ips, long from, long to, EVP_PKEY* key,
                 X509* issuer, EVP_PKEY* issuer_key, bool ca, const std::string& org) {
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial_ * 4099 + 257);
    std::time_t now = std::time(nullptr);
    X509_time_adj_ex(X509_getm_notBefore(c.get()), 0, from, &now);
    X509_time_adj_ex(X509_getm_notAfter(c.get()), 0, to, &now);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    if (!org.empty()) {
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
    }
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (ca) {
      add_ext(c.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(c.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add_ext(c.get(), issuer, NID_basic_constraints, "CA:FALSE");
      add_ext(c.get(), issuer, NID_ext_key_usage, "serverAuth");
      std::string san;
      for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
      for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
      if (!san.empty()) add_ext(c.get(), issuer, NID_subject_alt_name, san);
    }
    add_ext(c.get(), issuer, NID_subject_key_identifier, "hash");
    if (!X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256())) {
      throw std::runtime_error("signing failed");
    }
    return c;
  }

  static std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }

  static std::string key_pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }

  const support::TempDir& dir_;
  Key ca_key_, inter_key_;
  Cert ca_, inter_;
  std::string ca_file_;
  long serial_ = 0;
};

// Runs the server side of a TLS handshake on fd with the issued certificate, then hands the
// connection to then (when given). For in-test peers on a TcpServer.
inline void serve_tls(int fd, const Issued& cert, const std::function<void(SSL*)>& then = {}) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (then) then(ssl);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace kestrane::peers
