// A target's routes: the target with its check and monitors, its results page by page, its
// latest result per family and pair, and its availability over a period.
#include "store/results/results.hpp"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/lists.hpp"
#include "checks/codec.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/records_json.hpp"
#include "store/results/result_pages.hpp"

namespace kestrane::api {

namespace {

using namespace std::chrono_literals;

// A results page when the caller names no size.
constexpr int kResultsPage = 1000;

// A count parameter for the store's int fields; out-of-range values keep their sign.
int clampResultsInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The results as JSON values, each in the form the checks give it.
JSON resultList(const std::vector<checks::Result>& rows) {
  JSON list = JSON::array();
  for (const auto& r : rows) {
    JSON v = JSON::parse(checks::ResultJSON(r), nullptr, false);
    if (!v.is_discarded()) list.push_back(std::move(v));
  }
  return list;
}

// The target's reads answer only for a target there is and the actor sees, as GET
// /targets/{id} does: an empty answer would say a target exists and has no results.
base::Result<void> seenTarget(store::Store& st, const store::Scope& scope, std::int64_t id) {
  if (auto t = store::TargetByID(st, scope, id); !t) return base::fail(t.error());
  return base::ok();
}

}  // namespace

store::Target Server::shownTarget(const store::Scope& scope, store::Target t) {
  auto reads = store::ReadsSecrets(st_, scope, t.ID);
  if (reads && *reads) return t;
  return store::WithoutSecrets(std::move(t));
}

void Server::target(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  auto t = store::TargetByID(st_, a.Scope, id);
  if (!t) {
    fail(w, t.error());
    return;
  }
  JSON out;
  out["target"] = store::to_json(shownTarget(a.Scope, std::move(*t)));
  auto check = store::CheckOf(st_, a.Scope, id);
  out["check"] = store::to_json(check ? *check : store::Check{});
  store::MonitorFilter f;
  f.Target = id;
  if (auto mons = store::Monitors(st_, a.Scope, f)) {
    out["monitors"] = jsonList(*mons);
  } else {
    out["monitors"] = nullptr;
  }
  json(w, 200, out);
}

void Server::results(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Time now = this->now();
  store::ResultFilter f;
  if (auto read = queryTimes(r, now, {{"since", &f.From}, {"until", &f.To}, {"before", &f.Before}});
      !read) {
    fail(w, read.error());
    return;
  }
  f.Target = queryID(r);
  f.Family = clampResultsInt(queryInt64(r, "family"));
  f.Pair = r.query_value("pair");
  const PageLimit limit = pageLimit(r, kResultsPage, kMaxResultsPage);
  f.Limit = limit.size;
  f.Desc = queryBool(r, "desc");
  // No id at all is the caller's input error, which the store words.
  if (f.Target != 0) {
    if (auto seen = seenTarget(st_, a.Scope, f.Target); !seen) {
      fail(w, seen.error());
      return;
    }
  }

  auto page = store::PageResults(st_, a.Scope, f, now);
  if (!page) {
    // A malformed id reads as no target at all, which the store refuses as the caller's input
    // error.
    fail(w, page.error());
    return;
  }
  JSON out;
  out["results"] = resultList(page->Results);
  if (f.Desc && page->Full && !page->Results.empty()) {
    out["next"] = base::rfc3339(page->Results.back().TS, true);
  }
  notePage(out, limit);
  json(w, 200, out);
}

void Server::lastResults(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  if (auto seen = seenTarget(st_, a.Scope, id); !seen) {
    fail(w, seen.error());
    return;
  }
  auto rows = store::LastResults(st_, a.Scope, id, now());
  if (!rows) {
    fail(w, rows.error());
    return;
  }
  JSON out;
  out["results"] = resultList(*rows);
  json(w, 200, out);
}

void Server::availability(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Time now = this->now();
  base::Time since{}, until{};
  if (auto read = queryTimes(r, now, {{"since", &since}, {"until", &until}}); !read) {
    fail(w, read.error());
    return;
  }
  const base::Time to = base::is_zero(until) ? now : until;
  const base::Time from = base::is_zero(since) ? to - 720h : since;
  const std::int64_t id = queryID(r);
  if (auto seen = seenTarget(st_, a.Scope, id); !seen) {
    fail(w, seen.error());
    return;
  }
  auto counts = store::Availability(st_, a.Scope, id, from, to);
  if (!counts) {
    fail(w, counts.error());
    return;
  }
  std::int64_t total = 0;
  std::int64_t down = 0;
  std::int64_t maintenance = 0;
  std::int64_t excluded = 0;
  JSON byStatus = JSON::object();
  for (const auto& [status, n] : *counts) {
    byStatus[status] = n;
    total += n;
    if (status == "down") down += n;
    if (status == "maintenance") maintenance += n;
    if (status == "paused" || status == "unknown") excluded += n;
  }
  JSON out;
  out["since"] = base::json_time(from);
  out["until"] = base::json_time(to);
  out["counts"] = std::move(byStatus);
  out["total"] = total;
  if (total > 0) {
    out["raw"] = static_cast<double>(total - down) / static_cast<double>(total);
  }
  if (const std::int64_t n = total - maintenance - excluded; n > 0) {
    out["net"] = static_cast<double>(n - down) / static_cast<double>(n);
  }
  json(w, 200, out);
}

}  // namespace kestrane::api
