// seed: fills a state directory through the store, for black-box runs of `kestrane serve`
// before the API can do it.
//
//   seed STATE_DIR SPEC.json
//
// The spec is one JSON object; every part is optional:
//   {"hosts":    [{"name": "web1", "addresses": ["127.0.0.2"], "tags": []}],
//    "sites":    [{"domain": "a.test", "host": "web1"}],
//    "monitors": [{"name": "front", "kind": "http", "params": {"url": "http://…"},
//                  "interval": 300, "timeout": 10, "host": "web1", "site": "a.test",
//                  "thresholds": {}, "enabled": true}],
//    "settings": {"checks.paired": "auto"},
//    "secret_key": "/path/to/secret.key",
//    "channels": [{"kind": "webhook", "name": "ops", "config": {"url": "http://…"}}],
//    "sessions": ["acme"]}
// Channel configurations are sealed with the key file the service will use (made when missing,
// as the service makes it), so "secret_key" is needed with "channels".
// Each login of "sessions" (an existing account) gets a console session valid for a day, as a
// sign-in would open it; its line is "session <login> <cookie value>", the value to send as the
// kestrane_session cookie.
// Prints one line per record made and exits 1 at the first failure.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "auth/sessions.hpp"
#include "base/time.hpp"
#include "checks/codec.hpp"
#include "secrets/key.hpp"
#include "store/access/sessions.hpp"
#include "store/access/settings.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

using namespace kestrane;
using json = nlohmann::json;

namespace {

int fail(const std::string& what, const base::Error& e) {
  std::cerr << "seed: " << what << ": " << e.message() << "\n";
  return 1;
}

// The target key the checks would give these parameters.
base::Result<std::string> keyOf(const std::string& kind, const json& params) {
  const std::string text = params.dump();
  if (kind == "http") {
    auto p = checks::DecodeHTTPParams(text);
    if (!p) return base::fail(p.error());
    return p->Key();
  }
  if (kind == "tls") {
    auto p = checks::DecodeTLSParams(text);
    if (!p) return base::fail(p.error());
    return p->Key();
  }
  return kind + ":" + text;
}

std::vector<std::string> texts(const json& o, const char* key) {
  std::vector<std::string> out;
  if (o.contains(key)) {
    for (const auto& v : o[key]) out.push_back(v.get<std::string>());
  }
  return out;
}

int seed(store::Store& st, const json& spec) {
  const store::Scope global = store::Global();
  const base::Time now = base::now();
  for (const auto& h : spec.value("hosts", json::array())) {
    store::Host host;
    host.Name = h.at("name").get<std::string>();
    host.Addresses = texts(h, "addresses");
    host.Tags = texts(h, "tags");
    auto put = store::PutHost(st, global, host, now);
    if (!put) return fail("host " + host.Name, put.error());
    std::cout << "host " << put->host.ID << " " << put->host.Name << "\n";
  }
  for (const auto& s : spec.value("sites", json::array())) {
    store::Site site;
    site.Domain = s.at("domain").get<std::string>();
    site.Type = s.value("type", "principal");
    auto put = store::PutSite(st, global, site, s.value("host", ""), "manual", now);
    if (!put) return fail("site " + site.Domain, put.error());
    std::cout << "site " << put->site.ID << " " << put->site.Domain << "\n";
  }
  for (const auto& m : spec.value("monitors", json::array())) {
    const std::string kind = m.at("kind").get<std::string>();
    const json params = m.value("params", json::object());
    auto key = keyOf(kind, params);
    if (!key) return fail("monitor parameters", key.error());
    store::Target t;
    t.Kind = kind;
    t.Key = *key;
    t.Params = params.dump();
    store::Monitor mon;
    mon.Name = m.value("name", "");
    mon.Interval = m.value("interval", 0);
    mon.Timeout = m.value("timeout", 0);
    mon.Thresholds = m.value("thresholds", json::object()).dump();
    mon.Source = m.value("source", "");
    if (m.contains("host")) {
      auto h = store::HostByName(st, global, m["host"].get<std::string>());
      if (!h) return fail("monitor host", h.error());
      mon.Host = h->ID;
    }
    if (m.contains("site")) {
      auto s = store::SiteByDomain(st, global, m["site"].get<std::string>());
      if (!s) return fail("monitor site", s.error());
      mon.Site = s->ID;
    }
    auto made = store::CreateMonitor(st, global, mon, t, now);
    if (!made) return fail("monitor " + mon.Name, made.error());
    if (!m.value("enabled", true)) {
      if (auto r = store::SetMonitorEnabled(st, global, made->ID, false, now); !r) {
        return fail("monitor " + mon.Name, r.error());
      }
    }
    std::cout << "monitor " << made->ID << " target " << made->Target << " " << made->Name << "\n";
  }
  const json channels = spec.value("channels", json::array());
  if (!channels.empty()) {
    auto key = secrets::Load(spec.at("secret_key").get<std::string>());
    if (!key) return fail("secret key", key.error());
    for (const auto& c : channels) {
      store::Channel ch;
      ch.Kind = c.at("kind").get<std::string>();
      ch.Name = c.at("name").get<std::string>();
      ch.Enabled = true;
      auto sealed = key->Seal(c.value("config", json::object()).dump());
      if (!sealed) return fail("channel " + ch.Name, sealed.error());
      ch.Config = *sealed;
      auto put = store::PutChannel(st, global, 0, ch, now);
      if (!put) return fail("channel " + ch.Name, put.error());
      std::cout << "channel " << put->channel.ID << " " << put->channel.Name << "\n";
    }
  }
  for (const auto& s : spec.value("sessions", json::array())) {
    const std::string login = s.get<std::string>();
    auto who = store::UserCredentials(st, login);
    if (!who) return fail("session " + login, who.error());
    auto cookie = auth::randomID();
    if (!cookie) return fail("session " + login, cookie.error());
    auto csrf = auth::randomID();
    if (!csrf) return fail("session " + login, csrf.error());
    store::Session row;
    row.User = who->user.ID;
    row.CSRF = *csrf;
    row.Expires = now + std::chrono::hours(24);
    if (auto put = store::PutSession(st, auth::hashID(*cookie), row, now); !put) {
      return fail("session " + login, put.error());
    }
    std::cout << "session " << who->user.Login << " " << *cookie << "\n";
  }
  const json settings = spec.value("settings", json::object());
  for (const auto& [k, v] : settings.items()) {
    if (auto r = store::SetSetting(st, global, k, v.get<std::string>()); !r) {
      return fail("setting " + k, r.error());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: seed STATE_DIR SPEC.json\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream buf;
  buf << in.rdbuf();
  json spec;
  try {
    spec = json::parse(buf.str());
  } catch (const json::exception& e) {
    std::cerr << "seed: " << argv[2] << ": " << e.what() << "\n";
    return 2;
  }
  auto st = store::Open(argv[1]);
  if (!st) return fail(argv[1], st.error());
  int rc = 0;
  try {
    rc = seed(**st, spec);
  } catch (const json::exception& e) {
    std::cerr << "seed: spec: " << e.what() << "\n";
    rc = 2;
  }
  if (auto r = (*st)->Close(); !r && rc == 0) return fail("close", r.error());
  return rc;
}
