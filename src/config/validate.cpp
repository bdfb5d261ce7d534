// Validation of a decoded configuration: every test runs whatever the others found.
#include <fmt/format.h>

#include "base/text.hpp"
#include "config/internal.hpp"
#include "platform/url/url.hpp"

namespace kestrane::config::internal {

std::vector<Problem> validate(Config& c) {
  std::vector<Problem> out;
  const auto problem = [&](std::string msg) { out.push_back(Problem{c.file, 0, std::move(msg)}); };

  if (!SplitHostPort(c.listen)) problem("listen: " + base::quote(c.listen) + " is not host:port");

  // An empty debug_listen skips both tests. Otherwise the host is parsed only after the split
  // succeeded, so one bad value gives one problem, not two.
  if (!c.debug_listen.empty()) {
    auto parts = SplitHostPort(c.debug_listen);
    if (!parts) {
      problem("debug_listen: " + base::quote(c.debug_listen) + " is not host:port");
    } else if (auto a = platform::net::IP::parse(parts->host, true); !a || !a->is_loopback()) {
      problem("debug_listen: " + base::quote(c.debug_listen) +
              " must be a loopback address \xE2\x80\x94 the profiles are never served publicly");
    }
  }

  if (!c.public_url.empty()) {
    auto u = platform::url::parse(c.public_url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      problem("public_url: " + base::quote(c.public_url) + " is not an http(s) URL");
    }
  }

  if (c.state.empty()) problem("state: a directory is required");

  const Budget& b = c.budget;
  if (b.global.per_second <= 0 || b.per_host.per_second <= 0) {
    problem("budget: global and per_host must be positive rates");
  }
  // Both rates are held per second, so the comparison does not depend on how they were written: a
  // per_host of 120/m is 2 and fits under a global 50/s.
  if (b.per_host.per_second > b.global.per_second) {
    problem(fmt::format("budget: per_host ({}) cannot exceed global ({})", b.per_host.String(),
                        b.global.String()));
  }
  if (b.workers < 1) problem("budget: workers must be positive");
  // Written as a negated condition so that NaN, which fails both comparisons, is refused too. 0 is
  // refused and 1 is accepted.
  if (!(b.incident_share > 0 && b.incident_share <= 1)) {
    problem("budget: incident_share is a fraction between 0 and 1");
  }

  const Checks& k = c.checks;
  if (k.failures < 1 || k.successes < 1) problem("checks: failures and successes are at least 1");
  if (k.slow.value <= base::Duration(0) || k.timeout.value <= base::Duration(0)) {
    problem("checks: slow and timeout must be positive");
  }
  // Equal values pass; only a slow limit above the timeout is refused.
  if (k.slow.value > k.timeout.value) {
    problem(fmt::format("checks: slow ({}) past timeout ({}) can never fire", k.slow.String(),
                        k.timeout.String()));
  }
  // ping may run as often as once a second; every other kind needs 20 seconds or more. Zero and
  // negative intervals fall under the same limits.
  for (const auto& [kind, every] : k.intervals) {
    if (kind == "ping") {
      if (every.value < std::chrono::seconds(1)) problem("checks.intervals.ping: under 1s");
    } else if (every.value < std::chrono::seconds(20)) {
      problem("checks.intervals." + kind + ": under 20s");
    }
  }
  // The confirmation runs are picked from this list by position; an empty one has nothing to
  // pick from.
  if (k.confirm.empty()) problem("checks: confirm needs at least one delay");
  if (k.cert_warn_days < 0) problem("checks: cert_warn_days cannot be negative");
  if (!k.paired.empty() && k.paired != "off" && k.paired != "auto" && k.paired != "always") {
    problem("checks: paired is auto, always or off");
  }
  if (k.evidence < 1024) problem("checks: evidence is at least 1024 bytes");

  // Clearing first keeps a second run on the same Config from adding the prefixes twice. Entries
  // that parse are kept in the order written, even when others are refused.
  c.pool.clear();
  for (const auto& entry : c.address_pool) {
    auto p = parsePrefix(entry);
    if (!p) {
      problem("address_pool: " + p.error().message());
    } else {
      c.pool.push_back(*p);
    }
  }
  for (const auto& entry : c.resolvers) {
    // The completed address is dropped here: hostPort is called only to see whether it refuses the
    // entry, and the stored text stays as written.
    if (auto hp = hostPort(entry, "53"); !hp) problem("resolvers: " + hp.error().message());
  }
  for (const auto& entry : c.reference) {
    if (!platform::net::IP::parse(entry, true))
      problem("reference: " + base::quote(entry) + " is not an address");
  }

  // A peer's address never carries a zone: a proxy named with one would match nothing.
  for (const auto& entry : c.trusted_proxies) {
    if (auto p = parsePrefix(entry); !p) {
      problem("trusted_proxies: " + p.error().message());
    } else if (entry.find('%') != std::string::npos) {
      problem("trusted_proxies: " + base::quote(entry) + " is not an address or a prefix");
    }
  }

  // Only a header without a value is refused; a value without a header passes.
  if (!c.maintenance_marker.header.empty() && c.maintenance_marker.value.empty()) {
    problem("maintenance_marker: a header needs a value");
  }

  if (!c.mail.smtp.empty()) {
    if (auto hp = hostPort(c.mail.smtp, "587"); !hp) problem("mail.smtp: " + hp.error().message());
    if (c.mail.from.empty()) problem("mail: from is required with smtp");
  }

  // Pointers into c.retention let one loop test the spans and name the failing one.
  const std::pair<const char*, const Span*> spans[] = {
      {"results", &c.retention.results},   {"metrics", &c.retention.metrics},
      {"rollups", &c.retention.rollups},   {"history", &c.retention.history},
      {"evidence", &c.retention.evidence},
  };
  for (const auto& [key, span] : spans) {
    if (span->days < 1) problem(fmt::format("retention.{}: at least one day", key));
  }
  return out;
}

}  // namespace kestrane::config::internal
