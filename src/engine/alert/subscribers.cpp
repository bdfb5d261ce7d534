// Subscriptions: the personal standing orders served after every dispatch, through the
// subscriber's own channel or by plain mail, each worded from a monitor the person may read
// and delivered with its alert record.
#include <fmt/format.h>

#include <map>
#include <set>

#include "config/config.hpp"
#include "engine/alert/message.hpp"
#include "engine/alert/wording.hpp"
#include "engine/impl.hpp"
#include "notify/notify.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

void EngineImpl::notifySubscribers(Wording& w, const Withhold& withheld, const Tailor& tailor) {
  const planned& p = w.p;
  const store::Incident& inc = w.inc;
  auto subs = store::Subscriptions(st_, 0);
  if (!subs || subs->empty()) return;
  const store::Monitor* first = nullptr;
  for (const auto& mon : p.monitors) {
    if (mon.Enabled) {
      first = &mon;
      break;
    }
  }
  const std::vector<std::int64_t> sites = p.sites();
  // A recovery or a close is measured by the outage it ends, "first" by "ok", which ranks 0;
  // an opening and a reminder carry the incident's severity as their own.
  const int rank = severityRank(inc.Severity);

  // Each person with the monitor their alerts are worded from (none when no monitor fits).
  struct Person {
    store::User user;
    std::optional<store::Monitor> speaker;
  };
  std::map<std::int64_t, std::optional<Person>> people;
  // Keyed by the whole pair: two people never shadow each other's channel.
  std::set<std::pair<std::int64_t, std::int64_t>> served;
  for (const auto& sub : *subs) {
    bool matches = false;
    if (sub.SubjectKind == "all") {
      matches = true;
    } else if (sub.SubjectKind == "host") {
      matches = p.host != 0 && sub.SubjectRef == p.host;
    } else if (sub.SubjectKind == "site") {
      matches = std::find(sites.begin(), sites.end(), sub.SubjectRef) != sites.end();
    } else if (sub.SubjectKind == "monitor") {
      for (const auto& mon : p.monitors) {
        if (mon.ID == sub.SubjectRef) matches = true;
      }
    }
    if (!matches || rank < severityRank(sub.MinSeverity)) continue;

    auto known = people.find(sub.User);
    if (known == people.end()) {
      std::optional<Person> person;
      auto u = store::UserByID(st_, store::Global(), 0, sub.User);
      if (u && !u->Disabled && scopeCovers(u->Scope, p)) {
        person = Person{*u, speaker(p, first, u->Scope)};
      }
      known = people.emplace(sub.User, std::move(person)).first;
    }
    if (!known->second) continue;
    const store::User& user = known->second->user;
    const std::optional<store::Monitor>& said = known->second->speaker;
    if (!served.insert({sub.User, sub.Channel}).second) continue;
    const std::int64_t monitor = said ? said->ID : 0;

    if (sub.Channel > 0) {
      auto ch = store::ChannelByID(st_, store::Global(), sub.Channel);
      if (!ch || ch->OwnerUser != user.ID || !ch->Enabled || !base::is_zero(ch->Archived)) {
        continue;
      }
      const Recipient r = recipientOf(user, sub.Channel);
      if (withheld && withheld(r, monitor)) continue;
      notify::Message copy = words(w, said);
      copy.Urgency = notify::Level(ch->Urgency, copy.Kind, copy.Severity);
      if (tailor) tailor(copy, r.who);
      deliver(r, monitor, inc.ID, copy, w.now);
    } else if (sub.Channel == 0 && !user.Email.empty()) {
      const Recipient r = recipientOf(user, 0);
      if (withheld && withheld(r, monitor)) continue;
      notify::Message copy = words(w, said);
      if (tailor) tailor(copy, r.who);
      deliverMail(user, monitor, inc.ID, copy, w.now);
    }
  }
}

bool EngineImpl::scopeCovers(const store::Scope& scope, const planned& p) {
  if (scope.Kind.empty() || scope.Kind == store::kScopeGlobal) return true;
  // A customer's people see the machines their sites stand on; that is no reason to hear of
  // another customer's site there (one handed away from them included).
  const bool byHost = scope.Kind != store::kScopeCustomer || p.sites().empty();
  if (byHost && p.host != 0 && store::HostByID(st_, scope, p.host)) return true;
  for (std::int64_t site : p.sites()) {
    if (store::SiteByID(st_, scope, site)) return true;
  }
  for (const auto& mon : p.monitors) {
    if (store::MonitorByID(st_, scope, mon.ID)) return true;
  }
  return false;
}

void EngineImpl::deliverMail(const store::User& u, std::int64_t monitor, std::int64_t incident,
                             const notify::Message& m, base::Time now) {
  store::Alert rec;
  rec.TS = now;
  rec.Incident = incident;
  rec.Monitor = monitor;
  rec.Kind = m.Kind;
  rec.Detail = mailDetail(u.Login);
  auto added = store::AddAlert(st_, rec);
  best_effort(added, "alert not recorded", base::Attr("user", u.Login));
  queueMail(u, incident, m, monitor, added.value_or(0));
}

void EngineImpl::queueMail(const store::User& u, std::int64_t incident, const notify::Message& m,
                           std::int64_t monitor, std::int64_t id, int tried) {
  // Every mail goes through the one relay: the mail lanes together count as one owner, so a
  // relay that stalls holds only that owner's share of the delivery threads.
  queueDelivery(fmt::format("mail:{}", u.ID), "mail relay",
                Delivery{id, incident, m.Kind, subjectParty(monitor)}, [this, u, id, m, tried] {
                  // Mail's turn that comes in a stop waits for the next start, as a channel's does.
                  if (leftForNextStart(id)) return;
                  const base::Context ctx = deliveryContext(30s);
                  std::string body = m.Text();
                  if (!m.URL.empty()) body += "\n" + m.URL + "\n";
                  markTry(id, tried + 1, mailDetail(u.Login));
                  auto sent = notify::SendPlain(ctx, MailConfig(), {u.Email}, m.Head(), body);
                  if (!sent && ctx.done() && stopping()) {
                    log_.info("alert delivery left for the next start", {base::Attr("alert", id)});
                    return;
                  }
                  if (!sent) {
                    best_effort(
                        store::UpdateAlert(st_, id, "failed", tried + 1, sent.error().message()),
                        "alert outcome not recorded", base::Attr("alert", id));
                    log_.warn("subscription mail",
                              {base::Attr("user", u.Login), base::Attr("err", sent.error())});
                    return;
                  }
                  best_effort(store::UpdateAlert(st_, id, "sent", tried + 1, mailDetail(u.Login)),
                              "alert outcome not recorded", base::Attr("alert", id));
                });
}

}  // namespace kestrane::engine
