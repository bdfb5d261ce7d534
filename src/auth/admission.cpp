#include "auth/admission.hpp"

#include <future>

#include "auth/password.hpp"
#include "base/text.hpp"

namespace kestrane::auth {

Signins::Signins() {
  // An unknown login's answer waits as long as a hash takes here: that must be known before
  // the first sign-in, or the first unknown logins would answer at once.
  if (typicalHash() == base::Duration::zero()) (void)HashPassword("a password nobody types");
  for (int i = 0; i < kLaneThreads; ++i) {
    threads_.emplace_back([this](std::stop_token st) { serve(st, clean_, false); });
    threads_.emplace_back([this](std::stop_token st) { serve(st, failing_, true); });
  }
}

Signins::~Signins() {
  std::vector<Done> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Lane* lane : {&clean_, &failing_}) {
      for (auto& [name, line] : lane->lines) {
        for (Job& j : line) left.push_back(std::move(j.done));
      }
      lane->lines.clear();
      lane->fresh.clear();
      lane->turns.clear();
      lane->waiting = 0;
    }
  }
  clean_.ready.notify_all();
  failing_.ready.notify_all();
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
  for (Done& d : left) d(Outcome{Verdict::busy, BusyRetry()});
}

std::chrono::seconds Signins::BusyRetry() {
  return std::chrono::ceil<std::chrono::seconds>(kHashWait);
}

std::size_t Signins::Waiting(bool failing) const {
  std::lock_guard lock(mu_);
  return (failing ? failing_ : clean_).waiting;
}

void Signins::Submit(Attempt attempt, Done done) {
  const bool failing = attempt.failing;
  Lane& lane = failing ? failing_ : clean_;
  const std::string name = base::to_lower(attempt.login);
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && lane.waiting < kLaneWaiting) {
      auto& line = lane.lines[name];
      if (line.size() < kNameWaiting) {
        if (line.empty()) lane.fresh.push_back(name);
        line.push_back(Job{std::move(attempt), std::move(done), std::chrono::steady_clock::now()});
        ++lane.waiting;
        lane.ready.notify_one();
        return;
      }
    }
  }
  done(Outcome{Verdict::busy, BusyRetry()});
}

Signins::Outcome Signins::Check(Attempt attempt) {
  std::promise<Outcome> got;
  auto answer = got.get_future();
  Submit(std::move(attempt), [&got](Outcome o) { got.set_value(o); });
  return answer.get();
}

void Signins::serve(std::stop_token stop, Lane& lane, bool failing) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      if (!lane.ready.wait(lock, stop,
                           [&] { return !lane.fresh.empty() || !lane.turns.empty(); })) {
        return;
      }
      // The login at the head gives one attempt and, with more waiting, goes to the back of the
      // turns.
      auto& from = lane.fresh.empty() ? lane.turns : lane.fresh;
      std::string name = std::move(from.front());
      from.pop_front();
      auto it = lane.lines.find(name);
      job = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        lane.lines.erase(it);
      } else {
        lane.turns.push_back(std::move(name));
      }
      --lane.waiting;
    }
    if (std::chrono::steady_clock::now() - job.since > kLongestWait) {
      job.done(Outcome{Verdict::busy, BusyRetry()});
      continue;
    }
    job.done(check(job.attempt, failing));
  }
}

Signins::Outcome Signins::check(const Attempt& a, bool failing) {
  const Outcome busy{Verdict::busy, BusyRetry()};
  const Asker who = failing ? Asker::anonymous : Asker::known;
  if (!a.hash) {
    // Stands in for a hash: the same slot, held as long as one takes, and no memory.
    HashSlot slot(who);
    if (!slot) return busy;
    std::this_thread::sleep_for(typicalHash());
    return {};
  }
  const auto checked = CheckPassword(*a.hash, a.password, who);
  if (!checked) return busy;
  return {*checked ? Verdict::match : Verdict::mismatch, {}};
}

}  // namespace kestrane::auth
