// The hosting inventory: what a hosting control panel holds (its customer accounts and its
// domains with their aliases), as a server agent pushes it and the panel connector builds it.
// The engine's reconciliation turns it into customers, accounts, sites and states.
//
// Reading is lenient in the agents' way: every key is optional and unknown keys are ignored,
// but a value of the wrong type fails the whole document. Writing leaves out the fields marked
// "omitted when empty" below when they are empty, zero or false. Plain records and functions;
// any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrane::inventory {

// One of the panel's customer accounts.
struct Client {
  std::int64_t ID = 0;                // "id": the panel's id
  std::string Login;                  // "login"
  std::string Type;                   // "type": the panel's account type, such as "admin"
  std::string Name;                   // "name", omitted when empty: contact name
  std::string Company;                // "company", omitted when empty
  std::string Email;                  // "email", omitted when empty
  std::int64_t Status = 0;            // "status": the panel's numeric status
  std::string State;                  // "state", omitted when empty: the state word
  std::string StateBy;                // "state_by", omitted when empty: who set it
  std::string OwnerLogin;             // "owner_login", omitted when empty: its reseller or admin
  std::vector<std::int64_t> Domains;  // "domains", omitted when empty: panel ids of its domains
};

// An alias name of a domain.
struct Alias {
  std::int64_t ID = 0;    // "id"
  std::string Name;       // "name"
  std::string ASCIIName;  // "ascii_name", omitted when empty
  bool Web = false;       // "web": whether the alias serves the web site
};

// One of the panel's domains. Every field but ID and Name is omitted when empty.
struct Domain {
  std::int64_t ID = 0;                  // "id"
  std::string Name;                     // "name", as the panel shows it
  std::string ASCIIName;                // "ascii_name"
  std::string HostingType;              // "hosting_type"
  std::int64_t BaseDomainID = 0;        // "base_domain_id": for a subdomain, its domain
  std::int64_t ClientID = 0;            // "client_id": the owning client
  std::string MailService;              // "mail_service": "enabled" when on
  std::string Created;                  // "created", as the panel gives it
  std::string State;                    // "state"
  std::string StateBy;                  // "state_by"
  std::string Plan;                     // "plan"
  std::vector<std::string> PlanAddons;  // "plan_addons"
  std::string PlanSync;                 // "plan_sync": "synced" when it matches its plan
  std::string SystemUser;               // "system_user": owner of the domain's files
  std::vector<std::string> Addresses;   // "addresses": where it is served
  std::vector<Alias> Aliases;           // "aliases"
};

// One inventory document.
struct Inventory {
  std::string Source;                 // "source", always written: "plesk" from the connector
  std::string Collected;              // "collected", omitted when empty
  std::string Method;                 // "method", omitted when empty
  std::vector<std::string> Problems;  // "problems", omitted when empty: what the collector met
  std::vector<Client> Clients;        // "clients", omitted when empty
  std::vector<Domain> Domains;        // "domains", omitted when empty
};

// The owner login of each domain id: a client's own domain list first (a later client wins an
// id), then a domain's client id for the ids still unmapped. Domains of unknown owner are absent.
std::map<std::int64_t, std::string> OwnerOf(const Inventory& inv);

// Reads a document from its JSON value (null reads as the empty document). A value of the
// wrong type fails with kind invalid, naming where: "domains[3].aliases[0].web: a boolean is
// expected, not string"; an integer must be a whole number within 64 bits.
base::Result<Inventory> FromJSON(const nlohmann::json& v);
// The document as JSON, its keys in the order of the fields above.
nlohmann::ordered_json ToJSON(const Inventory& inv);

}  // namespace kestrane::inventory
