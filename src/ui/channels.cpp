// The alerting settings pages: for a global viewer every channel with what it carries and how
// loud it is, what is announced, and the subjects whose alert rule departs from the default;
// for anybody else "My alerts", their own channels and subscriptions; and the form of one
// channel. The pages only read: every change is an API call of the page script. A channel
// enters page data without its configuration, sealed or opened.
#include "store/alerting/channels.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "notify/notify.hpp"
#include "store/access/users.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Upper bound on the domains myAlerts puts into its page data.
constexpr std::size_t kSuggestedSites = 800;
// Channels on one page of the alerting page's list.
constexpr int kChannelRows = 100;

json channel_list(const std::vector<store::Channel>& list) {
  // Starts as an array so that an empty list reaches the page as [] and not as null, the value of
  // a default json.
  json out = json::array();
  for (const auto& c : list) out.push_back(json(store::to_json(c)));
  return out;
}

json urgency_data() {
  json out = json::array();
  for (const urgencyRow& u : urgencyRows()) {
    out.push_back(json{{"Key", u.Key}, {"Label", u.Label}, {"Default", u.Default}});
  }
  return out;
}

// Mail counts as configured only when both the server and the sender address are set.
bool mail_in_file(const config::Config& cfg) {
  return !cfg.mail.smtp.empty() && !cfg.mail.from.empty();
}

// The live channels the rules name, each read once under the viewer's scope.
std::vector<store::Channel> named_channels(store::Store& st, const store::Scope& scope,
                                           const std::vector<store::AlertRule>& rules) {
  // The set drops repeats, so a channel named by several rules is read once.
  std::set<std::int64_t> ids;
  for (const store::AlertRule& rule : rules) {
    if (rule.Channels) ids.insert(rule.Channels->begin(), rule.Channels->end());
  }
  std::vector<store::Channel> out;
  for (std::int64_t id : ids) {
    auto c = store::ChannelByID(st, scope, id);
    // A channel that cannot be read or is archived is left out; channelNames then shows its number
    // instead of a name.
    if (c && base::is_zero(c->Archived)) out.push_back(std::move(*c));
  }
  return out;
}

// A key without a saved override gives an empty string, which the page data passes on as "not
// set".
std::string saved_value(const std::map<std::string, std::string>& ov, const std::string& key) {
  const auto it = ov.find(key);
  return it == ov.end() ? std::string() : it->second;
}

}  // namespace

// The rows of the urgency table in display order. The defaults are asked of the notifier, so the
// page cannot drift from what is used when sending.
std::vector<urgencyRow> urgencyRows() {
  return {
      {"critical", "A host's core service is down", notify::DefaultUrgency("critical")},
      {"warning", "A site is down, or a check is degraded", notify::DefaultUrgency("warning")},
      {"recovery", "It came back up", notify::DefaultUrgency("recovery")},
      {"test", "A test sent from this page", notify::DefaultUrgency("test")},
  };
}

// Tells apart the three states of a rule's channel list: no list gives "", meaning the rule does
// not speak about channels, an empty list gives "nowhere", and otherwise the names are joined in
// the list's order.
std::string channelNames(const std::vector<store::Channel>& channels,
                         const std::optional<std::vector<std::int64_t>>& list) {
  if (!list) return "";
  if (list->empty()) return "nowhere";
  std::string out;
  for (std::int64_t id : *list) {
    if (!out.empty()) out += ", ";
    // The number stands in until a name is found: for the list 4, 9 with only channel 4 known as
    // "ops" the result is "ops, #9".
    std::string name = "#" + std::to_string(id);
    for (const auto& c : channels) {
      if (c.ID == id) {
        name = c.Name;
        break;
      }
    }
    out += name;
  }
  return out;
}

// Lower-case keys carry the stored values, capitalised ones the words for display. JSON keys are
// case-sensitive, so "channel" (the number) and "Channel" (its description) are separate entries
// and both must stay.
json subscriptionRowData(const subscriptionRow& row) {
  json j = json{{"id", row.sub.ID},
                {"subject_kind", row.sub.SubjectKind},
                {"subject_ref", row.sub.SubjectRef},
                {"channel", row.sub.Channel},
                {"min_severity", row.sub.MinSeverity}};
  j["Subject"] = row.Subject;
  j["Channel"] = row.Channel;
  j["Floor"] = row.Floor;
  return j;
}

// Names the subject of a rule by looking it up under the given scope. When the lookup fails, or
// the kind is none of the three, the kind itself is returned, so the result is still readable.
std::string UI::ruleSubject(const store::Scope& scope, const store::AlertRule& rule) {
  if (rule.ScopeKind == "host") {
    if (auto h = store::HostByID(st_, scope, rule.ScopeRef)) return h->Name;
  } else if (rule.ScopeKind == "group") {
    if (auto groups = store::HostGroups(st_, scope)) {
      // Groups are found by scanning the whole list, which is read again for each group rule.
      for (const auto& g : *groups) {
        if (g.ID == rule.ScopeRef) return g.Name;
      }
    }
  } else if (rule.ScopeKind == "monitor") {
    if (auto m = store::MonitorByID(st_, scope, rule.ScopeRef)) return m->Name;
  }
  return rule.ScopeKind;
}

// Link to the page where the rule's subject is set up. Host pages are addressed by name, so a host
// needs a lookup and yields an empty string when it is not found; a monitor's link is built from
// its number alone.
std::string UI::ruleHref(const store::Scope& scope, const store::AlertRule& rule) {
  if (rule.ScopeKind == "host") {
    auto h = store::HostByID(st_, scope, rule.ScopeRef);
    // The name goes into a path segment and has to be encoded, or a special character in it would
    // change the URL.
    return h ? "/hosts/" + base::percent_encode(h->Name) + "?tab=settings" : std::string();
  }
  if (rule.ScopeKind == "group") return "/settings/groups";
  if (rule.ScopeKind == "monitor") return "/monitors/" + std::to_string(rule.ScopeRef);
  return "";
}

// Returns the user's own channels together with their subscriptions put into words. The two reads
// fail separately: without channels the rows are still built, without subscriptions the channels
// are still returned. Subjects are looked up under the lookup scope, which the caller chooses.
std::pair<std::vector<store::Channel>, std::vector<subscriptionRow>> UI::subscriptionRows(
    const store::User& user, const store::Scope& lookup) {
  auto own = store::ChannelsOfUser(st_, user.ID);
  std::vector<store::Channel> channels = own ? std::move(*own) : std::vector<store::Channel>{};
  // Channel names by number, so that each subscription finds its channel without another read.
  std::map<std::int64_t, std::string> named;
  for (const auto& c : channels) named[c.ID] = c.Name + " (" + c.Kind + ")";

  std::vector<subscriptionRow> rows;
  auto subs = store::Subscriptions(st_, user.ID);
  if (!subs) return {std::move(channels), std::move(rows)};
  for (const store::Subscription& s : *subs) {
    // The row starts with the words for the general case, and the branches below replace only what
    // the subscription narrows. One without a host, site or monitor, with channel 0 and no listed
    // severity keeps these texts.
    subscriptionRow row{s, "everything I see", "my email", "warnings and worse"};
    const std::string ref = std::to_string(s.SubjectRef);
    if (s.SubjectKind == "host") {
      auto h = store::HostByID(st_, lookup, s.SubjectRef);
      // A subject the lookup scope does not give is shown by number only, so its name is not
      // disclosed.
      row.Subject = h ? h->Name : "#" + ref;
    } else if (s.SubjectKind == "site") {
      auto site = store::SiteByID(st_, lookup, s.SubjectRef);
      row.Subject = site ? site->Domain : "#" + ref;
    } else if (s.SubjectKind == "monitor") {
      auto m = store::MonitorByID(st_, lookup, s.SubjectRef);
      row.Subject = m ? m->Name : "monitor #" + ref;
    }
    // Channel 0 stands for the user's e-mail; the address is added when there is one.
    if (s.Channel != 0) {
      const auto it = named.find(s.Channel);
      row.Channel = it == named.end() ? "a removed channel" : it->second;
    } else if (!user.Email.empty()) {
      row.Channel = "my email (" + user.Email + ")";
    }
    if (s.MinSeverity == "down") {
      row.Floor = "outages only";
    } else if (s.MinSeverity == "critical") {
      row.Floor = "critical only";
    } else if (s.MinSeverity == "info") {
      row.Floor = "everything, notices included";
    }
    rows.push_back(std::move(row));
  }
  return {std::move(channels), std::move(rows)};
}

// Shows the whole alerting setup to a global viewer and hands anybody else to myAlerts before a
// single store read is made here.
void UI::channels(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  if (!user.Scope.IsGlobal()) return myAlerts(w, r, user);
  // The list grows with the customers and their people, so it is paged; the rules below are
  // named from the channels they list, read one by one, whichever page those are on.
  const std::int64_t cursor = queryInt64(r, "before");
  // Without a valid cursor the first page is shown. Older stays empty until the store reports a
  // further page.
  pager pg{"before", "", cursor > 0};
  json shown = json::array();
  if (auto page = store::ChannelsPage(st_, user.Scope, false, cursor, kChannelRows)) {
    shown = channel_list(page->channels);
    // A next of 0 means the list ends here.
    if (page->next != 0) pg.Older = std::to_string(page->next);
  }

  // Stands in when the store holds no global rule: its channel list is unset, so the page gets an
  // empty string for the global channels.
  store::AlertRule global;
  global.ScopeKind = "global";
  auto rules = store::AlertRules(st_, user.Scope);
  // Taken from the rules and not from the page of channels read above; otherwise a rule naming a
  // channel on another page would show a number.
  const std::vector<store::Channel> chans =
      rules ? named_channels(st_, user.Scope, *rules) : std::vector<store::Channel>{};
  json exceptions = json::array();
  if (rules) {
    for (const store::AlertRule& rule : *rules) {
      // The global rule is the default the others depart from, so it is kept aside and does not
      // appear among the exceptions.
      if (rule.ScopeKind == "global") {
        global = rule;
        continue;
      }
      json ruleJSON = json{{"scope_kind", rule.ScopeKind}, {"scope_ref", rule.ScopeRef}};
      exceptions.push_back(json{{"rule", std::move(ruleJSON)},
                                {"subject", ruleSubject(user.Scope, rule)},
                                {"href", ruleHref(user.Scope, rule)},
                                {"channels", channelNames(chans, rule.Channels)},
                                {"importance", importanceWord(rule.Importance)}});
    }
  }
  const config::Config& cfg = eng_.Config();
  const auto ov = cfg.OverrideValues();
  std::string quiet;
  // The quiet entries are joined into one comma-separated text for the page.
  for (const std::string& q : cfg.Quiet()) {
    if (!quiet.empty()) quiet += ", ";
    quiet += q;
  }
  page p;
  p.Title = "Alerting";
  p.Nav = "settings";
  // Page data is built after all reads, and each failed read has left its empty value, so the page
  // still renders. "firstUp" is true only for a saved "on"; a missing override counts as off.
  p.Data = json{{"channels", std::move(shown)},
                {"pager", pagerData(pg)},
                {"mail", mail_in_file(cfg)},
                {"urgency", urgency_data()},
                {"firstUp", saved_value(ov, "alerts.first_up") == "on"},
                {"quiet", quiet},
                {"remind", saved_value(ov, "alerts.remind")},
                {"globalChannels", channelNames(chans, global.Channels)},
                {"exceptions", std::move(exceptions)}};
  render(w, r, "channels", std::move(p));
}

// Page of a viewer without global scope. The stored user record supplies the e-mail address, while
// every lookup uses the scope of the signed-in user.
void UI::myAlerts(http::ResponseWriter& w, http::Request& r, const store::User& signedIn) {
  // The rows read the current e-mail address.
  auto fresh = store::UserCredentials(st_, signedIn.Login);
  // If the record cannot be read, the signed-in copy serves, with the address it holds.
  const store::User me = fresh ? fresh->user : signedIn;
  // Mend: a subscription made before the scope was narrowed may name something this person no
  // longer sees; it is named only through their own scope.
  auto [chans, subs] = subscriptionRows(me, signedIn.Scope);
  json rows = json::array();
  for (const auto& row : subs) rows.push_back(subscriptionRowData(row));
  json hosts = json::array();
  // Hosts carry number and name, sites below only their domain. A failed read leaves the list
  // empty and the rest of the page intact.
  if (auto hs = store::Hosts(st_, signedIn.Scope, "", "", false)) {
    for (const auto& h : *hs) hosts.push_back(json{{"id", h.ID}, {"name", h.Name}});
  }
  json sites = json::array();
  if (auto ss = store::Sites(st_, signedIn.Scope, store::SiteFilter{})) {
    for (const auto& s : *ss) {
      // Stops at 800 domains to bound the page's size; further ones are not offered as
      // suggestions.
      if (sites.size() >= kSuggestedSites) break;
      sites.push_back(s.Domain);
    }
  }
  page p;
  p.Title = "My alerts";
  p.Nav = "settings";
  p.Data = json{{"channels", channel_list(chans)},
                {"subs", std::move(rows)},
                {"hosts", std::move(hosts)},
                {"sites", std::move(sites)},
                {"email", me.Email}};
  render(w, r, "myalerts", std::move(p));
}

// Serves both the empty form, for the name "new", and the form of an existing channel. Where the
// channel is searched depends on the viewer's scope.
void UI::channelForm(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const bool global = user.Scope.IsGlobal();
  // A global viewer without write permission is turned away before anything is read.
  if (global && !user.Scope.Write) return http::error(w, "read-only", 403);
  const std::string name(r.path_value("name"));
  std::optional<store::Channel> found;
  if (name != "new") {
    // Global viewers search the whole list, others only their own channels. Somebody else's
    // channel therefore gives the same 404 as a name that does not exist.
    auto candidates =
        global ? store::Channels(st_, user.Scope, false) : store::ChannelsOfUser(st_, user.ID);
    if (candidates) {
      for (auto& c : *candidates) {
        if (c.Name == name) {
          found = std::move(c);
          break;
        }
      }
    }
    if (!found) return http::error(w, "404 page not found", 404);
  }
  page p;
  p.Title = found ? "Edit " + found->Name : "Add a channel";
  p.Nav = "settings";
  // A null channel tells the page that the form is for a new one.
  p.Data = json{{"channel", found ? json(store::to_json(*found)) : json()},
                {"urgency", urgency_data()},
                {"mail", mail_in_file(eng_.Config())},
                {"modal", r.query_value("modal") == "1"}};
  render(w, r, "channel", std::move(p));
}

}  // namespace kestrane::ui
