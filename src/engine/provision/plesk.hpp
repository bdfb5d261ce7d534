// The hosting panel's REST client (Plesk, interface version 2): three GET requests whose JSON
// answers become panel records. Every request goes through the platform's outbound client,
// pinned to an address the caller's picker resolved and vetted, with the certificate and the
// name always verified. Over plain http the key goes only to a loopback address, and
// "localhost" is taken to 127.0.0.1 without asking the picker's resolver.
// A redirect is followed only to the same host over https; the API key
// travels only in its header, never in an error text, and a key that could split the header
// (CR, LF or NUL) is never sent. Plain values; one client per sync, used from one task.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/inventory.hpp"
#include "platform/net/http_client.hpp"

namespace kestrane::engine::plesk {

// An element of /clients.
struct PanelClient {
  std::int64_t ID = 0;
  std::string Login, Type, Name, Company, Email;
  std::int64_t Status = 0;
  std::string OwnerLogin;
};

// An element of a domain's "aliases".
struct Alias {
  std::int64_t ID = 0;
  std::string Name, ASCIIName;
  bool Web = false;
};

// An element of /domains and of /clients/<id>/domains.
struct Domain {
  std::int64_t ID = 0;
  std::string Name, ASCIIName, HostingType;
  std::int64_t BaseDomainID = 0;
  std::vector<Alias> Aliases;
};

// Resolves a host name of the panel's URL to the one address a request may go to, refusing
// addresses the service must not reach; the error is the refusal or the failed look-up.
using Picker = std::function<platform::net::NetResult<platform::net::IP>(const base::Context&,
                                                                         std::string_view host)>;

inline constexpr std::int64_t kAnswerLimit = 33'554'432;  // bytes of one answer read at most

struct Client {
  std::string BaseURL;  // without trailing "/"
  std::string APIKey;   // the opened key, sent only as X-API-Key
  Picker Pick;
  platform::net::Dialer Dial;                                   // empty = the platform's dialer
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);  // per request

  // One GET of BaseURL + "/api/v2" + path, its 200 answer parsed as JSON. Failures:
  // "plesk: <cause>" before an answer, "plesk: <path>: <cause>" for a failed read or decode,
  // "plesk: <path>: <message> (HTTP <code>)" or "plesk: <path>: HTTP <code>" for other statuses.
  base::Result<nlohmann::json> get(const base::Context& ctx, std::string_view path) const;

  base::Result<std::vector<PanelClient>> Clients(const base::Context& ctx) const;
  base::Result<std::vector<Domain>> Domains(const base::Context& ctx) const;
  base::Result<std::vector<Domain>> ClientDomains(const base::Context& ctx, std::int64_t id) const;
};

}  // namespace kestrane::engine::plesk

namespace kestrane::engine {

// Reads the panel into an inventory ("plesk", collected by "connector"): the clients, each
// non-admin client's domain ids, then the domains with their aliases, one request after the
// other; the first failure ends the read.
base::Result<inventory::Inventory> fetchPlesk(const base::Context& ctx,
                                              const plesk::Client& client);

}  // namespace kestrane::engine
