#include "store/alerting/alert_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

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

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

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

const std::vector<std::string>& ImportanceKinds() {
  static const std::vector<std::string> k{"all", "core", "host", "site"};
  return k;
}

std::optional<ImportanceMap> parseImportance(std::string_view text) {
  if (text.empty()) return std::nullopt;
  {
    std::string_view t = text;
    int n = 0;
    const char* first = t.data();
    if (!t.empty() && t.front() == '+') ++first;
    auto [end, ec] = std::from_chars(first, t.data() + t.size(), n);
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
  if (!r.Channels && r.Importance.empty() && r.Note.empty()) {
    return DeleteAlertRule(s, actor, r.ScopeKind, r.ScopeRef);
  }
  std::string channels;
  if (r.Channels)
    channels =
        nlohmann::json(*r.Channels).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string importance;
  if (!r.Importance.empty()) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : r.Importance) j[k] = v;
    importance = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::int64_t updated = base::is_zero(now) ? 0 : base::to_unix(now);
  return s.main().write([&](Tx& tx) -> Result<void> {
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
