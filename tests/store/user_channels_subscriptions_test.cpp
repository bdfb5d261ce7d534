// What a person changes of their own: their personal channels by id and owning account, and
// their subscriptions, one statement each, never another person's.
#include <gtest/gtest.h>

#include "store/alerting/channels.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Two accounts, 7 and 8, each own similar records, and every change is tried with the wrong
// account as well as the right one. personal() creates a channel and returns its id, or 0 after a
// recorded failure; the tests then change records by account and id and read them back to see that
// the other account's are untouched.
class PersonalRecords : public InventoryStore {
 protected:
  std::int64_t personal(const std::string& name, std::int64_t user) {
    Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.OwnerUser = user;
    c.Config = "sealed";
    auto put = PutChannel(*s_, Global(), user, c, unix_time(1));
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }
};

TEST_F(PersonalRecords, ChannelsChangeOnlyForTheirOwner) {
  const std::int64_t mine = personal("pager", 7);
  personal("phone", 7);
  // Both accounts may have a "pager", so names need to be unique only within one account.
  const std::int64_t theirs = personal("pager", 8);

  // The channel exists, but account 8 gets not_found instead of forbidden, so it cannot learn
  // whose id this is.
  EXPECT_TRUE(RenameUserChannel(*s_, 8, mine, "x").error().is(ErrKind::not_found));
  EXPECT_TRUE(SetUserChannelEnabled(*s_, 8, mine, false).error().is(ErrKind::not_found));
  // Account 7 already has a "phone", made above for this clash.
  EXPECT_TRUE(RenameUserChannel(*s_, 7, mine, "phone").error().is(ErrKind::conflict));
  ASSERT_TRUE(RenameUserChannel(*s_, 7, mine, "beeper"));
  ASSERT_TRUE(SetUserChannelEnabled(*s_, 7, mine, false));
  auto own = ChannelsOfUser(*s_, 7);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].Name, "beeper");
  EXPECT_FALSE((*own)[0].Enabled);
  auto other = ChannelByID(*s_, Global(), theirs);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Name, "pager");
  EXPECT_TRUE(other->Enabled);

  // An archived channel is no longer there to change.
  ASSERT_TRUE(ArchiveUserChannel(*s_, 7, mine, unix_time(2)));
  EXPECT_TRUE(SetUserChannelEnabled(*s_, 7, mine, true).error().is(ErrKind::not_found));
}

TEST_F(PersonalRecords, SubscriptionsAreRemovedOnlyByTheirAccount) {
  Subscription sub;
  sub.User = 7;
  sub.SubjectKind = "all";
  auto a = AddSubscription(*s_, sub, unix_time(1));
  ASSERT_TRUE(a);
  // Only the account changes, so the two subscriptions ask for the same thing.
  sub.User = 8;
  auto b = AddSubscription(*s_, sub, unix_time(1));
  ASSERT_TRUE(b);

  auto refused = DeleteSubscription(*s_, 8, a->ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrKind::not_found));
  EXPECT_EQ(refused.error().message(), "not found");
  ASSERT_TRUE(DeleteSubscription(*s_, 7, a->ID));
  EXPECT_FALSE(DeleteSubscription(*s_, 7, a->ID));
  // Account 0 returns the subscription of account 8, so 0 means no narrowing to one account.
  auto left = Subscriptions(*s_, 0);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, b->ID);
}

}  // namespace
}  // namespace kestrane::store::testing
