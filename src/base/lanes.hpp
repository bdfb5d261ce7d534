// Lanes: queues of jobs that each run in order, side by side on a bounded set of threads.
//
// A lane is a queue of jobs that run one after another, in the order they were pushed, never
// two at once; different lanes run side by side. Every lane belongs to an owner, and the lanes
// of one owner hold at most `per_owner` threads at a time: an owner whose lanes all stall (a
// dozen failing channels of one customer) leaves the other threads to everybody else, and a
// lane that stalls holds one thread at most. The last `kept` threads are kept for one owner
// (`keep_for`, the operator's side), and of the threads the others may take, the last `last`
// go only to owners that hold none yet: owners at their share never take the last threads, so
// a newcomer still finds one while a few owners' lanes all stall. Threads are made when a lane
// that may start finds none idle, up to `threads`, and end after `idle` without work. Ready
// lanes take their turns in the order they became ready, a lane going to the back after each
// job.
//
// A job that runs `slow` or longer stalls: its owner counts as stalling while it runs, and
// after it until a job of that owner ends sooner. A stalling owner holds one thread at most and
// never one of the last `last`, so however many owners stall, those stay for the others. Stalled
// jobs stop counting against the threads the others share: up to `spare` more threads are made
// for the others while they last, so a wave of owners stalling at once fills the threads only
// until their jobs have run `slow`.
//
// Within a lane, jobs wait per party (the owner of what a job is about, which may differ from
// the lane's owner: a customer's alerts on the operator's channel): the lane's next job is the
// oldest of the next party in turn, each party going to the back after each job, so one
// party's burst delays another party's job by one job per party waiting at most. A party may
// hold a bounded number of waiting jobs in a lane (`per_lane`): past it, that party's jobs are
// refused rather than growing without end, and never another party's. A waiting job may carry
// a tag, by which its party can take it back (withdraw).
//
// Safe to use from several threads; not copyable. Jobs must not throw (one that does is ended
// there, and its lane goes on), and must not call stop() or wait_idle().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"

namespace kestrane::base {

class Lanes {
 public:
  struct Options {
    std::size_t threads = 1;          // the most threads at once; at least one
    std::size_t per_owner = 1;        // the most threads one owner's lanes hold; at least one
    Duration idle = Duration::max();  // how long a thread waits for work before it ends
    std::size_t per_lane = 0;         // the most jobs one party holds waiting in a lane; 0 = none
    std::string keep_for{};           // the owner the last `kept` threads are kept for
    std::size_t kept = 0;
    std::size_t last = 0;  // of the others' threads, the last ones only owners holding none take
    Duration slow = Duration::max();  // a job running this long stalls its owner
    std::size_t spare = 0;            // threads made beyond `threads` while jobs stall
  };
  // A job, the tag it may be taken back by (0: none), and what its caller knows it by.
  struct Job {
    std::function<void()> run;
    std::int64_t tag = 0;
    std::int64_t id = 0;
  };
  // What became of a job offered to a lane.
  enum class Pushed {
    queued,   // it will run in its turn
    stopped,  // the lanes are stopped: the job is left in the caller's hands
    full,     // the lane holds its most already: the job is left in the caller's hands
  };

  explicit Lanes(Options o);
  ~Lanes() { stop(); }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Queues job at the end of the lane. A lane keeps the owner it was made with while it holds
  // jobs. False, with job left in the caller's hands, once the lanes are stopped.
  [[nodiscard]] bool push(std::string_view lane, std::string_view owner,
                          std::function<void()>&& job) {
    return offer(lane, owner, std::move(job)) == Pushed::queued;
  }
  // The same, saying why a job was not taken.
  [[nodiscard]] Pushed offer(std::string_view lane, std::string_view owner,
                             std::function<void()>&& job);
  // The same for a job of a party within the lane (the one-party forms above use the owner as
  // the party). The job is moved from only when it is queued.
  [[nodiscard]] Pushed offer(std::string_view lane, std::string_view owner, std::string_view party,
                             Job&& job);
  // Takes back the jobs of the party waiting in the lane with that tag (not 0), oldest first;
  // the caller owns them and runs none of them.
  std::vector<Job> withdraw(std::string_view lane, std::string_view party, std::int64_t tag);
  // Waits until no job is queued or running (jobs pushed meanwhile included).
  void wait_idle();
  // Refuses further jobs, waits for the queued and running ones and joins every thread. Safe
  // to call more than once.
  void stop();
  // Takes jobs again after stop().
  void reopen();

  // Threads alive, jobs waiting and jobs running.
  std::size_t threads() const;
  std::size_t queued() const;
  std::size_t running() const;

 private:
  struct Lane {
    std::unordered_map<std::string, std::deque<Job>> parties;  // waiting jobs per party
    std::deque<std::string> turns;  // the parties with waiting jobs, next first
    std::size_t waiting = 0;
    std::string owner;
    bool busy = false;  // a thread runs one of its jobs
  };
  struct Started {
    std::string owner;
    std::chrono::steady_clock::time_point at;
  };
  struct Worker {
    std::jthread thread;
    bool done = false;  // guarded by mu_: the thread has left its loop
  };
  void work(Worker* self);
  // What the running jobs hold at one moment: the threads counted against the shared ones
  // (stalled jobs beyond `spare` only), the owners stalling, and when the next running job
  // stalls (time_point::max() when none will).
  struct Load {
    std::size_t busy = 0;
    std::unordered_set<std::string> stalling;
    std::chrono::steady_clock::time_point next_stall = std::chrono::steady_clock::time_point::max();
  };
  Load load(std::chrono::steady_clock::time_point now) const;
  // Makes a thread when the idle ones cannot take every lane that may start, or none is idle
  // to look again when a running job stalls. Under mu_.
  void grow(const Load& load);
  // The first ready lane whose owner may take one more thread; ready_.end() when none.
  // Under mu_.
  std::deque<std::string>::iterator next(const Load& load);
  // How many ready lanes could start now, owners' bounds kept. Under mu_.
  std::size_t startable(const Load& load) const;
  // Whether an owner holding `held` threads may take one more while `busy` are taken.
  bool may_take(const std::string& owner, std::size_t held, std::size_t busy, bool stalling) const;
  // Joins the threads that have ended. Under mu_.
  void reap();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable wake_;                       // a lane became ready, or the lanes stop
  std::condition_variable settled_;                    // nothing queued or running any more
  std::unordered_map<std::string, Lane> lanes_;        // guarded by mu_: lanes holding jobs
  std::deque<std::string> ready_;                      // guarded by mu_: with jobs, not busy
  std::unordered_map<std::string, std::size_t> held_;  // guarded by mu_: threads per owner
  std::unordered_map<std::string, Started> started_;   // guarded by mu_: busy lanes' jobs
  std::unordered_set<std::string> stalled_;  // guarded by mu_: owners whose last job stalled
  std::list<Worker> workers_;                // guarded by mu_; a list keeps records in place
  std::size_t alive_ = 0;                    // guarded by mu_: workers not yet done
  std::size_t idle_ = 0;                     // guarded by mu_: workers waiting for a lane
  std::size_t queued_ = 0;                   // guarded by mu_
  std::size_t running_ = 0;                  // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_: pushes refused
  bool quit_ = false;                        // guarded by mu_: threads leave once nothing is left
};

}  // namespace kestrane::base
