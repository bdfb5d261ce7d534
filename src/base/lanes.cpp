#include "base/lanes.hpp"

#include <algorithm>

namespace kestrane::base {

namespace {

using LaneClock = std::chrono::steady_clock;

Lanes::Options at_least_one(Lanes::Options o) {
  o.threads = std::max<std::size_t>(o.threads, 1);
  o.per_owner = std::max<std::size_t>(o.per_owner, 1);
  return o;
}

}  // namespace

Lanes::Lanes(Options o) : opts_(at_least_one(o)) {}

Lanes::Pushed Lanes::offer(std::string_view lane, std::string_view owner,
                           std::function<void()>&& job) {
  Job j{std::move(job)};
  const Pushed p = offer(lane, owner, owner, std::move(j));
  if (p != Pushed::queued) job = std::move(j.run);
  return p;
}

Lanes::Pushed Lanes::offer(std::string_view lane, std::string_view owner, std::string_view party,
                           Job&& job) {
  std::lock_guard lock(mu_);
  if (stopped_) return Pushed::stopped;
  reap();
  auto [it, made] = lanes_.try_emplace(std::string(lane));
  Lane& l = it->second;
  if (made) l.owner = std::string(owner);
  auto [pt, fresh] = l.parties.try_emplace(std::string(party));
  if (opts_.per_lane != 0 && pt->second.size() >= opts_.per_lane) return Pushed::full;
  pt->second.push_back(std::move(job));
  if (fresh) l.turns.push_back(pt->first);
  ++l.waiting;
  ++queued_;
  // A lane already ready or busy keeps its place; an idle one joins the back of the line.
  if (!l.busy && l.waiting == 1) ready_.push_back(it->first);
  grow(load(std::chrono::steady_clock::now()));
  wake_.notify_one();
  return Pushed::queued;
}

void Lanes::grow(const Load& ld) {
  // A thread is made only when the idle ones cannot take every lane that may start; and while
  // lanes wait on jobs that may yet stall, one stays idle to look again when they do.
  std::size_t need = startable(ld);
  if (!ready_.empty() && ld.next_stall != LaneClock::time_point::max())
    need = std::max<std::size_t>(need, 1);
  if (idle_ < need && alive_ < opts_.threads + opts_.spare) {
    Worker& w = workers_.emplace_back();
    ++alive_;
    w.thread = std::jthread([this, &w] { work(&w); });
  }
}

std::vector<Lanes::Job> Lanes::withdraw(std::string_view lane, std::string_view party,
                                        std::int64_t tag) {
  std::vector<Job> out;
  if (tag == 0) return out;
  std::lock_guard lock(mu_);
  auto it = lanes_.find(std::string(lane));
  if (it == lanes_.end()) return out;
  Lane& l = it->second;
  auto pt = l.parties.find(std::string(party));
  if (pt == l.parties.end()) return out;
  std::erase_if(pt->second, [&](Job& j) {
    if (j.tag != tag) return false;
    out.push_back(std::move(j));
    return true;
  });
  l.waiting -= out.size();
  queued_ -= out.size();
  if (pt->second.empty()) {
    std::erase(l.turns, pt->first);
    l.parties.erase(pt);
  }
  if (l.waiting == 0 && !l.busy) {
    std::erase(ready_, it->first);
    lanes_.erase(it);
  }
  if (queued_ == 0 && running_ == 0) settled_.notify_all();
  return out;
}

bool Lanes::may_take(const std::string& owner, std::size_t held, std::size_t busy,
                     bool stalling) const {
  if (held >= opts_.per_owner || busy >= opts_.threads) return false;
  if (stalling && held > 0) return false;
  if (!opts_.keep_for.empty() && owner == opts_.keep_for) return true;
  const std::size_t open = opts_.threads - std::min(opts_.kept, opts_.threads);
  if (busy >= open) return false;
  // A stalling owner never takes the last threads, not even its first.
  return (held == 0 && !stalling) || busy + opts_.last < open;
}

Lanes::Load Lanes::load(LaneClock::time_point now) const {
  Load ld;
  std::size_t stuck = 0;
  ld.stalling = stalled_;
  if (opts_.slow != Duration::max()) {
    for (const auto& [name, st] : started_) {
      if (now - st.at >= opts_.slow) {
        ++stuck;
        ld.stalling.insert(st.owner);
      } else {
        ld.next_stall = std::min(ld.next_stall, st.at + opts_.slow);
      }
    }
  }
  ld.busy = running_ - std::min(stuck, opts_.spare);
  return ld;
}

std::deque<std::string>::iterator Lanes::next(const Load& ld) {
  return std::find_if(ready_.begin(), ready_.end(), [&](const std::string& name) {
    const std::string& owner = lanes_.at(name).owner;
    auto h = held_.find(owner);
    return may_take(owner, h == held_.end() ? 0 : h->second, ld.busy, ld.stalling.contains(owner));
  });
}

std::size_t Lanes::startable(const Load& ld) const {
  std::unordered_map<std::string, std::size_t> taken;
  std::size_t n = 0;
  for (const auto& name : ready_) {
    const std::string& owner = lanes_.at(name).owner;
    auto h = held_.find(owner);
    const std::size_t held = h == held_.end() ? 0 : h->second;
    if (may_take(owner, held + taken[owner], ld.busy + n, ld.stalling.contains(owner))) {
      ++taken[owner];
      ++n;
    }
  }
  return n;
}

void Lanes::work(Worker* self) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return quit_ || next(load(LaneClock::now())) != ready_.end(); };
  for (;;) {
    const LaneClock::time_point now = LaneClock::now();
    const Load ld = load(now);
    auto it = next(ld);
    if (it == ready_.end()) {
      if (quit_) break;
      ++idle_;
      const LaneClock::time_point give_up =
          opts_.idle == Duration::max() ? LaneClock::time_point::max() : now + opts_.idle;
      // Wakes when a running job stalls too: that may let a waiting lane start.
      const LaneClock::time_point until = std::min(give_up, ld.next_stall);
      bool woke = true;
      if (until == LaneClock::time_point::max()) {
        wake_.wait(lock, ready);
      } else {
        woke = wake_.wait_until(lock, until, ready);
      }
      --idle_;
      if (!woke && LaneClock::now() >= give_up) break;  // idle for too long
      continue;
    }
    const std::string name = *it;
    ready_.erase(it);
    Lane& l = lanes_.at(name);  // stays in place: only the thread that runs it erases it
    l.busy = true;
    ++held_[l.owner];
    started_[name] = Started{l.owner, now};
    // The next party in turn gives its oldest job, and goes to the back of the turns.
    const std::string party = l.turns.front();
    l.turns.pop_front();
    auto pt = l.parties.find(party);
    std::function<void()> job = std::move(pt->second.front().run);
    pt->second.pop_front();
    if (pt->second.empty()) {
      l.parties.erase(pt);
    } else {
      l.turns.push_back(party);
    }
    --l.waiting;
    --queued_;
    ++running_;
    // Another lane this one leaves waiting may need a thread of its own.
    grow(load(now));
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Not allowed, as the header says; the lane must not die of it all the same.
    }
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
    --running_;
    l.busy = false;
    if (auto st = started_.find(name); st != started_.end()) {
      if (opts_.slow != Duration::max()) {
        if (LaneClock::now() - st->second.at >= opts_.slow) {
          stalled_.insert(l.owner);
        } else {
          stalled_.erase(l.owner);
        }
      }
      started_.erase(st);
    }
    if (auto h = held_.find(l.owner); h != held_.end() && --h->second == 0) held_.erase(h);
    if (l.waiting == 0) {
      lanes_.erase(name);
    } else {
      ready_.push_back(name);
    }
    // The owner's freed place may let a lane start that this thread does not take itself.
    if (!ready_.empty()) wake_.notify_one();
    if (queued_ == 0 && running_ == 0) settled_.notify_all();
  }
  --alive_;
  self->done = true;
}

void Lanes::reap() {
  // Only a worker that has ended is no longer counted alive: with none there is nothing to join.
  if (workers_.size() == alive_) return;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Lanes::wait_idle() {
  std::unique_lock lock(mu_);
  settled_.wait(lock, [this] { return queued_ == 0 && running_ == 0; });
}

void Lanes::stop() {
  std::list<Worker> all;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    settled_.wait(lock, [this] { return queued_ == 0 && running_ == 0; });
    quit_ = true;
    // The records move out whole, so the threads can still mark themselves done while joined.
    all.splice(all.end(), workers_);
  }
  wake_.notify_all();
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Lanes::reopen() {
  std::lock_guard lock(mu_);
  stopped_ = false;
  quit_ = false;
}

std::size_t Lanes::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

std::size_t Lanes::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::size_t Lanes::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace kestrane::base
