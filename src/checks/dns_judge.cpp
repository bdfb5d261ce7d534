// The DNS check's parameters, its plain helpers and the verdict: everything that works on
// answers already gathered. The network side is in dns.cpp.
#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.hpp"
#include "checks/dns.hpp"
#include "checks/dns_internal.hpp"
#include "checks/key.hpp"
#include "platform/net/dns_stub.hpp"

// stdbool first: without it ldns defines true, false and bool as macros.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

namespace kestrane::checks {

using json = nlohmann::json;

namespace {

// Lets a unique_ptr own an ldns record: ldns allocates these in C and they must go back through
// ldns_rr_free, not delete.
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

// Cuts toward zero, so 1.9 ms becomes 1; the "slow" message at the end of judge rounds instead.
int64_t whole_ms(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// JSON text in the checks' canonical escaping, object keys in byte order.
std::string canon(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // nlohmann's default object type is an ordered map, so walking it already yields keys in
      // byte order and no sort is needed here.
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ",";
        first = false;
        out += json_string(k) + ":" + canon(item);
      }
      return out + "}";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ",";
        out += canon(v[i]);
      }
      return out + "]";
    }
    case json::value_t::string:
      return json_string(v.get_ref<const std::string&>());
    default:
      // Numbers, booleans and null hold no text to escape, so the library's own compact form
      // serves.
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

json records_json(const Records& r) {
  json out = json::object();
  for (const auto& [k, v] : r) out[k] = v;
  return out;
}

json view_json(const DNSView& v) {
  json j = json::object();
  j["source"] = v.Source;
  j["records"] = records_json(v.Records);
  // The raw tick count of base::Duration, not milliseconds; the judged row uses whole_ms for its
  // figures.
  j["took"] = v.Took.count();
  if (!v.Error.empty()) j["error"] = v.Error;
  // An unset value leaves the key out, which keeps "not known" apart from a written false.
  if (v.DNSSEC) j["dnssec"] = *v.DNSSEC;
  if (v.Authoritative) j["authoritative"] = true;
  if (!v.ZoneApex.empty()) j["zone_apex"] = v.ZoneApex;
  if (!v.Cut.empty()) j["cut"] = v.Cut;
  if (!v.CutNS.empty()) j["cut_ns"] = v.CutNS;
  if (!v.Resolved.empty()) j["resolved"] = records_json(v.Resolved);
  return j;
}

// A type whose list is empty counts as absent. The lookup is exact, so callers pass the type in
// upper case, the form Records are keyed in.
bool has(const Records& r, const std::string& type) {
  auto it = r.find(type);
  return it != r.end() && !it->second.empty();
}

// Returns a reference into r, or to one shared empty list when the type is missing, so callers can
// loop without a check. The reference must not outlive r, so never hand in a temporary and keep
// the result.
const std::vector<std::string>& values(const Records& r, const std::string& type) {
  static const std::vector<std::string> none;
  auto it = r.find(type);
  return it == r.end() ? none : it->second;
}

std::string join_lines(const std::vector<std::string>& v) { return base::join(v, "\n"); }

// Parses one full record line, owner name included. On success ldns hands over a new record, which
// the returned pointer owns; text it cannot parse gives null, so callers test the result before
// use.
RrPtr parse_rr(const std::string& text) {
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
    return nullptr;
  }
  return RrPtr(rr);
}

// A DS record matches a key: same key tag and algorithm, and the digest of the key with the
// DS record's digest type equals the DS digest.
bool ds_matches(const ldns_rr* ds, const ldns_rr* key) {
  // Fields up to index 3 are read below, in the DS record (tag, algorithm, digest type, digest) as
  // well as in the key (flags, protocol, algorithm, key), so shorter records stop here.
  if (ldns_rr_rd_count(ds) < 4 || ldns_rr_rd_count(key) < 4) return false;
  uint16_t tag = ldns_rdf2native_int16(ldns_rr_rdf(ds, 0));
  uint8_t ds_alg = ldns_rdf2native_int8(ldns_rr_rdf(ds, 1));
  uint8_t digest_type = ldns_rdf2native_int8(ldns_rr_rdf(ds, 2));
  uint8_t key_alg = ldns_rdf2native_int8(ldns_rr_rdf(key, 2));
  // The tag is only a short checksum and two keys can share one, so it serves as a cheap filter
  // and the digest comparison below decides.
  if (ldns_calc_keytag(key) != tag || key_alg != ds_alg) return false;
  // The digest type comes from the record and is cast to an ldns enum on the next line; any type
  // outside these three counts as no match.
  if (digest_type != 1 && digest_type != 2 && digest_type != 4) return false;
  // Builds the DS record this key would have, so that both digests can be compared as record
  // fields. The result may be null and is freed by the pointer.
  RrPtr computed(ldns_key_rr2ds(key, static_cast<ldns_hash>(digest_type)));
  if (!computed || ldns_rr_rd_count(computed.get()) < 4) return false;
  return ldns_rdf_compare(ldns_rr_rdf(computed.get(), 3), ldns_rr_rdf(ds, 3)) == 0;
}

}  // namespace

// ---- parameters ----

std::string DNSParams::Key() const {
  // The text is put together by hand in a fixed field order, and fields at their default are left
  // out, so equal parameters give equal keys. Name alone is always present: {"name":"example.com"}
  // after the prefix. A new parameter needs a line here, or two sets differing only in it would
  // share a key.
  std::string out = "{" + json_string("name") + ":" + json_string(Name);
  if (!Types.empty()) {
    out += "," + json_string("types") + ":[";
    // Types keep the order they were given in, so the same types in another order make a different
    // key.
    for (size_t i = 0; i < Types.size(); ++i) out += (i ? "," : "") + json_string(Types[i]);
    out += "]";
  }
  if (!Expect.empty()) {
    out += "," + json_string("expect") + ":{";
    bool first = true;
    for (const auto& [k, v] : Expect) {
      out += (first ? "" : ",") + json_string(k) + ":[";
      first = false;
      for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + json_string(v[i]);
      out += "]";
    }
    out += "}";
  }
  if (!Resolver.empty()) out += "," + json_string("resolver") + ":" + json_string(Resolver);
  if (Family != 0) out += "," + json_string("family") + ":" + std::to_string(Family);
  auto flag = [&out](std::string_view key, bool v) {
    if (v) out += "," + json_string(key) + ":true";
  };
  flag("no_authoritative", NoAuthoritative);
  flag("www", WWW);
  flag("want_v6", WantV6);
  flag("zone", Zone);
  flag("all_ns", AllNS);
  flag("dnssec", DNSSEC);
  flag("outside", Outside);
  return "dns:" + out + "}";
}

// Starts from default parameters and overwrites what the JSON names; the first bad entry ends
// decoding with an error that names the key. A missing "name" is not refused here and leaves Name
// empty.
base::Result<DNSParams> DecodeDNSParams(std::string_view text_in) {
  auto bad = [](std::string_view key, std::string_view want) {
    return base::fail(base::ErrKind::invalid,
                      "parameter " + base::quote(key) + ": expected " + std::string(want));
  };
  json doc;
  try {
    doc = json::parse(text_in);
  } catch (const json::exception& e) {
    return base::fail(base::ErrKind::invalid, std::string("parameters: ") + e.what());
  }
  if (!doc.is_object()) return base::fail(base::ErrKind::invalid, "parameters: expected an object");
  DNSParams p;
  auto texts = [](const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      if (!item.is_string()) return false;
      out.push_back(item.get<std::string>());
    }
    return true;
  };
  // Maps each boolean key to its field in p, so the loop below handles them all in one branch. A
  // new boolean parameter needs an entry here and a flag line in Key().
  const std::map<std::string, bool*> flags = {{"no_authoritative", &p.NoAuthoritative},
                                              {"www", &p.WWW},
                                              {"want_v6", &p.WantV6},
                                              {"zone", &p.Zone},
                                              {"all_ns", &p.AllNS},
                                              {"dnssec", &p.DNSSEC},
                                              {"outside", &p.Outside}};
  for (const auto& [k, v] : doc.items()) {
    // A null value means the same as leaving the key out: the default stays.
    if (v.is_null()) continue;
    if (k == "name" || k == "resolver") {
      if (!v.is_string()) return bad(k, "a string");
      (k == "name" ? p.Name : p.Resolver) = v.get<std::string>();
    } else if (k == "types") {
      if (!texts(v, p.Types)) return bad(k, "a list of strings");
    } else if (k == "expect") {
      if (!v.is_object()) return bad(k, "an object of string lists");
      for (const auto& [t, list] : v.items()) {
        // Indexing creates the entry even for an empty list. Such a type then shows up in Key(),
        // but judge finds nothing in it to check.
        if (!texts(list, p.Expect[t])) return bad(k, "an object of string lists");
      }
    } else if (k == "family") {
      if (!v.is_number_integer()) return bad(k, "an integer");
      auto f = v.get<int64_t>();
      if (f != 0 && f != 4 && f != 6) return bad(k, "0, 4 or 6");
      p.Family = static_cast<int>(f);
    } else if (auto f = flags.find(k); f != flags.end()) {
      if (!v.is_boolean()) return bad(k, "true or false");
      *f->second = v.get<bool>();
    } else {
      return base::fail(base::ErrKind::invalid, "parameters: unknown key " + base::quote(k));
    }
  }
  return p;
}

std::string DNSOutcomeJSON(const DNSOutcome& out) {
  json j = json::object();
  if (out.Resolver) j["resolver"] = view_json(*out.Resolver);
  if (out.Authoritative) j["authoritative"] = view_json(*out.Authoritative);
  // The comparison lists are written even when empty, unlike the optional views, mail addresses,
  // delegation and per-server views, which leave no key when there is nothing to show.
  j["diff"] = out.Diff;
  if (!out.MXAddrs.empty()) j["mx_addrs"] = records_json(out.MXAddrs);
  j["diff_text"] = out.DiffText;
  j["ns_diff"] = out.NSDiff;
  j["chain"] = out.Chain;
  if (out.Delegation) {
    const auto& d = *out.Delegation;
    json dj = {{"zone", d.Zone}, {"parent", d.Parent}, {"ns", d.NS}, {"ds", d.DS}};
    if (!d.DSRecords.empty()) dj["ds_records"] = d.DSRecords;
    j["delegation"] = dj;
  }
  if (!out.PerNS.empty()) {
    json per = json::object();
    for (const auto& [name, v] : out.PerNS) per[name] = view_json(v);
    j["per_ns"] = per;
  }
  return canon(j);
}

// ---- helpers ----

std::string withPort(std::string_view host, std::string_view port) {
  std::string h;
  uint16_t p = 0;
  // Only a value that names its port explicitly counts as host and port.
  bool explicit_port = host.starts_with("[") ? host.find("]:") != std::string_view::npos
                                             : std::count(host.begin(), host.end(), ':') == 1;
  if (explicit_port && platform::net::split_host_port(host, &h, &p, 0)) return std::string(host);
  // Brackets are taken off first so that "[::1]" and "::1" end up alike and are not bracketed
  // twice.
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.find(':') == std::string_view::npos) return std::string(host) + ":" + std::string(port);
  return "[" + std::string(host) + "]:" + std::string(port);
}

std::vector<std::string> systemResolvers() {
  // Test roots take the place of the system file completely, even when their resolver list is
  // empty.
  if (const DNSRoots* test = dnsTestRoots()) return test->SystemResolvers;
  std::ifstream in("/etc/resolv.conf");
  if (!in) return {};
  std::vector<std::string> hosts;
  std::string port = "53";
  std::string line;
  while (std::getline(in, line)) {
    // Fields may be parted by spaces, tabs or runs of both, so each piece split at spaces is split
    // again at tabs and the empty pieces dropped.
    auto fields = base::split(std::string(base::trim(line)), " ");
    std::vector<std::string> words;
    for (auto& f : fields) {
      for (auto& w : base::split(f, "\t")) {
        if (!w.empty()) words.push_back(w);
      }
    }
    if (words.size() >= 2 && words[0] == "nameserver") hosts.push_back(words[1]);
    if (words.size() >= 2 && words[0] == "options") {
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("port:")) port = words[i].substr(5);
      }
    }
  }
  // Addresses are joined with the port only after the whole file is read, so an options line below
  // the nameserver lines still applies to all of them. If several name a port, the last one wins.
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string bare = h;
    if (auto pct = bare.find('%'); pct != std::string::npos) bare.resize(pct);
    out.push_back(bare.find(':') != std::string::npos ? "[" + bare + "]:" + port
                                                      : bare + ":" + port);
  }
  return out;
}

bool dnsRcodeText(std::string_view text) {
  if (text.empty()) return false;
  // Sentences and host:port texts contain one of these characters and are ruled out here; the
  // upper-case test then leaves single words such as "SERVFAIL".
  if (text.find_first_of(" :/") != std::string_view::npos) return false;
  return upper(text) == text;
}

bool wantsAddresses(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    auto u = upper(t);
    if (u == "A" || u == "AAAA") return true;
  }
  return false;
}

// The error and problem passed in are used only when there are no views at all. If every server
// failed, the first view by name is returned with its own error, so the caller still has a failure
// to show.
DNSView mergeViews(const std::map<std::string, DNSView>& views, const std::string& error,
                   const std::string& problem) {
  if (views.empty()) {
    DNSView v;
    v.Error = error;
    v.Problem = problem;
    return v;
  }
  for (const auto& [name, v] : views) {
    if (v.Error.empty()) return v;
  }
  return views.begin()->second;
}

// Five values a to e give "a / b / c and 2 more". The cut at 120 counts bytes, not characters.
std::string said(const std::vector<std::string>& vals) {
  if (vals.empty()) return "nothing";
  std::vector<std::string> shown;
  for (size_t i = 0; i < vals.size() && i < 3; ++i) {
    shown.push_back(vals[i].size() > 120 ? vals[i].substr(0, 120) + "…" : vals[i]);
  }
  std::string out = base::join(shown, " / ");
  if (vals.size() > 3) out += " and " + std::to_string(vals.size() - 3) + " more";
  return out;
}

// Joins each server's values into one text and compares it with that of the first server without
// error. This relies on the lists being sorted, or mere order would count as a difference. A
// server lacking the type gives an empty text and so differs from one that has it. With fewer than
// two answering servers nothing can differ. The set sorts the result and drops repeated types.
std::vector<std::string> nsDisagreement(const std::map<std::string, DNSView>& views,
                                        const std::vector<std::string>& types) {
  std::set<std::string> out;
  for (const auto& t : types) {
    std::string type = upper(t);
    if (type == "SOA") continue;
    std::optional<std::string> ref;
    for (const auto& [name, v] : views) {
      if (!v.Error.empty()) continue;
      std::string text = join_lines(values(v.Records, type));
      if (!ref) {
        ref = text;
      } else if (*ref != text) {
        out.insert(type);
        break;
      }
    }
  }
  return {out.begin(), out.end()};
}

// Uses the types as they come for the lookup, so they must already be in upper case; judge passes
// the result of nsDisagreement, which is.
std::vector<std::string> nsDisagreementText(const std::map<std::string, DNSView>& views,
                                            const std::vector<std::string>& types) {
  std::vector<std::string> lines;
  for (const auto& type : types) {
    std::vector<std::string> parts;
    for (const auto& [name, v] : views) {
      if (!v.Error.empty()) continue;
      parts.push_back(name + " answers " + said(values(v.Records, type)));
    }
    lines.push_back(type + ": " + base::join(parts, ", "));
  }
  return lines;
}

std::pair<std::string, std::string> compareWWW(const std::string& name, const Records& apex,
                                               const Records& www, const std::string& www_error) {
  std::string bare = strip_dot(name);
  std::string not_resolving = "www." + bare + " does not resolve";
  // Only an error that speaks of the name counts as "does not resolve". Other failures say nothing
  // about the zone's content, so they give no notice.
  if (!www_error.empty()) {
    if (base::lower(www_error).find("name") != std::string::npos ||
        www_error.find("NXDOMAIN") != std::string::npos) {
      return {not_resolving, "no-www"};
    }
    return {};
  }
  if (!has(www, "A") && !has(www, "AAAA") && !has(www, "CNAME")) return {not_resolving, "no-www"};
  // A www CNAME pointing at the bare name follows it by definition, so addresses need no
  // comparison.
  for (const auto& c : values(www, "CNAME")) {
    if (base::lower(strip_dot(c)) == base::lower(bare)) return {};
  }
  auto agrees = [&](const std::string& type) {
    const auto& w = values(www, type);
    const auto& a = values(apex, type);
    if (w.empty() || a.empty()) return true;
    std::set<std::string> apex_set;
    for (const auto& v : a) apex_set.insert(base::lower(v));
    for (const auto& v : w) {
      if (apex_set.count(base::lower(v))) return true;
    }
    return false;
  };
  // Both families must agree; a shared IPv4 address does not make up for IPv6 lists with nothing
  // in common.
  if (agrees("A") && agrees("AAAA")) return {};
  auto addrs = [](const Records& r) {
    std::vector<std::string> all = values(r, "A");
    const auto& six = values(r, "AAAA");
    all.insert(all.end(), six.begin(), six.end());
    return all;
  };
  auto apex_addrs = addrs(apex);
  return {"www." + bare + " leads to " + base::join(addrs(www), ", ") + " while " + bare +
              " is on " + (apex_addrs.empty() ? "nothing" : base::join(apex_addrs, ", ")),
          "no-www"};
}

std::pair<std::string, std::string> validateDNSSEC(const std::string& fqdn, const DNSOutcome& out,
                                                   const DNSView* chosen, bool ds_looked_up) {
  // The verdict rests on whether a DS record at the parent fits a DNSKEY in the zone; no
  // signatures are checked here. Both lists are parsed first, and texts that do not parse are
  // dropped. The tests after that go from the resolver's refusal through the cases where a side is
  // empty to the pairwise match, so each may rely on the earlier ones having failed.
  std::vector<RrPtr> ds;
  if (out.Delegation) {
    for (const auto& text : out.Delegation->DSRecords) {
      auto rr = parse_rr(text);
      if (rr && ldns_rr_get_type(rr.get()) == LDNS_RR_TYPE_DS) ds.push_back(std::move(rr));
    }
  }
  std::vector<RrPtr> keys;
  if (chosen) {
    for (const auto& v : values(chosen->Records, "DNSKEY")) {
      // The stored value has no owner, so the name is put in front. It must be the zone's own full
      // name, because the DS digest covers the owner name as well as the key.
      auto rr = parse_rr(fqdn + " IN DNSKEY " + v);
      if (rr && ldns_rr_get_type(rr.get()) == LDNS_RR_TYPE_DNSKEY) keys.push_back(std::move(rr));
    }
  }
  const auto& res = out.Resolver;
  // SERVFAIL has many causes, so it is read as a DNSSEC failure only when the parent does carry a
  // DS.
  if (res && upper(res->Error).find("SERVFAIL") != std::string::npos && !ds.empty()) {
    return {"broken", "a validating resolver refuses the zone (SERVFAIL)"};
  }
  if (ds.empty() && keys.empty()) return {"unsigned", ""};
  if (ds.empty()) {
    // Outside the all-name-servers mode nobody asked the parent, so its silence means nothing.
    if (!ds_looked_up) {
      return {"unvalidated",
              "the zone is signed; its DS records at the parent were not looked up in this mode"};
    }
    return {"unvalidated",
            "the zone is signed but the parent carries no DS, so nobody validates it"};
  }
  if (keys.empty()) return {"broken", "a DS at the parent and no DNSKEY in the zone"};
  // One matching pair settles it. While a key is being replaced the parent may list DS records for
  // both old and new keys, and the unmatched one does no harm.
  for (const auto& d : ds) {
    for (const auto& k : keys) {
      if (!ds_matches(d.get(), k.get())) continue;
      // An explicit false from the resolver adds a remark but keeps the state; an unset value adds
      // none.
      if (res && res->DNSSEC && !*res->DNSSEC) {
        return {"signed",
                "the resolver asked does not validate, so this was not verified end to end"};
      }
      return {"signed", ""};
    }
  }
  return {"broken",
          "no key in the zone matches the DS at the parent — a key was rolled without updating "
          "the delegation"};
}

// ---- the verdict ----

void judge(const Options& o, const DNSParams& p, const std::string& fqdn,
           const std::vector<std::string>& types, const std::vector<std::string>& chain,
           DNSOutcome& out, const WWWWalk& www_walk) {
  // Works on views gathered earlier and on row.Total, which must be set before the call. It picks
  // one view to judge, collects findings into separate lists (content, ns_failures, zone_notices,
  // warnings, infos) with problem codes beside them, and only at the end turns the lists into one
  // status. Extra is filled along the way.
  Result& row = out.Result;
  out.Chain = chain;
  const DNSView* chosen = nullptr;
  // The authoritative view wins if it has no error, then the resolver's. If neither answered, the
  // failed authoritative view is kept so that its error is the one reported. The pointer looks
  // into out, so neither view may be replaced from here on.
  if (out.Authoritative && out.Authoritative->Error.empty()) {
    chosen = &*out.Authoritative;
  } else if (out.Resolver && out.Resolver->Error.empty()) {
    chosen = &*out.Resolver;
  } else if (out.Authoritative) {
    chosen = &*out.Authoritative;
  }

  json extra = json::object();
  if (out.Resolver) {
    extra["resolver"] = out.Resolver->Source;
    extra["resolver_ms"] = whole_ms(out.Resolver->Took);
    if (!out.Resolver->Error.empty()) extra["resolver_error"] = out.Resolver->Error;
  }
  if (out.Authoritative) {
    extra["authoritative"] = out.Authoritative->Source;
    extra["authoritative_ms"] = whole_ms(out.Authoritative->Took);
    if (!out.Authoritative->Error.empty()) extra["authoritative_error"] = out.Authoritative->Error;
  }
  if (chosen && !chosen->Resolved.empty()) extra["resolved"] = records_json(chosen->Resolved);

  // Without an answer there is nothing to compare, so Diff, DiffText and NSDiff are left
  // untouched. A failed resolver is still unchosen at this point, hence the second look at it.
  // Past this block chosen is non-null and without error.
  if (!chosen || !chosen->Error.empty()) {
    row.Status = "down";
    row.ErrorClass = "dns";
    const DNSView* failed = chosen ? chosen : (out.Resolver ? &*out.Resolver : nullptr);
    row.Error = failed ? failed->Error : "no answer";
    if (failed && !failed->Problem.empty()) row.Problems = {failed->Problem};
    row.Extra = canon(extra);
    return;
  }

  std::string bare = strip_dot(fqdn);
  std::vector<std::string> codes;

  // Resolver against authoritative.
  if (out.Resolver && out.Resolver->Error.empty() && out.Authoritative &&
      out.Authoritative->Error.empty()) {
    for (const auto& t : types) {
      std::string type = upper(t);
      if (type == "SOA") continue;
      const auto& rv = values(out.Resolver->Records, type);
      const auto& av = values(out.Authoritative->Records, type);
      if ((type == "A" || type == "AAAA") && o.EdgeOf && !rv.empty() && !av.empty()) {
        std::string edge;
        bool same = true;
        for (const auto* side : {&rv, &av}) {
          for (const auto& v : *side) {
            std::string e = o.EdgeOf(v);
            if (e.empty() || (!edge.empty() && e != edge)) same = false;
            if (edge.empty()) edge = e;
          }
        }
        if (same && !edge.empty()) continue;
      }
      // Case is ignored, so texts differing only in case, such as TXT values, count as equal.
      if (base::lower(join_lines(rv)) == base::lower(join_lines(av))) continue;
      // Both lists grow together, one entry per differing type. They are appended to, so judging
      // the same outcome twice would double them.
      out.Diff.push_back(type);
      out.DiffText.push_back(type + ": " + said(rv) + " ≠ " + said(av));
    }
    if (!out.Diff.empty()) extra["diff"] = out.Diff;
  }

  // Name servers.
  std::vector<std::string> content, ns_failures;
  if (out.Delegation) {
    if (!out.Delegation->Parent.empty()) extra["parent"] = out.Delegation->Parent;
    json ns = json::object();
    for (const auto& [name, v] : out.PerNS) {
      json item = {{"ms", whole_ms(v.Took)}};
      if (!v.Error.empty()) item["error"] = v.Error;
      ns[name] = item;
      if (v.Error.empty()) continue;
      std::string text = "NS " + name + ": " + v.Error;
      // A server that answered with a refusal is a fault in the zone's content and leads to
      // "down"; one that could not be reached goes to ns_failures, which by itself only degrades
      // the row.
      if (v.Problem == "nxdomain" || dnsRcodeText(v.Error)) {
        content.push_back(text);
      } else {
        ns_failures.push_back(text);
      }
      codes.push_back(v.Problem);
    }
    extra["ns"] = ns;
    std::sort(content.begin(), content.end());
    std::sort(ns_failures.begin(), ns_failures.end());
    out.NSDiff = nsDisagreement(out.PerNS, types);
  }

  // Shadow zones.
  std::string zone =
      out.Delegation ? out.Delegation->Zone : (out.Authoritative ? out.Authoritative->Cut : "");
  // Holds the worse shadow-zone case, where servers disagree on whether the name has a zone of its
  // own; it ends in "down". Cases in zone_notices only degrade.
  std::string lingering;
  std::vector<std::string> zone_notices;
  if (!out.PerNS.empty()) {
    std::vector<std::string> apex, other;
    for (const auto& [name, v] : out.PerNS) {
      // ZoneApex is in lower case without a dot and compared byte by byte, so fqdn has to arrive
      // in lower case as well. A server that gave no apex joins neither group.
      if (v.ZoneApex == bare) {
        apex.push_back(name);
      } else if (!v.ZoneApex.empty()) {
        other.push_back(name);
      }
    }
    if (!apex.empty() && !other.empty()) {
      lingering = "a zone for " + bare + " lingers on " + base::join(apex, ", ") + " but not on " +
                  base::join(other, ", ");
    } else if (!apex.empty() && !zone.empty() && zone != bare) {
      zone_notices.push_back("a zone exists at " + bare + " with no delegation from " + zone);
    }
  } else if (out.Authoritative && out.Authoritative->ZoneApex == bare && !zone.empty() &&
             zone != bare) {
    zone_notices.push_back("a zone exists at " + bare + " with no delegation from " + zone);
  }

  // DNSSEC.
  std::string dnssec_state, dnssec_detail;
  if (p.DNSSEC) {
    // The trailing dot is put back to make the owner name complete. Whether a delegation was
    // gathered tells the helper if a missing DS means anything.
    std::tie(dnssec_state, dnssec_detail) =
        validateDNSSEC(bare + ".", out, chosen, out.Delegation.has_value());
    json d = json::object();
    d["ds"] = out.Delegation.has_value() && out.Delegation->DS;
    d["dnskey"] = has(chosen->Records, "DNSKEY");
    d["state"] = dnssec_state;
    if (!dnssec_detail.empty()) d["detail"] = dnssec_detail;
    if (out.Resolver && out.Resolver->DNSSEC) d["resolver_validates"] = *out.Resolver->DNSSEC;
    extra["dnssec"] = d;
  }
  // Extra is stored as text, so later additions to the JSON object do not reach the row by
  // themselves. Each block below that adds a key calls canon again, and a new one must too.
  row.Extra = canon(extra);

  // Content problems.
  if (dnssec_state == "broken") {
    content.push_back("DNSSEC: " + dnssec_detail);
    codes.push_back("dnssec");
  }
  // Only missing values are reported; extra ones in the answer are accepted. Case is ignored on
  // both sides, and the message uses the expected value as written.
  for (const auto& [type, expected] : p.Expect) {
    std::set<std::string> have;
    for (const auto& v : values(chosen->Records, upper(type))) have.insert(base::lower(v));
    for (const auto& e : expected) {
      if (!have.count(base::lower(e))) content.push_back(upper(type) + " " + e + " missing");
    }
  }

  // Warnings degrade the row if nothing worse was found. Infos never change the status; they show
  // up only in the notices and problem codes.
  std::vector<std::string> warnings, infos;
  if (p.WantV6 && has(chosen->Records, "A") && !has(chosen->Records, "AAAA")) {
    infos.push_back("no AAAA record: the hosting serves this over IPv6 and nothing points there");
    codes.push_back("no-aaaa");
  }
  if (p.WWW && www_walk && !bare.starts_with("www.")) {
    DNSView w = www_walk("www." + bare + ".");
    auto [text, code] = compareWWW(fqdn, chosen->Records, w.Records, w.Error);
    if (!text.empty()) {
      warnings.push_back(text);
      codes.push_back(code);
    }
  }
  if (p.Zone && o.OwnNS && has(chosen->Records, "NS")) {
    std::string label;
    std::vector<std::string> foreign;
    for (const auto& v : values(chosen->Records, "NS")) {
      // OwnNS gives a label for our own name servers and an empty text for others. The first label
      // found stands for the zone; the others are listed by name, and a mix of both is the split
      // warned about below.
      std::string l = o.OwnNS(v);
      if (!l.empty()) {
        if (label.empty()) label = l;
      } else {
        foreign.push_back(base::lower(strip_dot(v)));
      }
    }
    std::sort(foreign.begin(), foreign.end());
    if (label.empty()) {
      extra["dns_on"] = "elsewhere";
    } else {
      extra["dns_on"] = label;
      if (!foreign.empty()) {
        warnings.push_back("the zone is split between our name servers and " +
                           base::join(foreign, ", "));
      }
    }
    row.Extra = canon(extra);
  }

  std::vector<std::string> spf;
  for (const auto& v : values(chosen->Records, "TXT")) {
    std::string_view t(v);
    while (t.starts_with('"')) t.remove_prefix(1);
    while (t.ends_with('"')) t.remove_suffix(1);
    // The outer quotes are stripped first because TXT values keep them as printed, and the prefix
    // would not match otherwise.
    if (base::lower(t).starts_with("v=spf1")) spf.emplace_back(t);
  }
  // More than one SPF record makes the policy invalid under the SPF standard, so this is a content
  // fault and not a notice.
  if (spf.size() > 1) {
    content.push_back(std::to_string(spf.size()) + " SPF records");
    codes.push_back("spf");
  }
  if (!o.SPFInclude.empty() && !p.Outside &&
      base::lower(strip_dot(chosen->Cut)) == base::lower(bare)) {
    if (spf.empty()) {
      infos.push_back("no spf record");
      codes.push_back("no-spf");
    } else if (spf.size() == 1 &&
               base::lower(spf[0]).find(base::lower(o.SPFInclude)) == std::string::npos) {
      infos.push_back("spf lacks " + o.SPFInclude);
      codes.push_back("spf-ours");
    }
  }
  // Warnings come before infos in the list.
  if (!warnings.empty() || !infos.empty()) {
    std::vector<std::string> notices = warnings;
    notices.insert(notices.end(), infos.begin(), infos.end());
    extra["notices"] = notices;
    row.Extra = canon(extra);
  }

  bool no_records = true;
  for (const auto& t : types) {
    std::string type = upper(t);
    // Values reached through a CNAME count too, so a name that is only an alias with addresses
    // behind it is not "no records".
    if (has(chosen->Records, type) || has(chosen->Resolved, type)) no_records = false;
  }
  if (!zone_notices.empty() || !lingering.empty()) codes.push_back("shadow-zone");
  if (!out.NSDiff.empty() || !out.Diff.empty()) codes.push_back("dns-differ");
  row.Problems = tagged(codes);

  auto verdict = [&row](std::string status, std::string cls, std::string error) {
    row.Status = std::move(status);
    row.ErrorClass = std::move(cls);
    row.Error = std::move(error);
  };
  // Servers differing only in A or AAAA degrade the row; a difference in any other type makes it
  // "down".
  bool ns_diff_serious = std::any_of(out.NSDiff.begin(), out.NSDiff.end(),
                                     [](const auto& t) { return t != "A" && t != "AAAA"; });
  auto ns_diff_text = [&] {
    return "name servers disagree — " + base::join(nsDisagreementText(out.PerNS, out.NSDiff), "; ");
  };
  // The first branch that applies sets status, class and message, so the order is the ranking:
  // every "down" case stands before the first "degraded" one. Findings further down are not in the
  // message but can still be seen through Problems and Extra.
  if (!content.empty()) {
    verdict("down", "content", base::join(content, "; "));
  } else if (no_records) {
    verdict("down", "dns", "no records");
  } else if (!lingering.empty()) {
    verdict("down", "content", lingering);
  } else if (ns_diff_serious) {
    verdict("down", "content", ns_diff_text());
  } else if (!out.NSDiff.empty()) {
    verdict("degraded", "", ns_diff_text());
  } else if (!ns_failures.empty()) {
    verdict("degraded", "", base::join(ns_failures, "; "));
  } else if (!zone_notices.empty()) {
    verdict("degraded", "", base::join(zone_notices, "; "));
  } else if (!out.Diff.empty()) {
    verdict("degraded", "",
            "resolver and authoritative differ — " + base::join(out.DiffText, "; "));
  } else if (!warnings.empty()) {
    // Slowness is looked at last and only when a limit above zero is set; a total exactly at the
    // limit is still "ok". The comparison uses the full precision, and only the message is
    // rounded.
    verdict("degraded", "", base::join(warnings, "; "));
  } else if (o.Slow.count() > 0 && row.Total > o.Slow) {
    auto ms = std::chrono::round<std::chrono::milliseconds>(row.Total);
    verdict("degraded", "", "slow: " + base::duration_text(ms));
  } else {
    verdict("ok", "", "");
  }
}

}  // namespace kestrane::checks
