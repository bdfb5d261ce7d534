#include "auth/admission.hpp"

#include <algorithm>
#include <cstddef>
#include <future>

#include "auth/limiter.hpp"
#include "auth/password.hpp"
#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::auth {

Signins::Signins(Clock::duration longest, Recheck recheck)
    : longest_(longest), recheck_(std::move(recheck)) {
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
  threads_.emplace_back([this](std::stop_token st) { sweep(st); });
}

Signins::~Signins() {
  std::vector<Done> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Lane* lane : {&clean_, &failing_}) {
      for (Kind& kind : lane->kinds) {
        for (auto& [login, l] : kind.logins) {
          for (auto& [network, line] : l.lines) {
            for (Job& j : line.jobs) left.push_back(std::move(j.done));
          }
        }
        kind = Kind{};
      }
      lane->ages.clear();
      lane->waiting = 0;
    }
  }
  clean_.ready.notify_all();
  failing_.ready.notify_all();
  aged_.notify_all();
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

namespace {

// The kind of an attempt by how near its sender's failures were.
int kindOf(const Signins::Attempt& a) {
  if (!a.network_failed) return Limiter::kClear;
  return a.network_itself_failed ? Limiter::kNetworkFailed : Limiter::kWiderFailed;
}

}  // namespace

void Signins::Submit(Attempt attempt, Done done) {
  Lane& lane = attempt.failing ? failing_ : clean_;
  const int k = kindOf(attempt);
  Kind& kind = lane.kinds[k];
  std::string login = base::to_lower(attempt.login);
  std::string wider = Limiter::Wider(attempt.from);
  // Without an address to tell it, the network stands for its wider one.
  if (wider.empty()) wider = attempt.network;
  std::optional<Done> evicted;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    const std::string& line = k == kWiderKind ? wider : attempt.network;
    bool room = !stopping_ && room_locked(kind, k, login, line);
    // A full line of the middle kind makes room itself; anything else needs the lane's.
    if (room && lane.waiting >= kLaneWaiting &&
        !(k == kWiderKind && full_locked(kind, login, line))) {
      evicted = evict_locked(lane, k);
      room = evicted.has_value();
    }
    if (room) {
      const auto now = Clock::now();
      const std::uint64_t seq = ++seq_;
      if (lane.ages.empty()) aged_.notify_all();
      lane.ages.push_back(Aged{now, seq, login, attempt.network, wider});
      ++lane.waiting;
      if (auto dropped = queue_locked(kind, k,
                                      Job{std::move(attempt), std::move(done), now, seq,
                                          std::move(login), std::move(wider)})) {
        --lane.waiting;
        evicted = std::move(dropped);
      }
      lane.ready.notify_one();
      taken = true;
    }
  }
  const Outcome busy{Verdict::busy, BusyRetry()};
  if (evicted) (*evicted)(busy);
  if (!taken) done(busy);
}

bool Signins::before(const Job& a, const Job& b) {
  if (a.attempt.network_tries != b.attempt.network_tries) {
    return a.attempt.network_tries < b.attempt.network_tries;
  }
  return a.seq > b.seq;
}

const std::string& Signins::line_of(const Job& job, int k) {
  return k == kWiderKind ? job.wider : job.attempt.network;
}

bool Signins::full_locked(const Kind& kind, const std::string& login, const std::string& line) {
  const auto l = kind.logins.find(login);
  if (l == kind.logins.end()) return false;
  const auto ln = l->second.lines.find(line);
  return ln != l->second.lines.end() && ln->second.jobs.size() >= kNameWaiting;
}

bool Signins::room_locked(const Kind& kind, int k, const std::string& login,
                          const std::string& line) {
  const auto l = kind.logins.find(login);
  if (l == kind.logins.end()) return true;
  const bool full = full_locked(kind, login, line);
  if (full && k == kWiderKind) return true;
  return !full && l->second.waiting < kLoginWaiting;
}

std::optional<Signins::Done> Signins::queue_locked(Kind& kind, int k, Job job) {
  Login& l = kind.logins[job.login];
  const std::string key = line_of(job, k);
  Line& line = l.lines[key];
  if (!line.queued) {
    l.turns.push_back(key);
    line.queued = true;
  }
  if (!l.queued) {
    // Only a login with nothing waiting goes first: the networks of a login that waits already
    // take their turns within the login's, so that a flood spread over many networks does not
    // go ahead of other logins.
    kind.fresh.push_back(job.login);
    l.queued = true;
  }
  line.jobs.push_back(std::move(job));
  ++l.waiting;
  ++kind.waiting;
  if (line.jobs.size() <= kNameWaiting) return std::nullopt;
  // A full line of the middle kind: the attempt it would give last makes room.
  const auto last = std::min_element(line.jobs.begin(), line.jobs.end(),
                                     [](const Job& a, const Job& b) { return before(b, a); });
  Done dropped = std::move(last->done);
  line.jobs.erase(last);
  --l.waiting;
  --kind.waiting;
  return dropped;
}

std::optional<Signins::Done> Signins::evict_locked(Lane& lane, int k) {
  for (int far = kKinds - 1; far > k; --far) {
    Kind& kind = lane.kinds[far];
    Login* from = nullptr;
    Line* line = nullptr;
    std::uint64_t youngest = 0;
    for (auto& [login, l] : kind.logins) {
      for (auto& [network, ln] : l.lines) {
        if (!ln.jobs.empty() && ln.jobs.back().seq > youngest) {
          from = &l;
          line = &ln;
          youngest = ln.jobs.back().seq;
        }
      }
    }
    if (line == nullptr) continue;
    // The line and the login keep their places in the turns, emptied or not: their turn drops
    // them when nothing is left, and the sweep skips what is gone.
    Done done = std::move(line->jobs.back().done);
    line->jobs.pop_back();
    --from->waiting;
    --kind.waiting;
    --lane.waiting;
    return done;
  }
  return std::nullopt;
}

Signins::Outcome Signins::Check(Attempt attempt) {
  std::promise<Outcome> got;
  auto answer = got.get_future();
  Submit(std::move(attempt), [&got](Outcome o) { got.set_value(o); });
  return answer.get();
}

std::optional<Signins::Job> Signins::next_locked(Lane& lane, std::vector<Done>& refused) {
  for (;;) {
    int k = 0;
    while (k < kKinds - 1 && lane.kinds[k].waiting == 0) ++k;
    auto job = take_locked(lane.kinds[k], k);
    if (!job) return std::nullopt;
    // Failures came nearer since it came: it goes behind with its new kind, and is refused,
    // as it would be if it came now, when its place there is full.
    const int nearer =
        k < kKinds - 1 && recheck_ ? std::min<int>(recheck_(job->attempt), kKinds - 1) : k;
    if (nearer > k) {
      if (!room_locked(lane.kinds[nearer], nearer, job->login, line_of(*job, nearer))) {
        --lane.waiting;
        refused.push_back(std::move(job->done));
        continue;
      }
      job->attempt.network_failed = true;
      job->attempt.network_itself_failed = nearer == kNetworkKind;
      if (auto dropped = queue_locked(lane.kinds[nearer], nearer, std::move(*job))) {
        --lane.waiting;
        refused.push_back(std::move(*dropped));
      }
      continue;
    }
    --lane.waiting;
    return job;
  }
}

std::optional<Signins::Job> Signins::take_locked(Kind& kind, int k) {
  for (;;) {
    auto& from = kind.fresh.empty() ? kind.turns : kind.fresh;
    if (from.empty()) return std::nullopt;
    std::string login = std::move(from.front());
    from.pop_front();
    const auto it = kind.logins.find(login);
    if (it == kind.logins.end()) continue;
    Login& l = it->second;
    // The login's network at the head of its turns gives one attempt (the oldest; in the
    // middle kind the newest) and, with more waiting, goes to the back. Lines emptied meanwhile
    // are dropped here; the login's count says one still holds an attempt.
    std::optional<Job> job;
    while (!job && l.waiting > 0 && !l.turns.empty()) {
      std::string network = std::move(l.turns.front());
      l.turns.pop_front();
      const auto li = l.lines.find(network);
      if (li == l.lines.end()) continue;
      auto& jobs = li->second.jobs;
      if (!jobs.empty() && k == kWiderKind) {
        const auto first = std::min_element(jobs.begin(), jobs.end(), before);
        job = std::move(*first);
        jobs.erase(first);
      } else if (!jobs.empty()) {
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (jobs.empty()) {
        l.lines.erase(li);
      } else {
        l.turns.push_back(std::move(network));
      }
    }
    if (!job) {
      kind.logins.erase(it);
      continue;
    }
    --l.waiting;
    --kind.waiting;
    if (l.waiting == 0) {
      kind.logins.erase(it);
    } else {
      kind.turns.push_back(std::move(login));
    }
    return job;
  }
}

void Signins::serve(std::stop_token stop, Lane& lane, bool failing) {
  for (;;) {
    std::optional<Job> job;
    std::vector<Done> refused;
    {
      std::unique_lock lock(mu_);
      if (!lane.ready.wait(lock, stop, [&] { return lane.waiting > 0; })) return;
      job = next_locked(lane, refused);
    }
    for (Done& d : refused) d(Outcome{Verdict::busy, BusyRetry()});
    if (!job) continue;
    // The sweep answers an attempt whose wait ran out; one taken in the same instant is
    // answered here alike.
    if (Clock::now() - job->since >= longest_) {
      job->done(Outcome{Verdict::busy, BusyRetry()});
      continue;
    }
    job->done(check(job->attempt, failing));
  }
}

void Signins::expire_locked(Lane& lane, Clock::time_point now, std::vector<Done>& late) const {
  while (!lane.ages.empty() && now - lane.ages.front().since >= longest_) {
    const Aged a = std::move(lane.ages.front());
    lane.ages.pop_front();
    // Gone already, or waiting in its line of one of the kinds (a few at most).
    for (int k = 0; k < kKinds; ++k) {
      Kind& kind = lane.kinds[k];
      const auto li = kind.logins.find(a.login);
      if (li == kind.logins.end()) continue;
      const auto ni = li->second.lines.find(k == kWiderKind ? a.wider : a.network);
      if (ni == li->second.lines.end()) continue;
      auto& jobs = ni->second.jobs;
      const auto j =
          std::find_if(jobs.begin(), jobs.end(), [&](const Job& x) { return x.seq == a.seq; });
      if (j == jobs.end()) continue;
      late.push_back(std::move(j->done));
      jobs.erase(j);
      --li->second.waiting;
      --kind.waiting;
      --lane.waiting;
      break;
    }
  }
}

void Signins::sweep(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    std::vector<Done> late;
    const auto now = Clock::now();
    expire_locked(clean_, now, late);
    expire_locked(failing_, now, late);
    if (!late.empty()) {
      lock.unlock();
      for (Done& d : late) d(Outcome{Verdict::busy, BusyRetry()});
      lock.lock();
      continue;
    }
    std::optional<Clock::time_point> next;
    for (const Lane* lane : {&clean_, &failing_}) {
      if (lane->ages.empty()) continue;
      const auto due = lane->ages.front().since + longest_;
      if (!next || due < *next) next = due;
    }
    if (next) {
      aged_.wait_until(lock, stop, *next, [] { return false; });
    } else {
      aged_.wait(lock, stop, [&] { return !clean_.ages.empty() || !failing_.ages.empty(); });
    }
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
