#include "base/lanes.hpp"

#include <algorithm>

namespace kestrane::base {

namespace {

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
  // A thread is made only when the idle ones cannot take every lane that may start.
  if (idle_ < startable() && alive_ < opts_.threads) {
    Worker& w = workers_.emplace_back();
    ++alive_;
    w.thread = std::jthread([this, &w] { work(&w); });
  }
  wake_.notify_one();
  return Pushed::queued;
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

bool Lanes::may_take(const std::string& owner, std::size_t held, std::size_t busy) const {
  if (held >= opts_.per_owner || busy >= opts_.threads) return false;
  if (!opts_.keep_for.empty() && owner == opts_.keep_for) return true;
  const std::size_t open = opts_.threads - std::min(opts_.kept, opts_.threads);
  if (busy >= open) return false;
  return held == 0 || busy + opts_.last < open;
}

std::deque<std::string>::iterator Lanes::next() {
  return std::find_if(ready_.begin(), ready_.end(), [this](const std::string& name) {
    const std::string& owner = lanes_.at(name).owner;
    auto h = held_.find(owner);
    return may_take(owner, h == held_.end() ? 0 : h->second, running_);
  });
}

std::size_t Lanes::startable() const {
  std::unordered_map<std::string, std::size_t> taken;
  std::size_t n = 0;
  for (const auto& name : ready_) {
    const std::string& owner = lanes_.at(name).owner;
    auto h = held_.find(owner);
    const std::size_t held = h == held_.end() ? 0 : h->second;
    if (may_take(owner, held + taken[owner], running_ + n)) {
      ++taken[owner];
      ++n;
    }
  }
  return n;
}

void Lanes::work(Worker* self) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return quit_ || next() != ready_.end(); };
  for (;;) {
    auto it = next();
    if (it == ready_.end()) {
      if (quit_) break;
      ++idle_;
      bool woke = true;
      if (opts_.idle == Duration::max()) {
        wake_.wait(lock, ready);
      } else {
        woke = wake_.wait_for(lock, opts_.idle, ready);
      }
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    const std::string name = *it;
    ready_.erase(it);
    Lane& l = lanes_.at(name);  // stays in place: only the thread that runs it erases it
    l.busy = true;
    ++held_[l.owner];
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
