// Who may name which channel: the one rule that monitors' lists, imports, alert rules and
// subscriptions share, so no customer sends alerts through another customer's channel.
#include <algorithm>

#include "api/alerting_admin.hpp"
#include "store/alerting/channels.hpp"
#include "store/inventory/customers.hpp"

namespace kestrane::api {

bool mayUseChannel(Server& srv, const Actor& a, const store::Channel& c, ChannelUse use) {
  if (!base::is_zero(c.Archived)) return false;
  if (c.OwnerUser != 0) return c.OwnerUser == a.User;
  if (c.Owner == 0) return administrator(a);
  // An administrator's subscription would pour the whole estate into a customer's channel; a
  // monitor or rule of theirs sends only what they chose to.
  if (administrator(a)) return use == ChannelUse::routing;
  return store::ChannelByID(srv.st(), a.Scope, c.ID).has_value();
}

bool ownerReaches(Server& srv, std::int64_t owner, const store::Channel& c) {
  if (owner == 0 || c.OwnerUser != 0 || c.Owner == 0 || c.Owner == owner) return true;
  auto child = store::CustomerByID(srv.st(), store::Global(), c.Owner);
  return child && child->Parent == owner;
}

base::Result<void> checkMonitorChannels(Server& srv, const Actor& a, std::int64_t owner,
                                        const std::vector<std::int64_t>& ids,
                                        const std::vector<std::int64_t>& kept) {
  for (std::int64_t id : ids) {
    const bool stored = std::find(kept.begin(), kept.end(), id) != kept.end();
    auto c = store::ChannelByID(srv.st(), store::Global(), id);
    if (!c && stored) continue;  // gone since: it sends nothing, and holds nobody up
    const std::string name = "channel #" + std::to_string(id);
    // Another's channel answers as one that does not exist: its id tells nothing.
    if (!c || (!stored && !mayUseChannel(srv, a, *c, ChannelUse::routing))) {
      return base::fail(base::Error::NotFound().wrap(name));
    }
    if (ownerReaches(srv, owner, *c)) continue;
    // The operators see every channel: they are told why.
    if (administrator(a)) {
      return base::fail(
          bad("channels: " + name + " belongs to another customer than the monitor's owner"));
    }
    return base::fail(base::Error::NotFound().wrap(name));
  }
  return {};
}

}  // namespace kestrane::api
