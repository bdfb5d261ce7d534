/*
 * Stores hosts in the main file and answers them within an actor's scope. Reads share one SELECT,
 * add the actor's visibility as a condition on h.id and build each Host with scanHost, so a host
 * outside the scope is answered like one that does not exist. Writes made for an actor check its
 * rights and find the host by lower-cased name, in one transaction. Archiving keeps the row and
 * ends its placements; purging deletes the row and first clears what points at it.
 */
#include "store/hosts.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "store/columns.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;
using platform::sqlite::Args;

std::string host_name_id(std::int64_t id) { return "host #" + std::to_string(id); }

std::string select_hosts() { return "SELECT " + std::string(kHostColumns) + " FROM hosts h"; }

// A write of a non-global actor may touch only a host its host scope lists.
bool may_change(const Scope& actor, std::int64_t id) {
  if (actor.IsGlobal()) return true;
  if (actor.Kind != kScopeHost) return false;
  return std::find(actor.Refs.begin(), actor.Refs.end(), id) != actor.Refs.end();
}

// Reads through the open transaction, so PutHost answers the row it has just written, with the
// columns it did not set itself.
Result<Host> host_in_tx(Tx& tx, std::int64_t id) {
  return tx.query(select_hosts() + " WHERE h.id = ?", id).one(scanHost);
}

}  // namespace

// scanHost reads these by position, so a column added or moved here must move there too. The
// group's name comes from a subselect that falls back to '', which keeps a host without a group in
// the result.
const std::string_view kHostColumns =
    "h.id, h.name, h.addresses, h.tags, h.template, h.provider, h.status, h.status_since, "
    "h.note, h.created, h.archived, h.host_group, "
    "COALESCE((SELECT g.name FROM host_groups g WHERE g.id = h.host_group), '')";

Host scanHost(const Row& r) {
  Host h;
  h.ID = r.get<std::int64_t>(0);
  h.Name = r.text(1);
  h.Addresses = strings_(r.text_view(2));
  h.Tags = strings_(r.text_view(3));
  h.Template = r.text(4);
  h.Provider = r.text(5);
  h.Status = r.text(6);
  h.StatusSince = base::from_unix(r.int64(7));
  h.Note = r.text(8);
  h.Created = base::from_unix(r.int64(9));
  h.Archived = base::from_unix(r.int64(10));
  h.Group = r.int64(11);
  h.GroupName = r.text(12);
  return h;
}

// Inserts or updates by lower-cased name, so "Web1" and "web1" are one host. The status and group
// in `h` are not written; the answer carries the stored ones.
Result<HostPut> PutHost(Store& s, const Scope& actor, Host h, base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  h.Name = lower(h.Name);
  if (h.Name.empty()) return base::fail(base::ErrKind::invalid, "host: a name is required");
  if (h.Provider.empty()) h.Provider = "manual";
  const std::string what = "host " + h.Name;
  const std::string addresses = jsonText(std::span<const std::string>(h.Addresses));
  const std::string tags = jsonText(std::span<const std::string>(h.Tags));

  return s.main().write([&](Tx& tx) -> Result<HostPut> {
    HostPut out;
    std::int64_t id = 0;
    // Archived hosts match as well: putting one again takes the update path and clears its
    // archived mark under the same id. That update does not reopen the placements ArchiveHost
    // ended.
    auto found = tx.query("SELECT id FROM hosts WHERE name = ?", h.Name).one<std::int64_t>();
    if (!found && !found.error().is(base::ErrKind::no_rows)) {
      return base::fail(mapErr(what, found.error()));
    }
    if (!found) {
      // A host without an id cannot be in a scope's list yet, so only a global actor may create
      // one; a host scope can merely update.
      if (!actor.IsGlobal()) return base::fail(Error::Forbidden().wrap(what));
      auto ins = tx.exec(
          "INSERT INTO hosts (name, addresses, tags, template, provider, note, created) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          h.Name, addresses, tags, h.Template, h.Provider, h.Note, base::to_unix(now));
      if (!ins) return base::fail(mapErr(what, ins.error()));
      id = ins->last_id;
      out.created = true;
    } else {
      id = *found;
      if (!may_change(actor, id)) return base::fail(Error::Forbidden().wrap(what));
      auto up = tx.exec(
          "UPDATE hosts SET addresses = ?, tags = ?, template = ?, provider = ?, note = ?, "
          "archived = 0 WHERE id = ?",
          addresses, tags, h.Template, h.Provider, h.Note, id);
      if (!up) return base::fail(mapErr(what, up.error()));
    }
    auto stored = host_in_tx(tx, id);
    if (!stored) return base::fail(mapErr(what, stored.error()));
    out.host = std::move(*stored);
    return out;
  });
}

Result<Host> HostByName(Store& s, const Scope& actor, std::string_view name) {
  std::string q = select_hosts() + " WHERE h.name = ?";
  Args args{lower(name)};
  restrict(q, args, "h.id", actor.hostsSQL());
  return mapErr("host " + std::string(name), s.main().db().query(q, args).one(scanHost));
}

Result<Host> HostByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = select_hosts() + " WHERE h.id = ?";
  Args args{id};
  restrict(q, args, "h.id", actor.hostsSQL());
  return mapErr(host_name_id(id), s.main().db().query(q, args).one(scanHost));
}

Result<std::vector<Host>> Hosts(Store& s, const Scope& actor, std::string_view tag,
                                std::string_view status, bool include_archived) {
  // Arguments bind by position, so each condition must push its values in the order its text is
  // added. With status "up" and tag "web", h.status = ? comes before the EXISTS and the arguments
  // are "up", "web", then those of the visibility clause.
  std::vector<std::string> conds;
  Args args;
  if (!include_archived) conds.emplace_back("h.archived = 0");
  if (!status.empty()) {
    conds.emplace_back("h.status = ?");
    args.emplace_back(std::string(status));
  }
  if (!tag.empty()) {
    // A malformed list holds no tag rather than failing the whole listing.
    conds.emplace_back(
        "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(h.tags) THEN h.tags ELSE '[]' "
        "END) WHERE value = ?)");
    args.emplace_back(std::string(tag));
  }
  const clause visible = actor.hostsSQL();
  if (!visible.empty()) {
    conds.push_back("h.id IN (" + visible.text + ")");
    args.insert(args.end(), visible.args.begin(), visible.args.end());
  }
  std::string q = select_hosts();
  if (!conds.empty()) q += " WHERE " + base::join(conds, " AND ");
  q += " ORDER BY h.name";
  return mapErr("hosts", s.main().db().query(q, args).all(scanHost));
}

Result<void> ArchiveHost(Store& s, const Scope& actor, std::string_view name, base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  const std::string what = "host " + std::string(name);
  const std::int64_t at = base::to_unix(now);
  return s.main().write([&](Tx& tx) -> Result<void> {
    // Only a live host is found, so archiving twice is an error and the first archive time stands.
    auto id = tx.query("SELECT id FROM hosts WHERE name = ? AND archived = 0", lower(name))
                  .one<std::int64_t>();
    if (!id) return base::fail(mapErr(what, id.error()));
    auto up = tx.exec("UPDATE hosts SET archived = ? WHERE id = ?", at, *id);
    if (!up) return base::fail(mapErr(what, up.error()));
    // to_ts = 0 marks an open placement; it ends at the second the host is archived, while those
    // already closed keep their end.
    auto closed = tx.exec("UPDATE placements SET to_ts = ? WHERE host = ? AND to_ts = 0", at, *id);
    if (!closed) return base::fail(closed.error());
    return base::ok();
  });
}

Result<void> PurgeHost(Store& s, const Scope& actor, std::string_view name) {
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  const std::string what = "host " + std::string(name);
  // Since archived = 0 means live, the agents' update below writes at least 1: a clock at 0 would
  // otherwise leave them live.
  const std::int64_t at = base::to_unix(s.now());
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto id = tx.query("SELECT id FROM hosts WHERE name = ?", lower(name)).one<std::int64_t>();
    if (!id) return base::fail(mapErr(what, id.error()));
    // Sites are detached while the accounts still exist, because the subselect finds them through
    // accounts.host; after the delete it would match nothing. Each step binds the host id once.
    const std::string_view steps[] = {
        "DELETE FROM placements WHERE host = ?",
        "UPDATE sites SET account = NULL WHERE account IN (SELECT id FROM accounts WHERE host = ?)",
        "DELETE FROM accounts WHERE host = ?",
        "UPDATE monitors SET host = NULL WHERE host = ?",
    };
    for (std::string_view step : steps) {
      if (auto r = tx.exec(step, *id); !r) return base::fail(mapErr(what, r.error()));
    }
    // The agent rows carry no foreign key; left live they would keep authenticating pushes
    // for a host that no longer exists (and for a later host that reuses the id).
    auto agents = tx.exec("UPDATE agents SET archived = ? WHERE host = ? AND archived = 0",
                          std::max<std::int64_t>(at, 1), *id);
    if (!agents) return base::fail(mapErr(what, agents.error()));
    if (auto r = tx.exec("DELETE FROM hosts WHERE id = ?", *id); !r) {
      return base::fail(mapErr(what, r.error()));
    }
    return base::ok();
  });
}

Result<bool> SetHostStatus(Store& s, std::int64_t id, std::string_view status, base::Time since) {
  return s.main().write([&](Tx& tx) -> Result<bool> {
    // The status <> ? condition makes a repeat a no-op: "up" since 100 followed by "up" since 160
    // changes no row, keeps status_since at 100 and answers false. An id without a row answers
    // false too.
    auto up = tx.exec("UPDATE hosts SET status = ?, status_since = ? WHERE id = ? AND status <> ?",
                      std::string(status), base::to_unix(since), id, std::string(status));
    if (!up) return base::fail(up.error());
    return up->changes > 0;
  });
}

}  // namespace kestrane::store
