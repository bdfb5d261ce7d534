#include "auth/admission.hpp"

#include <future>

#include "auth/password.hpp"
#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::auth {

Signins::Signins() {
  // Checked in place of a missing account's hash. A real hash, not a pause as long as hashes
  // took lately: the time of a hash follows the load of the moment, which a pause would not.
  auto secret = platform::random_bytes(32);
  if (secret) {
    if (auto made = HashPassword(platform::base64_std(*secret))) decoy_ = std::move(*made);
  }
  // Made while every slot was busy, or without a random source: a hash text of the same
  // parameters, which costs a check as much as any and which no attempt is ever told it
  // matched. Left empty, an unknown login would be answered at once.
  if (decoy_.empty()) {
    decoy_ = "$argon2id$v=19$m=65536,t=2,p=2$" + std::string(22, 'A') + "$" + std::string(43, 'A');
  }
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
      lane->per_login.clear();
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
  std::string login = base::to_lower(attempt.login);
  // A login and a network: no login holds a newline (it is trimmed text of one field line), and
  // even if one did, the worst is that two logins share a line.
  std::string name = login + '\n' + attempt.network;
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && lane.waiting < kLaneWaiting) {
      auto& count = lane.per_login[login];
      auto& line = lane.lines[name];
      if (line.size() < kNameWaiting && count < kLoginWaiting) {
        // Only a login with nothing waiting goes first: another network's line of a login that
        // waits already takes its turn after the lines waiting now, so that a flood spread over
        // many networks does not go ahead of other logins.
        if (line.empty()) (count == 0 ? lane.fresh : lane.turns).push_back(name);
        line.push_back(Job{std::move(attempt), std::move(done), std::chrono::steady_clock::now(),
                           std::move(login)});
        ++count;
        ++lane.waiting;
        lane.ready.notify_one();
        return;
      }
      if (line.empty()) lane.lines.erase(name);
      if (count == 0) lane.per_login.erase(login);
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
      // The line at the head gives one attempt and, with more waiting, goes to the back of the
      // turns.
      auto& from = lane.fresh.empty() ? lane.turns : lane.fresh;
      std::string name = std::move(from.front());
      from.pop_front();
      auto it = lane.lines.find(name);
      job = std::move(it->second.front());
      it->second.pop_front();
      if (auto n = lane.per_login.find(job.login); n != lane.per_login.end() && --n->second == 0) {
        lane.per_login.erase(n);
      }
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

Signins::Outcome Signins::check(const Attempt& a, bool failing) const {
  const Outcome busy{Verdict::busy, BusyRetry()};
  const Asker who = failing ? Asker::anonymous : Asker::known;
  const auto checked = CheckPassword(a.hash ? *a.hash : decoy_, a.password, who);
  if (!checked) return busy;
  if (!a.hash) return {};
  return {*checked ? Verdict::match : Verdict::mismatch, {}};
}

}  // namespace kestrane::auth
