// The alerting block: one subject's own say in where its alerts go and how loud they are, as
// the site, monitor, host and host group pages show it. Only the reading is here; the form's
// requests are composed by the page script.
#include <nlohmann/json.hpp>
#include <string>

#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

const std::vector<importanceKind>& importanceKinds() {
  static const std::vector<importanceKind> kinds = {
      {"all", "Everything", "What the three below fall back to."},
      {"core", "Core infrastructure", "The names and the delegation everything else rests on."},
      {"host", "Services",
       "A machine and the services it runs: HTTP, the database, the mail ports."},
      {"site", "Sites",
       "One website. On the machine that carries the infrastructure that is urgent; on a shared "
       "host it is worth knowing."},
  };
  return kinds;
}

const std::vector<importanceRow>& importanceRows() {
  static const std::vector<importanceRow> rows = {
      {2, "Vital · two levels louder"}, {1, "High · one level louder"},     {0, "Normal"},
      {-1, "Low · one level quieter"},  {-2, "Minor · two levels quieter"},
  };
  return rows;
}

json alertingData(const alertingView& v) {
  json channels = json::array();
  // Never the configuration: a channel's name and kind are all the form needs.
  for (const store::Channel& c : v.Channels) {
    channels.push_back(
        {{"ID", c.ID}, {"Name", c.Name}, {"Kind", c.Kind}, {"On", v.Chosen.contains(c.ID)}});
  }
  json kinds = json::array();
  for (const importanceKind& k : v.Kinds) {
    kinds.push_back({{"Key", k.Key}, {"Label", k.Label}, {"Hint", k.Hint}});
  }
  json levels = json::array();
  for (const importanceRow& l : v.Levels) {
    levels.push_back({{"Value", l.Value}, {"Label", l.Label}});
  }
  json importance = json::object();
  for (const auto& [kind, shift] : v.Importance) importance[kind] = shift;
  return json{{"Scope", v.Scope},
              {"Ref", v.Ref},
              {"Channels", std::move(channels)},
              {"Chosen", v.Chosen},
              {"Where", v.Where},
              {"Importance", std::move(importance)},
              {"Kinds", std::move(kinds)},
              {"Levels", std::move(levels)},
              {"Writable", v.Writable}};
}

alertingView UI::alertingFor(const store::Scope& scope, std::string_view kind, std::int64_t id,
                             std::string ref) {
  alertingView v;
  v.Scope = std::string(kind);
  v.Ref = std::move(ref);
  v.Kinds = importanceKinds();
  v.Levels = importanceRows();
  v.Writable = store::AlertRuleWritable(scope).has_value();
  if (auto cs = store::Channels(st_, scope, false)) v.Channels = std::move(*cs);
  // The store answers rules to global viewers only; anybody else keeps the inherited state.
  auto rules = store::AlertRules(st_, scope);
  if (!rules) return v;
  for (const store::AlertRule& rule : *rules) {
    if (rule.ScopeKind != kind || rule.ScopeRef != id) continue;
    if (rule.Channels) {
      v.Where = rule.Channels->empty() ? "none" : "these";
      v.Chosen.insert(rule.Channels->begin(), rule.Channels->end());
    }
    for (const auto& [k, shift] : rule.Importance) v.Importance[k] = std::to_string(shift);
  }
  return v;
}

}  // namespace kestrane::ui
