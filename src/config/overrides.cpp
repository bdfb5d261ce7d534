// Run-time setting overrides: the rule book of keys and values, and the override map.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/text.hpp"
#include "config/config.hpp"
#include "platform/url/url.hpp"

namespace kestrane::config {

namespace {

using namespace std::chrono_literals;

// The single keys the settings interface changes (the certificate notice and alert days and
// the per-kind families are decided by their own rules first).
constexpr std::string_view kOverrideKeys[] = {
    "checks.cert_warn_days",
    "checks.slow",
    "checks.paired",
    "checks.paired_over",
    "budget.global",
    "budget.per_host",
    "checks.user_agent",
    "dns.nameservers",
    "dns.infra_domains",
    "alerts.first_up",
    "alerts.quiet",
    "alerts.remind",
    "retention.results",
    "retention.metrics",
    "retention.history",
    "mail.smtp",
    "mail.from",
    "mail.user",
    "mail.password",
    "mail.rate",
    "dns.managed_ns",
    "dns.spf_include",
    "resolvers",
    "checks.resolver_patience",
    "checks.dns_walk_timeout",
    "public_url",
};

// The lowest rate a kind of check may be given.
constexpr double kLowestKindRate = 0.1;

base::Result<void> refuse(std::string msg) {
  return base::fail(base::ErrKind::invalid, std::move(msg));
}

bool is_blank(std::string_view s) { return base::trim(s).empty(); }

bool known_key(std::string_view key) {
  return std::find(std::begin(kOverrideKeys), std::end(kOverrideKeys), key) !=
         std::end(kOverrideKeys);
}

bool is_budget_kind(std::string_view kind) {
  return std::find(BudgetKinds.begin(), BudgetKinds.end(), kind) != BudgetKinds.end();
}

std::string strip_json_prefix(std::string msg) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads well on its own.
  if (base::starts_with(msg, "[json.exception.")) {
    if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

// The value of a key matched without regard to letter case, as a lenient decoder does.
const nlohmann::json* field(const nlohmann::json& obj, std::string_view name) {
  // An exact match returns at once, even when another spelling was met earlier: {"NAME": "a",
  // "name": "b"} gives "b". Without an exact match the first caseless one is used. The name passed
  // in must be lower case, because only the object's keys are lowered. The pointer refers into obj
  // and lasts no longer than obj does.
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (found == nullptr && base::to_lower(it.key()) == name) found = &it.value();
  }
  return found;
}

// ValidateOverride calls this last, once known_key has accepted the key. A key with no branch here
// passes with any value, so adding one to kOverrideKeys without a branch leaves its value
// unchecked.
base::Result<void> rule_of_key(std::string_view key, std::string_view value) {
  if (key == "mail.from") {
    bool ok = value.find('@') != std::string_view::npos;
    // Control characters (CR and LF above all) would let a setting write mail headers.
    for (char c : value) {
      // The cast matters where char is signed: bytes of 0x80 and above would otherwise be
      // negative, compare below 0x20 and be refused as control characters.
      if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ok = false;
    }
    if (!ok) return refuse("mail.from: an address, such as monitor@example.com");
    return base::ok();
  }
  if (key == "mail.smtp") {
    // Only the success of the split matters; the parsed host and port are dropped, and the setting
    // keeps its original text.
    if (auto hp = hostPort(value, "587"); !hp) {
      return refuse("mail.smtp: host:port \xE2\x80\x94 " + hp.error().message());
    }
    return base::ok();
  }
  if (key == "resolvers") {
    auto entries = splitList(value);
    if (entries.size() > 8) return refuse("resolvers: eight at most, in the order they are asked");
    for (const auto& e : entries) {
      std::string host = e;
      std::string port = "53";
      // When the split yields nothing, the whole entry is taken as the address and port "53"
      // stands, which passes the range check below. A host name is refused in either form, since
      // the host part must parse as an IP address.
      if (auto parts = SplitHostPort(e)) {
        host = parts->host;
        port = parts->port;
      }
      if (!platform::net::IP::parse(host, true)) {
        return refuse("resolvers: " + base::quote(e) + " is not an address (or address:port)");
      }
      auto p = parseWhole(port);
      if (!p || *p < 1 || *p > 65535) {
        return refuse("resolvers: " + base::quote(e) + " \xE2\x80\x94 not a port");
      }
    }
    return base::ok();
  }
  if (key == "checks.slow" || key == "checks.paired_over") {
    auto d = ParseEvery(value);
    if (!d || *d <= base::Duration(0)) return refuse(std::string(key) + ": a positive duration");
    return base::ok();
  }
  if (key == "alerts.quiet") {
    for (const auto& pattern : splitList(value)) {
      if (!globMatch(pattern, "a")) {
        return refuse("alerts.quiet: " + base::quote(pattern) + " is not a pattern");
      }
    }
    return base::ok();
  }
  if (key == "alerts.remind") {
    if (value == "off") return base::ok();
    auto d = ParseDuration(value);
    // Both ends are allowed: 5m and 24h pass, 4m59s does not. The word "off" has to be accepted
    // before this point because it is not a duration.
    if (!d || *d < base::Duration(5min) || *d > base::Duration(24h)) {
      return refuse("alerts.remind: off, or a spell between 5m and 24h, such as 30m");
    }
    return base::ok();
  }
  if (key == "budget.global" || key == "budget.per_host") {
    auto r = parseReal(value);
    // Written as !(*r > 0) rather than *r <= 0 so that a NaN, for which every ordered comparison
    // is false, is refused too.
    if (!r || !(*r > 0) || *r > 10000) {
      return refuse(std::string(key) + ": checks per second, above 0");
    }
    return base::ok();
  }
  if (key == "checks.paired") {
    if (value != "auto" && value != "always" && value != "off") {
      return refuse("paired: auto, always or off");
    }
    return base::ok();
  }
  if (key == "dns.managed_ns") {
    if (!value.empty() && value != "off" && value != "zone" && value != "strict") {
      return refuse("dns.managed_ns: zone (extras the zone itself names are fine), strict, or off");
    }
    return base::ok();
  }
  if (key == "alerts.first_up") {
    if (value != "on" && value != "off") return refuse("alerts.first_up: on or off");
    return base::ok();
  }
  if (key == "dns.nameservers") {
    // A blank value has to be let through before decoding, because empty text is not valid JSON
    // and would be reported as a parse error.
    if (is_blank(value)) return base::ok();
    auto sets = DecodeNameserverSets(value);
    if (!sets) return refuse("dns.nameservers: " + sets.error().message());
    if (sets->size() > 10) return refuse("dns.nameservers: ten sets at most");
    for (const auto& set : *sets) {
      // The decoder turns a null set, or a set with no name, into one with an empty name; this is
      // where such a set is refused.
      if (is_blank(set.name)) return refuse("dns.nameservers: every set needs a name");
      if (set.servers.empty() || set.servers.size() > 12) {
        return refuse("dns.nameservers: " + set.name + ": one to twelve servers");
      }
      for (const auto& server : set.servers) {
        std::string_view s = base::trim(server);
        // Spaces around a server are tolerated, but inside it a space, slash or colon is refused,
        // so "ns1.example.com:53" and a full URL both fail. A null server was decoded as an empty
        // string and is refused here as well.
        if (s.empty() || s.find_first_of(" \t\r\n/:") != std::string_view::npos) {
          return refuse("dns.nameservers: " + base::quote(server) + " is not a host name");
        }
      }
    }
    return base::ok();
  }
  if (key == "retention.history") {
    auto s = ParseSpanDays(value);
    if (!s || s->days < 31) {
      return refuse(std::string(key) + ": a span of a month at least, such as 3 years");
    }
    return base::ok();
  }
  if (key == "retention.metrics" || key == "retention.results") {
    auto s = ParseSpanDays(value);
    if (!s || s->days < 7) {
      return refuse(std::string(key) + ": a span of a week at least, such as 3 months");
    }
    return base::ok();
  }
  if (key == "checks.user_agent") {
    if (value.size() > 60) return refuse("user_agent: the suffix is bounded at 60 characters");
    // An empty suffix is allowed. A suffix that was given but of which cleanSuffix leaves nothing
    // is refused, rather than being accepted and then having no effect.
    if (!value.empty() && cleanSuffix(value).empty()) {
      return refuse("user_agent: a monitor does not wear a browser's name");
    }
    return base::ok();
  }
  if (key == "dns.infra_domains") {
    size_t start = 0;
    // The loop runs one step past the last character so that the final part is handled like the
    // others. In "a.com, b.org" the parts end at 5, 6 and 12: "a.com", an empty one between comma
    // and space that is skipped, and "b.org". The size test comes first so that value[i] is not
    // read at the end.
    for (size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] != ' ' && value[i] != ',' && value[i] != '\t' &&
          value[i] != '\n') {
        continue;
      }
      std::string_view part = value.substr(start, i - start);
      start = i + 1;
      if (part.empty()) continue;
      // Outer dots are stripped only to look for an inner one: ".example.com" and "example.com."
      // pass, while ".local" and "com." are refused because no dot is left.
      std::string_view bare = part;
      while (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
      while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
      if (part.find_first_of("/:") != std::string_view::npos ||
          bare.find('.') == std::string_view::npos) {
        return refuse("dns.infra_domains: " + base::quote(part) + " is not a domain");
      }
    }
    return base::ok();
  }
  if (key == "checks.resolver_patience" || key == "checks.dns_walk_timeout") {
    // Empty is accepted ahead of the range test, which means the setting can be cleared. Otherwise
    // 200 ms and 10 s are both allowed.
    if (value.empty()) return base::ok();
    auto d = ParseEvery(value);
    if (!d || *d < base::Duration(200ms) || *d > base::Duration(10s)) {
      return refuse(std::string(key) + ": from 200 ms to 10 s");
    }
    return base::ok();
  }
  // public_url (blank), mail.user, mail.password, mail.rate, dns.spf_include: anything.
  return base::ok();
}

}  // namespace

base::Result<std::vector<NSSet>> DecodeNameserverSets(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::ErrKind::invalid, strip_json_prefix(e.what()));
  }
  const auto wrong = [](std::string_view what) {
    return base::fail(base::ErrKind::invalid,
                      "cannot read " + std::string(what) +
                          ": a list of {\"name\": ..., \"servers\": [...]} sets is expected");
  };
  std::vector<NSSet> out;
  // A JSON null counts as an empty list, the same result as "[]".
  if (doc.is_null()) return out;
  if (!doc.is_array()) return wrong("the value");
  for (const auto& item : doc) {
    NSSet set;
    if (item.is_null()) {
      // A null item keeps its place as an empty set instead of being dropped, so that the rule can
      // refuse it.
      out.push_back(set);
      continue;
    }
    if (!item.is_object()) return wrong("a set");
    if (const auto* name = field(item, "name"); name != nullptr && !name->is_null()) {
      if (!name->is_string()) return wrong("a set's name");
      set.name = name->get<std::string>();
    }
    if (const auto* servers = field(item, "servers"); servers != nullptr && !servers->is_null()) {
      if (!servers->is_array()) return wrong("a set's servers");
      for (const auto& s : *servers) {
        if (s.is_null()) {
          set.servers.emplace_back();
        } else if (s.is_string()) {
          set.servers.push_back(s.get<std::string>());
        } else {
          return wrong("a server");
        }
      }
    }
    out.push_back(std::move(set));
  }
  return out;
}

// The order of the tests matters. Families such as "checks.timeouts." and keys such as
// "checks.cert_notice_days" are absent from kOverrideKeys, so they must be decided before the
// known_key test, which would refuse them.
base::Result<void> ValidateOverride(std::string_view key, std::string_view value) {
  // A blank value skips this block and is accepted further down, by known_key and then the end of
  // rule_of_key.
  if (key == "public_url" && !is_blank(value)) {
    auto u = platform::url::parse(base::trim(value));
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_query ||
        u->has_fragment) {
      return refuse("public_url: an http(s) URL such as https://monitor.example.com");
    }
    return base::ok();
  }
  if (base::starts_with(key, "checks.failures.") || base::starts_with(key, "checks.successes.")) {
    auto n = parseWhole(value);
    if (!n || *n < 1 || *n > 20) return refuse(std::string(key) + ": a count from 1 to 20");
    return base::ok();
  }
  if (base::starts_with(key, "budget.per_kind.")) {
    // Cuts off the prefix and looks up the remainder among BudgetKinds. The other families here do
    // not check the kind that follows their prefix.
    if (!is_budget_kind(key.substr(std::string_view("budget.per_kind.").size()))) {
      return refuse(std::string(key) + ": no such kind of check");
    }
    auto r = parseReal(value);
    if (!r || *r < kLowestKindRate || *r > 1000) {
      return refuse(std::string(key) + ": checks a second, from 0.1 to 1000");
    }
    return base::ok();
  }
  if (key == "checks.cert_notice_days" || key == "checks.cert_warn_days" ||
      key == "checks.cert_alert_days") {
    auto n = parseWhole(value);
    if (!n || *n < 1 || *n > 365)
      return refuse(std::string(key) + ": a number of days from 1 to 365");
    return base::ok();
  }
  if (base::starts_with(key, "checks.timeouts.")) {
    auto d = ParseEvery(value);
    if (!d || *d <= base::Duration(0) || *d > base::Duration(1min)) {
      return refuse(std::string(key) + ": a positive duration, a minute at most");
    }
    return base::ok();
  }
  // The trailing dot keeps the plain "checks.slow" key out of this branch; that one goes on to
  // rule_of_key.
  if (base::starts_with(key, "checks.slow.")) {
    auto d = ParseEvery(value);
    if (!d || *d <= base::Duration(0)) return refuse(std::string(key) + ": a positive duration");
    return base::ok();
  }
  if (base::starts_with(key, "checks.intervals.")) {
    auto d = ParseEvery(value);
    // A parse failure is reported apart from a too short interval, so the parser's own message
    // reaches the user.
    if (!d) return refuse(std::string(key) + ": " + d.error().message());
    // Ping may run every second; any other kind needs at least 20 seconds, so 10s passes for
    // "checks.intervals.ping" only.
    base::Duration least =
        key == "checks.intervals.ping" ? base::Duration(1s) : base::Duration(20s);
    if (*d < least) return refuse(std::string(key) + ": under " + base::duration_text(least));
    return base::ok();
  }
  if (!known_key(key)) return refuse(base::quote(key) + " is not a setting the interface changes");
  return rule_of_key(key, value);
}

// ---- the override map ----------------------------------------------------------------------

struct Config::Overrides {
  // Mutable so that const readers can take the shared lock. A shared_mutex cannot be moved, so it
  // lives behind the ov_ pointer, which lets Config itself be movable.
  mutable std::shared_mutex mu;
  std::map<std::string, std::string> values;  // guarded by mu; replaced whole, never edited
};

Config::Config() : ov_(std::make_unique<Overrides>()) { Defaults(*this); }
// Defaulted here, where Overrides is a complete type, because the unique_ptr needs that to delete
// it.
Config::~Config() = default;
// Moving hands over the pointer and leaves the source with a null ov_, which is why the methods
// below test it. No lock is taken, so no other thread may be using either object during a move.
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;

// Replaces the whole map: a key missing from settings loses its override. Everything is validated
// first, so one bad entry returns its error and leaves the current overrides as they were.
base::Result<void> Config::SetOverrides(std::map<std::string, std::string> settings) {
  for (const auto& [key, value] : settings) {
    if (auto ok = ValidateOverride(key, value); !ok) return ok;
  }
  if (!ov_) ov_ = std::make_unique<Overrides>();
  // Taken only after validation, so readers are kept waiting just for the swap.
  std::unique_lock lock(ov_->mu);
  ov_->values.swap(settings);
  lock.unlock();
  // The previous map is released here, outside the lock.
  return base::ok();
}

std::map<std::string, std::string> Config::OverrideValues() const {
  if (!ov_) return {};
  std::shared_lock lock(ov_->mu);
  // The copy is made before the lock is released, so the caller gets a consistent snapshot that
  // later replacements do not touch.
  return ov_->values;
}

// An absent key gives nullopt, which is distinct from an override set to an empty string. The
// value is returned as a copy because a reference could dangle once SetOverrides swaps the map.
std::optional<std::string> Config::override_value(std::string_view key) const {
  if (!ov_) return std::nullopt;
  std::shared_lock lock(ov_->mu);
  auto it = ov_->values.find(std::string(key));
  if (it == ov_->values.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrane::config
