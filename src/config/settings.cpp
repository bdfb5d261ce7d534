// The settings table and the rules its values must pass.
#include "config/settings.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "config/config.hpp"
#include "config/values.hpp"
#include "platform/url/url.hpp"

namespace kestrane::config {

namespace {

using namespace std::chrono_literals;

// The lowest rate a kind of check may be given.
constexpr double kLowestKindRate = 0.1;

base::Result<void> refuse(std::string msg) {
  return base::fail(base::ErrKind::invalid, std::move(msg));
}

bool is_blank(std::string_view s) { return base::trim(s).empty(); }

bool is_budget_kind(std::string_view kind) {
  return std::find(BudgetKinds.begin(), BudgetKinds.end(), kind) != BudgetKinds.end();
}

// ---- the rules -----------------------------------------------------------------------------

base::Result<void> any_value(std::string_view, std::string_view) { return base::ok(); }

// Blank is accepted, meaning no public address is set. Otherwise the trimmed text must parse as
// http or https with a host; a path such as "/status" is not refused by this rule, but a query or
// fragment is.
base::Result<void> public_url_rule(std::string_view, std::string_view value) {
  if (is_blank(value)) return base::ok();
  auto u = platform::url::parse(base::trim(value));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_query ||
      u->has_fragment) {
    return refuse("public_url: an http(s) URL such as https://monitor.example.com");
  }
  return base::ok();
}

// Both ends are included: 1 and 20 pass, 0 and 21 do not. Text that parseWhole cannot read gets
// the same message as a number out of range.
base::Result<void> count_rule(std::string_view key, std::string_view value) {
  auto n = parseWhole(value);
  if (!n || *n < 1 || *n > 20) return refuse(std::string(key) + ": a count from 1 to 20");
  return base::ok();
}

// Shared by "inventory.new_sites" and "customers.tree_monitors", so changing the limit of 1000000
// moves it for both; the key in the message tells them apart.
base::Result<void> new_sites_rule(std::string_view key, std::string_view value) {
  auto n = parseWhole(base::trim(value));
  if (!n || *n < 1 || *n > 1'000'000)
    return refuse(std::string(key) + ": a count from 1 to 1000000");
  return base::ok();
}

// Expects a key that begins with "budget.per_kind.", as the family entry in the table ensures when
// the rule is reached through find_setting. On a key shorter than the prefix, substr would throw.
base::Result<void> kind_rate_rule(std::string_view key, std::string_view value) {
  if (!is_budget_kind(key.substr(std::string_view("budget.per_kind.").size()))) {
    return refuse(std::string(key) + ": no such kind of check");
  }
  auto r = parseReal(value);
  if (!r || *r < kLowestKindRate || *r > 1000) {
    return refuse(std::string(key) + ": checks a second, from 0.1 to 1000");
  }
  return base::ok();
}

// Serves the warn, notice and alert keys alike. Each value is judged alone, so the rule does not
// compare the three with one another.
base::Result<void> cert_days_rule(std::string_view key, std::string_view value) {
  auto n = parseWhole(value);
  if (!n || *n < 1 || *n > 365)
    return refuse(std::string(key) + ": a number of days from 1 to 365");
  return base::ok();
}

// Zero is refused and exactly one minute is allowed, so 60s passes and 61s does not.
base::Result<void> kind_timeout_rule(std::string_view key, std::string_view value) {
  auto d = ParseEvery(value);
  if (!d || *d <= base::Duration(0) || *d > base::Duration(1min)) {
    return refuse(std::string(key) + ": a positive duration, a minute at most");
  }
  return base::ok();
}

// Used for "checks.slow", "checks.paired_over" and the "checks.slow." family. It sets no upper
// bound.
base::Result<void> positive_duration_rule(std::string_view key, std::string_view value) {
  auto d = ParseEvery(value);
  if (!d || *d <= base::Duration(0)) return refuse(std::string(key) + ": a positive duration");
  return base::ok();
}

base::Result<void> interval_rule(std::string_view key, std::string_view value) {
  auto d = ParseEvery(value);
  // Kept apart from the minimum test so that the parser's own message is passed on, while a
  // readable but short value names the least allowed.
  if (!d) return refuse(std::string(key) + ": " + d.error().message());
  // The floor is one second for ping and twenty for any other kind: 5s passes for
  // "checks.intervals.ping" and is refused elsewhere in the family.
  base::Duration least = key == "checks.intervals.ping" ? base::Duration(1s) : base::Duration(20s);
  if (*d < least) return refuse(std::string(key) + ": under " + base::duration_text(least));
  return base::ok();
}

base::Result<void> mail_from_rule(std::string_view, std::string_view value) {
  // Starts from whether an '@' is present, and the loop can only turn the answer to false. Nothing
  // more of the address form is checked.
  bool ok = value.find('@') != std::string_view::npos;
  // Control characters (CR and LF above all) would let a setting write mail headers.
  for (char c : value) {
    // Without the cast, a signed char holding a UTF-8 byte would be negative, fall below 0x20 and
    // be taken for a control character.
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) return refuse("mail.from: an address, such as monitor@example.com");
  return base::ok();
}

base::Result<void> mail_smtp_rule(std::string_view, std::string_view value) {
  if (auto hp = hostPort(value, "587"); !hp) {
    return refuse("mail.smtp: host:port \xE2\x80\x94 " + hp.error().message());
  }
  return base::ok();
}

base::Result<void> resolvers_rule(std::string_view, std::string_view value) {
  auto entries = splitList(value);
  if (entries.size() > 8) return refuse("resolvers: eight at most, in the order they are asked");
  for (const auto& e : entries) {
    // These defaults hold when SplitHostPort yields nothing: the entry itself is the address and
    // the port is 53. When it does split, both parts are replaced and both are checked.
    std::string host = e;
    std::string port = "53";
    if (auto parts = SplitHostPort(e)) {
      host = parts->host;
      port = parts->port;
    }
    if (!platform::net::IP::parse(host, true)) {
      return refuse("resolvers: " + base::quote(e) + " is not an address (or address:port)");
    }
    auto p = parseWhole(port);
    // Port 0 is refused along with anything above 65535 or not a whole number.
    if (!p || *p < 1 || *p > 65535) {
      return refuse("resolvers: " + base::quote(e) + " \xE2\x80\x94 not a port");
    }
  }
  return base::ok();
}

base::Result<void> quiet_rule(std::string_view, std::string_view value) {
  for (const auto& pattern : splitList(value)) {
    if (!glob_match(pattern, "a")) {
      return refuse("alerts.quiet: " + base::quote(pattern) + " is not a pattern");
    }
  }
  return base::ok();
}

base::Result<void> remind_rule(std::string_view, std::string_view value) {
  // Has to come before the parse, since "off" is not a duration. read_duration handles the same
  // word when the setting is read.
  if (value == "off") return base::ok();
  auto d = ParseDuration(value);
  if (!d || *d < base::Duration(5min) || *d > base::Duration(24h)) {
    return refuse("alerts.remind: off, or a spell between 5m and 24h, such as 30m");
  }
  return base::ok();
}

base::Result<void> budget_rule(std::string_view key, std::string_view value) {
  auto r = parseReal(value);
  // The form !(*r > 0) also refuses NaN, which *r <= 0 would let through.
  if (!r || !(*r > 0) || *r > 10000)
    return refuse(std::string(key) + ": checks per second, above 0");
  return base::ok();
}

base::Result<void> paired_rule(std::string_view, std::string_view value) {
  if (value != "auto" && value != "always" && value != "off") {
    return refuse("paired: auto, always or off");
  }
  return base::ok();
}

base::Result<void> managed_ns_rule(std::string_view, std::string_view value) {
  // Unlike paired_rule, this accepts an empty value. Matching is exact, so "Zone" is refused.
  if (!value.empty() && value != "off" && value != "zone" && value != "strict") {
    return refuse("dns.managed_ns: zone (extras the zone itself names are fine), strict, or off");
  }
  return base::ok();
}

base::Result<void> on_off_rule(std::string_view key, std::string_view value) {
  if (value != "on" && value != "off") return refuse(std::string(key) + ": on or off");
  return base::ok();
}

base::Result<void> nameservers_rule(std::string_view, std::string_view value) {
  // Blank text is not valid JSON, so it is accepted here as "no sets" before the decoder can
  // report an error.
  if (is_blank(value)) return base::ok();
  auto sets = DecodeNameserverSets(value);
  if (!sets) return refuse("dns.nameservers: " + sets.error().message());
  if (sets->size() > 10) return refuse("dns.nameservers: ten sets at most");
  // DecodeNameserverSets checks types but lets nulls through as empty values, so the tests for a
  // blank name, an empty server list and an empty server below are what refuse them.
  for (const auto& set : *sets) {
    if (is_blank(set.name)) return refuse("dns.nameservers: every set needs a name");
    if (set.servers.empty() || set.servers.size() > 12) {
      return refuse("dns.nameservers: " + set.name + ": one to twelve servers");
    }
    for (const auto& server : set.servers) {
      // Trimming affects only the test. The colon in the refused characters rules out a port, and
      // the slash rules out a URL or path.
      std::string_view s = base::trim(server);
      if (s.empty() || s.find_first_of(" \t\r\n/:") != std::string_view::npos) {
        return refuse("dns.nameservers: " + base::quote(server) + " is not a host name");
      }
    }
  }
  return base::ok();
}

base::Result<void> history_rule(std::string_view key, std::string_view value) {
  auto s = ParseSpanDays(value);
  // 31 days is the shortest history accepted; 30 is refused. The other two retention keys use
  // retention_rule, with a floor of 7.
  if (!s || s->days < 31) {
    return refuse(std::string(key) + ": a span of a month at least, such as 3 years");
  }
  return base::ok();
}

base::Result<void> retention_rule(std::string_view key, std::string_view value) {
  auto s = ParseSpanDays(value);
  if (!s || s->days < 7) {
    return refuse(std::string(key) + ": a span of a week at least, such as 3 months");
  }
  return base::ok();
}

base::Result<void> user_agent_rule(std::string_view, std::string_view value) {
  if (value.size() > 60) return refuse("user_agent: the suffix is bounded at 60 characters");
  // Catches a suffix that was given but is emptied by cleanSuffix; an empty value stays valid.
  if (!value.empty() && cleanSuffix(value).empty()) {
    return refuse("user_agent: a monitor does not wear a browser's name");
  }
  return base::ok();
}

base::Result<void> infra_domains_rule(std::string_view, std::string_view value) {
  size_t start = 0;
  // Running to i == value.size() closes the last part without a separator after it. With "a.com,"
  // the final step starts at the very end and yields an empty part, which is skipped, so trailing
  // and doubled separators do no harm.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ' ' && value[i] != ',' && value[i] != '\t' &&
        value[i] != '\n') {
      continue;
    }
    std::string_view part = value.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    // The copy without outer dots is used only to look for an inner dot. A part made up of dots
    // alone becomes empty and is refused, as is a single label such as "local".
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

// An empty value passes and counts as not set; both keys using this rule have a "2s" fallback in
// the table. Given values may be exactly 200 ms or 10 s.
base::Result<void> resolver_wait_rule(std::string_view key, std::string_view value) {
  if (value.empty()) return base::ok();
  auto d = ParseEvery(value);
  if (!d || *d < base::Duration(200ms) || *d > base::Duration(10s)) {
    return refuse(std::string(key) + ": from 200 ms to 10 s");
  }
  return base::ok();
}

// ---- the table -----------------------------------------------------------------------------

constexpr Setting single(std::string_view key, Rule rule, Reader reader,
                         std::string_view fallback = {}) {
  // The false marks a key that find_setting compares whole. An omitted fallback is an empty
  // string.
  return Setting{key, false, rule, reader, fallback};
}

constexpr Setting family(std::string_view prefix, Rule rule, Reader reader,
                         std::string_view fallback = {}) {
  // The true makes find_setting treat the text as a prefix. It should end in a dot, or it would
  // also match longer names that merely begin the same way.
  return Setting{prefix, true, rule, reader, fallback};
}

// Each row pairs the rule that judges a value with the reader that says how its text is converted;
// the two are independent, so a changed format has to be changed in both. Fallbacks are written as
// setting text, such as "800ms", and must suit the row's reader. No family prefix here begins
// another, so the order of the families does not affect lookup.
constexpr Setting kSettings[] = {
    single("checks.cert_warn_days", cert_days_rule, Reader::whole),
    single("checks.cert_notice_days", cert_days_rule, Reader::positive_whole, "29"),
    single("checks.cert_alert_days", cert_days_rule, Reader::positive_whole, "7"),
    single("checks.slow", positive_duration_rule, Reader::every),
    single("checks.paired", paired_rule, Reader::text, "off"),
    single("checks.paired_over", positive_duration_rule, Reader::every, "800ms"),
    single("budget.global", budget_rule, Reader::real),
    single("budget.per_host", budget_rule, Reader::real),
    single("checks.user_agent", user_agent_rule, Reader::text),
    single("dns.nameservers", nameservers_rule, Reader::json),
    single("dns.infra_domains", infra_domains_rule, Reader::list),
    single("alerts.first_up", on_off_rule, Reader::on_off, "off"),
    single("alerts.quiet", quiet_rule, Reader::list),
    single("alerts.remind", remind_rule, Reader::remind, "off"),
    single("retention.results", retention_rule, Reader::span),
    single("retention.metrics", retention_rule, Reader::span),
    single("retention.history", history_rule, Reader::span),
    single("mail.smtp", mail_smtp_rule, Reader::text),
    single("mail.from", mail_from_rule, Reader::text),
    single("mail.user", any_value, Reader::text),
    single("mail.password", any_value, Reader::text),
    single("mail.rate", any_value, Reader::positive_whole, "30"),
    single("dns.managed_ns", managed_ns_rule, Reader::text, "zone"),
    single("dns.spf_include", any_value, Reader::text),
    single("resolvers", resolvers_rule, Reader::list),
    single("checks.resolver_patience", resolver_wait_rule, Reader::positive_every, "2s"),
    single("checks.dns_walk_timeout", resolver_wait_rule, Reader::positive_every, "2s"),
    single("public_url", public_url_rule, Reader::text),
    single("inventory.new_sites", new_sites_rule, Reader::positive_whole, "2000"),
    single("customers.tree_monitors", new_sites_rule, Reader::positive_whole, "10000"),
    family("checks.failures.", count_rule, Reader::positive_whole),
    family("checks.successes.", count_rule, Reader::positive_whole),
    family("budget.per_kind.", kind_rate_rule, Reader::real),
    family("checks.timeouts.", kind_timeout_rule, Reader::positive_every),
    family("checks.slow.", positive_duration_rule, Reader::positive_every),
    family("checks.intervals.", interval_rule, Reader::every, "5m"),
};

}  // namespace

// The span views a constant with static storage, so it and pointers into it stay valid for the
// life of the program.
std::span<const Setting> setting_table() { return kSettings; }

// Whole keys are tried before prefixes, so a single entry would win over a family that also
// matches. "checks.slow" finds its own row, while "checks.slow.ping" matches no single key and
// falls to the "checks.slow." family. Returns null for an unknown key, which callers must test.
const Setting* find_setting(std::string_view key) {
  for (const auto& s : kSettings) {
    if (!s.family && s.key == key) return &s;
  }
  for (const auto& s : kSettings) {
    if (s.family && base::starts_with(key, s.key)) return &s;
  }
  return nullptr;
}

// Converts text by the row's reader without applying the row's rule, so range limits such as those
// of interval_rule are not enforced here. Returns nullopt for unreadable text and for readers that
// do not give a duration.
std::optional<base::Duration> read_duration(const Setting& s, std::string_view value) {
  switch (s.reader) {
    case Reader::every:
    case Reader::positive_every: {
      auto d = ParseEvery(value);
      // The two readers differ only at zero and below: "every" returns such a value as parsed,
      // "positive_every" gives nullopt.
      if (!d || (s.reader == Reader::positive_every && *d <= base::Duration(0))) {
        return std::nullopt;
      }
      return *d;
    }
    case Reader::remind: {
      // Blank and "off" both become zero, so a caller can tell reminders turned off from text that
      // could not be read, which is nullopt.
      if (is_blank(value) || value == "off") return base::Duration(0);
      auto d = ParseDuration(value);
      if (!d) return std::nullopt;
      return *d;
    }
    case Reader::span: {
      auto d = ParseSpan(value);
      if (!d) return std::nullopt;
      return *d;
    }
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> read_whole(const Setting& s, std::string_view value) {
  // Guards against asking for a number from a row of another type; the result is the same nullopt
  // as for unreadable text.
  if (s.reader != Reader::whole && s.reader != Reader::positive_whole) return std::nullopt;
  auto n = parseWhole(value);
  // With positive_whole, 0 counts as no value, which matters for "mail.rate", whose rule accepts
  // anything.
  if (!n || (s.reader == Reader::positive_whole && *n <= 0)) return std::nullopt;
  return n;
}

// Only the reader type is checked; limits such as 0.1 to 1000 are left to the rules.
std::optional<double> read_real(const Setting& s, std::string_view value) {
  if (s.reader != Reader::real) return std::nullopt;
  return parseReal(value);
}

}  // namespace kestrane::config
