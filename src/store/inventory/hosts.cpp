/*
 * Reads and writes rows of the hosts table, with every Host built from one column table that
 * supplies both the select list and the row decoder. Lookups and listings query the database
 * directly, with the actor's host set added as a condition. Changes made for an actor pass scope
 * guards, then run in one write transaction that finds the row by lower-cased name and works by id
 * from there. Archiving stamps the row and its open placements, while purging clears or detaches
 * dependent rows before it deletes the host.
 */
#include "store/inventory/hosts.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/patterns.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;
using platform::sqlite::Args;

// The alias h is required: the columns, and the conditions callers append, are all qualified with
// it.
std::string select_hosts() { return "SELECT " + hostColumns() + " FROM hosts h"; }

// Reads through the open transaction, so PutHost gets back the row it has just written before the
// commit. The error is returned unmapped for the caller to wrap.
Result<Host> host_in_tx(Tx& tx, std::int64_t id) {
  return tx.query(select_hosts() + " WHERE h.id = ?", id).one(scanHost);
}

}  // namespace

bool MayChangeHost(const Scope& actor, std::int64_t id) {
  if (actor.IsGlobal()) return true;
  // Refs are compared with host ids below, so other kinds of scope must be turned away first: a
  // customer id could equal a host id by chance.
  if (actor.Kind != kScopeHost) return false;
  return std::find(actor.Refs.begin(), actor.Refs.end(), id) != actor.Refs.end();
}

// The select list and the decoder both come from this table, so a column added here reaches both.
// GroupName is a subquery rather than a stored column; a host whose group id matches no group gets
// an empty string instead of NULL.
constexpr auto kHostKit = kit::table(
    kit::col<&Host::ID>("h.id"), kit::col<&Host::Name>("h.name"),
    kit::col<&Host::Addresses>("h.addresses", kit::json_strings{}),
    kit::col<&Host::Tags>("h.tags", kit::json_strings{}), kit::col<&Host::Template>("h.template"),
    kit::col<&Host::Provider>("h.provider"), kit::col<&Host::Status>("h.status"),
    kit::col<&Host::StatusSince>("h.status_since", kit::unix_seconds{}),
    kit::col<&Host::Note>("h.note"), kit::col<&Host::Created>("h.created", kit::unix_seconds{}),
    kit::col<&Host::Archived>("h.archived", kit::unix_seconds{}),
    kit::col<&Host::Group>("h.host_group"),
    kit::col<&Host::GroupName>(
        "COALESCE((SELECT g.name FROM host_groups g WHERE g.id = h.host_group), '')"));

std::string hostColumns() { return kHostKit.list(); }

Host scanHost(const Row& r) { return kHostKit.read(r); }

Result<void> checkHostName(std::string_view name) {
  // Names reach paths, addresses and pages: only what a machine's name is made of passes.
  if (name.size() <= 253 && isHostName(name)) return base::ok();
  // The quoted name is cut to 80, so an overlong input does not fill the message.
  return base::fail(base::ErrKind::invalid,
                    "host name " + base::quote(base::cut_text(name, 80)) +
                        ": labels of letters, digits, \"-\" and \"_\" joined by dots, 253 "
                        "characters at most");
}

Result<HostPut> PutHost(Store& s, const Scope& actor, Host h, base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  // Lower-casing comes before the lookup, so "Web1" and "web1" meet the same row instead of making
  // two.
  h.Name = lower(h.Name);
  if (h.Name.empty()) return base::fail(base::ErrKind::invalid, "host: a name is required");
  if (h.Provider.empty()) h.Provider = "manual";
  const std::string what = "host " + h.Name;
  const std::string addresses = jsonText(std::span<const std::string>(h.Addresses));
  const std::string tags = jsonText(std::span<const std::string>(h.Tags));

  return s.main().write([&](Tx& tx) -> Result<HostPut> {
    HostPut out;
    std::int64_t id = 0;
    auto found = tx.query("SELECT id FROM hosts WHERE name = ?", h.Name).one<std::int64_t>();
    // Only no_rows means a new host. Any other failure must stop here, or a broken lookup would
    // fall through to the insert.
    if (!found && !found.error().is(base::ErrKind::no_rows)) {
      return failAs(what, found);
    }
    if (!found) {
      // A host scope lists existing ids and a new host has none yet, so no such scope could cover
      // it.
      if (!actor.IsGlobal()) return base::fail(Error::Forbidden().wrap(what));
      // Only new names are held to the rule: a host stored before it keeps being updated.
      if (auto ok = checkHostName(h.Name); !ok) return base::fail(ok.error());
      auto ins = tx.exec(
          "INSERT INTO hosts (name, addresses, tags, template, provider, note, created) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          h.Name, addresses, tags, h.Template, h.Provider, h.Note, base::to_unix(now));
      if (!ins) return failAs(what, ins);
      id = ins->last_id;
      out.created = true;
    } else {
      id = *found;
      if (!MayChangeHost(actor, id)) return base::fail(Error::Forbidden().wrap(what));
      // Other fields of h, such as Status or Group, are ignored. Clearing archived revives the
      // host, but placements ended by ArchiveHost stay ended.
      auto up = tx.exec(
          "UPDATE hosts SET addresses = ?, tags = ?, template = ?, provider = ?, note = ?, "
          "archived = 0 WHERE id = ?",
          addresses, tags, h.Template, h.Provider, h.Note, id);
      if (!up) return failAs(what, up);
    }
    // Rereading gives the caller what the row really holds, including columns not taken from h,
    // such as the status and the group's name.
    auto stored = host_in_tx(tx, id);
    if (!stored) return failAs(what, stored);
    out.host = std::move(*stored);
    return out;
  });
}

Result<Host> HostByName(Store& s, const Scope& actor, std::string_view name) {
  std::string q = select_hosts() + " WHERE h.name = ?";
  Args args{lower(name)};
  // The name's argument is already in args because its placeholder comes first in the text. A host
  // outside the actor's set yields no row, just as a missing one does.
  restrict(q, args, "h.id", actor.hostsSQL());
  return mapErr("host " + std::string(name), s.main().db().query(q, args).one(scanHost));
}

Result<Host> HostByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = select_hosts() + " WHERE h.id = ?";
  Args args{id};
  restrict(q, args, "h.id", actor.hostsSQL());
  return mapErr(named("host", id), s.main().db().query(q, args).one(scanHost));
}

Result<std::vector<Host>> Hosts(Store& s, const Scope& actor, std::string_view tag,
                                std::string_view status, bool include_archived) {
  // Conditions and arguments must grow in the same order, since placeholders are bound by
  // position. With status "up" and tag "db", the text holds h.status = ? before the tag test and
  // args starts as {"up", "db"}.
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
  // An empty clause adds no condition. Otherwise its arguments go last, matching its place in the
  // joined text.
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
    // Matching only live rows makes a second archive fail as not found, so the first archive time
    // is kept.
    auto id = tx.query("SELECT id FROM hosts WHERE name = ? AND archived = 0", lower(name))
                  .one<std::int64_t>();
    if (!id) return failAs(what, id);
    auto up = tx.exec("UPDATE hosts SET archived = ? WHERE id = ?", at, *id);
    if (!up) return failAs(what, up);
    // A to_ts of 0 marks an open placement; those that ended earlier keep their own end time. The
    // host and its placements share the same timestamp.
    auto closed = tx.exec("UPDATE placements SET to_ts = ? WHERE host = ? AND to_ts = 0", at, *id);
    if (!closed) return base::fail(closed.error());
    return base::ok();
  });
}

Result<void> PurgeHost(Store& s, const Scope& actor, std::string_view name) {
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  const std::string what = "host " + std::string(name);
  // A clock reading of 0 would read as live in the archived column, so the agents update below
  // raises it to at least 1.
  const std::int64_t at = base::to_unix(s.now());
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto id = tx.query("SELECT id FROM hosts WHERE name = ?", lower(name)).one<std::int64_t>();
    if (!id) return failAs(what, id);
    // Order matters: sites are unlinked while the account rows that identify them still exist, and
    // the host row goes last. Each statement takes exactly one placeholder, the host id, because
    // the loop binds nothing else.
    const std::string_view steps[] = {
        "DELETE FROM placements WHERE host = ?",
        "UPDATE sites SET account = NULL WHERE account IN (SELECT id FROM accounts WHERE host = ?)",
        "DELETE FROM accounts WHERE host = ?",
        "UPDATE monitors SET host = NULL WHERE host = ?",
    };
    for (std::string_view step : steps) {
      if (auto r = tx.exec(step, *id); !r) return failAs(what, r);
    }
    // The agent rows carry no foreign key; left live they would keep authenticating pushes
    // for a host that no longer exists (and for a later host that reuses the id).
    auto agents = tx.exec("UPDATE agents SET archived = ? WHERE host = ? AND archived = 0",
                          std::max<std::int64_t>(at, 1), *id);
    if (!agents) return failAs(what, agents);
    if (auto r = tx.exec("DELETE FROM hosts WHERE id = ?", *id); !r) {
      return failAs(what, r);
    }
    return base::ok();
  });
}

Result<bool> SetHostStatus(Store& s, std::int64_t id, std::string_view status, base::Time since) {
  return s.main().write([&](Tx& tx) -> Result<bool> {
    // The status test keeps status_since at the start of the current status. If "up" is stored
    // since 100 and set again at 160, no row changes, 100 stays and the result is false. An
    // unknown id also gives false, not an error.
    auto up = tx.exec("UPDATE hosts SET status = ?, status_since = ? WHERE id = ? AND status <> ?",
                      std::string(status), base::to_unix(since), id, std::string(status));
    if (!up) return base::fail(up.error());
    return up->changes > 0;
  });
}

}  // namespace kestrane::store
