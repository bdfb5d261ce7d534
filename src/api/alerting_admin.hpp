// What the alerting administration routes (channels, windows, subscriptions, alert rules)
// share: who counts as an administrator, who as a person managing their own channels, and the
// pure parts of a channel put that the tests reach directly. Internal to the API.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "base/error.hpp"

namespace kestrane::secrets {
class Key;
}
namespace kestrane::store {
struct Channel;
}

namespace kestrane::api {

// An actor whose scope kind is "global" or empty.
inline bool administrator(const Actor& a) { return a.Scope.IsGlobal(); }
// A person signed in with a limited scope: their channels are their own account's. A token
// with a limited scope (account 0) is not one; the store's scope rules limit it instead.
inline bool ownAccount(const Actor& a) { return !a.Scope.IsGlobal() && a.User != 0; }

// What a channel is named for: a person's subscription, which hears everything its writer may
// read; or routing (a monitor's own list, an alert rule), which sends one monitor's or one
// scope's alerts.
enum class ChannelUse { subscription, routing };

// Whether the actor may have alerts sent through the channel: never an archived one; a
// person's channel only by that person; the operators' channels only by administrators;
// a customer's channel by an actor whose scope sees it, and, for routing, by administrators.
bool mayUseChannel(Server& srv, const Actor& a, const store::Channel& c, ChannelUse use);

// Whether a monitor of the owner (0: the operators') may send to a channel the writer may use:
// the operators' monitors anywhere; a customer's monitor to the operators' channels, to the
// channels of its own customer and that customer's children, and to its writer's own
// channels.
bool ownerReaches(Server& srv, std::int64_t owner, const store::Channel& c);

// A monitor's channel list as the actor writes it for the owner: every id must name a channel
// the actor may use for routing that the owner reaches, else "channel #<id>: not found" (the
// store's not-found error, also when it exists but is another's). Ids the stored list already
// holds need not be the actor's to use (the operators may have put them there), only reached.
base::Result<void> checkMonitorChannels(Server& srv, const Actor& a, std::int64_t owner,
                                        const std::vector<std::int64_t>& ids,
                                        const std::vector<std::int64_t>& kept = {});

// Whether a channel's raw configuration says "keep the stored one": empty text, null or an
// object without keys. Anything else, malformed text included, is a configuration.
bool isEmptyObject(std::string_view raw);

// Where a configuration of the kind sends its messages ("url" of a webhook, "server" of a
// matrix or ntfy channel, the latter's public server when absent, "smtp" of an email channel);
// nothing for a kind that holds no secret, or when the value is not text.
std::optional<std::string> destinationOf(std::string_view kind, const nlohmann::json& config);

// The new configuration with the secrets ("token", "password", "secret", "key") it leaves
// empty or out taken from the stored channel's sealed configuration, when the kind and its
// destination are unchanged byte for byte; the configuration as given otherwise (a stored
// secret never goes to an address someone typed without knowing it). Byte for byte the same
// text when nothing was filled in. An error when a configuration cannot be opened or read:
// the caller then takes the new one as given.
base::Result<std::string> keepSecrets(std::string_view config, std::string_view kind,
                                      const store::Channel& stored, const secrets::Key* key);

// A rule's importance as written (null for absent): no entry for null or {}, {"all": n} for
// an integer n, the object itself when every value is an integer (no fraction, no exponent);
// anything else is refused. Shifts and keys are checked by the caller.
base::Result<std::map<std::string, std::int64_t>> readImportance(const nlohmann::json* raw);

}  // namespace kestrane::api
