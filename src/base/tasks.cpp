#include "base/tasks.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>

namespace kestrane::base {

void CapAllocatorArenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int n = 0;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = CPU_COUNT(&cpus);
  (void)mallopt(M_ARENA_MAX, std::max(2, n));
#endif
}

void TaskGroup::start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard done_lock(mu_);
    --running_;
    done_.notify_all();
  });
}

bool TaskGroup::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return done_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

namespace {

WorkerPool::Options at_least_one(WorkerPool::Options o) {
  o.threads = std::max<std::size_t>(o.threads, 1);
  return o;
}

}  // namespace

WorkerPool::WorkerPool(Options o) : opts_(at_least_one(o)) {}

bool WorkerPool::submit(std::function<void()>&& job) {
  std::lock_guard lock(mu_);
  if (stopped_ || jobs_.size() >= opts_.queue) return false;
  reap();
  jobs_.push_back(std::move(job));
  // A thread is made only when the idle ones cannot take every waiting job, so the pool
  // grows with the work and never beyond its bound.
  if (idle_ < jobs_.size() && alive_ < opts_.threads) {
    Worker& w = workers_.emplace_back();
    ++alive_;
    w.thread = std::jthread([this, &w] { work(&w); });
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::work(Worker* self) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return stopped_ || !jobs_.empty(); };
  for (;;) {
    ++idle_;
    if (opts_.idle == Duration::max()) {
      wake_.wait(lock, ready);
    } else {
      wake_.wait_for(lock, opts_.idle, ready);
    }
    --idle_;
    // Stopped with nothing left to do, or idle for too long.
    if (jobs_.empty()) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
  }
  --alive_;
  self->done = true;
}

void WorkerPool::reap() {
  // Only a worker that has ended is no longer counted alive: with none, there is nothing to
  // join, and a pool of thousands of threads is not walked on every submit.
  if (workers_.size() == alive_) return;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // A done worker holds no lock and only returns, so the join is immediate.
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::stop() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The records move out whole (list nodes stay where they are), so the threads can still
    // mark themselves done while they are joined below.
    all.splice(all.end(), workers_);
  }
  wake_.notify_all();
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void WorkerPool::reopen() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace kestrane::base
