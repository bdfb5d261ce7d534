// The customer routes: list, show (expanded with everything attached), create, update and
// archive customers, and attach or detach their identities. Every write needs a global,
// writing scope, which the store enforces.
#include "store/inventory/customers.hpp"

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// The customer record as POST and PUT read it; id, created and archived are accepted and
// ignored.
constexpr Field kCustomerDecl[] = {
    {"id", Type::integer},      {"kind", Type::string},     {"parent", Type::integer},
    {"name", Type::string},     {"company", Type::string},  {"contact", Type::object},
    {"status", Type::string},   {"settings", Type::object}, {"created", Type::string},
    {"archived", Type::string},
};

constexpr Field kIdentityDecl[] = {
    {"customer", Type::integer},
    {"kind", Type::string},
    {"value", Type::string},
    {"host", Type::integer},
};

// Copies the body's customer fields over c. A "contact" or "settings" object merges into the
// map c holds key by key (a null contact value removes its key); null for either empties it.
base::Result<void> readCustomer(const nlohmann::json& body, store::Customer& c) {
  if (auto ok = decl::all({decl::take(body, "kind", c.Kind), decl::take(body, "parent", c.Parent),
                           decl::take(body, "name", c.Name), decl::take(body, "company", c.Company),
                           decl::take(body, "status", c.Status)});
      !ok) {
    return ok;
  }
  if (auto it = body.find("contact"); it != body.end()) {
    auto contact = c.Contact.value_or(std::map<std::string, std::string>{});
    if (it->is_null()) contact.clear();
    if (it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_null()) {
          contact.erase(k);
        } else if (v.is_string()) {
          contact[k] = v.get<std::string>();
        } else {
          return base::fail(decl::wrong("contact", "an object of strings"));
        }
      }
    }
    c.Contact = std::move(contact);
  }
  if (auto it = body.find("settings"); it != body.end()) {
    if (it->is_null() || !c.Settings.is_object()) c.Settings = nlohmann::json::object();
    if (it->is_object()) {
      for (const auto& [k, v] : it->items()) c.Settings[k] = v;
    }
  }
  return {};
}

base::Result<store::Identity> readIdentity(const http::Request& r) {
  auto body = decode(r, kIdentityDecl);
  if (!body) return base::fail(body.error());
  store::Identity id;
  if (auto ok = decl::all({decl::take(*body, "kind", id.Kind), decl::take(*body, "value", id.Value),
                           decl::take(*body, "host", id.Host)});
      !ok) {
    return base::fail(ok.error());
  }
  // The path names the customer, whatever the body said.
  id.Customer = queryID(r);
  return id;
}

nlohmann::json identityData(const store::Identity& id) {
  nlohmann::json j{{"customer", id.Customer}, {"kind", id.Kind}, {"value", id.Value}};
  if (id.Host != 0) j["host"] = id.Host;
  return j;
}

}  // namespace

JSON Server::customerTree(const store::Scope& scope, const store::Customer& c) const {
  JSON out;
  out["customer"] = store::to_json(c);
  auto ids = store::Identities(st_, scope, c.ID);
  out["identities"] = ids ? jsonList(*ids) : JSON::array();
  store::SiteFilter sf;
  sf.Customer = c.ID;
  auto sites = store::Sites(st_, scope, sf);
  out["sites"] = sites ? jsonList(*sites) : JSON::array();
  // The customer is visible to this actor, so its accounts are too, on whichever host they
  // live: the host itself may lie outside the actor's scope.
  JSON accounts = JSON::array();
  if (auto all = store::Accounts(st_, store::Global(), "", false)) {
    for (const auto& acct : *all) {
      if (acct.Customer == c.ID) accounts.push_back(store::to_json(acct));
    }
  }
  out["accounts"] = std::move(accounts);
  auto children = store::Customers(st_, scope, c.ID, "", false);
  out["children"] = children ? jsonList(*children) : JSON::array();
  return out;
}

void Server::customers(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string identity = r.query_value("identity");
  auto found =
      store::Customers(st_, a.Scope, queryInt64(r, "parent"), identity, queryBool(r, "archived"));
  if (!found) return fail(w, found.error());
  if (identity.empty() || !queryBool(r, "tree")) {
    return json(w, 200, JSON{{"customers", jsonList(*found)}});
  }
  JSON trees = JSON::array();
  for (const auto& c : *found) trees.push_back(customerTree(a.Scope, c));
  json(w, 200, JSON{{"customers", std::move(trees)}});
}

void Server::customer(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto c = store::CustomerByID(st_, a.Scope, queryID(r));
  if (!c) return fail(w, c.error());
  json(w, 200, customerTree(a.Scope, *c));
}

void Server::createCustomer(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kCustomerDecl);
  if (!body) return fail(w, body.error());
  store::Customer c;
  if (auto ok = readCustomer(*body, c); !ok) return fail(w, ok.error());
  if (auto ok = checkName("name", c.Name, false); !ok) return fail(w, ok.error());
  auto made = store::CreateCustomer(st_, a.Scope, c, now());
  if (!made) return fail(w, made.error());
  audit(a, "customer.create", "customer", made->ID, {{"name", made->Name}});
  json(w, 201, JSON{{"customer", store::to_json(*made)}});
}

void Server::updateCustomer(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  auto stored = store::CustomerByID(st_, a.Scope, id);
  if (!stored) return fail(w, stored.error());
  auto body = decode(r, kCustomerDecl);
  if (!body) return fail(w, body.error());
  store::Customer c = *stored;
  if (auto ok = readCustomer(*body, c); !ok) return fail(w, ok.error());
  // A stored name stays as it is; a new one is held to the rule of a new customer's.
  if (c.Name != stored->Name) {
    if (auto ok = checkName("name", c.Name, false); !ok) return fail(w, ok.error());
  }
  c.ID = id;
  auto saved = store::UpdateCustomer(st_, a.Scope, c);
  if (!saved) return fail(w, saved.error());
  audit(a, "customer.update", "customer", id, {{"name", saved->Name}});
  json(w, 200, JSON{{"customer", store::to_json(*saved)}});
}

void Server::deleteCustomer(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  if (auto gone = store::ArchiveCustomer(st_, a.Scope, id, now()); !gone) {
    return fail(w, gone.error());
  }
  audit(a, "customer.delete", "customer", id, nullptr);
  json(w, 200, JSON{{"ok", true}});
}

void Server::addIdentity(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto id = readIdentity(r);
  if (!id) return fail(w, id.error());
  if (auto added = store::AddIdentity(st_, a.Scope, *id); !added) return fail(w, added.error());
  audit(a, "identity.add", "customer", id->Customer, identityData(*id));
  json(w, 201, JSON{{"identity", store::to_json(*id)}});
}

void Server::removeIdentity(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto id = readIdentity(r);
  if (!id) return fail(w, id.error());
  if (auto gone = store::RemoveIdentity(st_, a.Scope, *id); !gone) return fail(w, gone.error());
  audit(a, "identity.remove", "customer", id->Customer, identityData(*id));
  json(w, 200, JSON{{"ok", true}});
}

}  // namespace kestrane::api
