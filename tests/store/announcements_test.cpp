// Announcements on a real state directory: who they reach (from customers and placements in
// the main file), and their runs and mails in the history file.
#include "store/alerting/announcements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using Names = std::vector<std::string>;

class Announce : public InventoryTest {
 protected:
  // A customer whose contact holds an e-mail address (or the raw contact text given).
  std::int64_t addressed(const std::string& name, const std::string& email, std::int64_t parent = 0,
                         const std::string& kind = "customer") {
    const std::int64_t id = seed_customer(name, parent, kind);
    insert("UPDATE customers SET contact = json_object('email', ?) WHERE id = ?", email, id);
    return id;
  }
  Names names(std::string_view server) {
    auto got = AnnounceRecipients(st(), server);
    EXPECT_TRUE(got) << got.error().message();
    Names out;
    if (got) {
      for (const auto& r : *got) out.push_back(r.Name);
    }
    return out;
  }
  template <class T, class... A>
  T hvalue(std::string_view sql, const A&... args) {
    auto r = st().history().db().query(sql, args...).template one<T>();
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : T{};
  }
  std::vector<Recipient> three() {
    return {{1, "a", "customer", "a@example.test"},
            {2, "b", "customer", "b@example.test"},
            {3, "c", "reseller", "c@example.test"}};
  }
  Announcement create(const std::vector<Recipient>& to, const std::string& subject = "Works") {
    Announcement a;
    a.Subject = subject;
    a.Body = "Tonight.";
    a.Audience = "all";
    a.CreatedBy = "ops";
    auto made = CreateAnnouncement(st(), a, to, now_);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : Announcement{};
  }
};

TEST_F(Announce, RecipientsAreTheAddressedTopOfEachChain) {
  const std::int64_t web1 = seed_host("web1"), web2 = seed_host("web2"), web3 = seed_host("web3"),
                     web4 = seed_host("web4");
  const std::int64_t beta = addressed("beta", "  beta@example.test\n", 0, "reseller");
  const std::int64_t alpha = addressed("Alpha", "alpha@example.test");
  const std::int64_t alpha2 = addressed("alpha2", "alpha2@example.test");
  // Never recipients: a sub-customer with an address, a top-level one without, an archived
  // one, one whose contact does not decode and one whose address is not text.
  addressed("sub", "sub@example.test", alpha);
  seed_customer("noaddr");
  const std::int64_t gone = addressed("gone", "gone@example.test");
  insert("UPDATE customers SET archived = 5 WHERE id = ?", gone);
  const std::int64_t broken = seed_customer("broken");
  insert("UPDATE customers SET contact = '{' WHERE id = ?", broken);
  const std::int64_t numeric = seed_customer("numeric");
  insert("UPDATE customers SET contact = '{\"email\": 7}' WHERE id = ?", numeric);

  // web1: a site of beta's customer three levels down, and a site without a customer.
  const std::int64_t c1 = seed_customer("c1", beta), c2 = seed_customer("c2", c1),
                     c3 = seed_customer("c3", c2);
  place(site("deep.example", c3), web1);
  place(site("orphan.example"), web1);
  // web2: Alpha's site; alpha2's one site left web2 and its other is archived.
  place(site("alpha.example", alpha), web2);
  place(site("moved.example", alpha2), web2, 100);
  const std::int64_t retired = site("retired.example", alpha2);
  place(retired, web2);
  insert("UPDATE sites SET archived = 5 WHERE id = ?", retired);
  // web3: a chain deeper than ten steps under beta; web4: a loop of parents.
  std::int64_t at = beta;
  for (int i = 0; i < 11; ++i) at = seed_customer("d" + std::to_string(i), at);
  place(site("far.example", at), web3);
  const std::int64_t l1 = seed_customer("l1"), l2 = seed_customer("l2", l1);
  insert("UPDATE customers SET parent = ? WHERE id = ?", l2, l1);
  place(site("loop.example", l2), web4);

  struct Case {
    const char* server;
    Names want;
  } cases[] = {
      {"", {"beta", "Alpha", "alpha2"}},
      {"web1", {"beta"}},
      {"web2", {"Alpha"}},
      {"web3", {}},
      {"web4", {}},
      {"nowhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(names(c.server), c.want);
  }
  auto all = AnnounceRecipients(st(), "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Email, "beta@example.test");
  EXPECT_EQ((*all)[0].Kind, "reseller");
  EXPECT_EQ((*all)[0].Customer, beta);
}

TEST_F(Announce, MailsGoInOrderAndFinishTheRun) {
  const Announcement first = create(three());
  const Announcement second = create({{4, "d", "customer", "d@example.test"}}, "Later");
  EXPECT_EQ(first.Total, 3);
  EXPECT_TRUE(base::is_zero(first.Finished));
  EXPECT_GT(second.ID, first.ID);

  // The first run's mails, one after the other; the second and a failed outcome.
  std::vector<std::pair<std::string, std::string>> outcomes = {
      {"a@example.test", ""}, {"b@example.test", "smtp: 550 no"}, {"c@example.test", ""}};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto next = NextAnnouncementMail(st());
    ASSERT_TRUE(next && *next);
    const AnnouncementMail m = **next;
    EXPECT_EQ(m.Announcement, first.ID);
    EXPECT_EQ(m.Email, outcomes[i].first);
    EXPECT_EQ(m.Subject, "Works");
    EXPECT_EQ(m.Body, "Tonight.");
    auto finished = MarkAnnouncementMail(st(), m.ID, outcomes[i].second, now_);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(*finished, i + 1 == outcomes.size());
  }
  auto runs = Announcements(st(), 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  const Announcement& done = (*runs)[1];
  EXPECT_EQ(done.ID, first.ID);
  EXPECT_EQ(done.Sent, 2);
  EXPECT_EQ(done.Failed, 1);
  EXPECT_EQ(done.Finished, now_);
  EXPECT_EQ(
      hvalue<std::string>("SELECT error FROM announcement_mails WHERE email = ?", "b@example.test"),
      "smtp: 550 no");
  EXPECT_EQ(hvalue<std::int64_t>("SELECT count(*) FROM announcement_mails WHERE sent_ts = ?",
                                 base::to_unix(now_)),
            3);

  // A mail marked twice is counted once.
  const std::int64_t a_mail =
      hvalue<std::int64_t>("SELECT id FROM announcement_mails WHERE email = 'a@example.test'");
  auto again = MarkAnnouncementMail(st(), a_mail, "late", now_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(hvalue<std::int64_t>("SELECT sent + failed FROM announcements WHERE id = ?", first.ID),
            3);

  // Then the second run, then nothing.
  auto next = NextAnnouncementMail(st());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->Subject, "Later");
  ASSERT_TRUE(MarkAnnouncementMail(st(), (*next)->ID, "", now_));
  next = NextAnnouncementMail(st());
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);

  auto missing = MarkAnnouncementMail(st(), 9999, "", now_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrKind::not_found));
  EXPECT_EQ(missing.error().message(), "announcement mail #9999: not found");
}

TEST_F(Announce, ACreateThatFailsLeavesNothing) {
  auto refuse = st().history().write([](Tx& tx) {
    return tx.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON announcement_mails WHEN NEW.email = "
        "'b@example.test' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  ASSERT_TRUE(refuse) << refuse.error().message();
  Announcement a;
  a.Subject = "s";
  a.Body = "b";
  auto made = CreateAnnouncement(st(), a, three(), now_);
  ASSERT_FALSE(made);
  EXPECT_EQ(hvalue<std::int64_t>("SELECT count(*) FROM announcements"), 0);
  EXPECT_EQ(hvalue<std::int64_t>("SELECT count(*) FROM announcement_mails"), 0);
}

TEST_F(Announce, RunsListNewestFirstWithinTheLimit) {
  for (int i = 0; i < 52; ++i) create({}, "run " + std::to_string(i));
  struct Case {
    int limit;
    std::size_t want;
  } cases[] = {{0, 50}, {-3, 50}, {3, 3}, {100, 52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto runs = Announcements(st(), c.limit);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), c.want);
    EXPECT_EQ(runs->front().Subject, "run 51");
  }
  // A run without recipients has nothing pending: it is finished as it is made.
  auto runs = Announcements(st(), 1);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->front().Finished, now_);
  auto next = NextAnnouncementMail(st());
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

}  // namespace
}  // namespace kestrane::store::testing
