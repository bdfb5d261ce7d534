// The alert rule routes: where each subject's alerts go and how loud they are, read, set and
// put back to inheriting. Rules are an administrator's business; the engine is told after
// every change so that the next alert follows the new rule.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/alerting_admin.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/alerting_json.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kRuleDecl[] = {
    {"channels", Type::array},
    {"importance", Type::any},
    {"note", Type::string},
};

struct Subject {
  std::string kind;
  std::int64_t ref = 0;
};

// A host or a site named in the path: by name first, then as an id the scope must see.
template <class ByName, class ByID>
base::Result<Subject> byNameOrID(std::string_view kind, std::string_view ref, ByName by_name,
                                 ByID by_id, std::string_view missing) {
  if (auto found = by_name(ref)) return Subject{std::string(kind), found->ID};
  if (auto id = base::parse_whole(ref)) {
    auto found = by_id(*id);
    if (!found) return base::fail(found.error());
    return Subject{std::string(kind), *id};
  }
  return base::fail(bad(fmt::format("{} {}: {}", kind, base::quote(ref), missing)));
}

// The {scope}/{ref} of the path as a rule's subject, looked up within the actor's scope.
base::Result<Subject> ruleScope(Server& srv, const store::Scope& scope, std::string_view word,
                                std::string_view ref) {
  store::Store& st = srv.st();
  if (word == "host") {
    return byNameOrID(
        "host", ref, [&](std::string_view n) { return store::HostByName(st, scope, n); },
        [&](std::int64_t id) { return store::HostByID(st, scope, id); }, "no such host");
  }
  if (word == "site") {
    return byNameOrID(
        "site", ref, [&](std::string_view d) { return store::SiteByDomain(st, scope, d); },
        [&](std::int64_t id) { return store::SiteByID(st, scope, id); }, "no such site");
  }
  if (word == "group") {
    // Groups are found whatever the scope: callers let only administrators get this far.
    if (auto g = store::HostGroupByName(st, scope, ref)) return Subject{"group", g->ID};
    if (auto id = base::parse_whole(ref)) return Subject{"group", *id};
    return base::fail(bad("group " + base::quote(ref) + ": no such group"));
  }
  if (word == "global") return Subject{"global", 0};
  if (word == "monitor") {
    auto id = base::parse_whole(ref);
    if (!id) return base::fail(bad("monitor: an id"));
    auto m = store::MonitorByID(st, scope, *id);
    if (!m) return base::fail(m.error());
    return Subject{"monitor", *id};
  }
  return base::fail(
      bad(base::quote(word) + " is not a scope (global, group, host, site, monitor)"));
}

// The label of a rule's subject; "<kind> #<ref>" when it cannot be found.
std::string ruleSubject(Server& srv, const store::Scope& scope, const store::AlertRule& rule,
                        const std::vector<store::HostGroup>& groups) {
  store::Store& st = srv.st();
  const std::string& k = rule.ScopeKind;
  if (k == "global") return "every alert";
  if (k == "host") {
    if (auto h = store::HostByID(st, scope, rule.ScopeRef)) return h->Name;
  } else if (k == "site") {
    if (auto s = store::SiteByID(st, scope, rule.ScopeRef)) return s->Domain;
  } else if (k == "monitor") {
    if (auto m = store::MonitorByID(st, scope, rule.ScopeRef)) return m->Name;
  } else if (k == "group") {
    for (const auto& g : groups) {
      if (g.ID == rule.ScopeRef) return g.Name;
    }
  }
  return k + " #" + std::to_string(rule.ScopeRef);
}

using Shifts = std::map<std::string, std::int64_t>;

// An integer JSON value as 64 bits, the unsigned ones beyond that range at the top.
std::int64_t whole(const nlohmann::json& v) {
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return v.get<std::int64_t>();
}

}  // namespace

// The importance of a rule as written: none (absent, null or {}), one integer for every kind,
// or an object of integers per kind. A fraction or an exponent is no integer.
base::Result<Shifts> readImportance(const nlohmann::json* raw) {
  Shifts out;
  if (raw == nullptr || raw->is_null()) return out;
  const auto refused = [] {
    return base::fail(bad("importance: a shift, or a shift per kind of monitoring"));
  };
  if (raw->is_number_integer()) {
    out["all"] = whole(*raw);
    return out;
  }
  if (!raw->is_object()) return refused();
  for (const auto& [k, v] : raw->items()) {
    if (!v.is_number_integer()) return refused();
    out[k] = whole(v);
  }
  return out;
}

void Server::alerting(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto rules = store::AlertRules(st_, a.Scope);
  if (!rules) return fail(w, rules.error());
  auto chans = store::Channels(st_, a.Scope, false);
  if (!chans) return fail(w, chans.error());
  // The labels of group rules come from the groups the actor sees; a failed read only costs
  // them their names.
  auto groups = store::HostGroups(st_, a.Scope);
  const std::vector<store::HostGroup> none;
  JSON list_of = JSON::array();
  for (const auto& rule : *rules) {
    JSON one = store::to_json(rule);
    one.erase("updated");
    one["note"] = rule.Note;
    one["subject"] = ruleSubject(*this, a.Scope, rule, groups ? *groups : none);
    list_of.push_back(std::move(one));
  }
  json(w, 200,
       JSON{{"rules", std::move(list_of)},
            {"channels", jsonList(*chans)},
            {"scopes", store::RuleScopes()}});
}

void Server::putAlertRule(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // Refused before the path is resolved: a group look-up ignores the scope, so resolving it
  // first would tell a scoped actor which group names exist.
  if (!administrator(a)) return fail(w, base::Error::Forbidden());
  auto subject = ruleScope(*this, a.Scope, r.path_value("scope"), r.path_value("ref"));
  if (!subject) return fail(w, subject.error());
  auto body = decode(r, kRuleDecl);
  if (!body) return fail(w, body.error());
  store::AlertRule rule;
  rule.ScopeKind = subject->kind;
  rule.ScopeRef = subject->ref;
  if (auto ok = decl::take(*body, "note", rule.Note); !ok) return fail(w, ok.error());
  if (decl::value(*body, "channels")) {
    std::vector<std::int64_t> ids;
    if (auto ok = decl::take(*body, "channels", ids); !ok) return fail(w, ok.error());
    decl::distinct(ids);
    rule.Channels = std::move(ids);
  }
  auto shifts = readImportance(decl::value(*body, "importance"));
  if (!shifts) return fail(w, shifts.error());
  const auto& kinds = store::ImportanceKinds();
  for (const auto& [k, shift] : *shifts) {
    if (shift < -2 || shift > 2) {
      return fail(w, bad("importance: " + k + ": a shift from -2 (two levels quieter) to 2"));
    }
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) {
      return fail(w, bad("importance: " + base::quote(k) +
                         " is not a kind of monitoring (all, core, host, site)"));
    }
    rule.Importance[k] = static_cast<int>(shift);
  }
  if (rule.Channels) {
    for (std::int64_t id : *rule.Channels) {
      // A person's channel is that person's alone: a rule would pour a whole scope into it.
      auto c = store::ChannelByID(st_, a.Scope, id);
      if (!c || !mayUseChannel(*this, a, *c, ChannelUse::routing)) {
        return fail(w, bad("channel #" + std::to_string(id) + ": no such channel"));
      }
    }
  }
  if (auto ok = store::PutAlertRule(st_, a.Scope, rule, now()); !ok) return fail(w, ok.error());
  eng_.InvalidateRules();
  const JSON stored = store::to_json(rule);
  audit(a, "alerting.put", rule.ScopeKind, rule.ScopeRef,
        {{"channels", nlohmann::json::parse(stored["channels"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))},
         {"importance", nlohmann::json::parse(stored["importance"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))}});
  json(w, 200, JSON{{"ok", true}, {"rule", stored}});
}

void Server::deleteAlertRule(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!administrator(a)) return fail(w, base::Error::Forbidden());
  auto subject = ruleScope(*this, a.Scope, r.path_value("scope"), r.path_value("ref"));
  if (!subject) return fail(w, subject.error());
  if (auto ok = store::DeleteAlertRule(st_, a.Scope, subject->kind, subject->ref); !ok) {
    return fail(w, ok.error());
  }
  eng_.InvalidateRules();
  audit(a, "alerting.delete", subject->kind, subject->ref, nullptr);
  json(w, 200, JSON{{"ok", true}});
}

}  // namespace kestrane::api
