#include "engine/bus.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace kestrane::engine {

namespace {

// Reads the top-level members UpdateFacts names without building the document.
class factsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit factsReader(UpdateFacts& f) : f_(f) {}

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1) take(v);
    return value_done();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 &&
        v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      take(static_cast<std::int64_t>(v));
    }
    return value_done();
  }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t& v) override {
    if (depth_ == 1) {
      if (key_ == "kind") f_.kind = std::move(v);
      if (key_ == "subject_kind") f_.subject_kind = std::move(v);
    }
    return value_done();
  }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override { return ++depth_ > 0; }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return value_done();
  }
  bool start_array(std::size_t) override { return ++depth_ > 0; }
  bool end_array() override {
    --depth_;
    return value_done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  void take(std::int64_t v) {
    if (key_ == "id") f_.id = v;
    if (key_ == "target") f_.target = v;
    if (key_ == "subject_id") f_.subject_id = v;
  }
  bool value_done() {
    if (depth_ == 1) key_.clear();
    return true;
  }

  UpdateFacts& f_;
  int depth_ = 0;
  std::string key_;
};

// Whether a scoped subscriber may ever see an update of this kind; the others ("planned" and
// any kind not known here) go to global subscribers only, without reading their data.
bool scopedKind(std::string_view kind) {
  return kind == "result" || kind == "incident" || kind == "status" || kind == "event";
}

}  // namespace

UpdateFacts factsOf(std::string_view data) {
  UpdateFacts f;
  if (data.empty() || data.front() != '{') return f;  // only an object carries members
  factsReader reader(f);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) f = UpdateFacts{};
  return f;
}

Reach reachOf(std::string_view kind, const UpdateFacts& f) {
  using enum Reach::Realm;
  if (kind == "result" || kind == "incident") return {target, f.target};
  if (kind == "status") return f.kind == "site" ? Reach{site, f.id} : Reach{host, f.id};
  if (kind == "event") {
    // An event a check wrote about its site or host is for those who see that check.
    if (f.target != 0) return {target, f.target};
    if (f.subject_kind == "host") return {host, f.subject_id};
    if (f.subject_kind == "site") return {site, f.subject_id};
    if (f.subject_kind == "target") return {target, f.subject_id};
  }
  return {};
}

bool Visibility::allows(std::string_view kind, const UpdateFacts& f) const {
  if (all) return true;
  const Reach r = reachOf(kind, f);
  switch (r.realm) {
    case Reach::Realm::site:
      return sites.contains(r.id);
    case Reach::Realm::host:
      return hosts.contains(r.id);
    case Reach::Realm::target:
      return targets.contains(r.id);
    case Reach::Realm::none:
      break;
  }
  return false;
}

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
  Visibility all;
  all.all = true;
  return Subscribe(std::move(all), std::move(wake));
}

std::pair<std::shared_ptr<Subscription>, std::function<void()>> Bus::Subscribe(
    Visibility vis, std::function<void()> wake) {
  auto sub = std::make_shared<Subscription>();
  sub->wake_ = std::move(wake);
  sub->vis_ = std::move(vis);
  {
    std::lock_guard lock(mu_);
    subs_.insert(sub);
    enter(sub.get());
  }
  std::weak_ptr<Subscription> weak = sub;
  auto cancel = [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(mu_);
    if (subs_.erase(s) == 0) return;  // cancelled before
    unindex(s.get());
  };
  return {sub, cancel};
}

void Bus::enter(Subscription* s) {
  const Visibility& v = s->vis_;
  if (v.all) {
    global_.push_back(s);
    return;
  }
  for (auto id : v.sites) bySite_[id].push_back(s);
  for (auto id : v.hosts) byHost_[id].push_back(s);
  for (auto id : v.targets) byTarget_[id].push_back(s);
  scoped_.fetch_add(1, std::memory_order_relaxed);
}

void Bus::Rescope(const std::shared_ptr<Subscription>& sub, Visibility vis) {
  std::lock_guard lock(mu_);
  if (!sub || !subs_.contains(sub) || sub->vis_.all) return;
  unindex(sub.get());
  sub->vis_ = std::move(vis);
  enter(sub.get());
  // What was queued under the old visibility and the new one does not allow goes: nothing
  // more can be queued for it once the lock is let go.
  std::lock_guard queue(sub->mu_);
  std::erase_if(sub->q_, [&](const Update& u) {
    return !sub->vis_.allows(u.Kind, factsOf(u.Data ? std::string_view(*u.Data) : ""));
  });
}

Bus::index& Bus::indexFor(Reach::Realm realm) {
  switch (realm) {
    case Reach::Realm::site:
      return bySite_;
    case Reach::Realm::host:
      return byHost_;
    default:
      return byTarget_;
  }
}

void Bus::unindex(Subscription* s) {
  auto drop = [s](std::vector<Subscription*>& v) {
    if (auto it = std::find(v.begin(), v.end(), s); it != v.end()) {
      *it = v.back();
      v.pop_back();
    }
  };
  const Visibility& v = s->vis_;
  if (v.all) {
    drop(global_);
    return;
  }
  auto dropFrom = [&](index& ix, const std::unordered_set<std::int64_t>& ids) {
    for (auto id : ids) {
      auto it = ix.find(id);
      if (it == ix.end()) continue;
      drop(it->second);
      if (it->second.empty()) ix.erase(it);
    }
  };
  dropFrom(bySite_, v.sites);
  dropFrom(byHost_, v.hosts);
  dropFrom(byTarget_, v.targets);
  scoped_.fetch_sub(1, std::memory_order_relaxed);
}

void Bus::Publish(std::string_view kind, std::string encoded) {
  Update u{std::string(kind), std::make_shared<const std::string>(std::move(encoded))};
  // Decided once, outside the lock: which scoped subscribers may see the update. A scoped
  // subscriber that arrives meanwhile misses it, as if it had subscribed a moment later.
  Reach r;
  if (scoped_.load(std::memory_order_relaxed) > 0 && scopedKind(u.Kind)) {
    r = reachOf(u.Kind, factsOf(*u.Data));
  }
  std::lock_guard lock(mu_);
  for (auto* s : global_) s->offer(u);
  if (r.realm == Reach::Realm::none) return;
  const index& ix = indexFor(r.realm);
  if (auto it = ix.find(r.id); it != ix.end()) {
    for (auto* s : it->second) s->offer(u);
  }
}

std::size_t Bus::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace kestrane::engine
