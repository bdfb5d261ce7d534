// Subscriptions: a person's standing orders (tell me about this subject from this severity
// up, through this channel of mine or by mail), the rows of the main file's `subscriptions`.
//
// Reads run on the pool; each write is one transaction of the main file's serialised write.
// All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/file.hpp"

namespace kestrane::store {

class Store;

struct Subscription {
  std::int64_t ID = 0;          // "id"
  std::int64_t User = 0;        // "user"
  std::string SubjectKind;      // "subject_kind": "all", "host", "site" or "monitor"
  std::int64_t SubjectRef = 0;  // "subject_ref", left out when 0
  std::int64_t Channel = 0;     // "channel": one of the user's channels; 0 = plain mail
  std::string MinSeverity;      // "min_severity": info, warning, down or critical
  base::Time Created{};         // "created"
};

// One user's subscriptions, or everyone's for user 0, by id.
base::Result<std::vector<Subscription>> Subscriptions(Store& s, std::int64_t user);
// Validates and stores one subscription (created = now) and answers the stored row. An empty
// floor becomes "warning"; refusals are of kind invalid. A subscription equal to one the user
// holds (subject, channel and floor) is not stored again: that one is answered, with *made
// false. A user holding kMaxSubscriptions already is refused ("subscription: at most 200
// subscriptions an account; remove one first", kind conflict).
base::Result<Subscription> AddSubscription(Store& s, Subscription sub, base::Time now,
                                           bool* made = nullptr);
// Removes the user's subscription with that id in one statement; a bare "not found" when the
// user holds none with that id (another user's row is never touched, nor told apart).
base::Result<void> DeleteSubscription(Store& s, std::int64_t user, std::int64_t id);
// Reads the seven columns in table order.
Subscription scanSubscription(const Row& r);

}  // namespace kestrane::store
