// Who an alert is for and what each recipient heard: the audience of a person, a channel and
// a held record's addressee, and the ledger of an incident's alert records.
#include "engine/alert/recipients.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/impl.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/frame/scope.hpp"
#include "store/history/alerts.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/monitors.hpp"

namespace kestrane::engine {

namespace {

constexpr std::string_view kMail = "email ";
constexpr std::string_view kHeldMail = ", email ";

bool toldOfOutage(std::string_view kind) {
  return kind == "open" || kind == "changed" || kind == "reminder";
}

}  // namespace

Audience audienceOf(const store::Scope& scope) {
  Audience a;
  if (store::ActsForCustomers(scope)) a.customers = scope.Refs;
  return a;
}

Audience audienceOf(const store::Channel& ch, const std::optional<store::Scope>& reader) {
  if (ch.OwnerUser != 0 && reader) return audienceOf(*reader);
  Audience a;
  if (ch.Owner != 0) a.customers = {ch.Owner};
  return a;
}

std::string mailDetail(std::string_view login) { return std::string(kMail) + std::string(login); }

std::string heldDetail(std::int64_t window, const Recipient& r) {
  std::string d = fmt::format("maintenance window #{}", window);
  if (r.channel == 0 && !r.mail.empty()) d += std::string(kHeldMail) + r.mail;
  return d;
}

std::string Hearing::mailOf(const store::Alert& record) {
  if (record.Channel != 0) return {};
  const std::string_view d = record.Detail;
  if (d.starts_with(kMail)) return std::string(d.substr(kMail.size()));
  if (const auto at = d.find(kHeldMail);
      d.starts_with("maintenance window #") && at != std::string_view::npos) {
    return std::string(d.substr(at + kHeldMail.size()));
  }
  return {};
}

std::string Hearing::keyOf(const Recipient& r) {
  return r.channel != 0 ? fmt::format("channel:{}", r.channel) : "mail:" + r.mail;
}

std::string Hearing::keyOf(const store::Alert& record) {
  if (record.Channel != 0) return fmt::format("channel:{}", record.Channel);
  std::string login = mailOf(record);
  return login.empty() ? std::string() : "mail:" + login;
}

Hearing::Hearing(const std::vector<store::Alert>& records, const Spoke& spoke) {
  for (const auto& a : records) {
    const std::string key = keyOf(a);
    const bool held = a.Kind == "open" && a.Outcome == "held";
    const bool released = a.Kind == "open" && a.Outcome == "released";
    if (key.empty()) {
      // A record without an addressee is the opening held from everyone (or released since).
      if (held || released) wholeWaited_ = true;
      if (held) wholeHeld_ = a.ID;
      continue;
    }
    if (held || released) waited_.insert(key);
    if (held) {
      held_[key] = a.ID;
      stillHeld_.push_back(a);
    }
    if (toldOfOutage(a.Kind) && spoke(a)) {
      heard_.insert(key);
    } else if (a.Kind == "open" && !held && !released) {
      missed_.insert(key);
    }
  }
}

bool Hearing::missed(const Recipient& r) const {
  const std::string key = keyOf(r);
  return !heard_.contains(key) && missed_.contains(key);
}

bool Hearing::heard(const Recipient& r) const { return heard_.contains(keyOf(r)); }

bool Hearing::heard(const store::Alert& record) const {
  const std::string key = keyOf(record);
  return !key.empty() && heard_.contains(key);
}

bool Hearing::waiting(const Recipient& r) const {
  const std::string key = keyOf(r);
  return !heard_.contains(key) && (wholeWaited_ || waited_.contains(key));
}

std::int64_t Hearing::held(const Recipient& r) const {
  auto it = held_.find(keyOf(r));
  return it == held_.end() ? 0 : it->second;
}

// ---- the engine's side: recipients read from the store ----

Recipient EngineImpl::recipientOf(const store::Channel& ch) {
  Recipient r;
  r.channel = ch.ID;
  r.who = audienceOf(ch, ch.OwnerUser != 0 ? readerOf(ch) : std::nullopt);
  return r;
}

Recipient EngineImpl::recipientOf(const store::User& u, std::int64_t channel) {
  Recipient r;
  r.channel = channel;
  if (channel == 0) r.mail = u.Login;
  r.who = audienceOf(u.Scope);
  return r;
}

std::optional<Recipient> EngineImpl::recipientOf(const store::Alert& record) {
  if (record.Channel != 0) {
    auto ch = store::ChannelByID(st_, store::Global(), record.Channel);
    if (!ch) return std::nullopt;
    return recipientOf(*ch);
  }
  const std::string login = Hearing::mailOf(record);
  if (login.empty()) return std::nullopt;
  // Held mails are few and judged once a minute at most: the accounts are read whole rather
  // than through the sign-in read, which carries the secrets.
  auto users = store::Users(st_, store::Global());
  if (!users) return std::nullopt;
  for (const auto& u : *users) {
    if (u.Login == login) return recipientOf(u, 0);
  }
  return std::nullopt;
}

Hearing EngineImpl::hearing(std::int64_t incident) {
  if (incident == 0) return {};
  auto records = store::Alerts(st_, store::Global(), incident);
  if (!records) return {};
  return Hearing(*records, [this](const store::Alert& a) { return spoke(a); });
}

std::string EngineImpl::subjectParty(std::int64_t monitor) {
  if (monitor == 0) return laneOwner(Audience{});
  auto mon = store::MonitorByID(st_, store::Global(), monitor);
  if (!mon || mon->Owner == 0) return laneOwner(Audience{});
  return laneOwner(Audience{{mon->Owner}});
}

std::string EngineImpl::laneOwner(const Audience& who) {
  // A customer's people and channels count under the top of its tree, however deep, so that
  // no number of accounts or sub-customers of one tree takes more than one owner's share.
  if (who.customers.empty()) return "operators";
  std::set<std::int64_t> tops;
  for (std::int64_t c : who.customers) {
    auto top = store::CustomerTop(st_, c);
    tops.insert(top ? *top : c);
  }
  std::string key = "customers";
  char sep = ':';
  for (std::int64_t c : tops) {
    key += fmt::format("{}{}", sep, c);
    sep = ',';
  }
  return key;
}

}  // namespace kestrane::engine
