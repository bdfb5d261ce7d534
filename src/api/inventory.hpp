// The inventory document: the hosts, sites and monitors a scope sees, as a person would write
// them (names, domains, check kinds with their parameters, channel names), exported as one
// YAML file and applied back by an import. Its keys, their order and the import's rules are
// an external format: the command-line client reads and writes the file as it is.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrane::api {

struct InvHost {
  std::string Name;
  std::vector<std::string> Addresses;
  std::vector<std::string> Tags;
  std::string Template;
  std::string Note;
};

struct InvSite {
  std::string Domain;
  std::string Host;
  std::string Type;
  std::string Parent;
  std::int64_t Customer = 0;
  std::vector<std::string> Tags;
  std::string Preset;
  std::string Note;
};

struct InvMonitor {
  std::string Name;
  std::string Kind;
  nlohmann::json Params = nlohmann::json::object();  // always an object
  std::string Site;
  std::string Host;
  int Interval = 0;
  int Timeout = 0;
  nlohmann::json Thresholds = nlohmann::json::object();  // always an object
  std::vector<std::string> Channels;
  std::vector<std::string> Tags;
};

struct Inventory {
  std::vector<InvHost> Hosts;
  std::vector<InvSite> Sites;
  std::vector<InvMonitor> Monitors;
};

struct ImportReport {
  std::int64_t Hosts = 0;
  std::int64_t Sites = 0;
  std::int64_t Monitors = 0;
  // One line per entry that was not applied, each cut to a few hundred bytes as an agent's
  // inventory report cuts its lines; after 50 lines one "…" stands for the rest.
  std::vector<std::string> Problems;
};

// The most bytes an import body may have.
inline constexpr std::size_t kImportLimit = 16u << 20;

// The document's text: the comment line, then the inventory in block style.
std::string InventoryYAML(const Inventory& inv);
// Reads the first YAML document of text as an inventory, every monitor's params converted;
// an empty text or one without a document is an empty inventory. An undeclared key, a value
// of the wrong type or anything the reader refuses is bad("yaml: …").
base::Result<Inventory> ReadInventory(std::string_view text);

}  // namespace kestrane::api
