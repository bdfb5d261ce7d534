// Hosting-panel connectors: how the service reads a hosting control panel (the main file's
// `connectors` table).
//
// The panel's API key is stored sealed. Callers seal it with the service's key before
// PutConnector and open what ConnectorKey returns; the store passes the sealed bytes through
// unchanged and never puts them in a `Connector` record.
//
// Administration (PutConnector, DeleteConnector) needs the write flag, then the global scope;
// listing and finding (Connectors, ConnectorByName) need the global scope. ConnectorKey and
// SetConnectorResult are the engine's and take no actor. Each change is one transaction of the
// main file's serialised write; all functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

struct Connector {
  std::int64_t ID = 0;
  std::string Kind{};        // "plesk", the only kind accepted
  std::string Name{};        // trimmed, lower case; unique
  std::string URL{};         // the panel's base URL, as given
  std::int64_t Host = 0;     // the host the panel runs on; never 0
  int SyncInterval = 0;      // seconds between syncs: at least 300, 3600 when none is given
  base::Time LastSync{};     // when the last sync ended; zero = never
  std::string LastStatus{};  // "ok" or "error"; empty = never synced
  std::string LastError{};   // the last sync's error text
  std::string Report{};      // raw JSON of the last sync's counts; empty when none
  base::Time Created{};
};

// What PutConnector stored and whether it made a new row.
struct ConnectorPut {
  Connector connector;
  bool created = false;
};

// Creates or updates the connector named lower(c.Name). An update rewrites kind, URL, host,
// interval and (when sealed_key is not empty) the key, and keeps name, creation time and the
// last sync's columns. Errors, checked in this order: "connector: a name is required";
// "connector <name>: kind must be plesk"; "connector <name>: a URL is required";
// "connector <name>: the host the panel runs on is required"; for a new connector without a
// key "connector <name>: an API key is required"; database failures under "connector <name>".
base::Result<ConnectorPut> PutConnector(Store& s, const Scope& actor, Connector c,
                                        std::string_view sealed_key, base::Time now);
// Every connector in name order.
base::Result<std::vector<Connector>> Connectors(Store& s, const Scope& actor);
// The connector named lower(name); "connector <name as given>: not found".
base::Result<Connector> ConnectorByName(Store& s, const Scope& actor, std::string_view name);
// The sealed API key of a connector; "connector #<id>: not found".
base::Result<std::string> ConnectorKey(Store& s, std::int64_t id);
// Records a sync's outcome ("ok" or "error", the error text, the report's JSON; "{}" when
// empty). An unknown id changes nothing and is no error.
base::Result<void> SetConnectorResult(Store& s, std::int64_t id, std::string_view status,
                                      std::string_view error, std::string_view report,
                                      base::Time at);
// Deletes the connector named lower(name); "connector <name as given>: not found".
base::Result<void> DeleteConnector(Store& s, const Scope& actor, std::string_view name);

}  // namespace kestrane::store
