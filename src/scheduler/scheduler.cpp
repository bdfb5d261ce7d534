#include "scheduler/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kestrane::scheduler {

namespace {

constexpr Duration kDefaultInterval = std::chrono::minutes(5);
constexpr Duration kFirstSpan = std::chrono::seconds(60);
constexpr Duration kSlideCounted = std::chrono::seconds(1);
// How much of a busy destination an owner's early one-shot runs may take without paying for
// them, in seconds of the destination's rate, and all owners' together: the other owners'
// checks wait that much longer at most, while a small owner whose checks start failing
// together (a few confirmations at once) does not stretch its own round by them.
constexpr double kGraceSeconds = 3;
constexpr double kGraceAllSeconds = 6;
// An owner with more than this part of a destination's routine demand pays for all its early
// runs: its checks come round most often, so it would spend the grace the small owners need,
// and a run it did not pay for would save it little.
constexpr double kGraceShare = 0.5;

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

void Scheduler::owe(State& s, Time now) {
  // A run handed out within the jitter of the ticks was never held back: moving it owes none.
  if (now - s.next <= kSlideCounted) return;
  if (!base::is_zero(s.owed) && s.owed <= s.next) return;
  s.owed_hold = hold_of(s);
  s.owed = s.next;
}

void Scheduler::carry(State& s, Time now, Time to) {
  if (s.running || !(to > s.next)) return;
  if (!s.routine_queued && s.next > now) return;
  owe(s, now);
}

void Scheduler::reseat(State& s, Entry e, Time next, Time now) {
  // A plan rebuild registers every check again, mostly unchanged: only runs whose place in
  // the order changes move.
  carry(s, now, next);
  const bool moved = e.Bucket != s.e.Bucket || e.Owner != s.e.Owner;
  const bool routine = moved || e.Priority != s.e.Priority || next != s.next;
  if (routine) unplace_routine(s);
  if (moved) {
    for (auto& o : s.one_shots) unplace_shot(s, o);
    forget(s);
  }
  if (moved || e.Interval != s.e.Interval) {
    count(s.e, -1);
    count(e, 1);
  }
  s.e = std::move(e);
  s.next = next;
  if (routine) place_routine(s);
  if (moved) {
    for (auto& o : s.one_shots) place_shot(s, o);
  }
}

Scheduler::CheckTurn Scheduler::Check::place() const {
  const Due& head = *runs.begin();
  // The first one-shot since the check's last routine run goes a step early, and ahead of the
  // runs its turn ties with.
  const bool early = head.seq >= 0 && !credited;
  return CheckTurn{early ? turn - step : turn, !early, priority, served, head};
}

Scheduler::Turn Scheduler::Lane::place(int64_t owner) const {
  const CheckTurn& first = *order.begin();
  return Turn{first.late ? turn : turn - step, first.late, first.head, owner};
}

void Scheduler::enqueue(const Due& d, const std::string& bucket, int64_t owner) {
  auto [slot, opened] = queues_.try_emplace(bucket);
  auto& node = *slot;
  Queue& q = node.second;
  if (opened) q.grace = grace_for(bucket, kGraceAllSeconds);
  const std::optional<Due> was = q.turns.empty() ? std::nullopt : std::optional(q.head());
  auto [lane, added] = q.lanes.try_emplace(owner);
  Lane& l = lane->second;
  if (added) l.grace = grace_for(bucket, kGraceSeconds);
  if (l.order.empty()) {
    l.turn = std::max(l.turn, q.clock);
  } else {
    q.turns.erase(l.at);
  }
  Check& c = l.checks[d.id];
  if (c.runs.empty()) {
    c.turn = std::max(c.turn, l.clock);
  } else {
    l.order.erase(c.at);
  }
  if (const State* s = find(d.id)) c.priority = s->e.Priority;
  c.runs.insert(d);
  c.at = c.place();
  l.order.insert(c.at);
  l.at = l.place(owner);
  q.turns.insert(l.at);
  if (was == q.head()) return;
  if (was) heads_.erase(*was);
  heads_.emplace(q.head(), &node);
}

void Scheduler::dequeue(const Due& d, const std::string& bucket, int64_t owner, bool served) {
  auto it = queues_.find(bucket);
  if (it == queues_.end()) return;
  Queue& q = it->second;
  auto lane = q.lanes.find(owner);
  if (lane == q.lanes.end()) return;
  Lane& l = lane->second;
  auto check = l.checks.find(d.id);
  if (check == l.checks.end() || !check->second.runs.contains(d)) return;
  Check& c = check->second;
  const Due was = q.head();
  q.turns.erase(l.at);
  l.order.erase(c.at);
  c.runs.erase(d);
  if (served) {
    // Served at the turn it went by. An early one-shot moves the owner's turn on but not its
    // check's: the check keeps its place in its owner's round, and the owner's other checks
    // pay for the run, a step each at most once per routine run of the check (unless the
    // graces carry it: then it moves neither). Any other run moves both on by a whole step.
    l.clock = std::max(l.clock, c.at.turn);
    bool paid = true;
    if (c.at.late) {
      const State* s = find(d.id);
      c.step = s != nullptr ? std::chrono::duration<double>(s->e.Interval).count() : 1.0;
      c.turn = std::max(c.turn, l.clock) + c.step;
      if (d.seq < 0) c.credited = false;
      // The graces come back a run for each round of the owner's checks, or of all the
      // destination's, served in turn.
      const Share here = share_at(bucket, owner);
      l.grace = std::min(grace_for(bucket, kGraceSeconds), l.grace + 1.0 / here.checks);
      q.grace = std::min(grace_for(bucket, kGraceAllSeconds), q.grace + 1.0 / here.all_checks);
    } else {
      c.credited = true;
      // An early run inside its owner's grace and the destination's costs its owner no turn:
      // the destination carries it, a few seconds at most, rather than the owner's other checks
      // a run each.
      const Share here = share_at(bucket, owner);
      paid = l.grace < 1 || q.grace < 1 || here.rate > kGraceShare * here.all_rate;
      if (!paid) {
        l.grace -= 1;
        q.grace -= 1;
      }
    }
    c.served = ++l.served;
    q.clock = std::max(q.clock, l.at.turn);
    l.step = owner_step(bucket, owner);
    if (paid) l.turn = std::max(l.turn, q.clock) + l.step;
  }
  if (!c.runs.empty()) {
    c.at = c.place();
    l.order.insert(c.at);
  } else if (c.turn <= l.clock && !c.credited) {
    // It would come back at the clock anyway; one that took an early run keeps that on record
    // until a routine run of it, or it would take one again with each one-shot.
    l.checks.erase(check);
  }
  if (!l.order.empty()) {
    l.at = l.place(owner);
    q.turns.insert(l.at);
  }
  if (!q.turns.empty() && q.head() == was) return;
  heads_.erase(was);
  if (q.turns.empty()) {
    queues_.erase(it);
  } else {
    heads_.emplace(q.head(), &*it);
  }
}

void Scheduler::count(const Entry& e, int sign) {
  const double rate = sign / std::chrono::duration<double>(e.Interval).count();
  Demand& all = demand_all_[e.Bucket];
  all.checks += sign;
  all.rate += rate;
  if (all.checks <= 0) demand_all_.erase(e.Bucket);
  auto& owners = demand_[e.Bucket];
  Demand& d = owners[e.Owner];
  d.checks += sign;
  d.rate += rate;
  if (d.checks > 0) return;
  owners.erase(e.Owner);
  if (owners.empty()) demand_.erase(e.Bucket);
}

double Scheduler::owner_step(const std::string& bucket, int64_t owner) const {
  auto b = demand_.find(bucket);
  if (b == demand_.end()) return 1;
  auto o = b->second.find(owner);
  if (o == b->second.end()) return 1;
  // A sum of reciprocals may drift by rounding as checks come and go: it is never taken as
  // less than one run an hour.
  return 1 / std::max(o->second.rate, 1.0 / 3600);
}

Scheduler::Share Scheduler::share_at(const std::string& bucket, int64_t owner) const {
  Share d;
  if (auto b = demand_.find(bucket); b != demand_.end()) {
    if (auto o = b->second.find(owner); o != b->second.end()) {
      d.checks = static_cast<double>(o->second.checks);
      d.rate = o->second.rate;
    }
  }
  if (auto all = demand_all_.find(bucket); all != demand_all_.end()) {
    d.all_checks = static_cast<double>(all->second.checks);
    d.all_rate = all->second.rate;
  }
  // Counts of checks being left or not yet registered never divide by less than one.
  d.checks = std::max(d.checks, 1.0);
  d.all_checks = std::max(d.all_checks, 1.0);
  return d;
}

double Scheduler::grace_for(const std::string& bucket, double seconds) const {
  return std::max(1.0, std::floor(seconds * rate_for(bucket)));
}

void Scheduler::forget(const State& s) {
  auto q = queues_.find(s.e.Bucket);
  if (q == queues_.end()) return;
  auto l = q->second.lanes.find(s.e.Owner);
  if (l == q->second.lanes.end()) return;
  auto c = l->second.checks.find(s.e.ID);
  if (c != l->second.checks.end() && c->second.runs.empty()) l->second.checks.erase(c);
}

void Scheduler::unplace_routine(State& s) {
  if (!s.routine_queued) {
    timeline_.erase(Timed{s.next, s.e.ID, -1});
    return;
  }
  dequeue(Due{s.e.Priority, s.next, s.e.ID, -1}, s.e.Bucket, s.e.Owner);
  queued_routines_.erase({s.next, s.e.ID});
  s.routine_queued = false;
}

void Scheduler::place_routine(const State& s) { timeline_.insert(Timed{s.next, s.e.ID, -1}); }

void Scheduler::unplace_shot(const State& s, OneShot& o) {
  if (!o.queued) {
    timeline_.erase(Timed{o.at, s.e.ID, o.seq});
    return;
  }
  dequeue(Due{o.priority, o.at, s.e.ID, o.seq}, s.e.Bucket, s.e.Owner);
  o.queued = false;
}

void Scheduler::place_shot(const State& s, OneShot& o) {
  timeline_.insert(Timed{o.at, s.e.ID, o.seq});
}

void Scheduler::unplace(State& s) {
  unplace_routine(s);
  for (auto& o : s.one_shots) unplace_shot(s, o);
}

void Scheduler::place(State& s) {
  place_routine(s);
  for (auto& o : s.one_shots) place_shot(s, o);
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
    const Time next = s.next - now > e.Interval ? now + phase(e.ID, e.Interval) : s.next;
    reseat(s, std::move(e), next, now);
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
    reseat(s, std::move(e), next, seen_);
    s.fresh = false;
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
  count(s.e, 1);
  states_.push_back(std::move(s));
  index_.emplace(id, states_.size() - 1);
  place(states_.back());
}

void Scheduler::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const size_t idx = it->second;
  index_.erase(it);
  unplace(states_[idx]);
  forget(states_[idx]);
  count(states_[idx].e, -1);
  // The run in flight keeps its destination slot until its Done arrives.
  if (states_[idx].running) orphans_[id] = std::move(states_[idx].run_bucket);
  const size_t last = states_.size() - 1;
  if (idx != last) {
    states_[idx] = std::move(states_[last]);
    index_[states_[idx].e.ID] = idx;
  }
  states_.pop_back();
}

void Scheduler::Schedule(int64_t id, Time due, scheduler::Priority priority, std::string reason) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  State& s = states_[it->second];
  s.one_shots.push_back(OneShot{due, priority, std::move(reason), s.shots_added++});
  place_shot(s, s.one_shots.back());
}

bool Scheduler::ScheduleOnce(int64_t id, Time due, scheduler::Priority priority,
                             std::string reason) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  State& s = states_[it->second];
  for (const auto& o : s.one_shots) {
    if (o.reason == reason) return false;
  }
  s.one_shots.push_back(OneShot{due, priority, std::move(reason), s.shots_added++});
  place_shot(s, s.one_shots.back());
  return true;
}

bool Scheduler::Ask(int64_t id, Time now, scheduler::Priority priority, std::string reason,
                    Duration spacing) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  State& s = states_[it->second];
  for (const auto& o : s.one_shots) {
    if (o.reason == reason) return false;
  }
  ++generation_;
  Time due = now;
  if (!base::is_zero(s.last_shot) && s.last_shot + spacing > due) due = s.last_shot + spacing;
  s.one_shots.push_back(OneShot{due, priority, std::move(reason), s.shots_added++});
  place_shot(s, s.one_shots.back());
  return true;
}

int Scheduler::Cancel(int64_t id, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return 0;
  State& s = states_[it->second];
  for (auto& o : s.one_shots) {
    if (o.reason == reason) unplace_shot(s, o);
  }
  const auto gone =
      std::erase_if(s.one_shots, [&](const OneShot& o) { return o.reason == reason; });
  return static_cast<int>(gone);
}

void Scheduler::Defer(int64_t id, Time t) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  State& s = states_[it->second];
  if (t > s.next) {
    carry(s, seen_, t);
    unplace_routine(s);
    s.next = t;
    place_routine(s);
  }
}

void Scheduler::SetNext(int64_t id, Time t) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return;
  State& s = states_[it->second];
  carry(s, seen_, t);
  unplace_routine(s);
  s.next = t;
  place_routine(s);
}

bool Scheduler::Postpone(int64_t id, Time now) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  State& s = states_[it->second];
  if (s.e.Interval.count() <= 0) return false;
  // Held back a whole interval since its first postponement, the check has waited its share
  // for the layer below: it goes as soon as its turn comes.
  const Time first = base::is_zero(s.postponed_at) ? now : s.postponed_at;
  const Time to = std::min(now, first) + s.e.Interval;
  if (!(to > s.next)) return false;
  s.postponed_at = first;
  carry(s, now, to);
  unplace_routine(s);
  s.next = to;
  place_routine(s);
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

void Scheduler::drain(Time now) {
  // Routine runs moved on are put back once the due ones are all out, so that none falls due
  // again within this call.
  std::vector<Timed> later;
  while (!timeline_.empty() && timeline_.begin()->at <= now) {
    const Timed t = timeline_.extract(timeline_.begin()).value();
    State& s = states_[index_.at(t.id)];
    if (t.seq >= 0) {
      for (auto& o : s.one_shots) {
        if (o.seq != t.seq) continue;
        o.queued = true;
        enqueue(Due{o.priority, o.at, t.id, o.seq}, s.e.Bucket, s.e.Owner);
        break;
      }
      continue;
    }
    if (s.running) {
      ++stats_.Skipped;
      s.next = past(s.next, s.e.Interval, now);
      later.push_back(Timed{s.next, t.id, -1});
    } else if (max_slide_.count() > 0 && now - s.next > max_slide_) {
      ++stats_.Skipped;
      s.next = now + phase(s.e.ID, s.e.Interval);
      later.push_back(Timed{s.next, t.id, -1});
    } else {
      s.routine_queued = true;
      enqueue(Due{s.e.Priority, s.next, t.id, -1}, s.e.Bucket, s.e.Owner);
      queued_routines_.emplace(s.next, t.id);
    }
  }
  // A queued routine run waits for no running run of its check (taking a one-shot puts it back
  // on the timeline), but it may outlast the slide limit while it waits.
  while (max_slide_.count() > 0 && !queued_routines_.empty() &&
         now - queued_routines_.begin()->first > max_slide_) {
    State& s = states_[index_.at(queued_routines_.begin()->second)];
    unplace_routine(s);
    ++stats_.Skipped;
    s.next = now + phase(s.e.ID, s.e.Interval);
    later.push_back(Timed{s.next, s.e.ID, -1});
  }
  timeline_.insert(later.begin(), later.end());
}

Run Scheduler::take(const Due& d, State& s, Time now) {
  s.running = true;
  s.run_bucket = s.e.Bucket;
  if (!s.e.Bucket.empty()) ++in_flight_[s.e.Bucket];

  Run r;
  r.ID = s.e.ID;
  r.Due = d.at;
  r.Slide = now - d.at;
  r.Priority = d.priority;
  if (d.seq < 0) {
    s.routine_queued = false;
    queued_routines_.erase({s.next, s.e.ID});
    if (s.fresh) {
      // The first routine run of a new check moves it to its own place in the period.
      s.fresh = false;
      s.next = now + phase(s.e.ID, s.e.Interval);
    } else {
      s.next = past(d.at, s.e.Interval, now);
    }
    place_routine(s);
  } else {
    auto shot = std::find_if(s.one_shots.begin(), s.one_shots.end(),
                             [&](const OneShot& o) { return o.seq == d.seq; });
    r.OneShot = true;
    r.Reason = std::move(shot->reason);
    s.one_shots.erase(shot);
    s.last_shot = now;
    // A routine run due meanwhile waits on the timeline, where the next call finds the check
    // running and moves it on, as it does for any routine run that falls due during a run;
    // this run serves it, so the check owes it until this run ends.
    if (s.routine_queued) {
      owe(s, now);
      unplace_routine(s);
      place_routine(s);
    }
  }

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
  seen_ = now;
  stop_ = Hold::none;
  closed_.clear();
  full_.clear();
  const auto pass = [&](State& s, Hold why) {
    s.held = why;
    s.held_call = calls_;
  };

  drain(now);
  // A destination is closed for the rest of this call once its in-flight limit is reached or
  // its tokens are spent: nothing in the call gives either back. Its queue then leaves the
  // merge whole, so a backlog held by a few destinations costs nothing per call.
  for (const auto& [bucket, n] : in_flight_) {
    if (n >= per_dest_) full_.insert(bucket);
  }
  std::vector<Queues::value_type*> shut;  // queues out of heads_ for this call
  std::vector<Due> aside;                 // runs passed over, out of their queue for this call
  const auto close = [&](const std::string& bucket) {
    auto it = queues_.find(bucket);
    if (it == queues_.end()) return;
    heads_.erase(it->second.head());
    shut.push_back(&*it);
  };
  const auto at_limit = [this](const std::string& bucket) {
    if (bucket.empty()) return false;
    auto f = in_flight_.find(bucket);
    return f != in_flight_.end() && f->second >= per_dest_;
  };
  global_.refill(now);

  while (!heads_.empty()) {
    const Due d = heads_.begin()->first;
    const std::string& bucket = heads_.begin()->second->first;
    State& s = states_[index_.at(d.id)];
    if (full_.contains(bucket)) {
      pass(s, Hold::in_flight);
      close(bucket);
      continue;
    }
    if (std::ssize(runs) >= max) {
      stop_ = Hold::slots;
      break;
    }
    // A check taken in this call is running from then on, so this also keeps a check to one
    // run per call.
    if (s.running) {
      dequeue(d, bucket, s.e.Owner);
      aside.push_back(d);
      continue;
    }
    if (global_.tokens < 1) {
      stop_ = Hold::global;
      break;
    }
    Bucket* dest = bucket_for(bucket, now);
    if (dest != nullptr && dest->tokens < 1) {
      pass(s, Hold::destination);
      closed_.emplace(bucket, Hold::destination);
      close(bucket);
      continue;
    }
    Bucket* kind = kind_for(s.e.Kind, now);
    if (kind != nullptr && kind->tokens < 1) {
      pass(s, Hold::kind);
      dequeue(d, bucket, s.e.Owner);
      aside.push_back(d);
      continue;
    }
    global_.tokens -= 1;
    if (kind != nullptr) kind->tokens -= 1;
    if (dest != nullptr) dest->tokens -= 1;
    const std::string key = bucket;  // the queue goes when its last run does
    dequeue(d, key, s.e.Owner, true);
    runs.push_back(take(d, s, now));
    if (dest != nullptr) {
      if (at_limit(key)) {
        closed_.emplace(key, Hold::in_flight);
        close(key);
      } else if (dest->tokens < 1) {
        closed_.emplace(key, Hold::destination);
        close(key);
      }
    }
  }
  for (auto* node : shut) heads_.emplace(node->second.head(), node);
  for (const Due& d : aside) {
    const State& s = states_[index_.at(d.id)];
    enqueue(d, s.e.Bucket, s.e.Owner);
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
    s->owed = Time{};
    s->owed_hold = Hold::none;
    s->postponed_at = Time{};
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
  if (s.routine_queued && full_.contains(s.e.Bucket)) return Hold::in_flight;
  if (auto f = closed_.find(s.e.Bucket); f != closed_.end()) return f->second;
  return stop_;
}

scheduler::Stats Scheduler::Stats(Time now) const {
  std::lock_guard lock(mu_);
  scheduler::Stats st = stats_;
  st.Entries = static_cast<int>(states_.size());
  const State* oldest = nullptr;
  Time oldest_at{};
  for (const State& s : states_) {
    const bool due = !s.running && s.next <= now;
    if (s.running) {
      ++st.Running;
    } else if (due) {
      ++st.Pending;
    }
    // What the check owes: its due routine run, or the run it owed from before that was moved.
    Time at = due ? s.next : Time{};
    if (!base::is_zero(s.owed) && (!due || s.owed < at)) at = s.owed;
    if (!due && base::is_zero(s.owed)) continue;
    ++st.Waiting;
    if (oldest == nullptr || at < oldest_at || (at == oldest_at && s.e.ID < oldest->e.ID)) {
      oldest = &s;
      oldest_at = at;
    }
  }
  if (oldest != nullptr) {
    st.Lag = now > oldest_at ? now - oldest_at : Duration(0);
    st.LagID = oldest->e.ID;
    // A run waiting now is held by what holds it now; one moved later or in flight, by what
    // held it when it was moved.
    const bool due = !oldest->running && oldest->next <= now;
    st.LagHold = due ? hold_of(*oldest) : oldest->owed_hold;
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
