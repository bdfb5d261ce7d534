// bench_console_history_seed: a state directory for the history pages' benchmark
// (history.sh beside it).
//
//   bench_console_history_seed DIRECTORY
//
// Seeds, through the store: 20 hosts, 2,000 sites placed on them with two monitors each
// (disabled, so a service started on the directory runs no check), 20,000 incidents over the
// sites' targets (one in ten folded under the incident before it, the newest 2,000 open, each
// on a target of its own), 200,000 events about the sites, hosts and targets (one in twenty on
// the audit trail), and 30 alerts and 12 evidence rows on the newest open incident. The
// incidents and events go in batches of one transaction each, as a long-lived service would
// have written them one by one. Prints the lines "site <id>" (a site with events) and
// "incident <id>" (the one with alerts and evidence) for the script.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"

using namespace kestrane;

namespace {

constexpr int kHosts = 20;
constexpr int kSites = 2'000;
constexpr int kIncidents = 20'000;
constexpr int kOpen = 2'000;
constexpr long kEvents = 200'000;
constexpr int kAlerts = 30;
constexpr int kEvidence = 12;

template <class R>
void must(const char* what, const R& r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// A response body as a check keeps it: gzip.
std::string seedGzip(const std::string& text) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::exit(1);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::exit(1);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_console_history_seed DIRECTORY\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto made = store::Open(dir);
  must("open", made);
  store::Store& st = **made;
  store::Scope all = store::Global();
  all.Write = true;
  const base::Time now = base::now();
  const std::int64_t nowUnix = base::to_unix(now);

  for (int h = 1; h <= kHosts; ++h) {
    store::Host host;
    host.Name = "web" + std::to_string(h);
    host.Addresses = {"10.0.0." + std::to_string(h)};
    must("host", store::PutHost(st, all, host, now));
  }
  std::vector<std::int64_t> siteIDs;
  std::vector<std::int64_t> targets;
  for (int i = 1; i <= kSites; ++i) {
    store::Site site;
    site.Domain = "s" + std::to_string(i) + ".example";
    auto put = store::PutSite(st, all, site, "web" + std::to_string(1 + i % kHosts), "", now);
    must("site", put);
    siteIDs.push_back(put->site.ID);
    for (const char* path : {"/", "/health"}) {
      store::Target t;
      t.Kind = "http";
      t.Key = "http:https://" + site.Domain + path;
      t.Params = R"({"url":"https://)" + site.Domain + path + R"("})";
      store::Monitor m;
      m.Name = site.Domain + (path[1] ? " health" : " home");
      m.Site = put->site.ID;
      m.Interval = 60;
      m.Enabled = false;
      auto mon = store::CreateMonitor(st, all, m, t, now);
      must("monitor", mon);
      targets.push_back(mon->Target);
    }
  }

  // Incidents, oldest first, one every two minutes up to now; the newest kOpen stay open,
  // each on its own target, and every tenth older one folds under the one before it.
  const std::int64_t first = nowUnix - std::int64_t{kIncidents} * 120;
  must("incidents", st.history().write([&](store::Tx& tx) -> base::Result<void> {
    for (int i = 0; i < kIncidents; ++i) {
      const std::int64_t opened = first + std::int64_t{i} * 120;
      const bool open = i >= kIncidents - kOpen;
      const std::int64_t target = targets[static_cast<std::size_t>(i) % targets.size()];
      const std::int64_t parent = (!open && i % 10 == 9) ? i : 0;  // ids start at 1
      auto ins = tx.exec(
          "INSERT INTO incidents (target, opened, confirmed, resolved, severity, cause, summary, "
          "parent) VALUES (?,?,?,?,?,?,?,?)",
          target, opened, opened + 30, open ? 0 : opened + 600, i % 3 ? "critical" : "warning",
          "http.503", "HTTP 503 from the site's home page", parent);
      if (!ins) return base::fail(ins.error());
    }
    return base::ok();
  }));

  // Events: site status changes mostly, then host status, incidents, and the audit trail.
  const long batch = 50'000;
  const std::int64_t eventsFrom = nowUnix - kEvents * 10;
  for (long done = 0; done < kEvents; done += batch) {
    must("events", st.history().write([&](store::Tx& tx) -> base::Result<void> {
      for (long i = done; i < std::min(kEvents, done + batch); ++i) {
        const char* kind = "site.status";
        const char* subject = "site";
        std::int64_t id = siteIDs[static_cast<std::size_t>(i) % siteIDs.size()];
        const char* severity = i % 2 ? "down" : "ok";
        if (i % 20 == 0) {
          kind = "audit";
          subject = "user";
          id = 1;
          severity = "info";
        } else if (i % 10 == 1) {
          kind = "host.status";
          subject = "host";
          id = 1 + i % kHosts;
        } else if (i % 10 == 2) {
          kind = i % 4 ? "incident.opened" : "incident.resolved";
          subject = "target";
          id = targets[static_cast<std::size_t>(i) % targets.size()];
        }
        auto e = tx.exec(
            "INSERT INTO events (ts, kind, subject_kind, subject_id, severity, summary, data, "
            "actor) VALUES (?, ?, ?, ?, ?, ?, '{}', 'server')",
            eventsFrom + i * 10, kind, subject, id, severity,
            std::string(kind) + " changed for #" + std::to_string(id));
        if (!e) return base::fail(e.error());
      }
      return base::ok();
    }));
  }

  const std::int64_t incident = kIncidents;  // the newest, open
  for (int i = 0; i < kAlerts; ++i) {
    store::Alert a;
    a.TS = now - std::chrono::minutes(kAlerts - i);
    a.Incident = incident;
    a.Channel = 1 + i % 3;
    a.Kind = i == 0 ? "open" : "reminder";
    a.Outcome = i % 7 == 3 ? "failed" : "sent";
    a.Detail = "alert " + std::to_string(i);
    must("alert", store::AddAlert(st, a));
  }
  std::string body = "HTTP 503 Service Unavailable\nserver: nginx\n\n";
  while (body.size() < 16'384) body += "<p>The service is down for maintenance.</p>\n";
  const std::string blob = seedGzip(body);
  for (int i = 0; i < kEvidence; ++i) {
    store::Evidence e;
    e.Incident = incident;
    e.ResultTS = now - std::chrono::minutes(kEvidence - i);
    e.Family = 4;
    e.Kind = "http";
    e.Size = static_cast<std::int64_t>(body.size());
    e.Blob.assign(blob.begin(), blob.end());
    must("evidence", store::AddEvidence(st, e));
  }
  // Site 4 takes every 2,000th event from the fourth on: site status changes, no audit line.
  std::printf("site %lld\nincident %lld\n", static_cast<long long>(siteIDs[3]),
              static_cast<long long>(incident));
  (void)st.Close();
  return 0;
}
