/*
 * Checks how panel connectors are stored, found, listed and deleted, and who may do so. Tests
 * build a valid connector with one helper, spoil or change a field, and pass it to PutConnector,
 * which creates a row or updates the one of the same name. The API key travels apart from the
 * connector: it is handed over as its own argument and read back by id. Sync results are written
 * by a separate call, and a later update of the settings must leave them in place.
 */
#include "store/inventory/connectors.hpp"

#include <gtest/gtest.h>

#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Sealed keys are binary: a NUL and high bytes must come back unchanged.
const std::string kSealedKey("\x01\x00\xff\x80sealed", 10);

// Gives a connector that passes validation as it stands, so a test needs to change only the field
// it is about.
Connector panel(std::string name = "Panel", int interval = 0) {
  return Connector{.Kind = "plesk",
                   .Name = std::move(name),
                   .URL = "https://panel.example:8443",
                   .Host = 3,
                   .SyncInterval = interval};
}

// The trailing underscore keeps the fixture's name apart from the Connectors function that the
// tests call.
class Connectors_ : public InventoryStore {};

TEST_F(Connectors_, SyncIntervals) {
  // Zero and negative values become the default of 3600, positive values under 300 are raised to
  // 300, and the rest are kept: -4 gives 3600, 1 gives 300, 900 stays 900.
  const std::pair<int, int> cases[] = {{0, 3600}, {-4, 3600}, {1, 300},
                                       {60, 300}, {300, 300}, {900, 900}};
  int n = 0;
  for (auto [given, stored] : cases) {
    // A new name each time (p0, p1, …) makes every case a fresh connector and not an update of the
    // previous one.
    auto r = PutConnector(*s_, Global(), panel("p" + std::to_string(n++), given), kSealedKey,
                          unix_time(1));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->connector.SyncInterval, stored) << given;
  }
}

TEST_F(Connectors_, Validation) {
  struct Case {
    Connector c;
    std::string key;
    std::string message;
  };
  Connector no_name = panel("  ");
  Connector bad_kind = panel();
  // The kind is matched with its case, unlike the name, which the messages below already show in
  // lower case.
  bad_kind.Kind = "Plesk";
  Connector no_url = panel();
  no_url.URL = "";
  Connector no_host = panel();
  no_host.Host = 0;
  // Each case breaks one rule only, so the message tells which check refused it. The last one
  // shows that an empty key is refused when no connector of that name exists yet.
  const Case cases[] = {
      {no_name, kSealedKey, "connector: a name is required"},
      {bad_kind, kSealedKey, "connector panel: kind must be plesk"},
      {no_url, kSealedKey, "connector panel: a URL is required"},
      {no_host, kSealedKey, "connector panel: the host the panel runs on is required"},
      {panel(), "", "connector panel: an API key is required"},
  };
  for (const Case& tc : cases) {
    auto r = PutConnector(*s_, Global(), tc.c, tc.key, unix_time(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.message);
  }
  // No refused connector may leave a row behind.
  EXPECT_EQ(num("SELECT COUNT(*) FROM connectors"), 0);
  // A global scope without write access gives read_only, while host and customer scopes are
  // forbidden even to read, and even for host 3, on which the panel runs.
  EXPECT_TRUE(PutConnector(*s_, scope_of("global", {}, false), panel(), kSealedKey, unix_time(1))
                  .error()
                  .is(ErrKind::read_only));
  EXPECT_TRUE(PutConnector(*s_, scope_of("host", {3}), panel(), kSealedKey, unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
  EXPECT_TRUE(Connectors(*s_, scope_of("host", {3})).error().is(ErrKind::forbidden));
  EXPECT_TRUE(
      ConnectorByName(*s_, scope_of("customer", {1}), "panel").error().is(ErrKind::forbidden));
  EXPECT_TRUE(DeleteConnector(*s_, scope_of("host", {3}), "panel").error().is(ErrKind::forbidden));
}

TEST_F(Connectors_, KeyIsKeptSealedAndApart) {
  auto made = PutConnector(*s_, Global(), panel(" My Panel "), kSealedKey, unix_time(10));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->created);
  // The name is stored trimmed and in lower case, which is what lets later lookups ignore case and
  // outer blanks.
  EXPECT_EQ(made->connector.Name, "my panel");
  EXPECT_TRUE(made->connector.Report.empty());
  const std::int64_t id = made->connector.ID;
  EXPECT_EQ(*ConnectorKey(*s_, id), kSealedKey);
  EXPECT_EQ(text("SELECT typeof(key_sealed) FROM connectors"), "blob");

  ASSERT_TRUE(SetConnectorResult(*s_, id, "error", "boom", "", unix_time(20)));
  // An empty report is stored as an empty JSON object, not as an empty string.
  EXPECT_EQ(text("SELECT report FROM connectors"), "{}");
  ASSERT_TRUE(SetConnectorResult(*s_, id, "ok", "", R"({"sites":3})", unix_time(30)));

  // An empty key keeps the stored one and the last sync's columns.
  Connector changed = panel("MY PANEL", 900);
  changed.URL = "https://other.example";
  auto kept = PutConnector(*s_, Global(), changed, "", unix_time(40));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(kept->created);
  EXPECT_EQ(kept->connector.ID, id);
  EXPECT_EQ(kept->connector.URL, "https://other.example");
  EXPECT_EQ(kept->connector.SyncInterval, 900);
  EXPECT_EQ(kept->connector.LastStatus, "ok");
  EXPECT_EQ(kept->connector.LastSync, unix_time(30));
  EXPECT_EQ(kept->connector.Report, R"({"sites":3})");
  EXPECT_EQ(kept->connector.Created, unix_time(10));
  EXPECT_EQ(*ConnectorKey(*s_, id), kSealedKey);

  // A key that is not empty replaces the stored one, on the same id.
  ASSERT_TRUE(PutConnector(*s_, Global(), changed, "new-key", unix_time(50)));
  EXPECT_EQ(*ConnectorKey(*s_, id), "new-key");
  EXPECT_EQ(ConnectorKey(*s_, 999).error().message(), "connector #999: not found");

  // A stored report of exactly "{}" reads as none.
  ASSERT_TRUE(SetConnectorResult(*s_, id, "ok", "", "{}", unix_time(60)));
  EXPECT_TRUE(ConnectorByName(*s_, Global(), "my panel")->Report.empty());
  // Recording a result for an unknown id succeeds, whereas asking for its key is an error.
  EXPECT_TRUE(SetConnectorResult(*s_, 999, "ok", "", "", unix_time(60)));
}

TEST_F(Connectors_, FindListAndDeleteByAnyCase) {
  ASSERT_TRUE(PutConnector(*s_, Global(), panel("Beta"), kSealedKey, unix_time(1)));
  ASSERT_TRUE(PutConnector(*s_, Global(), panel("alpha"), kSealedKey, unix_time(1)));
  // Listing needs a global scope but no write access. The order is by name, not by insertion:
  // alpha went in second and comes out first.
  auto all = Connectors(*s_, scope_of("global", {}, false));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "alpha");
  EXPECT_EQ((*all)[1].Name, "beta");

  EXPECT_TRUE(ConnectorByName(*s_, Global(), " BETA "));
  // The message repeats the name as the caller typed it, not in its stored lower-case form.
  EXPECT_EQ(ConnectorByName(*s_, Global(), "Gamma").error().message(),
            "connector Gamma: not found");
  ASSERT_TRUE(DeleteConnector(*s_, Global(), "BeTa"));
  EXPECT_EQ(DeleteConnector(*s_, Global(), "BeTa").error().message(), "connector BeTa: not found");
  EXPECT_EQ(Connectors(*s_, Global())->size(), 1u);
}

}  // namespace
}  // namespace kestrane::store::testing
