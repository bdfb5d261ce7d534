// The pure side of the domain snapshots: the views record's JSON, the comparison texts of the
// "dns" data, the change texts of registration and certificate data, and the readers of the
// checks' records from their JSON.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.hpp"
#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "engine/run/snapshots.hpp"

namespace kestrane::engine {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A JSON array of strings as a list; none when it is anything else.
std::optional<std::vector<std::string>> snapStrings(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An optional member read as T by `read`: absent or null leaves `dst` alone; a member of
// another type fails the record.
template <class T, class Read>
bool snapMember(const json& o, const char* key, T& dst, Read read) {
  // A wrong type returns false before `dst` is touched. The callers chain these calls with `&&`,
  // so the first bad member ends the reading and the half-filled record is thrown away.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  auto v = read(*it);
  if (!v) return false;
  dst = std::move(*v);
  return true;
}

// This and the readers below share one shape, a value or nullopt for a wrong type, so that
// snapMember can take any of them as `read`. Nothing is converted: the number 5 is not accepted as
// the text "5".
std::optional<std::string> snapText(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<int> snapInt(const json& v) {
  // A number written with a fraction, such as 30.0, is stored as floating point by the JSON
  // library and is refused here, even though its value is whole.
  if (!v.is_number_integer()) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  // Both limits fit a 32-bit int, so the cast below loses nothing. A value outside them fails the
  // whole record instead of being clamped.
  if (n < -1'000'000'000 || n > 1'000'000'000) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<bool> snapBool(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// A time from its RFC 3339 text; a stated year beyond the clock is held at its end.
std::optional<base::Time> snapTime(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return base::parse_rfc3339(v.get_ref<const std::string&>(), base::Beyond::hold);
}

// Either "on" or "off".
const char* onOff(bool b) { return b ? "on" : "off"; }

}  // namespace

// Splits at runs of white space without ever yielding an empty field: "  a \t b " gives "a" and
// "b", and a blank text gives an empty list. joinForDiff relies on this when it counts the fields
// of an SOA record.
std::vector<std::string> fieldsOf(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!field.empty()) fields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The last field has no white space after it to push it out, so it is added here.
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

// Brings a DNS name to the form used for comparing and looking up: "Example.COM." becomes
// "example.com". One trailing dot is removed, and the root "." becomes an empty string, which
// callers such as snapshotCert test for.
std::string bareName(std::string_view name) {
  std::string s = base::to_lower(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::optional<TypeValues> stringArrays(std::string_view text) {
  // With exceptions turned off, a text that does not parse yields a discarded value. That is not
  // an object, so the next test covers broken JSON as well as JSON of another kind.
  const json o = json::parse(text, nullptr, false);
  if (!o.is_object()) return std::nullopt;
  TypeValues out;
  for (const auto& [k, v] : o.items()) {
    auto list = snapStrings(v);
    // One value that is not an array of strings rejects the whole text, so a caller never works
    // with part of the types.
    if (!list) return std::nullopt;
    out[k] = std::move(*list);
  }
  return out;
}

// Reads a registration record from its JSON object. Missing or null members keep the defaults of
// the struct and unknown members are ignored, while a member of the wrong type yields nullopt for
// the whole record.
std::optional<checks::RDAPInfo> rdapInfoOf(const json& o) {
  if (!o.is_object()) return std::nullopt;
  checks::RDAPInfo i;
  const bool ok = snapMember(o, "domain", i.Domain, snapText) &&
                  snapMember(o, "registered", i.Registered, snapTime) &&
                  snapMember(o, "expires", i.Expires, snapTime) &&
                  snapMember(o, "days_left", i.DaysLeft, snapInt) &&
                  snapMember(o, "statuses", i.Statuses, snapStrings) &&
                  snapMember(o, "registrar", i.Registrar, snapText) &&
                  snapMember(o, "nameservers", i.Nameservers, snapStrings) &&
                  snapMember(o, "dnssec", i.DNSSEC, snapBool);
  if (!ok) return std::nullopt;
  return i;
}

std::optional<checks::CertInfo> certInfoOf(const json& o) {
  if (!o.is_object()) return std::nullopt;
  checks::CertInfo c;
  const bool ok = snapMember(o, "subject", c.Subject, snapText) &&
                  snapMember(o, "issuer", c.Issuer, snapText) &&
                  snapMember(o, "not_before", c.NotBefore, snapTime) &&
                  snapMember(o, "not_after", c.NotAfter, snapTime) &&
                  snapMember(o, "days_left", c.DaysLeft, snapInt) &&
                  snapMember(o, "names", c.Names, snapStrings) &&
                  snapMember(o, "key_type", c.KeyType, snapText) &&
                  snapMember(o, "key_bits", c.KeyBits, snapInt) &&
                  snapMember(o, "serial", c.Serial, snapText);
  if (!ok) return std::nullopt;
  return c;
}

// Reads back the certificate data that seeCert writes and snapshotCert stores. It holds
// "valid_for_days" where the full record read by certInfoOf has the two dates and the days left,
// so a renewal on equal terms can give the same data.
std::optional<checks::CertType> certTypeOf(const json& o) {
  if (!o.is_object()) return std::nullopt;
  checks::CertType t;
  const bool ok = snapMember(o, "subject", t.Subject, snapText) &&
                  snapMember(o, "issuer", t.Issuer, snapText) &&
                  snapMember(o, "key_type", t.KeyType, snapText) &&
                  snapMember(o, "key_bits", t.KeyBits, snapInt) &&
                  snapMember(o, "valid_for_days", t.ValidFor, snapInt) &&
                  snapMember(o, "names", t.Names, snapStrings);
  if (!ok) return std::nullopt;
  return t;
}

std::optional<std::string> dnsDetailJSON(const dnsDetail& d) {
  // The ordered object keeps members in the order they are added below. writeViews compares the
  // resulting text byte for byte with the stored one, so changing this order would make unchanged
  // data look new.
  ojson j = ojson::object();
  // Empty parts are left out, and parseDNSDetail reads an absent member back as empty. A detail
  // with nothing in it becomes "{}".
  if (!d.Resolver.empty()) j["resolver"] = d.Resolver;
  if (!d.NS.empty()) j["ns"] = d.NS;
  if (!d.DS.empty()) j["ds"] = d.DS;
  if (!d.Chain.empty()) j["chain"] = d.Chain;
  if (!d.Zone.empty()) j["zone"] = d.Zone;
  if (!d.Apex.empty()) j["apex"] = d.Apex;
  // Server names and record values come from peers: bytes that are not UTF-8 are replaced.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<dnsDetail> parseDNSDetail(std::string_view text) {
  const json o = json::parse(text, nullptr, false);
  if (!o.is_object()) return std::nullopt;
  dnsDetail d;
  auto typed = [](const json& v) -> std::optional<TypeValues> {
    if (!v.is_object()) return std::nullopt;
    TypeValues out;
    for (const auto& [k, vals] : v.items()) {
      auto list = snapStrings(vals);
      if (!list) return std::nullopt;
      out[k] = std::move(*list);
    }
    return out;
  };
  auto servers = [&](const json& v) -> std::optional<std::map<std::string, TypeValues>> {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, TypeValues> out;
    for (const auto& [k, types] : v.items()) {
      auto m = typed(types);
      if (!m) return std::nullopt;
      out[k] = std::move(*m);
    }
    return out;
  };
  const bool ok =
      snapMember(o, "resolver", d.Resolver, typed) && snapMember(o, "ns", d.NS, servers) &&
      snapMember(o, "ds", d.DS, snapStrings) && snapMember(o, "chain", d.Chain, snapStrings) &&
      snapMember(o, "zone", d.Zone, snapText) && snapMember(o, "apex", d.Apex, snapText);
  if (!ok) return std::nullopt;
  return d;
}

// Gives the text by which two value lists of one type are compared. The order of the values
// counts, since they are joined as they come.
std::string joinForDiff(std::string_view type, const std::vector<std::string>& values) {
  if (base::to_lower(type) != "soa") return base::join(values, "\n");
  std::vector<std::string> masked;
  masked.reserve(values.size());
  for (const auto& v : values) {
    std::vector<std::string> fields = fieldsOf(v);
    // The third field of an SOA record is its serial, which may move with every zone edit. With it
    // masked, "ns1.example. admin.example. 7 3600 600 86400 300" and the same record with serial 8
    // compare equal. A value with fewer than seven fields is not a full SOA record and is kept as
    // it is.
    if (fields.size() > 6) {
      fields[2] = "\u00b7";
      masked.push_back(base::join(fields, " "));
    } else {
      masked.push_back(v);
    }
  }
  return base::join(masked, "\n");
}

// Lists the types whose values differ, joined by "; ". An empty result means nothing worth telling
// changed, and snapshotDNS then writes no snapshot.
std::string changedTypes(std::string_view previous, std::string_view next) {
  // A text that cannot be read counts as having no types, so every type with values on the other
  // side is reported as changed.
  const TypeValues before = stringArrays(previous).value_or(TypeValues{});
  const TypeValues after = stringArrays(next).value_or(TypeValues{});
  // The union of both sides is needed to see types that appeared and types that went away. The set
  // also fixes the order of the message.
  std::set<std::string> types;
  for (const auto& [t, _] : before) types.insert(t);
  for (const auto& [t, _] : after) types.insert(t);
  static const std::vector<std::string> none;
  // A missing type is read as an empty list, so a type that is absent on one side and empty on the
  // other is no change. The result is a reference, which is why `none` has to be static.
  auto of = [](const TypeValues& m, const std::string& t) -> const std::vector<std::string>& {
    auto it = m.find(t);
    return it == m.end() ? none : it->second;
  };
  std::vector<std::string> items;
  for (const auto& t : types) {
    const auto& was = of(before, t);
    const auto& is = of(after, t);
    // The masked texts only decide whether there is a change. The message below is built from the
    // real values, so a reported SOA change shows its serials.
    if (joinForDiff(t, was) == joinForDiff(t, is)) continue;
    std::string item = t + " " + list(is);
    if (const std::string old = list(was); !old.empty() && old != "none") {
      item += " (was " + old + ")";
    }
    items.push_back(std::move(item));
  }
  return base::join(items, "; ");
}

// Writes the date alone, in UTC: 2025-03-09 23:59 gives "2025-03-09". An unset time gives
// "unknown" rather than a date that looks real.
std::string day(base::Time t) {
  if (base::is_zero(t)) return "unknown";
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Puts the difference between two stored registration records into words. A text that does not
// read as a record is taken as an empty one.
std::string changedRDAP(std::string_view previous, std::string_view next) {
  const checks::RDAPInfo was = rdapInfoOf(objectOf(previous)).value_or(checks::RDAPInfo{});
  const checks::RDAPInfo is = rdapInfoOf(objectOf(next)).value_or(checks::RDAPInfo{});
  std::vector<std::string> items;
  if (was.Expires != is.Expires) {
    items.push_back("expires " + day(is.Expires) + " (was " + day(was.Expires) + ")");
  }
  if (was.Registrar != is.Registrar) {
    std::string item = "registrar " + is.Registrar;
    if (!was.Registrar.empty() && was.Registrar != "none") item += " (was " + was.Registrar + ")";
    items.push_back(std::move(item));
  }
  // The lists are compared in the order given, so the same statuses in another order count as a
  // change.
  auto listed = [&](std::string_view what, const std::vector<std::string>& old,
                    const std::vector<std::string>& now) {
    if (base::join(old, " ") == base::join(now, " ")) return;
    std::string item = std::string(what) + " " + list(now);
    if (const std::string o = list(old); o != "none") item += " (was " + o + ")";
    items.push_back(std::move(item));
  };
  listed("status", was.Statuses, is.Statuses);
  listed("name servers", was.Nameservers, is.Nameservers);
  if (was.DNSSEC != is.DNSSEC) {
    items.push_back(fmt::format("DNSSEC {} (was {})", onOff(is.DNSSEC), onOff(was.DNSSEC)));
  }
  // The registration date is mentioned only when nothing else changed, to keep the message on the
  // more telling items.
  if (was.Registered != is.Registered && items.empty()) {
    items.push_back("registered " + day(is.Registered) + " (was " + day(was.Registered) + ")");
  }
  // The caller has already found the two texts different, so something is always said, even when
  // the difference lies in a member not looked at above.
  return items.empty() ? "changed at the registry" : base::join(items, "; ");
}

std::string changedCert(std::string_view previous, std::string_view next) {
  const checks::CertType was = certTypeOf(objectOf(previous)).value_or(checks::CertType{});
  const checks::CertType is = certTypeOf(objectOf(next)).value_or(checks::CertType{});
  std::vector<std::string> items;
  if (was.Issuer != is.Issuer)
    items.push_back("issued by " + is.Issuer + " (was " + was.Issuer + ")");
  if (was.Key() != is.Key()) items.push_back(is.Key() + " key (was " + was.Key() + ")");
  // A new value of zero or less states no usable period, so it is not reported.
  if (was.ValidFor != is.ValidFor && is.ValidFor > 0) {
    items.push_back(fmt::format("issued for {} days (was {})", is.ValidFor, was.ValidFor));
  }
  if (base::join(was.Names, " ") != base::join(is.Names, " ")) {
    // Only the new names are given, without the old ones.
    items.push_back("now covers " + base::join(is.Names, ", "));
  }
  // The subject is named only when no other item explains the change; the text "reissued" covers
  // data that differs in none of these.
  if (was.Subject != is.Subject && items.empty()) {
    items.push_back("issued to " + is.Subject + " (was " + was.Subject + ")");
  }
  return items.empty() ? "reissued" : base::join(items, "; ");
}

bool sameRecords(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Letter case is ignored but order is not: {"A.example", "b.example"} equals {"a.example",
  // "B.example"}, while the same two values swapped do not.
  return base::to_lower(base::join(a, "\n")) == base::to_lower(base::join(b, "\n"));
}

// Reduces DS records in zone-file form to their data: "example.com.\t3600\tIN\tDS\t12345 13 2
// ABCD" becomes "12345 13 2 ABCD". The TTL falls away with the rest, so a changing TTL does not
// make the stored views differ.
std::vector<std::string> dsData(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    // At most five parts: owner, TTL, class, type and the record data, tabs inside the data
    // staying with it.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 4) {
      const std::size_t tab = r.find('\t', start);
      if (tab == std::string::npos) break;
      parts.push_back(r.substr(start, tab - start));
      start = tab + 1;
    }
    // Four parts mean that four tabs were passed and `start` is at the record data. A record with
    // fewer tabs is not in that form and is kept whole, only trimmed.
    const bool five = parts.size() == 4;
    out.emplace_back(base::trim(five ? std::string_view(r).substr(start) : std::string_view(r)));
  }
  // Sorting makes the result independent of the order in which the server gave the records.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrane::engine
