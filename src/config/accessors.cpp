// The accessors: an override read by its setting's reader, else the file's value, else the
// setting's built-in default.
#include <algorithm>

#include "base/text.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"

namespace kestrane::config {

namespace {

using namespace std::chrono_literals;

// Built-in probe timeouts that come before the file's checks.timeout.
std::optional<base::Duration> kind_timeout(std::string_view kind) {
  // These kinds do not reach checks.timeout: TimeoutFor("ping") gives 5 s even when the file says
  // 20 s, while "http" gets nullopt here and falls through to the file.
  if (kind == "ping" || kind == "port") return base::Duration(5s);
  if (kind == "dns" || kind == "tls" || kind == "mysql") return base::Duration(10s);
  return std::nullopt;
}

// The override of a key read by its setting's reader; none when absent or unreadable.
std::optional<base::Duration> override_duration(const Config& c, std::string_view key) {
  const Setting* s = find_setting(key);
  auto v = c.override_value(key);
  // A key outside the settings table has no reader, so it counts as absent, like a value the
  // reader refuses; the accessor then moves on to its next source.
  if (s == nullptr || !v) return std::nullopt;
  return read_duration(*s, *v);
}

std::optional<int64_t> override_whole(const Config& c, std::string_view key) {
  const Setting* s = find_setting(key);
  auto v = c.override_value(key);
  if (s == nullptr || !v) return std::nullopt;
  return read_whole(*s, *v);
}

std::optional<double> override_real(const Config& c, std::string_view key) {
  const Setting* s = find_setting(key);
  auto v = c.override_value(key);
  if (s == nullptr || !v) return std::nullopt;
  return read_real(*s, *v);
}

// A setting's built-in default, read by its own reader.
std::string_view default_text(std::string_view key) {
  const Setting* s = find_setting(key);
  return s == nullptr ? std::string_view() : s->fallback;
}

// A key without a setting, or a fallback its own reader refuses, gives zero instead of an error.
base::Duration default_duration(std::string_view key) {
  const Setting* s = find_setting(key);
  if (s == nullptr) return base::Duration(0);
  return read_duration(*s, s->fallback).value_or(base::Duration(0));
}

int64_t default_whole(std::string_view key) {
  const Setting* s = find_setting(key);
  if (s == nullptr) return 0;
  return read_whole(*s, s->fallback).value_or(0);
}

int64_t at_least_two(int64_t n) { return n < 2 ? 2 : n; }

// One dot goes, so "ns1.example.com." and "ns1.example.com" compare equal in OwnNameserver; "a.."
// still keeps one.
std::string trailing_dot_dropped(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Defaults fills checks.intervals before the file is read, so the map answers for the kinds listed
// there. The setting's default serves the rest, and a kind known to neither gets zero.
base::Duration Config::Interval(std::string_view kind) const {
  const std::string key = "checks.intervals." + std::string(kind);
  if (auto d = override_duration(*this, key)) return *d;
  if (auto it = checks.intervals.find(std::string(kind)); it != checks.intervals.end()) {
    return it->second.value;
  }
  return default_duration(key);
}

base::Duration Config::TimeoutFor(std::string_view kind) const {
  if (auto d = override_duration(*this, "checks.timeouts." + std::string(kind))) return *d;
  if (auto d = kind_timeout(kind)) return *d;
  return checks.timeout.value;
}

// The floor of two applies to the override and the file's value alike: an override of 1 gives 2.
// SuccessesFor has no such floor, so its 1 stays 1.
int64_t Config::FailuresFor(std::string_view kind) const {
  if (auto n = override_whole(*this, "checks.failures." + std::string(kind))) {
    return at_least_two(*n);
  }
  return at_least_two(checks.failures);
}

int64_t Config::SuccessesFor(std::string_view kind) const {
  if (auto n = override_whole(*this, "checks.successes." + std::string(kind))) return *n;
  return checks.successes;
}

// Falling back to SlowDur lets an override of the general checks.slow reach the kinds that have
// none of their own.
base::Duration Config::SlowFor(std::string_view kind) const {
  if (auto d = override_duration(*this, "checks.slow." + std::string(kind))) return *d;
  return SlowDur();
}

base::Duration Config::SlowDur() const {
  if (auto d = override_duration(*this, "checks.slow")) return *d;
  return checks.slow.value;
}

int64_t Config::CertWarn() const {
  if (auto n = override_whole(*this, "checks.cert_warn_days")) return *n;
  return checks.cert_warn_days;
}

int64_t Config::CertNotice() const {
  if (auto n = override_whole(*this, "checks.cert_notice_days")) return *n;
  // A file value below 1 counts as not given and yields the built-in default; an override is
  // returned as read, without this test. CertAlert works the same way.
  if (checks.cert_notice_days >= 1) return checks.cert_notice_days;
  return default_whole("checks.cert_notice_days");
}

int64_t Config::CertAlert() const {
  if (auto n = override_whole(*this, "checks.cert_alert_days")) return *n;
  if (checks.cert_alert_days >= 1) return checks.cert_alert_days;
  return default_whole("checks.cert_alert_days");
}

namespace {

base::Duration retention_of(const Config& c, std::string_view key, const Span& file_span) {
  if (auto d = override_duration(c, key)) return *d;
  return file_span.Duration();
}

}  // namespace

base::Duration Config::RetentionResults() const {
  return retention_of(*this, "retention.results", retention.results);
}

base::Duration Config::RetentionMetrics() const {
  return retention_of(*this, "retention.metrics", retention.metrics);
}

base::Duration Config::RetentionHistory() const {
  return retention_of(*this, "retention.history", retention.history);
}

// Returns the override's raw text without passing it through a reader, so its form may differ from
// what Span::String writes. A key other than these three gives "" unless it is overridden.
std::string Config::RetentionText(std::string_view key) const {
  if (auto v = override_value(key)) return *v;
  if (key == "retention.history") return retention.history.String();
  if (key == "retention.metrics") return retention.metrics.String();
  if (key == "retention.results") return retention.results.String();
  return "";
}

std::vector<std::string> Config::Quiet() const {
  auto v = override_value("alerts.quiet");
  if (!v) return {};
  return splitList(*v);
}

// Compares in lower case. A pattern is tried as a glob first; when that does not match, or
// glob_match gives nothing, a star at both ends still earns it the substring test below.
bool Config::QuietName(std::string_view name) const {
  std::string n = base::lower(name);
  for (const auto& pattern : Quiet()) {
    std::string p = base::to_lower(pattern);
    if (auto m = glob_match(p, n); m && *m) return true;
    // "*" alone begins and ends with "*" too: it silences every name, "/" or not.
    if (!p.empty() && p.front() == '*' && p.back() == '*') {
      // Strips the outer stars and searches for the rest literally: "*shop*" becomes "shop" and
      // silences "eu/shop-1". Inner stars are no wildcards here, so "*a*b*" looks for the text
      // "a*b".
      std::string_view core = p;
      while (!core.empty() && core.front() == '*') core.remove_prefix(1);
      while (!core.empty() && core.back() == '*') core.remove_suffix(1);
      if (n.find(core) != std::string::npos) return true;
    }
  }
  return false;
}

// An absent override compares unequal to "on", so the switch is off by default; another spelling
// such as "ON" leaves it off too.
bool Config::FirstUp() const { return override_value("alerts.first_up") == "on"; }

// No file field is consulted for this key: the built-in default follows the override directly.
// ResolverPatience and WalkTimeout do the same.
base::Duration Config::Remind() const {
  if (auto d = override_duration(*this, "alerts.remind")) return *d;
  return default_duration("alerts.remind");
}

std::string Config::PairedMode() const {
  if (auto v = override_value("checks.paired")) return *v;
  if (!checks.paired.empty()) return checks.paired;
  return std::string(default_text("checks.paired"));
}

base::Duration Config::PairedOver() const {
  if (auto d = override_duration(*this, "checks.paired_over")) return *d;
  if (checks.paired_over.value > base::Duration(0)) return checks.paired_over.value;
  return default_duration("checks.paired_over");
}

BudgetFigures Config::BudgetRates() const {
  BudgetFigures f{budget.global.per_second, budget.per_host.per_second, budget.incident_share};
  if (auto r = override_real(*this, "budget.global")) f.global = *r;
  if (auto r = override_real(*this, "budget.per_host")) f.per_host = *r;
  return f;
}

// Starts from the file's positive rates, then applies the overrides: a positive one replaces or
// adds, zero or less removes. With dns at 5 in the file and an override of 0, dns is missing from
// the result. An unreadable override leaves the file's rate in place.
std::map<std::string, double> Config::KindRates() const {
  std::map<std::string, double> out;
  for (const auto& [kind, rate] : budget.per_kind) {
    if (rate.per_second > 0) out[kind] = rate.per_second;
  }
  for (auto kind : BudgetKinds) {
    auto r = override_real(*this, "budget.per_kind." + std::string(kind));
    if (!r) continue;
    if (*r > 0) {
      out[std::string(kind)] = *r;
    } else {
      out.erase(std::string(kind));
    }
  }
  return out;
}

std::string Config::PublicBase() const {
  std::string_view base_text = public_url;
  // base_text may point into v, so v has to stay in scope until the text is copied out. A blank
  // override leaves the file's address in force.
  auto v = override_value("public_url");
  if (v && !base::trim(*v).empty()) base_text = *v;
  std::string_view t = base::trim(base_text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::vector<std::string> Config::ResolverAddrs() const {
  std::vector<std::string> entries = resolvers;
  // A non-blank override replaces the file's whole list. Entries for which hostPort gives nothing
  // are dropped below, so the result can be empty even when the list is not.
  if (auto v = override_value("resolvers"); v && !base::trim(*v).empty()) {
    entries = splitList(*v);
  }
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (auto hp = hostPort(e, "53")) out.push_back(*hp);
  }
  return out;
}

base::Duration Config::ResolverPatience() const {
  if (auto d = override_duration(*this, "checks.resolver_patience")) return *d;
  return default_duration("checks.resolver_patience");
}

base::Duration Config::WalkTimeout() const {
  if (auto d = override_duration(*this, "checks.dns_walk_timeout")) return *d;
  return default_duration("checks.dns_walk_timeout");
}

// Works on a copy, so the file's values stay untouched. An empty override is skipped and therefore
// cannot blank a field that the file sets.
Mail Config::MailConfig() const {
  Mail m = mail;
  const std::pair<const char*, std::string*> fields[] = {{"mail.smtp", &m.smtp},
                                                         {"mail.from", &m.from},
                                                         {"mail.user", &m.user},
                                                         {"mail.password", &m.password}};
  for (const auto& [key, out] : fields) {
    if (auto v = override_value(key); v && !v->empty()) *out = *v;
  }
  return m;
}

namespace {

// A positive whole setting: its override when it reads, else its default.
int64_t positive_setting(const Config& c, std::string_view key) {
  const Setting* s = find_setting(key);
  if (auto v = c.override_value(key); v && s != nullptr) {
    // Zero and negative overrides are passed over like unreadable ones, so an override cannot
    // bring the limit down to nothing.
    if (auto n = read_whole(*s, base::trim(*v)); n && *n > 0) return *n;
  }
  return default_whole(key);
}

}  // namespace

int64_t Config::InventoryNewSites() const { return positive_setting(*this, kInventoryNewSites); }

int64_t Config::TreeMonitors() const { return positive_setting(*this, kTreeMonitors); }

// The cap of 600 applies to an override that reads: "900" gives 600. An unreadable one is passed
// over for the built-in default, which is not capped.
int64_t Config::MailRate() const {
  const Setting* s = find_setting("mail.rate");
  if (auto v = override_value("mail.rate"); v && s != nullptr) {
    // The rate is free text when saved, so blanks around the number are allowed.
    if (auto n = read_whole(*s, base::trim(*v))) return std::min<int64_t>(*n, 600);
  }
  return default_whole("mail.rate");
}

std::vector<NSSet> Config::NameserverSets() const {
  auto v = override_value("dns.nameservers");
  if (!v || base::trim(*v).empty()) return {};
  auto sets = DecodeNameserverSets(*v);
  // Text that does not decode counts as no sets at all; the decoder's complaint is dropped, as
  // accessors have no way to report it.
  if (!sets) return {};
  return *sets;
}

// Both sides are trimmed, stripped of one final dot and lowered, so "NS1.Example.com." finds
// "ns1.example.com". Sets are searched in their stored order.
std::string Config::OwnNameserver(std::string_view server) const {
  std::string want = base::to_lower(trailing_dot_dropped(base::trim(server)));
  for (const auto& set : NameserverSets()) {
    for (const auto& s : set.servers) {
      if (base::to_lower(trailing_dot_dropped(base::trim(s))) == want) return set.name;
    }
  }
  return "";
}

std::vector<std::string> Config::InfraDomains() const {
  auto v = override_value("dns.infra_domains");
  if (!v) return {};
  std::vector<std::string> out;
  size_t start = 0;
  std::string_view text = *v;
  // The index runs one past the end so that the last part is flushed too. "a.com, B.org." is cut
  // at the comma (a.com), at the blank (an empty part, dropped) and at the end (b.org).
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != '\t' && text[i] != '\n') {
      continue;
    }
    std::string part =
        base::to_lower(trailing_dot_dropped(base::trim(text.substr(start, i - start))));
    start = i + 1;
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

std::string Config::ManagedNS() const {
  auto v = override_value("dns.managed_ns");
  // An absent override equals neither word, so *v is read only when it holds one of them.
  if (v == "off" || v == "strict") return *v;
  return std::string(default_text("dns.managed_ns"));
}

std::string Config::SPFInclude() const {
  auto v = override_value("dns.spf_include");
  if (!v) return "";
  return std::string(base::trim(*v));
}

// With version "1.4", public base "status.example" and a suffix "ops" that cleanSuffix leaves
// alone, the result is "Kestrane/1.4 (+status.example) ops"; an empty version reads
// "Kestrane/dev".
std::string Config::UserAgentString(std::string_view version) const {
  std::string out = "Kestrane/" + (version.empty() ? std::string("dev") : std::string(version));
  if (std::string pub = PublicBase(); !pub.empty()) out += " (+" + pub + ")";
  // A suffix saved in the settings takes the file's place, like every other setting.
  std::string_view suffix_text = checks.user_agent;
  auto v = override_value("checks.user_agent");
  if (v && !base::trim(*v).empty()) suffix_text = *v;
  if (std::string suffix = cleanSuffix(suffix_text); !suffix.empty()) out += " " + suffix;
  return out;
}

// With an empty pool even text that is no address is accepted; otherwise such text is refused. The
// address is tested both as parsed and after unmap(), so a prefix written in either form can
// match.
bool Config::InPool(std::string_view address) const {
  if (pool.empty()) return true;
  auto a = platform::net::IP::parse(address, true);
  if (!a) return false;
  platform::net::IP plain = a->unmap();
  return std::any_of(pool.begin(), pool.end(), [&](const platform::net::Prefix& p) {
    return p.contains(plain) || p.contains(*a);
  });
}

}  // namespace kestrane::config
