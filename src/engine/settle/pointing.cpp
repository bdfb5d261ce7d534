// Where a site is served from: a check of a site that answers from addresses other than its
// host's says so, confirms a move to another host of the fleet that holds a pending placement
// for the site, and notes a site arriving on its host. Reverse names make foreign addresses
// readable; they are cached for an hour.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>

#include "base/context.hpp"
#include "base/text.hpp"
#include "cdn/cdn.hpp"
#include "checks/dns.hpp"
#include "engine/impl.hpp"
#include "engine/settle/verdict.hpp"
#include "platform/net/dns_reverse.hpp"
#include "platform/net/ip.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

namespace {

constexpr auto kReverseWait = std::chrono::seconds(3);
constexpr auto kReverseLife = std::chrono::hours(1);
// Past this many cached names, expired ones are swept out on the next store.
constexpr std::size_t kReverseSweep = 10000;

// The canonical text of an address (IPv4-mapped IPv6 in IPv4 form); the text itself when it
// does not parse.
std::string canonical_address(std::string_view text) {
  if (auto ip = platform::net::IP::parse(text)) return ip->unmap().text();
  return std::string(text);
}

// Whether the site is arriving: still shown as served elsewhere, or noted as arriving within
// the last day.
bool arriving(const store::Site& s, base::Time now) {
  if (s.Status == "external") return true;
  return s.StatusReason.starts_with("arriving") && now - s.StatusSince < std::chrono::hours(24);
}

}  // namespace

Pointing EngineImpl::pointing(const planned& p, const std::vector<checks::Result>& results,
                              base::Time now) {
  if (p.addrs.empty()) return {};
  std::vector<std::string> home;
  home.reserve(p.addrs.size());
  for (const auto& a : p.addrs) home.push_back(canonical_address(a));
  const auto edges = Edges();

  int fromHome = 0;
  std::map<int, std::string> foreign;  // family -> the last foreign address
  std::vector<std::pair<int, std::string>> asked;
  for (const auto& r : results) {
    if (r.Pair == "warm" || r.Address.empty()) continue;
    const std::string addr = canonical_address(r.Address);
    bool ours = false;
    for (const auto& h : home) ours = ours || h == addr;
    if (ours || (edges && !edges->OfString(addr).empty())) {
      ++fromHome;
      continue;
    }
    foreign[r.Family] = addr;
    asked.emplace_back(r.Family, addr);
  }
  std::map<int, std::string> fleet;  // family -> the other fleet host answering
  if (!asked.empty()) {
    std::lock_guard lock(mu_);
    for (const auto& [fam, addr] : asked) {
      auto it = atHost_.find(addr);
      if (it != atHost_.end() && it->second != p.hostName) fleet[fam] = it->second;
    }
  }

  if (fromHome > 0 && p.site != 0) {
    auto s = store::SiteByID(st_, store::Global(), p.site);
    if (s && s->Status == "external") siteArrived(*s, p.hostName, now);
  }
  if (foreign.empty()) return {};

  const std::string label = p.hostName.empty() ? "this host" : p.hostName;
  auto reasonFor = [&](int fam) {
    if (auto f = fleet.find(fam); f != fleet.end()) {
      return "answers from " + f->second + ", a host of ours, not from " + label;
    }
    const std::string& addr = foreign[fam];
    std::string out = "answers from " + addr;
    if (std::string name = reverseName(addr); !name.empty()) out += " (" + name + ")";
    return out + ", not from " + label;
  };
  // The family that speaks for the run: IPv4 first, then IPv6, then a check without one.
  int first = 0;
  for (int fam : {4, 6, 0}) {
    if (foreign.contains(fam)) {
      first = fam;
      break;
    }
  }
  if (!foreign.contains(first)) first = foreign.begin()->first;

  if (fromHome == 0) {
    for (const auto& [fam, host] : fleet) {
      // The site went where a pending placement said it would: the move is confirmed and the
      // run is judged as any other.
      if (confirmMove(p.site, host, now)) return {};
    }
    return {"external", reasonFor(first), "elsewhere"};
  }
  if (p.site != 0) {
    auto s = store::SiteByID(st_, store::Global(), p.site);
    if (s && arriving(*s, now)) {
      return {"ok", fmt::format("arriving: IPv{} still {}", first, reasonFor(first)), "elsewhere"};
    }
  }
  std::string text = reasonFor(first);
  constexpr std::string_view lead = "answers from ";
  if (text.starts_with(lead)) text.erase(0, lead.size());
  return {"degraded", fmt::format("IPv{} {}", first, text), "elsewhere"};
}

bool EngineImpl::confirmMove(std::int64_t site, const std::string& hostName, base::Time now) {
  if (site == 0 || hostName.empty()) return false;
  auto host = store::HostByName(st_, store::Global(), hostName);
  if (!host) return false;
  auto confirmed = store::ConfirmPlacementOn(st_, site, host->ID, now);
  if (!confirmed || !*confirmed) return false;
  std::string domain = "site #" + std::to_string(site);
  if (auto s = store::SiteByID(st_, store::Global(), site)) domain = s->Domain;
  store::Event ev;
  ev.TS = now;
  ev.Kind = "site.moved";
  ev.SubjectKind = "site";
  ev.SubjectID = site;
  ev.Severity = "info";
  ev.Actor = "server";
  ev.Summary = domain + " is served from " + hostName + " now: the pending placement is confirmed";
  event(ev);
  Reload();
  return true;
}

void EngineImpl::useReverseResolvers(std::vector<std::string> servers) {
  std::lock_guard lock(revMu_);
  revServers_ = std::move(servers);
  rev_.clear();
}

std::size_t EngineImpl::reverseCached() {
  std::lock_guard lock(revMu_);
  return rev_.size();
}

std::string EngineImpl::reverseName(const std::string& address) {
  if (address.empty()) return "";
  const base::Time now = base::now(Now);
  std::vector<std::string> servers;
  {
    std::lock_guard lock(revMu_);
    if (auto it = rev_.find(address); it != rev_.end() && it->second.until > now) {
      return it->second.name;
    }
    servers = revServers_;
  }
  if (servers.empty()) servers = checks::systemResolvers();
  // The look-up runs on the caller's own task, bounded, and never under the lock.
  const auto ctx = base::Context::background().with_timeout(kReverseWait);
  auto got = platform::net::lookup_ptr(ctx, servers, address);
  std::string name = got ? *got : "";

  std::lock_guard lock(revMu_);
  rev_[address] = reverse{name, now + kReverseLife};
  if (rev_.size() > kReverseSweep) {
    std::erase_if(rev_, [&](const auto& kv) { return kv.second.until <= now; });
  }
  return name;
}

}  // namespace kestrane::engine
