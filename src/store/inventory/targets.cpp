/*
 * Reads targets under an actor's scope, creates them on demand inside a write, and encodes in the
 * stored key which customer a target belongs to. OwnedKey appends that mark, and KeyOwner,
 * KeySiteCustomer and BaseKey take it apart again. ensureTargetTx builds the marked key before it
 * looks for a row, so differently owned monitors of one check get separate targets.
 * PastSideTargets reads the same mark back to decide whose past a target holds, and TargetByID
 * relies on it to let such a reader past the usual scope clause.
 */
#include "store/inventory/targets.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;

// Malformed text makes the parser throw, which counts as "not an object" here; valid JSON of
// another type, such as [1], is refused as well.
bool is_object(std::string_view text) {
  try {
    return nlohmann::json::parse(text).is_object();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// Only the outer whitespace is trimmed; the object is stored as written, not serialised again, so
// its key order and inner spacing survive. The error names no target, which is why callers wrap it
// with one.
Result<std::string> objectText(std::string_view json) {
  const std::string_view t = base::trim(json);
  if (t.empty()) return std::string("{}");
  if (!is_object(t)) return base::fail(base::ErrKind::invalid, "not a JSON object");
  return std::string(t);
}

// Unlike objectText this cannot fail: a row holding bad text reads as having no parameters instead
// of failing the whole query.
std::string readObject(std::string_view column) {
  if (column.empty() || !is_object(column)) return "{}";
  return std::string(column);
}

namespace {
// One table drives both the select list and the row reader, so targetColumns and scanTarget stay
// in step when a column is added or moved.
constexpr auto kTargetKit = kit::table(
    kit::col<&Target::ID>("id"), kit::col<&Target::Kind>("kind"), kit::col<&Target::Key>("key"),
    kit::col<&Target::Params>("params", kit::text_as<readObject>{}),
    kit::col<&Target::OwnerHost>("owner_host"),
    kit::col<&Target::Created>("created", kit::unix_seconds{}));
}  // namespace

std::string targetColumns(std::string_view alias) { return kTargetKit.list(alias); }

Target scanTarget(const Row& r, int first) { return kTargetKit.read(r, first); }

Result<Target> TargetByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = "SELECT " + targetColumns("") + " FROM targets WHERE id = ?";
  Args args{id};
  const std::int64_t ids[] = {id};
  auto past = PastSideTargets(s, actor, ids);
  if (!past) return base::fail(past.error());
  // The scope clause is left out only when the stored key names a customer the actor reads;
  // otherwise, and for a global actor, whose past list is empty, the normal target scope decides.
  if (past->empty()) restrict(q, args, "id", actor.targetsSQL());
  return mapErr(named("target", id),
                s.main().db().query(q, args).one([](const Row& r) { return scanTarget(r); }));
}

// Only the scope clause applies here, so a target the actor may read solely through its past side
// is found by TargetByID but absent from this map. Unknown ids are absent too.
Result<std::map<std::int64_t, Target>> TargetsByID(Store& s, const Scope& actor,
                                                   std::span<const std::int64_t> ids) {
  std::map<std::int64_t, Target> out;
  if (ids.empty()) return out;
  std::string q =
      "SELECT " + targetColumns("") + " FROM targets WHERE id IN (SELECT value FROM json_each(?))";
  Args args{jsonText(ids)};
  restrict(q, args, "id", actor.targetsSQL());
  auto r = s.main().db().query(q, args).each([&](const Row& row) {
    Target t = scanTarget(row);
    out.emplace(t.ID, std::move(t));
  });
  if (!r) return failAs("targets", r);
  return out;
}

Result<std::vector<Target>> Targets(Store& s, const Scope& actor) {
  std::string q = "SELECT " + targetColumns("") + " FROM targets";
  Args args;
  // This query has no WHERE yet, so restrict is told to open one; the other reads here already
  // have a condition to extend.
  restrict(q, args, "id", actor.targetsSQL(), Join::Where);
  q += " ORDER BY id";
  return mapErr("targets",
                s.main().db().query(q, args).all([](const Row& r) { return scanTarget(r); }));
}

// Matches the stored key, mark included: the checks' bare key finds only the operators' unmarked
// target, and a customer's needs the result of OwnedKey.
Result<Target> TargetByKey(Store& s, const Scope& actor, std::string_view key) {
  std::string q = "SELECT " + targetColumns("") + " FROM targets WHERE key = ?";
  Args args{std::string(key)};
  restrict(q, args, "id", actor.targetsSQL());
  return mapErr("target " + std::string(key),
                s.main().db().query(q, args).one([](const Row& r) { return scanTarget(r); }));
}

Result<void> UpdateTargetParams(Store& s, const Scope& actor, std::int64_t id,
                                std::string_view params) {
  // Both rights are checked before the parameters are parsed, so an actor without them learns
  // nothing about the text. Blank parameters are stored as "{}".
  if (auto g = needWrite(actor); !g) return g;
  if (auto g = needGlobal(actor); !g) return g;
  auto text = objectText(params);
  if (!text) return base::fail(text.error().wrap(named("target", id) + ": params"));
  return done(s.main().writeOne("UPDATE targets SET params = ? WHERE id = ?", *text, id));
}

namespace {
// Between the checks' key and the customer it is kept for, or, for the operators' check of a
// customer's site, that site's customer. A checks' key ends with its JSON object's brace, so
// neither mark occurs at the end of one, and neither is the end of the other.
constexpr std::string_view kOwnerMark = "|customer:";
constexpr std::string_view kSiteMark = "|site-customer:";

// The customer id after `mark` at the end of a stored key, 0 when the key has none.
std::int64_t markedID(std::string_view stored, std::string_view mark) {
  // The last mark counts, and only digits may follow it up to the end. A mark inside a parameter,
  // as in x:{"a":"|customer:5"}, leaves 5"} after it and gives 0. No digits, an overflowing
  // number, zero and a negative one give 0 as well.
  const auto at = stored.rfind(mark);
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = stored.substr(at + mark.size());
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return 0;
  return id;
}
}  // namespace

// The owner wins over the site's customer, so a key gets at most one mark here. With the key
// "x:{}", owner 12 gives "x:{}|customer:12", while owner 0 and site customer 12 give
// "x:{}|site-customer:12".
std::string OwnedKey(std::string_view key, std::int64_t owner, std::int64_t siteCustomer) {
  if (owner != 0) return std::string(key) + std::string(kOwnerMark) + std::to_string(owner);
  if (siteCustomer != 0) {
    return std::string(key) + std::string(kSiteMark) + std::to_string(siteCustomer);
  }
  return std::string(key);
}

std::int64_t KeyOwner(std::string_view stored) {
  // "|site-customer:" does not hold "|customer:", so an operators' key never reads as owned.
  return markedID(stored, kOwnerMark);
}

std::int64_t KeySiteCustomer(std::string_view stored) { return markedID(stored, kSiteMark); }

// Cuts only where the mark parsed as a valid id, at the same last occurrence markedID used. The
// result is a view into `stored`, so the caller's string must outlive it.
std::string_view BaseKey(std::string_view stored) {
  if (KeyOwner(stored) != 0) return stored.substr(0, stored.rfind(kOwnerMark));
  if (KeySiteCustomer(stored) != 0) return stored.substr(0, stored.rfind(kSiteMark));
  return stored;
}

// Two reads: the first takes each target's side from its stored key, the second keeps the sides
// within the actor's customers. It does not check whether the actor also sees a monitor, so such
// targets can be returned too.
Result<std::vector<std::int64_t>> PastSideTargets(Store& s, const Scope& actor,
                                                  std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out;
  if (actor.IsGlobal() || ids.empty()) return out;
  const clause customers = actor.customersSQL();
  if (customers.empty()) return out;
  // Bounded by the ids asked about: one read of their keys, one of the sides among them.
  std::vector<std::pair<std::int64_t, std::int64_t>> sides;  // target, side
  auto keys = s.main()
                  .db()
                  .query("SELECT id, key FROM targets WHERE id IN (SELECT value FROM json_each(?))",
                         jsonText(ids))
                  .each([&](const Row& r) {
                    const std::string key = r.get<std::string>(1);
                    std::int64_t side = KeyOwner(key);
                    // A key carries one kind of mark or none; a target with neither has no
                    // customer side and drops out.
                    if (side == 0) side = KeySiteCustomer(key);
                    if (side != 0) sides.emplace_back(r.get<std::int64_t>(0), side);
                  });
  if (!keys) return base::fail(keys.error().wrap("store: past targets"));
  if (sides.empty()) return out;
  std::vector<std::int64_t> asked;
  for (const auto& [t, c] : sides) asked.push_back(c);
  Args args{jsonText(std::span<const std::int64_t>(asked))};
  // The order follows the placeholders: the JSON list is the first one in the query, and the
  // customer clause's own arguments come after it.
  args.insert(args.end(), customers.args.begin(), customers.args.end());
  auto seen =
      s.main()
          .db()
          .query("SELECT value FROM json_each(?) WHERE value IN (" + customers.text + ")", args)
          .all<std::int64_t>();
  if (!seen) return base::fail(seen.error().wrap("store: past targets"));
  std::unordered_map<std::int64_t, std::int64_t> side_of(sides.begin(), sides.end());
  const std::unordered_set<std::int64_t> read(seen->begin(), seen->end());
  // Walking the given ids keeps the caller's order and any repeats; an id without a row or a side
  // is left out.
  for (std::int64_t id : ids) {
    auto it = side_of.find(id);
    if (it != side_of.end() && read.contains(it->second)) out.push_back(id);
  }
  return out;
}

Result<std::int64_t> siteCustomerTx(Tx& tx, std::int64_t site) {
  if (site == 0) return std::int64_t{0};
  auto c =
      tx.query("SELECT COALESCE(customer, 0) FROM sites WHERE id = ?", site).one<std::int64_t>();
  // A site that does not exist counts as one without a customer; any other error is passed on.
  if (!c && c.error().is(base::ErrKind::no_rows)) return std::int64_t{0};
  return c;
}

Result<std::int64_t> ensureTargetTx(Tx& tx, const Target& t, std::int64_t owner, std::int64_t site,
                                    base::Time now) {
  std::int64_t siteCustomer = 0;
  // A customer's own target is marked with its owner alone, so the site is looked up only for the
  // operators' checks.
  if (owner == 0) {
    auto c = siteCustomerTx(tx, site);
    if (!c) return c;
    siteCustomer = *c;
  }
  const std::string key = OwnedKey(t.Key, owner, siteCustomer);
  auto found = tx.query("SELECT id FROM targets WHERE key = ?", key).one<std::int64_t>();
  // Returns an existing id or a real failure; only "no rows" goes on to the insert. The parameters
  // are therefore checked only when a target is made, and t's values are ignored when the key
  // already exists.
  if (found || !found.error().is(base::ErrKind::no_rows)) return found;
  const std::string what = "target " + key;
  auto params = objectText(t.Params);
  if (!params) return base::fail(params.error().wrap(what + ": params"));
  auto ins =
      tx.exec("INSERT INTO targets (kind, key, params, owner_host, created) VALUES (?, ?, ?, ?, ?)",
              t.Kind, key, *params, t.OwnerHost, base::to_unix(now));
  if (!ins) return failAs(what, ins);
  return ins->last_id;
}

}  // namespace kestrane::store
