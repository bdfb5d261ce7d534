// The JSON forms of the inventory, access and alerting records, as the API writes them and the
// console and the command-line client read them.
//
// Keys are the records' JSON names in their declared order; fields marked optional are left
// out when zero or empty; times are RFC 3339 in UTC (base::json_time), durations nanoseconds.
// Secrets never appear: a token's digest, a user's password hash and second-factor secret, a
// channel's sealed configuration and a connector's sealed key are not part of the records.
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "store/access/tokens.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/connectors.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/results_storage.hpp"

namespace kestrane::store {

nlohmann::ordered_json to_json(const Scope& s);
nlohmann::ordered_json to_json(const Token& t);
nlohmann::ordered_json to_json(const User& u);
nlohmann::ordered_json to_json(const Host& h);
nlohmann::ordered_json to_json(const HostGroup& g);
nlohmann::ordered_json to_json(const Site& s);
nlohmann::ordered_json to_json(const Placement& p);
nlohmann::ordered_json to_json(const Account& a);
nlohmann::ordered_json to_json(const Target& t);
nlohmann::ordered_json to_json(const Monitor& m);
nlohmann::ordered_json to_json(const Check& c);
nlohmann::ordered_json to_json(const JoinToken& t);
nlohmann::ordered_json to_json(const Agent& a);
nlohmann::ordered_json to_json(const Customer& c);
nlohmann::ordered_json to_json(const Identity& i);
nlohmann::ordered_json to_json(const Connector& c);
nlohmann::ordered_json to_json(const Channel& c);
nlohmann::ordered_json to_json(const StorageRow& r);

}  // namespace kestrane::store
