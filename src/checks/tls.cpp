/*
 * Judges the certificate a server presents, after a plain-text STARTTLS dialogue where one is
 * asked for. TLS resolves the host and hands each address to tlsOne, which connects, shakes hands
 * and lets certInfo gather the facts of the chain. Trust in the chain is tested next, then
 * certRungs sets the day limits and certVerdict turns facts and limits into a status. A Problem
 * found on the way outranks the days left. The JSON forms and the summary sentence are built from
 * the same facts.
 */
#include "checks/tls.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/key.hpp"
#include "checks/ssrf.hpp"
#include "platform/net/idna.hpp"
#include "platform/net/tls_probe.hpp"

namespace kestrane::checks {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
namespace net = platform::net;

namespace {

// Lets a unique_ptr own an OpenSSL certificate, so that early returns free it too.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the local copy. Bytes it cannot parse give a
  // null pointer, which callers must test for.
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The last value of an attribute in a name, as the usual readers keep it.
std::string name_entry(const X509_NAME* name, int nid, bool first) {
  std::string out;
  int idx = -1;
  // Each search resumes after the index found last, and -1 starts at the beginning. For a name
  // with the values A and then B, the result is A when first is set and B otherwise, since later
  // values overwrite earlier ones.
  while ((idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0)
      out = valid_utf8(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
    // Freeing null is allowed, so a failed conversion needs no branch of its own; out then keeps
    // the value it had.
    OPENSSL_free(utf8);
    if (first) break;
  }
  return out;
}

base::Time asn1_time(const ASN1_TIME* t) {
  // A missing or unreadable date becomes the zero time, which IssuedFor, Type and certSaysNow test
  // for as "unknown".
  if (!t) return {};
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // A certificate without a real end says 9999-12-31; it is held at the clock's end.
  return base::civil_time(tm, base::Beyond::hold).value_or(base::Time{});
}

std::string date_of(base::Time t) { return base::rfc3339(t).substr(0, 10); }

std::string serial_of(X509* x) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  if (!serial) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "<nil>";
  char* hex = BN_bn2hex(bn);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  // BN_bn2hex writes upper-case digits that may start with a zero: "0A3F" leaves here as "a3f".
  // The sign is taken off first, because it would hide the leading zeros from the search, and is
  // put back at the end. A serial of zero stays "0".
  bool negative = out.starts_with("-");
  if (negative) out.erase(0, 1);
  out = base::to_lower(out);
  size_t nz = out.find_first_not_of('0');
  out = nz == std::string::npos ? "0" : out.substr(nz);
  return negative ? "-" + out : out;
}

void key_of(X509* x, CertInfo& info) {
  // The key is borrowed from the certificate and must not be freed here. Without a readable key,
  // type and bits keep their defaults.
  EVP_PKEY* key = X509_get0_pubkey(x);
  if (!key) return;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      info.KeyType = "RSA";
      info.KeyBits = EVP_PKEY_get_bits(key);
      return;
    case EVP_PKEY_EC:
      info.KeyType = "ECDSA";
      info.KeyBits = EVP_PKEY_get_bits(key);
      return;
    case EVP_PKEY_ED25519:
      info.KeyType = "Ed25519";
      info.KeyBits = 256;
      return;
    default: {
      const char* n = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
      info.KeyType = n ? n : "unknown";
      // Zero marks the size as unknown, and CertType::Key then gives the type alone.
      info.KeyBits = 0;
    }
  }
}

std::vector<std::string> dns_names(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    // Other kinds of names are passed over, so a certificate issued for IP addresses alone yields
    // an empty list. That does not affect covers, which asks OpenSSL and not this list.
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    // The name is the certificate's bytes as written, which need not be text at all.
    out.push_back(
        valid_utf8(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    static_cast<size_t>(ASN1_STRING_length(s)))));
  }
  // X509_get_ext_d2i returns a decoded copy that the caller owns, unlike the borrowed key and
  // names elsewhere.
  GENERAL_NAMES_free(names);
  return out;
}

// Tells whether the certificate was issued for the host. Addresses and names need different
// OpenSSL calls, because an address is matched against the certificate's address entries and not
// its DNS names.
bool covers(X509* x, std::string_view host) {
  std::string h(host);
  // An IPv6 address may come in brackets: "[::1]" must become "::1" before it can be parsed.
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  if (IP::parse(h)) return X509_check_ip_asc(x, h.c_str(), 0) == 1;
  // A fully qualified "example.com." is matched as "example.com", the form certificates use.
  if (h.ends_with(".")) h.pop_back();
  // The flag stops OpenSSL from falling back to the subject's common name when the certificate has
  // no DNS names.
  return X509_check_host(x, h.data(), h.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

ojson list_or_null(const std::vector<std::string>& v) {
  return v.empty() ? ojson(nullptr) : ojson(v);
}

}  // namespace

std::string TLSParams::Key() const {
  return "tls:" + KeyWriter()
                      .str("host", Host, false)
                      .num("port", Port)
                      .num("family", Family)
                      .num("notice_days", NoticeDays)
                      .num("alert_days", AlertDays)
                      .num("warn_days", WarnDays)
                      .str("starttls", StartTLS)
                      .done();
}

int CertInfo::IssuedFor() const {
  // Unknown or reversed dates give 0, which certRungs takes as a sign to leave the rungs unshrunk.
  if (base::is_zero(NotBefore) || base::is_zero(NotAfter) || NotAfter <= NotBefore) return 0;
  double hours = std::chrono::duration<double, std::ratio<3600>>(NotAfter - NotBefore).count();
  // Adding a half before the cut rounds to the nearest day: a 90-day certificate that ends one
  // second early still counts as 90, not 89.
  return static_cast<int>(hours / 24 + 0.5);
}

CertLife CertInfo::Life() const { return CertLife{DaysLeft, NotAfter, Problem, IssuedFor()}; }

CertType CertInfo::Type() const {
  // ValidFor starts at 0 and stays so when the start is unknown or the dates are reversed.
  CertType t{Subject, Issuer, KeyType, KeyBits, 0, Names};
  if (!base::is_zero(NotBefore) && NotAfter > NotBefore) {
    double days = std::chrono::duration<double, std::ratio<86400>>(NotAfter - NotBefore).count();
    t.ValidFor = static_cast<int>(std::round(days));
  }
  return t;
}

std::string CertType::Key() const {
  return KeyBits < 1 ? KeyType : KeyType + " " + std::to_string(KeyBits);
}

ojson to_json(const CertInfo& c) {
  // An ordered_json keeps the order of insertion, so moving these assignments changes the written
  // text.
  ojson j;
  j["subject"] = c.Subject;
  j["issuer"] = c.Issuer;
  j["not_before"] = base::rfc3339(c.NotBefore, true);
  j["not_after"] = base::rfc3339(c.NotAfter, true);
  j["days_left"] = c.DaysLeft;
  j["names"] = list_or_null(c.Names);
  j["key_type"] = c.KeyType;
  j["key_bits"] = c.KeyBits;
  j["serial"] = c.Serial;
  j["chain"] = list_or_null(c.Chain);
  j["ocsp_staple"] = c.OCSPStaple;
  if (!c.Problem.empty()) j["problem"] = c.Problem;
  return j;
}

ojson to_json(const CertLife& c) {
  ojson j;
  j["days_left"] = c.DaysLeft;
  j["not_after"] = base::rfc3339(c.NotAfter, true);
  if (!c.Problem.empty()) j["problem"] = c.Problem;
  // Zero means unknown and is left out, whereas valid_for_days in the next form is written even
  // when it is 0.
  if (c.IssuedFor != 0) j["issued_for_days"] = c.IssuedFor;
  return j;
}

ojson to_json(const CertType& c) {
  ojson j;
  j["subject"] = c.Subject;
  j["issuer"] = c.Issuer;
  j["key_type"] = c.KeyType;
  j["key_bits"] = c.KeyBits;
  j["valid_for_days"] = c.ValidFor;
  j["names"] = list_or_null(c.Names);
  return j;
}

// Gathers the facts from the leaf, then sets at most one Problem. The staple and trust in the
// chain are left to the caller. An empty chain returns blank facts without a Problem, so callers
// must test for it themselves.
CertInfo certInfo(const std::vector<std::string>& der_chain, std::string_view host,
                  base::Time now) {
  CertInfo info;
  if (der_chain.empty()) return info;
  X509Ptr leaf = parse_der(der_chain[0]);
  if (!leaf) {
    info.Problem = "certificate cannot be read";
    return info;
  }
  info.Subject = name_entry(X509_get_subject_name(leaf.get()), NID_commonName, false);
  const X509_NAME* issuer = X509_get_issuer_name(leaf.get());
  info.Issuer = name_entry(issuer, NID_organizationName, true);
  if (info.Issuer.empty()) info.Issuer = name_entry(issuer, NID_commonName, false);
  info.NotBefore = asn1_time(X509_get0_notBefore(leaf.get()));
  info.NotAfter = asn1_time(X509_get0_notAfter(leaf.get()));
  info.Names = dns_names(leaf.get());
  key_of(leaf.get(), info);
  info.Serial = serial_of(leaf.get());
  for (size_t i = 1; i < der_chain.size(); ++i) {
    X509Ptr x = parse_der(der_chain[i]);
    // An unreadable certificate keeps its place as an empty name, so the positions still follow
    // the order sent.
    info.Chain.push_back(x ? name_entry(X509_get_subject_name(x.get()), NID_commonName, false)
                           : "");
  }
  // Hours are cut before the division: 47 hours left give 1 day and 23 hours give 0. A certificate
  // that ended 5 hours ago also gives 0, which is why expiry is decided below by comparing the
  // times and not by this number.
  info.DaysLeft = static_cast<int>(
      std::chrono::duration_cast<std::chrono::hours>(info.NotAfter - now).count() / 24);
  // The first match wins, so an expired certificate with the wrong name reports only its expiry.
  if (now > info.NotAfter) {
    info.Problem = "expired " + date_of(info.NotAfter);
  } else if (now < info.NotBefore) {
    info.Problem = "not valid before " + date_of(info.NotBefore);
  } else if (!host.empty() && !covers(leaf.get(), host)) {
    info.Problem = "name mismatch: " + base::join(info.Names, ", ");
  }
  return info;
}

// Settles each limit in three steps: the caller's value, else the configured one, else the
// built-in default; then a cap for short lifetimes; then the order alert ≤ warn ≤ notice, on which
// certVerdict relies.
Rungs certRungs(const Options& o, int notice, int warn, int alert, int issued_for) {
  Rungs r{notice > 0 ? notice : o.CertNoticeDays, warn > 0 ? warn : o.CertWarnDays,
          alert > 0 ? alert : o.CertAlertDays};
  if (r.notice < 1) r.notice = 29;
  if (r.warn < 1) r.warn = 14;
  if (r.alert < 1) r.alert = 7;
  // A 90-day certificate has caps of 30, 15 and 7, so the defaults 29, 14 and 7 stand. One of 6
  // days gets 2, 1 and 1, as 6 / 12 gives 0 and is raised to 1.
  if (issued_for > 0) {
    r.notice = std::min(r.notice, std::max(1, issued_for / 3));
    r.warn = std::min(r.warn, std::max(1, issued_for / 6));
    r.alert = std::min(r.alert, std::max(1, issued_for / 12));
  }
  // The warn rung is lowered first, because alert is then held against the result: 5, 14 and 7 for
  // notice, warn and alert become 5, 5 and 5. In the other order alert would stay at 7, above
  // warn.
  r.warn = std::min(r.warn, r.notice);
  r.alert = std::min(r.alert, r.warn);
  return r;
}

std::string certExpiryMsg(int days) {
  if (days == 1) return "certificate expires in 1 day";
  return "certificate expires in " + std::to_string(days) + " days";
}

// Knows no failing level: days below the alert rung still give just the warning. With the default
// rungs, 13 days give a warning, 14 to 28 a notice and 29 nothing.
CertSays certSays(const Options& o, int days_left, int issued_for) {
  Rungs r = certRungs(o, 0, 0, 0, issued_for);
  if (days_left < r.warn) return {certExpiryMsg(days_left), "", "cert-soon"};
  if (days_left >= r.notice) return {};
  return {"", certExpiryMsg(days_left) + ", the renewal has not run", "cert-soon"};
}

// Tests run from worst to mildest and need the rungs in the order certRungs leaves them. Each
// limit is exclusive: with 29, 14 and 7, a certificate with 6 days left is down, with 7 degraded,
// with 14 ok with a notice, and with 29 ok without one.
CertVerdict certVerdict(const CertInfo& info, int notice, int warn, int alert) {
  int d = info.DaysLeft;
  if (!info.Problem.empty()) return {"down", "tls", info.Problem, "", "cert-bad"};
  if (d < alert) return {"down", "tls", certExpiryMsg(d), "", "cert-soon"};
  if (d < warn) return {"degraded", "", certExpiryMsg(d), "", "cert-soon"};
  if (d < notice)
    return {"ok", "", "", certExpiryMsg(d) + ", the renewal has not run", "cert-soon"};
  return {"ok", "", "", "", ""};
}

std::string certSaysNow(const CertInfo& info) {
  // Without an end date there is nothing to say, and the sentence stays empty.
  if (base::is_zero(info.NotAfter)) return "";
  std::string s = "certificate valid until " + date_of(info.NotAfter);
  if (info.DaysLeft >= 1) s += ", " + std::to_string(info.DaysLeft) + " days left";
  if (!info.Issuer.empty()) s += ", from " + info.Issuer;
  return s;
}

// Leads the connection to the point where the server agrees to start TLS; the handshake itself is
// the caller's next step. Read and write failures are passed on as they are, while an answer that
// does not agree becomes a protocol failure quoting the server's words.
Outcome<void> startTLS(const base::Context& ctx, net::Socket& sock, std::string_view protocol,
                       std::string_view /*host*/) {
  // A peer that ends the stream instead of answering has not refused anything: say so.
  auto reply = [&]() -> Outcome<std::string> {
    auto got = sock.read_some(ctx, 4096);
    if (got && got->empty())
      return std::unexpected(Failure{FaultKind::closed, "read: connection closed"});
    return got;
  };
  auto send = [&](std::string_view line) {
    return sock.write_all(ctx, std::string(line) + "\r\n");
  };
  auto refused = [](const std::string& r) {
    return std::unexpected(Failure{FaultKind::protocol, "refused: " + valid_utf8(base::trim(r))});
  };
  // Tested before the first read, so an unknown protocol fails at once instead of waiting for a
  // greeting.
  if (protocol != "imap" && protocol != "pop3" && protocol != "smtp") {
    return std::unexpected(
        Failure{FaultKind::protocol, "unknown protocol " + base::quote(protocol)});
  }
  // In all three protocols the server speaks first. Its greeting is read here so that it is not
  // taken for the answer to the first command; the text is not examined.
  if (auto g = reply(); !g) return std::unexpected(g.error());
  if (protocol == "imap") {
    if (auto w = send("a STARTTLS"); !w) return std::unexpected(w.error());
    auto r = reply();
    if (!r) return std::unexpected(r.error());
    // IMAP repeats the command's tag, here "a", in its final answer. Untagged lines may come
    // before it, so the text is searched and not just its start.
    if (r->find("a OK") == std::string::npos) return refused(*r);
    return {};
  }
  if (protocol == "pop3") {
    if (auto w = send("STLS"); !w) return std::unexpected(w.error());
    auto r = reply();
    if (!r) return std::unexpected(r.error());
    if (!r->starts_with("+OK")) return refused(*r);
    return {};
  }
  // SMTP needs an EHLO before STARTTLS. Its answer is read to clear the way for the next one, and
  // only the reply to STARTTLS decides.
  if (auto w = send("EHLO kestrane"); !w) return std::unexpected(w.error());
  if (auto r = reply(); !r) return std::unexpected(r.error());
  if (auto w = send("STARTTLS"); !w) return std::unexpected(w.error());
  auto r = reply();
  if (!r) return std::unexpected(r.error());
  if (!r->starts_with("220")) return refused(*r);
  return {};
}

namespace {

Result tlsOne(const base::Context& ctx, const Options& o, const TLSParams& p, const Address& a,
              base::Time now) {
  Result r = start_result(a, now);
  auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::steady_clock::now() - start; };
  // Fills in a failure and stops the total time. Problem codes are left to the caller, which may
  // also refine the class afterwards.
  auto down = [&](std::string cls, std::string msg) {
    r.Status = "down";
    r.ErrorClass = std::move(cls);
    r.Error = std::move(msg);
    r.Total = since();
  };
  auto port = static_cast<uint16_t>(p.port());
  net::NetResult<net::Socket> conn =
      o.Dialer ? o.Dialer(ctx, "tcp", a.Addr.host_text() + ":" + std::to_string(port))
               : net::dial(ctx, a.Addr, port);
  if (!conn) {
    down("connect", conn.error().text);
    r.Problems = tagged({problemForNetErr(conn.error())});
    return r;
  }
  r.Connect = since();
  // An international name is sent and matched in its ASCII form (resolution has vetted it).
  auto ascii = net::ascii_host(p.Host);
  const std::string name = ascii ? *ascii : p.Host;
  if (!p.StartTLS.empty()) {
    if (auto st = startTLS(ctx, *conn, p.StartTLS, name); !st) {
      // Apart from a time-out, a dialogue failure counts as "protocol", even when the server just
      // closed the stream.
      down(timedOut(st.error()) ? "timeout" : "protocol",
           "starttls: " + valid_utf8(st.error().text));
      return r;
    }
  }
  auto hs = net::tls_handshake(ctx, *conn, name);
  if (!hs) {
    const Failure& f = hs.error();
    down("tls", valid_utf8(f.text));
    // The class starts as "tls" and is narrowed here. A certificate fault keeps it and adds a
    // code; a time-out or a closed stream is a matter of the connection and gets its own class.
    if (certFault(f)) {
      r.Problems = {"cert-bad"};
    } else if (timedOut(f)) {
      r.ErrorClass = "timeout";
    } else if (f.kind == FaultKind::closed) {
      r.ErrorClass = "connect";
    }
    return r;
  }
  r.TLS = hs->took;
  r.Total = since();
  // TLS numbers its versions from 769 for 1.0, so 771 becomes "1.2" and 772 "1.3". Other numbers
  // are shown as they are.
  r.TLSVersion = hs->version >= 769 && hs->version <= 772 ? "1." + std::to_string(hs->version - 769)
                                                          : std::to_string(hs->version);
  r.Cipher = hs->cipher;
  // Must come before certInfo, whose blank facts for an empty chain would read as a certificate
  // with 0 days left.
  if (hs->chain.empty()) {
    r.Status = "down";
    r.ErrorClass = "tls";
    r.Error = "no certificate";
    return r;
  }
  CertInfo info = certInfo(hs->chain, name, now);
  info.OCSPStaple = hs->ocsp_staple;
  // Trust is tested only when dates and name have passed, so that the more specific reason is not
  // overwritten.
  if (info.Problem.empty()) {
    if (auto bad = net::verify_chain(hs->chain, name, now)) info.Problem = "untrusted: " + *bad;
  }
  Rungs rungs = certRungs(o, p.NoticeDays, p.WarnDays, p.AlertDays, info.IssuedFor());
  CertVerdict v = certVerdict(info, rungs.notice, rungs.warn, rungs.alert);
  r.Status = v.status;
  r.ErrorClass = v.cls;
  r.Error = v.message;
  if (!v.code.empty()) r.Problems.push_back(v.code);
  ExtraWriter extra;
  // With the replace handler, invalid UTF-8 is written as a replacement character; the default
  // handler would throw.
  auto dump = [](const ojson& j) {
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  };
  extra.set("cert", dump(to_json(info)));
  extra.set("says", dump(ojson(certSaysNow(info))));
  if (!v.notice.empty()) extra.set("notices", dump(ojson::array({v.notice})));
  r.Extra = extra.text();
  return r;
}

}  // namespace

std::vector<Result> TLS(const base::Context& parent, Options o, TLSParams p, base::Time now) {
  base::Context ctx = parent.with_timeout(timeout(o));
  auto addrs = resolve(ctx, o, p.Host, p.Family);
  if (!addrs) {
    Result r;
    r.TS = now;
    r.Status = "down";
    Classified c = classify(addrs.error());
    // A refused address gets a class of its own, so that it is not mistaken for a failed lookup.
    r.ErrorClass = addrs.error().kind == FaultKind::refused ? "ssrf" : c.cls;
    r.Error = valid_utf8(c.message);
    r.Problems = tagged({problemForNetErr(addrs.error())});
    return {r};
  }
  std::vector<Result> out;
  // The addresses share one time limit, so a slow first one leaves less time for those after it.
  for (const Address& a : *addrs) out.push_back(tlsOne(ctx, o, p, a, now));
  return out;
}

}  // namespace kestrane::checks
