/*
 * Looks up, updates and creates targets, whose params column holds the text of a JSON object.
 * Writes pass through objectText, which refuses anything else, while reads pass through
 * readObject, which falls back to an empty object so that one bad row does not fail a query.
 * Lookups are narrowed to the actor's scope; ensureTargetTx takes no scope and works inside its
 * caller's transaction.
 */
#include "store/targets.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;

bool is_object(std::string_view text) {
  try {
    return nlohmann::json::parse(text).is_object();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// Blank input becomes "{}", and "[1]" is refused as valid JSON of the wrong kind. Accepted text is
// kept as written apart from the trimmed ends, so key order and inner spacing survive.
Result<std::string> objectText(std::string_view json) {
  const std::string_view t = base::trim(json);
  if (t.empty()) return std::string("{}");
  if (!is_object(t)) return base::fail(base::ErrKind::invalid, "not a JSON object");
  return std::string(t);
}

std::string readObject(std::string_view column) {
  if (column.empty() || !is_object(column)) return "{}";
  return std::string(column);
}

// The alias "t" gives "t.id, t.kind, ..." for joins, and an empty one gives bare names. scanTarget
// relies on this order.
std::string targetColumns(std::string_view alias) {
  const std::string a = alias.empty() ? "" : std::string(alias) + ".";
  return a + "id, " + a + "kind, " + a + "key, " + a + "params, " + a + "owner_host, " + a +
         "created";
}

// first is the index of the id column, so a join that selects two columns before the target passes
// 2 and the fields come from columns 2 to 7.
Target scanTarget(const Row& r, int first) {
  Target t;
  t.ID = r.int64(first);
  t.Kind = r.text(first + 1);
  t.Key = r.text(first + 2);
  t.Params = readObject(r.text_view(first + 3));
  t.OwnerHost = r.int64(first + 4);
  t.Created = base::from_unix(r.int64(first + 5));
  return t;
}

Result<Target> TargetByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = "SELECT " + targetColumns("") + " FROM targets WHERE id = ?";
  Args args{id};
  // Comes after the WHERE clause and its argument are in place, because placeholders bind in
  // order.
  restrict(q, args, "id", actor.targetsSQL());
  return mapErr("target #" + std::to_string(id),
                s.main().db().query(q, args).one([](const Row& r) { return scanTarget(r); }));
}

Result<Target> TargetByKey(Store& s, const Scope& actor, std::string_view key) {
  std::string q = "SELECT " + targetColumns("") + " FROM targets WHERE key = ?";
  Args args{std::string(key)};
  restrict(q, args, "id", actor.targetsSQL());
  return mapErr("target " + std::string(key),
                s.main().db().query(q, args).one([](const Row& r) { return scanTarget(r); }));
}

Result<void> UpdateTargetParams(Store& s, const Scope& actor, std::int64_t id,
                                std::string_view params) {
  // Write access is checked first, so an actor lacking both rights gets the write refusal.
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  auto text = objectText(params);
  if (!text) return base::fail(text.error().wrap("target #" + std::to_string(id) + ": params"));
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto up = tx.exec("UPDATE targets SET params = ? WHERE id = ?", *text, id);
    if (!up) return base::fail(up.error());
    return base::ok();
  });
}

Result<std::int64_t> ensureTargetTx(Tx& tx, const Target& t, base::Time now) {
  auto found = tx.query("SELECT id FROM targets WHERE key = ?", t.Key).one<std::int64_t>();
  // Returns at once for a key that exists, leaving its kind, params and owner as they are, and
  // also for a failure other than "no rows". Only a missing key goes on to the insert.
  if (found || !found.error().is(base::ErrKind::no_rows)) return found;
  const std::string what = "target " + t.Key;
  // Checked only when inserting, so the params passed for an existing key are not looked at.
  auto params = objectText(t.Params);
  if (!params) return base::fail(params.error().wrap(what + ": params"));
  auto ins =
      tx.exec("INSERT INTO targets (kind, key, params, owner_host, created) VALUES (?, ?, ?, ?, ?)",
              t.Kind, t.Key, *params, t.OwnerHost, base::to_unix(now));
  if (!ins) return base::fail(mapErr(what, ins.error()));
  return ins->last_id;
}

}  // namespace kestrane::store
