/*
 * Finds the host name of an IP address by asking DNS servers for its PTR record, one after
 * another. Each server gets a fresh resolver limited to the time the context has left. The first
 * conclusive reply ends the search; otherwise the last server's fault is returned.
 */
#include "platform/net/dns_reverse.hpp"

#include <ldns/ldns.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/net/dns_stub.hpp"
#include "platform/net/ip.hpp"
#include "platform/net/ldns_free.hpp"

namespace kestrane::platform::net {

namespace {

Fault ptr_fault(std::string_view address, std::string detail) {
  Fault f;
  f.kind = FaultKind::name;
  f.text = "lookup " + std::string(address) + ": " + detail;
  return f;
}

// A resolver asking one server once, within `left`; null when the server text is unusable.
std::unique_ptr<ldns_resolver, ResolverFree> one_server(std::string_view server,
                                                        std::chrono::nanoseconds left) {
  std::string host;
  uint16_t port = 53;
  // The server must be an IP address, as a host name would itself need a lookup; port 53 applies
  // when none is given.
  auto ip = split_host_port(server, &host, &port, 53) ? IP::parse(host) : std::nullopt;
  if (!ip) return nullptr;
  std::unique_ptr<ldns_resolver, ResolverFree> r(ldns_resolver_new());
  std::unique_ptr<ldns_rdf, RdfFree> ns(ldns_rdf_new_frm_str(
      ip->family == 4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, ip->text().c_str()));
  // The resolver stores its own copy of the address, so ns may be freed on return.
  if (!r || !ns || ldns_resolver_push_nameserver(r.get(), ns.get()) != LDNS_STATUS_OK) {
    return nullptr;
  }
  ldns_resolver_set_port(r.get(), port);
  // One try with no pause after it: trying again is left to the loop over servers in lookup_ptr.
  ldns_resolver_set_retry(r.get(), 1);
  ldns_resolver_set_retrans(r.get(), 0);
  ldns_resolver_set_defnames(r.get(), false);
  ldns_resolver_set_dnsrch(r.get(), false);
  // A second exchange over TCP would start a fresh wait past the deadline; a PTR answer that
  // does not fit a datagram is not worth it.
  ldns_resolver_set_fallback(r.get(), false);
  // Split because the microsecond part must stay below a million: 2.5 s becomes 2 s and 500000 us.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  ldns_resolver_set_timeout(
      r.get(), timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)});
  return r;
}

}  // namespace

// An empty string is a success meaning the address has no name; a fault means no server could
// settle it.
NetResult<std::string> lookup_ptr(const base::Context& ctx, const std::vector<std::string>& servers,
                                  std::string_view address) {
  auto ip = IP::parse(address);
  if (!ip) return std::unexpected(ptr_fault(address, "not an address"));
  const IP a = ip->unmap();
  std::unique_ptr<ldns_rdf, RdfFree> addr(
      ldns_rdf_new_frm_str(a.family == 4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, a.text().c_str()));
  if (!addr) return std::unexpected(ptr_fault(address, "not an address"));
  std::unique_ptr<ldns_rdf, RdfFree> name(ldns_rdf_address_reverse(addr.get()));
  if (!name) return std::unexpected(ptr_fault(address, "not an address"));

  std::optional<Fault> last;
  for (const auto& server : servers) {
    // Measured again for each server, since a slow one uses up the time of those after it.
    auto left = ctx.remaining();
    if (ctx.done() || left <= std::chrono::milliseconds(1)) {
      Fault f = ptr_fault(address, "i/o timeout");
      f.timed_out = true;
      return std::unexpected(f);
    }
    auto r = one_server(server, left);
    if (!r) {
      last = ptr_fault(address, "bad name server address");
      continue;
    }
    ldns_pkt* raw = nullptr;
    ldns_status st = ldns_resolver_query_status(&raw, r.get(), name.get(), LDNS_RR_TYPE_PTR,
                                                LDNS_RR_CLASS_IN, LDNS_RD);
    // Owned before the status is checked, so that every path frees the packet.
    std::unique_ptr<ldns_pkt, PktFree> pkt(raw);
    if (st != LDNS_STATUS_OK || !pkt) {
      last = ptr_fault(address, std::string("server misbehaving: ") + ldns_get_errorstr_by_id(st));
      continue;
    }
    ldns_pkt_rcode rc = ldns_pkt_get_rcode(pkt.get());
    // A definite "no such name" ends the search, while other error codes move on to the next
    // server.
    if (rc == LDNS_RCODE_NXDOMAIN) return std::string();
    if (rc != LDNS_RCODE_NOERROR) {
      last = ptr_fault(address, "server misbehaving");
      continue;
    }
    ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
    for (size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(answer, i);
      // The answer may also hold other records, such as a CNAME leading to the PTR.
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_PTR || ldns_rr_rd_count(rr) < 1) continue;
      char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
      if (!text) continue;
      std::string out(text);
      std::free(text);
      // DNS text ends in the root's dot: "host.example." is returned as "host.example".
      if (out.ends_with(".")) out.pop_back();
      return out;
    }
    return std::string();
  }
  // Still unset only when the server list was empty.
  if (!last) last = ptr_fault(address, "no name servers");
  return std::unexpected(*last);
}

}  // namespace kestrane::platform::net
