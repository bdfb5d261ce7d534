/*
 * Exercises the site inventory: normalising domains, putting sites under different actor scopes,
 * archiving, restoring and purging them, writing observed state and reading sites back through
 * filters. The tests on a store write through the inventory's functions, largely by the put and
 * make helpers, and check the outcome through its reads or by raw SQL. Hosts web1 and web2 have
 * the ids 1 and 2, and host scopes refer to them by those numbers. The query tests add a fixed
 * population of five sites, and their list helper holds a listing, its count and its figures
 * against one another for the same filter.
 */
#include "store/inventory/sites.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;
using namespace std::chrono_literals;

TEST(NormalizeDomain, Accepts) {
  const std::pair<const char*, const char*> cases[] = {
      {" HTTPS://WWW.Example.COM:8443/p?q#f", "www.example.com"},
      {"http://user:pw@Example.com", "example.com"},
      {"example.com:8080", "example.com"},
      {"example.com/", "example.com"},
      {"example.com/path?x#y", "example.com"},
      {"example.com.", "example.com"},
      {"_dmarc.example.com", "_dmarc.example.com"},
      {"192.0.2.1", "192.0.2.1"},
      {"a-b.c_d.example", "a-b.c_d.example"},
  };
  for (auto [in, want] : cases) {
    auto got = NormalizeDomain(in);
    // ASSERT rather than EXPECT, because the next check dereferences the result. The streamed text
    // is evaluated only when the assertion fails, so error() is not asked of a success.
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(NormalizeDomain, Refuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "site: \"localhost\" is not a domain: invalid"},
      {"-bad.example", "site: \"-bad.example\" is not a domain: invalid"},
      {"bad-.example", "site: \"bad-.example\" is not a domain: invalid"},
      {"a b.example", "site: \"a b.example\" is not a domain: invalid"},
      {"me@example.com", "site: \"me@example.com\" is not a domain: invalid"},
      {"", "site: \"\" is not a domain: invalid"},
      {"example.com..", "site: \"example.com.\" is not a domain: invalid"},
      {"  HTTPS://  ", "site: \"https://\" is not a domain: invalid"},
      {"https://example.com:port/", "site: \"https://example.com:port/\" is not a domain: invalid"},
      {"1http://example.com", "site: \"1http://example.com\" is not a domain: invalid"},
      {"bücher.example", "site: \"bücher.example\" is not a domain: invalid"},
  };
  for (auto [in, want] : cases) {
    auto got = NormalizeDomain(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), want);
    EXPECT_TRUE(got.error().is(ErrKind::invalid));
  }
}

// Base of the store tests. Its helpers write with fixed times and known host ids, so that the
// tests can compare exact values.
class Sites_ : public InventoryStore {
 protected:
  void SetUp() override {
    InventoryStore::SetUp();
    // The tests pair these ids with these names: a scope is built from the number 1 while a put
    // says "web1". Changing one side alone would turn the permission cases into tests of the wrong
    // host.
    host(1, "web1");
    host(2, "web2");
  }
  // Puts at the fixed time 100, which is what Created is later compared with. An empty host name
  // asks for no placement, and an empty source is recorded as "manual" when there is one.
  base::Result<SitePut> put(const Scope& actor, Site site, std::string_view host_name = "",
                            std::string_view source = "") {
    return PutSite(*s_, actor, std::move(site), host_name, source, unix_time(100));
  }
  // Reports a failed put with EXPECT and hands back a default Site, because the ASSERT macros
  // return without a value and cannot be used in a function that returns one. The test then runs
  // on without a usable ID, so look at the first failure reported.
  Site make(const std::string& domain, std::string_view host_name = "") {
    auto r = put(Global(), Site{.Domain = domain}, host_name);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->site : Site{};
  }
  // An enabled HTTP preset monitor of the site whose check last took `ms`.
  void preset(std::int64_t site, std::int64_t ms, const std::string& addr = "192.0.2.7") {
    // The site's id doubles as the id of the target, so the check and the monitor can refer to
    // both without reading back a generated key. The address goes into last_address and last_v4
    // alike and last_v6 is not set, which is why a read later gives Address and V4 the same value
    // and an empty V6.
    const std::string id = std::to_string(site);
    exec("INSERT INTO targets (id, kind, key, created) VALUES (" + id + ", 'http', 'http:" + id +
         "', 1);"
         "INSERT INTO checks (target, interval, timeout, last_total, last_address, last_v4) "
         "VALUES (" +
         id + ", 60, 10, " + std::to_string(ms) + ", '" + addr + "', '" + addr +
         "');"
         "INSERT INTO monitors (name, site, target, interval, timeout, source, created) VALUES "
         "('m', " +
         id + ", " + id + ", 60, 10, 'preset:http', 1);");
  }
};

TEST_F(Sites_, CreateDefaultsAndRevive) {
  auto r = put(Global(),
               Site{.Domain = "Shop.Example",
                    .Tags = {"a"},
                    .CheckURL = "https://x",
                    .PanelState = "suspended"},
               "web1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  // Refers into r, which lives to the end of the test. The id is needed again after the revival
  // below.
  const Site& s = r->site;
  EXPECT_EQ(s.Domain, "shop.example");
  EXPECT_EQ(s.Type, "principal");
  EXPECT_EQ(s.Status, "unknown");
  EXPECT_EQ(s.PanelState, "suspended");
  EXPECT_EQ(s.CheckURL, "https://x");  // a new site is written with its check URL
  EXPECT_EQ(s.Host, 1);
  EXPECT_EQ(s.Created, unix_time(100));
  EXPECT_EQ(text("SELECT source FROM placements"), "manual");

  // The domain exists by now, so this put updates. It replaces the tags instead of merging them:
  // the stored tag "a" is gone because this Site names none.
  auto again = put(Global(), Site{.Domain = "shop.example", .CheckURL = "https://x"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->site.CheckURL, "https://x");
  EXPECT_TRUE(again->site.Tags.empty());

  // The archived row is found whatever the case of the domain. Putting the same domain again
  // brings that row back with its old id and a zero Archived time instead of adding a second one.
  ASSERT_TRUE(ArchiveSite(*s_, Global(), "SHOP.example", unix_time(200)));
  auto revived = put(Global(), Site{.Domain = "shop.example"});
  ASSERT_TRUE(revived);
  EXPECT_EQ(revived->site.ID, s.ID);
  EXPECT_TRUE(base::is_zero(revived->site.Archived));
  EXPECT_EQ(revived->site.Host, 0);  // its old placement stays closed

  // A wrong type is refused on an existing site too, so the check is not limited to creation.
  auto bad_type = put(Global(), Site{.Domain = "shop.example", .Type = "mirror"});
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message(),
            "site shop.example: type must be principal, alias or subdomain");
  // The third argument of scope_of takes away the right to write. Even the global kind is then
  // refused, with its own error kind and not with forbidden.
  EXPECT_TRUE(put(scope_of("global", {}, false), Site{.Domain = "x.example"})
                  .error()
                  .is(ErrKind::read_only));
  EXPECT_EQ(put(Global(), Site{.Domain = "x.example"}, "nohost").error().message(),
            "host nohost: not found");
  // For the global actor a missing parent comes back as a general failed reference that does not
  // say which link was wrong. A narrower scope gets the parent named in its refusal, as the
  // linking test below expects.
  EXPECT_EQ(put(Global(), Site{.Domain = "x.example", .ParentSite = 999}).error().message(),
            "site x.example: references something that does not exist: not found");
}

TEST_F(Sites_, ScopeRulesOfPut) {
  // Three starting positions for a host scope on web1: a site on its own host, one on the other
  // host and one without a host.
  Site placed = make("placed.example", "web1");
  make("elsewhere.example", "web2");
  make("unplaced.example");

  struct Case {
    const char* name;
    Scope actor;
    Site site;
    const char* host_name;
    const char* message;  // empty: accepted
  };
  // A site scope may change its own site but not create one. A host scope must name one of its own
  // hosts to create, and naming web1 does not let it take over unplaced.example, which is on no
  // host yet. The customer case fails on the act of placing: the message speaks of that and not of
  // who owns the site.
  const Case cases[] = {
      {"site scope creates",
       scope_of("site", {placed.ID}),
       {.Domain = "new.example"},
       "",
       "site new.example: forbidden"},
      {"customer scope places",
       scope_of("customer", {1}),
       {.Domain = "placed.example"},
       "web1",
       "site placed.example: placing is the admin's: forbidden"},
      {"host scope creates without host",
       scope_of("host", {1}),
       {.Domain = "new.example"},
       "",
       "site new.example: a host scope declares sites on its hosts: forbidden"},
      {"host scope names a foreign host",
       scope_of("host", {1}),
       {.Domain = "new.example"},
       "web2",
       "host web2: forbidden"},
      {"host scope updates a site not on its hosts",
       scope_of("host", {1}),
       {.Domain = "unplaced.example"},
       "web1",
       "site unplaced.example: forbidden"},
      {"host scope updates a site on another host",
       scope_of("host", {1}),
       {.Domain = "elsewhere.example"},
       "",
       "site elsewhere.example: forbidden"},
      {"host scope creates on its host",
       scope_of("host", {1}),
       {.Domain = "hosted.example"},
       "web1",
       ""},
      {"site scope updates its site",
       scope_of("site", {placed.ID}),
       {.Domain = "placed.example", .Note = "n"},
       "",
       ""},
  };
  for (const Case& tc : cases) {
    // The table is const and put takes its site by value, so this copies the row and leaves the
    // table untouched.
    auto r = put(tc.actor, tc.site, tc.host_name);
    if (std::string(tc.message).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message(), tc.message) << tc.name;
    }
  }
  // Three of the refused cases tried to create this domain. The count shows that a refusal left no
  // row behind.
  EXPECT_EQ(num("SELECT COUNT(*) FROM sites WHERE domain = 'new.example'"), 0);
  auto hosted = SiteByDomain(*s_, Global(), "hosted.example");
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->Host, 1);
  // A placement put by hand, without a source, counts as confirmed at once. One announced by the
  // panel stays pending, as the query fixture below relies on.
  EXPECT_EQ(num("SELECT confirmed FROM placements WHERE site = " + std::to_string(hosted->ID)), 1);
}

TEST_F(Sites_, SiteScopeCannotChangeOwnership) {
  customer(5);
  customer(6);
  auto owned = put(Global(), Site{.Domain = "own.example", .Customer = 5});
  ASSERT_TRUE(owned);
  // Naming another owner is refused, not taken without the owner.
  auto r = put(scope_of("site", {owned->site.ID}),
               Site{.Domain = "own.example", .Customer = 6, .Note = "changed"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "site own.example: customer #6: forbidden");
  auto kept = SiteByDomain(*s_, Global(), "own.example");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Customer, 5);
  // The note travelled in the same put as the refused owner. That it is still empty shows the
  // whole put was dropped, not just the customer.
  EXPECT_EQ(kept->Note, "");
  // Naming the owner it has is no change of owner.
  auto same = put(scope_of("site", {owned->site.ID}),
                  Site{.Domain = "own.example", .Customer = 5, .Note = "changed"});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->site.Customer, 5);
  EXPECT_EQ(same->site.Note, "changed");
}

// A non-global actor may only hang a site under a parent, account or customer it can see.
TEST_F(Sites_, NonGlobalActorCannotLinkWhatItCannotSee) {
  // The customer exists, and accounts 7 and 8 lie on different hosts, so the refusals below come
  // from what the actor can see and not from links to missing rows.
  customer(5);
  account(7, 2);  // on web2
  account(8, 1);  // on web1
  Site foreign = make("foreign.example", "web2");
  Site mine = make("mine.example", "web1");
  const Scope web1 = scope_of("host", {1});

  struct Case {
    const char* name;
    Scope actor;
    Site site;
    // Empty means accepted. %P stands for the id of the foreign site, which is known only at run
    // time, and the loop fills it in.
    const char* message;
  };
  const Case cases[] = {
      {"foreign parent on create",
       web1,
       {.Domain = "alias.example", .Type = "alias", .ParentSite = foreign.ID},
       "site alias.example: parent site #%P: forbidden"},
      {"foreign account on update",
       web1,
       {.Domain = "mine.example", .Account = 7},
       "site mine.example: account #7: forbidden"},
      {"unseen customer on update",
       web1,
       {.Domain = "mine.example", .Customer = 5},
       "site mine.example: customer #5: forbidden"},
      {"site scope: foreign parent",
       scope_of("site", {mine.ID}),
       {.Domain = "mine.example", .ParentSite = foreign.ID},
       "site mine.example: parent site #%P: forbidden"},
      {"own parent and account",
       web1,
       {.Domain = "alias.example", .Type = "alias", .ParentSite = mine.ID, .Account = 8},
       ""},
  };
  for (const Case& tc : cases) {
    std::string want = tc.message;
    if (auto p = want.find("%P"); p != std::string::npos) {
      want.replace(p, 2, std::to_string(foreign.ID));
    }
    auto r = put(tc.actor, tc.site, "web1");
    // For a site scope the first result is thrown away and the put repeated without a host, so
    // that the message compared comes from the rule on parents and not from naming a host.
    if (tc.actor.Kind == kScopeSite) r = put(tc.actor, tc.site);
    if (want.empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message(), want) << tc.name;
      EXPECT_TRUE(r.error().is(ErrKind::forbidden)) << tc.name;
    }
  }
  // The refused update with account 7 stored nothing: the site still has no account.
  EXPECT_EQ(SiteByDomain(*s_, Global(), "mine.example")->Account, 0);

  // Values the site already holds are no new grant: the host scope may keep them.
  ASSERT_TRUE(put(Global(), Site{.Domain = "mine.example", .Customer = 5}));
  // The table above refused this very customer to this scope. The difference is that the site now
  // holds customer 5, so repeating it grants nothing new.
  auto kept = put(web1, Site{.Domain = "mine.example", .Customer = 5, .Note = "n"});
  EXPECT_TRUE(kept) << kept.error().message();
  // The global actor links anything.
  EXPECT_TRUE(
      put(Global(), Site{.Domain = "mine.example", .ParentSite = foreign.ID, .Account = 7}));
}

// Walks one site through its whole life, and the order matters: the later steps depend on the
// state and the placement times that the earlier ones leave.
TEST_F(Sites_, ArchiveRestorePurge) {
  Site s = make("shop.example", "web1");
  make("alias-of-shop.example");
  // Makes the second site a child of the first, to see what a purge does to children.
  exec("UPDATE sites SET parent_site = " + std::to_string(s.ID) +
       " WHERE domain = 'alias-of-shop.example'");
  preset(s.ID, 12);

  EXPECT_TRUE(ArchiveSite(*s_, scope_of("site", {s.ID}), "shop.example", unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
  EXPECT_TRUE(
      RestoreSite(*s_, scope_of("customer", {1}), "shop.example").error().is(ErrKind::forbidden));
  // A site that is not archived cannot be restored and is reported as not found. The message
  // repeats the domain as the caller spelled it.
  EXPECT_EQ(RestoreSite(*s_, Global(), "Shop.Example").error().message(),
            "site Shop.Example: not found");
  // A host scope on the other host gets not found, where the site scope above got forbidden. The
  // answer reads the same as the one for a domain that is gone.
  EXPECT_EQ(ArchiveSite(*s_, scope_of("host", {2}), "shop.example", unix_time(1)).error().message(),
            "site shop.example: not found");
  ASSERT_TRUE(ArchiveSite(*s_, scope_of("host", {1}), "shop.example", unix_time(200)));
  EXPECT_EQ(ArchiveSite(*s_, Global(), "shop.example", unix_time(300)).error().message(),
            "site shop.example: not found");
  // Archiving closed the placement at its own time. The value is still 200 because the second
  // attempt, at 300, found no live site and changed nothing.
  EXPECT_EQ(num("SELECT to_ts FROM placements"), 200);
  ASSERT_TRUE(RestoreSite(*s_, Global(), "shop.example"));
  EXPECT_EQ(num("SELECT archived FROM sites WHERE id = " + std::to_string(s.ID)), 0);

  // A purge is forbidden to the kind of scope that was allowed to archive this site a few lines
  // up.
  EXPECT_TRUE(PurgeSite(*s_, scope_of("host", {1}), "shop.example", unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
  // The site was restored before this, so a purge does not need an archived site.
  ASSERT_TRUE(PurgeSite(*s_, Global(), "SHOP.example", unix_time(400)));
  EXPECT_EQ(num("SELECT COUNT(*) FROM sites WHERE domain = 'shop.example'"), 0);
  EXPECT_EQ(num("SELECT COUNT(*) FROM placements"), 0);
  // The purge deletes the site and its placements but keeps the monitor: it loses its site, is
  // disabled and carries the purge time 400 as its archive time.
  EXPECT_EQ(num("SELECT COUNT(*) FROM monitors WHERE site IS NULL AND enabled = 0 AND "
                "archived = 400"),
            1);
  // The child outlives its parent and merely loses the link.
  EXPECT_EQ(num("SELECT COUNT(*) FROM sites WHERE domain = 'alias-of-shop.example' AND "
                "parent_site IS NULL"),
            1);
  EXPECT_EQ(num("SELECT enabled FROM checks"), 0);  // the check row followed its monitor
  EXPECT_EQ(PurgeSite(*s_, Global(), "shop.example", unix_time(1)).error().message(),
            "site shop.example: not found");
}

// These writers give back a boolean inside the result: it says whether something changed, while
// the result itself says whether the call worked. The leading star takes out the boolean.
TEST_F(Sites_, ObservationWriters) {
  Site s = make("shop.example");
  EXPECT_TRUE(*SetSiteStatus(*s_, s.ID, "down", "timeout", unix_time(10)));
  EXPECT_FALSE(*SetSiteStatus(*s_, s.ID, "down", "timeout", unix_time(20)));
  // A new detail under the same status counts as a change and moves StatusSince to 30. The repeat
  // at 20 changed nothing.
  EXPECT_TRUE(*SetSiteStatus(*s_, s.ID, "down", "dns", unix_time(30)));
  EXPECT_EQ(SiteByID(*s_, Global(), s.ID)->StatusSince, unix_time(30));
  // An unknown site is no error here, just no change. SetPanelState below answers the same id with
  // not found, so the writers differ and a caller must know which one it uses.
  EXPECT_FALSE(*SetSiteStatus(*s_, 999, "ok", "", unix_time(1)));

  EXPECT_TRUE(*SetPanelState(*s_, s.ID, "suspended"));
  EXPECT_FALSE(*SetPanelState(*s_, s.ID, "suspended"));
  EXPECT_EQ(SetPanelState(*s_, 999, "x").error().message(), "site #999: not found");
  EXPECT_TRUE(*SetSystemUser(*s_, s.ID, "u1"));
  EXPECT_TRUE(*SetPanelAddrs(*s_, s.ID, {"192.0.2.1", "192.0.2.2"}));
  EXPECT_FALSE(*SetPanelAddrs(*s_, s.ID, {"192.0.2.1", "192.0.2.2"}));
  // The order of the addresses is part of the value: the same two addresses swapped count as a
  // change.
  EXPECT_TRUE(*SetPanelAddrs(*s_, s.ID, {"192.0.2.2", "192.0.2.1"}));
  EXPECT_TRUE(*SetPanelCreated(*s_, s.ID, unix_time(50)));
  EXPECT_FALSE(*SetPanelCreated(*s_, s.ID, unix_time(50)));
  // A zero time is answered with "no change" even for a site that does not exist, where not found
  // might be expected.
  auto zero = SetPanelCreated(*s_, 999, base::Time{});
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);

  EXPECT_TRUE(*SetSiteProblems(*s_, s.ID, {"no-mx"}));
  // Clearing the list is a change the first time. An empty list is stored as empty text and not as
  // "[]", which raw SQL on this column has to allow for.
  EXPECT_TRUE(*SetSiteProblems(*s_, s.ID, {}));
  EXPECT_EQ(text("SELECT problems FROM sites WHERE id = " + std::to_string(s.ID)), "");
  EXPECT_FALSE(*SetSiteProblems(*s_, s.ID, {}));
  EXPECT_EQ(SetSiteProblems(*s_, 999, {}).error().message(), "site problems: not found");

  ASSERT_TRUE(SetSiteMailService(*s_, s.ID, "postfix"));
  ASSERT_TRUE(SetCanonical(*s_, s.ID, "https://www.shop.example/", "", unix_time(60)));
  // The MX and NS writers find their site by domain, in any case, while the ones above take an id.
  ASSERT_TRUE(SetSiteMX(*s_, "SHOP.example", "ok", "mx1"));
  ASSERT_TRUE(SetSiteNS(*s_, "shop.example", "ours", "ns1"));
  // A single read at the end shows that the writers kept to their own fields and did not undo one
  // another. The addresses are expected in the order of the last write.
  Site got = *SiteByID(*s_, Global(), s.ID);
  EXPECT_EQ(got.PanelState, "suspended");
  EXPECT_EQ(got.SystemUser, "u1");
  EXPECT_EQ(got.PanelAddrs, (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(got.PanelCreated, unix_time(50));
  EXPECT_EQ(got.MailService, "postfix");
  EXPECT_EQ(got.CanonicalURL, "https://www.shop.example/");
  EXPECT_EQ(got.CanonicalChecked, unix_time(60));
  EXPECT_EQ(got.MXState, "ok");
  EXPECT_EQ(got.NSDetail, "ns1");

  // The observers leave an archived site alone.
  ASSERT_TRUE(ArchiveSite(*s_, Global(), "shop.example", unix_time(70)));
  // The call succeeds although nothing is written, so success alone does not prove an update. Had
  // it written, the state would now be empty.
  ASSERT_TRUE(SetSiteMX(*s_, "shop.example", "", ""));
  EXPECT_EQ(SiteByID(*s_, Global(), s.ID)->MXState, "ok");
}

TEST_F(Sites_, CheckURLFollowsTheActorsSites) {
  Site s = make("shop.example", "web1");
  // Spaces around the URL are trimmed before it is stored.
  ASSERT_TRUE(SetCheckURL(*s_, scope_of("host", {1}), s.ID, "  https://shop.example/health "));
  EXPECT_EQ(SiteByID(*s_, Global(), s.ID)->CheckURL, "https://shop.example/health");
  EXPECT_TRUE(
      SetCheckURL(*s_, scope_of("host", {1}, false), s.ID, "").error().is(ErrKind::read_only));
  // A site on another host is reported as not found, with the same wording as for the id 999,
  // which does not exist.
  auto foreign = SetCheckURL(*s_, scope_of("host", {2}), s.ID, "https://evil.example");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "site #" + std::to_string(s.ID) + ": not found");
  EXPECT_EQ(SetCheckURL(*s_, Global(), 999, "x").error().message(), "site #999: not found");
  // An empty string is a valid value here and removes the stored URL.
  ASSERT_TRUE(SetCheckURL(*s_, Global(), s.ID, ""));
  EXPECT_EQ(SiteByID(*s_, Global(), s.ID)->CheckURL, "");
}

// Adds a fixed population. alpha is on web1; beta is an alias on web2; gamma has no host but
// belongs to account 7 of customer 5; delta is a child of beta, owned by customer 5 directly; old
// is archived. The expected lists in the tests follow from these links, so a site added here
// changes many of them.
class SiteQueries_ : public Sites_ {
 protected:
  void SetUp() override {
    // The hosts must exist before the sites are put on them by name.
    Sites_::SetUp();
    customer(5);
    account(7, 1, 5);
    make("alpha.example", "web1");
    auto beta = put(
        Global(),
        Site{
            .Domain = "beta.example", .Type = "alias", .Tags = {"shop", "eu"}, .Note = "Main SHOP"},
        "web2");
    ASSERT_TRUE(beta);
    auto gamma = put(Global(), Site{.Domain = "gamma.example", .Account = 7});
    ASSERT_TRUE(gamma);
    auto delta = put(Global(), Site{.Domain = "delta.example",
                                    .ParentSite = beta->site.ID,
                                    .Customer = 5,
                                    .Tags = {"shopping"}});
    ASSERT_TRUE(delta);
    make("old.example");
    ASSERT_TRUE(ArchiveSite(*s_, Global(), "old.example", unix_time(150)));
    // delta is announced on web1 by the panel but not yet confirmed there.
    ASSERT_TRUE(put(Global(),
                    Site{.Domain = "delta.example",
                         .ParentSite = beta->site.ID,
                         .Customer = 5,
                         .Tags = {"shopping"}},
                    "web2", "api"));
    // delta's tags are named again because a put without tags clears them. Of its two placements
    // the one on web2 is confirmed and this later one is pending, which lets the tests tell apart
    // reads that count pending placements from those that prefer the confirmed one.
    ASSERT_TRUE(put(Global(),
                    Site{.Domain = "delta.example",
                         .ParentSite = beta->site.ID,
                         .Customer = 5,
                         .Tags = {"shopping"}},
                    "web1", "plesk"));
    ids_ = {{"alpha", id("alpha")},
            {"beta", beta->site.ID},
            {"gamma", gamma->site.ID},
            {"delta", delta->site.ID}};
    // Just alpha and beta get a response time, 3 and 2 ms. gamma and delta have none, which the
    // sorting and the minimum filter depend on.
    preset(ids_["alpha"], 3);
    preset(ids_["beta"], 2);
    ASSERT_TRUE(SetSiteStatus(*s_, ids_["alpha"], "down", "", unix_time(1)));
    // Blanks the status to see how the count by status treats it.
    exec("UPDATE sites SET status = '' WHERE domain = 'gamma.example'");
    exec(
        R"(UPDATE sites SET ns_managed = 'ours', problems = '["timeout"]' WHERE domain = 'beta.example')");
  }
  // Reads the table directly, so it also finds the archived site, which ids_ does not hold.
  std::int64_t id(const std::string& name) {
    return num("SELECT id FROM sites WHERE domain = '" + name + ".example'");
  }
  // Gives the first label of each domain in the order of the listing, so "alpha.example" becomes
  // "alpha". On the way it runs the count and the figures with the same actor and filter, so a
  // case that goes through here tests three reads at once.
  std::vector<std::string> list(const SiteFilter& f, const Scope& actor = Global()) {
    std::vector<std::string> out;
    auto r = Sites(*s_, actor, f);
    EXPECT_TRUE(r) << r.error().message();
    for (const Site& s : r.value_or(std::vector<Site>{})) {
      out.push_back(s.Domain.substr(0, s.Domain.find('.')));
    }
    auto n = CountSites(*s_, actor, f);
    EXPECT_TRUE(n) << n.error().message();
    // A failed count turns into -1, which cannot equal a size, so it fails here too instead of
    // passing for an empty list.
    EXPECT_EQ(n.value_or(-1), static_cast<std::int64_t>(out.size()));
    // The figures' listing holds the same sites with the same figures, in any order.
    auto brief = SiteFigures(*s_, actor, f);
    EXPECT_TRUE(brief) << brief.error().message();
    EXPECT_EQ(figures(brief.value_or(std::vector<Site>{})),
              figures(r.value_or(std::vector<Site>{})));
    return out;
  }
  // Takes a copy and sorts it by id, since the two listings may differ in order. What is not
  // printed here, such as the domain or the note, is not compared; a field added to the figures
  // needs adding here as well.
  static std::string figures(std::vector<Site> sites) {
    std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.ID < b.ID; });
    std::string out;
    for (const Site& s : sites) {
      out += std::to_string(s.ID) + " " + base::join(s.Tags, ",") + " " + s.Status + " " +
             base::join(s.Problems, ",") + " " + std::to_string(base::to_unix(s.Archived)) + " " +
             s.NSManaged + " host " + std::to_string(s.Host) + " " +
             std::to_string(s.Response.count()) + "\n";
    }
    return out;
  }
  // The cases read it with at(), which throws on a mistyped name. The square brackets would
  // quietly add the name with the id 0.
  std::map<std::string, std::int64_t> ids_;
};

using Names = std::vector<std::string>;

TEST_F(SiteQueries_, FiltersAndCountsAgree) {
  struct Case {
    const char* name;
    SiteFilter f;
    // In the order of the listing, since comparing vectors compares order as well.
    Names want;
  };
  // Without a filter the listing leaves out archived sites and sorts by domain. Host names match
  // in any case, and delta counts for both hosts because pending placements count. Customer 5
  // reaches gamma through account 7. The tag filter wants the whole tag, so "shop" finds beta but
  // not delta's "shopping", while the search finds both by a part of the text. Unknown ids such as
  // 999 are ignored, and the order of the given ids has no effect.
  const Case cases[] = {
      {"none", {}, {"alpha", "beta", "delta", "gamma"}},
      {"archived too", {.Archived = true}, {"alpha", "beta", "delta", "gamma", "old"}},
      {"archived only wins", {.Archived = false, .ArchivedOnly = true}, {"old"}},
      {"host counts pending", {.Host = "WEB1"}, {"alpha", "delta"}},
      {"host", {.Host = "web2"}, {"beta", "delta"}},
      {"customer directly or by account", {.Customer = 5}, {"delta", "gamma"}},
      {"account", {.Account = 7}, {"gamma"}},
      {"parent", {.Parent = ids_.at("beta")}, {"delta"}},
      {"type", {.Type = "alias"}, {"beta"}},
      {"tag is whole", {.Tag = "shop"}, {"beta"}},
      {"status", {.Status = "down"}, {"alpha"}},
      {"search any case", {.Search = "SHOP"}, {"beta", "delta"}},
      {"search in note", {.Search = "main"}, {"beta"}},
      {"ids", {.IDs = {ids_.at("gamma"), ids_.at("alpha"), 999}}, {"alpha", "gamma"}},
      {"min response whole ms", {.MinResponse = 2500us}, {"alpha", "beta"}},
      {"min response", {.MinResponse = 3ms}, {"alpha"}},
      {"sort by response", {.Sort = "response"}, {"alpha", "beta", "delta", "gamma"}},
      {"no match", {.Tag = "nothing"}, {}},
  };
  // The minimum response is cut to whole milliseconds: 2500us counts as 2 ms, so beta with 2 ms
  // still passes, while 3ms leaves alpha alone.
  for (const Case& tc : cases) EXPECT_EQ(list(tc.f), tc.want) << tc.name;

  // Slowest first, and sites without a response follow by domain. With beta left out as an alias,
  // alpha leads with 3 ms, then delta and gamma.
  SiteFilter slow;
  slow.Sort = "response";
  slow.Type = "principal";
  EXPECT_EQ(list(slow), (Names{"alpha", "delta", "gamma"}));
}

TEST_F(SiteQueries_, ScopesNarrowEveryRead) {
  // A host scope sees delta through its pending placement. The site scope on the next line sees
  // beta together with its child delta, and the customer scope sees gamma through the account.
  EXPECT_EQ(list({}, scope_of("host", {1}, false)), (Names{"alpha", "delta"}));
  EXPECT_EQ(list({}, scope_of("site", {ids_["beta"]}, false)), (Names{"beta", "delta"}));
  EXPECT_EQ(list({}, scope_of("customer", {5}, false)), (Names{"delta", "gamma"}));
  // Scope and filter both have to hold: the scope alone would also give gamma.
  EXPECT_EQ(list({.Tag = "shopping"}, scope_of("customer", {5}, false)), (Names{"delta"}));

  auto hidden = SiteByDomain(*s_, scope_of("site", {ids_["alpha"]}), "beta.example");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "site beta.example: not found");
  EXPECT_EQ(SiteByID(*s_, scope_of("host", {2}), ids_["alpha"]).error().message(),
            "site #" + std::to_string(ids_["alpha"]) + ": not found");
}

TEST_F(SiteQueries_, OneSiteCarriesDerivedFacts) {
  auto alpha = SiteByDomain(*s_, Global(), "ALPHA.example");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->Host, 1);
  EXPECT_EQ(alpha->Response, 3ms);
  EXPECT_EQ(alpha->Address, "192.0.2.7");
  EXPECT_EQ(alpha->V4, "192.0.2.7");
  EXPECT_EQ(alpha->V6, "");
  // The confirmed placement wins over a newer pending one.
  EXPECT_EQ(SiteByDomain(*s_, Global(), "delta.example")->Host, 2);
  // The lookup ignores case but does not clean the domain as NormalizeDomain does, so a trailing
  // dot finds nothing.
  EXPECT_FALSE(SiteByDomain(*s_, Global(), "alpha.example."));
  // Looking up one domain also returns an archived site, which the listings leave out unless
  // asked.
  auto old = SiteByDomain(*s_, Global(), "old.example");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Archived, unix_time(150));
}

TEST_F(SiteQueries_, CountByStatusAndSiteUsers) {
  // gamma's blank status is counted as unknown, together with beta and delta, which makes three.
  // The archived site is not counted.
  auto counts = CountByStatus(*s_, Global());
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"down", 1}, {"unknown", 3}}));
  auto scoped = CountByStatus(*s_, scope_of("host", {1}, false));
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, (std::map<std::string, std::int64_t>{{"down", 1}, {"unknown", 1}}));

  // Three live sites share u1, so their order can be checked: beta.example has 12 characters and
  // comes before the two with 13. u3 is set on the archived site alone and must not appear at all.
  ASSERT_TRUE(SetSystemUser(*s_, ids_["delta"], "u1"));
  ASSERT_TRUE(SetSystemUser(*s_, ids_["alpha"], "u1"));
  ASSERT_TRUE(SetSystemUser(*s_, ids_["beta"], "u1"));
  ASSERT_TRUE(SetSystemUser(*s_, ids_["gamma"], "u2"));
  ASSERT_TRUE(SetSystemUser(*s_, id("old"), "u3"));
  using Users = std::map<std::string, std::vector<std::string>>;
  // Shortest domain first, equal lengths in text order; archived sites are left out.
  EXPECT_EQ(*SiteUsers(*s_, Global(), ""),
            (Users{{"u1", {"beta.example", "alpha.example", "delta.example"}},
                   {"u2", {"gamma.example"}}}));
  // The host name matches in any case, and delta is listed although its placement on web1 is
  // pending.
  EXPECT_EQ(*SiteUsers(*s_, Global(), "WEB1"), (Users{{"u1", {"alpha.example", "delta.example"}}}));
  // A customer scope counts only sites its customers own directly (gamma is through its
  // account).
  EXPECT_EQ(*SiteUsers(*s_, scope_of("customer", {5}), ""), (Users{{"u1", {"delta.example"}}}));
  EXPECT_EQ(*SiteUsers(*s_, scope_of("host", {2}), ""),
            (Users{{"u1", {"beta.example", "delta.example"}}}));
}

}  // namespace
}  // namespace kestrane::store::testing
