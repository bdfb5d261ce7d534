// Who may name which channel on a monitor, an import or a rule: a customer only its own
// channels (another customer's answers as one that does not exist), the operators any
// customer's channel only on that customer's monitors, and a person's channel that person.
#include <functional>

#include "api/alerting_admin_fixture.hpp"
#include "store/inventory/monitors.hpp"

namespace kestrane::api::testing {
namespace {

// Sets up two customers with a channel each, an operators' channel, a person's own channel and one
// monitor belonging to alpha, then tries to attach each channel to that monitor through different
// callers. The tests send requests through the API but judge them by what the store holds
// afterwards, so a reply that disagrees with the saved row is caught. Every test starts from a
// monitor without channels.
class ChannelScope : public AlertAdminTest {
 protected:
  void SetUp() override {
    AlertAdminTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    alpha = customer("alpha");
    beta = customer("beta");
    aChan = channel("a-hook", R"({"url":"https://hooks.example/a"})", alpha).ID;
    bChan = channel("b-hook", R"({"url":"https://hooks.example/b"})", beta).ID;
    ops = channel("ops", R"({"url":"https://hooks.example/o"})").ID;
    tokA = token(scope_of("customer", {alpha}, true), "alpha");
    person = account("ann", scope_of("customer", {alpha}, true));
    // Owner 0 with a user id makes this ann's own channel. Her scope is alpha's, yet alpha's token
    // is still refused it.
    annChan = channel("ann's", R"({"url":"https://hooks.example/p"})", 0, person.id).ID;
    Reply r = ask(tokA, "POST", "/monitors", body({}));
    EXPECT_EQ(r.code, 201) << r.body;
    aMon = r.value()["monitor"]["id"].get<std::int64_t>();
  }

  static std::string body(const std::vector<std::int64_t>& channels) {
    return json{{"name", "shop"},
                {"target", {{"kind", "http"}, {"params", {{"url", "https://shop.test/"}}}}},
                {"channels", channels}}
        .dump();
  }
  std::vector<std::int64_t> storedChannels() {
    return store::MonitorByID(*st, store::Global(), aMon)->Channels;
  }

  std::int64_t alpha = 0, beta = 0, aChan = 0, bChan = 0, ops = 0, annChan = 0, aMon = 0;
  std::string tokA;
  Account person;
};

TEST_F(ChannelScope, ACustomerNamesOnlyChannelsItMayUse) {
  struct Case {
    std::string label;
    std::function<Reply(const std::string&, const std::string&, const std::string&)> send;
    std::vector<std::int64_t> channels;
    // 0 stands for accepted, because the two requests then answer differently: 201 for the POST
    // and 200 for the PUT.
    int code;
  };
  auto byToken = [&](const std::string& m, const std::string& p, const std::string& b) {
    return ask(tokA, m, p, b);
  };
  auto byPerson = [&](const std::string& m, const std::string& p, const std::string& b) {
    return as(person, m, p, b);
  };
  // One unusable id refuses the whole list: {aChan, bChan} stores nothing, not even aChan. The
  // unknown id 999 expects the same 404 as channels that exist but belong to others.
  const std::vector<Case> cases = {
      {"token, another customer's", byToken, {bChan}, 404},
      {"token, the operators'", byToken, {ops}, 404},
      {"token, a person's", byToken, {annChan}, 404},
      {"token, its own and another's", byToken, {aChan, bChan}, 404},
      {"token, unknown", byToken, {999}, 404},
      {"token, its own", byToken, {aChan}, 0},
      {"console, another customer's", byPerson, {bChan}, 404},
      {"console, the person's own", byPerson, {annChan, aChan}, 0},
  };
  const std::string path = "/monitors/" + std::to_string(aMon);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case because accepted ones change the row: after "token, its own" the
    // monitor holds {aChan}, and the refused console case that follows must leave exactly that.
    const auto before = storedChannels();
    Reply created = c.send("POST", "/monitors", body(c.channels));
    Reply updated = c.send("PUT", path, json{{"channels", c.channels}}.dump());
    if (c.code != 0) {
      EXPECT_EQ(created.code, c.code) << created.body;
      EXPECT_EQ(updated.code, c.code) << updated.body;
      EXPECT_EQ(storedChannels(), before);
      // Every channel's URL in this fixture contains this host, so finding it in a refusal would
      // mean a channel's configuration had leaked.
      EXPECT_EQ(updated.body.find("hooks.example"), std::string::npos);
    } else {
      EXPECT_EQ(created.code, 201) << created.body;
      EXPECT_EQ(updated.code, 200) << updated.body;
      // The comparison is order-sensitive: the last case sends annChan before aChan and expects
      // them stored that way round.
      EXPECT_EQ(storedChannels(), c.channels);
    }
  }
  // No monitor was made with another's channel.
  auto all = store::Monitors(*st, store::Global(), store::MonitorFilter{});
  ASSERT_TRUE(all);
  // A refused POST returns no id to look up, so every stored monitor is searched instead.
  for (const auto& m : *all) {
    for (auto id : m.Channels) EXPECT_NE(id, bChan) << m.Name;
  }
}

TEST_F(ChannelScope, TheOperatorsKeepAMonitorWithinItsOwnersChannels) {
  const std::string path = "/monitors/" + std::to_string(aMon);
  // The operators get a 400 that gives the reason, where the customer's own token gets a 404 for
  // the same channel.
  Reply r = as_admin("PUT", path, json{{"channels", {bChan}}}.dump());
  EXPECT_EQ(r.code, 400) << r.body;
  EXPECT_EQ(r.value()["error"], "channels: channel #" + std::to_string(bChan) +
                                    " belongs to another customer than the monitor's owner");
  r = as_admin("PUT", path, json{{"channels", {aChan, ops}}}.dump());
  EXPECT_EQ(r.code, 200) << r.body;
  // What the operators put there stays through the customer's own later edits.
  r = ask(tokA, "PUT", path, R"({"name":"shop front"})");
  EXPECT_EQ(r.code, 200) << r.body;
  // The customer's edit sends no channels field, so the list is kept, including ops, which its
  // token could not name itself.
  EXPECT_EQ(storedChannels(), (std::vector<std::int64_t>{aChan, ops}));
  // Another person's channel is no rule's either.
  r = as_admin("PUT", "/alerting/global/x", json{{"channels", {annChan}}}.dump());
  EXPECT_EQ(r.code, 400) << r.body;
}

TEST_F(ChannelScope, AnImportNamesOnlyUsableChannels) {
  // Channels are given by name here, and the unusable b-hook comes first to show that it does not
  // stop a-hook from being attached.
  const std::string doc = R"(hosts: []
sites: []
monitors:
  - name: shop
    kind: http
    params: {url: "https://shop.test/"}
    channels: [b-hook, a-hook]
)";
  // The admin token gets the same result as alpha's: what counts is the monitor's owner, not how
  // much the importer can see.
  for (const std::string& tok : {tokA, admin}) {
    Reply r = ask(tok, "POST", "/import", doc);
    EXPECT_EQ(r.code, 200) << r.body;
    EXPECT_NE(r.body.find("channel b-hook unknown"), std::string::npos) << r.body;
    EXPECT_EQ(storedChannels(), std::vector<std::int64_t>{aChan});
  }
}

}  // namespace
}  // namespace kestrane::api::testing
