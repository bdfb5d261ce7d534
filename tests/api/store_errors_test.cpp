// Every refusal the store gives a person's input reaches `fail` with a kind: validation
// texts answer 400, taken names 409, scope refusals 403, missing things 404; none is a 500.
#include <functional>

#include "api/fixture.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/events.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/connectors.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// Makes store calls that must be refused and checks the HTTP code that the server's fail gives
// each error. errOf takes the error out of a Result of any value type, so calls with different
// results fit one table of closures. The loop runs each closure, hands its error to fail with a
// recorder, and compares the code and, where one is given, the message. The closures capture the
// test's locals by reference, so the seeded rows and scopes must outlive the loop.
template <class T>
base::Error errOf(const base::Result<T>& r) {
  EXPECT_FALSE(r);
  // An accepted call has no error to take out. The check above has already failed by then, and
  // this error lets the loop go on to the remaining rows.
  return r ? base::Error::msg("unexpectedly accepted") : r.error();
}

// Seeds one host and two users first: the rows on taken logins need ann to exist, and the rename
// rows need bob as the user being renamed.
TEST_F(APITest, StoreRefusalsAnswerByKind) {
  store::Host h;
  h.Name = "web1";
  auto web1 = store::PutHost(*st, store::Global(), h, now);
  ASSERT_TRUE(web1);
  const std::int64_t hid = web1->host.ID;
  store::User taken;
  taken.Login = "ann";
  taken.Scope = store::Global();
  auto ann = store::CreateUser(*st, store::Global(), taken, "hash", now);
  ASSERT_TRUE(ann);
  store::User other = taken;
  other.Login = "bob";
  auto bob = store::CreateUser(*st, store::Global(), other, "hash", now);
  ASSERT_TRUE(bob);
  // The two scopes fail for different reasons: this one spans everything but may not write, while
  // hostScope may write but covers web1 alone.
  const store::Scope ro = scope_of("global", {}, false);
  const store::Scope hostScope = scope_of("host", {hid}, true);

  struct Case {
    std::string name;
    // The call is kept as a closure so that it runs inside the loop, under the trace with its
    // row's name, and not while the table is being built.
    std::function<base::Error()> run;
    int code;
    // Left empty where the code alone is checked, as for the login already taken on creation; the
    // loop then skips the comparison.
    std::string text;  // the whole message
  };
  const std::vector<Case> cases = {
      {"host name", [&] { return errOf(store::PutHost(*st, store::Global(), {}, now)); }, 400,
       "host: a name is required"},
      {"host by a read-only actor", [&] { return errOf(store::PutHost(*st, ro, h, now)); }, 403,
       "read-only scope"},
      {"new host by a host scope",
       [&] {
         // web9 lies outside a scope that lists web1 alone, so a host's token cannot add hosts;
         // the refusal names the host.
         store::Host n;
         n.Name = "web9";
         return errOf(store::PutHost(*st, hostScope, n, now));
       },
       403, "host web9: forbidden"},
      {"unknown host", [&] { return errOf(store::HostByName(*st, store::Global(), "nope")); }, 404,
       "host nope: not found"},
      {"user without password",
       [&] {
         store::User u;
         u.Login = "carl";
         return errOf(store::CreateUser(*st, store::Global(), u, "", now));
       },
       400, "user: a login and a password are required"},
      {"user login as email",
       [&] {
         // Everything else is filled in, a password included, so the address in the login is the
         // one thing left to refuse.
         store::User u;
         u.Login = "carl@example.com";
         return errOf(store::CreateUser(*st, store::Global(), u, "hash", now));
       },
       400, "user: a login is not an email address — email is a separate field"},
      {"user login taken",
       [&] {
         // Differs from the seeded ann in case alone, so a 409 here proves that logins are
         // compared without regard to case.
         store::User u;
         u.Login = "ANN";
         return errOf(store::CreateUser(*st, store::Global(), u, "hash", now));
       },
       409, ""},
      {"user scope names nothing",
       [&] {
         // A limited scope with no ids is refused when it is made, instead of being stored as a
         // user who can reach nothing.
         store::User u;
         u.Login = "dora";
         u.Scope = scope_of("host", {}, false);
         return errOf(store::CreateUser(*st, store::Global(), u, "hash", now));
       },
       400, "user: scope host names nothing"},
      {"user scope unknown kind",
       [&] {
         store::User u;
         u.Login = "dora";
         u.Scope = scope_of("planet", {1}, false);
         return errOf(store::CreateUser(*st, store::Global(), u, "hash", now));
       },
       400, "user: unknown scope kind \"planet\""},
      {"rename to nothing", [&] { return errOf(store::RenameUser(*st, bob->ID, "  ")); }, 400,
       "user: a login cannot be empty"},
      {"rename to an email", [&] { return errOf(store::RenameUser(*st, bob->ID, "b@x")); }, 400,
       "user: a login is not an email address — email is a separate field"},
      {"rename to a taken login", [&] { return errOf(store::RenameUser(*st, bob->ID, "Ann")); },
       409, "user: the login \"Ann\" is already taken (logins are not case-sensitive)"},
      {"rename a missing user", [&] { return errOf(store::RenameUser(*st, 999, "zed")); }, 404,
       "user #999: not found"},
      {"token scope names nothing",
       [&] {
         store::Token t;
         t.Scope = scope_of("site", {}, false);
         return errOf(store::CreateToken(*st, store::Global(), t, now));
       },
       400, "token: scope site names nothing"},
      {"token wider than its creator",
       [&] {
         // The creator's own scope is the ceiling: a token limited to web1 cannot hand out one
         // that covers everything.
         store::Token t;
         t.Scope = store::Global();
         return errOf(store::CreateToken(*st, hostScope, t, now));
       },
       403, ""},
      {"token naming a missing host",
       [&] {
         // A list that names a host nobody has answers 404, while an empty list, as in the site
         // row above, is a 400.
         store::Token t;
         t.Scope = scope_of("host", {4242}, false);
         return errOf(store::CreateToken(*st, store::Global(), t, now));
       },
       404, ""},
      {"customer kind",
       [&] {
         store::Customer c;
         c.Kind = "friend";
         c.Name = "x";
         return errOf(store::CreateCustomer(*st, store::Global(), c, now));
       },
       400, "customer: kind must be customer or reseller, not \"friend\""},
      {"customer name", [&] { return errOf(store::CreateCustomer(*st, store::Global(), {}, now)); },
       400, "customer: a name is required"},
      {"identity",
       [&] { return errOf(store::AddIdentity(*st, store::Global(), store::Identity{})); }, 400,
       "identity: kind and value are required"},
      {"connector name",
       [&] { return errOf(store::PutConnector(*st, store::Global(), {}, "k", now)); }, 400,
       "connector: a name is required"},
      {"connector kind",
       [&] {
         // The connector rows form a ladder: each fills in what the row before was refused for, so
         // the checks are met in the order name, kind, URL, host, key. A new required field would
         // shift the messages of the rows after it.
         store::Connector c;
         c.Name = "p1";
         return errOf(store::PutConnector(*st, store::Global(), c, "k", now));
       },
       400, "connector p1: kind must be plesk"},
      {"connector url",
       [&] {
         store::Connector c;
         c.Name = "p1";
         c.Kind = "plesk";
         return errOf(store::PutConnector(*st, store::Global(), c, "k", now));
       },
       400, "connector p1: a URL is required"},
      {"connector host",
       [&] {
         store::Connector c;
         c.Name = "p1";
         c.Kind = "plesk";
         c.URL = "https://panel.example";
         return errOf(store::PutConnector(*st, store::Global(), c, "k", now));
       },
       400, "connector p1: the host the panel runs on is required"},
      {"connector key",
       [&] {
         store::Connector c;
         c.Name = "p1";
         c.Kind = "plesk";
         c.URL = "https://panel.example";
         c.Host = hid;
         return errOf(store::PutConnector(*st, store::Global(), c, "", now));
       },
       400, "connector p1: an API key is required"},
      {"host group name", [&] { return errOf(store::PutHostGroup(*st, store::Global(), {}, now)); },
       400, "host group: a name is required"},
      {"host group rename",
       [&] { return errOf(store::RenameHostGroup(*st, store::Global(), 1, " ")); }, 400,
       "host group: a name is required"},
      {"site type",
       [&] {
         // The domain is a good one, so that the refusal can come from the type and not from the
         // domain check tried in the next row.
         store::Site s;
         s.Domain = "a.example";
         s.Type = "mirror";
         return errOf(store::PutSite(*st, store::Global(), s, "", "", now));
       },
       400, "site a.example: type must be principal, alias or subdomain"},
      {"site domain",
       [&] {
         store::Site s;
         s.Domain = "not a domain";
         return errOf(store::PutSite(*st, store::Global(), s, "", "", now));
       },
       400, "site: \"not a domain\" is not a domain: invalid"},
      {"monitor target",
       [&] { return errOf(store::CreateMonitor(*st, store::Global(), {}, store::Target{}, now)); },
       400, "monitor: a target kind and key are required"},
      {"event time", [&] { return errOf(store::AddEvent(*st, store::Event{})); }, 400,
       "event: a time is required"},
      {"results target",
       [&] { return errOf(store::Results(*st, store::Global(), store::ResultFilter{}, now)); }, 400,
       "results: a target is required"},
      {"account", [&] { return errOf(store::PutAccount(*st, store::Global(), {}, now)); }, 400,
       "account: a host and a name are required"},
      {"window needs an end",
       [&] {
         store::MaintenanceWindow w;
         w.ScopeKind = "all";
         return errOf(store::DeclareWindow(*st, store::Global(), w, now));
       },
       400, ""},
      {"channel kind and name",
       [&] { return errOf(store::PutChannel(*st, store::Global(), 0, store::Channel{}, now)); },
       400, "channel: a kind and a name are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = c.run();
    // A fresh recorder for each row, so that a code left by an earlier answer cannot pass for this
    // one.
    http::Recorder rec;
    srv->fail(rec, err);
    // The message is printed on a mismatch because rows with an empty text have no other check
    // that would show it.
    EXPECT_EQ(rec.code(), c.code) << err.message();
    if (!c.text.empty()) {
      EXPECT_EQ(err.message(), c.text);
    }
  }
  // A right code is not enough: a refusal of a person's input must not be logged as a failure of
  // the service either.
  EXPECT_FALSE(logged("msg=api")) << "a refusal was answered as a failure of the service";
}

}  // namespace
}  // namespace kestrane::api::testing
