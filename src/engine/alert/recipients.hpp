// Who an alert is for, and what each recipient heard of an incident.
//
// One delivery of an incident event goes to one recipient: a channel (the operators', a
// customer's, or a person's own, routed by a monitor or named by a subscription) or a person's
// mail. Windows and acknowledgements judge a recipient by its audience, the side it hears for:
// the operator's side, a customer and its tree, or a person within their scope. What it heard
// is read from the incident's alert records, keyed by channel, or for a mail by the person's
// login. Dispatch, the release of held openings, reminders, subscriptions, the tailoring of a
// message and the holds all ask here; nothing here writes a record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::store {
struct Alert;
struct Channel;
struct Scope;
}  // namespace kestrane::store

namespace kestrane::engine {

// Whom an alert reaches, as holds and acknowledgements judge it: the customers its recipient
// answers to (a customer's channel, a customer's person, a customer's person's own channel);
// none for the operator's side (the operator's channels, and people bound to no customer).
struct Audience {
  std::vector<std::int64_t> customers;
};

// One recipient of an event's deliveries.
struct Recipient {
  std::int64_t channel = 0;  // the channel it is told through; 0 for a mail
  std::string mail{};        // for a mail, the login of the person it goes to
  Audience who{};
  // The monitors of the check it is told through (its routes); none names the parts its side
  // hears for. A window holds it only when it covers every one.
  std::vector<std::int64_t> through{};
};

// The audience of a person with that scope: a customer scope's customers; the operator's side
// for any other (the operators, and the keepers of hosts and sites).
Audience audienceOf(const store::Scope& scope);
// The audience of a channel read by `reader` (readerOf): a person's channel hears for its
// person, a customer's for its customer, the operators' for the operator's side. A person who
// can no longer be read leaves the channel its customer's, if it names one.
Audience audienceOf(const store::Channel& ch, const std::optional<store::Scope>& reader);

// The detail of a mail's alert record: "email " and the login.
std::string mailDetail(std::string_view login);
// The detail of a held opening: "maintenance window #<id>", and for a mail ", email <login>".
std::string heldDetail(std::int64_t window, const Recipient& r);

// What each recipient heard of one incident, read from its alert records once.
class Hearing {
 public:
  // Whether a record reached its recipient: sent, or still on its way (queued on its lane).
  using Spoke = std::function<bool(const store::Alert&)>;

  Hearing() = default;
  Hearing(const std::vector<store::Alert>& records, const Spoke& spoke);

  // Told of the outage: an opening, a change or a reminder reached it.
  bool heard(const Recipient& r) const;
  // The same for the recipient of a record.
  bool heard(const store::Alert& record) const;
  bool anyoneHeard() const { return !heard_.empty(); }
  // Its opening waited for a window (a held record of its own, or the opening held from
  // everyone, released or not) and nothing of the outage reached it since.
  bool waiting(const Recipient& r) const;
  // Its opening was meant for it and did not reach it (failed, or owed from before a stop
  // and not on its way), and nothing else of the outage did: the end is not for it either.
  bool missed(const Recipient& r) const;
  // The record of its own opening still held, 0 for none.
  std::int64_t held(const Recipient& r) const;
  // The record of the opening held from everyone while it still reads "held", 0 for none.
  std::int64_t heldWhole() const { return wholeHeld_; }
  // The openings held per recipient that still read "held", in record order.
  const std::vector<store::Alert>& stillHeld() const { return stillHeld_; }

  // The login a mail's record names, "" for any other record.
  static std::string mailOf(const store::Alert& record);
  // What tells recipients apart: their channel, or for a mail the person's login.
  static std::string keyOf(const Recipient& r);

 private:
  static std::string keyOf(const store::Alert& record);  // "" for the whole opening's

  std::set<std::string> heard_;
  std::set<std::string> waited_;
  std::set<std::string> missed_;
  std::map<std::string, std::int64_t> held_;
  bool wholeWaited_ = false;
  std::int64_t wholeHeld_ = 0;
  std::vector<store::Alert> stillHeld_;
};

}  // namespace kestrane::engine
