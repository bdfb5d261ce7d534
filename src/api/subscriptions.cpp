// The subscription routes: what one account hears about, on which of its channels. They act
// for the signed-in account only; a token has no account and so no subscriptions.
#include "store/alerting/subscriptions.hpp"

#include <nlohmann/json.hpp>

#include "api/alerting_admin.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/alerting_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kSubscriptionDecl[] = {
    {"subject_kind", Type::string}, {"host", Type::string},     {"site", Type::string},
    {"monitor", Type::integer},     {"channel", Type::integer}, {"min_severity", Type::string},
};

constexpr std::string_view kNoAccount = "subscriptions belong to accounts: sign in";

// The id of the subject a subscription names, seen under the actor's scope.
base::Result<std::int64_t> subjectRef(Server& srv, const Actor& a, const nlohmann::json& body,
                                      std::string_view kind) {
  std::string host, site;
  std::int64_t monitor = 0;
  if (auto ok = decl::all({decl::take(body, "host", host), decl::take(body, "site", site),
                           decl::take(body, "monitor", monitor)});
      !ok) {
    return base::fail(ok.error());
  }
  if (kind == "all") return 0;
  if (kind == "host") {
    auto h = store::HostByName(srv.st(), a.Scope, host);
    if (!h) return base::fail(h.error());
    return h->ID;
  }
  if (kind == "site") {
    auto s = store::SiteByDomain(srv.st(), a.Scope, site);
    if (!s) return base::fail(s.error());
    return s->ID;
  }
  if (kind == "monitor") {
    auto m = store::MonitorByID(srv.st(), a.Scope, monitor);
    if (!m) return base::fail(m.error());
    return m->ID;
  }
  return base::fail(bad("subject_kind: all, host, site or monitor"));
}

// Where the messages go: a channel the account may use, or, for channel 0, the account's
// e-mail address, which must then exist.
base::Result<void> checkChannel(Server& srv, const Actor& a, std::int64_t channel) {
  if (channel == 0) {
    auto u = store::UserByID(srv.st(), a.Scope, a.User, a.User);
    if (!u || u->Email.empty()) {
      return base::fail(bad("no email on the account: set one, or choose a channel"));
    }
    return {};
  }
  // Mend: any channel id was taken, so an account could have its alerts sent through a
  // channel of another customer or another person. An account may use its own channels, its
  // customers' channels, and, when global, the operators'; archived channels are none of them.
  const auto c = store::ChannelByID(srv.st(), store::Global(), channel);
  if (c && mayUseChannel(srv, a, *c, ChannelUse::subscription)) return {};
  return base::fail(base::Error(base::ErrKind::forbidden,
                                "channel: one the account may use (its own, its customer's, or "
                                "the operators')"));
}

}  // namespace

void Server::subscriptions(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  std::int64_t user = a.User;
  if (administrator(a)) {
    if (const std::int64_t named = queryInt64(r, "user"); named != 0) user = named;
  }
  // Account 0 would read everybody's subscriptions: it has none of its own.
  if (user == 0) return json(w, 200, JSON{{"subscriptions", JSON::array()}});
  auto list_of = store::Subscriptions(st_, user);
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"subscriptions", jsonList(*list_of)}});
}

void Server::addSubscription(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (a.User == 0) return fail(w, bad(std::string(kNoAccount)));
  auto body = decode(r, kSubscriptionDecl);
  if (!body) return fail(w, body.error());
  store::Subscription sub;
  sub.User = a.User;
  if (auto ok = decl::all({decl::take(*body, "subject_kind", sub.SubjectKind),
                           decl::take(*body, "channel", sub.Channel),
                           decl::take(*body, "min_severity", sub.MinSeverity)});
      !ok) {
    return fail(w, ok.error());
  }
  auto ref = subjectRef(*this, a, *body, sub.SubjectKind);
  if (!ref) return fail(w, ref.error());
  sub.SubjectRef = *ref;
  if (auto ok = checkChannel(*this, a, sub.Channel); !ok) return fail(w, ok.error());
  bool created = false;
  auto stored = store::AddSubscription(st_, sub, now(), &created);
  if (!stored) return fail(w, stored.error());
  // Asking again for a subscription the account holds changes nothing: it is answered as it is.
  if (!created) {
    return json(w, 200, JSON{{"subscription", store::to_json(*stored)}, {"existing", true}});
  }
  audit(a, "subscription.add", "user", a.User,
        {{"subject", stored->SubjectKind},
         {"ref", stored->SubjectRef},
         {"channel", stored->Channel}});
  json(w, 201, JSON{{"subscription", store::to_json(*stored)}});
}

void Server::deleteSubscription(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (a.User == 0) return fail(w, bad(std::string(kNoAccount)));
  const std::int64_t id = queryID(r);
  if (auto done = store::DeleteSubscription(st_, a.User, id); !done) return fail(w, done.error());
  audit(a, "subscription.remove", "user", a.User, {{"id", id}});
  json(w, 200, JSON{{"ok", true}});
}

}  // namespace kestrane::api
