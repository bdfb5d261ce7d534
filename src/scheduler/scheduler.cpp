#include "scheduler/scheduler.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kestrane::scheduler {

namespace {

constexpr Duration kDefaultInterval = std::chrono::minutes(5);
constexpr Duration kFirstSpan = std::chrono::seconds(60);
constexpr Duration kSlideCounted = std::chrono::seconds(1);

Duration checked_interval(Duration d) { return d.count() > 0 ? d : kDefaultInterval; }

// Anything outside (0, 1], NaN included, falls back to half the rate.
double checked_share(double share) { return share > 0 && share <= 1 ? share : 0.5; }

// The first of t + k × interval (k ≥ 1) that lies after now; t itself when already after now.
Time past(Time t, Duration interval, Time now) {
  if (t > now) return t;
  const auto steps = (now - t) / interval + 1;
  return t + steps * interval;
}

}  // namespace

Duration phase(int64_t id, Duration span) {
  if (span.count() <= 0) return Duration(0);
  uint64_t h = 0xcbf29ce484222325ULL;
  auto u = static_cast<uint64_t>(id);
  for (int i = 0; i < 8; ++i) {
    h ^= (u >> (8 * i)) & 0xff;
    h *= 0x100000001b3ULL;
  }
  return Duration(static_cast<int64_t>(h % static_cast<uint64_t>(span.count())));
}

void Scheduler::Bucket::refill(Time now) {
  if (base::is_zero(last)) {
    last = now;
    return;
  }
  const Duration elapsed = now - last;
  if (elapsed.count() <= 0) return;
  tokens += std::chrono::duration<double>(elapsed).count() * rate;
  tokens = std::min(tokens, capacity());
  last = now;
}

Scheduler::Bucket Scheduler::new_bucket(double rate) {
  Bucket b;
  b.rate = rate;
  b.tokens = b.capacity();
  return b;
}

Scheduler::Scheduler(double global, double per_host, double share)
    : global_(new_bucket(global)), per_host_(per_host), share_(checked_share(share)) {}

Scheduler::State* Scheduler::find(int64_t id) {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &states_[it->second];
}

const Scheduler::State* Scheduler::find(int64_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &states_[it->second];
}

void Scheduler::touch(size_t idx) {
  const State& s = states_[idx];
  Time t = s.next;
  for (const auto& o : s.one_shots) t = std::min(t, o.at);
  earliest_[idx] = t;
}

double Scheduler::rate_for(const std::string& key) const {
  return incident_.contains(key) ? per_host_ * share_ : per_host_;
}

Scheduler::Bucket* Scheduler::bucket_for(const std::string& key, Time now) {
  if (key.empty()) return nullptr;
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(key, new_bucket(rate_for(key))).first;
  it->second.refill(now);
  return &it->second;
}

Scheduler::Bucket* Scheduler::kind_for(const std::string& kind, Time now) {
  if (kind.empty()) return nullptr;
  auto rate = kind_rates_.find(kind);
  if (rate == kind_rates_.end()) return nullptr;
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(kind, new_bucket(rate->second)).first;
  it->second.refill(now);
  return &it->second;
}

void Scheduler::release(const std::string& bucket) {
  if (bucket.empty()) return;
  auto it = in_flight_.find(bucket);
  if (it == in_flight_.end()) return;
  if (it->second > 0) --it->second;
  if (it->second <= 0) in_flight_.erase(it);
}

void Scheduler::Set(Entry e, Time now) {
  std::lock_guard lock(mu_);
  ++generation_;
  e.Interval = checked_interval(e.Interval);
  if (auto it = index_.find(e.ID); it != index_.end()) {
    State& s = states_[it->second];
    s.e = std::move(e);
    if (s.next - now > s.e.Interval) s.next = now + phase(s.e.ID, s.e.Interval);
    touch(it->second);
    return;
  }
  State s;
  s.next = now + phase(e.ID, std::min(kFirstSpan, e.Interval));
  s.fresh = true;
  s.e = std::move(e);
  add(std::move(s));
}

void Scheduler::SetAt(Entry e, Time next) {
  std::lock_guard lock(mu_);
  ++generation_;
  e.Interval = checked_interval(e.Interval);
  if (auto it = index_.find(e.ID); it != index_.end()) {
    State& s = states_[it->second];
    s.e = std::move(e);
    s.next = next;
    s.fresh = false;
    touch(it->second);
    return;
  }
  State s;
  s.next = next;
  s.e = std::move(e);
  add(std::move(s));
}

void Scheduler::add(State s) {
  // A check removed while its run was in flight and registered again before that run ended
  // is still running: it takes the run back, so the run's Done releases its destination once
  // and no second run of the check starts meanwhile.
  if (auto o = orphans_.find(s.e.ID); o != orphans_.end()) {
    s.running = true;
    s.run_bucket = std::move(o->second);
    orphans_.erase(o);
  }
  const int64_t id = s.e.ID;
  states_.push_back(std::move(s));
  earliest_.push_back(Time{});
  index_.emplace(id, states_.size() - 1);
  touch(states_.size() - 1);
}

void Scheduler::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const size_t idx = it->second;
  index_.erase(it);
  // The run in flight keeps its destination slot until its Done arrives.
  if (states_[idx].running) orphans_[id] = std::move(states_[idx].run_bucket);
  const size_t last = states_.size() - 1;
  if (idx != last) {
    states_[idx] = std::move(states_[last]);
    earliest_[idx] = earliest_[last];
    index_[states_[idx].e.ID] = idx;
  }
  states_.pop_back();
  earliest_.pop_back();
}

void Scheduler::Schedule(int64_t id, Time due, scheduler::Priority priority, std::string reason) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  states_[it->second].one_shots.push_back(OneShot{due, priority, std::move(reason)});
  touch(it->second);
}

bool Scheduler::ScheduleOnce(int64_t id, Time due, scheduler::Priority priority,
                             std::string reason) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  State& s = states_[it->second];
  for (const auto& o : s.one_shots) {
    if (o.reason == reason) return false;
  }
  s.one_shots.push_back(OneShot{due, priority, std::move(reason)});
  touch(it->second);
  return true;
}

int Scheduler::Cancel(int64_t id, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return 0;
  State& s = states_[it->second];
  const auto gone =
      std::erase_if(s.one_shots, [&](const OneShot& o) { return o.reason == reason; });
  if (gone > 0) touch(it->second);
  return static_cast<int>(gone);
}

void Scheduler::Defer(int64_t id, Time t) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  State& s = states_[it->second];
  if (t > s.next) {
    s.next = t;
    touch(it->second);
  }
}

void Scheduler::SetNext(int64_t id, Time t) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  states_[it->second].next = t;
  touch(it->second);
}

bool Scheduler::Postpone(int64_t id, Time now) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  State& s = states_[it->second];
  if (s.e.Interval.count() <= 0) return false;
  const Time to = now + s.e.Interval;
  if (!(to > s.next)) return false;
  s.next = to;
  touch(it->second);
  ++stats_.Postponed;
  return true;
}

void Scheduler::SetIncident(const std::string& bucket, bool on) {
  std::lock_guard lock(mu_);
  ++generation_;
  if (on) {
    incident_.insert(bucket);
  } else {
    incident_.erase(bucket);
  }
  if (auto it = buckets_.find(bucket); it != buckets_.end()) it->second.rate = rate_for(bucket);
}

bool Scheduler::Marked(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  return incident_.contains(bucket);
}

void Scheduler::SetBudget(double global, double per_host, double share) {
  std::lock_guard lock(mu_);
  ++generation_;
  global_.rate = global;
  per_host_ = per_host;
  share_ = checked_share(share);
  for (auto& [key, b] : buckets_) b.rate = rate_for(key);
}

void Scheduler::SetKindRates(const std::map<std::string, double>& rates) {
  std::lock_guard lock(mu_);
  ++generation_;
  kind_rates_.clear();
  for (const auto& [kind, rate] : rates) {
    if (rate > 0) kind_rates_.emplace(kind, rate);
  }
  kinds_.clear();
}

void Scheduler::gather(Time now, std::vector<Cand>& out) {
  for (size_t idx = 0; idx < states_.size(); ++idx) {
    if (earliest_[idx] > now) continue;
    State& s = states_[idx];
    for (size_t i = 0; i < s.one_shots.size(); ++i) {
      const OneShot& o = s.one_shots[i];
      if (o.at <= now) out.push_back(Cand{idx, o.at, o.priority, static_cast<int>(i)});
    }
    if (s.next > now) continue;
    if (s.running) {
      ++stats_.Skipped;
      s.next = past(s.next, s.e.Interval, now);
      touch(idx);
    } else if (max_slide_.count() > 0 && now - s.next > max_slide_) {
      ++stats_.Skipped;
      s.next = now + phase(s.e.ID, s.e.Interval);
      touch(idx);
    } else {
      out.push_back(Cand{idx, s.next, s.e.Priority, -1});
    }
  }
}

Run Scheduler::take(const Cand& c, Time now) {
  State& s = states_[c.idx];
  s.running = true;
  s.run_bucket = s.e.Bucket;
  if (!s.e.Bucket.empty()) ++in_flight_[s.e.Bucket];

  Run r;
  r.ID = s.e.ID;
  r.Due = c.due;
  r.Slide = now - c.due;
  r.Priority = c.priority;
  if (c.shot < 0) {
    if (s.fresh) {
      // The first routine run of a new check moves it to its own place in the period.
      s.fresh = false;
      s.next = now + phase(s.e.ID, s.e.Interval);
    } else {
      s.next = past(c.due, s.e.Interval, now);
    }
  } else {
    auto shot = s.one_shots.begin() + c.shot;
    r.OneShot = true;
    r.Reason = std::move(shot->reason);
    s.one_shots.erase(shot);
  }
  touch(c.idx);

  ++stats_.Runs;
  if (r.Slide > kSlideCounted) {
    ++stats_.Slides;
    stats_.SlideSum += r.Slide;
    stats_.SlideMax = std::max(stats_.SlideMax, r.Slide);
  }
  return r;
}

std::vector<Run> Scheduler::Next(Time now, int max) {
  std::vector<Run> runs;
  if (max < 1) return runs;
  std::lock_guard lock(mu_);
  ++generation_;
  ++calls_;
  stop_ = Hold::none;
  closed_.clear();
  const auto pass = [&](State& s, Hold why) {
    s.held = why;
    s.held_call = calls_;
  };

  std::vector<Cand> cands;
  gather(now, cands);
  auto at_limit = [this](const std::string& bucket) {
    if (bucket.empty()) return false;
    auto f = in_flight_.find(bucket);
    return f != in_flight_.end() && f->second >= per_dest_;
  };
  // A destination is closed for the rest of this call once its in-flight limit is reached or
  // its tokens are spent: nothing in the call gives either back. A backlog can hold most of
  // the table for a few destinations, and passing over their candidates one pop at a time
  // would hold the lock for the whole backlog on every tick. So the candidates of destinations
  // already at their limit are left out before the heap is made, and the call ends as soon as
  // every candidate left belongs to a closed destination. A candidate never popped reads its
  // destination's reason from closed_.
  std::erase_if(cands, [&](const Cand& c) {
    State& s = states_[c.idx];
    if (!at_limit(s.e.Bucket)) return false;
    pass(s, Hold::in_flight);
    return true;
  });
  std::unordered_map<std::string_view, std::size_t> left;  // candidates in the heap, per bucket
  for (const Cand& c : cands) {
    if (const std::string& b = states_[c.idx].e.Bucket; !b.empty()) ++left[b];
  }
  std::size_t open = cands.size();  // candidates in the heap of destinations not closed
  auto close = [&](const std::string& bucket, Hold why) {
    if (closed_.emplace(bucket, why).second) open -= left[bucket];
  };

  // A backlog can hold most of the table while a call takes a few dozen runs, so the due
  // candidates are ordered lazily: a heap, popped in priority, due-time and id order.
  auto later = [this](const Cand& a, const Cand& b) {
    return std::tuple(a.priority, a.due, states_[a.idx].e.ID, a.shot) >
           std::tuple(b.priority, b.due, states_[b.idx].e.ID, b.shot);
  };
  std::make_heap(cands.begin(), cands.end(), later);
  global_.refill(now);

  for (auto end = cands.end(); open > 0 && end != cands.begin(); --end) {
    if (std::ssize(runs) >= max) {
      stop_ = Hold::slots;
      break;
    }
    std::pop_heap(cands.begin(), end, later);
    const Cand& c = *(end - 1);
    State& s = states_[c.idx];
    const std::string& bucket = s.e.Bucket;
    if (!bucket.empty()) {
      --left[bucket];
      if (auto f = closed_.find(bucket); f != closed_.end()) {
        pass(s, f->second);
        continue;
      }
    }
    --open;
    // A check taken in this call is running from then on, so this also keeps a check to one
    // run per call.
    if (s.running) continue;
    if (global_.tokens < 1) {
      stop_ = Hold::global;
      break;
    }
    Bucket* dest = bucket_for(bucket, now);
    if (dest != nullptr && dest->tokens < 1) {
      pass(s, Hold::destination);
      close(bucket, Hold::destination);
      continue;
    }
    Bucket* kind = kind_for(s.e.Kind, now);
    if (kind != nullptr && kind->tokens < 1) {
      pass(s, Hold::kind);
      continue;
    }
    global_.tokens -= 1;
    if (kind != nullptr) kind->tokens -= 1;
    if (dest != nullptr) dest->tokens -= 1;
    runs.push_back(take(c, now));
    if (dest != nullptr) {
      if (at_limit(bucket)) {
        close(bucket, Hold::in_flight);
      } else if (dest->tokens < 1) {
        close(bucket, Hold::destination);
      }
    }
  }
  return runs;
}

void Scheduler::Done(int64_t id) {
  std::lock_guard lock(mu_);
  ++generation_;
  if (State* s = find(id)) {
    s->running = false;
    release(s->run_bucket);
    s->run_bucket.clear();
    return;
  }
  if (auto o = orphans_.find(id); o != orphans_.end()) {
    release(o->second);
    orphans_.erase(o);
  }
}

std::optional<Time> Scheduler::NextDue(int64_t id) const {
  std::lock_guard lock(mu_);
  const State* s = find(id);
  if (s == nullptr) return std::nullopt;
  Time t = s->next;
  for (const auto& o : s->one_shots) t = std::min(t, o.at);
  return t;
}

std::optional<Time> Scheduler::RoutineDue(int64_t id) const {
  std::lock_guard lock(mu_);
  const State* s = find(id);
  if (s == nullptr) return std::nullopt;
  return s->next;
}

Hold Scheduler::hold_of(const State& s) const {
  // Passed over in the latest call for a reason of its own; otherwise, when that call stopped
  // early, it never got that far.
  if (s.held_call == calls_) return s.held;
  if (auto f = closed_.find(s.e.Bucket); f != closed_.end()) return f->second;
  return stop_;
}

scheduler::Stats Scheduler::Stats(Time now) const {
  std::lock_guard lock(mu_);
  scheduler::Stats st = stats_;
  st.Entries = static_cast<int>(states_.size());
  const State* oldest = nullptr;
  for (const State& s : states_) {
    if (s.running) {
      ++st.Running;
    } else if (s.next <= now) {
      ++st.Pending;
      if (oldest == nullptr || s.next < oldest->next ||
          (s.next == oldest->next && s.e.ID < oldest->e.ID)) {
        oldest = &s;
      }
    }
  }
  if (oldest != nullptr) {
    st.Lag = now - oldest->next;
    st.LagID = oldest->e.ID;
    st.LagHold = hold_of(*oldest);
  }
  return st;
}

std::vector<Upcoming> Scheduler::UpcomingRuns(Time now, Duration within, int limit) const {
  // A candidate run; seq keeps a routine run before the one-shots of the same entry and time.
  struct Early {
    Time at;
    int64_t id;
    size_t seq;
    const std::string* reason;  // null for a routine run
  };
  const auto earlier = [](const Early& a, const Early& b) {
    return std::tie(a.at, a.id, a.seq) < std::tie(b.at, b.id, b.seq);
  };
  const size_t cap = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;
  std::vector<Early> best;  // a max-heap of the earliest `cap` runs seen so far
  std::vector<Upcoming> rows;
  uint64_t gen_seen = 0;
  {
    // Under the lock only the scan and a heap of at most `cap` runs: a long horizon over a big
    // plan never builds, let alone sorts, every run while the loop waits for the lock.
    std::lock_guard lock(mu_);
    const UpcomingCache& kept = upcoming_;
    if (limit > 0 && kept.valid && kept.generation == generation_ && kept.within == within &&
        kept.limit == limit && kept.rows.size() == static_cast<size_t>(limit) && now >= kept.now) {
      return kept.rows;
    }
    const Time horizon = now + within;
    size_t seq = 0;
    const auto offer = [&](Early c) {
      if (best.size() < cap) {
        best.push_back(c);
        std::push_heap(best.begin(), best.end(), earlier);
      } else if (earlier(c, best.front())) {
        std::pop_heap(best.begin(), best.end(), earlier);
        best.back() = c;
        std::push_heap(best.begin(), best.end(), earlier);
      }
    };
    for (const State& s : states_) {
      if (s.next <= horizon) offer(Early{s.next, s.e.ID, seq++, nullptr});
      for (const auto& o : s.one_shots) {
        if (o.at <= horizon) offer(Early{o.at, s.e.ID, seq++, &o.reason});
      }
    }
    gen_seen = generation_;
    rows.reserve(best.size());
    for (const Early& b : best) {
      rows.push_back(
          Upcoming{b.id, b.at, b.reason ? *b.reason : std::string(), b.reason != nullptr});
    }
  }
  // The order is restored outside the lock: the rows follow the heap's order of `best`.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return earlier(best[a], best[b]); });
  std::vector<Upcoming> out;
  out.reserve(rows.size());
  for (size_t i : order) out.push_back(std::move(rows[i]));
  if (limit > 0 && out.size() == static_cast<size_t>(limit)) {
    std::lock_guard lock(mu_);
    // Kept only when nothing changed while the rows were being ordered.
    if (generation_ == gen_seen) upcoming_ = UpcomingCache{gen_seen, now, within, limit, out, true};
  }
  return out;
}

bool Scheduler::Has(int64_t id) const {
  std::lock_guard lock(mu_);
  return index_.contains(id);
}

int Scheduler::InFlight(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find(bucket);
  return it == in_flight_.end() ? 0 : it->second;
}

std::map<std::string, double> Scheduler::KindRates() const {
  std::lock_guard lock(mu_);
  return kind_rates_;
}

int Scheduler::PerDestination() const {
  std::lock_guard lock(mu_);
  return per_dest_;
}

void Scheduler::SetPerDestination(int n) {
  std::lock_guard lock(mu_);
  ++generation_;
  if (n >= 1) per_dest_ = n;
}

Duration Scheduler::MaxSlide() const {
  std::lock_guard lock(mu_);
  return max_slide_;
}

void Scheduler::SetMaxSlide(Duration d) {
  std::lock_guard lock(mu_);
  ++generation_;
  max_slide_ = d;
}

}  // namespace kestrane::scheduler
