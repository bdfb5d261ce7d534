// The fleet fixture with a sealing key in the engine (channels are stored sealed), console
// sessions for accounts with an address, and small readers of channels, windows and rules.
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/fleet_fixture.hpp"
#include "secrets/key.hpp"
#include "store/alerting/channels.hpp"
#include "store/inventory/customers.hpp"
#include "support/time.hpp"

namespace kestrane::api::testing {

class AlertAdminTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = secrets::New(std::string(32, '\x5a'));
    ASSERT_TRUE(made);
    key = std::make_shared<const secrets::Key>(*made);
    // The same wiring as the plain fixture, over an engine that can seal and open channels.
    srv.reset();
    eng = std::make_unique<engine::Engine>(cfg, *st, nullptr, key, &log);
    core().Fetch = [](const base::Context&, const std::string&) {
      return std::vector<std::string>{};
    };
    srv = New(*eng, &log);
    srv->Now = [this] { return now; };
    srv->Session = [this](const http::Request& r) { return sessions->Get(r, now); };
  }

  struct Account {
    std::int64_t id = 0;
    std::string cookie;
  };
  // A console account with the scope (and the address, when given), signed in.
  Account account(const std::string& login, const store::Scope& scope,
                  const std::string& email = "") {
    store::User u;
    u.Login = login;
    u.Scope = scope;
    u.Email = email;
    auto made = store::CreateUser(*st, store::Global(), u, "$argon2id$x", now);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    http::Recorder rec;
    EXPECT_TRUE(sessions->Login(rec, *made, now));
    std::string set = std::string(rec.headers().get("Set-Cookie"));
    return {made->ID, set.substr(0, set.find(';'))};
  }
  // A request in a console session, as the console's scripts send it.
  Reply as(const Account& who, const std::string& method, const std::string& path,
           const std::string& body = "") {
    return call(method, "/api/v1" + path, {{"Cookie", who.cookie}, {"X-Requested-With", "fetch"}},
                body);
  }

  std::int64_t customer(const std::string& name) {
    store::Customer c;
    c.Name = name;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  // A stored channel whose configuration is sealed with the fixture's key.
  store::Channel channel(const std::string& name, const std::string& config, std::int64_t owner = 0,
                         std::int64_t owner_user = 0, const std::string& kind = "webhook") {
    store::Channel c;
    c.Kind = kind;
    c.Name = name;
    c.Owner = owner;
    c.OwnerUser = owner_user;
    c.Config = *key->Seal(config);
    auto put = store::PutChannel(*st, store::Global(), owner_user, c, now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel : store::Channel{};
  }
  // The stored configuration of a channel, opened.
  std::string openedConfig(std::int64_t id) {
    auto c = store::ChannelByID(*st, store::Global(), id);
    EXPECT_TRUE(c);
    if (!c) return "";
    auto opened = key->Open(c->Config);
    EXPECT_TRUE(opened);
    return opened ? *opened : "";
  }

  // A paged list as the token reads it, page after page at the size given (0: none asked),
  // each asked for with before= the "next" of the one before: the ids in order, and the size
  // of every page.
  struct Walked {
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> sizes;
  };
  Walked walk(const std::string& tok, const std::string& path, const std::string& key, int limit) {
    Walked out;
    std::string cursor;
    do {
      std::string q = limit > 0 ? "limit=" + std::to_string(limit) : "";
      if (!cursor.empty()) q += (q.empty() ? "" : "&") + std::string("before=") + cursor;
      Reply r = ask(tok, "GET", path + (q.empty() ? "" : "?" + q));
      EXPECT_EQ(r.code, 200) << r.body;
      const json page = r.value();
      if (!page.is_object() || !page.contains(key)) break;
      out.sizes.push_back(page[key].size());
      for (const auto& item : page[key]) out.ids.push_back(item["id"].get<std::int64_t>());
      cursor = page.contains("next") ? std::to_string(page["next"].get<std::int64_t>()) : "";
    } while (!cursor.empty() && out.sizes.size() < 50);
    return out;
  }

  // Each reader's walk of a paged list: the ids in order and the page sizes it must meet.
  struct PagedCase {
    std::string who;
    int limit = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> sizes;
  };
  // Checks every case's walk, and, when unseen is not 0, that the token asking with the cursor
  // of an item it does not see gets an empty page without "next".
  void expectPages(const std::string& path, const std::string& key,
                   const std::vector<PagedCase>& cases, const std::string& tok,
                   std::int64_t unseen) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " limit " + std::to_string(c.limit));
      const Walked got = walk(c.who, path, key, c.limit);
      EXPECT_EQ(got.ids, c.ids);
      EXPECT_EQ(got.sizes, c.sizes);
    }
    if (unseen == 0) return;
    const json past = ask(tok, "GET", path + "?before=" + std::to_string(unseen)).value();
    EXPECT_EQ(past[key], json::array());
    EXPECT_FALSE(past.contains("next"));
  }

  std::shared_ptr<const secrets::Key> key;
};

}  // namespace kestrane::api::testing
