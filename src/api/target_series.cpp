// GET /targets/{id}/series: one check bucketed for a chart. The check's own series is the
// main read; its values, the last reading and the comparison blocks are optional, each left
// out when its read fails. A request whose client went away stops reading and writes nothing.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/chart.hpp"
#include "api/walk_series.hpp"
#include "base/json.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/result_series.hpp"
#include "store/results/results.hpp"
#include "store/results/sample_readers.hpp"

namespace kestrane::api {

namespace {

// Only the first few fields of "fields" are read.
constexpr std::size_t kMaxSeriesFields = 8;
// The narrowest bucket of the account overlay.
constexpr std::int64_t kMinAccountBucketMs = 5000;

std::vector<std::string> firstFields(std::string_view raw) {
  std::vector<std::string> out;
  while (out.size() < kMaxSeriesFields) {
    const std::size_t comma = raw.find(',');
    // A field named again is read once.
    const std::string_view field = raw.substr(0, comma);
    if (std::find(out.begin(), out.end(), field) == out.end()) out.emplace_back(field);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return out;
}

template <class P>
JSON pointList(const std::vector<P>& points) {
  JSON list = JSON::array();
  for (const P& p : points) list.push_back(store::to_json(p));
  return list;
}

// A result's extra as a JSON object; nothing when it is empty or no object.
std::optional<JSON> extraObject(const std::string& extra) {
  if (extra.empty() || base::json_depth(extra) > base::kMaxJSONDepth) return std::nullopt;
  JSON v = JSON::parse(extra, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// What one chart request reads over: the window and its look-back, the bucket.
struct seriesSpan {
  base::Time from{};  // the window's start minus the look-back
  base::Time to{};
  std::int64_t bucket = 0;
};

// Where a check's comparison stands: the machine of its first monitor (by name, then id),
// pinned or through the monitor's site, and that site.
struct compareBase {
  store::Host host;
  std::optional<store::Site> site;
};

std::optional<compareBase> compareHost(const Server& srv, const Actor& a, std::int64_t id) {
  store::MonitorFilter f;
  f.Target = id;
  auto mons = store::Monitors(srv.st(), a.Scope, f);
  if (!mons || mons->empty()) return std::nullopt;
  const store::Monitor& first = mons->front();
  compareBase out;
  std::int64_t host = first.Host;
  if (first.Site != 0) {
    if (auto site = store::SiteByID(srv.st(), a.Scope, first.Site)) {
      if (host == 0) host = site->Host;
      out.site = std::move(*site);
    }
  }
  if (host == 0) return std::nullopt;
  auto h = store::HostByID(srv.st(), a.Scope, host);
  if (!h) return std::nullopt;
  out.host = std::move(*h);
  return out;
}

// The enabled web checks of the other sites on the host, each once, in monitor order.
std::vector<std::int64_t> peerTargets(const Server& srv, const Actor& a, std::int64_t host,
                                      std::int64_t self) {
  store::MonitorFilter f;
  f.SitesOn = host;
  auto mons = store::Monitors(srv.st(), a.Scope, f);
  std::vector<std::int64_t> out;
  if (!mons) return out;
  std::set<std::int64_t> seen{self};
  for (const store::Monitor& m : *mons) {
    if (m.Site == 0 || !m.Enabled || !seen.insert(m.Target).second) continue;
    auto t = store::TargetByID(srv.st(), a.Scope, m.Target);
    if (t && t->Kind == "http") out.push_back(m.Target);
  }
  return out;
}

// The blocks of compare=1. Each is optional: a failed read leaves it out.
void compareBlocks(const Server& srv, const http::Request& r, const Actor& a, std::int64_t id,
                   const std::string& only, const chartWindow& win, const seriesSpan& span,
                   JSON& out) {
  const auto base = compareHost(srv, a, id);
  if (!base) return;
  out["host"] = base->host.Name;
  if (only != "user") {
    const std::vector<std::int64_t> peers = peerTargets(srv, a, base->host.ID, id);
    if (!peers.empty()) {
      auto avg = store::AverageSeries(r.context(), srv.st(), a.Scope, base->host.ID, peers,
                                      span.from, span.to, span.bucket);
      if (avg) {
        out["peers"] = pointList(*avg);
        out["peers_n"] = peers.size();
      }
    }
  }
  if (only == "peers" || !base->site || base->site->SystemUser.empty()) return;
  const std::string& login = base->site->SystemUser;
  out["user_login"] = login;
  // Account walks finer than 5 s cost more than they show.
  std::int64_t ub = queryInt64(r, "ubucket");
  if (ub <= 0) ub = span.bucket;
  ub = boundBucket(std::max(ub, kMinAccountBucketMs), win.from, win.to);
  auto walks = store::UserWalks(r.context(), srv.st(), a.Scope, base->host.ID, win.from,
                                readEnd(win.to), ub);
  if (!walks) return;
  auto users = store::SiteUsers(srv.st(), a.Scope, base->host.Name);
  const siteUserMap siteUsers = users ? std::move(*users) : siteUserMap{};
  const userSet set = userSeries(*walks, ub, siteUsers);
  for (const userLine& l : set.series) {
    if (l.user != login) continue;
    userLine own = l;
    own.pts = fillIdle(std::move(own.pts), set.starts, ub);
    out["user"] = to_json(own);
    break;
  }
  if (auto peers = siteAccounts(set.series, login, siteUsers, set.starts, ub)) {
    out["user_peers"] = std::move(*peers);
  }
  out["ubucket"] = ub;
  srv.silences(r, out, base->host.ID, win.from, win.to, ub);
}

}  // namespace

void Server::targetSeries(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Context& ctx = r.context();
  const std::int64_t id = queryID(r);
  const chartWindow win = window(r);
  const seriesSpan span{lookBackFrom(win.from, win.to), readEnd(win.to),
                        bucketMs(r, win.from, win.to)};
  const std::string only = r.query_value("only");
  JSON out;
  putWindow(out, win);
  out["bucket"] = span.bucket;

  if (only.empty()) {
    auto series = store::TargetSeries(ctx, st_, a.Scope, id, span.from, span.to, span.bucket);
    if (!series) {
      if (!ctx.done()) fail(w, series.error());
      return;
    }
    out["series"] = pointList(*series);
  }

  if (const std::string fields = r.query_value("fields"); !fields.empty() && only.empty()) {
    const std::vector<std::string> kept = firstFields(fields);
    auto values = store::ExtraSeries(ctx, st_, a.Scope, id, kept, span.from, span.to, span.bucket);
    if (!values) {
      if (!ctx.done()) {
        log_.warn("values for a chart", {base::Attr("target", id), base::Attr("fields", fields),
                                         base::Attr("err", values.error())});
      }
    } else {
      out["values"] = pointList(*values);
      const bool anyValue = std::any_of(values->begin(), values->end(),
                                        [](const store::ExtraPoint& p) { return !p.Avg.empty(); });
      // A check that runs less often than the window is wide has no bucket with its fields:
      // its newest reading stands in.
      if (!anyValue) {
        auto last = lastOne(store::LastResults(st_, a.Scope, id, now()));
        if (last) {
          if (auto extra = extraObject(last->Extra)) {
            out["last"] = {{"t", base::json_time(last->TS)}, {"extra", std::move(*extra)}};
          }
        }
      }
    }
  }

  if (queryBool(r, "compare")) compareBlocks(*this, r, a, id, only, win, span, out);
  if (ctx.done()) return;
  json(w, 200, out);
}

}  // namespace kestrane::api
