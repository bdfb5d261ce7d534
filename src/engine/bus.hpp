// The live-update bus: fans small updates out from the engine to whoever listens right now
// (the API's event streams, one subscription each).
//
// Publishers never wait: each subscriber has a queue of 256 updates, and an update that finds a
// queue full is lost for that subscriber alone, without a marker. Nothing is stored or
// replayed. The payload is encoded once by the publisher and the same bytes are shared by every
// subscriber. All methods are safe to call from several threads; the bus lock is a leaf lock
// held only while sends are attempted, so publishing nests inside any caller's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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
  // A reader that cannot wait on the queue passes wake: it is called on the publisher's thread
  // after every update the queue took, under the bus lock, so it must be quick, must not wait
  // and must not call the bus.
  std::pair<std::shared_ptr<Subscription>, std::function<void()>> Subscribe(
      std::function<void()> wake = {});
  // Offers an update with an already encoded payload to every subscriber, without waiting.
  // Callers that hold a value encode it with the engine's publish helper, which drops a value
  // that has no JSON form.
  void Publish(std::string_view kind, std::string encoded);
  // Subscribers now listening.
  std::size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscription>> subs_;  // guarded by mu_
};

}  // namespace kestrane::engine
