#include "engine/bus.hpp"

#include <utility>

namespace kestrane::engine {

std::string Update::JSON() const {
  std::string out = "{\"kind\":\"";
  out += Kind;  // kinds are fixed words of the engine, never outside text
  out += "\",\"data\":";
  out += Data ? *Data : std::string("null");
  out += "}";
  return out;
}

bool Subscription::offer(const Update& u) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= kRoom) return false;
    q_.push_back(u);
  }
  cv_.notify_one();
  if (wake_) wake_();
  return true;
}

std::optional<Update> Subscription::TryPop() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  Update u = std::move(q_.front());
  q_.pop_front();
  return u;
}

std::optional<Update> Subscription::Pop(const base::Context& ctx, base::Duration wait) {
  const auto until = std::chrono::steady_clock::now() + std::min(wait, ctx.remaining());
  // The context's cancellation wakes the wait; the callback takes the lock so that its wake-up
  // cannot slip in between the predicate test and the sleep. It is made before the lock is
  // taken because it runs at once when the context has already ended.
  std::stop_callback on_stop(ctx.token(), [this] {
    { std::lock_guard held(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return !q_.empty() || ctx.done(); });
  if (q_.empty()) return std::nullopt;
  Update u = std::move(q_.front());
  q_.pop_front();
  return u;
}

std::deque<Update> Subscription::TakeAll() {
  std::deque<Update> all;
  std::lock_guard lock(mu_);
  all.swap(q_);
  return all;
}

std::size_t Subscription::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

std::pair<std::shared_ptr<Subscription>, std::function<void()>> Bus::Subscribe(
    std::function<void()> wake) {
  auto sub = std::make_shared<Subscription>();
  sub->wake_ = std::move(wake);
  {
    std::lock_guard lock(mu_);
    subs_.insert(sub);
  }
  std::weak_ptr<Subscription> weak = sub;
  auto cancel = [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(mu_);
    subs_.erase(s);
  };
  return {sub, cancel};
}

void Bus::Publish(std::string_view kind, std::string encoded) {
  Update u{std::string(kind), std::make_shared<const std::string>(std::move(encoded))};
  std::lock_guard lock(mu_);
  for (const auto& s : subs_) s->offer(u);
}

std::size_t Bus::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace kestrane::engine
