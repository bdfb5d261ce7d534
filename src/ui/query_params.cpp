// What the query parameters of each console page may hold. Every console answer passes
// through UI::handle, which checks the request against its page's rules first: a present but
// unreadable value is answered 400 with the same words the API uses ("before: must be a whole
// number of 0 or more"), never drawn as the page's default.
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/number.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

namespace {

using http::QueryRule;

// Any whole number within 64 bits: the DNS history holds an instant past the clock's range.
bool wholeReads(std::string_view v) { return base::parse_whole(v).has_value(); }

constexpr QueryRule cursor(std::string_view name) { return http::wholeParam(name, 0); }

constexpr QueryRule kOverview[] = {cursor("cursor"), cursor("min_ms")};
constexpr QueryRule kDNS[] = {
    http::customParam("at", dnsInstantReads, "unix seconds or a date like 2024-05-01T13:00"),
    http::customParam("before", wholeReads, "unix seconds")};
// The status page keeps at most ten years of incidents (its own span is cut to that).
constexpr QueryRule kPublicIncidents[] = {http::wholeParam(
    "days", 0, 3660, "0 lists the open ones; a span longer than the page's is cut to it")};
constexpr QueryRule kHistory[] = {cursor("pg.incidents")};
constexpr QueryRule kBefore[] = {cursor("before")};
constexpr QueryRule kPublishedNew[] = {cursor("from")};
constexpr QueryRule kIncident[] = {cursor("pg.alerts"), cursor("pg.evidence"),
                                   cursor("pg.results")};
constexpr QueryRule kWindows[] = {cursor("before"), cursor("after")};
constexpr QueryRule kAnnounce[] = {cursor("window")};

struct pageRules {
  std::string_view pattern;
  std::span<const QueryRule> rules;
};

constexpr pageRules kPages[] = {
    {"GET /{$}", kOverview},
    {"GET /sites/{domain}/dns", kDNS},
    {"GET /status/{slug}/incidents.json", kPublicIncidents},
    {"GET /history", kHistory},
    {"GET /history/changes", kBefore},
    {"GET /history/alerts", kBefore},
    {"GET /settings/audit", kBefore},
    {"GET /history/published/new", kPublishedNew},
    {"GET /incidents/{id}", kIncident},
    {"GET /channels", kBefore},
    {"GET /windows", kWindows},
    {"GET /announce", kAnnounce},
};

}  // namespace

std::span<const http::QueryRule> pageQueryRules(std::string_view pattern) {
  for (const pageRules& p : kPages) {
    if (p.pattern == pattern) return p.rules;
  }
  return {};
}

}  // namespace kestrane::ui
