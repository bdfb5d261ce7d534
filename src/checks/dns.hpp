// The DNS check: watches one name from two sides at once, the recursive resolvers and the
// zone's own name servers reached by an iterative walk from the root (or every name server of
// the delegation), compares them, follows CNAME chains, finds the mail hosts' addresses and
// judges DNSSEC, SPF, the www name and the zone's name servers. One run gives exactly one
// result row (pair "single") and the outcome the engine keeps for its DNS snapshots.
//
// Value texts (what `expect` values are written in and what Records hold): a record's data as
// its presentation text without owner, TTL, class and type. A, AAAA, NS, CNAME, MX, SOA, PTR
// and SRV values are lower-cased, names in them fully qualified ("10 mail.example.com.");
// TXT, CAA, DNSKEY, DS and the rest keep their case as printed ("\"v=spf1 -all\"" keeps its
// quotes, "0 issue \"ca.example\""). Every list is sorted by bytes.
//
// DNS is a plain function without state of its own: each run owns its I/O loop, runs every
// exchange asynchronously on the calling thread and leaves nothing behind when it returns, so
// any number of runs may go at once. The helpers below only read their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "checks/checks.hpp"

namespace kestrane::checks {

struct DNSParams {
  std::string Name;                                        // "name"
  std::vector<std::string> Types;                          // "types": empty = the default list
  std::map<std::string, std::vector<std::string>> Expect;  // "expect": type → values
  std::string Resolver;                                    // "resolver": address or name, port
  int Family = 0;                                          // "family": 0, 4 or 6
  bool NoAuthoritative = false;                            // "no_authoritative"
  bool WWW = false;                                        // "www"
  bool WantV6 = false;                                     // "want_v6"
  bool Zone = false;                                       // "zone"
  bool AllNS = false;                                      // "all_ns"
  bool DNSSEC = false;                                     // "dnssec"
  bool Outside = false;                                    // "outside"

  // "dns:" and the canonical JSON.
  std::string Key() const;
};

// Strict decoding: unknown keys and wrong types are refused (kind invalid).
base::Result<DNSParams> DecodeDNSParams(std::string_view json_text);

// Upper-case type name → value texts, sorted by bytes.
using Records = std::map<std::string, std::vector<std::string>>;

// One side's answers.
struct DNSView {
  std::string Source;       // resolver host:port, or "authoritative:" + server address or NS name
  checks::Records Records;  // "records": answers owned by the asked name
  base::Duration Took{};
  std::string Error;               // empty on success
  std::optional<bool> DNSSEC;      // resolver views with an answer: some answer had AD
  bool Authoritative = false;      // an answer had AA; always for the authoritative side
  std::string ZoneApex;            // owner of the SOA the server gives, lower case, no dot
  std::string Cut;                 // zone of the walk's last referral, no trailing dot
  std::vector<std::string> CutNS;  // that referral's name servers, lower case, sorted
  checks::Records Resolved;        // values reached through a CNAME
  std::string Problem;             // "nxdomain", "timeout" or ""; never written
};

// The delegation of the zone holding the name (all-name-servers mode only).
struct Delegation {
  std::string Zone;                    // owner of the delegating NS records, no trailing dot
  std::string Parent;                  // address of the server that gave the delegation
  std::vector<std::string> NS;         // delegated names, lower case, no dot, sorted
  bool DS = false;                     // the parent answered with a DS record
  std::vector<std::string> DSRecords;  // their presentation texts, tab-separated fields
};

struct DNSOutcome {
  checks::Result Result;
  std::optional<DNSView> Resolver;
  std::optional<DNSView> Authoritative;
  std::vector<std::string> Diff;
  std::map<std::string, std::vector<std::string>> MXAddrs;  // mail host → addresses
  std::vector<std::string> DiffText;
  std::vector<std::string> NSDiff;
  std::vector<std::string> Chain;  // CNAME targets followed, lower case, no trailing dot
  std::optional<checks::Delegation> Delegation;
  std::map<std::string, DNSView> PerNS;
};

// One run. Never fails as a call: every failure ends up in the result row.
DNSOutcome DNS(const base::Context& ctx, const Options& o, const DNSParams& p, base::Time now);

// The outcome's JSON (views, delegation, comparison fields), keys sorted, for snapshots and
// test drivers; the result row is not part of it.
std::string DNSOutcomeJSON(const DNSOutcome& out);

// Finishes the row from the outcome: Extra, problem codes, status, class and message, and
// the outcome's Diff, DiffText, NSDiff and Chain. www_walk gives the authoritative view of a
// name for the types A, AAAA and CNAME (the www comparison); without it nothing is walked.
using WWWWalk = std::function<DNSView(const std::string& fqdn)>;
void judge(const Options& o, const DNSParams& p, const std::string& fqdn,
           const std::vector<std::string>& types, const std::vector<std::string>& chain,
           DNSOutcome& out, const WWWWalk& www_walk);

// host:port; a value already holding a port is kept, a bare IPv6 address is bracketed.
std::string withPort(std::string_view host, std::string_view port);
// The name servers of /etc/resolv.conf as host:port, in file order; empty when unreadable.
std::vector<std::string> systemResolvers();
// Whether a failure text is a bare rcode word ("SERVFAIL", "NXDOMAIN").
bool dnsRcodeText(std::string_view text);
// Whether A or AAAA is among the types (any case).
bool wantsAddresses(const std::vector<std::string>& types);
// One view standing for the per-name-server views: the first without error by name.
DNSView mergeViews(const std::map<std::string, DNSView>& views, const std::string& error,
                   const std::string& problem);
// "nothing", or up to three values (each cut at 120 bytes) joined with " / ", " and N more".
std::string said(const std::vector<std::string>& values);
// Upper-case types (SOA never) on which the name servers without error differ, sorted.
std::vector<std::string> nsDisagreement(const std::map<std::string, DNSView>& views,
                                        const std::vector<std::string>& types);
// One line per type naming what each answering name server said.
std::vector<std::string> nsDisagreementText(const std::map<std::string, DNSView>& views,
                                            const std::vector<std::string>& types);
// (notice, problem code) comparing the www name with the name; both empty when fine.
std::pair<std::string, std::string> compareWWW(const std::string& name, const Records& apex,
                                               const Records& www, const std::string& www_error);
// (state, detail): "signed", "unsigned", "unvalidated" or "broken".
std::pair<std::string, std::string> validateDNSSEC(const std::string& fqdn, const DNSOutcome& out,
                                                   const DNSView* chosen, bool ds_looked_up);

// Where the walk starts: the thirteen IPv4 root server addresses, and the port every walk
// exchange goes to. The shipped program always uses the root hints and port 53; only the
// test tree links a definition of dnsTestRoots (this one is weak and gives none) to point the
// walk, and the lookups that would go to /etc/resolv.conf, at servers of its own.
struct DNSRoots {
  std::vector<std::string> Servers;  // address texts
  uint16_t Port = 53;
  std::vector<std::string> SystemResolvers;  // host:port, standing in for /etc/resolv.conf
};
const DNSRoots* dnsTestRoots();

}  // namespace kestrane::checks
