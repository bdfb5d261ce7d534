/*
 * Asks a domain's registry for its record over HTTPS and judges the registration from it. RDAP
 * checks the name, has rdapBase find the registry's address by TLD, and requests the record,
 * moving up to the parent name on a 404; ParseRDAP then reads the answer and rdapProblem decides
 * between ok and down. The bootstrap map that rdapBase uses is shared by the process, guarded by
 * one mutex and downloaded again once it is older than a day. Trouble with the registry or the
 * network gives unknown, so that down is kept for what the registry says about the domain.
 */
#include "checks/rdap.hpp"

#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/guarded_get.hpp"
#include "checks/key.hpp"
#include "checks/probe_util.hpp"

namespace kestrane::checks {

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBodyLimit = 4 << 20;
constexpr base::Duration kBootstrapLife = 24h;
constexpr base::Duration kLongestPause = 6h;

// The bootstrap map shared by every registration check of the process.
struct Bootstrap {
  std::mutex mu;
  std::string url = "https://data.iana.org/rdap/dns.json";  // guarded by mu
  std::map<std::string, std::string> bases;                 // TLD → base URL; guarded by mu
  std::optional<Clock::time_point> fetched;                 // guarded by mu
};

Bootstrap& bootstrap() {
  static Bootstrap b;
  return b;
}

std::string strip_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::string date_text(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
  return out + "]";
}

bool is_https(std::string_view url) { return base::to_lower(url.substr(0, 8)) == "https://"; }

// The map of a bootstrap file: each TLD of a service to its first https URL.
base::Result<std::map<std::string, std::string>> parse_bootstrap(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return base::fail(std::string("json: ") + e.what());
  }
  auto bad = [] { return base::fail("json: unexpected shape of the services list"); };
  if (!doc.is_object()) return bad();
  std::map<std::string, std::string> bases;
  auto services = doc.find("services");
  if (services == doc.end() || services->is_null()) return bases;
  if (!services->is_array()) return bad();
  for (const json& service : *services) {
    if (!service.is_array()) return bad();
    // Checks every item before use, so that the get calls below cannot throw outside the try
    // block.
    for (const json& part : service) {
      if (!part.is_array()) return bad();
      for (const json& item : part) {
        if (!item.is_string()) return bad();
      }
    }
    // service[1] below needs two parts: the TLDs come first, then the URLs.
    if (service.size() < 2) continue;
    // Registry answers are only trusted over TLS: plain-http entries are passed over.
    std::string base_url;
    for (const json& u : service[1]) {
      if (is_https(u.get<std::string>())) {
        base_url = u.get<std::string>();
        break;
      }
    }
    // TLDs served only over plain http stay out of the map, so rdapBase reports them as having no
    // RDAP.
    if (base_url.empty()) continue;
    // Lower case to match the lookup in rdapBase; a TLD listed twice keeps the later service's
    // URL.
    for (const json& tld : service[0]) bases[base::to_lower(tld.get<std::string>())] = base_url;
  }
  return bases;
}

// Downloads the bootstrap file; the caller holds the lock.
base::Result<std::map<std::string, std::string>> fetch_bootstrap(const base::Context& ctx,
                                                                 const Options& o,
                                                                 const std::string& url) {
  GetRequest req;
  req.url = url;
  req.headers = {{"User-Agent", userAgent(o)}};
  req.limit = kBodyLimit;
  req.https_only = true;
  auto got = guarded_get(ctx, o, req);
  if (!got) return base::fail("rdap bootstrap: " + got.error().text);
  if (got->status != 200) {
    return base::fail("rdap bootstrap: HTTP " + std::to_string(got->status));
  }
  if (got->body_fault) return base::fail("rdap bootstrap: " + got->body_fault->text);
  auto map = parse_bootstrap(got->body);
  if (!map) return base::fail("rdap bootstrap: " + map.error().message());
  return map;
}

// Throws so that a wrong type deep inside an answer ends ParseRDAP at once; its catch turns the
// exception into an error result. Call it only inside that try.
void must(bool ok, std::string_view member) {
  if (!ok) throw std::runtime_error("json: unexpected type of " + base::quote(member));
}

// Every date of the "dates" JSON time form, in UTC.
std::string time_json(base::Time t) { return json_string(base::rfc3339(t, true)); }

}  // namespace

std::string RDAPParams::Key() const {
  return "rdap:" + KeyWriter().str("domain", Domain, false).done();
}

std::string rdap_json(const RDAPInfo& i) {
  std::string out = "{\"domain\":" + json_string(i.Domain);
  // Zero dates and empty lists are left out, while days_left and dnssec are always written, so a
  // reader must look for expires before using days_left.
  if (!base::is_zero(i.Registered)) out += ",\"registered\":" + time_json(i.Registered);
  if (!base::is_zero(i.Expires)) out += ",\"expires\":" + time_json(i.Expires);
  out += ",\"days_left\":" + std::to_string(i.DaysLeft);
  if (!i.Statuses.empty()) out += ",\"statuses\":" + json_list(i.Statuses);
  if (!i.Registrar.empty()) out += ",\"registrar\":" + json_string(i.Registrar);
  if (!i.Nameservers.empty()) out += ",\"nameservers\":" + json_list(i.Nameservers);
  out += std::string(",\"dnssec\":") + (i.DNSSEC ? "true" : "false");
  return out + "}";
}

std::string errNoRDAP(std::string_view tld) {
  return "the ." + std::string(tld) + " registry publishes no RDAP — nothing to check";
}

bool rdap_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, RDAPBaseError> rdapBase(const base::Context& ctx, const Options& o,
                                                   std::string_view domain) {
  Bootstrap& b = bootstrap();
  // Held across the download, so that concurrent checks wait for one fetch and share it.
  std::lock_guard lock(b.mu);
  if (!b.fetched || Clock::now() - *b.fetched > kBootstrapLife) {
    auto map = fetch_bootstrap(ctx, o, b.url);
    // Returns before bases and fetched change, so the next check tries the download again.
    if (!map) return std::unexpected(RDAPBaseError{false, "", map.error().message()});
    b.bases = std::move(*map);
    b.fetched = Clock::now();
  }
  std::string name = base::to_lower(strip_dots(domain));
  auto dot = name.rfind('.');
  std::string tld = dot == std::string::npos ? name : name.substr(dot + 1);
  auto it = b.bases.find(tld);
  if (it == b.bases.end()) return std::unexpected(RDAPBaseError{true, tld, errNoRDAP(tld)});
  std::string base_url = it->second;
  if (!base_url.ends_with("/")) base_url += "/";
  return base_url;
}

// The card holds its properties as arrays of name, parameters, type and value in its second
// element. The first non-empty "fn" wins at once; otherwise the last textual "org" is returned,
// and an empty text stands for no name.
std::string vcardName(const json& vcard) {
  if (!vcard.is_array() || vcard.size() < 2 || !vcard[1].is_array()) return "";
  std::string org;
  for (const json& prop : vcard[1]) {
    if (!prop.is_array() || prop.size() < 4 || !prop[0].is_string() || !prop[3].is_string()) {
      continue;
    }
    const auto& name = prop[0].get_ref<const std::string&>();
    const auto& value = prop[3].get_ref<const std::string&>();
    if (name == "fn" && !value.empty()) return value;
    if (name == "org") org = value;
  }
  return org;
}

std::string findRegistrar(const json& entities) {
  // Depth first in document order, with a stack of our own: nesting comes from the peer.
  std::vector<const json*> stack;
  auto push_all = [&stack](const json& list) {
    if (!list.is_array()) return;
    // Pushed from the back so that the first entity is popped first: for [A, B] the order is A,
    // what A holds, then B. The pointers refer into the parsed document, which must not change
    // meanwhile.
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack.push_back(&*it);
  };
  push_all(entities);
  while (!stack.empty()) {
    const json& e = *stack.back();
    stack.pop_back();
    if (!e.is_object()) continue;
    bool registrar = false;
    if (auto roles = e.find("roles"); roles != e.end() && roles->is_array()) {
      for (const json& r : *roles) registrar = registrar || (r.is_string() && r == "registrar");
    }
    if (registrar) {
      if (auto v = e.find("vcardArray"); v != e.end()) {
        std::string name = vcardName(*v);
        // A registrar without a usable name does not end the search; its own entities are searched
        // next.
        if (!name.empty()) return name;
      }
    }
    if (auto sub = e.find("entities"); sub != e.end()) push_all(*sub);
  }
  return "";
}

// Reads each member on its own: absent or null leaves its field unset, a wrong type fails the
// whole answer.
base::Result<RDAPInfo> ParseRDAP(std::string_view body, base::Time now) {
  RDAPInfo info;
  try {
    json doc = json::parse(body);
    must(doc.is_object(), "answer");
    if (auto events = doc.find("events"); events != doc.end() && !events->is_null()) {
      must(events->is_array(), "events");
      for (const json& ev : *events) {
        must(ev.is_object(), "events");
        std::string action, date;
        if (auto a = ev.find("eventAction"); a != ev.end() && !a->is_null()) {
          must(a->is_string(), "eventAction");
          action = a->get<std::string>();
        }
        if (auto d = ev.find("eventDate"); d != ev.end() && !d->is_null()) {
          must(d->is_string(), "eventDate");
          date = d->get<std::string>();
        }
        // A registry may state a date beyond the clock (an expiry in 9999): it is held at the end.
        auto when = base::parse_rfc3339(date, base::Beyond::hold);
        // A missing or unreadable date skips only this event, unlike a date of the wrong type.
        // When an action appears twice, the later readable date wins.
        if (!when) continue;
        if (action == "expiration") info.Expires = *when;
        if (action == "registration") info.Registered = *when;
      }
    }
    if (auto st = doc.find("status"); st != doc.end() && !st->is_null()) {
      must(st->is_array(), "status");
      for (const json& s : *st) {
        must(s.is_string(), "status");
        info.Statuses.push_back(base::cut_text(s.get<std::string>()));
      }
    }
    if (auto ns = doc.find("nameservers"); ns != doc.end() && !ns->is_null()) {
      must(ns->is_array(), "nameservers");
      for (const json& n : *ns) {
        must(n.is_object(), "nameservers");
        auto ldh = n.find("ldhName");
        if (ldh == n.end() || ldh->is_null()) continue;
        must(ldh->is_string(), "ldhName");
        std::string name = base::to_lower(strip_dots(ldh->get<std::string>()));
        if (!name.empty()) info.Nameservers.push_back(std::move(name));
      }
    }
    if (auto sec = doc.find("secureDNS"); sec != doc.end() && !sec->is_null()) {
      must(sec->is_object(), "secureDNS");
      if (auto ds = sec->find("delegationSigned"); ds != sec->end() && !ds->is_null()) {
        must(ds->is_boolean(), "delegationSigned");
        info.DNSSEC = ds->get<bool>();
      }
    }
    if (auto ents = doc.find("entities"); ents != doc.end() && !ents->is_null()) {
      must(ents->is_array(), "entities");
      info.Registrar = base::cut_text(findRegistrar(*ents));
    }
  } catch (const std::exception& e) {
    return base::fail(std::string("rdap: ") + base::cut_text(e.what()));
  }
  if (!base::is_zero(info.Expires)) {
    // In whole seconds: a held expiry lies further from now than the clock can count.
    const std::int64_t secs = base::to_unix(info.Expires) - base::to_unix(now);
    // Division truncates toward zero: 36 hours left gives 1, and 12 hours past the expiry gives 0.
    info.DaysLeft = static_cast<int>(secs / 86400);
  }
  return info;
}

std::string rdapProblem(const RDAPInfo& info, base::Time now) {
  // An expiry 12 hours ago is not yet reported as a problem; one 25 hours ago is.
  if (!base::is_zero(info.Expires) && info.Expires < now - 24h) {
    return "expired " + date_text(info.Expires);
  }
  for (const std::string& s : info.Statuses) {
    // The first status that matches decides, in the registry's order. Both spellings occur:
    // clientHold as in EPP and client hold as in RDAP.
    std::string l = base::to_lower(s);
    if (l == "inactive") return "inactive at the registry (no delegation)";
    if (l == "clienthold" || l == "serverhold" || l == "client hold" || l == "server hold") {
      return "on hold at the registry (" + s + ")";
    }
    if (l == "pendingdelete" || l == "pending delete") return "pending delete";
    if (l == "redemptionperiod" || l == "redemption period") return "in redemption period";
  }
  return "";
}

// Accepts a number of seconds or an HTTP date and returns zero for what cannot be used: empty,
// unreadable, past, or more than six hours ahead.
base::Duration retryAfter(std::string_view value, base::Time now) {
  std::string v(base::trim(value));
  if (v.empty()) return {};
  base::Duration d{};
  int64_t n = 0;
  if (base::parse_int(v, &n)) {
    // Bounded before the conversion, since a huge count of seconds would overflow the duration's
    // nanoseconds.
    if (n <= 0 || n > 6 * 3600) return {};
    d = std::chrono::seconds(n);
  } else {
    // The three HTTP date forms: the current one, the older one with a full weekday and two-digit
    // year, and that of asctime.
    static const char* const forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                        "%a %b %e %H:%M:%S %Y"};
    bool parsed = false;
    for (const char* form : forms) {
      std::tm tm{};
      const char* end = strptime(v.c_str(), form, &tm);
      // The form must use up the whole text; trailing characters make it a mismatch.
      if (end && *end == '\0') {
        auto when = base::civil_time(tm, base::Beyond::hold);
        if (!when) return {};
        d = *when - now;
        parsed = true;
        break;
      }
    }
    if (!parsed) return {};
  }
  if (d.count() <= 0 || d > kLongestPause) return {};
  return d;
}

std::vector<Result> RDAP(const base::Context& parent, Options o, RDAPParams p, base::Time now) {
  base::Context ctx = parent.with_timeout(timeout(o));
  auto start = Clock::now();
  Result r;
  r.TS = now;
  r.Pair = "single";
  // Every way out ends here: it completes the shared r, so Problems, Extra and RetryAfter must be
  // set before the call. Total runs up to this call, including a wait for the bootstrap lock.
  auto finish = [&](std::string status, std::string cls, std::string message) {
    r.Total = Clock::now() - start;
    r.Status = std::move(status);
    r.ErrorClass = std::move(cls);
    // Messages can quote the registry's answer (a parser quotes the token it failed on).
    r.Error = base::cut_text(valid_utf8(message));
    return std::vector<Result>{r};
  };
  std::string name = strip_dots(base::lower(p.Domain));
  if (!rdap_name(name)) {
    // The name goes into the registry's URL: only a plain (A-label) domain name may.
    return finish("unknown", "protocol",
                  "not a domain name: " + base::quote(p.Domain) +
                      " (letters, digits, hyphens and dots only; IDNs as A-labels)");
  }
  auto base_url = rdapBase(ctx, o, name);
  if (!base_url) {
    // No RDAP for the TLD is a fact and carries no class; a failed bootstrap download is classed
    // dns.
    if (base_url.error().no_rdap) return finish("unknown", "", base_url.error().text);
    return finish("unknown", "dns", base_url.error().text);
  }
  GetRequest req;
  req.headers = {{"User-Agent", userAgent(o)}, {"Accept", "application/rdap+json"}};
  req.limit = kBodyLimit;
  req.https_only = true;
  std::string q = name;
  Outcome<GetAnswer> got;
  for (;;) {
    req.url = *base_url + "domain/" + q;
    got = guarded_get(ctx, o, req);
    if (!got) {
      // A request that cannot be made (a bad or non-https address) is the registry's fault,
      // not the network's.
      const Failure& f = got.error();
      if (f.kind == FaultKind::protocol) return finish("unknown", "protocol", f.text);
      Classified c = classify(f);
      return finish("unknown", f.kind == FaultKind::refused ? "ssrf" : c.cls, c.message);
    }
    if (got->status != 404) break;
    auto dot = q.find('.');
    // Goes up one label per 404 and stops at two: a.b.example.com, b.example.com, example.com. The
    // climb never reaches a bare TLD.
    if (dot == std::string::npos || q.find('.', dot + 1) == std::string::npos) break;
    q = q.substr(dot + 1);
  }
  const GetAnswer& a = *got;
  // Reached only when the shortest name tried is unknown too, so the domain has no record at any
  // level.
  if (a.status == 404) {
    r.Problems = {"registration"};
    return finish("down", "content", "not found at the registry");
  }
  if (a.status == 429) {
    std::string message = "registry rate-limits (429)";
    // A Retry-After date is measured from the present moment, since the requests have taken time
    // since now was passed in.
    base::Duration pause = retryAfter(a.header("Retry-After"), base::now());
    if (pause.count() > 0) {
      r.RetryAfter = pause;
      message += ", asks for " + rounded_text(pause, 1s);
    }
    return finish("unknown", "http", message);
  }
  if (a.status != 200) {
    return finish("unknown", "http", "registry answered HTTP " + std::to_string(a.status));
  }
  // Looked at only after the status, so a 404 or 429 counts even when its body has a fault.
  if (a.body_fault) return finish("unknown", "protocol", a.body_fault->text);
  auto info = ParseRDAP(a.body, now);
  if (!info) return finish("unknown", "protocol", info.error().message());
  // The name that was answered, which is a parent when the loop moved up, not what the body
  // claims.
  info->Domain = q;
  ExtraWriter extra;
  extra.set("rdap", rdap_json(*info));
  std::string says;
  if (!base::is_zero(info->Expires)) {
    says = "expires " + date_text(info->Expires);
    if (info->DaysLeft > 0) says += ", in " + std::to_string(info->DaysLeft) + " days";
  }
  if (q != name) {
    says = "no registry record of its own; the parent " + q + (says.empty() ? "" : " " + says);
  }
  if (!says.empty()) extra.set("says", json_string(says));
  // Stored before the verdict, so a down result carries the registry's record as well.
  r.Extra = extra.text();
  std::string problem = rdapProblem(*info, now);
  if (!problem.empty()) {
    r.Problems = {"registration"};
    return finish("down", "content", problem);
  }
  return finish("ok", "", "");
}

namespace test_hooks {

// Clearing the map and the time with the new address, under one lock, makes the next rdapBase
// download from it instead of using the old answers.
bool set_rdap_bootstrap(std::string url) {
  if (!is_https(url)) return false;
  Bootstrap& b = bootstrap();
  std::lock_guard lock(b.mu);
  b.url = std::move(url);
  b.bases.clear();
  b.fetched.reset();
  return true;
}

void age_rdap_bootstrap(base::Duration d) {
  Bootstrap& b = bootstrap();
  std::lock_guard lock(b.mu);
  // Moves the download time back: 25 hours make the next lookup fetch again. Without a map there
  // is nothing to age.
  if (b.fetched) *b.fetched -= d;
}

}  // namespace test_hooks

}  // namespace kestrane::checks
