// The service's configuration: the YAML file with its defaults and validation, the run-time
// setting overrides installed over it, and the accessors every reader goes through.
//
// One Config is loaded at start (Load) and shared for the life of the process. Its file fields
// are written only while loading and are read without a lock afterwards. The override map is
// the one mutable part: SetOverrides replaces it whole under a write lock, and every accessor
// takes the read lock only for the moment of one look-up, so accessors may run on any thread
// while a settings change is installed. An accessor that reads several keys (MailConfig,
// BudgetRates) may see some from before and some from after a concurrent change.
//
// Accessors prefer an override that its setting's reader reads (config/settings.hpp), then the
// file's value (defaults already in place), then the setting's built-in default. They never
// fail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "config/values.hpp"

namespace kestrane::config {

// The scheduler's rate budget.
struct Budget {
  Rate global{50};              // checks started per second over the whole service
  Rate per_host{2};             // checks started per second against one destination
  int64_t workers = 64;         // checks running at the same time
  double incident_share = 0.5;  // share of per_host left to a destination under an incident
  std::map<std::string, Rate> per_kind;  // a rate of its own per kind of check
};

// Check policy.
struct Checks {
  std::vector<Duration> confirm;  // delays of the confirmation runs (default 15s, 45s)
  int64_t failures = 2;
  int64_t successes = 1;
  Duration slow{std::chrono::seconds(5)};
  int64_t cert_warn_days = 14;
  int64_t cert_notice_days = 29;
  int64_t cert_alert_days = 7;
  Duration timeout{std::chrono::seconds(20)};
  Duration backoff{std::chrono::minutes(2)};
  std::map<std::string, Duration> intervals;  // per kind; the file's entries join the defaults
  std::string user_agent;                     // suffix of the checks' user agent
  int64_t evidence = 65536;                   // bytes of an answer kept as evidence
  std::optional<bool> ping;                   // absent means on
  std::string paired;                         // "auto", "always", "off" ("" = off)
  Duration paired_over{};                     // 0 means 800ms

  bool PingOn() const { return ping.value_or(true); }
};

// How long stored data is kept.
struct Retention {
  Span results{403};
  Span metrics{403};
  Span rollups{1830};
  Span history{1830};
  Span evidence{366};
};

// How the service's own planned-maintenance page is recognised.
struct Marker {
  std::string header;
  std::string value;
  std::string body;

  bool Set() const { return !header.empty() || !body.empty(); }
};

// The SMTP relay. password may hold "sealed:..." when it came from a setting.
struct Mail {
  std::string smtp;  // "host" or "host:port" (587 when absent)
  std::string from;
  std::string user;
  std::string password;

  bool Configured() const { return !smtp.empty() && !from.empty(); }
};

// One problem of a configuration file: line 0 when unknown.
struct Problem {
  std::string file;
  int line = 0;
  std::string msg;

  // "file:line: msg", or "file: msg" without a line.
  std::string text() const;
};

// Every problem found, in order: the error value of Load and Parse.
struct Problems {
  std::vector<Problem> list;

  // The problems' texts joined by newlines.
  std::string text() const;
  // The same text as an invalid-kind base::Error.
  base::Error error() const;
};

// A named set of name servers (the dns.nameservers setting holds a JSON list of them).
struct NSSet {
  std::string name;
  std::vector<std::string> servers;
  friend bool operator==(const NSSet&, const NSSet&) = default;
};

// The check kinds that may have a rate of their own, in order.
inline constexpr std::array<std::string_view, 8> BudgetKinds = {"http", "dns",   "tls",  "ping",
                                                                "port", "mysql", "rdap", "sitemap"};

// The three figures of the scheduler's budget.
struct BudgetFigures {
  double global = 0;    // checks per second
  double per_host = 0;  // checks per second against one destination
  double incident_share = 0;
};

class Config {
 public:
  // A record holding every default.
  Config();
  ~Config();
  Config(Config&&) noexcept;
  Config& operator=(Config&&) noexcept;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // ---- the file's fields (YAML keys in brackets where they differ) ----
  std::string listen = "127.0.0.1:17460";
  std::string public_url;
  std::string state = "/var/lib/kestrane/db";
  std::string log_file;
  std::string debug_listen;
  std::string secret_key = "/etc/kestrane/secret.key";
  Budget budget;
  Checks checks;
  Retention retention;
  std::vector<std::string> address_pool;
  std::vector<std::string> resolvers;
  std::vector<std::string> reference;
  // The proxies in front of the listener whose X-Forwarded-For names the client: addresses or
  // prefixes. None by default: the connection's own address is the client's.
  std::vector<std::string> trusted_proxies;
  Marker maintenance_marker;
  std::string signatures_dir;
  std::string networks_dir;
  Mail mail;
  std::vector<platform::net::Prefix> pool;  // address_pool read as prefixes, filled by validation
  std::string file;                         // the path the configuration was read from

  // ---- run-time overrides ----
  // Validates every entry (ValidateOverride) and, when all pass, makes the map the override
  // map; on the first failure returns its error and keeps the previous map. Empty clears.
  base::Result<void> SetOverrides(std::map<std::string, std::string> settings);
  // A copy of the override map.
  std::map<std::string, std::string> OverrideValues() const;
  // One override, when present.
  std::optional<std::string> override_value(std::string_view key) const;

  // ---- accessors ----
  base::Duration Interval(std::string_view kind) const;
  base::Duration TimeoutFor(std::string_view kind) const;
  int64_t FailuresFor(std::string_view kind) const;
  int64_t SuccessesFor(std::string_view kind) const;
  base::Duration SlowFor(std::string_view kind) const;
  base::Duration SlowDur() const;
  int64_t CertWarn() const;
  int64_t CertNotice() const;
  int64_t CertAlert() const;
  base::Duration RetentionResults() const;
  base::Duration RetentionMetrics() const;
  base::Duration RetentionHistory() const;
  std::string RetentionText(std::string_view key) const;
  std::vector<std::string> Quiet() const;
  // Whether alerts about the name are silenced by alerts.quiet.
  bool QuietName(std::string_view name) const;
  bool FirstUp() const;
  base::Duration Remind() const;
  std::string PairedMode() const;
  base::Duration PairedOver() const;
  BudgetFigures BudgetRates() const;
  std::map<std::string, double> KindRates() const;
  std::string PublicBase() const;
  std::vector<std::string> ResolverAddrs() const;
  base::Duration ResolverPatience() const;
  base::Duration WalkTimeout() const;
  Mail MailConfig() const;
  int64_t MailRate() const;
  std::vector<NSSet> NameserverSets() const;
  // The name of the first name-server set that lists the server, else "".
  std::string OwnNameserver(std::string_view server) const;
  std::vector<std::string> InfraDomains() const;
  std::string ManagedNS() const;
  std::string SPFInclude() const;
  // "Kestrane/<version> (+<public base>) <suffix>", parts left out when empty.
  std::string UserAgentString(std::string_view version) const;
  // Whether the address lies in the hosting network (always, when address_pool is empty).
  bool InPool(std::string_view address) const;
  // The most new sites one inventory apply creates (kInventoryNewSites).
  int64_t InventoryNewSites() const;
  // The most live monitors one customer tree holds (kTreeMonitors).
  int64_t TreeMonitors() const;

 private:
  struct Overrides;
  std::unique_ptr<Overrides> ov_;
};

// The setting that bounds the sites one inventory may create: a hosting server's own domain
// count is in the low thousands; what an inventory names past it is reported, not created.
inline constexpr std::string_view kInventoryNewSites = "inventory.new_sites";

// The setting that bounds the live monitors of one customer tree, so that no customer fills
// the plan and the shared servers' turns for the others.
inline constexpr std::string_view kTreeMonitors = "customers.tree_monitors";

// Resets every field of the record to its default.
void Defaults(Config& c);

// Reads and parses the file; a read failure is one problem with the system's error text.
std::expected<Config, Problems> Load(const std::string& path);
// Decodes bytes over the defaults, refusing unknown keys, then validates the whole record.
std::expected<Config, Problems> Parse(std::string_view path, std::string_view bytes);

// Checks a run-time setting against its rule in the settings table (config/settings.hpp):
// none when the key is a setting and the value passes, else the refusal. A refusal never
// quotes a secret value.
base::Result<void> ValidateOverride(std::string_view key, std::string_view value);

// Decodes the dns.nameservers JSON list (keys matched without regard to case, unknown keys
// ignored); the error is the decoder's complaint.
base::Result<std::vector<NSSet>> DecodeNameserverSets(std::string_view json_text);

}  // namespace kestrane::config
