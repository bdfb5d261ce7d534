// The machine's charts: GET /hosts/{name}/metrics (the agent's samples and the opt-in blocks
// of a machine's page), GET /hosts/{name}/metrics/users, GET /sites/{domain}/metrics (a
// site's own account) and GET /stats (the day's traffic and the fleet's counts).
//
// Every walk is read at a bucket held by boundBucket, so a wide window costs a few thousand
// probes at most, and every block built from walks is held to kBlockBytes (walk_series.hpp).
// A main read that fails answers the error reply, or nothing when the client has gone; an
// optional block that fails is left out.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/chart.hpp"
#include "api/walk_series.hpp"
#include "base/zone.hpp"
#include "checks/host_readings.hpp"
#include "store/frame/scope.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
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

constexpr auto kPulseSpan = std::chrono::minutes(5);
constexpr int kMaxReadings = 5000;
constexpr int kMaxSpans = 500;
constexpr std::int64_t kDayBucketSec = 60;

// The account bucket of the machine routes: "ubucket" from 1 s up, else the chart bucket;
// held like every bucket.
std::int64_t accountBucket(const http::Request& r, const chartWindow& win) {
  const std::int64_t ub = queryInt64(r, "ubucket");
  const std::int64_t b = ub >= kMinBucketMs ? ub : bucketMs(r, win.from, win.to);
  return boundBucket(b, win.from, win.to);
}

siteUserMap siteUsersOn(store::Store& st, const store::Scope& scope, const std::string& host) {
  auto m = store::SiteUsers(st, scope, host);
  return m ? std::move(*m) : siteUserMap{};
}

JSON userList(const std::vector<userLine>& lines) {
  JSON out = JSON::array();
  for (const userLine& l : lines) out.push_back(to_json(l));
  return out;
}

// The series of the accounts named in keep, in userSeries' order, held like every block.
JSON keptUsers(userSet set, const siteUserMap& keep, std::int64_t bucket) {
  std::erase_if(set.series, [&](const userLine& l) { return !keep.contains(l.user); });
  set.total.reset();
  holdUsers(set, bucket);
  return userList(set.series);
}

JSON samplePoints(const std::vector<store::SeriesPoint>& pts) {
  JSON out = JSON::array();
  for (const store::SeriesPoint& p : pts) out.push_back(store::to_json(p));
  return out;
}

// One calendar month (UTC) before t, the day held to the month's last.
base::Time monthBefore(base::Time t) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  ymd -= months(1);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / last;
  return sys_days(ymd) + (t - days);
}

// An incident cut to the window as "confirming" and "down" spans.
void addSpans(const store::Incident& inc, const chartWindow& win, JSON& spans) {
  base::Time end = inc.Resolved;
  if (base::is_zero(end) || end > win.to) end = win.to;
  if (end < win.from) return;
  auto span = [&](base::Time from, base::Time to, const char* kind) {
    spans.push_back({{"from", base::json_time(from)},
                     {"to", base::json_time(to)},
                     {"kind", kind},
                     {"severity", inc.Severity},
                     {"incident", inc.ID}});
  };
  if (!base::is_zero(inc.Confirmed)) {
    if (inc.Confirmed > inc.Opened) span(inc.Opened, inc.Confirmed, "confirming");
    if (end > inc.Confirmed) span(inc.Confirmed, end, "down");
  } else if (end > inc.Opened) {
    span(inc.Opened, end, "confirming");
  }
}

JSON servicePoint(const store::ServicePoint& p, bool byRTT) {
  const bool rtt = byRTT || p.Total == 0;
  return JSON{{"t", base::json_time(p.TS)},
              {"n", p.N},
              {"ms", rtt ? p.RTT : p.Total},
              {"ms_max", rtt ? p.RTTMax : p.TotalMax},
              {"down", p.Down}};
}

// sum + rate × seconds, held to int64: the rates are the agent's word and may be anything.
std::int64_t dayBytes(std::int64_t sum, std::int64_t rate, std::int64_t seconds = kDayBucketSec) {
  std::int64_t bytes = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(rate, seconds, &bytes) || __builtin_add_overflow(sum, bytes, &out)) {
    return (rate < 0) ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The zone name "tz" names in the day's reply when the request gives none.
std::string processZoneName() {
  const char* tz = std::getenv("TZ");
  std::string_view name = tz == nullptr ? "" : tz;
  if (name.starts_with(':')) name.remove_prefix(1);
  if (name.empty() || !base::zone_name_valid(name)) return "Local";
  return std::string(name);
}

}  // namespace

// The services the server checks on the machine, each with its incident spans; false when
// the request ended while reading (then nothing is to be written).
bool Server::servicesBlock(const http::Request& r, const Actor& a, std::int64_t host,
                           const chartWindow& win, JSON& out) const {
  const base::Context& ctx = r.context();
  store::MonitorFilter f;
  f.Host = host;
  auto mons = store::Monitors(st_, a.Scope, f);
  if (!mons) return true;
  struct kept {
    std::string name;
    std::string kind;
  };
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, kept> byTarget;
  for (const store::Monitor& m : *mons) {
    if (byTarget.contains(m.Target)) continue;
    auto t = store::TargetByID(st_, a.Scope, m.Target);
    // Agent-fed checks are verdicts over the agent's own readings, charted elsewhere.
    if (!t || checks::AgentFed(t->Kind)) continue;
    byTarget.emplace(m.Target, kept{m.Name, t->Kind});
    ids.push_back(m.Target);
  }
  const base::Time from = lookBackFrom(win.from, win.to);
  const std::int64_t bucket = boundBucket(bucketMs(r, win.from, win.to), from, win.to);
  std::map<store::ServiceKey, std::vector<store::ServicePoint>> points;
  if (!ids.empty()) {
    auto got = store::ServiceSeries(ctx, st_, a.Scope, host, ids, from, readEnd(win.to), bucket);
    if (!got && ctx.done()) return false;
    if (got) points = std::move(*got);
  }
  std::map<std::int64_t, JSON> spans;
  if (!ids.empty()) {
    store::IncidentFilter inf;
    inf.Targets = ids;
    inf.Since = monthBefore(win.from);
    inf.Before = win.to;
    inf.Limit = kMaxSpans;
    if (auto incs = store::Incidents(st_, a.Scope, inf)) {
      for (const store::Incident& inc : *incs) {
        auto [it, fresh] = spans.try_emplace(inc.Target, JSON::array());
        addSpans(inc, win, it->second);
      }
    }
  }
  JSON list = JSON::array();
  for (const std::int64_t id : ids) {
    const kept& k = byTarget[id];
    std::vector<int> families;
    for (const int fam : {0, 4, 6}) {
      if (points.contains({id, fam})) families.push_back(fam);
    }
    if (families.empty()) families.push_back(0);
    // Per-family series replace the combined one.
    if (families.size() > 1 && families.front() == 0) families.erase(families.begin());
    JSON sp = nullptr;
    if (auto it = spans.find(id); it != spans.end() && !it->second.empty()) sp = it->second;
    for (const int fam : families) {
      JSON pts = JSON::array();
      if (auto it = points.find({id, fam}); it != points.end()) {
        for (const store::ServicePoint& p : it->second) {
          pts.push_back(servicePoint(p, k.kind == "ping"));
        }
      }
      list.push_back({{"target", id},
                      {"family", fam},
                      {"name", k.name},
                      {"kind", k.kind},
                      {"pts", std::move(pts)},
                      {"spans", sp}});
    }
  }
  out["services"] = std::move(list);
  return true;
}

void Server::hostMetrics(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Context& ctx = r.context();
  auto h = store::HostByName(st_, a.Scope, r.path_value("name"));
  if (!h) return fail(w, h.error());
  const chartWindow win = window(r);
  const base::Time end = readEnd(win.to);
  JSON out;

  // An actor who sees only some sites on the machine gets the accounts that serve them, and
  // the services it is shown checked there: what its tiles show, its charts draw.
  if (!a.Scope.SeesMachine(h->ID)) {
    const std::int64_t ub = accountBucket(r, win);
    const siteUserMap mine = siteUsersOn(st_, a.Scope, h->Name);
    JSON users = JSON::array();
    if (!mine.empty()) {
      auto walks = store::UserWalks(ctx, st_, store::Global(), h->ID, win.from, end, ub);
      if (!walks) {
        if (!ctx.done()) fail(w, walks.error());
        return;
      }
      users = keptUsers(userSeries(*walks, ub, mine), mine, ub);
    }
    out["series"] = JSON::array();
    out["users"] = std::move(users);
    putWindow(out, win);
    silences(r, out, h->ID, win.from, win.to, ub);
    if (queryBool(r, "services") && !servicesBlock(r, a, h->ID, win, out)) return;
    if (ctx.done()) return;
    return json(w, 200, out);
  }

  const auto points =
      static_cast<int>(std::clamp<std::int64_t>(queryInt64(r, "points"), 0, 1 << 20));
  // The store holds the step to [1 s, span / 5000], so any bucket the query names is safe.
  const std::int64_t stepMs = std::clamp<std::int64_t>(queryInt64(r, "bucket"), 0, kMaxBucketMs);
  auto series = store::SampleSeries(ctx, st_, a.Scope, h->ID, win.from, end, points,
                                    std::chrono::milliseconds(stepMs));
  if (!series) {
    if (!ctx.done()) fail(w, series.error());
    return;
  }
  out["series"] = samplePoints(*series);
  putWindow(out, win);
  silences(r, out, h->ID, win.from, win.to, bucketMs(r, win.from, win.to));

  const std::int64_t ub = accountBucket(r, win);
  // One walk per bucket of key; false when the request ended while reading.
  bool gone = false;
  auto walksOf = [&](std::string_view key) -> std::optional<std::vector<store::Sample>> {
    auto got = store::Walks(ctx, st_, a.Scope, h->ID, win.from, end, ub, 1, key);
    if (!got) {
      gone = ctx.done();
      return std::nullopt;
    }
    return std::move(*got);
  };

  if (queryBool(r, "users")) {
    auto walks = store::UserWalks(ctx, st_, a.Scope, h->ID, win.from, end, ub);
    if (!walks && ctx.done()) return;
    if (walks) {
      userSet set = userSeries(*walks, ub, siteUsersOn(st_, a.Scope, h->Name));
      holdUsers(set, ub);
      out["users"] = userList(set.series);
      if (set.total && queryBool(r, "users_total")) out["users_total"] = to_json(*set.total);
    }
  }
  if (queryBool(r, "mounts")) {
    if (auto s = walksOf("mounts")) out["mounts"] = mountSeries(*s, ub);
    if (gone) return;
  }
  if (queryBool(r, "temps")) {
    if (auto s = walksOf("temps")) out["temps"] = tempSeries(*s, ub);
    if (gone) return;
  }
  if (const std::int64_t target = queryInt64(r, "readings"); target > 0) {
    if (auto t = store::TargetByID(st_, a.Scope, target)) {
      store::ResultFilter rf;
      rf.Target = target;
      rf.From = win.from;
      rf.To = end;
      rf.Limit = kMaxReadings;
      if (auto rows = store::Results(st_, a.Scope, rf, now())) {
        out["readings"] = readingSeries(t->Kind, *rows);
      }
    }
  }
  if (queryBool(r, "cores")) {
    if (auto s = walksOf("cores")) out["cores"] = coreSeries(*s, ub);
    if (gone) return;
  }
  if (queryBool(r, "nft")) {
    if (auto s = walksOf("nft")) out["nft"] = counterRates(*s, ub, "nft");
    if (gone) return;
  }
  if (queryBool(r, "bind")) {
    if (auto s = walksOf("bind")) {
      if (auto b = bindSeries(*s, ub)) out["bind"] = std::move(*b);
    }
    if (gone) return;
  }
  if (queryBool(r, "services") && !servicesBlock(r, a, h->ID, win, out)) return;
  if (const std::string pulse = r.query_value("pulse"); !pulse.empty()) {
    const base::Time now_ = now();
    base::Time start = now_ - kPulseSpan;
    const std::int64_t held = queryInt64(r, "pulse");
    if (held > 0 && held <= kChartEndMs && base::from_millis(held) > start) {
      start = base::from_millis(held);
    }
    auto p = store::SampleSeries(ctx, st_, a.Scope, h->ID, start, now_, 0, std::chrono::seconds(1));
    if (!p && ctx.done()) return;
    if (p) out["pulse"] = samplePoints(*p);
  }
  if (ctx.done()) return;
  json(w, 200, out);
}

void Server::hostUserMetrics(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Context& ctx = r.context();
  auto h = store::HostByName(st_, a.Scope, r.path_value("name"));
  if (!h) return fail(w, h.error());
  if (!a.Scope.SeesMachine(h->ID)) {
    return fail(w, base::Error::NotFound().wrap("host " + h->Name));
  }
  const chartWindow win = window(r);
  const std::int64_t b = bucketMs(r, win.from, win.to);
  auto walks = store::UserWalks(ctx, st_, a.Scope, h->ID, win.from, readEnd(win.to), b);
  if (!walks) {
    if (!ctx.done()) fail(w, walks.error());
    return;
  }
  userSet set = userSeries(*walks, b, siteUsersOn(st_, a.Scope, h->Name));
  holdUsers(set, b);
  JSON out;
  out["series"] = userList(set.series);
  out["total"] = set.total ? to_json(*set.total) : JSON(nullptr);
  putWindow(out, win);
  json(w, 200, out);
}

void Server::siteMetrics(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Context& ctx = r.context();
  auto site = store::SiteByDomain(st_, a.Scope, r.path_value("domain"));
  if (!site) return fail(w, site.error());
  if (site->SystemUser.empty() || site->Host == 0) {
    return fail(w, base::Error::NotFound().wrap("site " + site->Domain));
  }
  auto h = store::HostByID(st_, store::Global(), site->Host);
  if (!h) return fail(w, h.error());
  const chartWindow win = window(r);
  const std::int64_t ub = accountBucket(r, win);
  // The actor may see the site without seeing its machine: the walks are read as the
  // estate's, and only the site's own account is answered.
  auto walks = store::UserWalks(ctx, st_, store::Global(), h->ID, win.from, readEnd(win.to), ub);
  if (!walks) {
    if (!ctx.done()) fail(w, walks.error());
    return;
  }
  const userSet set = userSeries(*walks, ub, siteUsersOn(st_, a.Scope, h->Name));
  JSON users = JSON::array();
  for (const userLine& l : set.series) {
    if (l.user == site->SystemUser) users.push_back(to_json(l));
  }
  JSON out;
  out["series"] = JSON::array();
  out["users"] = std::move(users);
  out["user"] = site->SystemUser;
  putWindow(out, win);
  silences(r, out, h->ID, win.from, win.to, ub);
  if (ctx.done()) return;
  json(w, 200, out);
}

void Server::stats(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Context& ctx = r.context();
  base::Zone zone = base::process_zone();
  std::string zoneName = processZoneName();
  if (const std::string tz = r.query_value("tz"); !tz.empty()) {
    // The zone database opens a file named after the zone: a name from outside must read as
    // one before it gets there.
    if (base::zone_name_valid(tz)) zone = base::find_zone(tz);
    if (!base::zone_name_valid(tz) || zone == nullptr) {
      return fail(w, base::Error(base::ErrKind::invalid, "tz: unknown time zone " + tz));
    }
    zoneName = tz;
  }
  const base::Time to = now();
  const base::Time from = base::local_instant(base::local_date(to, zone), {}, zone);

  auto hosts = store::Hosts(st_, a.Scope, "", "", false);
  if (!hosts) return fail(w, hosts.error());
  std::int64_t up = 0, down = 0, sumIn = 0, sumOut = 0;
  JSON rows = JSON::array();
  for (const store::Host& h : *hosts) {
    if (h.Status == "ok") ++up;
    if (h.Status == "down") ++down;
    // Traffic is machine data: a site or customer scope counts the host it is on, but reads
    // its samples no more here than through the host's metrics.
    if (!a.Scope.SeesMachine(h.ID)) continue;
    auto series = store::SampleSeries(ctx, st_, a.Scope, h.ID, from, to, 0,
                                      std::chrono::seconds(kDayBucketSec));
    if (!series) {
      if (ctx.done()) return;
      continue;
    }
    if (series->empty()) continue;
    std::int64_t in = 0, outBytes = 0, peak = 0;
    for (const store::SeriesPoint& p : *series) {
      in = dayBytes(in, p.NetRx);
      outBytes = dayBytes(outBytes, p.NetTx);
      peak = std::max({peak, p.NetRxMax, p.NetTxMax});
    }
    rows.push_back({{"host", h.Name}, {"net_in", in}, {"net_out", outBytes}, {"peak_bps", peak}});
    sumIn = dayBytes(sumIn, in, 1);
    sumOut = dayBytes(sumOut, outBytes, 1);
  }

  std::int64_t sites = 0, live = 0;
  JSON byType = JSON::object();
  if (auto all = store::Sites(st_, a.Scope, store::SiteFilter{})) {
    for (const store::Site& s : *all) {
      ++sites;
      if (s.Status != "unknown") ++live;
      byType[s.Type] = byType.value(s.Type, 0) + 1;
    }
  }
  std::int64_t customers = 0, resellers = 0;
  if (auto all = store::Customers(st_, a.Scope, 0, "", false)) {
    for (const store::Customer& c : *all) (c.Kind == "reseller" ? resellers : customers)++;
  }

  JSON out;
  out["day"] = {{"from", base::json_time_in(from, zone)},
                {"to", base::json_time_in(to, zone)},
                {"tz", zoneName},
                {"net_in", sumIn},
                {"net_out", sumOut},
                {"hosts", rows.empty() ? JSON(nullptr) : std::move(rows)}};
  out["totals"] = {{"hosts", static_cast<std::int64_t>(hosts->size())},
                   {"hosts_up", up},
                   {"hosts_down", down},
                   {"sites", sites},
                   {"sites_live", live},
                   {"sites_by_type", std::move(byType)},
                   {"customers", customers},
                   {"resellers", resellers}};
  if (ctx.done()) return;
  json(w, 200, out);
}

}  // namespace kestrane::api
