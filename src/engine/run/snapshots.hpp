// Domain snapshots: what DNS, registration and certificate runs saw of a domain, kept in the
// history file as dated snapshots of the kinds "dns", "rdap", "cert" and "dns.views", a new one
// only when the data differs from the newest of its kind.
//
// This header holds the record of a "dns.views" snapshot and the pure texts the snapshot
// writers compare and tell with; the writers themselves are methods of EngineImpl
// (run/snapshots.cpp). Everything here only reads its arguments and is safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace kestrane::engine {

// Where a domain's name servers and resolvers disagree: the data of a "dns.views" snapshot.
// JSON keys in brackets, in this order; each is left out when empty.
struct dnsDetail {
  // ("resolver") per type on which resolver and authoritative answers differ, the resolver's
  // values (an empty list when it had none).
  std::map<std::string, std::vector<std::string>> Resolver;
  // ("ns") per name server (lower case, no final dot) that differs from the snapshot view on a
  // type where the servers disagree, its values of those types.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> NS;
  std::vector<std::string> DS;     // ("ds") the delegation's DS data parts (dsData), sorted
  std::vector<std::string> Chain;  // ("chain") the CNAME chain followed
  std::string Zone;                // ("zone") the zone cut, lower case, no final dot
  std::string Apex;                // ("apex") the zone apex, lower case, no final dot
};

// The JSON text of a detail (keys as above); bytes that are not UTF-8 are replaced.
std::optional<std::string> dnsDetailJSON(const dnsDetail& d);
// A stored detail read back; none when the text is not such an object.
std::optional<dnsDetail> parseDNSDetail(std::string_view text);

// The changed record types between two "dns" data texts, sorted, each "TYPE new (was old)",
// joined with "; "; empty when nothing changed. A text that does not parse counts as empty.
std::string changedTypes(std::string_view previous, std::string_view next);
// The text a type's values are compared by: joined with line feeds, the SOA serial masked.
std::string joinForDiff(std::string_view type, const std::vector<std::string>& values);
// What changed between two "rdap" data texts; "changed at the registry" when nothing it
// compares did.
std::string changedRDAP(std::string_view previous, std::string_view next);
// What changed between two "cert" data texts; "reissued" when nothing it compares did.
std::string changedCert(std::string_view previous, std::string_view next);
// Whether two value lists are equal once joined, ignoring case.
bool sameRecords(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The data parts (key tag, algorithm, digest type, digest) of DS record texts, sorted.
std::vector<std::string> dsData(const std::vector<std::string>& records);
// "YYYY-MM-DD" of a time (UTC), "unknown" for the zero time.
std::string day(base::Time t);

}  // namespace kestrane::engine
