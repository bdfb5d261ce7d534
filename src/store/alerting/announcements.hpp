// Announcements: one plain mail (a subject and a body) written by an operator to the top-level
// customers and resellers, all of them or those with a site on one server, stored with one
// pending mail row per recipient (the history file's `announcements` and `announcement_mails`
// tables). The engine's announcer takes the pending mails one at a time in id order and
// records each outcome; the announcement is finished when its last mail is done.
//
// The recipients are read from the main file (customers and sites) with the global scope: the
// API offers announcements to administrators only, so nothing here takes a scope. Creating and
// marking are each one transaction of the history file's serialised write; reads run on the
// pools. Every function is safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;

// Who an announcement reaches: a customer without a parent that has a contact address.
struct Recipient {
  std::int64_t Customer = 0;
  std::string Name{};
  std::string Kind{};   // "customer" or "reseller"
  std::string Email{};  // the contact's "email", trimmed
};

// One row of `announcements`.
struct Announcement {
  std::int64_t ID = 0;
  base::Time Created{};
  std::string CreatedBy{};  // the actor's display name
  std::string Subject{};
  std::string Body{};
  std::string Audience{};   // "all", or the name of the server whose customers it went to
  std::int64_t Window = 0;  // the maintenance window it announces; 0 for none
  std::int64_t Total = 0;   // recipients
  std::int64_t Sent = 0;
  std::int64_t Failed = 0;
  base::Time Finished{};  // when the last mail was done; zero while mails are pending
};

// A pending mail as the announcer takes it.
struct AnnouncementMail {
  std::int64_t ID = 0;  // the mail row
  std::int64_t Announcement = 0;
  std::string Email{};
  std::string Name{};
  std::string Subject{};
  std::string Body{};
};

// The recipients of an announcement to every customer (server empty) or to those with a site
// on the host of exactly that name: the live customers without a parent and with an address,
// limited for a server to those at the top of the chain (at most 10 parent steps) of a live
// site's customer placed there. Resellers first, then by lower-cased name.
base::Result<std::vector<Recipient>> AnnounceRecipients(Store& s, std::string_view server);

// Stores the announcement with Created = now and Total = the number of recipients, and one
// pending mail row per recipient in their order; the announcement and its mails are written
// together or not at all. Answers the stored record with its id. An announcement without
// recipients is finished at once.
base::Result<Announcement> CreateAnnouncement(Store& s, Announcement a,
                                              const std::vector<Recipient>& recipients,
                                              base::Time now);

// The mail to send next: the lowest pending mail of the lowest unfinished announcement; none
// when nothing is pending.
base::Result<std::optional<AnnouncementMail>> NextAnnouncementMail(Store& s);

// Records one mail's outcome at now: sent when failure is empty, else failed with that text.
// Answers whether the announcement is finished by it. "announcement mail #<id>: not found"
// for a missing row; a mail already done is left alone (answered false).
base::Result<bool> MarkAnnouncementMail(Store& s, std::int64_t mail, std::string_view failure,
                                        base::Time now);

// The newest announcements, highest id first, at most limit (50 when limit is 0 or less).
base::Result<std::vector<Announcement>> Announcements(Store& s, int limit);

}  // namespace kestrane::store
