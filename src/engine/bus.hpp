// The live-update bus: fans small updates out from the engine to whoever listens right now
// (the API's event streams, one subscription each).
//
// Publishers never wait: each subscriber has a queue of 256 updates, and an update that finds a
// queue full is lost for that subscriber alone, without a marker. Nothing is stored or
// replayed. The payload is encoded once by the publisher and the same bytes are shared by every
// subscriber. A subscriber says at subscribing what it may see; the publisher decides once per
// update, before taking the lock, which part of the world the update belongs to, and queues it
// only for the global subscribers and the scoped ones that see that part, so the cost of an
// update does not grow with the scoped subscribers that may not see it. All methods are safe
// to call from several threads; the bus lock is a leaf lock held only while updates are
// queued, so publishing nests inside any caller's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"

namespace kestrane::engine {

// One live update: its kind ("incident", "status", "result", "planned", "event") and its
// payload, already encoded as JSON.
struct Update {
  std::string Kind;
  std::shared_ptr<const std::string> Data;

  // {"kind":…,"data":…}, the form the event stream sends.
  std::string JSON() const;
};

// The members of an update's data that decide who may see it; missing members (or data that
// does not read as a JSON object) leave zero values.
struct UpdateFacts {
  std::string kind;          // "kind"
  std::int64_t id = 0;       // "id"
  std::int64_t target = 0;   // "target"
  std::string subject_kind;  // "subject_kind"
  std::int64_t subject_id = 0;
};
UpdateFacts factsOf(std::string_view data);

// The part of the world an update belongs to: a scoped subscriber sees the update when `id` is
// in its set of that realm; realm none is for global subscribers only.
struct Reach {
  enum class Realm { none, site, host, target };
  Realm realm = Realm::none;
  std::int64_t id = 0;
};
Reach reachOf(std::string_view kind, const UpdateFacts& f);

// What one subscriber may see: given when it subscribes, and again when it changes.
struct Visibility {
  bool all = false;  // a global actor: every update, the scheduler's "planned" runs included
  std::unordered_set<std::int64_t> sites, hosts, targets;
  // Whether an update of that kind with those facts may reach the subscriber.
  bool allows(std::string_view kind, const UpdateFacts& f) const;
};

// One subscriber's queue. Reading is for the subscriber's own thread(s); offers come from the
// bus. A queue stays readable after its subscription is cancelled.
class Subscription {
 public:
  static constexpr std::size_t kRoom = 256;

  // The oldest queued update, or none when the queue is empty.
  std::optional<Update> TryPop();
  // Waits up to `wait` (or until ctx ends) for an update.
  std::optional<Update> Pop(const base::Context& ctx, base::Duration wait);
  // Every queued update at once, oldest first (one lock for the lot).
  std::deque<Update> TakeAll();
  // Updates waiting to be read.
  std::size_t Size() const;

 private:
  friend class Bus;
  // Queues u unless the queue is full, then calls wake_; never blocks on the reader.
  bool offer(const Update& u);

  std::function<void()> wake_;  // set before the bus sees the queue, never changed
  Visibility vis_;              // guarded by the bus's lock: set when subscribed or rescoped
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Update> q_;  // guarded by mu_
};

class Bus {
 public:
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new subscription and the function that ends it. The function removes the queue from the
  // bus (it receives nothing more) but does not empty or close it; calling it twice is harmless.
  // The queue takes only the updates `vis` allows (without it, every update).
  // A reader that cannot wait on the queue passes wake: it is called on the publisher's thread
  // after every update the queue took, under the bus lock, so it must be quick, must not wait
  // and must not call the bus.
  std::pair<std::shared_ptr<Subscription>, std::function<void()>> Subscribe(
      std::function<void()> wake = {});
  std::pair<std::shared_ptr<Subscription>, std::function<void()>> Subscribe(
      Visibility vis, std::function<void()> wake = {});
  // Offers an update with an already encoded payload to every subscriber that may see it,
  // without waiting.
  // Callers that hold a value encode it with the engine's publish helper, which drops a value
  // that has no JSON form.
  void Publish(std::string_view kind, std::string encoded);
  // What a subscriber may see from now on; what waits in its queue and is not allowed any more
  // is dropped. Nothing for a cancelled subscription; a global one stays global.
  void Rescope(const std::shared_ptr<Subscription>& sub, Visibility vis);
  // Subscribers now listening.
  std::size_t Subscribers() const;

 private:
  using index = std::unordered_map<std::int64_t, std::vector<Subscription*>>;
  // The subscribers that see one site, host or target, by its id.
  index& indexFor(Reach::Realm realm);
  void enter(Subscription* s);  // under mu_, by its visibility
  void unindex(Subscription* s);

  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscription>> subs_;  // guarded by mu_; owns the queues below
  std::vector<Subscription*> global_;             // guarded by mu_: they take every update
  index bySite_, byHost_, byTarget_;              // guarded by mu_: the scoped ones
  // Scoped subscribers; while there are none, an update's data is never read.
  std::atomic<std::size_t> scoped_{0};
};

}  // namespace kestrane::engine
