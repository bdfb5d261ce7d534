// Run-time setting overrides: the rule book, installation, and accessor precedence.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "config/config.hpp"

namespace kestrane::config {
namespace {

using namespace std::chrono_literals;

// One setting as a caller would send it, with the verdict expected from ValidateOverride.
struct RuleCase {
  const char* key;
  // Raw text, before any trimming or parsing; several cases depend on its spaces, signs or line
  // breaks.
  const char* value;
  const char* want;  // "" when accepted
};

// Printed as key=value, so the test's listing is the same on every build.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.key << "=" << std::string(c.value).substr(0, 24);
}

// A readable, stable case name: the key and the value with every other character as "_",
// numbered to keep equal keys apart.
std::string case_name(const testing::TestParamInfo<RuleCase>& info) {
  // Cutting the value at 24 characters keeps long lists and JSON from making unwieldy names. Two
  // values may then look alike, which the index added at the end settles.
  std::string out = std::string(info.param.key) + "_" + std::string(info.param.value).substr(0, 24);
  for (char& ch : out) {
    // The cast matters because isalnum is undefined for negative values, and char may be signed,
    // as with the bytes of non-ASCII text.
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
  }
  // GoogleTest refuses duplicate names. The first case of Families, checks.failures.http with 20,
  // becomes checks_failures_http_20_0.
  return out + "_" + std::to_string(info.index);
}

class OverrideRules : public testing::TestWithParam<RuleCase> {};

// Exercises the rules alone, with no Config and nothing installed.
TEST_P(OverrideRules, AcceptOrRefuseWithTheirMessage) {
  const auto& c = GetParam();
  auto r = ValidateOverride(c.key, c.value);
  // Goes through string_view because comparing the pointer with "" would compare addresses instead
  // of text.
  if (std::string_view(c.want).empty()) {
    EXPECT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().message();
  } else {
    // Stops here when a bad value was accepted, since the next line reads the error of r.
    ASSERT_FALSE(r) << c.key << "=" << c.value;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Limits are tested from both sides where that matters: a count of 20 passes and 21 fails, a
// timeout of 1m passes and 61s fails. NaN needs its own case because it compares false with both
// ends of a range, so a test for "too small or too large" would let it through. Kind names are
// checked for budget.per_kind, yet checks.failures takes "anything". An interval's floor depends
// on its kind, 1s for ping and 20s for http.
INSTANTIATE_TEST_SUITE_P(
    Families, OverrideRules,
    testing::Values(
        RuleCase{"checks.failures.http", "20", ""},
        RuleCase{"checks.failures.http", "21", "checks.failures.http: a count from 1 to 20"},
        RuleCase{"checks.successes.dns", "0", "checks.successes.dns: a count from 1 to 20"},
        RuleCase{"checks.failures.anything", "+3", ""},
        RuleCase{"budget.per_kind.smart", "1", "budget.per_kind.smart: no such kind of check"},
        RuleCase{"budget.per_kind.http", "1001",
                 "budget.per_kind.http: checks a second, from 0.1 to 1000"},
        RuleCase{"budget.per_kind.http", "0",
                 "budget.per_kind.http: checks a second, from 0.1 to 1000"},
        RuleCase{"budget.per_kind.http", "NaN",
                 "budget.per_kind.http: checks a second, from 0.1 to 1000"},
        RuleCase{"budget.per_kind.sitemap", "0.1", ""},
        RuleCase{"checks.cert_notice_days", "365", ""},
        RuleCase{"checks.cert_alert_days", "366",
                 "checks.cert_alert_days: a number of days from 1 to 365"},
        RuleCase{"checks.cert_warn_days", "0",
                 "checks.cert_warn_days: a number of days from 1 to 365"},
        RuleCase{"checks.timeouts.http", "1m", ""},
        RuleCase{"checks.timeouts.http", "61s",
                 "checks.timeouts.http: a positive duration, a minute at most"},
        RuleCase{"checks.timeouts.http", "0",
                 "checks.timeouts.http: a positive duration, a minute at most"},
        RuleCase{"checks.timeouts.http", "whenever",
                 "checks.timeouts.http: a positive duration, a minute at most"},
        RuleCase{"checks.slow.tls", "0s", "checks.slow.tls: a positive duration"},
        RuleCase{"checks.intervals.ping", "500ms", "checks.intervals.ping: under 1s"},
        RuleCase{"checks.intervals.http", "19s", "checks.intervals.http: under 20s"},
        RuleCase{"checks.intervals.dns", "2 days", ""},
        RuleCase{"checks.intervals.dns", "often",
                 "checks.intervals.dns: \"often\" is not a duration (try 30s, 5m, 1h, 2d)"},
        RuleCase{"checks.interval.dns", "5m",
                 "\"checks.interval.dns\" is not a setting the interface changes"}),
    case_name);

// Some rules here are narrower or wider than they look. alerts.remind takes 24h but not the equal
// 1d, though other durations may be in days. mail.password and mail.rate accept whatever text
// comes, and it is the MailRate accessor that copes with "lots". Resolvers may be separated by
// commas or spaces, but must be addresses. The JSON of dns.nameservers may write its keys as
// "name" or "Name". A month is 31 days, so 30 days of history fall short of it.
INSTANTIATE_TEST_SUITE_P(
    Keys, OverrideRules,
    testing::Values(
        RuleCase{"public_url", "https://status.example.com", ""}, RuleCase{"public_url", "  ", ""},
        RuleCase{"public_url", "https://x.example/?a=1",
                 "public_url: an http(s) URL such as https://monitor.example.com"},
        RuleCase{"public_url", "ftp://x.example",
                 "public_url: an http(s) URL such as https://monitor.example.com"},
        RuleCase{"mail.from", "monitor@example.com", ""},
        RuleCase{"mail.from", "monitor example.com",
                 "mail.from: an address, such as monitor@example.com"},
        RuleCase{"mail.from", "a@b\r\nBcc: x@y",
                 "mail.from: an address, such as monitor@example.com"},
        RuleCase{"mail.smtp", "relay.example.com", ""},
        RuleCase{"mail.smtp", "relay example",
                 "mail.smtp: host:port \xE2\x80\x94 \"relay example\" is not a host or host:port"},
        RuleCase{"mail.password", "anything at all \n", ""}, RuleCase{"mail.rate", "lots", ""},
        RuleCase{"resolvers", "192.0.2.53:5353, 2001:db8::53", ""},
        RuleCase{"resolvers",
                 "1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5 1.1.1.6 1.1.1.7 1.1.1.8 1.1.1.9",
                 "resolvers: eight at most, in the order they are asked"},
        RuleCase{"resolvers", "192.0.2.53:0",
                 "resolvers: \"192.0.2.53:0\" \xE2\x80\x94 not a port"},
        RuleCase{"resolvers", "dns.example.com",
                 "resolvers: \"dns.example.com\" is not an address (or address:port)"},
        RuleCase{"checks.slow", "0", "checks.slow: a positive duration"},
        RuleCase{"checks.paired_over", "1.5s", ""},
        RuleCase{"alerts.quiet", "*test*, backup-?", ""},
        RuleCase{"alerts.quiet", "ok [a-", "alerts.quiet: \"[a-\" is not a pattern"},
        RuleCase{"alerts.remind", "24h", ""}, RuleCase{"alerts.remind", "5m", ""},
        RuleCase{"alerts.remind", "off", ""},
        RuleCase{"alerts.remind", "4m59s",
                 "alerts.remind: off, or a spell between 5m and 24h, such as 30m"},
        RuleCase{"alerts.remind", "25h",
                 "alerts.remind: off, or a spell between 5m and 24h, such as 30m"},
        RuleCase{"alerts.remind", "1d",
                 "alerts.remind: off, or a spell between 5m and 24h, such as 30m"},
        RuleCase{"budget.global", "10000", ""},
        RuleCase{"budget.per_host", "0", "budget.per_host: checks per second, above 0"},
        RuleCase{"checks.paired", "sometimes", "paired: auto, always or off"},
        RuleCase{"dns.managed_ns", "", ""},
        RuleCase{"dns.managed_ns", "loose",
                 "dns.managed_ns: zone (extras the zone itself names are fine), strict, or off"},
        RuleCase{"alerts.first_up", "yes", "alerts.first_up: on or off"},
        RuleCase{"dns.nameservers", R"([{"name":"ours","servers":["ns1.example.net"]}])", ""},
        RuleCase{"dns.nameservers", "[{\"Name\":\"ours\",\"Servers\":[\" ns1.example.net \"]}]",
                 ""},
        RuleCase{"dns.nameservers", R"([{"name":" ","servers":["a"]}])",
                 "dns.nameservers: every set needs a name"},
        RuleCase{"dns.nameservers", R"([{"name":"x","servers":[]}])",
                 "dns.nameservers: x: one to twelve servers"},
        RuleCase{"dns.nameservers", R"([{"name":"x","servers":["ns1:53"]}])",
                 "dns.nameservers: \"ns1:53\" is not a host name"},
        RuleCase{
            "dns.nameservers",
            R"([{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]},{"name":"a","servers":["a"]}])",
            "dns.nameservers: ten sets at most"},
        RuleCase{"retention.history", "30 days",
                 "retention.history: a span of a month at least, such as 3 years"},
        RuleCase{"retention.history", "1 month", ""}, RuleCase{"retention.results", "1 week", ""},
        RuleCase{"retention.metrics", "6 days",
                 "retention.metrics: a span of a week at least, such as 3 months"},
        RuleCase{"checks.user_agent", "acme ops", ""},
        RuleCase{"checks.user_agent", "Mozilla-ish",
                 "user_agent: a monitor does not wear a browser's name"},
        RuleCase{"checks.user_agent",
                 "0123456789012345678901234567890123456789012345678901234567890",
                 "user_agent: the suffix is bounded at 60 characters"},
        RuleCase{"dns.infra_domains", ".example.net., ops.example", ""},
        RuleCase{"dns.infra_domains", "example.net localhost",
                 "dns.infra_domains: \"localhost\" is not a domain"},
        RuleCase{"dns.infra_domains", "a.example/x",
                 "dns.infra_domains: \"a.example/x\" is not a domain"},
        RuleCase{"checks.resolver_patience", "", ""},
        RuleCase{"checks.resolver_patience", "200ms", ""},
        RuleCase{"checks.dns_walk_timeout", "11s", "checks.dns_walk_timeout: from 200 ms to 10 s"}),
    case_name);

// A plain test beside the parameterized ones of the same name. They are registered as
// Families/OverrideRules and Keys/OverrideRules, so the suites do not collide.
TEST(OverrideRules, ASecretValueIsNeverQuoted) {
  // Whatever a caller sends as the mail password, no refusal text carries it.
  for (const char* secret : {"hunter2hunter2", "", "sealed:AAAA", "x\ny"}) {
    // Any password is accepted, even an empty one or one with a line break, so no rule has cause
    // to complain about it and quote it.
    EXPECT_TRUE(ValidateOverride("mail.password", secret));
  }
  Config c;
  // The password passes its rule, so the refusal comes from "bad", which is no mail address. The
  // message must still not drag in the other value of the same map.
  auto r = c.SetOverrides({{"mail.password", "s3cr3t-value"}, {"mail.from", "bad"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cr3t-value"), std::string::npos);
}

// SetOverrides checks the whole map before it replaces the one in force, so readers see either the
// old settings or the new ones.
TEST(SetOverrides, AllOrNothing) {
  Config c;
  ASSERT_TRUE(c.SetOverrides({{"checks.failures.http", "5"}, {"alerts.first_up", "on"}}));
  EXPECT_EQ(c.FailuresFor("http"), 5);

  // The 7 is valid by itself. It must be dropped all the same, because its companion is refused.
  auto r = c.SetOverrides({{"checks.failures.http", "7"}, {"alerts.first_up", "maybe"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "alerts.first_up: on or off");
  // The previous map stays in force.
  EXPECT_EQ(c.FailuresFor("http"), 5);
  EXPECT_TRUE(c.FirstUp());

  // Works on a copy of the map, so the edit must not reach the settings in force; changes go
  // through SetOverrides and its rules.
  auto copy = c.OverrideValues();
  copy["checks.failures.http"] = "9";
  EXPECT_EQ(c.FailuresFor("http"), 5);

  // A map replaces the earlier one instead of being merged into it, so an empty map removes every
  // override and the count returns to the default 2.
  ASSERT_TRUE(c.SetOverrides({}));
  EXPECT_TRUE(c.OverrideValues().empty());
  EXPECT_EQ(c.FailuresFor("http"), 2);
}

// A Config built without a file or overrides must already answer every accessor used here.
TEST(Accessors, DefaultsWithoutSettings) {
  Config c;
  EXPECT_EQ(c.Interval("http"), 5min);
  // An unknown kind gets the same five minutes as http instead of an error.
  EXPECT_EQ(c.Interval("no-such-kind"), 5min);
  // Timeouts fall into groups by kind: 5s for ping, 10s for dns, and the general 20s for http.
  EXPECT_EQ(c.TimeoutFor("ping"), 5s);
  EXPECT_EQ(c.TimeoutFor("dns"), 10s);
  EXPECT_EQ(c.TimeoutFor("http"), 20s);
  EXPECT_EQ(c.FailuresFor("any"), 2);
  EXPECT_EQ(c.SuccessesFor("any"), 1);
  EXPECT_EQ(c.PairedMode(), "off");
  EXPECT_EQ(c.PairedOver(), 800ms);
  EXPECT_EQ(c.ResolverPatience(), 2s);
  EXPECT_EQ(c.WalkTimeout(), 2s);
  EXPECT_EQ(c.MailRate(), 30);
  EXPECT_EQ(c.ManagedNS(), "zone");
  EXPECT_EQ(c.Remind(), 0s);
  EXPECT_FALSE(c.FirstUp());
  EXPECT_EQ(c.CertNotice(), 29);
  EXPECT_EQ(c.CertAlert(), 7);
  EXPECT_EQ(c.CertWarn(), 14);
  // The default of 13 months, at 31 days each, gives 403 days.
  EXPECT_EQ(c.RetentionResults(), 403 * 24h);
  EXPECT_EQ(c.RetentionText("retention.history"), "5 years");
  EXPECT_EQ(c.RetentionText("retention.other"), "");
  EXPECT_TRUE(c.InfraDomains().empty());
  EXPECT_TRUE(c.NameserverSets().empty());
  // An empty version is shown as "dev".
  EXPECT_EQ(c.UserAgentString(""), "Kestrane/dev");
  // With no address pool configured, an address counts as belonging to it; the next test shows the
  // pool narrowing this.
  EXPECT_TRUE(c.InPool("203.0.113.9"));
}

TEST(Accessors, FileValuesAndTheirFloors) {
  // Each value is legal in the file, yet some do not come back as written: the accessors apply
  // their own floors and fallbacks after parsing.
  auto c = Parse("k.yaml",
                 "checks:\n  timeout: 45s\n  failures: 1\n  cert_notice_days: 0\n"
                 "  user_agent: \"acme   ops\"\n"
                 "budget:\n  per_kind:\n    http: 3/s\n"
                 "address_pool: [192.0.2.0/24]\n");
  ASSERT_TRUE(c) << c.error().text();
  // The file's general timeout reaches just the kinds in this first group. The 45s leaves ping and
  // port at 5s and dns, tls and mysql at 10s.
  for (const char* kind : {"http", "rdap", "sitemap"}) EXPECT_EQ(c->TimeoutFor(kind), 45s);
  for (const char* kind : {"ping", "port"}) EXPECT_EQ(c->TimeoutFor(kind), 5s);
  for (const char* kind : {"dns", "tls", "mysql"}) EXPECT_EQ(c->TimeoutFor(kind), 10s);
  // The file says 1, which validation allows, but the accessor gives no less than 2.
  EXPECT_EQ(c->FailuresFor("http"), 2);
  // Zero days in the file is treated as not set, so the default 29 applies.
  EXPECT_EQ(c->CertNotice(), 29);
  // The run of spaces in the suffix is reduced to a single one.
  EXPECT_EQ(c->UserAgentString("1.2.0"), "Kestrane/1.2.0 acme ops");
  EXPECT_TRUE(c->InPool("192.0.2.10"));
  // An IPv4 address written in its IPv6-mapped form is matched against the IPv4 prefix.
  EXPECT_TRUE(c->InPool("::ffff:192.0.2.10"));
  EXPECT_FALSE(c->InPool("198.51.100.1"));
  // Text that cannot be read as an address is answered with false, not with an error.
  EXPECT_FALSE(c->InPool("not an address"));

  ASSERT_TRUE(c->SetOverrides({{"budget.per_kind.dns", "0.5"}}));
  // Rates from the file and from overrides are joined: http comes from the file and dns from the
  // override. Comparing doubles exactly works because 3 and 0.5 have exact binary forms.
  EXPECT_EQ(c->KindRates(), (std::map<std::string, double>{{"http", 3}, {"dns", 0.5}}));
}

// One override together with a way to read its effect, so that a single loop can cover accessors
// of many result types.
struct PrecedenceCase {
  const char* key;
  const char* value;
  // Returns text whatever the accessor's own type is, so each result can be compared with the
  // plain string in want.
  std::function<std::string(const Config&)> read;
  const char* want;
};

// An accepted override is not always returned as sent. A failures count of 1 passes the rule but
// reads as 2, a mail.rate of 5000 is held at 600 and "lots" falls back to 30. A setting for one
// kind leaves the others alone: 5 for http still reads as 2 for dns.
TEST(Accessors, OverridesComeBeforeTheFileByTheirOwnRules) {
  // Prints durations in hours, minutes and seconds, so "2 days" reads back as 48h0m0s. The readers
  // below capture this helper by reference, which holds because it lives as long as the list of
  // cases.
  auto d = [](base::Duration x) { return base::duration_text(x); };
  std::vector<PrecedenceCase> cases = {
      {"checks.failures.http", "1",
       [](const Config& c) { return std::to_string(c.FailuresFor("http")); }, "2"},
      {"checks.failures.http", "5",
       [](const Config& c) { return std::to_string(c.FailuresFor("http")); }, "5"},
      {"checks.failures.http", "5",
       [](const Config& c) { return std::to_string(c.FailuresFor("dns")); }, "2"},
      {"checks.slow.http", "2s", [&](const Config& c) { return d(c.SlowFor("http")); }, "2s"},
      {"checks.slow", "3s", [&](const Config& c) { return d(c.SlowFor("http")); }, "3s"},
      {"checks.intervals.dns", "2 days", [&](const Config& c) { return d(c.Interval("dns")); },
       "48h0m0s"},
      {"checks.timeouts.ping", "1m", [&](const Config& c) { return d(c.TimeoutFor("ping")); },
       "1m0s"},
      {"checks.cert_notice_days", "40",
       [](const Config& c) { return std::to_string(c.CertNotice()); }, "40"},
      {"retention.results", "1 week", [&](const Config& c) { return d(c.RetentionResults()); },
       "168h0m0s"},
      {"retention.results", "1 week",
       [](const Config& c) { return c.RetentionText("retention.results"); }, "1 week"},
      {"alerts.remind", "30m", [&](const Config& c) { return d(c.Remind()); }, "30m0s"},
      {"alerts.remind", "off", [&](const Config& c) { return d(c.Remind()); }, "0s"},
      {"checks.paired", "auto", [](const Config& c) { return c.PairedMode(); }, "auto"},
      {"checks.paired_over", "2s", [&](const Config& c) { return d(c.PairedOver()); }, "2s"},
      {"mail.rate", "5000", [](const Config& c) { return std::to_string(c.MailRate()); }, "600"},
      {"mail.rate", "lots", [](const Config& c) { return std::to_string(c.MailRate()); }, "30"},
      {"mail.rate", " 12 ", [](const Config& c) { return std::to_string(c.MailRate()); }, "12"},
      {"public_url", "  https://status.example.com// ",
       [](const Config& c) { return c.PublicBase(); }, "https://status.example.com"},
      {"public_url", "https://status.example.com",
       [](const Config& c) { return c.UserAgentString("1.0"); },
       "Kestrane/1.0 (+https://status.example.com)"},
      {"checks.user_agent", "acme ops", [](const Config& c) { return c.UserAgentString("1.0"); },
       "Kestrane/1.0 acme ops"},
      {"dns.managed_ns", "strict", [](const Config& c) { return c.ManagedNS(); }, "strict"},
      {"dns.spf_include", "  _spf.example.net ", [](const Config& c) { return c.SPFInclude(); },
       "_spf.example.net"},
      {"resolvers", "192.0.2.53, 2001:db8::53",
       [](const Config& c) { return base::join(c.ResolverAddrs(), " "); },
       "192.0.2.53:53 [2001:db8::53]:53"},
      {"dns.infra_domains", "Example.NET.,  ops.example ,",
       [](const Config& c) { return base::join(c.InfraDomains(), " "); },
       "example.net ops.example"},
      {"alerts.quiet", "*Test*, backup*",
       [](const Config& c) {
         // With "*Test*, backup*" the four answers are y, y, n, n. Case is ignored, so My-TEST
         // matches, while the star in backup* does not cross the slash of backup/1. The first
         // answer is made a std::string because two plain literals cannot be added.
         return std::string(c.QuietName("My-TEST site") ? "y" : "n") +
                (c.QuietName("backup-1") ? "y" : "n") + (c.QuietName("backup/1") ? "y" : "n") +
                (c.QuietName("prod") ? "y" : "n");
       },
       "yynn"},
      {"alerts.quiet", "*",
       [](const Config& c) {
         // A lone star is the exception to the slash rule above: it silences web/shop as well.
         return std::string(c.QuietName("web/shop") ? "y" : "n") + (c.QuietName("db") ? "y" : "n");
       },
       "yy"},
      {"dns.nameservers", R"([{"name":"ours","servers":["NS1.Example.net."]}])",
       [](const Config& c) {
         // Both sides are compared without regard to case, outer spaces or a final dot. A known
         // server gives the name of its set and an unknown one gives "", hence "ours|".
         return c.OwnNameserver(" ns1.example.NET. ") + "|" + c.OwnNameserver("ns2.example.net");
       },
       "ours|"},
      {"budget.per_host", "1",
       [](const Config& c) {
         // Overriding per_host alone leaves the global rate at its default of 50. The casts keep
         // decimals out of the text.
         auto f = c.BudgetRates();
         return std::to_string(static_cast<int>(f.global)) + "/" +
                std::to_string(static_cast<int>(f.per_host));
       },
       "50/1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value);
    // A fresh Config for each case, so no override can carry over into the next.
    Config c;
    ASSERT_TRUE(c.SetOverrides({{k.key, k.value}}));
    EXPECT_EQ(k.read(c), k.want);
  }
}

// Four readers poll the accessors while the settings are replaced 200 times, which gives a thread
// sanitizer something to watch and checks that each value seen belongs to a complete map.
TEST(Accessors, ReadWhileSettingsChange) {
  Config c;
  std::atomic<bool> stop{false};
  // Declared after c and stop, so it is destroyed first. A jthread joins in its destructor, which
  // means both outlive the threads that use them.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto n = c.FailuresFor("http");
        // 2 is the default before the first map is in place, then 7 for even rounds and 5 for odd
        // ones. Any other number would mean a reader saw a half-made change.
        ASSERT_TRUE(n == 2 || n == 5 || n == 7);
        (void)c.MailConfig();
        (void)c.OverrideValues();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c.SetOverrides(
        {{"checks.failures.http", i % 2 ? "5" : "7"}, {"mail.from", "a@example.com"}}));
  }
  // Ends the readers' loops, which watch this flag and not the jthread's own stop token; the joins
  // that follow wait for them.
  stop = true;
}

}  // namespace
}  // namespace kestrane::config
