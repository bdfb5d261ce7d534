/*
 * Stores alert rules, which set channels, importance shifts and a note for one scope, and takes
 * channels off rules and monitors when they speak for customers outside a given side. PutAlertRule
 * validates a rule and then writes it whole, or deletes it when it carries nothing. The Drop
 * functions work inside the caller's transaction: channelCustomersTx finds whom a channel speaks
 * for, splitBySide sorts a list by that, and the results are written back and the dropped ids
 * returned. Throughout, an empty channel text means that the rule inherits, while a stored list,
 * even an empty one, is a choice of its own.
 */
#include "store/alerting/alert_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Result;

bool among(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Used for refusal messages, so the words listed there come from the same lists that the checks
// use.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// Keeps "no list" apart from "an empty list": an empty text gives nullopt, "[]" gives a list of no
// ids. One element that is not an integer voids the whole list, so [3,"x"] gives nullopt and not
// [3]. channelCustomersTx also uses it for the customer ids of an account.
std::optional<std::vector<std::int64_t>> decodeChannels(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return std::nullopt;
    std::vector<std::int64_t> ids;
    for (const auto& v : j) {
      if (!v.is_number_integer()) return std::nullopt;
      ids.push_back(v.get<std::int64_t>());
    }
    return ids;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A stored importance that does not parse reads as none (inherit).
ImportanceMap importance_of(std::string_view text) {
  auto imp = parseImportance(text);
  return imp ? std::move(*imp) : ImportanceMap{};
}

// list() names the columns and read() takes them back by the same order, so a column is added or
// moved here alone.
constexpr auto kRuleKit = kit::table(
    kit::col<&AlertRule::ScopeKind>("scope_kind"), kit::col<&AlertRule::ScopeRef>("scope_ref"),
    kit::col<&AlertRule::Channels>("channels", kit::text_as<decodeChannels>{}),
    kit::col<&AlertRule::Importance>("importance", kit::text_as<importance_of>{}),
    kit::col<&AlertRule::Note>("note"),
    kit::col<&AlertRule::Updated>("updated", kit::unix_seconds{}));

AlertRule scanRule(const Row& r) { return kRuleKit.read(r); }

}  // namespace

const std::vector<std::string>& RuleScopes() {
  static const std::vector<std::string> k{"monitor", "site", "host", "group", "global"};
  return k;
}

// "all" is no kind of its own but the fallback that ImportanceFor takes for a kind without an
// entry.
const std::vector<std::string>& ImportanceKinds() {
  static const std::vector<std::string> k{"all", "core", "host", "site"};
  return k;
}

// Accepts two forms: a bare integer, which applies to all kinds, and a JSON object with an integer
// per kind. "+1" gives {"all": 1}, and {"host": -1} gives just that entry. An empty text, an empty
// object or one value that is no integer gives nullopt for the whole. Kind names and the range -2
// to 2 are not checked here; PutAlertRule does that on writing.
std::optional<ImportanceMap> parseImportance(std::string_view text) {
  if (text.empty()) return std::nullopt;
  {
    std::string_view t = text;
    int n = 0;
    const char* first = t.data();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over.
    if (!t.empty() && t.front() == '+') ++first;
    auto [end, ec] = std::from_chars(first, t.data() + t.size(), n);
    // The number must use up the whole text: "2x" stops early, falls through to the JSON branch
    // and is refused there.
    if (ec == std::errc() && end == t.data() + t.size() && first != end) {
      return ImportanceMap{{"all", n}};
    }
  }
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object() || j.empty()) return std::nullopt;
    ImportanceMap out;
    for (const auto& [k, v] : j.items()) {
      if (!v.is_number_integer()) return std::nullopt;
      const auto n = v.get<std::int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
      out[k] = static_cast<int>(n);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The entry for the kind itself wins over "all". With {"all": 1, "host": -1}, "host" gets -1 and
// "site" gets 1; with {"host": -1} alone, "site" gets nullopt, which differs from a shift of 0.
std::optional<int> ImportanceFor(const ImportanceMap& imp, std::string_view scope) {
  if (auto it = imp.find(scope); it != imp.end()) return it->second;
  if (auto it = imp.find("all"); it != imp.end()) return it->second;
  return std::nullopt;
}

Result<std::vector<AlertRule>> AlertRules(Store& s, const Scope& actor) {
  if (auto ok = needGlobal(actor); !ok) return base::fail(ok.error());
  auto rows =
      s.main()
          .db()
          .query("SELECT " + kRuleKit.list() + " FROM alert_rules ORDER BY scope_kind, scope_ref")
          .all(scanRule);
  if (!rows) return failAs("alert rules", rows);
  return rows;
}

Result<void> DeleteAlertRule(Store& s, const Scope& actor, std::string_view scope_kind,
                             std::int64_t scope_ref) {
  if (auto ok = AlertRuleWritable(actor); !ok) return ok;
  return done(s.main().writeOne("DELETE FROM alert_rules WHERE scope_kind = ? AND scope_ref = ?",
                                std::string(scope_kind), scope_ref));
}

Result<void> AlertRuleWritable(const Scope& actor) { return needGlobalWrite(actor); }

// Replaces the whole rule and merges nothing: a field the caller leaves empty is cleared in the
// stored row. To change only the note, a caller must also pass the channels and importance it
// wants to keep.
Result<void> PutAlertRule(Store& s, const Scope& actor, const AlertRule& r, base::Time now) {
  if (auto ok = AlertRuleWritable(actor); !ok) return ok;
  // Refusals are the caller's mistake, so they carry the invalid kind (a request answers 400).
  if (!among(RuleScopes(), r.ScopeKind)) {
    return base::fail(ErrKind::invalid, fmt::format("alert rule: \"{}\" is not a scope ({})",
                                                    r.ScopeKind, joined(RuleScopes())));
  }
  for (const auto& [kind, shift] : r.Importance) {
    if (!among(ImportanceKinds(), kind)) {
      return base::fail(ErrKind::invalid,
                        fmt::format("alert rule: \"{}\" is not a kind of monitoring ({})", kind,
                                    joined(ImportanceKinds())));
    }
    if (shift < -2 || shift > 2) {
      return base::fail(ErrKind::invalid, "alert rule: importance is a shift from -2 to 2");
    }
  }
  // An empty but present channel list counts as content, and so does a shift of 0, so neither
  // leads to the delete.
  if (!r.Channels && r.Importance.empty() && r.Note.empty()) {
    return DeleteAlertRule(s, actor, r.ScopeKind, r.ScopeRef);
  }
  // Stays empty when the rule sets no channels; a present list of none is written as "[]".
  // decodeChannels relies on that difference.
  std::string channels;
  if (r.Channels)
    channels =
        nlohmann::json(*r.Channels).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // No shifts are stored as an empty text and not as "{}", because dropRuleChannelsTx looks at the
  // raw text to tell whether a rule still carries anything.
  std::string importance;
  if (!r.Importance.empty()) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : r.Importance) j[k] = v;
    importance = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::int64_t updated = base::is_zero(now) ? 0 : base::to_unix(now);
  return s.main().write([&](Tx& tx) -> Result<void> {
    // ON CONFLICT needs a unique key over scope_kind and scope_ref, which also keeps each scope to
    // one rule.
    auto up = tx.exec(
        "INSERT INTO alert_rules (scope_kind, scope_ref, channels, importance, note, updated) "
        "VALUES (?,?,?,?,?,?) ON CONFLICT (scope_kind, scope_ref) DO UPDATE SET channels = "
        "excluded.channels, importance = excluded.importance, note = excluded.note, updated = "
        "excluded.updated",
        r.ScopeKind, r.ScopeRef, channels, importance, r.Note, updated);
    if (!up) return failAs("alert rule", up);
    return base::ok();
  });
}

}  // namespace kestrane::store

namespace kestrane::store {

namespace {

// The customers a channel speaks for: its customer's, or the customers its person acts for;
// none for the operators' own and for a person of another kind of scope.
Result<std::vector<std::int64_t>> channelCustomersTx(Tx& tx, std::int64_t channel) {
  struct Owners {
    std::int64_t owner = 0, user = 0;
  };
  auto row = tx.query("SELECT owner, owner_user FROM channels WHERE id = ?", channel)
                 .one([](const Row& r) {
                   return Owners{r.int64(0), r.int64(1)};
                 });
  if (!row && row.error().is(ErrKind::no_rows)) return std::vector<std::int64_t>{};
  if (!row) return base::fail(row.error());
  // The person is looked at first: owner counts only when owner_user is 0. With both at 0 the
  // channel is the operators' own and speaks for no customer.
  if (row->user == 0) {
    if (row->owner == 0) return std::vector<std::int64_t>{};
    return std::vector<std::int64_t>{row->owner};
  }
  auto scope = tx.query("SELECT scope_kind, scope_ref FROM users WHERE id = ?", row->user)
                   .one([](const Row& r) {
                     return std::pair<std::string, std::string>{r.get<std::string>(0),
                                                                r.get<std::string>(1)};
                   });
  if (!scope && scope.error().is(ErrKind::no_rows)) return std::vector<std::int64_t>{};
  if (!scope) return base::fail(scope.error());
  if (scope->first != kScopeCustomer) return std::vector<std::int64_t>{};
  // The ids come from the account's scope as it stands now, so a change of that scope changes whom
  // the channel speaks for.
  auto refs = decodeChannels(scope->second);  // a JSON list of ids, as a channel list is
  return refs ? *refs : std::vector<std::int64_t>{};
}

}  // namespace

namespace {

// The channels of `list` that speak for a customer off `side`, and those kept.
Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> splitBySide(
    Tx& tx, const std::vector<std::int64_t>& list, std::span<const std::int64_t> side) {
  std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> out;  // dropped, kept
  for (std::int64_t id : list) {
    auto speaks = channelCustomersTx(tx, id);
    if (!speaks) return base::fail(speaks.error().wrap("alert rule"));
    // One customer on the side is enough to keep a channel. With side {4, 5}, a channel speaking
    // for 5 and 9 stays and one speaking for 9 alone goes. A channel that speaks for no customer
    // stays too, as does an id whose channel no longer exists.
    const bool others =
        !speaks->empty() && std::none_of(speaks->begin(), speaks->end(), [&](auto c) {
          return std::find(side.begin(), side.end(), c) != side.end();
        });
    (others ? out.first : out.second).push_back(id);
  }
  return out;
}

// One rule (`kind`, `ref`) loses the channels off `side`: a list emptied so inherits again,
// and a rule left carrying nothing is removed.
Result<std::vector<std::int64_t>> dropRuleChannelsTx(Tx& tx, std::string_view kind,
                                                     std::int64_t ref,
                                                     std::span<const std::int64_t> side) {
  // Held as raw texts, since importance and note are only tested for being empty and are never
  // rewritten here.
  struct Stored {
    std::string channels, importance, note;
  };
  auto rule =
      tx.query(
            "SELECT channels, importance, note FROM alert_rules WHERE scope_kind = ? "
            "AND scope_ref = ?",
            kind, ref)
          .one([](const Row& r) {
            return Stored{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)};
          });
  if (!rule && rule.error().is(ErrKind::no_rows)) return std::vector<std::int64_t>{};
  if (!rule) return base::fail(rule.error().wrap("alert rule"));
  const auto channels = decodeChannels(rule->channels);
  // A rule without a readable list names no channels of its own, so there is nothing to take away.
  if (!channels) return std::vector<std::int64_t>{};
  auto split = splitBySide(tx, *channels, side);
  if (!split) return base::fail(split.error());
  auto& [dropped, kept] = *split;
  // Without a dropped channel nothing is written, so a list stored as "[]" stays a choice of no
  // channels and is not turned into an inheriting one.
  if (dropped.empty()) return dropped;
  const std::string text = kept.empty() ? std::string() : jsonText(std::span(kept));
  Result<platform::sqlite::Exec> w;
  // With 7 off the side, [3,7] becomes [3]. A rule holding only [7] is deleted if it has neither
  // importance nor note; otherwise it stays with an empty channel text.
  if (text.empty() && rule->importance.empty() && rule->note.empty()) {
    w = tx.exec("DELETE FROM alert_rules WHERE scope_kind = ? AND scope_ref = ?", kind, ref);
  } else {
    w = tx.exec("UPDATE alert_rules SET channels = ? WHERE scope_kind = ? AND scope_ref = ?", text,
                kind, ref);
  }
  if (!w) return failAs("alert rule", w);
  // dropped is a name bound into split, which a plain return would copy, hence the explicit move.
  return std::move(dropped);
}

}  // namespace

// Cleans the monitor's rule first and then the list in its own row, and returns the ids taken from
// either. Both changes are made in the caller's transaction, so on an error the caller must let it
// fail, or the first change would stand alone.
Result<std::vector<std::int64_t>> DropMonitorChannelsTx(Tx& tx, std::int64_t monitor,
                                                        std::span<const std::int64_t> side) {
  auto dropped = dropRuleChannelsTx(tx, "monitor", monitor, side);
  if (!dropped) return dropped;
  auto own = tx.query("SELECT channels FROM monitors WHERE id = ?", monitor).one<std::string>();
  // A rule may exist without its monitor's row; what was dropped from the rule is still reported.
  if (!own && own.error().is(ErrKind::no_rows)) return dropped;
  if (!own) return base::fail(own.error().wrap("monitor"));
  const auto list = decodeChannels(*own);
  if (!list || list->empty()) return dropped;
  auto split = splitBySide(tx, *list, side);
  if (!split) return base::fail(split.error());
  if (split->first.empty()) return dropped;
  auto w = tx.exec("UPDATE monitors SET channels = ? WHERE id = ?",
                   jsonText(std::span(split->second)), monitor);
  if (!w) return failAs("monitor", w);
  for (std::int64_t id : split->first) {
    // An id dropped from both places is reported once: [7] from the rule and [7,9] from the row
    // give [7,9].
    if (std::find(dropped->begin(), dropped->end(), id) == dropped->end()) dropped->push_back(id);
  }
  return dropped;
}

Result<std::vector<std::int64_t>> DropSiteRuleChannelsTx(Tx& tx, std::int64_t site,
                                                         std::span<const std::int64_t> side) {
  auto dropped = dropRuleChannelsTx(tx, "site", site, side);
  if (!dropped) return dropped;
  // The rules and lists of the checks on the site, which stand before the site's rule.
  auto monitors = tx.query("SELECT id FROM monitors WHERE site = ?", site).all<std::int64_t>();
  if (!monitors) return base::fail(monitors.error().wrap("alert rule"));
  for (std::int64_t m : *monitors) {
    auto more = DropMonitorChannelsTx(tx, m, side);
    if (!more) return more;
    // Several checks often share a channel, so an id already in the result is not added again.
    for (std::int64_t id : *more) {
      if (std::find(dropped->begin(), dropped->end(), id) == dropped->end()) {
        dropped->push_back(id);
      }
    }
  }
  return dropped;
}

}  // namespace kestrane::store
