// The access pages: accounts, API tokens and owners for managers, the page of one account, and
// the one-time link that opens the console as that account. Only minting a link changes
// anything (the in-memory link and its audit event); every other change is an API call of the
// page script. No token secret or digest, password hash or second-factor secret enters the
// pages' data, and a minted link is answered with "no-store", being a credential while it lives.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "auth/sessions.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/access/audit.hpp"
#include "store/access/tokens.hpp"
#include "store/access/users.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

constexpr std::string_view kAbsent = "404 page not found";

std::string scope_label(std::string_view kind) {
  if (kind == "host") return "hosts";
  if (kind == "site") return "sites";
  if (kind == "customer") return "owner";
  return std::string(kind);
}

// The account's id from the path: a signed decimal, 0 for anything else.
std::int64_t account_id(const http::Request& r) {
  std::int64_t id = 0;
  if (!base::parse_int(r.path_value("id"), &id)) return 0;
  return id;
}

json user_data(const store::User& u) {
  // The record's JSON form carries no hash and no second-factor secret, only whether one is on.
  return json(store::to_json(u));
}

// The link's scheme: the service speaks plain HTTP itself, so https comes from the proxy's
// word, else from a host name with a dot (a bare local name is reached directly).
std::string link_scheme(const http::Request& r) {
  if (r.header("X-Forwarded-Proto") == "https") return "https";
  return r.host().find('.') != std::string_view::npos ? "https" : "http";
}

}  // namespace

std::string UI::scopeWords(const store::Scope& s) {
  const std::string mode = s.Write ? "read-write" : "read-only";
  if (s.IsGlobal()) return "everything (admin) · " + mode;
  if (s.Refs.empty()) return s.Kind + ": nothing · " + mode;
  const store::Scope global = store::Global();
  std::string names;
  for (std::int64_t id : s.Refs) {
    if (!names.empty()) names += ", ";
    std::string name;
    if (s.Kind == "host") {
      if (auto h = store::HostByID(st_, global, id)) name = h->Name;
    } else if (s.Kind == "site") {
      if (auto site = store::SiteByID(st_, global, id)) name = site->Domain;
    } else if (s.Kind == "customer") {
      if (auto c = store::CustomerByID(st_, global, id)) name = c->Name;
    }
    names += name.empty() ? "#" + std::to_string(id) : name;
  }
  return scope_label(s.Kind) + ": " + names + " · " + mode;
}

bool UI::mayMint(const store::User& viewer, const store::User& account) {
  // Mend: the link opens the console as the account, so it may not reach further than the
  // minter: a writer, globally for anyone, otherwise for the accounts it made. The account may
  // have been widened since, or the minter narrowed, so its scope is checked against the
  // minter's as it stands now.
  if (!viewer.Scope.Write) return false;
  if (!viewer.Scope.IsGlobal() && account.CreatedBy != viewer.ID) return false;
  return store::scopeWithin(account.Scope, viewer.Scope);
}

void UI::access(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const bool global = user.Scope.IsGlobal();
  std::string tab(r.path_value("tab"));
  if (tab.empty() || !global) tab = "users";
  if (tab != "users" && tab != "owners" && tab != "tokens") {
    return http::error(w, kAbsent, 404);
  }
  json hosts = json::array();
  if (auto hs = store::Hosts(st_, user.Scope, "", "", false)) {
    for (const auto& h : *hs) hosts.push_back(json(store::to_json(h)));
  }
  json customers = json::array();
  std::vector<store::Customer> cs;
  if (auto got = store::Customers(st_, user.Scope, 0, "", false)) cs = std::move(*got);
  for (const auto& c : cs) customers.push_back(json(store::to_json(c)));

  json d = json{{"tab", tab},
                {"manage", true},
                {"global", global},
                {"hosts", std::move(hosts)},
                {"customers", std::move(customers)}};
  if (tab == "users") {
    auto all = store::Users(st_, user.Scope);
    if (!all) all = store::UsersCreatedBy(st_, user.ID);
    json users = json::array();
    json words = json::object();
    if (all) {
      for (const auto& u : *all) {
        users.push_back(user_data(u));
        words[std::to_string(u.ID)] = scopeWords(u.Scope);
      }
    }
    d["users"] = std::move(users);
    d["words"] = std::move(words);
  } else if (tab == "owners") {
    json names = json::object();
    for (const auto& c : cs) names[std::to_string(c.ID)] = c.Name;
    d["names"] = std::move(names);
  } else {
    json tokens = json::array();
    if (auto ts = store::Tokens(st_, user.Scope, false)) {
      for (const auto& t : *ts) {
        if (t.Revoked) continue;
        json tj = json(store::to_json(t));
        tj["scope_text"] = t.Scope.String();
        tokens.push_back(std::move(tj));
      }
    }
    d["tokens"] = std::move(tokens);
  }
  page p;
  p.Title = "Access";
  p.Nav = "settings";
  p.Data = std::move(d);
  render(w, r, "access", std::move(p));
}

std::optional<store::User> UI::visibleAccount(const http::Request& r, const store::User& viewer) {
  const std::int64_t id = account_id(r);
  auto u = store::UserByID(st_, store::Global(), 0, id);
  if (!u) return std::nullopt;
  if (!viewer.Scope.IsGlobal() && u->CreatedBy != viewer.ID) return std::nullopt;
  return std::move(*u);
}

void UI::userPage(http::ResponseWriter& w, http::Request& r, const store::User& viewer) {
  renderUser(w, r, viewer, "");
}

void UI::renderUser(http::ResponseWriter& w, http::Request& r, const store::User& viewer,
                    const std::string& link) {
  const auto account = visibleAccount(r, viewer);
  if (!account) return http::error(w, kAbsent, 404);
  const store::User& u = *account;
  json hosts = json::array();
  if (auto hs = store::Hosts(st_, viewer.Scope, "", "", false)) {
    for (const auto& h : *hs) hosts.push_back(json(store::to_json(h)));
  }
  json customers = json::array();
  if (auto cs = store::Customers(st_, viewer.Scope, 0, "", false)) {
    for (const auto& c : *cs) customers.push_back(json(store::to_json(c)));
  }
  json sel = json::object();
  for (std::int64_t ref : u.Scope.Refs) sel[std::to_string(ref)] = true;
  std::string sites;
  if (u.Scope.Kind == "site") {
    for (std::int64_t ref : u.Scope.Refs) {
      auto s = store::SiteByID(st_, store::Global(), ref);
      if (!s) continue;
      if (!sites.empty()) sites += ", ";
      sites += s->Domain;
    }
  }
  auto [chans, subs] = subscriptionRows(u, store::Global());
  json channels = json::array();
  for (const auto& c : chans) channels.push_back(json{{"id", c.ID}, {"name", c.Name}});
  json rows = json::array();
  for (const auto& row : subs) rows.push_back(subscriptionRowData(row));

  page p;
  p.Title = u.Login;
  p.Nav = "settings";
  p.NoStore = !link.empty();
  p.Data = json{{"u", user_data(u)},
                {"hosts", std::move(hosts)},
                {"customers", std::move(customers)},
                {"sel", std::move(sel)},
                {"sites", sites},
                {"words", scopeWords(u.Scope)},
                {"link", link},
                {"mint", mayMint(viewer, u)},
                {"global", viewer.Scope.IsGlobal()},
                {"self", viewer.ID == u.ID},
                {"channels", std::move(channels)},
                {"subs", std::move(rows)}};
  render(w, r, "user", std::move(p));
}

void UI::mintSigninLink(http::ResponseWriter& w, http::Request& r, const store::User& viewer) {
  if (!sessions_.CheckCSRF(r)) return http::error(w, "bad request", 400);
  const auto account = visibleAccount(r, viewer);
  if (!account || !mayMint(viewer, *account)) return http::error(w, kAbsent, 404);
  const base::Time t = now();
  auto token = addSigninLink(account->ID, viewer.Login, t);
  if (!token) {
    log_.error("sign-in link", {base::Attr("err", token.error())});
    return http::error(w, "sign-in links are unavailable", 500);
  }
  const base::Time expires = t + kSigninLinkLife;
  (void)store::Audit(st_, viewer.Login, "user.signin_link", "user", account->ID,
                     json{{"login", account->Login}, {"expires", base::rfc3339(expires)}},
                     t);  // a lost audit record does not undo the link
  const std::string link = link_scheme(r) + "://" + std::string(r.host()) + "/login?as=" + *token;
  renderUser(w, r, viewer, link);
}

}  // namespace kestrane::ui
