/*
 * Keeps the rows of the main file's channels table, where owner names a customer and owner_user an
 * account whose personal channel it is. Renaming, enabling and archiving under a scope first load
 * the row through ChannelByID, which hides owners outside that scope; the account functions put
 * the user id in the WHERE clause instead. PutChannel serves both sorts and hands a record with an
 * id to updateChannel. Channels are archived rather than deleted, and a later put makes an
 * archived one live again.
 */
#include "store/alerting/channels.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

#include "base/json.hpp"
#include "store/access/trees.hpp"
#include "store/frame/bounds.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;

// Reads leniently: text that is not a JSON object gives no filters, and a list entry that is not a
// string is skipped while the rest is kept. So {"severities":["high",3]} gives the one severity
// "high" and no kinds.
Accepts decode_accepts(std::string_view text) {
  Accepts a;
  if (text.empty()) return a;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return a;
    auto list = [&](const char* key, std::vector<std::string>* out) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_array()) return;
      for (const auto& v : *it) {
        if (v.is_string()) out->push_back(v.get<std::string>());
      }
    };
    list("severities", &a.Severities);
    list("kinds", &a.Kinds);
  } catch (const std::exception&) {
    return Accepts{};
  }
  return a;
}

// All or nothing, unlike decode_accepts: one value that is not an integer empties the whole map,
// so {"a":1,"b":"x"} does not even keep a.
std::map<std::string, int> decode_urgency(std::string_view text) {
  std::map<std::string, int> u;
  if (text.empty()) return u;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return {};
    for (const auto& [k, v] : j.items()) {
      if (!v.is_number_integer()) return {};
      auto n = v.get<int64_t>();
      // Checked at 64 bits before narrowing, so 2147483648 empties the map instead of turning into
      // a negative int.
      if (n < INT32_MIN || n > INT32_MAX) return {};
      u[k] = static_cast<int>(n);
    }
  } catch (const std::exception&) {
    return {};
  }
  return u;
}

// select_channels and scan_channel both work from this table, so the column order of the query and
// that of the reader cannot drift apart.
constexpr auto kChannelKit = kit::table(
    kit::col<&Channel::ID>("id"), kit::col<&Channel::Owner>("owner"),
    kit::col<&Channel::OwnerUser>("owner_user"), kit::col<&Channel::Kind>("kind"),
    kit::col<&Channel::Name>("name"), kit::col<&Channel::Config>("config", kit::blob_bytes{}),
    kit::col<&Channel::Accepts>("accepts", kit::text_as<decode_accepts>{}),
    kit::col<&Channel::Urgency>("urgency", kit::text_as<decode_urgency>{}),
    kit::col<&Channel::Enabled>("enabled", kit::exactly_one{}),
    kit::col<&Channel::LastTest>("last_test", kit::unix_seconds{}),
    kit::col<&Channel::LastOutcome>("last_outcome"),
    kit::col<&Channel::Created>("created", kit::unix_seconds{}),
    kit::col<&Channel::Archived>("archived", kit::unix_seconds{}));

// Ends without a WHERE, so callers append their own clause with a leading space.
std::string select_channels() {
  return std::string("SELECT ") + kChannelKit.list() + " FROM channels";
}

Channel scan_channel(const Row& r) { return kChannelKit.read(r); }

// The sealed configuration is binary and is bound as a BLOB, never as text.
std::span<const std::uint8_t> blob(std::string_view bytes) {
  // The span only points at the caller's bytes, which must outlive the statement they are bound
  // to.
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Compares ids without looking at the scope's kind. Callers test for a customer scope first, since
// only then are the refs customer ids.
bool owns(const Scope& actor, std::int64_t owner) {
  for (auto id : actor.Refs) {
    if (id == owner) return true;
  }
  return false;
}

// Runs on the open transaction and so sees the row as just written, before the commit.
Result<Channel> read_back(Tx& tx, std::int64_t id, const std::string& label) {
  return mapErr(label, tx.query(select_channels() + " WHERE id = ?", id).one(scan_channel));
}

}  // namespace

std::string acceptsJSON(const Accepts& a) {
  // Written in the record's field order: severities, then kinds.
  std::string out = "{";
  if (!a.Severities.empty()) out += "\"severities\":" + base::json_strings(a.Severities);
  if (!a.Kinds.empty()) {
    // Anything longer than the opening brace means severities were written and a comma is due.
    // With both lists empty the result is {}, which decode_accepts reads back as no filters.
    if (out.size() > 1) out += ",";
    out += "\"kinds\":" + base::json_strings(a.Kinds);
  }
  return out + "}";
}

std::string urgencyJSON(const std::map<std::string, int>& u) {
  base::JsonObject o;
  for (const auto& [k, v] : u) o.num(k, v);
  return o.text();
}

// The configuration does not appear in the output. A client that edits what it got here therefore
// sends none back, and a put with an empty Config keeps the stored one.
std::string ChannelJSON(const Channel& c) {
  std::string out = "{\"id\":" + std::to_string(c.ID);
  if (c.Owner != 0) out += ",\"owner\":" + std::to_string(c.Owner);
  if (c.OwnerUser != 0) out += ",\"owner_user\":" + std::to_string(c.OwnerUser);
  out += ",\"kind\":" + base::json_string(c.Kind);
  out += ",\"name\":" + base::json_string(c.Name);
  out += ",\"accepts\":" + acceptsJSON(c.Accepts);
  if (!c.Urgency.empty()) out += ",\"urgency\":" + urgencyJSON(c.Urgency);
  out += std::string(",\"enabled\":") + (c.Enabled ? "true" : "false");
  if (!base::is_zero(c.LastTest))
    out += ",\"last_test\":" + base::json_string(base::rfc3339(c.LastTest));
  if (!c.LastOutcome.empty()) out += ",\"last_outcome\":" + base::json_string(c.LastOutcome);
  out += ",\"created\":" + base::json_string(base::rfc3339(c.Created));
  if (!base::is_zero(c.Archived))
    out += ",\"archived\":" + base::json_string(base::rfc3339(c.Archived));
  return out + "}";
}

namespace {

// Whether the actor may change a stored channel: a person's own one by that person or a
// writing global scope, any other by a writing scope that sees its owner.
Result<void> mayChange(const Scope& actor, std::int64_t acting_user, const Channel& row) {
  // The account a channel belongs to needs no write right for it; needWrite is asked only for the
  // other rows. A customer scope gives no right to a personal channel by itself.
  if (row.OwnerUser != 0) {
    if (row.OwnerUser == acting_user || (actor.IsGlobal() && actor.Write)) return base::ok();
    return base::fail(Error::Forbidden());
  }
  if (auto g = needWrite(actor); !g) return g;
  if (actor.IsGlobal() || (actor.Kind == kScopeCustomer && owns(actor, row.Owner))) {
    return base::ok();
  }
  return base::fail(Error::Forbidden());
}

// The update of one stored channel by id: its owners stay, its name may change.
Result<ChannelPut> updateChannel(Store& s, const Scope& actor, std::int64_t acting_user,
                                 const Channel& c) {
  if (c.Kind.empty() || c.Name.empty()) {
    return base::fail(ErrKind::invalid, "channel: a kind and a name are required");
  }
  const std::string label = "channel " + c.Name;
  return s.main().write([&](Tx& tx) -> Result<ChannelPut> {
    auto row = read_back(tx, c.ID, named("channel", c.ID));
    if (!row) return base::fail(row.error());
    // The right is judged by the stored row. The owners in c are only what the caller sent, and
    // this update does not use them.
    if (auto may = mayChange(actor, acting_user, *row); !may) return base::fail(may.error());
    const std::string accepts = acceptsJSON(c.Accepts);
    const std::string urgency = urgencyJSON(c.Urgency);
    // Either statement clears archived, so editing an archived channel makes it live again.
    // Neither touches enabled, so a channel that archiving switched off stays off until it is
    // enabled.
    auto up = c.Config.empty()
                  ? tx.exec(
                        "UPDATE channels SET name = ?, kind = ?, accepts = ?, urgency = ?, "
                        "archived = 0 WHERE id = ?",
                        c.Name, c.Kind, accepts, urgency, c.ID)
                  : tx.exec(
                        "UPDATE channels SET name = ?, kind = ?, accepts = ?, urgency = ?, "
                        "archived = 0, config = ? WHERE id = ?",
                        c.Name, c.Kind, accepts, urgency, blob(c.Config), c.ID);
    if (!up) return failAs(label, up);
    auto stored = read_back(tx, c.ID, label);
    if (!stored) return base::fail(stored.error());
    return ChannelPut{std::move(*stored), false};
  });
}

// Room for one more channel in the actor's customer tree: its customers' channels and its
// accounts' own together.
Result<void> treeChannelsRoom(Tx& tx, const Scope& actor, const Channel& c) {
  const clause tree = customerTreeSQL(actor);
  // An actor without a tree clause has no tree bound.
  if (tree.empty()) return base::ok();
  const clause users = treeUsersSQL(actor);
  sql::Args args = tree.args;
  // The arguments have to follow the order of the placeholders below: first the customers of the
  // tree, then its accounts.
  args.insert(args.end(), users.args.begin(), users.args.end());
  return treeRoom(tx, actor, kMaxTreeChannels, "channel " + c.Name, "channels",
                  "SELECT count(*) FROM channels WHERE archived = 0 AND (owner IN (" + tree.text +
                      ") OR owner_user IN (" + users.text + "))",
                  args);
}

// Room for one more channel of c's owner: a person's own live channels, or a scoped token's
// customer's, are bounded; the operators' are not.
Result<void> channelRoom(Tx& tx, const Scope& actor, const Channel& c) {
  // The tree bound comes on top of the single owner's bound, and a new channel has to fit both.
  // Archived channels take no room in either count.
  if (auto tree = treeChannelsRoom(tx, actor, c); !tree) return tree;
  if (c.OwnerUser != 0) {
    return underBound(tx, kMaxOwnChannels, "channel " + c.Name, "channels an account",
                      "SELECT count(*) FROM channels WHERE owner_user = ? AND archived = 0",
                      c.OwnerUser);
  }
  if (actor.IsGlobal()) return base::ok();
  return underBound(tx, kMaxOwnChannels, "channel " + c.Name, "channels a customer",
                    "SELECT count(*) FROM channels WHERE owner = ? AND owner_user = 0 AND "
                    "archived = 0",
                    c.Owner);
}

}  // namespace

Result<ChannelPut> PutChannel(Store& s, const Scope& actor, std::int64_t acting_user, Channel c,
                              base::Time now) {
  // A record with an id edits that row, with checks of its own. The time is not passed on, as
  // created stays as it was.
  if (c.ID != 0) return updateChannel(s, actor, acting_user, c);
  const bool personal = c.OwnerUser != 0;
  if (!personal) {
    // Personal channels skip this check, so a scope without the write right can still store the
    // person's own channel.
    if (auto g = needWrite(actor); !g) return base::fail(g.error());
  }
  // A customer scope that names no owner gets its first ref: with Refs {12, 15} and Owner 0 the
  // channel goes to 12. For a personal channel the owner is set back to 0 below, so this has to
  // come first.
  if (actor.Kind == kScopeCustomer && c.Owner == 0 && !actor.Refs.empty()) c.Owner = actor.Refs[0];
  if (personal) {
    // A person's channel is theirs alone: nobody stores one in another account's name.
    if (c.OwnerUser != acting_user) return base::fail(Error::Forbidden());
    c.Owner = 0;
  } else if (!actor.IsGlobal() && !(actor.Kind == kScopeCustomer && owns(actor, c.Owner))) {
    return base::fail(Error::Forbidden());
  }
  if (c.Kind.empty() || c.Name.empty()) {
    return base::fail(ErrKind::invalid, "channel: a kind and a name are required");
  }
  const std::string label = "channel " + c.Name;
  return s.main().write([&](Tx& tx) -> Result<ChannelPut> {
    ChannelPut out;
    // Without an id, a channel is identified by owner, account and name, and archived rows count
    // as well. Putting "ops" for owner 12 twice inserts once and then updates; after an archive it
    // revives the old row under its old id.
    auto found = tx.query("SELECT id FROM channels WHERE owner = ? AND owner_user = ? AND name = ?",
                          c.Owner, c.OwnerUser, c.Name)
                     .one<std::int64_t>();
    // Only no_rows means a new channel. Any other failure has to stop here, or it would lead on to
    // the insert.
    if (!found && !found.error().is(ErrKind::no_rows)) {
      return failAs(label, found);
    }
    std::int64_t id = 0;
    const std::string accepts = acceptsJSON(c.Accepts);
    const std::string urgency = urgencyJSON(c.Urgency);
    if (!found) {
      // An update can keep the stored configuration, but a new row has none to keep.
      if (c.Config.empty())
        return base::fail(ErrKind::invalid, label + ": a configuration is required");
      // Counted inside the serialised write, so two puts at once cannot both take the last place.
      // Updates do not come through here.
      if (auto room = channelRoom(tx, actor, c); !room) return base::fail(room.error());
      auto ins = tx.exec(
          "INSERT INTO channels (owner, owner_user, kind, name, config, accepts, urgency, enabled, "
          "created) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)",
          c.Owner, c.OwnerUser, c.Kind, c.Name, blob(c.Config), accepts, urgency,
          base::to_unix(now));
      if (!ins) return failAs(label, ins);
      id = ins->last_id;
      out.created = true;
    } else {
      id = *found;
      // The name is not set because the row was found by it, and enabled stays as it is.
      auto up = c.Config.empty()
                    ? tx.exec(
                          "UPDATE channels SET kind = ?, accepts = ?, urgency = ?, archived = 0 "
                          "WHERE id = ?",
                          c.Kind, accepts, urgency, id)
                    : tx.exec(
                          "UPDATE channels SET kind = ?, accepts = ?, urgency = ?, archived = 0, "
                          "config = ? WHERE id = ?",
                          c.Kind, accepts, urgency, blob(c.Config), id);
      if (!up) return failAs(label, up);
    }
    auto stored = read_back(tx, id, label);
    if (!stored) return base::fail(stored.error());
    out.channel = std::move(*stored);
    return out;
  });
}

Result<Channel> ChannelByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = select_channels() + " WHERE id = ?";
  sql::Args args{id};
  // The filter is part of the query, so a channel outside the scope reads as not found and the
  // answer does not reveal that it exists. Archived channels are found too.
  restrict(q, args, "owner", actor.customersOrNone());
  return mapErr(named("channel", id), s.main().db().query(q, args).one(scan_channel));
}

Result<std::vector<Channel>> Channels(Store& s, const Scope& actor, bool include_archived) {
  // The condition that always holds lets each later one be added with AND, whichever of them
  // apply.
  std::string q = select_channels() + " WHERE 1 = 1";
  if (!include_archived) q += " AND archived = 0";
  sql::Args args;
  restrict(q, args, "owner", actor.customersOrNone());
  q += " ORDER BY owner, name";
  auto rows = s.main().db().query(q, args).all(scan_channel);
  if (!rows) return base::fail(rows.error().wrap("channels"));
  return rows;
}

Result<ChannelPage> ChannelsPage(Store& s, const Scope& actor, bool include_archived,
                                 std::int64_t after, int limit) {
  limit = std::max(limit, 1);
  ChannelPage page;
  std::string q = select_channels() + " WHERE 1 = 1";
  if (!include_archived) q += " AND archived = 0";
  sql::Args args;
  restrict(q, args, "owner", actor.customersOrNone());
  if (after > 0) {
    // The cursor's row places the page even where the caller no longer sees it: the caller's
    // rows are all of its own owners, so another owner's row orders them by owner alone and
    // tells nothing of its name. Channels are archived, never removed; a row that is gone all
    // the same is refused rather than taken for the end of the list.
    auto cursor = ChannelByID(s, Global(), after);
    if (!cursor && cursor.error().is(base::ErrKind::not_found)) {
      return base::fail(base::ErrKind::invalid, "before: channel #" + std::to_string(after) +
                                                    " is not in the list; list again from the top");
    }
    if (!cursor) return base::fail(cursor.error());
    // Row values compare from left to right: after (12, "mail", 8) come the same owner and name
    // with a higher id, then later names of owner 12, then higher owners. The tuple has to match
    // the ORDER BY, or pages would skip or repeat rows. The id is needed because personal channels
    // share owner 0, and two accounts may use the same name.
    q += " AND (owner, name, id) > (?, ?, ?)";
    args.emplace_back(cursor->Owner);
    args.emplace_back(cursor->Name);
    args.emplace_back(cursor->ID);
  }
  // One more than the page tells whether another follows.
  q += " ORDER BY owner, name, id LIMIT ?";
  // Widened before the addition, so the largest int does not overflow.
  args.emplace_back(std::int64_t{limit} + 1);
  auto rows = s.main().db().query(q, args).all(scan_channel);
  if (!rows) return base::fail(rows.error().wrap("channels"));
  page.channels = std::move(*rows);
  // With limit 2 and three rows read, two are returned and next is the id of the second. When no
  // row is left over, next is not set.
  if (page.channels.size() > static_cast<std::size_t>(limit)) {
    page.channels.resize(static_cast<std::size_t>(limit));
    page.next = page.channels.back().ID;
  }
  return page;
}

Result<void> RenameChannel(Store& s, const Scope& actor, std::int64_t id, std::string_view name) {
  if (auto g = needWrite(actor); !g) return g;
  auto c = ChannelByID(s, actor, id);
  if (!c) return base::fail(c.error());
  // An empty or unchanged name succeeds without a write, but only after the right and the scope
  // have been checked.
  if (name.empty() || name == c->Name) return base::ok();
  const std::string label = "channel " + std::string(name);
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto up = tx.exec("UPDATE channels SET name = ? WHERE id = ?", name, id);
    if (!up) return failAs(label, up);
    return base::ok();
  });
}

Result<void> SetChannelEnabled(Store& s, const Scope& actor, std::int64_t id, bool on) {
  if (auto g = needWrite(actor); !g) return g;
  // Loaded only to make sure that the actor sees the channel, as the UPDATE goes by id alone and
  // has no owner condition.
  auto c = ChannelByID(s, actor, id);
  if (!c) return base::fail(c.error());
  return done(s.main().writeOne("UPDATE channels SET enabled = ? WHERE id = ?", on ? 1 : 0, id));
}

Result<void> ArchiveChannel(Store& s, const Scope& actor, std::int64_t id, base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  auto c = ChannelByID(s, actor, id);
  if (!c) return base::fail(c.error());
  return s.main().write([&](Tx& tx) -> Result<void> {
    // The archive and the clean-up of the monitors' lists share one transaction, so neither is
    // stored without the other.
    auto up = tx.exec("UPDATE channels SET enabled = 0, archived = ? WHERE id = ?",
                      base::to_unix(now), id);
    if (!up) return base::fail(up.error());
    struct Named {
      std::int64_t monitor;
      std::string list;
    };
    // json_each raises an error on malformed text. A list that is not valid JSON is therefore
    // taken as empty, and its monitor is passed over instead of failing the archive.
    auto named = tx.query(
                       "SELECT m.id, m.channels FROM monitors m WHERE EXISTS (SELECT 1 FROM "
                       "json_each(CASE WHEN json_valid(m.channels) THEN m.channels ELSE '[]' END) "
                       "j WHERE j.value = ?)",
                       id)
                     .all([](const Row& r) {
                       return Named{r.int64(0), r.text(1)};
                     });
    if (!named) return base::fail(named.error());
    for (const auto& n : *named) {
      std::vector<std::int64_t> kept;
      // Drops the id wherever it occurs: archiving 9 turns [9,4,9] into [4].
      for (auto v : ints_(n.list)) {
        if (v != id) kept.push_back(v);
      }
      auto w = tx.exec("UPDATE monitors SET channels = ? WHERE id = ?", jsonText(kept), n.monitor);
      if (!w) return base::fail(w.error());
    }
    return base::ok();
  });
}

// Disabled channels are listed as well; only archived ones are left out.
Result<std::vector<Channel>> ChannelsOfUser(Store& s, std::int64_t user) {
  auto rows =
      s.main()
          .db()
          .query(select_channels() + " WHERE owner_user = ? AND archived = 0 ORDER BY name", user)
          .all(scan_channel);
  if (!rows) return base::fail(rows.error().wrap("channels"));
  return rows;
}

Result<void> ArchiveUserChannel(Store& s, std::int64_t user, std::int64_t id, base::Time now) {
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto up = tx.exec(
        "UPDATE channels SET archived = ?, enabled = 0 WHERE id = ? AND owner_user = ? AND "
        "archived = 0",
        base::to_unix(now), id, user);
    if (!up) return base::fail(up.error());
    // A missing channel, another account's and one already archived all end here as not found. A
    // second archive therefore does not move the stored time.
    if (up->changes == 0) return base::fail(Error::NotFound().wrap(named("channel", id)));
    return base::ok();
  });
}

namespace {

// One statement on a live personal channel, identified by id and owning account.
template <class... A>
Result<void> onUserChannel(Store& s, std::int64_t user, std::int64_t id, const std::string& label,
                           std::string_view set, const A&... values) {
  // The text in set becomes part of the SQL, so it must be a fixed fragment, with data passed in
  // values. Those placeholders come before id and user: renaming channel 5 of account 3 to "x"
  // binds "x", 5, 3.
  auto up = s.main().writeOne(std::string("UPDATE channels SET ") + std::string(set) +
                                  " WHERE id = ? AND owner_user = ? AND archived = 0",
                              values..., id, user);
  if (!up) return failAs(label, up);
  if (up->changes == 0) return base::fail(Error::NotFound().wrap(named("channel", id)));
  return base::ok();
}

}  // namespace

Result<void> RenameUserChannel(Store& s, std::int64_t user, std::int64_t id,
                               std::string_view name) {
  // Returns before any lookup, so an empty name succeeds even when the account has no such
  // channel.
  if (name.empty()) return base::ok();
  return onUserChannel(s, user, id, "channel " + std::string(name), "name = ?", name);
}

Result<void> SetUserChannelEnabled(Store& s, std::int64_t user, std::int64_t id, bool on) {
  return onUserChannel(s, user, id, named("channel", id), "enabled = ?", on ? 1 : 0);
}

// Takes neither a scope nor an account, so the caller has to settle the right to the channel
// beforehand. Each result overwrites the one before, and a disabled or archived channel is updated
// like any other.
Result<void> RecordChannelTest(Store& s, std::int64_t id, base::Time at, std::string_view outcome) {
  return done(s.main().writeOne("UPDATE channels SET last_test = ?, last_outcome = ? WHERE id = ?",
                                base::to_unix(at), outcome, id));
}

}  // namespace kestrane::store
