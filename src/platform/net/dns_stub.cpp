/*
 * Turns a host name into addresses by putting two questions, A and then AAAA, to one ldns
 * resolver. lookup_host builds that resolver from the given server or the system's file, sets its
 * time limit afresh before each question and hands it to ask, which reads one reply into the list
 * for its type. The resolver is the only state the two questions share. Failures travel back as
 * Fault values whose flags, not their texts, steer what lookup_host does next.
 */
#include "platform/net/dns_stub.hpp"

#include <ldns/ldns.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.hpp"
#include "platform/net/ldns_free.hpp"

namespace kestrane::platform::net {

namespace {

// Leaves not_found and timed_out false, so each caller sets the flag that fits its case.
Fault name_fault(std::string_view host, std::string_view server, std::string detail) {
  Fault f;
  f.kind = FaultKind::name;
  f.text = "lookup " + std::string(host);
  if (!server.empty()) f.text += " on " + std::string(server);
  f.text += ": " + detail;
  return f;
}

// One query of one type; adds the answer's addresses of that type to out.
NetResult<void> ask(ldns_resolver* r, ldns_rdf* name, ldns_rr_type type, std::vector<IP>& out,
                    std::string_view host, std::string_view server) {
  ldns_pkt* raw = nullptr;
  auto began = std::chrono::steady_clock::now();
  ldns_status st = ldns_resolver_query_status(&raw, r, name, type, LDNS_RR_CLASS_IN, LDNS_RD);
  std::unique_ptr<ldns_pkt, PktFree> pkt(raw);
  if (st != LDNS_STATUS_OK || !pkt) {
    timeval tv = ldns_resolver_timeout(r);
    auto limit = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    Fault f;
    // ldns's status is not used to tell a time-out; the elapsed time is. With a limit of 2 s, a
    // failure after 1.8 s or more counts as a time-out, an earlier one as a misbehaving server.
    if (std::chrono::steady_clock::now() - began >= limit * 9 / 10) {
      f = name_fault(host, server, "i/o timeout");
      f.timed_out = true;
    } else {
      f = name_fault(host, server,
                     std::string("server misbehaving: ") + ldns_get_errorstr_by_id(st));
    }
    return std::unexpected(f);
  }
  ldns_pkt_rcode rc = ldns_pkt_get_rcode(pkt.get());
  // This reply denies the name itself, not just one record type, so lookup_host stops on it
  // without asking further.
  if (rc == LDNS_RCODE_NXDOMAIN) {
    Fault f = name_fault(host, server, "no such host");
    f.not_found = true;
    return std::unexpected(f);
  }
  if (rc != LDNS_RCODE_NOERROR)
    return std::unexpected(name_fault(host, server, "server misbehaving"));
  ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
  for (size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(answer, i);
    // CNAME records leading to the addresses can stand in the same section and are passed over. If
    // nothing matches, out stays as it was and the call still succeeds.
    if (ldns_rr_get_type(rr) != type || ldns_rr_rd_count(rr) < 1) continue;
    ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    IP ip;
    // The size test comes first because the copy below takes a fixed number of bytes.
    if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rd) == 4) {
      ip.family = 4;
      std::memcpy(ip.bytes.data(), ldns_rdf_data(rd), 4);
    } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rd) == 16) {
      ip.family = 6;
      std::memcpy(ip.bytes.data(), ldns_rdf_data(rd), 16);
    } else {
      continue;
    }
    out.push_back(ip.unmap());
  }
  return {};
}

}  // namespace

// Both outputs may already be written when this returns false, so use them only on true.
bool split_host_port(std::string_view text, std::string* host, uint16_t* port,
                     uint16_t default_port) {
  *port = default_port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(":")) return false;
    text = rest.substr(1);
  } else {
    auto colon = text.rfind(':');
    // More than one colon without brackets means an IPv6 literal: "2001:db8::1" is all host, while
    // "ns1:5353" splits at its colon.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      *host = std::string(text);  // a bare name or a bare IPv6 literal
      return !text.empty();
    }
    *host = std::string(text.substr(0, colon));
    text = text.substr(colon + 1);
  }
  int64_t n = 0;
  if (!base::parse_int(text, &n) || n < 1 || n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return !host->empty();
}

NetResult<std::vector<IP>> lookup_host(const base::Context& ctx, std::string_view server,
                                       std::string_view host) {
  if (ctx.done()) {
    Fault f = name_fault(host, server, ctx.err().message());
    f.timed_out = ctx.err().is(base::ErrKind::deadline);
    f.inner_timeout = f.timed_out;
    return std::unexpected(f);
  }
  ldns_resolver* raw = nullptr;
  if (server.empty()) {
    if (ldns_resolver_new_frm_file(&raw, nullptr) != LDNS_STATUS_OK) raw = nullptr;
    if (!raw) return std::unexpected(name_fault(host, server, "no name servers"));
  } else {
    std::string shost;
    uint16_t port = 53;
    // The server must be an IP literal; "ns1:53" splits well but fails here.
    auto ip = split_host_port(server, &shost, &port, 53) ? IP::parse(shost) : std::nullopt;
    if (!ip) return std::unexpected(name_fault(host, server, "bad name server address"));
    raw = ldns_resolver_new();
    std::unique_ptr<ldns_rdf, RdfFree> ns(ldns_rdf_new_frm_str(
        ip->family == 4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, ip->text().c_str()));
    if (!raw || !ns || ldns_resolver_push_nameserver(raw, ns.get()) != LDNS_STATUS_OK) {
      // No smart pointer owns raw yet, so this path frees it by hand.
      if (raw) ldns_resolver_deep_free(raw);
      return std::unexpected(name_fault(host, server, "bad name server address"));
    }
    ldns_resolver_set_port(raw, port);
  }
  std::unique_ptr<ldns_resolver, ResolverFree> r(raw);
  ldns_resolver_set_retry(r.get(), 1);
  // With both off, ldns appends no default or search domain to the name.
  ldns_resolver_set_defnames(r.get(), false);
  ldns_resolver_set_dnsrch(r.get(), false);
  ldns_resolver_set_fallback(r.get(), true);

  std::string fq(host);
  if (!fq.ends_with(".")) fq += ".";
  std::unique_ptr<ldns_rdf, RdfFree> name(ldns_dname_new_frm_str(fq.c_str()));
  // An empty host has become ".", the valid root name, hence its own test.
  if (!name || host.empty()) {
    Fault f = name_fault(host, server, "no such host");
    f.not_found = true;
    return std::unexpected(f);
  }

  std::vector<IP> v4, v6;
  std::optional<Fault> first_fault;
  for (auto [type, out] : {std::pair{LDNS_RR_TYPE_A, &v4}, std::pair{LDNS_RR_TYPE_AAAA, &v6}}) {
    // The two questions share what is left of the run; each server is asked once per question.
    auto left = ctx.remaining() / (type == LDNS_RR_TYPE_A ? 2 : 1);
    // With 4 s left, A may take 2 s; if it answers after 0.5 s, AAAA may take 3.5 s. With 30 s
    // left, the cap cuts 15 s to 5 s.
    left = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(5));
    if (ctx.done() || left <= std::chrono::milliseconds(1)) {
      Fault f = name_fault(host, server, "i/o timeout");
      f.timed_out = true;
      return std::unexpected(f);
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    ldns_resolver_set_timeout(r.get(), timeval{static_cast<time_t>(us / 1000000),
                                               static_cast<suseconds_t>(us % 1000000)});
    auto got = ask(r.get(), name.get(), type, *out, host, server);
    if (!got) {
      if (got.error().not_found) return std::unexpected(got.error());
      if (!first_fault) first_fault = got.error();
    }
  }
  // One failed question is forgiven when the other gave addresses. An empty A reply followed by an
  // AAAA time-out returns the time-out, since an empty list would claim the name has no address.
  if (v4.empty() && v6.empty() && first_fault) return std::unexpected(*first_fault);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace kestrane::platform::net
