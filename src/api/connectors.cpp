// The panel connector routes: list, create or update, and delete connectors. A panel's API key
// is sealed with the service's key before the store sees it, and never leaves again: no reply,
// list, audit detail, log record or error text carries it.
#include "store/inventory/connectors.hpp"

#include <nlohmann/json.hpp>

#include "api/access.hpp"
#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "platform/net/ip.hpp"
#include "platform/url/url.hpp"
#include "secrets/key.hpp"
#include "store/inventory/hosts.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kConnectorDecl[] = {
    {"kind", Type::string},
    {"url", Type::string},
    {"key", Type::string},
    {"host", Type::string},
    {"sync_interval", Type::integer},
};

// A connector body read without a word of what it held: `decode` never quotes the body, and
// here an unknown key goes unnamed too, since it may be the panel's key typed in the wrong place.
base::Result<nlohmann::json> decodeConnector(const http::Request& r) {
  auto body = decode(r, kConnectorDecl);
  if (body || !body.error().message().starts_with("body: unknown field ")) return body;
  return base::fail(
      bad("body: unknown field (a connector takes kind, url, key, host and sync_interval)"));
}

// The key travels in a request header, so a panel reached over plain http must be on this
// machine, judged by the host the URL parser reads; anywhere else the key would cross the
// network in the clear. A plain http URL the parser cannot read names no host that is known to
// be this machine, so it is refused too.
base::Result<void> checkPanelURL(std::string_view text) {
  auto u = platform::url::parse(text);
  std::string scheme;
  if (u) {
    scheme = u->scheme;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    scheme = base::to_lower(base::trim(text.substr(0, colon)));
  }
  if (scheme != "http") return base::ok();  // the store and the client judge the rest
  if (u && platform::net::loopback_host(u->host)) return base::ok();
  return base::fail(bad("url: https is needed to send the key"));
}

}  // namespace

void Server::connectors(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto list_of = store::Connectors(st_, a.Scope);
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"connectors", jsonList(*list_of)}});
}

void Server::putConnector(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decodeConnector(r);
  if (!body) return fail(w, body.error());
  store::Connector c;
  std::string key, host;
  if (auto ok = decl::all({decl::take(*body, "kind", c.Kind), decl::take(*body, "url", c.URL),
                           decl::take(*body, "key", key), decl::take(*body, "host", host),
                           decl::take(*body, "sync_interval", c.SyncInterval)});
      !ok) {
    return fail(w, ok.error());
  }
  if (c.Kind.empty()) c.Kind = "plesk";
  if (auto ok = checkPanelURL(c.URL); !ok) return fail(w, ok.error());
  // The panel's host before anything is sealed or stored.
  auto h = store::HostByName(st_, a.Scope, host);
  if (!h) return fail(w, h.error());
  std::string sealed;
  if (!key.empty()) {
    const secrets::Key* k = eng_.Key();
    if (k == nullptr) return fail(w, base::Error::msg("connector key: no secret key to seal it"));
    auto done = k->Seal(key);
    if (!done) return fail(w, base::Error::msg("connector key: sealing failed"));
    sealed = std::move(*done);
  }
  c.Name = std::string(r.path_value("name"));
  if (!store::ConnectorByName(st_, a.Scope, c.Name)) {
    if (auto ok = checkName("name", c.Name, true); !ok) return fail(w, ok.error());
  }
  c.Host = h->ID;
  auto put = store::PutConnector(st_, a.Scope, std::move(c), sealed, now());
  if (!put) return fail(w, put.error());
  const store::Connector& out = put->connector;
  audit(a, "connector.put", "connector", out.ID,
        {{"name", out.Name}, {"kind", out.Kind}, {"host", host}, {"created", put->created}});
  json(w, put->created ? 201 : 200, store::to_json(out));
}

void Server::deleteConnector(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string name(r.path_value("name"));
  auto c = store::ConnectorByName(st_, a.Scope, name);
  if (!c) return fail(w, c.error());
  if (auto done = store::DeleteConnector(st_, a.Scope, name); !done) return fail(w, done.error());
  audit(a, "connector.delete", "connector", c->ID, {{"name", c->Name}});
  json(w, 200, JSON{{"deleted", c->Name}});
}

void Server::syncConnector(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The sync stores and tells its own outcome; the answer only relays it, never as an error
  // status (an unknown connector or a scope that is not global included).
  engine::SyncReport report;
  auto synced = eng_.SyncConnector(r.context(), a.Scope, r.path_value("name"), report);
  JSON body = JSON::object();
  if (synced) {
    body["status"] = "ok";
  } else {
    body["status"] = "error";
    body["error"] = synced.error().message();
  }
  body["report"] = engine::ToJSON(report);
  json(w, 200, body);
}

}  // namespace kestrane::api
