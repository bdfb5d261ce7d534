/*
 * Stores alert channels, reads them back and checks who may see, change or archive them.
 * PutChannel does most of the work: the same call creates a channel, updates the one already
 * stored under that name or revives an archived one, and its created flag tells a new row from the
 * other two. The scope and the acting account decide between success, forbidden, read_only and
 * not_found. Archiving also reaches into the channel lists of monitors, so that test writes
 * monitor rows by hand and compares their text. Personal channels follow the account and not the
 * scope.
 */
#include "store/alerting/channels.hpp"

#include <gtest/gtest.h>

#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Sealed configurations are binary: a NUL and high bytes must come back unchanged.
const std::string kSealed("\x07\x00\xfe\x80sealed", 11);

// With owner and user both 0 the channel belongs to the operators. A user other than 0 makes it
// that account's personal channel.
Channel hook(std::string name, std::int64_t owner = 0, std::int64_t user = 0) {
  Channel c;
  c.Owner = owner;
  c.OwnerUser = user;
  c.Kind = "webhook";
  c.Name = std::move(name);
  c.Config = kSealed;
  c.Accepts.Severities = {"down", "critical"};
  c.Urgency = {{"down", 5}};
  return c;
}

// Writable by default, so a refusal under such a scope comes from ownership and not from the
// missing write right.
Scope customers(std::vector<std::int64_t> ids, bool write = true) {
  return Scope{.Kind = std::string(kScopeCustomer), .Refs = std::move(ids), .Write = write};
}

class Channels_ : public InventoryStore {
 protected:
  // The base fixture has to run first, since it provides the store these rows go into. Customer 5
  // is a child of reseller 1, while 9 and 12 stand alone.
  void SetUp() override {
    InventoryStore::SetUp();
    customer(1, 0, "reseller");
    customer(5, 1);
    customer(9);
    customer(12);
  }
};

TEST_F(Channels_, StoresSealedBytesAndReadsBack) {
  auto put = PutChannel(*s_, Global(), 0, hook("ops"), unix_time(100));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_TRUE(put->created);
  const Channel& c = put->channel;
  EXPECT_EQ(c.Config, kSealed);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Created, unix_time(100));
  EXPECT_EQ(c.Accepts.Severities, (std::vector<std::string>{"down", "critical"}));
  EXPECT_EQ(c.Urgency.at("down"), 5);
  // Only the rules that are set reach the column; an empty Accepts is stored as "{}", as the
  // update below shows.
  EXPECT_EQ(text("SELECT accepts FROM channels"), R"({"severities":["down","critical"]})");
  std::string json = ChannelJSON(c);
  // The JSON form leaves out the configuration altogether, both its key and its bytes.
  EXPECT_EQ(json.find("sealed"), std::string::npos);
  EXPECT_EQ(json.find("config"), std::string::npos);
  EXPECT_TRUE(json.starts_with(R"({"id":1,"kind":"webhook","name":"ops",)")) << json;

  // An update without configuration keeps the stored one.
  Channel again = hook("ops");
  // An empty configuration means "keep", but an empty Accepts is a value like any other and
  // replaces the stored rules. The creation time stays at 100 although the update comes at 200.
  again.Config.clear();
  again.Accepts = {};
  auto up = PutChannel(*s_, Global(), 0, again, unix_time(200));
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->created);
  EXPECT_EQ(up->channel.Config, kSealed);
  EXPECT_EQ(up->channel.Created, unix_time(100));
  EXPECT_EQ(text("SELECT accepts FROM channels"), "{}");
}

TEST_F(Channels_, RefusalsAndTheirKinds) {
  Channel nameless = hook("");
  auto r = PutChannel(*s_, Global(), 0, nameless, unix_time(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::invalid));
  EXPECT_EQ(r.error().message(), "channel: a kind and a name are required");

  Channel bare = hook("bare");
  // Leaving the configuration out is allowed only when one is already stored, and "bare" is new.
  bare.Config.clear();
  r = PutChannel(*s_, Global(), 0, bare, unix_time(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::invalid));
  EXPECT_EQ(r.error().message(), "channel bare: a configuration is required");

  Scope read_only = Global();
  read_only.Write = false;
  EXPECT_TRUE(
      PutChannel(*s_, read_only, 0, hook("x"), unix_time(1)).error().is(ErrKind::read_only));
  // A personal channel passes the write test, but only as the acting account's own.
  EXPECT_TRUE(PutChannel(*s_, read_only, 7, hook("mine", 0, 7), unix_time(1)));
  // The global write right does not help here: account 8 may not store a channel that belongs to
  // account 7.
  EXPECT_TRUE(PutChannel(*s_, Global(), 8, hook("theirs", 0, 7), unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));

  auto dup = PutChannel(*s_, Global(), 0, hook("one"), unix_time(1));
  ASSERT_TRUE(dup);
  // Neither an empty name nor the channel's present one is an error. Only a name held by another
  // channel is a conflict.
  EXPECT_TRUE(RenameChannel(*s_, Global(), dup->channel.ID, ""));
  EXPECT_TRUE(RenameChannel(*s_, Global(), dup->channel.ID, "one"));
  ASSERT_TRUE(PutChannel(*s_, Global(), 0, hook("two"), unix_time(1)));
  auto clash = RenameChannel(*s_, Global(), dup->channel.ID, "two");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(ErrKind::conflict));
}

TEST_F(Channels_, ScopesSeeAndStoreTheirOwn) {
  auto op = PutChannel(*s_, Global(), 0, hook("operators"), unix_time(1));
  ASSERT_TRUE(op);
  // The channel names no owner, so it gets the first customer of the scope: from {5, 9} that is 5.
  auto filled = PutChannel(*s_, customers({5, 9}), 0, hook("c"), unix_time(1));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->channel.Owner, 5);
  EXPECT_TRUE(PutChannel(*s_, customers({5, 9}), 0, hook("far", 12), unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
  // A reseller sees its children's channels but may not store one in their name.
  EXPECT_TRUE(PutChannel(*s_, customers({1}), 0, hook("child", 5), unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
  auto seen = Channels(*s_, customers({1}), false);
  ASSERT_TRUE(seen);
  // The child's channel is the only one listed; the operators' channel stays hidden from the
  // reseller.
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].Name, "c");
  // A channel outside the scope is answered as not found, not as forbidden.
  EXPECT_TRUE(ChannelByID(*s_, customers({5}), op->channel.ID).error().is(ErrKind::not_found));
  EXPECT_EQ(ChannelByID(*s_, customers({5}), op->channel.ID).error().message(),
            "channel #1: not found");
  // These scopes may write and still get an empty list without an error, because channels follow
  // customers and not hosts or sites.
  for (const char* kind : {"host", "site"}) {
    auto none = Channels(*s_, Scope{.Kind = kind, .Refs = {1}, .Write = true}, true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto all = Channels(*s_, Global(), false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(Channels_, ArchiveTakesTheChannelOffMonitorsAndRevivesDisabled) {
  auto a = PutChannel(*s_, Global(), 0, hook("a"), unix_time(1));
  auto b = PutChannel(*s_, Global(), 0, hook("b"), unix_time(1));
  ASSERT_TRUE(a && b);
  const std::string ida = std::to_string(a->channel.ID), idb = std::to_string(b->channel.ID);
  exec("INSERT INTO targets (id, kind, key, created) VALUES (1, 'http', 'http:1', 1)");
  // Monitor 2 lists b, a, b. Taking a out must leave b, b: order and duplicates survive, and
  // monitor 3, which never named a, is unchanged.
  exec(
      "INSERT INTO monitors (id, name, target, interval, timeout, channels, created) VALUES "
      "(1, 'm1', 1, 60, 10, '[" +
      ida + "]', 1), (2, 'm2', 1, 60, 10, '[" + idb + "," + ida + "," + idb +
      "]', 1), (3, 'm3', 1, 60, 10, '[" + idb + "]', 1)");
  ASSERT_TRUE(ArchiveChannel(*s_, Global(), a->channel.ID, unix_time(50)));
  EXPECT_EQ(text("SELECT channels FROM monitors WHERE id = 1"), "[]");
  EXPECT_EQ(text("SELECT channels FROM monitors WHERE id = 2"), "[" + idb + "," + idb + "]");
  EXPECT_EQ(text("SELECT channels FROM monitors WHERE id = 3"), "[" + idb + "]");
  auto live = Channels(*s_, Global(), false);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 1u);
  // The row is kept and can still be read by its id, only marked as archived and switched off.
  auto gone = ChannelByID(*s_, Global(), a->channel.ID);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Archived, unix_time(50));
  EXPECT_FALSE(gone->Enabled);

  // Storing the same name again brings back the old row. It stays disabled until SetChannelEnabled
  // is called, so a revived channel does not start sending by itself.
  auto back = PutChannel(*s_, Global(), 0, hook("a"), unix_time(60));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->created);
  EXPECT_TRUE(base::is_zero(back->channel.Archived));
  EXPECT_FALSE(back->channel.Enabled);
  ASSERT_TRUE(SetChannelEnabled(*s_, Global(), a->channel.ID, true));
  EXPECT_TRUE(ChannelByID(*s_, Global(), a->channel.ID)->Enabled);
}

TEST_F(Channels_, PersonalChannelsAndTheLastTry) {
  auto mine = PutChannel(*s_, Global(), 7, hook("zeta", 3, 7), unix_time(1));
  ASSERT_TRUE(mine);
  // The owner 3 passed in is dropped, since a personal channel belongs to its account alone.
  EXPECT_EQ(mine->channel.Owner, 0);
  ASSERT_TRUE(PutChannel(*s_, Global(), 7, hook("alpha", 0, 7), unix_time(1)));
  ASSERT_TRUE(PutChannel(*s_, Global(), 8, hook("other", 0, 8), unix_time(1)));
  auto own = ChannelsOfUser(*s_, 7);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 2u);
  // Sorted by name, as "alpha" was stored after "zeta". The channel of account 8 is not in the
  // list.
  EXPECT_EQ((*own)[0].Name, "alpha");
  EXPECT_TRUE(
      ArchiveUserChannel(*s_, 8, mine->channel.ID, unix_time(5)).error().is(ErrKind::not_found));
  // Works once, for the account's own channel. A second call finds no live channel and says not
  // found, the same answer account 8 got above.
  ASSERT_TRUE(ArchiveUserChannel(*s_, 7, mine->channel.ID, unix_time(5)));
  EXPECT_TRUE(
      ArchiveUserChannel(*s_, 7, mine->channel.ID, unix_time(6)).error().is(ErrKind::not_found));
  EXPECT_EQ(ChannelsOfUser(*s_, 7)->size(), 1u);

  // The outcome of a test is recorded even though the channel has been archived by now.
  ASSERT_TRUE(RecordChannelTest(*s_, mine->channel.ID, unix_time(99), "failed: HTTP 500"));
  auto stamped = ChannelByID(*s_, Global(), mine->channel.ID);
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->LastTest, unix_time(99));
  EXPECT_EQ(stamped->LastOutcome, "failed: HTTP 500");
}

}  // namespace
}  // namespace kestrane::store::testing
