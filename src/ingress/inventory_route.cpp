// POST /agent/v1/inventory: a hosting server's control-panel inventory, handed to the engine.
#include "base/json.hpp"
#include "ingress/ingress.hpp"
#include "ingress/wire.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::ingress {

void Server::inventory(http::Request& r, http::ResponseWriter& w) {
  auto agent = authenticate(st_, r, w);
  if (!agent) return;
  // Only the first 8 MiB are read: a longer document is cut, so its decoding fails.
  std::string_view body = r.body();
  if (body.size() > kInventoryLimit) body = body.substr(0, kInventoryLimit);
  auto v = firstJSON(body, kInventoryLimit);
  if (!v) return refuse(w, 400, "inventory: " + v.error().message());
  auto inv = inventory::FromJSON(*v);
  if (!inv) return refuse(w, 400, "inventory: " + inv.error().message());
  if (inv->Source.empty()) return refuse(w, 400, "inventory: a source is required");

  auto host = store::HostByID(st_, store::Global(), agent->Host);
  if (!host) return refuse(w, 404, "host");
  if (!OnInventory) return refuse(w, 503, "the server is not taking inventories");
  if (auto taken = OnInventory(host->ID, host->Name, *inv); !taken) {
    log_.warn("inventory", {base::Attr("host", host->Name), base::Attr("err", taken.error())});
    // What the document got wrong is the agent's to mend; only the service's own failures are
    // 500.
    const base::Error& e = taken.error();
    const int status = e.is(base::ErrKind::invalid)    ? 400
                       : e.is(base::ErrKind::conflict) ? 409
                                                       : 500;
    return refuseStore(w, status, e.wrap("inventory"));
  }
  log_.info("inventory taken", {base::Attr("host", host->Name), base::Attr("source", inv->Source),
                                base::Attr("clients", inv->Clients.size()),
                                base::Attr("domains", inv->Domains.size())});
  answer(w, 200,
         base::JsonObject()
             .num("clients", static_cast<std::int64_t>(inv->Clients.size()))
             .num("domains", static_cast<std::int64_t>(inv->Domains.size()))
             .raw("ok", "true"));
}

}  // namespace kestrane::ingress
