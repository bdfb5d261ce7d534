/*
 * Stores host groups and moves hosts in and out of them through the `host_group` column of
 * `hosts`. Each change first passes needGlobalWrite and then runs in the main file's write, while
 * reads use the database directly. The reads share one column list with scanHostGroup, so the two
 * stay in step. The listing alone adds a member count and narrows the result to the actor's hosts.
 * Archiving keeps the row, which lets PutHostGroup find it by name later and revive it under the
 * same id.
 */
#include "store/inventory/host_groups.hpp"

#include <set>
#include <string>

#include "base/text.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;

// The order here sets both the SELECT list and the positions scanHostGroup reads, so a query must
// begin with exactly these columns.
constexpr auto kGroupKit =
    kit::table(kit::col<&HostGroup::ID>("id"), kit::col<&HostGroup::Name>("name"),
               kit::col<&HostGroup::Note>("note"), kit::col<&HostGroup::Rank>("rank"),
               kit::col<&HostGroup::Pack>("pack"),
               kit::col<&HostGroup::Redundant>("redundant", kit::exactly_one{}),
               kit::col<&HostGroup::Created>("created", kit::unix_seconds{}),
               kit::col<&HostGroup::Archived>("archived", kit::unix_seconds{}));

// The live hosts of a group, read after kGroupKit's columns where a listing wants them.
constexpr auto kGroupHostsKit = kit::table(kit::col<&HostGroup::Hosts>(
    "(SELECT count(*) FROM hosts h WHERE h.host_group = g.id AND h.archived = 0)"));

std::string groupColumns() { return kGroupKit.list(); }

// The member count is not selected, so groups read through this text keep Hosts at 0.
std::string select_groups() { return "SELECT " + groupColumns() + " FROM host_groups"; }

std::string group_id_name(std::int64_t id) { return "host group " + std::to_string(id); }

}  // namespace

HostGroup scanHostGroup(const Row& r) { return kGroupKit.read(r); }

Result<std::vector<HostGroup>> HostGroups(Store& s, const Scope& actor) {
  auto groups =
      mapErr("host groups", s.main()
                                .db()
                                .query("SELECT " + groupColumns() + ", " + kGroupHostsKit.list() +
                                       " FROM host_groups g WHERE archived = 0 ORDER BY rank, name")
                                .all([](const Row& r) {
                                  HostGroup g = scanHostGroup(r);
                                  // The count was selected right after the group's own columns, so
                                  // reading starts at kGroupKit.size(). Its subquery refers to
                                  // `g.id` and needs the alias `g` in the outer query.
                                  kGroupHostsKit.read(r, g, kGroupKit.size());
                                  return g;
                                }));
  if (!groups || actor.IsGlobal()) return groups;

  auto hosts = Hosts(s, actor, "", "", false);
  if (!hosts) return base::fail(hosts.error());
  std::set<std::int64_t> seen;
  // Groups are kept by what the actor's hosts carry: hosts in groups 3, 3 and 7 give the set {3,
  // 7}, and group 5 is dropped. The loop below walks the groups in query order, so the result
  // stays sorted by rank and name.
  for (const Host& h : *hosts) seen.insert(h.Group);
  std::vector<HostGroup> kept;
  for (HostGroup& g : *groups) {
    if (!seen.contains(g.ID)) continue;
    g.Note.clear();
    kept.push_back(std::move(g));
  }
  return kept;
}

Result<HostGroup> HostGroupByName(Store& s, const Scope&, std::string_view name) {
  return mapErr("host group " + std::string(name),
                s.main()
                    .db()
                    .query(select_groups() + " WHERE name = ?", base::trim(name))
                    .one(scanHostGroup));
}

Result<HostGroup> HostGroupByID(Store& s, const Scope&, std::int64_t id) {
  return mapErr(group_id_name(id),
                s.main().db().query(select_groups() + " WHERE id = ?", id).one(scanHostGroup));
}

Result<HostGroupPut> PutHostGroup(Store& s, const Scope& actor, HostGroup g, base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return base::fail(guard.error());
  g.Name = std::string(base::trim(g.Name));
  if (g.Name.empty()) return base::fail(base::ErrKind::invalid, "host group: a name is required");
  // Rank 0 means "not given" and cannot be stored through here: such a group gets 100 and is
  // listed after one with rank 50.
  if (g.Rank == 0) g.Rank = 100;
  const std::string what = "host group " + g.Name;
  const int redundant = g.Redundant ? 1 : 0;

  return s.main().write([&](Tx& tx) -> Result<HostGroupPut> {
    HostGroupPut out;
    std::int64_t id = 0;
    // The lookup runs inside the write transaction, so the choice between insert and update still
    // holds when it is carried out. It does not filter on `archived`, which is how an archived
    // group is found again.
    auto found = tx.query("SELECT id FROM host_groups WHERE name = ?", g.Name).one<std::int64_t>();
    // Only a missing row may lead to the insert; a failed read must not be taken for a new name.
    if (!found && !found.error().is(base::ErrKind::no_rows)) return base::fail(found.error());
    if (!found) {
      auto ins = tx.exec(
          "INSERT INTO host_groups (name, note, rank, pack, redundant, created) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          g.Name, g.Note, g.Rank, g.Pack, redundant, base::to_unix(now));
      if (!ins) return failAs(what, ins);
      id = ins->last_id;
      out.created = true;
    } else {
      id = *found;
      // The id, name and creation time stay as they were, and `created` in the result stays false.
      auto up = tx.exec(
          "UPDATE host_groups SET note = ?, rank = ?, pack = ?, redundant = ?, archived = 0 "
          "WHERE id = ?",
          g.Note, g.Rank, g.Pack, redundant, id);
      if (!up) return failAs(what, up);
    }
    // Reading the row back gives the caller what is stored, including the original creation time
    // of an updated group.
    auto stored = tx.query(select_groups() + " WHERE id = ?", id).one(scanHostGroup);
    if (!stored) return failAs(what, stored);
    out.group = std::move(*stored);
    return out;
  });
}

Result<void> RenameHostGroup(Store& s, const Scope& actor, std::int64_t id, std::string_view name) {
  if (auto guard = needGlobalWrite(actor); !guard) return guard;
  const std::string trimmed(base::trim(name));
  if (trimmed.empty()) return base::fail(base::ErrKind::invalid, "host group: a name is required");
  return s.main().write([&](Tx& tx) -> Result<void> {
    // Hosts refer to the group by id, so a rename leaves membership alone. Archived groups still
    // hold their names and can cause the conflict.
    auto up = tx.exec("UPDATE host_groups SET name = ? WHERE id = ?", trimmed, id);
    if (!up) return failAs("host group " + trimmed, up);
    return base::ok();
  });
}

Result<void> ArchiveHostGroup(Store& s, const Scope& actor, std::int64_t id, base::Time now) {
  if (auto guard = needGlobalWrite(actor); !guard) return guard;
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto up = tx.exec("UPDATE host_groups SET archived = ? WHERE id = ?", base::to_unix(now), id);
    if (!up) return base::fail(up.error());
    // Without a group row there is nothing of this group to release: hosts that merely carry
    // the number (SetHostGroup stores any id) and a rule under it are left as they are.
    if (up->changes == 0) return base::ok();
    // Archived hosts are released too, since there is no filter on their state.
    if (auto r = tx.exec("UPDATE hosts SET host_group = 0 WHERE host_group = ?", id); !r) {
      return base::fail(r.error());
    }
    // The id survives archiving, so a rule left behind would apply again once PutHostGroup revives
    // the group. The kind is part of the condition because `scope_ref` alone does not say what the
    // number refers to.
    auto rule = tx.exec("DELETE FROM alert_rules WHERE scope_kind = 'group' AND scope_ref = ?", id);
    if (!rule) return base::fail(rule.error());
    return base::ok();
  });
}

Result<void> SetHostGroup(Store& s, const Scope& actor, std::int64_t host, std::int64_t group) {
  if (auto guard = needGlobalWrite(actor); !guard) return guard;
  // Membership is a single column, so a host is in one group at most and a new value replaces the
  // old one.
  return done(s.main().writeOne("UPDATE hosts SET host_group = ? WHERE id = ?", group, host));
}

}  // namespace kestrane::store
