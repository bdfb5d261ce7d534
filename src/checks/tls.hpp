// The TLS check and the certificate facts it shares with the HTTP check.
//
// TLS connects to a host's port on each address family (optionally after a STARTTLS dialogue
// of IMAP, POP3 or SMTP), completes a handshake that accepts any certificate, then judges the
// certificate itself: dates, names, the chain against the system's roots, and how soon it
// expires against day rungs that shrink for short-lived certificates. Plain functions without
// state; safe to run on any number of threads.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "checks/checks.hpp"
#include "platform/net/socket.hpp"

namespace kestrane::checks {

struct TLSParams {
  std::string Host;      // "host": name to connect to, to send (SNI) and to find in the certificate
  int Port = 0;          // "port": 0 means 443
  int Family = 0;        // "family"
  int NoticeDays = 0;    // "notice_days": 0 = the configured rung
  int AlertDays = 0;     // "alert_days"
  int WarnDays = 0;      // "warn_days"
  std::string StartTLS;  // "starttls": "imap", "pop3", "smtp" or empty

  int port() const { return Port > 0 ? Port : 443; }
  // "tls:" and the canonical JSON.
  std::string Key() const;
};

// The facts of how long a certificate lives (the HTTP check's "cert" reading).
struct CertLife {
  int DaysLeft = 0;
  base::Time NotAfter{};
  std::string Problem;
  int IssuedFor = 0;
};

// A certificate's kind without its dates, compared between runs.
struct CertType {
  std::string Subject, Issuer, KeyType;
  int KeyBits = 0;
  int ValidFor = 0;  // whole days of validity, halves away from zero
  std::vector<std::string> Names;
  // "RSA 2048", or the key type alone when the bits are unknown.
  std::string Key() const;
};

// The facts of a certificate chain as a server sent it (leaf first).
struct CertInfo {
  std::string Subject;  // the leaf's subject common name
  std::string Issuer;   // issuer's first organisation, else its common name
  base::Time NotBefore{};
  base::Time NotAfter{};
  int DaysLeft = 0;                // whole days from now to NotAfter, cut toward zero
  std::vector<std::string> Names;  // DNS names of the leaf, in certificate order
  std::string KeyType;             // "RSA", "ECDSA", "Ed25519" or the platform's name
  int KeyBits = 0;
  std::string Serial;              // lower-case hex without leading zeros
  std::vector<std::string> Chain;  // common names of the other certificates, in order sent
  bool OCSPStaple = false;
  std::string Problem;  // "expired …", "not valid before …", "name mismatch: …", "untrusted: …"

  int IssuedFor() const;
  CertLife Life() const;
  CertType Type() const;
};

nlohmann::ordered_json to_json(const CertInfo& c);
nlohmann::ordered_json to_json(const CertLife& c);
nlohmann::ordered_json to_json(const CertType& c);

// The facts of a chain of DER certificates; an empty host skips the name test.
CertInfo certInfo(const std::vector<std::string>& der_chain, std::string_view host, base::Time now);

struct Rungs {
  int notice = 0, warn = 0, alert = 0;
};
Rungs certRungs(const Options& o, int notice, int warn, int alert, int issued_for);

// "certificate expires in N days" ("1 day" for one).
std::string certExpiryMsg(int days);

// The HTTP check's certificate test: (warning, notice, problem code).
struct CertSays {
  std::string warning, notice, code;
};
CertSays certSays(const Options& o, int days_left, int issued_for);

struct CertVerdict {
  std::string status, cls, message, notice, code;
};
CertVerdict certVerdict(const CertInfo& info, int notice, int warn, int alert);

// One summary sentence: "certificate valid until 2026-03-01, 40 days left, from Issuer".
std::string certSaysNow(const CertInfo& info);

// The STARTTLS dialogue of "imap", "pop3" or "smtp" on a connected socket.
Outcome<void> startTLS(const base::Context& ctx, platform::net::Socket& sock,
                       std::string_view protocol, std::string_view host);

// One result per address family tried, or one when the host cannot be resolved.
std::vector<Result> TLS(const base::Context& ctx, Options o, TLSParams p, base::Time now);

}  // namespace kestrane::checks
