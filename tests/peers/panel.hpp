// PanelPeer: a stand-in hosting panel speaking the three GETs of its REST interface (version 2)
// over HTTPS on a loopback address, with a certificate from the test CA. It answers
// /api/v2/clients, /api/v2/domains and /api/v2/clients/<id>/domains from fixtures, refuses a
// wrong X-API-Key with 401 {"message":"bad key"}, and has knobs for the faults a client must
// survive: another status with a chosen body, a delay (a stall until stopped), an oversized
// answer, a redirect, and a literal null. It records every request's target and key.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "peers/tcp_server.hpp"
#include "peers/test_ca.hpp"

namespace kestrane::peers {

struct PanelRequest {
  std::string target;
  std::string key;  // the X-API-Key header as received
};

class PanelPeer {
 public:
  // Knobs, read at each request.
  struct Knobs {
    int status = 0;    // when not 0, every answer has this status and `body`
    std::string body;  // the body of a forced status
    std::chrono::milliseconds delay{0};
    bool stall = false;         // never answers (until the peer stops)
    std::int64_t oversize = 0;  // when above 0, /clients answers this many bytes of a JSON array
    std::string redirect;       // when set, every answer is 302 to this location
    bool null = false;          // /domains answers null
  };

  // `cert` is the server's certificate (issued by the test CA for the address), `key` the API
  // key it takes.
  PanelPeer(Issued cert, std::string key, std::string addr = "127.0.0.2")
      : key_(std::move(key)),
        cert_(std::move(cert)),
        server_(std::move(addr), [this](int fd, std::stop_token stop) { serve(fd, stop); }) {}

  int port() const { return server_.port(); }
  const std::string& addr() const { return server_.addr(); }
  std::string url() const { return "https://" + server_.addr() + ":" + std::to_string(port()); }

  // The fixtures: the clients list, the domains list, and each client's own domains.
  void set_clients(nlohmann::json v) {
    std::lock_guard l(mu_);
    clients_ = std::move(v);
  }
  void set_domains(nlohmann::json v) {
    std::lock_guard l(mu_);
    domains_ = std::move(v);
  }
  void set_client_domains(std::int64_t id, nlohmann::json v) {
    std::lock_guard l(mu_);
    owned_[id] = std::move(v);
  }
  void set_knobs(Knobs k) {
    std::lock_guard l(mu_);
    knobs_ = std::move(k);
  }
  std::vector<PanelRequest> requests() const {
    std::lock_guard l(mu_);
    return got_;
  }

  // The small panel of the hand-run scenario: clients admin and acme, acme.test and
  // shop.acme.test (with base acme.test) owned by acme.
  void load_example() {
    set_clients(nlohmann::json::parse(R"([
      {"id":1,"login":"admin","type":"admin","name":"Administrator","status":0},
      {"id":2,"login":"acme","type":"customer","name":"Acme Ltd","email":"ops@acme.test","status":0}])"));
    set_client_domains(2,
                       nlohmann::json::parse(
                           R"([{"id":10,"name":"acme.test"},{"id":11,"name":"shop.acme.test"}])"));
    set_domains(nlohmann::json::parse(R"([
      {"id":10,"name":"acme.test","ascii_name":"acme.test","hosting_type":"virtual","base_domain_id":0,
       "aliases":[{"id":5,"name":"acme-alias.test","ascii_name":"acme-alias.test","web":false}]},
      {"id":11,"name":"shop.acme.test","ascii_name":"shop.acme.test","hosting_type":"virtual","base_domain_id":10}])"));
  }
  // The example panel after shop.acme.test was removed from it.
  void drop_example_shop() {
    set_client_domains(2, nlohmann::json::parse(R"([{"id":10,"name":"acme.test"}])"));
    set_domains(nlohmann::json::parse(
        R"([{"id":10,"name":"acme.test","ascii_name":"acme.test","hosting_type":"virtual"}])"));
  }

 private:
  void serve(int fd, std::stop_token stop) {
    TcpServer::hold_sigpipe();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert_.key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) talk(ssl, stop);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  void talk(SSL* ssl, std::stop_token stop) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > (1 << 20)) return;
    }
    PanelRequest req;
    std::string head = data.substr(0, data.find("\r\n\r\n"));
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      size_t e = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, e == std::string::npos ? std::string::npos : e - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos &&
          strcasecmp(line.substr(0, colon).c_str(), "X-API-Key") == 0) {
        req.key = line.substr(colon + 1);
        while (!req.key.empty() && req.key.front() == ' ') req.key.erase(0, 1);
      }
      pos = e;
    }
    Knobs k;
    nlohmann::json answer;
    bool found = true;
    {
      std::lock_guard l(mu_);
      got_.push_back(req);
      k = knobs_;
      if (req.target == "/api/v2/clients") {
        answer = clients_;
      } else if (req.target == "/api/v2/domains") {
        answer = k.null ? nlohmann::json() : domains_;
      } else if (req.target.starts_with("/api/v2/clients/") && req.target.ends_with("/domains")) {
        std::string id = req.target.substr(16, req.target.size() - 16 - 8);
        auto it = owned_.find(std::atoll(id.c_str()));
        answer = it == owned_.end() ? nlohmann::json::array() : it->second;
      } else {
        found = false;
      }
    }
    if (k.stall) {
      TcpServer::wait_until_stopped(stop);
      return;
    }
    auto until = std::chrono::steady_clock::now() + k.delay;
    while (std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = 200;
    std::string body;
    std::vector<std::string> extra;
    if (!k.redirect.empty()) {
      status = 302;
      extra.push_back("Location: " + k.redirect);
    } else if (req.key != key_) {
      status = 401;
      body = R"({"code":0,"message":"bad key"})";
    } else if (k.status != 0) {
      status = k.status;
      body = k.body;
    } else if (!found) {
      status = 404;
      body = R"({"code":0,"message":"no such route"})";
    } else if (k.oversize > 0 && req.target == "/api/v2/clients") {
      body = "[" + std::string(static_cast<size_t>(k.oversize), ' ');
    } else {
      body = answer.dump();
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\n";
    for (const auto& h : extra) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    for (size_t sent = 0; sent < out.size() && !stop.stop_requested();) {
      int n = SSL_write(ssl, out.data() + sent,
                        static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 16)));
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  std::string key_;
  Issued cert_;
  mutable std::mutex mu_;
  nlohmann::json clients_ = nlohmann::json::array();  // guarded by mu_
  nlohmann::json domains_ = nlohmann::json::array();  // guarded by mu_
  std::map<std::int64_t, nlohmann::json> owned_;      // guarded by mu_
  Knobs knobs_;                                       // guarded by mu_
  std::vector<PanelRequest> got_;                     // guarded by mu_
  TcpServer server_;                                  // last: its thread stops before the fields go
};

}  // namespace kestrane::peers
