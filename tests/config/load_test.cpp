// Loading the configuration file: defaults, strict decoding, validation messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::config {
namespace {

using namespace std::chrono_literals;

// Turns a parse into the text of its problems, or into "" when the YAML is accepted. A case that
// expects a refusal then fails with a plain text difference if Parse lets the input through, and
// the error of a good result is not touched.
std::string problems_of(std::string_view yaml) {
  auto c = Parse("k.yaml", yaml);
  if (c) return "";
  return c.error().text();
}

// Four ways of saying nothing must give the same defaults: no bytes, comments alone, a bare
// document marker and an empty mapping. A default changed in the code has to be changed here too,
// and other tests lean on several of them, such as the 20s timeout and the 17 intervals.
TEST(ConfigLoad, EmptyOrCommentOnlyFileIsTheDefaults) {
  for (std::string_view text : {"", "# nothing here\n\n# at all\n", "---\n", "{}\n"}) {
    SCOPED_TRACE(text);
    auto c = Parse("k.yaml", text);
    // The assertion leaves the test before c-> is used on a failed result. The streamed error text
    // is evaluated just when the assertion fails, so a good result is not asked for its error.
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->file, "k.yaml");
    EXPECT_EQ(c->listen, "127.0.0.1:17460");
    EXPECT_EQ(c->state, "/var/lib/kestrane/db");
    EXPECT_EQ(c->secret_key, "/etc/kestrane/secret.key");
    EXPECT_EQ(c->public_url, "");
    EXPECT_EQ(c->budget.global.String(), "50/s");
    EXPECT_EQ(c->budget.per_host.String(), "2/s");
    EXPECT_EQ(c->budget.workers, 64);
    EXPECT_EQ(c->budget.incident_share, 0.5);
    // Asserted rather than expected, because the two lines below index the list and would read
    // past its end if it were shorter.
    ASSERT_EQ(c->checks.confirm.size(), 2u);
    EXPECT_EQ(c->checks.confirm[0].D(), 15s);
    EXPECT_EQ(c->checks.confirm[1].D(), 45s);
    EXPECT_EQ(c->checks.failures, 2);
    EXPECT_EQ(c->checks.successes, 1);
    EXPECT_EQ(c->checks.slow.D(), 5s);
    EXPECT_EQ(c->checks.timeout.D(), 20s);
    EXPECT_EQ(c->checks.backoff.D(), 2min);
    EXPECT_EQ(c->checks.cert_warn_days, 14);
    EXPECT_EQ(c->checks.cert_notice_days, 29);
    EXPECT_EQ(c->checks.cert_alert_days, 7);
    EXPECT_EQ(c->checks.evidence, 65536);
    EXPECT_TRUE(c->checks.PingOn());
    EXPECT_EQ(c->checks.intervals.size(), 17u);
    EXPECT_EQ(c->checks.intervals.at("http").D(), 5min);
    EXPECT_EQ(c->checks.intervals.at("ping").D(), 10s);
    EXPECT_EQ(c->checks.intervals.at("redirect").D(), 24h);
    EXPECT_EQ(c->retention.results.String(), "13 months");
    // A month counts as 31 days and a year as 366: 403 is 13 x 31, and the 1830 days of history
    // below are 5 x 366.
    EXPECT_EQ(c->retention.metrics.days, 403);
    EXPECT_EQ(c->retention.rollups.String(), "5 years");
    EXPECT_EQ(c->retention.history.days, 1830);
    EXPECT_EQ(c->retention.evidence.String(), "1 years");
    EXPECT_FALSE(c->mail.Configured());
    EXPECT_FALSE(c->maintenance_marker.Set());
    EXPECT_TRUE(c->pool.empty());
  }
}

TEST(ConfigLoad, MissingFileIsOneLineWithTheSystemText) {
  support::TempDir dir("config");
  // Nothing creates the "missing" directory, so the open itself fails. The message then has the
  // path and the failed step but no line number, since no text was read.
  std::string path = dir.file("missing/nope.yaml");
  auto c = Load(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), path + ": open: no such file or directory");
}

TEST(ConfigLoad, NulInTextsAndHugeFilesAreRefused) {
  // The doubled backslash puts the two characters \0 into the YAML, whose double-quoted strings
  // decode them to a NUL byte. The file text holds no NUL itself, so the refusal has to come from
  // looking at decoded values; it can therefore name the key, and both bad values are reported
  // together.
  auto nul = Parse("k.yaml",
                   "listen: 127.0.0.1:9000\nstate: \"/srv/a\\0b\"\n"
                   "resolvers: [\"192.0.2.1\", \"x\\0\"]\n");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(),
            "k.yaml:2: state: contains a NUL byte\nk.yaml:3: resolvers: contains a NUL byte");
  // The byte itself, unescaped, anywhere: the reader would end the value there in silence.
  for (const std::string& raw : {std::string("listen: 127.0.0.1:9000\nstate: /srv/a\0b\n", 39),
                                 std::string("listen: 127.0.0.1:9000\nstate: \"/srv/a\0b\"\n", 41),
                                 std::string("listen: 127.0.0.1:9000\n#\0\nstate: /srv\n", 38)}) {
    SCOPED_TRACE(raw);
    // The lengths passed with the literals above keep the strings from ending at their NUL: 23
    // bytes for the listen line plus 16, 18 and 15 for the rest. Here the message has a line but
    // no key, and even a NUL inside a comment is refused.
    auto refused = Parse("k.yaml", raw);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "k.yaml:2: contains a NUL byte");
  }

  support::TempDir dir("config");
  auto path = dir.path() / "huge.yaml";
  {
    // The inner block closes the stream at its end, so the buffered text is on disk before Load
    // opens the file.
    std::ofstream f(path);
    std::string line = "# " + std::string(1022, 'x') + "\n";
    // Each line is 1025 bytes (2 + 1022 + 1), and 16385 of them make 16,794,625, just over the
    // 16,777,216 of 16 MiB. The content is nothing but comments, which would otherwise parse as
    // the defaults, so size is the one reason to refuse it.
    for (int i = 0; i < 16 * 1024 + 1; ++i) f << line;
  }
  auto huge = Load(path.string());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            path.string() + ": read: larger than 16 MiB, not a configuration file");
}

TEST(ConfigLoad, ReadsAFileFromDisk) {
  support::TempDir dir("config");
  auto path = dir.path() / "load.yaml";
  {
    std::ofstream f(path);
    f << "listen: 127.0.0.1:9000\nstate: /srv/state\n";
  }
  auto c = Load(path.string());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->listen, "127.0.0.1:9000");
  EXPECT_EQ(c->state, "/srv/state");
  // The path given to Load is kept in the result, as the name given to Parse is in the tests
  // above.
  EXPECT_EQ(c->file, path.string());
}

// One refused YAML text and its complete report. The strings are literals, so the plain pointers
// stay valid for the whole run.
struct ProblemCase {
  // Becomes the last part of the test's name, so it may hold just letters, digits and underscores
  // and must be unique within its instantiation.
  const char* name;
  const char* yaml;
  const char* want;  // every problem, one per line
};

// Printed by name, so the test's listing (and CTest's name for it) is the same on every build.
void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

// Both instantiations below share this fixture and its single test; their prefixes, Decoding and
// Validation, keep the two groups of names apart.
class ConfigProblems : public testing::TestWithParam<ProblemCase> {};

// The whole text is compared, so an extra problem, a lost one or a different order fails as surely
// as a changed word.
TEST_P(ConfigProblems, AreReportedAsWorded) {
  EXPECT_EQ(problems_of(GetParam().yaml), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, ConfigProblems,
    testing::Values(
        ProblemCase{"unknown_key", "listen: 127.0.0.1:1\n\nlisten_addr: x\n",
                    "k.yaml:3: unknown key \"listen_addr\""},
        ProblemCase{"unknown_nested_keys_together",
                    "budget:\n  global: 10/s\n  globl: 5\nchecks:\n  slw: 5s\n",
                    "k.yaml:3: unknown key \"globl\"\nk.yaml:5: unknown key \"slw\""},
        ProblemCase{"second_document", "listen: 127.0.0.1:1\n---\nstate: /x\n",
                    "k.yaml:2: one document per file"},
        ProblemCase{"zero_rate", "budget:\n  global: 0/s\n",
                    "k.yaml:2: a rate is a positive number per second or minute, like 50/s or "
                    "120/m"},
        ProblemCase{"rate_per_hour", "budget:\n  per_host: 5/h\n",
                    "k.yaml:2: a rate's unit is /s or /m, not /h"},
        ProblemCase{"bad_duration", "checks:\n  slow: soon\n",
                    "k.yaml:2: a duration is like 30s, 5m, 1h30m or 2d"},
        ProblemCase{"negative_text_duration", "checks:\n  backoff: -5m\n",
                    "k.yaml:2: a duration is like 30s, 5m, 1h30m or 2d"},
        ProblemCase{"bad_span", "retention:\n  results: forever\n",
                    "k.yaml:2: a retention is like 90 days, 13 months or 5 years"},
        ProblemCase{"value_type_refusal_is_reported_alone", "nope: 1\nbudget:\n  global: fast\n",
                    "k.yaml:3: a rate is a positive number per second or minute, like 50/s or "
                    "120/m"},
        ProblemCase{"wrong_kinds_together",
                    "budget:\n  workers: many\nchecks: [1]\nresolvers: 8.8.8.8\n",
                    "k.yaml:2: budget.workers: \"many\" is not an integer\n"
                    "k.yaml:3: checks: a list is not a mapping\n"
                    "k.yaml:4: resolvers: \"8.8.8.8\" is not a list"},
        ProblemCase{"duplicate_key", "state: /a\nstate: /b\n",
                    "k.yaml:2: key \"state\" already given on line 1"},
        ProblemCase{"broken_yaml", "budget: [1\n", "k.yaml:2: end of sequence flow not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// These texts decode well and fail on what the values mean, so the messages name a key but no
// line. Checks run over the merged settings: "slow: 30s" alone is refused against the default
// timeout of 20s, and 120/m is compared as 2/s with a per_host of 3/s. The last case shows that
// problems come in the order of the checks, not of the file: listen is reported before state
// although state is written first.
INSTANTIATE_TEST_SUITE_P(
    Validation, ConfigProblems,
    testing::Values(
        ProblemCase{"listen", "listen: 17460\n", "k.yaml: listen: \"17460\" is not host:port"},
        ProblemCase{"debug_listen_form", "debug_listen: 127.0.0.1\n",
                    "k.yaml: debug_listen: \"127.0.0.1\" is not host:port"},
        ProblemCase{
            "debug_listen_by_name", "debug_listen: localhost:6060\n",
            "k.yaml: debug_listen: \"localhost:6060\" must be a loopback address \xE2\x80\x94 "
            "the profiles are never served publicly"},
        ProblemCase{
            "debug_listen_public", "debug_listen: 0.0.0.0:6060\n",
            "k.yaml: debug_listen: \"0.0.0.0:6060\" must be a loopback address \xE2\x80\x94 "
            "the profiles are never served publicly"},
        ProblemCase{"public_url_scheme", "public_url: ftp://example.com\n",
                    "k.yaml: public_url: \"ftp://example.com\" is not an http(s) URL"},
        ProblemCase{"public_url_no_host", "public_url: https://\n",
                    "k.yaml: public_url: \"https://\" is not an http(s) URL"},
        ProblemCase{"state", "state: ''\n", "k.yaml: state: a directory is required"},
        ProblemCase{"per_host_above_global", "budget:\n  global: 120/m\n  per_host: 3/s\n",
                    "k.yaml: budget: per_host (3/s) cannot exceed global (2/s)"},
        ProblemCase{"workers", "budget:\n  workers: 0\n",
                    "k.yaml: budget: workers must be positive"},
        ProblemCase{"share_zero", "budget:\n  incident_share: 0\n",
                    "k.yaml: budget: incident_share is a fraction between 0 and 1"},
        ProblemCase{"share_above_one", "budget:\n  incident_share: 1.5\n",
                    "k.yaml: budget: incident_share is a fraction between 0 and 1"},
        ProblemCase{"failures", "checks:\n  failures: 0\n",
                    "k.yaml: checks: failures and successes are at least 1"},
        ProblemCase{"slow_zero", "checks:\n  slow: 0\n",
                    "k.yaml: checks: slow and timeout must be positive"},
        ProblemCase{"slow_past_timeout", "checks:\n  slow: 30s\n",
                    "k.yaml: checks: slow (30s) past timeout (20s) can never fire"},
        ProblemCase{"intervals", "checks:\n  intervals:\n    ping: 500ms\n",
                    "k.yaml: checks.intervals.ping: under 1s"},
        ProblemCase{"interval_http", "checks:\n  intervals:\n    http: 10s\n",
                    "k.yaml: checks.intervals.http: under 20s"},
        ProblemCase{"confirm_empty", "checks:\n  confirm: []\n",
                    "k.yaml: checks: confirm needs at least one delay"},
        ProblemCase{"cert_warn", "checks:\n  cert_warn_days: -1\n",
                    "k.yaml: checks: cert_warn_days cannot be negative"},
        ProblemCase{"paired", "checks:\n  paired: sometimes\n",
                    "k.yaml: checks: paired is auto, always or off"},
        ProblemCase{"evidence", "checks:\n  evidence: 1023\n",
                    "k.yaml: checks: evidence is at least 1024 bytes"},
        ProblemCase{"address_pool", "address_pool: [10.0.0.0/8, 10.0.0.0/33]\n",
                    "k.yaml: address_pool: \"10.0.0.0/33\" is not an address or a prefix"},
        ProblemCase{"trusted_proxies", "trusted_proxies: [127.0.0.1, localhost]\n",
                    "k.yaml: trusted_proxies: \"localhost\" is not an address or a prefix"},
        ProblemCase{"trusted_proxies_zone", "trusted_proxies: ['fe80::1%eth0']\n",
                    "k.yaml: trusted_proxies: \"fe80::1%eth0\" is not an address or a prefix"},
        ProblemCase{"resolvers", "resolvers: [\"a b\"]\n",
                    "k.yaml: resolvers: \"a b\" is not a host or host:port"},
        ProblemCase{"reference", "reference: [192.0.2.1, gateway]\n",
                    "k.yaml: reference: \"gateway\" is not an address"},
        ProblemCase{"marker", "maintenance_marker:\n  header: X-Maintenance\n",
                    "k.yaml: maintenance_marker: a header needs a value"},
        ProblemCase{"mail", "mail:\n  smtp: mail/relay\n",
                    "k.yaml: mail.smtp: \"mail/relay\" is not a host or host:port\n"
                    "k.yaml: mail: from is required with smtp"},
        ProblemCase{"retention_zero", "retention:\n  evidence: 0 days\n",
                    "k.yaml: retention.evidence: at least one day"},
        ProblemCase{"several_in_test_order", "state: ''\nlisten: nowhere\nbudget:\n  workers: 0\n",
                    "k.yaml: listen: \"nowhere\" is not host:port\n"
                    "k.yaml: state: a directory is required\n"
                    "k.yaml: budget: workers must be positive"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes values in their less usual spellings and checks what they become, including the text that
// String() gives back.
TEST(ConfigLoad, ValuesAreReadInTheirTextForms) {
  auto c = Parse("k.yaml",
                 "listen: '[::1]:17460'\n"
                 "debug_listen: '[::1]:6060'\n"
                 "public_url: https://status.example.com/\n"
                 "budget:\n  global: 120/m\n  per_host: 30/m\n  per_kind:\n    dns: 3 / sec\n"
                 "checks:\n"
                 "  confirm: [10s, 1m]\n"
                 "  timeout: 90\n"
                 "  slow: 1 minute\n"
                 "  backoff: 1.5d\n"
                 "  intervals:\n    dns: 2d\n    custom: 45\n"
                 "  ping: off\n"
                 "retention:\n  results: 2 years\n  metrics: 400 days\n  history: 62 days\n"
                 "  evidence: 2w\n"
                 "address_pool: [192.0.2.77/24, 2001:db8::1]\n"
                 "mail:\n  smtp: relay.example.com\n  from: monitor@example.com\n");
  ASSERT_TRUE(c) << c.error().text();
  // A rate per minute that divides into whole seconds is shown per second: 120/m is 2/s. The 30/m
  // below would be half a check a second, so it keeps its minutes.
  EXPECT_EQ(c->budget.global.String(), "2/s");
  EXPECT_EQ(c->budget.per_host.String(), "30/m");
  EXPECT_EQ(c->budget.per_kind.at("dns").String(), "3/s");
  ASSERT_EQ(c->checks.confirm.size(), 2u);  // the file's list replaces the default one
  EXPECT_EQ(c->checks.confirm[1].D(), 1min);
  // A bare number is a count of seconds, here 90 and for the custom interval 45.
  EXPECT_EQ(c->checks.timeout.D(), 90s);
  EXPECT_EQ(c->checks.slow.D(), 1min);
  EXPECT_EQ(c->checks.backoff.D(), 36h);
  // Two intervals are given but the count grows from 17 by one, so one of them replaces a default
  // and the other is new. Lists behave differently: confirm above is replaced as a whole.
  EXPECT_EQ(c->checks.intervals.size(), 18u);  // the file's entries join the defaults
  EXPECT_EQ(c->checks.intervals.at("dns").D(), 48h);
  EXPECT_EQ(c->checks.intervals.at("custom").D(), 45s);
  EXPECT_EQ(c->checks.intervals.at("http").D(), 5min);
  EXPECT_FALSE(c->checks.PingOn());
  // Two years are 2 x 366 days.
  EXPECT_EQ(c->retention.results.days, 732);
  EXPECT_EQ(c->retention.results.String(), "2 years");
  EXPECT_EQ(c->retention.metrics.String(), "400 days");
  // String() picks a larger unit when the days divide evenly: 62 is 2 x 31, so months. 400 is no
  // multiple of 31 or 366 and stays in days, and two weeks come back as 14 days.
  EXPECT_EQ(c->retention.history.String(), "2 months");
  EXPECT_EQ(c->retention.evidence.String(), "14 days");
  ASSERT_EQ(c->pool.size(), 2u);
  // The host bits are cleared, so .77/24 becomes the network .0/24. A bare address is a prefix of
  // full length, /128 for IPv6.
  EXPECT_EQ(c->pool[0].text(), "192.0.2.0/24");
  EXPECT_EQ(c->pool[1].text(), "2001:db8::1/128");
  EXPECT_TRUE(c->mail.Configured());
}

// A key with nothing after it is a YAML null and counts as not given, for a text, a list, a map or
// a whole section. That differs from an explicit empty value: "confirm: []" and "state: ''" are
// refused in the Validation cases.
TEST(ConfigLoad, NullValuesKeepTheirDefaults) {
  auto c = Parse("k.yaml", "listen:\nchecks:\n  confirm:\n  intervals:\nbudget:\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->listen, "127.0.0.1:17460");
  EXPECT_EQ(c->checks.confirm.size(), 2u);
  EXPECT_EQ(c->checks.intervals.size(), 17u);
}

}  // namespace
}  // namespace kestrane::config
