// Notification channel records: the rows of the main file's `channels` table.
//
// The configuration column holds the channel's JSON configuration sealed with the service key:
// callers seal it before PutChannel and open it only to build the channel, so the store never
// sees it in clear, and no Channel is ever written out with it (ChannelJSON leaves it out).
//
// Visibility: a global scope sees every channel, personal ones included; a customer scope sees
// the channels owned by its customers and their direct children; a host or site scope sees
// none. Writes run one transaction each through the main file's serialised write; every
// function may be called from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/alerting/records.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

struct Channel {
  std::int64_t ID = 0;
  std::int64_t Owner = 0;      // the owning customer, 0 for none
  std::int64_t OwnerUser = 0;  // the user whose personal channel this is, 0 for none
  std::string Kind;
  std::string Name;                    // unique per owner and owner user
  std::string Config;                  // sealed configuration bytes; never shown
  store::Accepts Accepts;              // what the channel takes
  std::map<std::string, int> Urgency;  // own levels by urgency key
  bool Enabled = false;
  base::Time LastTest{};    // last test or delivery; zero = never
  std::string LastOutcome;  // "sent" or a failure text
  base::Time Created{};
  base::Time Archived{};  // zero = live
};

// What PutChannel stored and whether it made a new row.
struct ChannelPut {
  Channel channel;
  bool created = false;
};

// Creates the channel or updates the one of the same owners and name (archived ones too,
// which come back switched off). acting_user is the account that makes the change: a personal
// channel (OwnerUser set) is accepted only as that account's own (ErrForbidden otherwise).
// A channel without a user owner needs a writing scope (ErrReadOnly); a customer scope fills a
// missing owner with its first customer and may store only its own customers' channels
// (ErrForbidden). "channel: a kind and a name are required" and "channel <name>: a
// configuration is required" (a new channel without configuration) are of kind invalid. An
// update keeps the stored configuration when none is given.
// With c.ID set, the channel of that id is updated instead, its name included, and keeps its
// owners whatever c says: a person's channel may be changed by that person or a writing global
// scope, any other one by a writing scope that sees its owner (ErrForbidden otherwise); a name
// the owners already use is a conflict. Nothing changes when the update is refused.
base::Result<ChannelPut> PutChannel(Store& s, const Scope& actor, std::int64_t acting_user,
                                    Channel c, base::Time now);
// One channel visible to the scope, archived or not; "channel #<id>: not found".
base::Result<Channel> ChannelByID(Store& s, const Scope& actor, std::int64_t id);
// The channels visible to the scope by owner, then name; archived ones only when asked.
base::Result<std::vector<Channel>> Channels(Store& s, const Scope& actor, bool include_archived);
// One page of the channels visible to the scope, by owner, then name, then id.
struct ChannelPage {
  std::vector<Channel> channels;
  std::int64_t next = 0;  // the last channel's id when more follow it, else 0
};
// Up to limit (at least 1) channels of Channels' list that come after the channel whose id is
// after (0: from the top). A cursor the scope no longer sees still places the page (by its
// owner, which tells nothing of it); an id that names no channel at all is ErrKind::invalid.
base::Result<ChannelPage> ChannelsPage(Store& s, const Scope& actor, bool include_archived,
                                       std::int64_t after, int limit);
// Renames a visible channel; an empty name or the current one changes nothing.
base::Result<void> RenameChannel(Store& s, const Scope& actor, std::int64_t id,
                                 std::string_view name);
base::Result<void> SetChannelEnabled(Store& s, const Scope& actor, std::int64_t id, bool on);
// Switches the channel off, archives it and takes its id out of every monitor's channel list.
base::Result<void> ArchiveChannel(Store& s, const Scope& actor, std::int64_t id, base::Time now);
// A user's live personal channels by name.
base::Result<std::vector<Channel>> ChannelsOfUser(Store& s, std::int64_t user);
// Archives one live personal channel of the user; ErrNotFound when there is none.
base::Result<void> ArchiveUserChannel(Store& s, std::int64_t user, std::int64_t id, base::Time now);
// The same changes to one live personal channel of the user, found by id and owning account
// (a scope cannot see personal channels): ErrNotFound when the user has no such channel. A
// rename onto a name the user already uses is a conflict; an empty name changes nothing.
base::Result<void> RenameUserChannel(Store& s, std::int64_t user, std::int64_t id,
                                     std::string_view name);
base::Result<void> SetUserChannelEnabled(Store& s, std::int64_t user, std::int64_t id, bool on);
// Stamps the channel's last try: its time and what it gave.
base::Result<void> RecordChannelTest(Store& s, std::int64_t id, base::Time at,
                                     std::string_view outcome);

// The JSON texts of the `accepts` and `urgency` columns ("{}" when empty).
std::string acceptsJSON(const Accepts& a);
std::string urgencyJSON(const std::map<std::string, int>& u);
// The record as readers see it: every field but the configuration, zero fields left out as
// the API shows them.
std::string ChannelJSON(const Channel& c);

}  // namespace kestrane::store
