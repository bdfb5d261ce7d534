// What each route's query parameters may hold. The frame checks a request against its route's
// rules before the handler runs, so a handler's readers only ever meet a value that reads (or
// none): a present but unreadable value is refused with 400 naming the parameter instead of
// falling back to the default. Times ("since", "until" and the results' "before") are read
// strictly by queryTime in the handlers themselves.
#include <cstdint>
#include <limits>
#include <string_view>

#include "api/api.hpp"
#include "api/chart.hpp"

namespace kestrane::api {

namespace {

using http::QueryRule;

// Used as the upper bound where a large value is cut or held later instead of being refused.
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

// Uses the same reader as sinceParam, so the rule and the handler cannot disagree. "-6h" reads
// like "6h", while "0h" and "36601d" are refused.
bool spanReads(std::string_view v) { return sinceSpan(v).has_value(); }

// A whole number from 0 up, used for thresholds such as "min_ms" as well as for ids. 0 is let
// through, and queryInt64 also returns 0 for an absent parameter.
constexpr QueryRule kID(std::string_view name) { return http::wholeParam(name, 0); }

// The limit has no upper bound here because pageLimit cuts a large one: 5000 passes the rule and
// becomes a page of 1000. A limit of 0 is refused here, although pageLimit alone would turn it
// into the fallback.
constexpr QueryRule kHistoryLimit =
    http::wholeParam("limit", 1, kNoBound, "a larger page is cut to 1000");
constexpr QueryRule kResultsLimit =
    http::wholeParam("limit", 1, kNoBound, "a larger page is cut to 5000");

// Every chart route's window and bucket (chart.hpp).
constexpr QueryRule kSince = http::customParam("since", spanReads, "a span such as 6h, 90m or 7d");
// The lowest 64-bit value, so that negative instants, which lie before 1970, pass the rule too.
constexpr std::int64_t kAnyWhole = std::numeric_limits<std::int64_t>::min();
constexpr QueryRule kFrom =
    http::wholeParam("from", kAnyWhole, kNoBound, "unix milliseconds, held to 1970 … 2200-01-01");
constexpr QueryRule kTo =
    http::wholeParam("to", kAnyWhole, kNoBound, "unix milliseconds, held to 1970 … 2200-01-01");
constexpr QueryRule kBucket =
    http::wholeParam("bucket", 1, kNoBound, "milliseconds, held to 1000 and more");
constexpr QueryRule kUBucket =
    http::wholeParam("ubucket", 1, kNoBound, "milliseconds, held to 1000 and more");

// The span only points at one of the constexpr arrays below. They live as long as the program, so
// queryRules can hand the span out without copying.
struct routeRules {
  std::string_view route;  // "METHOD path", as the route table names it
  std::span<const QueryRule> rules;
};

constexpr QueryRule kSchedule[] = {http::wholeParam("window", 1, 90000, "seconds")};
constexpr QueryRule kArchived[] = {http::flagParam("archived")};
constexpr QueryRule kPurge[] = {http::flagParam("purge")};
// The chart window parameters are repeated from kChart because a span needs one contiguous array;
// a new window parameter has to be added to kChart, kSeries and this list. "points" ends at 1 <<
// 20, which is 1048576.
constexpr QueryRule kHostMetrics[] = {
    kSince,
    kFrom,
    kTo,
    kBucket,
    kUBucket,
    http::wholeParam("points", 1, 1 << 20),
    kID("readings"),
    http::wholeParam("pulse", 0, kNoBound, "unix milliseconds"),
    http::flagParam("services"),
    http::flagParam("users"),
    http::flagParam("users_total"),
    http::flagParam("mounts"),
    http::flagParam("temps"),
    http::flagParam("cores"),
    http::flagParam("nft"),
    http::flagParam("bind"),
};
constexpr QueryRule kChart[] = {kSince, kFrom, kTo, kBucket, kUBucket};
constexpr QueryRule kSites[] = {
    kID("customer"), kID("account"),
    kID("parent"),   http::flagParam("archived"),
    kID("min_ms"),   http::choiceParam("sort", "domain|response"),
};
constexpr QueryRule kMonitors[] = {http::flagParam("archived"), http::flagParam("enabled"),
                                   http::flagParam("checks")};
constexpr QueryRule kResults[] = {http::choiceParam("family", "0|4|6"), kResultsLimit,
                                  http::flagParam("desc")};
constexpr QueryRule kSeries[] = {kSince,
                                 kFrom,
                                 kTo,
                                 kBucket,
                                 kUBucket,
                                 http::flagParam("compare"),
                                 http::choiceParam("only", "peers|user")};
constexpr QueryRule kIncidents[] = {kID("target"), kHistoryLimit, kID("before"),
                                    http::flagParam("open"), http::flagParam("confirmed")};
constexpr QueryRule kEvents[] = {kID("subject_id"), kHistoryLimit, kID("before"),
                                 http::choiceParam("audit", "0|1")};
constexpr QueryRule kCustomers[] = {kID("parent"), http::flagParam("archived"),
                                    http::flagParam("tree")};
constexpr QueryRule kTokens[] = {http::flagParam("revoked")};
constexpr QueryRule kChannels[] = {kHistoryLimit, http::flagParam("archived"), kID("before")};
constexpr QueryRule kSubscriptions[] = {kID("user")};
constexpr QueryRule kWindows[] = {kHistoryLimit, kID("before"), kID("after"),
                                  http::flagParam("open")};
// "page" and "since" have no rule here: Server::published looks the slug up itself and reads the
// time with queryTime.
constexpr QueryRule kPublished[] = {http::flagParam("open"), kHistoryLimit};

// Paths are compared as text, placeholders included, so "{name}" must be spelled exactly as in the
// route table. A misspelt entry raises no error: its route is simply left without rules.
constexpr routeRules kRoutes[] = {
    {"GET /schedule", kSchedule},
    {"GET /hosts", kArchived},
    {"DELETE /hosts/{name}", kPurge},
    {"GET /hosts/{name}/metrics", kHostMetrics},
    {"GET /hosts/{name}/metrics/users", kChart},
    {"GET /sites", kSites},
    {"DELETE /sites/{domain}", kPurge},
    {"GET /sites/{domain}/metrics", kChart},
    {"GET /accounts", kArchived},
    {"GET /monitors", kMonitors},
    {"GET /targets/{id}/results", kResults},
    {"GET /targets/{id}/series", kSeries},
    {"GET /incidents", kIncidents},
    {"GET /events", kEvents},
    {"GET /customers", kCustomers},
    {"GET /tokens", kTokens},
    {"GET /channels", kChannels},
    {"GET /subscriptions", kSubscriptions},
    {"GET /windows", kWindows},
    {"GET /published", kPublished},
};

}  // namespace

// Scans the table in order and returns the first match; a route that is not listed gets an empty
// span.
std::span<const http::QueryRule> queryRules(std::string_view method, std::string_view path) {
  for (const routeRules& r : kRoutes) {
    // Splits at the first space: "GET /hosts" gives "GET" and, from position 4, "/hosts". Each
    // entry needs that space, since without it the second substr would start past the end and
    // throw once the method matched.
    const std::string_view m = r.route.substr(0, r.route.find(' '));
    if (m == method && r.route.substr(m.size() + 1) == path) return r.rules;
  }
  return {};
}

}  // namespace kestrane::api
