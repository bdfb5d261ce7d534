// SmtpPeer: an in-test SMTP server on a loopback address that speaks enough of the protocol
// for a sender's side to be tested: EHLO/HELO, STARTTLS (offered or not), implicit TLS from
// the first byte (as on port 465), AUTH PLAIN, MAIL, RCPT, DATA with dot transparency undone,
// RSET and QUIT. It records every conversation; a "stall" peer greets and then never answers.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "peers/tcp_server.hpp"

namespace kestrane::peers {

struct SmtpSession {
  std::string helo;               // the name given with EHLO or HELO
  bool tls = false;               // TLS was on when the mail was handed over
  bool starttls = false;          // the client sent STARTTLS
  std::vector<std::string> auth;  // AUTH commands as received, with their TLS state
  bool auth_in_clear = false;     // credentials arrived without TLS
  std::string mail_from;          // the MAIL FROM argument
  std::vector<std::string> rcpt;  // the RCPT TO arguments
  std::string data;               // the message, dot transparency undone, CRLF kept
  std::vector<std::string> commands;
  // When the message was accepted (the end of DATA); unset when none was.
  std::chrono::steady_clock::time_point accepted{};
};

struct SmtpOptions {
  bool offer_starttls = true;
  bool implicit_tls = false;  // TLS from the first byte
  bool stall = false;         // greet, then never answer
  // When set, the whole reply (CRLF-ended lines) to STARTTLS, which then stays unencrypted.
  std::string starttls_refusal;
  // When set, the whole reply to every RCPT (only to those holding rcpt_refused_for, when
  // that is set).
  std::string rcpt_refusal;
  std::string rcpt_refused_for;
  // When set, the whole reply to AUTH once the credentials arrived.
  std::string auth_refusal;
  std::string cert, key;  // PEM files; needed for any TLS
};

class SmtpPeer {
 public:
  explicit SmtpPeer(SmtpOptions o, std::string addr = "127.0.0.2")
      : o_(std::move(o)),
        server_(std::move(addr), [this](int fd, std::stop_token stop) { serve(fd, stop); }) {}
  ~SmtpPeer() = default;

  int port() const { return server_.port(); }
  // The conversations that handed a message over, in order (a sender that first asks for
  // STARTTLS and goes on without it leaves an earlier conversation with no message).
  std::vector<SmtpSession> delivered() const {
    std::vector<SmtpSession> out;
    for (const auto& s : sessions()) {
      if (s.accepted != std::chrono::steady_clock::time_point{}) out.push_back(s);
    }
    return out;
  }
  // Conversations greeted so far, finished or not.
  int greeted() const { return greeted_.load(); }
  std::vector<SmtpSession> sessions() const {
    std::lock_guard l(mu_);
    return sessions_;
  }

 private:
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    std::string buf;
    std::stop_token stop;

    bool write(const std::string& s) {
      if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
      return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) >= 0;
    }
    // One line without its CRLF; false on end, error or ten quiet seconds.
    bool line(std::string* out) {
      auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (buf.find("\r\n") == std::string::npos) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() > quiet_until) return false;
        if (!ssl || SSL_pending(ssl) == 0) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) continue;
        }
        char tmp[4096];
        int n =
            ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t e = buf.find("\r\n");
      *out = buf.substr(0, e);
      buf.erase(0, e + 2);
      return true;
    }
  };

  bool start_tls(Conn& c, SSL_CTX* ctx) {
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    return SSL_accept(c.ssl) == 1;
  }

  void serve(int fd, std::stop_token stop) {
    TcpServer::hold_sigpipe();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!o_.cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx, o_.cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, o_.key.c_str(), SSL_FILETYPE_PEM);
    }
    Conn c{fd, nullptr, "", stop};
    SmtpSession s;
    talk(c, ctx, s);
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    SSL_CTX_free(ctx);
    std::lock_guard l(mu_);
    sessions_.push_back(std::move(s));
  }

  void talk(Conn& c, SSL_CTX* ctx, SmtpSession& s) {
    if (o_.implicit_tls && !start_tls(c, ctx)) return;
    c.write("220 peer ESMTP ready\r\n");
    greeted_.fetch_add(1);
    if (o_.stall) {
      TcpServer::wait_until_stopped(c.stop);
      return;
    }
    std::string line;
    while (c.line(&line)) {
      s.commands.push_back(line);
      std::string verb = line.substr(0, line.find(' '));
      for (auto& ch : verb) ch = static_cast<char>(toupper(ch));
      std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
      if (verb == "EHLO") {
        s.helo = arg;
        std::string reply = "250-peer greets " + arg + "\r\n250-AUTH PLAIN\r\n";
        if (o_.offer_starttls && !c.ssl) reply += "250-STARTTLS\r\n";
        c.write(reply + "250 8BITMIME\r\n");
      } else if (verb == "HELO") {
        s.helo = arg;
        c.write("250 peer\r\n");
      } else if (verb == "STARTTLS" && o_.offer_starttls && !c.ssl &&
                 !o_.starttls_refusal.empty()) {
        s.starttls = true;
        c.write(o_.starttls_refusal);
      } else if (verb == "STARTTLS" && o_.offer_starttls && !c.ssl) {
        s.starttls = true;
        c.write("220 go ahead\r\n");
        if (!start_tls(c, ctx)) return;
      } else if (verb == "AUTH") {
        s.auth.push_back(line);
        if (!c.ssl) s.auth_in_clear = true;
        if (arg == "PLAIN") {
          c.write("334 \r\n");
          std::string creds;
          if (!c.line(&creds)) return;
          s.auth.push_back(creds);
        }
        c.write(o_.auth_refusal.empty() ? std::string("235 accepted\r\n") : o_.auth_refusal);
      } else if (verb == "MAIL") {
        s.mail_from = arg;
        s.tls = c.ssl != nullptr;
        c.write("250 ok\r\n");
      } else if (verb == "RCPT") {
        s.rcpt.push_back(arg);
        const bool refused =
            !o_.rcpt_refusal.empty() &&
            (o_.rcpt_refused_for.empty() || arg.find(o_.rcpt_refused_for) != std::string::npos);
        c.write(refused ? o_.rcpt_refusal : std::string("250 ok\r\n"));
      } else if (verb == "DATA") {
        c.write("354 go on\r\n");
        std::string d;
        while (c.line(&d) && d != ".") {
          if (d.starts_with(".")) d.erase(0, 1);
          s.data += d + "\r\n";
        }
        s.accepted = std::chrono::steady_clock::now();
        c.write("250 queued\r\n");
      } else if (verb == "QUIT") {
        c.write("221 bye\r\n");
        return;
      } else if (verb == "RSET" || verb == "NOOP") {
        c.write("250 ok\r\n");
      } else {
        c.write("502 not here\r\n");
      }
    }
  }

  SmtpOptions o_;
  mutable std::mutex mu_;
  std::vector<SmtpSession> sessions_;  // guarded by mu_
  std::atomic<int> greeted_{0};
  TcpServer server_;  // last: its thread stops before the fields go
};

}  // namespace kestrane::peers
