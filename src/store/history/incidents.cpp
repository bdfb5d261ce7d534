#include "store/history/incidents.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/history/reserve.hpp"
#include "store/inventory/check_secrets.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;
using platform::sqlite::Args;

constexpr int kIncidentsDefaultLimit = 200;

std::string select_incidents() { return "SELECT " + incidentColumns() + " FROM incidents"; }

// The engine's conditional updates change no row when the incident is missing or not in the
// state they move it from; both read as "not found".
Result<void> one_changed(Result<platform::sqlite::Exec> r, std::int64_t id) {
  if (!r) return base::fail(r.error());
  if (r->changes == 0) return base::fail(Error::NotFound().wrap(named("incident", id)));
  return base::ok();
}

std::string ids_json(std::span<const std::int64_t> ids) { return jsonText(ids); }

}  // namespace

constexpr auto kIncidentKit =
    kit::table(kit::col<&Incident::ID>("id"), kit::col<&Incident::Target>("target"),
               kit::col<&Incident::Opened>("opened", kit::unix_seconds{}),
               kit::col<&Incident::Confirmed>("confirmed", kit::unix_seconds{}),
               kit::col<&Incident::Resolved>("resolved", kit::unix_seconds{}),
               kit::col<&Incident::Severity>("severity"), kit::col<&Incident::Cause>("cause"),
               kit::col<&Incident::Summary>("summary"), kit::col<&Incident::Parent>("parent"),
               kit::col<&Incident::AckedBy>("acked_by"),
               kit::col<&Incident::AckedAt>("acked_at", kit::unix_seconds{}),
               kit::col<&Incident::AckNote>("ack_note"), kit::col<&Incident::Nature>("nature"));

std::string incidentColumns() { return kIncidentKit.list(); }

Incident scanIncident(const Row& r) { return kIncidentKit.read(r); }

std::string incidentColumnsScoped() {
  return kIncidentKit.list() +
         ", ack_scope, owner_acked_by, owner_acked_at, owner_ack_note, owner_ack_scope";
}

Incident scanIncidentScoped(const Row& r) {
  Incident inc = kIncidentKit.read(r);
  const int n = static_cast<int>(kIncidentKit.size());
  inc.AckScope = std::string(r.text_view(n));
  inc.OwnerAckedBy = std::string(r.text_view(n + 1));
  const std::int64_t at = r.int64(n + 2);
  if (at != 0) inc.OwnerAckedAt = base::from_unix(at);
  inc.OwnerAckNote = std::string(r.text_view(n + 3));
  inc.OwnerAckScope = std::string(r.text_view(n + 4));
  // A customer's acknowledgement written into the operators' columns (a row carried over
  // from before the sides were kept apart) is its side's.
  if (OwnerSideAck(inc.AckScope) && !inc.ownerAcked()) {
    inc.OwnerAckedBy = std::exchange(inc.AckedBy, {});
    inc.OwnerAckedAt = std::exchange(inc.AckedAt, {});
    inc.OwnerAckNote = std::exchange(inc.AckNote, {});
    inc.OwnerAckScope = std::exchange(inc.AckScope, {});
  }
  return inc;
}

bool OwnerSideAck(std::string_view scope) {
  Scope made;
  made.Kind = std::string(scope.substr(0, scope.find(':')));
  return !scope.empty() && ActsForCustomers(made);
}

Result<Incident> OpenIncident(Store& s, std::int64_t target, base::Time opened,
                              std::string_view severity, std::string_view cause,
                              std::string_view summary, std::string_view nature) {
  const std::string sev = severity.empty() ? "down" : std::string(severity);
  const std::string nat = nature.empty() ? "outage" : std::string(nature);
  const auto direct = [&]() -> Result<Incident> {
    return s.history().write([&](Tx& tx) -> Result<Incident> {
      auto cur = tx.query(select_incidents() +
                              " WHERE target = ? AND resolved = 0 ORDER BY opened DESC LIMIT 1",
                          target)
                     .one(scanIncident);
      if (cur) return cur;
      if (!cur.error().is(base::ErrKind::no_rows)) return base::fail(cur.error());
      // Above every id the file holds and every id handed out before (the reserve's mark,
      // which counts the ids check rows name, so a lost row's id is never handed out again).
      auto ins = tx.exec(
          "INSERT INTO incidents (id, target, opened, severity, cause, summary, nature) "
          "VALUES (MAX(COALESCE((SELECT MAX(id) FROM incidents), 0), ?) + 1,?,?,?,?,?,?)",
          reserve::queue::incidentMark(s), target, base::to_unix(opened), sev, cause, summary, nat);
      if (!ins) return failAs("incident", ins);
      return mapErr("incident",
                    tx.query(select_incidents() + " WHERE id = ?", ins->last_id).one(scanIncident));
    });
  };
  return throughReserve<Incident>(s, direct, [&] {
    return reserve::queue::open(s, target, opened, severity, cause, summary, nature);
  });
}

Result<bool> RestoreIncident(Store& s, const Incident& row) {
  if (row.ID < 1 || row.ID > kIncidentIdCeiling) {
    return base::fail(Error::Invalid().wrap(named("incident", row.ID)));
  }
  const auto direct = [&]() -> Result<bool> {
    auto ins = s.history().writeOne(
        "INSERT INTO incidents (id, target, opened, confirmed, resolved, severity, cause, "
        "summary, parent, nature) VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO NOTHING",
        row.ID, row.Target, base::to_unix(row.Opened),
        base::is_zero(row.Confirmed) ? 0 : base::to_unix(row.Confirmed),
        base::is_zero(row.Resolved) ? 0 : base::to_unix(row.Resolved), row.Severity, row.Cause,
        row.Summary, row.Parent, row.Nature);
    if (!ins) return failAs("incident", ins);
    return ins->changes > 0;
  };
  return throughReserve<bool>(s, direct, [&] { return reserve::queue::restore(s, row); });
}

namespace {

// How an acknowledgement records the scope that made it: the kind and the ids, whatever its
// write flag (a read-only token of the same customers reads what its writing twin wrote).
std::string ack_scope_of(const Scope& actor) {
  if (actor.IsGlobal()) return std::string(kScopeGlobal);
  return actor.Kind + ":" + actor.refsJSON();
}

std::string select_for_reader() { return "SELECT " + incidentColumnsScoped() + " FROM incidents"; }

// What `actor` reads of an incident read whole (the file's row with what is owed over it): its
// own side's acknowledgement, the operators' for the estate and the keepers, the check owner's
// for a customer's reader (in the same fields). One made by another scope of that side keeps
// its time (the incident is in hand) but not who made it nor the note. The whole estate reads
// both sides' with their scopes, so that the engine knows whose alerts each speaks for; a
// keeper reads the owner's side's time alone.
void shown(const Scope& actor, Incident& inc, bool customersCheck) {
  if (actor.IsGlobal()) return;
  if (ActsForCustomers(actor) && !customersCheck) {
    // The operators' check a customer reads (of its site, of the machine its site lives on):
    // there is no side of its own to acknowledge; the operators' time says the outage is in
    // hand, without who nor the note.
    inc.OwnerAckedBy.clear();
    inc.OwnerAckedAt = {};
    inc.OwnerAckNote.clear();
    inc.OwnerAckScope.clear();
    inc.AckedBy.clear();
    inc.AckNote.clear();
    inc.AckScope.clear();
    return;
  }
  if (ActsForCustomers(actor)) {
    inc.AckedBy = std::exchange(inc.OwnerAckedBy, {});
    inc.AckedAt = std::exchange(inc.OwnerAckedAt, {});
    inc.AckNote = std::exchange(inc.OwnerAckNote, {});
    inc.AckScope = std::exchange(inc.OwnerAckScope, {});
  } else {
    inc.OwnerAckedBy.clear();
    inc.OwnerAckNote.clear();
    inc.OwnerAckScope.clear();
  }
  if (inc.AckScope != ack_scope_of(actor)) {
    inc.AckedBy.clear();
    inc.AckNote.clear();
  }
  inc.AckScope.clear();
}

// An acknowledgement of one side (its scope says which), or the removal of both sides' (all
// empty), through the reserve: an incident still owed to the history file is acknowledged
// there, in order with its other changes.
Result<void> writeAck(Store& s, std::int64_t id, std::string_view by, std::string_view note,
                      base::Time at, std::string_view scope) {
  const std::int64_t when = base::is_zero(at) ? 0 : base::to_unix(at);
  return throughReserve<void>(
      s,
      [&] {
        if (scope.empty()) {
          return done(s.history().writeOne(
              "UPDATE incidents SET acked_by = '', acked_at = 0, ack_note = '', ack_scope = '', "
              "owner_acked_by = '', owner_acked_at = 0, owner_ack_note = '', owner_ack_scope = "
              "'' WHERE id = ?",
              id));
        }
        if (OwnerSideAck(scope)) {
          return done(s.history().writeOne(
              "UPDATE incidents SET owner_acked_by = ?, owner_acked_at = ?, owner_ack_note = ?, "
              "owner_ack_scope = ? WHERE id = ?",
              by, when, note, scope, id));
        }
        // The operators' columns may still hold a customer's acknowledgement from before the
        // sides were kept apart: it moves to its side's, unless that side acknowledged since.
        return done(s.history().writeOne(
            "UPDATE incidents SET owner_acked_by = CASE WHEN ack_scope LIKE 'customer:%' AND "
            "owner_acked_by = '' AND owner_acked_at = 0 THEN acked_by ELSE owner_acked_by END, "
            "owner_acked_at = CASE WHEN ack_scope LIKE 'customer:%' AND owner_acked_by = '' AND "
            "owner_acked_at = 0 THEN acked_at ELSE owner_acked_at END, "
            "owner_ack_note = CASE WHEN ack_scope LIKE 'customer:%' AND owner_acked_by = '' AND "
            "owner_acked_at = 0 THEN ack_note ELSE owner_ack_note END, "
            "owner_ack_scope = CASE WHEN ack_scope LIKE 'customer:%' AND owner_acked_by = '' AND "
            "owner_acked_at = 0 THEN ack_scope ELSE owner_ack_scope END, "
            "acked_by = ?, acked_at = ?, ack_note = ?, ack_scope = ? WHERE id = ?",
            by, when, note, scope, id));
      },
      [&] { return reserve::queue::ack(s, id, by, note, at, scope); });
}

}  // namespace

namespace {

// The targets among `ids` that are customers' own checks; the rest are the operators'. Read
// only for a customer's reader, whose view of an acknowledgement depends on it.
Result<std::set<std::int64_t>> customersChecks(Store& s, const Scope& actor,
                                               std::span<const std::int64_t> ids) {
  std::set<std::int64_t> out;
  if (!ActsForCustomers(actor) || ids.empty()) return out;
  auto owners = CheckOwners(s, ids);
  if (!owners) return base::fail(owners.error());
  for (const auto& [target, owner] : *owners) {
    if (owner != 0) out.insert(target);
  }
  return out;
}

}  // namespace

Result<Incident> IncidentByID(Store& s, const Scope& actor, std::int64_t id) {
  const std::string name = named("incident", id);
  auto inc = mapErr(
      name,
      s.history().db().query(select_for_reader() + " WHERE id = ?", id).one(scanIncidentScoped));
  if (!inc && inc.error().is(base::ErrKind::not_found)) {
    if (auto owed = reserve::owedIncident(s, id)) inc = std::move(*owed);
  }
  if (!inc) return inc;
  reserve::overlay(s, *inc);
  const std::int64_t target = inc->Target;
  auto seen = s.visibleTargets(actor, std::span<const std::int64_t>(&target, 1));
  if (!seen) return base::fail(seen.error());
  if (seen->empty()) return base::fail(Error::NotFound().wrap(name));
  auto theirs = customersChecks(s, actor, std::span<const std::int64_t>(&target, 1));
  if (!theirs) return base::fail(theirs.error());
  shown(actor, *inc, theirs->contains(target));
  return inc;
}

Result<std::vector<Incident>> Incidents(Store& s, const Scope& actor, const IncidentFilter& f) {
  const int limit = f.Limit < 1 ? kIncidentsDefaultLimit : f.Limit;
  std::vector<std::int64_t> targets = f.Targets;
  if (f.Target != 0) targets = {f.Target};

  std::vector<std::string> conds;
  Args args;
  if (!targets.empty()) {
    auto seen = s.visibleTargets(actor, targets);
    if (!seen) return base::fail(seen.error());
    if (seen->empty()) return std::vector<Incident>{};
    targets = std::move(*seen);
  } else if (!actor.IsGlobal()) {
    auto in = s.targetsIn(actor);
    if (!in) return base::fail(in.error());
    if (in->ids.empty()) return std::vector<Incident>{};
    targets = std::move(in->ids);
  }
  if (!targets.empty()) {
    conds.emplace_back("target IN (SELECT value FROM json_each(?))");
    args.emplace_back(ids_json(targets));
  }
  if (f.OpenOnly) conds.emplace_back("resolved = 0");
  if (f.ConfirmedOnly) conds.emplace_back("confirmed <> 0");
  if (!base::is_zero(f.Since)) {
    conds.emplace_back("(resolved = 0 OR resolved >= ?)");
    args.emplace_back(base::to_unix(f.Since));
  }
  if (!base::is_zero(f.Before)) {
    conds.emplace_back("opened < ?");
    args.emplace_back(base::to_unix(f.Before));
  }
  if (f.BeforeID != 0) {
    conds.emplace_back("id < ?");
    args.emplace_back(f.BeforeID);
  }
  if (f.TopOnly) conds.emplace_back("parent = 0");

  std::string q = select_for_reader() + " ";
  if (!conds.empty()) q += "WHERE " + base::join(conds, " AND ");
  q += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(std::int64_t{limit});
  auto rows = mapErr("incidents", s.history().db().query(q, args).all(scanIncidentScoped));
  if (!rows) return rows;
  const auto finish = [&]() -> Result<std::vector<Incident>> {
    std::vector<std::int64_t> read;
    read.reserve(rows->size());
    for (const auto& inc : *rows) read.push_back(inc.Target);
    auto theirs = customersChecks(s, actor, read);
    if (!theirs) return base::fail(theirs.error());
    for (auto& inc : *rows) shown(actor, inc, theirs->contains(inc.Target));
    return rows;
  };
  if (!HistoryOwes(s)) return finish();
  // What the history file still owes reads as written: its changes over the rows, and its
  // new rows where the filter takes them.
  const auto keep = [&](const Incident& inc) {
    if (!targets.empty() &&
        std::find(targets.begin(), targets.end(), inc.Target) == targets.end()) {
      return false;
    }
    if (f.OpenOnly && !inc.open()) return false;
    if (f.ConfirmedOnly && base::is_zero(inc.Confirmed)) return false;
    if (!base::is_zero(f.Since) && !inc.open() && inc.Resolved < f.Since) return false;
    if (!base::is_zero(f.Before) && !(inc.Opened < f.Before)) return false;
    if (f.BeforeID != 0 && inc.ID >= f.BeforeID) return false;
    if (f.TopOnly && inc.Parent != 0) return false;
    return true;
  };
  for (auto& inc : *rows) reserve::overlay(s, inc);
  std::erase_if(*rows, [&](const Incident& inc) { return !keep(inc); });
  // A reserve older than the file (a stop between its write and the reserve's new half) owes
  // rows the file holds already: each is listed once, as owed.
  std::vector<Incident> owed = reserve::owedIncidents(s);
  std::set<std::int64_t> owedIDs;
  for (const auto& inc : owed) owedIDs.insert(inc.ID);
  std::erase_if(*rows, [&](const Incident& inc) { return owedIDs.contains(inc.ID); });
  for (auto& inc : owed) {
    if (keep(inc)) rows->push_back(std::move(inc));
  }
  std::sort(rows->begin(), rows->end(),
            [](const Incident& a, const Incident& b) { return a.ID > b.ID; });
  if (rows->size() > static_cast<std::size_t>(limit)) rows->resize(static_cast<std::size_t>(limit));
  return finish();
}

Result<std::set<std::int64_t>> AcknowledgeableTargets(Store& s, const Scope& actor,
                                                      std::span<const std::int64_t> targets) {
  std::set<std::int64_t> out;
  if (!actor.Write || targets.empty()) return out;
  // A customer acknowledges only its own checks: the operators' check of its site or of a
  // machine its sites live on is the operators' (the acknowledgement would speak for their
  // alerts). What a site's keeper sees only as the operators' check of a machine its sites
  // live on is the estate's to acknowledge; on its sites it acts for the operators' side.
  clause own;
  std::string column;
  if (ActsForCustomers(actor)) {
    own = actor.customersSQL();
    column = "owner";
  } else if (actor.Kind == kScopeSite) {
    own = actor.sitesSQL();
    column = "site";
  } else {
    out.insert(targets.begin(), targets.end());
    return out;
  }
  Args args{jsonText(targets)};
  args.insert(args.end(), own.args.begin(), own.args.end());
  auto rows = s.main()
                  .db()
                  .query(
                      "SELECT DISTINCT target FROM monitors WHERE target IN (SELECT value FROM "
                      "json_each(?)) AND " +
                          column + " IN (" + own.text + ")",
                      args)
                  .each([&](const Row& r) { out.insert(r.int64(0)); });
  if (!rows) return base::fail(rows.error());
  return out;
}

Result<void> AckIncident(Store& s, const Scope& actor, std::int64_t id, std::string_view by,
                         std::string_view note, base::Time at) {
  if (auto g = needWrite(actor); !g) return g;
  auto inc = IncidentByID(s, actor, id);
  if (!inc) return base::fail(inc.error());
  const std::int64_t target = inc->Target;
  auto mine = AcknowledgeableTargets(s, actor, std::span(&target, 1));
  if (!mine) return base::fail(mine.error());
  if (!mine->contains(target)) return base::fail(Error::Forbidden().wrap(named("incident", id)));
  return writeAck(s, id, by, note, at, ack_scope_of(actor));
}

Result<std::map<std::int64_t, std::int64_t>> FoldedCounts(Store& s,
                                                          std::span<const std::int64_t> parents) {
  std::map<std::int64_t, std::int64_t> out;
  if (parents.empty()) return out;
  auto r = s.history()
               .db()
               .query(
                   "SELECT parent, COUNT(*) FROM incidents WHERE parent IN "
                   "(SELECT value FROM json_each(?)) GROUP BY parent",
                   ids_json(parents))
               .each([&](const Row& row) { out[row.int64(0)] = row.int64(1); });
  if (!r) return failAs("incidents", r);
  return out;
}

Result<std::set<std::int64_t>> OpenAckedIncidents(Store& s, const Scope& actor,
                                                  std::span<const std::int64_t> ids) {
  std::set<std::int64_t> out;
  if (ids.empty()) return out;
  std::map<std::int64_t, std::vector<std::int64_t>> byTarget;
  // Acknowledged on the actor's side.
  const bool owners = ActsForCustomers(actor);
  const auto acked = [&](const Incident& inc) {
    return inc.open() && (owners ? inc.ownerAcked() : inc.acked());
  };
  if (HistoryOwes(s)) {
    // What is owed reads as written: each incident whole, with its owed changes over it.
    auto rows = s.history()
                    .db()
                    .query(select_for_reader() + " WHERE id IN (SELECT value FROM json_each(?))",
                           ids_json(ids))
                    .all(scanIncidentScoped);
    if (!rows) return failAs("incidents", rows);
    std::set<std::int64_t> read;
    for (auto& inc : *rows) {
      read.insert(inc.ID);
      reserve::overlay(s, inc);
      if (acked(inc)) byTarget[inc.Target].push_back(inc.ID);
    }
    for (std::int64_t id : ids) {
      if (read.contains(id)) continue;
      if (auto owed = reserve::owedIncident(s, id); owed && acked(*owed)) {
        byTarget[owed->Target].push_back(id);
      }
    }
  } else {
    auto r = s.history()
                 .db()
                 .query(std::string("SELECT id, target FROM incidents WHERE id IN (SELECT value "
                                    "FROM json_each(?)) AND resolved = 0 AND ") +
                            (owners ? "(owner_acked_at <> 0 OR owner_acked_by <> '')"
                                    : "(acked_at <> 0 OR acked_by <> '')"),
                        ids_json(ids))
                 .each([&](const Row& row) { byTarget[row.int64(1)].push_back(row.int64(0)); });
    if (!r) return failAs("incidents", r);
  }
  if (byTarget.empty()) return out;
  std::vector<std::int64_t> targets;
  targets.reserve(byTarget.size());
  for (const auto& [target, _] : byTarget) targets.push_back(target);
  auto seen = s.visibleTargets(actor, targets);
  if (!seen) return base::fail(seen.error());
  for (const std::int64_t target : *seen) {
    if (const auto it = byTarget.find(target); it != byTarget.end()) {
      out.insert(it->second.begin(), it->second.end());
    }
  }
  return out;
}

namespace {
constexpr auto kEvidenceKit =
    kit::table(kit::col<&Evidence::ID>("id"), kit::col<&Evidence::Incident>("incident"),
               kit::col<&Evidence::ResultTS>("result_ts", kit::unix_millis{}),
               kit::col<&Evidence::Family>("family"), kit::col<&Evidence::Kind>("kind"),
               kit::col<&Evidence::Encoding>("encoding"), kit::col<&Evidence::Size>("size"),
               kit::col<&Evidence::Blob>("blob"));
}  // namespace

Result<std::vector<Evidence>> IncidentEvidence(Store& s, const Scope& actor,
                                               std::int64_t incident) {
  auto inc = IncidentByID(s, actor, incident);
  if (!inc) return base::fail(inc.error());
  // A customer's side reads an outage carried with its site from the moment the site came to
  // it, as it reads the site's events: what was taken before was another side's time.
  std::int64_t since = 0;
  if (ActsForCustomers(actor)) {
    auto came = s.main()
                    .db()
                    .query(
                        "SELECT COALESCE(MAX(s.customer_since), 0) FROM monitors m "
                        "JOIN sites s ON s.id = m.site WHERE m.target = ?",
                        inc->Target)
                    .one<std::int64_t>();
    if (!came) return base::fail(came.error().wrap("store: evidence"));
    if (*came > 0) since = (*came + 1) * 1000;
  }
  return mapErr("evidence", s.history()
                                .db()
                                .query("SELECT " + kEvidenceKit.list() +
                                           " FROM evidence WHERE incident = ? AND result_ts >= ? "
                                           "ORDER BY result_ts, family",
                                       incident, since)
                                .all(kEvidenceKit.reader()));
}

Result<void> ConfirmIncident(Store& s, std::int64_t id, base::Time at, std::int64_t parent) {
  return throughReserve<void>(
      s,
      [&] {
        return one_changed(
            s.history().writeOne(
                "UPDATE incidents SET confirmed = ?, parent = CASE WHEN ? = 0 THEN parent ELSE ? "
                "END WHERE id = ? AND confirmed = 0",
                base::to_unix(at), parent, parent, id),
            id);
      },
      [&] { return reserve::queue::confirm(s, id, at, parent); });
}

Result<void> SetIncidentParent(Store& s, std::int64_t id, std::int64_t parent) {
  return throughReserve<void>(
      s,
      [&] {
        return one_changed(
            s.history().writeOne("UPDATE incidents SET parent = ? WHERE id = ? AND resolved = 0",
                                 parent, id),
            id);
      },
      [&] { return reserve::queue::parent(s, id, parent); });
}

Result<void> ResolveIncident(Store& s, std::int64_t id, base::Time at) {
  return throughReserve<void>(
      s,
      [&] {
        return one_changed(
            s.history().writeOne("UPDATE incidents SET resolved = ? WHERE id = ? AND resolved = 0",
                                 base::to_unix(at), id),
            id);
      },
      [&] { return reserve::queue::resolve(s, id, at); });
}

Result<void> UpdateIncident(Store& s, std::int64_t id, std::string_view severity,
                            std::string_view cause, std::string_view summary) {
  return throughReserve<void>(
      s,
      [&]() -> Result<void> {
        auto up = s.history().writeOne(
            "UPDATE incidents SET severity = ?, cause = ?, summary = ? WHERE id = ?", severity,
            cause, summary, id);
        if (!up) return base::fail(up.error());
        return base::ok();
      },
      [&] { return reserve::queue::update(s, id, severity, cause, summary); });
}

Result<void> ClearAck(Store& s, std::int64_t id) { return writeAck(s, id, "", "", {}, ""); }

Result<void> RetargetIncidents(Store& s, std::int64_t from, std::int64_t to) {
  return throughReserve<void>(
      s,
      [&] {
        return done(s.history().writeOne(
            "UPDATE incidents SET target = ? WHERE target = ? AND resolved = 0", to, from));
      },
      [&] { return reserve::queue::retarget(s, from, to); });
}

Result<void> AddEvidence(Store& s, Evidence& e) {
  if (e.Encoding.empty()) e.Encoding = "gzip";
  auto ins = s.history().writeOne(
      "INSERT INTO evidence (incident, result_ts, family, kind, encoding, size, "
      "blob) VALUES (?,?,?,?,?,?,?)",
      e.Incident, base::to_millis(e.ResultTS), e.Family, e.Kind, e.Encoding, e.Size, e.Blob);
  if (!ins) return failAs("evidence", ins);
  return base::ok();
}

}  // namespace kestrane::store
