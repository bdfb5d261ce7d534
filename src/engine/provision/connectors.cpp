// Hosting-panel connectors: the due rule of the housekeeping, one sync of a connector (its
// panel read through the panel client, then reconciled onto the panel's host), and the
// outcome stored on the connector and told as a "provider.sync" event.
//
// Syncs started by the housekeeping are tracked tasks under the engine's context: at shutdown
// their panel requests are cancelled, an apply already begun runs to its end (it writes the
// store, which closes after the tasks are joined), and a sync cut off before its apply stores
// nothing, so the connector stays due.
#include "store/inventory/connectors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "checks/checks.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/provision/plesk.hpp"
#include "inventory/inventory.hpp"
#include "secrets/key.hpp"
#include "store/history/events.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::engine {

using base::Result;
using namespace std::chrono_literals;

void EngineImpl::syncDueConnectors(const base::Context& ctx, base::Time now) {
  auto all = store::Connectors(st_, store::Global());
  if (!all) {
    log_.error("connectors", {base::Attr("err", all.error())});
    return;
  }
  for (const auto& c : *all) {
    const bool due =
        base::is_zero(c.LastSync) || now >= c.LastSync + std::chrono::seconds(c.SyncInterval);
    if (!due) continue;
    startTask([this, ctx, name = c.Name] {
      SyncReport report;
      if (auto r = SyncConnector(ctx, store::Global(), name, report); !r) {
        log_.warn("connector sync", {base::Attr("connector", name), base::Attr("err", r.error())});
      }
    });
  }
}

Result<void> EngineImpl::SyncConnector(const base::Context& ctx, const store::Scope& scope,
                                       std::string_view name, SyncReport& report) {
  report = SyncReport{};
  auto found = store::ConnectorByName(st_, scope, name);
  if (!found) return base::fail(found.error());
  const store::Connector c = std::move(*found);
  {
    std::lock_guard lock(syncMu_);
    if (syncing_.contains(c.ID)) {
      return base::fail(base::ErrKind::conflict,
                        fmt::format("connector {}: a sync is already running", c.Name));
    }
    syncing_[c.ID] = true;
  }
  struct leave {
    EngineImpl* e;
    std::int64_t id;
    ~leave() {
      std::lock_guard lock(e->syncMu_);
      e->syncing_.erase(id);
    }
  } left{this, c.ID};

  const base::Context limited = ctx.with_timeout(kSyncLimit);
  bool applied = false;
  std::int64_t host = c.Host;
  auto outcome = syncPlesk(limited, c, report, host, applied);
  limited.cancel();
  // A sync the shutdown cut off before its apply leaves no trace: the connector stays due.
  if (!outcome && !applied && cancelled(ctx)) return outcome;

  const base::Time at = base::now(Now);
  const std::string report_json =
      ToJSON(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string status = outcome ? "ok" : "error";
  // Stored on the connector and told in the event: a panel's words are cut where they enter,
  // and the whole text is held to a bound here whatever path it came by.
  const std::string text =
      outcome ? std::string() : base::cut_text(outcome.error().message(), 2 * base::kPeerTextMax);
  if (auto r = store::SetConnectorResult(st_, c.ID, status, text, report_json, at); !r) {
    log_.error("connector result", {base::Attr("connector", c.Name), base::Attr("err", r.error())});
  }
  store::Event ev;
  ev.TS = at;
  ev.Kind = "provider.sync";
  ev.SubjectKind = "host";
  ev.SubjectID = host;
  ev.Severity = outcome ? "info" : "warning";
  ev.Actor = "connector " + c.Name;
  ev.Summary = outcome ? fmt::format("{} sync: {} sites ({} new), {} clients", c.Kind, report.Sites,
                                     report.SitesCreated, report.Clients)
                       : fmt::format("{} sync failed: {}", c.Kind, text);
  (void)store::AddEvent(st_, ev);  // the outcome is on the connector either way
  if (report.SitesCreated > 0) Reload();
  return outcome;
}

Result<void> EngineImpl::syncPlesk(const base::Context& ctx, const store::Connector& c,
                                   SyncReport& report, std::int64_t& host_id, bool& applied) {
  host_id = c.Host;
  auto host = store::HostByID(st_, store::Global(), c.Host);
  if (!host) return base::fail(host.error());
  host_id = host->ID;
  if (key_ == nullptr) {
    return base::fail(fmt::format("connector {}: no secret key to open the API key", c.Name));
  }
  auto sealed = store::ConnectorKey(st_, c.ID);
  if (!sealed) return base::fail(sealed.error());
  auto opened = key_->Open(*sealed);
  if (!opened) return base::fail(opened.error().wrap("connector " + c.Name));

  plesk::Client client;
  client.BaseURL = c.URL;
  while (!client.BaseURL.empty() && client.BaseURL.back() == '/') client.BaseURL.pop_back();
  client.APIKey = std::move(*opened);
  client.Pick = panelPicker();
  client.Dial = Dial;
  auto inv = fetchPlesk(ctx, client);
  if (!inv) return base::fail(inv.error());
  applied = true;
  return ApplyInventory(ctx, *host, *inv, "connector " + c.Name, report);
}

plesk::Picker EngineImpl::panelPicker() {
  std::shared_ptr<const std::unordered_set<std::string>> allowed;
  std::vector<platform::net::IP> own;
  {
    std::lock_guard lock(mu_);
    allowed = allowed_;
    own = own_;
  }
  // As for checks: the service's own machine and private networks are refused, except the
  // addresses the operator declared on the fleet's hosts (a panel usually runs on one).
  checks::Options o;
  o.Resolvers = cfg_.ResolverAddrs();
  o.ResolverPatience = cfg_.ResolverPatience();
  o.Allow = [allowed](const platform::net::IP& ip) { return allowed->contains(ip.unmap().text()); };
  o.Own = std::move(own);
  o.Dialer = Dial;
  return [o](const base::Context& ctx,
             std::string_view host) -> platform::net::NetResult<platform::net::IP> {
    auto addrs = checks::resolve(ctx, o, host, 0);
    if (!addrs) return std::unexpected(addrs.error());
    return addrs->front().Addr;
  };
}

Result<inventory::Inventory> fetchPlesk(const base::Context& ctx, const plesk::Client& client) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  inv.Collected = "connector";
  auto clients = client.Clients(ctx);
  if (!clients) return base::fail(clients.error());
  for (const auto& pc : *clients) {
    inventory::Client c;
    c.ID = pc.ID;
    c.Login = pc.Login;
    c.Type = pc.Type;
    c.Name = pc.Name;
    c.Company = pc.Company;
    c.Email = pc.Email;
    c.Status = pc.Status;
    c.OwnerLogin = pc.OwnerLogin;
    if (pc.Type != "admin") {
      auto owned = client.ClientDomains(ctx, pc.ID);
      if (!owned) return base::fail(owned.error());
      for (const auto& d : *owned) c.Domains.push_back(d.ID);
    }
    inv.Clients.push_back(std::move(c));
  }
  auto domains = client.Domains(ctx);
  if (!domains) return base::fail(domains.error());
  for (const auto& pd : *domains) {
    inventory::Domain d;
    d.ID = pd.ID;
    d.Name = pd.Name;
    d.ASCIIName = pd.ASCIIName;
    d.HostingType = pd.HostingType;
    d.BaseDomainID = pd.BaseDomainID;
    for (const auto& pa : pd.Aliases) {
      d.Aliases.push_back(inventory::Alias{pa.ID, pa.Name, pa.ASCIIName, pa.Web});
    }
    inv.Domains.push_back(std::move(d));
  }
  return inv;
}

}  // namespace kestrane::engine
