// The execution rows of the probe kinds beside HTTP and TLS (DNS, port, ping, MySQL,
// registration, sitemap) and of the service's own checks, with the lenient decoding of their
// parameters.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "checks/dns.hpp"
#include "checks/host_readings.hpp"
#include "checks/mysql.hpp"
#include "checks/ping.hpp"
#include "checks/probe_codec.hpp"
#include "checks/rdap.hpp"
#include "checks/self.hpp"
#include "checks/sitemap.hpp"
#include "checks/tcp.hpp"
#include "engine/impl.hpp"
#include "engine/run/internal.hpp"

namespace kestrane::engine {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The stored parameters as JSON text again; a value with no JSON form gives "{}".
std::string textOf(const json& v) {
  auto t = encode(v);
  return t ? *t : std::string("{}");
}

// Decodes with a check's strict decoder, keeping every key that decodes on its own: a key of
// the wrong type or one the kind does not know is left out instead of sinking the rest.
template <class T>
T lenient(std::string_view params, base::Result<T> (*strict)(std::string_view)) {
  const json o = objectOf(params);
  if (auto whole = strict(textOf(o))) return *whole;
  json kept = json::object();
  for (const auto& [k, v] : o.items()) {
    if (strict(textOf(json{{k, v}}))) kept[k] = v;
  }
  auto r = strict(textOf(kept));
  return r ? *r : T{};
}

}  // namespace

checks::DNSParams lenient_dns_params(std::string_view p) {
  return lenient(p, &checks::DecodeDNSParams);
}
checks::TCPParams lenient_tcp_params(std::string_view p) {
  return lenient(p, &checks::DecodeTCPParams);
}
checks::PingParams lenient_ping_params(std::string_view p) {
  return lenient(p, &checks::DecodePingParams);
}
checks::MySQLParams lenient_mysql_params(std::string_view p) {
  return lenient(p, &checks::DecodeMySQLParams);
}
checks::RDAPParams lenient_rdap_params(std::string_view p) {
  return lenient(p, &checks::DecodeRDAPParams);
}
checks::SitemapParams lenient_sitemap_params(std::string_view p) {
  return lenient(p, &checks::DecodeSitemapParams);
}
checks::SelfParams lenient_self_params(std::string_view p) {
  return lenient(p, &checks::DecodeSelfParams);
}
checks::StorageParams lenient_storage_params(std::string_view p) {
  return lenient(p, &checks::DecodeStorageParams);
}

bool EngineImpl::hostKind(const planned& snap, base::Time now,
                          std::vector<checks::Result>& results) {
  const std::string& kind = snap.TargetRow.Kind;
  const std::string& params = snap.TargetRow.Params;
  const std::int64_t host = snap.TargetRow.OwnerHost;
  auto guarded = [&](auto&& run) { return checks::run_guarded(kind, now, run, log_); };
  if (kind == "load") {
    checks::LoadParams lp = lenient(params, &checks::DecodeLoadParams);
    // The lowest limit any watcher asks for, the check's own counting for those who name none.
    auto lowest = [](double asked, bool own, double mine) {
      return own ? std::min(asked, mine) : asked;
    };
    if (snap.loadWarn > 0) lp.Warn = lowest(snap.loadWarn, snap.loadWarnOwn, lp.warn());
    if (snap.loadCrit > 0) lp.Crit = lowest(snap.loadCrit, snap.loadCritOwn, lp.crit());
    results = {guarded([&] { return loadCheck(host, lp, now); })};
  } else if (kind == "temp") {
    checks::TempParams tp = lenient(params, &checks::DecodeTempParams);
    // The check's own level counts only when it has one (0 = none, the most patient).
    auto lowest = [](std::int64_t asked, bool own, std::int64_t mine) {
      return own && mine > 0 ? std::min(asked, mine) : asked;
    };
    if (snap.tempWarn > 0) tp.Warn = lowest(snap.tempWarn, snap.tempWarnOwn, tp.Warn);
    if (snap.tempCrit > 0) tp.Crit = lowest(snap.tempCrit, snap.tempCritOwn, tp.Crit);
    if (!snap.tempSensor.empty()) tp.Sensor = snap.tempSensor;
    results = {guarded([&] { return tempCheck(host, tp, now); })};
  } else if (kind == "disk") {
    const auto dp = lenient(params, &checks::DecodeDiskParams);
    results = {guarded([&] { return diskCheck(host, dp, now); })};
  } else if (kind == "raid") {
    const auto rp = lenient(params, &checks::DecodeRAIDParams);
    results = {guarded([&] { return raidCheck(host, rp, now); })};
  } else if (kind == "smart") {
    const auto sp = lenient(params, &checks::DecodeSMARTParams);
    results = {guarded([&] { return smartCheck(host, sp, now); })};
  } else if (kind == "uptime") {
    const auto up = lenient(params, &checks::DecodeUptimeParams);
    results = {guarded([&] { return uptimeCheck(host, up, now); })};
  } else {
    return false;
  }
  return true;
}

bool EngineImpl::runKind(const base::Context& ctx, const checks::Options& o,
                         const std::shared_ptr<planned>& p, const planned& snap, base::Time now,
                         std::vector<checks::Result>& results, Findings& found) {
  const std::string& kind = snap.TargetRow.Kind;
  const std::string& params = snap.TargetRow.Params;
  // Every check call goes through the checks' boundary, named after its kind.
  auto guarded = [&](auto&& run) { return checks::run_guarded(kind, now, run, log_); };
  if (kind == "dns") {
    // The family of a DNS check is its own: no alternation.
    const checks::DNSParams dp = lenient_dns_params(params);
    checks::DNSOutcome out = guarded([&] { return checks::DNS(ctx, o, dp, now); });
    results = {out.Result};
    // Only an answer of the configured resolvers beside the walk speaks for the domain as the
    // world sees it.
    if (dp.Resolver.empty() && !dp.NoAuthoritative) {
      found.dns = std::move(out);
      found.dnsName = dp.Name;
    }
  } else if (kind == "port") {
    checks::TCPParams tp = lenient_tcp_params(params);
    tp.Family = alternate(ctx, o, p, tp.Host, tp.Family);
    if (snap.TargetRow.OwnerHost != 0) tp.Family = 0;
    results = guarded([&] { return checks::TCP(ctx, o, tp, now); });
  } else if (kind == "ping") {
    const checks::PingParams pp = lenient_ping_params(params);
    results = guarded([&] { return checks::Ping(ctx, o, pp, now); });
  } else if (kind == "mysql") {
    // The password is opened here, per run, and lives only as long as the run's parameters.
    const checks::MySQLParams mp = lenient_mysql_params(params);
    auto open = [this](std::string_view sealed) { return openSealed(sealed); };
    results = guarded([&] { return checks::MySQLSealed(ctx, o, mp, now, open); });
  } else if (kind == "rdap") {
    const checks::RDAPParams rp = lenient_rdap_params(params);
    results = guarded([&] { return checks::RDAP(ctx, o, rp, now); });
    if (!results.empty()) {
      found.rdap = results.front();
      found.rdapDomain = rp.Domain;
    }
  } else if (kind == "sitemap") {
    const checks::SitemapParams sp = lenient_sitemap_params(params);
    results = guarded([&] { return checks::Sitemap(ctx, o, sp, now); });
  } else if (kind == "self") {
    const checks::SelfParams sp = lenient_self_params(params);
    results = {guarded([&] { return selfCheck(sp, now); })};
  } else if (kind == "storage") {
    const checks::StorageParams sp = lenient_storage_params(params);
    results = {guarded([&] { return storageCheck(sp, now); })};
  } else {
    return hostKind(snap, now, results);
  }
  return true;
}

}  // namespace kestrane::engine
