// The notification channel routes: list, create or update, archive and test channels. A
// channel's configuration is checked by the channel factory, sealed, and never shown again.
#include "store/alerting/channels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/alerting_admin.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "notify/notify.hpp"
#include "secrets/key.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;
using nlohmann::json;

constexpr Field kChannelDecl[] = {
    {"kind", Type::string},     {"owner", Type::integer},  {"config", Type::any},
    {"accepts", Type::object},  {"urgency", Type::object}, {"rename", Type::string},
    {"enabled", Type::boolean},
};

// The configuration fields that hold secrets.
constexpr std::string_view kSecretKeys[] = {"token", "password", "secret", "key"};
constexpr std::string_view kSeverities[] = {"ok", "down", "info", "warning", "critical"};
constexpr std::string_view kScopes[] = {"core", "host", "site"};

// A test send may take its time, but never the request's whole life.
// How long a test request waits for the test's outcome before it answers that it runs on.
constexpr auto kTestWait = std::chrono::seconds(2);
constexpr int kChannelPage = 500;

template <std::size_t N>
bool among(const std::string_view (&words)[N], std::string_view w) {
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// The channel a request names: for a person with a limited scope one of their own, for
// everybody else one the scope sees; archived channels are never candidates. With an owner,
// only that customer's channel (0: the operators') answers.
base::Result<store::Channel> channelOf(Server& srv, const Actor& a, std::string_view name,
                                       std::optional<std::int64_t> owner = std::nullopt) {
  auto list_of = ownAccount(a) ? store::ChannelsOfUser(srv.st(), a.User)
                               : store::Channels(srv.st(), a.Scope, false);
  if (!list_of) return base::fail(list_of.error());
  for (auto& c : *list_of) {
    if (c.Name != name) continue;
    if (owner && (c.Owner != *owner || c.OwnerUser != 0)) continue;
    return std::move(c);
  }
  if (const auto id = unreachableNameID(name)) {
    for (auto& c : *list_of) {
      if (c.ID == *id && unreachableName(c.Name)) return std::move(c);
    }
  }
  return base::fail(base::Error::NotFound());
}

// The urgency table a put stores: each key one of the six, each level 0..5; 0 drops the key.
base::Result<std::map<std::string, int>> readUrgency(const json& given) {
  std::map<std::string, int> table;
  const auto& keys = notify::UrgencyKeys();
  for (const auto& [key, level] : given.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return base::fail(bad("urgency: " + key + " is not one of " + notify::joinKeys()));
    }
    const bool in_range = level.is_number_unsigned()
                              ? level.get<std::uint64_t>() <= 5
                              : level.is_number_integer() && level.get<std::int64_t>() >= 0 &&
                                    level.get<std::int64_t>() <= 5;
    if (!in_range) {
      return base::fail(bad("urgency: " + key + ": a level from 1 to 5"));
    }
    if (const int n = level.get<int>(); n > 0) table[key] = n;
  }
  return table;
}

base::Result<store::Accepts> readAccepts(const json& given) {
  for (const auto& [key, value] : given.items()) {
    if (key != "severities" && key != "kinds") {
      return base::fail(bad("body: field \"accepts\": unknown field " + base::quote(key)));
    }
  }
  store::Accepts acc;
  if (auto ok = decl::all(
          {decl::take(given, "severities", acc.Severities), decl::take(given, "kinds", acc.Kinds)});
      !ok) {
    return base::fail(ok.error());
  }
  for (const auto& s : acc.Severities) {
    if (!among(kSeverities, s))
      return base::fail(bad("accepts: " + base::quote(s) + " is not a severity"));
  }
  for (const auto& k : acc.Kinds) {
    if (!among(kScopes, k)) {
      return base::fail(
          bad("accepts: " + base::quote(k) + " is not a kind of monitoring (core, host, site)"));
    }
  }
  return acc;
}

// The configuration to store, sealed: the stored secrets kept where they may be, then checked
// by the channel factory against the configuration file's own mail block.
base::Result<std::string> sealConfig(Server& srv, std::string config, std::string_view kind,
                                     const store::Channel* stored) {
  const secrets::Key* key = srv.eng().Key();
  if (stored) {
    if (auto merged = keepSecrets(config, kind, *stored, key)) config = std::move(*merged);
  }
  if (auto built = notify::New(kind, config, srv.eng().Config().mail); !built) {
    return base::fail(bad(built.error().message()));
  }
  if (key == nullptr) return base::fail("channel configuration: no secret key to seal it with");
  return key->Seal(config);
}

}  // namespace

bool isEmptyObject(std::string_view raw) {
  if (raw.empty()) return true;
  json v = json::parse(raw, nullptr, false);
  if (v.is_discarded()) return false;
  return v.is_null() || (v.is_object() && v.empty());
}

std::optional<std::string> destinationOf(std::string_view kind, const json& config) {
  std::string_view field;
  std::string absent;
  if (kind == "webhook") {
    field = "url";
  } else if (kind == "matrix") {
    field = "server";
  } else if (kind == "ntfy") {
    field = "server";
    absent = notify::kNtfyPublicServer;
  } else if (kind == "email") {
    field = "smtp";
  } else {
    return std::nullopt;
  }
  auto it = config.find(field);
  if (it == config.end()) return absent;
  if (!it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // ntfy reads an empty server as its public one.
  if (v.empty()) return absent;
  return v;
}

base::Result<std::string> keepSecrets(std::string_view config, std::string_view kind,
                                      const store::Channel& stored, const secrets::Key* key) {
  if (key == nullptr) return base::fail("no secret key to open the stored configuration");
  auto opened = key->Open(stored.Config);
  if (!opened) return base::fail(opened.error());
  json old = json::parse(*opened, nullptr, false);
  json now = json::parse(config, nullptr, false);
  if (!old.is_object() || !now.is_object()) {
    return base::fail(bad("channel configuration: not a JSON object"));
  }
  // A secret is only ever sent on to the address it was typed in for.
  const auto dest = destinationOf(kind, now);
  if (stored.Kind != kind || !dest || dest != destinationOf(kind, old)) return std::string(config);
  bool filled = false;
  for (std::string_view name : kSecretKeys) {
    const std::string k(name);
    auto was = old.find(k);
    if (was == old.end() || !was->is_string() || was->get<std::string>().empty()) continue;
    auto is = now.find(k);
    if (is == now.end() || (is->is_string() && is->get<std::string>().empty())) {
      now[k] = *was;
      filled = true;
    }
  }
  if (!filled) return std::string(config);
  return now.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Server::channels(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const bool mine = ownAccount(a);
  if (mine) {
    // A person's own channels are held to the account's bound: one page.
    auto list_of = store::ChannelsOfUser(st_, a.User);
    if (!list_of) return fail(w, list_of.error());
    json(w, 200,
         JSON{{"channels", jsonList(*list_of)}, {"kinds", notify::Kinds()}, {"mine", true}});
    return;
  }
  // The operator's list grows with the customers and their people, so it is paged: "before" is
  // the id of the last channel of the page before, and "next" is given while more follow.
  const PageLimit limit = pageLimit(r, kChannelPage, kMaxAdminPage);
  auto page = store::ChannelsPage(st_, a.Scope, queryBool(r, "archived"), queryInt64(r, "before"),
                                  limit.size);
  if (!page) return fail(w, page.error());
  JSON out{{"channels", jsonList(page->channels)}, {"kinds", notify::Kinds()}};
  if (page->next != 0) out["next"] = page->next;
  notePage(out, limit);
  json(w, 200, out);
}

void Server::putChannel(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kChannelDecl);
  if (!body) return fail(w, body.error());
  store::Channel c;
  std::string rename;
  std::optional<bool> enabled;
  if (auto ok = decl::all({decl::take(*body, "kind", c.Kind), decl::take(*body, "owner", c.Owner),
                           decl::take(*body, "rename", rename)});
      !ok) {
    return fail(w, ok.error());
  }
  if (const auto* on = decl::value(*body, "enabled")) enabled = on->get<bool>();
  c.Name = std::string(r.path_value("name"));

  const bool mine = ownAccount(a);
  if (mine) {
    c.Owner = 0;
    c.OwnerUser = a.User;
  } else if (!a.Scope.Write) {
    return fail(w, base::Error::Forbidden());
  }

  // A failed look-up, whatever its cause, makes this a creation. An owner named in the body
  // picks that owner's channel of the name.
  std::optional<std::int64_t> owner;
  if (!mine && decl::value(*body, "owner")) owner = c.Owner;
  auto found = channelOf(*this, a, c.Name, owner);
  const store::Channel* stored = found ? &*found : nullptr;

  // Mend: the channel found is updated in its own row, whoever owns it, and the rename goes
  // with the rest of the write, so a refused request changes nothing.
  const bool renamed = stored && !rename.empty() && rename != stored->Name;
  // A stored name is kept as it is, whatever it holds, so that the channel stays reachable.
  if (auto ok = stored ? (renamed ? checkName("rename", rename, true) : base::ok())
                       : checkName("name", c.Name, true);
      !ok) {
    return fail(w, ok.error());
  }
  if (stored) {
    c.ID = stored->ID;
    c.Owner = stored->Owner;
    c.OwnerUser = stored->OwnerUser;
    // Found by "#<id>", the channel keeps its stored name unless renamed.
    c.Name = renamed ? rename : stored->Name;
  }
  if (c.Kind.empty() && stored) c.Kind = stored->Kind;

  if (const auto* u = decl::value(*body, "urgency")) {
    auto table = readUrgency(*u);
    if (!table) return fail(w, table.error());
    c.Urgency = std::move(*table);
  } else if (stored) {
    c.Urgency = stored->Urgency;
  }
  if (const auto* acc = decl::value(*body, "accepts")) {
    auto filter = readAccepts(*acc);
    if (!filter) return fail(w, filter.error());
    c.Accepts = std::move(*filter);
  } else if (stored) {
    c.Accepts = stored->Accepts;
  }

  auto cfg = body->find("config");
  std::string config = cfg == body->end()
                           ? std::string()
                           : cfg->dump(-1, ' ', false, json::error_handler_t::replace);
  if (stored && isEmptyObject(config)) config.clear();
  // A new kind reads the configuration by its own rules: the stored one, written for the old
  // kind, is not carried over, so a kind changes only together with a configuration the
  // channel factory accepts for it, as at creation.
  if (stored && c.Kind != stored->Kind && config.empty()) {
    return fail(w, bad("channel " + stored->Name + ": a configuration is required"));
  }
  if (!config.empty()) {
    auto sealed = sealConfig(*this, std::move(config), c.Kind, stored);
    if (!sealed) return fail(w, sealed.error());
    c.Config = std::move(*sealed);
  }

  auto put = store::PutChannel(st_, a.Scope, a.User, std::move(c), now());
  if (!put) return fail(w, put.error());
  store::Channel out = std::move(put->channel);
  if (renamed) {
    audit(a, "channel.rename", "channel", out.ID, {{"from", stored->Name}, {"to", out.Name}});
  }
  if (enabled) {
    if (mine) {
      // The scope cannot see a person's own channel: it is switched and read by id and owner.
      if (auto set = store::SetUserChannelEnabled(st_, a.User, out.ID, *enabled); !set) {
        return fail(w, set.error());
      }
      auto again = channelOf(*this, a, out.Name);
      if (!again) return fail(w, again.error());
      out = std::move(*again);
    } else {
      if (auto set = store::SetChannelEnabled(st_, a.Scope, out.ID, *enabled); !set) {
        return fail(w, set.error());
      }
      auto again = store::ChannelByID(st_, a.Scope, out.ID);
      if (!again) return fail(w, again.error());
      out = std::move(*again);
    }
  }
  audit(a, "channel.put", "channel", out.ID,
        {{"name", out.Name}, {"kind", out.Kind}, {"created", put->created}});
  json(w, put->created ? 201 : 200,
       JSON{{"channel", store::to_json(out)}, {"created", put->created}});
}

void Server::deleteChannel(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (administrator(a) && !a.Scope.Write) return fail(w, base::Error::Forbidden());
  auto c = channelOf(*this, a, r.path_value("name"));
  if (!c) return fail(w, c.error());
  auto done = c->OwnerUser != 0 && c->OwnerUser == a.User
                  ? store::ArchiveUserChannel(st_, a.User, c->ID, now())
                  : store::ArchiveChannel(st_, a.Scope, c->ID, now());
  if (!done) return fail(w, done.error());
  audit(a, "channel.delete", "channel", c->ID, {{"name", c->Name}});
  json(w, 200, JSON{{"ok", true}});
}

void Server::testChannel(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (administrator(a) && !a.Scope.Write) return fail(w, base::Error::Forbidden());
  auto c = channelOf(*this, a, r.path_value("name"));
  if (!c) return fail(w, c.error());
  // Mend: the send runs on a task of the engine's, not on this request's worker, so that a
  // channel that hangs, tested again and again, cannot hold the API's workers; a quick channel
  // still answers here with its outcome.
  const std::string asker =
      a.User != 0 ? fmt::format("account {}", a.User) : fmt::format("token {}", a.Token);
  using State = engine::Engine::ChannelTest::State;
  const auto test = eng_.StartChannelTest(c->ID, asker, a.Scope, kTestWait, now());
  const auto refuse = [&](int status, std::string_view why) {
    json(w, status, JSON{{"ok", false}, {"error", std::string(why)}});
  };
  switch (test.state) {
    case State::channel_busy:
      return refuse(
          409, "a test of this channel is still running; its outcome will show on the channel");
    case State::asker_busy:
    case State::owner_busy:
    case State::service_busy:
      w.headers().set("Retry-After", std::to_string(engine::Engine::kTestLimit.count()));
      return refuse(429,
                    fmt::format("too many channel tests are running{}; try again in {} seconds",
                                test.state == State::asker_busy ? " for you" : "",
                                engine::Engine::kTestLimit.count()));
    case State::running:
      return json(
          w, 202,
          JSON{{"ok", true},
               {"running", true},
               {"note", "the test is still running; its outcome will show on the channel"}});
    case State::done:
      break;
  }
  if (!test.sent) {
    // A channel its owner disabled is theirs to turn on again, not a peer that failed.
    const int status = test.sent.error().is(base::ErrKind::conflict) ? 409 : 502;
    return refuse(status, notify::scrub(test.sent.error()).message());
  }
  json(w, 200, JSON{{"ok", true}});
}

}  // namespace kestrane::api
