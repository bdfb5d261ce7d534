// Signins: how the console checks the password of a sign-in that anybody may send, so that a
// flood of anonymous senders from many addresses neither takes the console's request workers,
// nor shuts real people out, nor learns which logins exist.
//
// Attempts are checked by a few threads of this object's own, never on the thread of the
// request that asked: the request hands its attempt over (Submit) and waits without a thread
// (http::ResponseWriter::defer) until its answer is called back. Attempts wait in one of two
// lanes, each with kLaneThreads threads: one for addresses without recent failures, one for
// addresses (or networks) that failed lately (auth/limiter.hpp), so that senders who keep
// failing wait among themselves.
//
// Within a lane, attempts are of three kinds by how near to the sender sign-ins failed lately
// (auth/limiter.hpp, Limiter::Nearness), nearest last: from networks (/24, IPv6 /48) whose
// wider network (/16, IPv6 /32) had no failure; from networks without failures inside a wider
// one that had; from networks that failed. A kind goes only when the kinds before it have
// nothing waiting: the person whose login is flooded, signing in from a network the flood did
// not fail from, waits behind the attempts of its own kind only. Among attempts of one kind the
// logins (compared without regard to case) take turns, one attempt each, and a login that had
// nothing waiting goes before the logins that have had a turn already: a flood that keeps a
// few logins busy delays another login by the checks running now, and one of the flooded
// logins by one turn of the others. Within a login, the networks its attempts come from take
// turns in the same way, one line each.
//
// In the middle kind a login's lines are by wider network, and each gives first the attempt
// whose network asked for the fewest sign-ins lately, the newest of those: one failure marks a
// whole /16, and a flood from fresh /24s of it is known only as each of them fails in turn,
// while each of them keeps asking. A burst of such attempts queued before a person of that /16
// would otherwise keep the person behind every one of them; as it is, the flood's /16 gives one
// attempt per turn like any network, the person goes at its next turn, and a full line makes
// room by answering busy the attempt it would give last.
//
// Of one kind, a line holds at most kNameWaiting attempts and a login's lines kLoginWaiting; a
// lane holds kLaneWaiting in all. One more is answered busy at once, unless a full lane holds an
// attempt of a farther kind than the new one: the youngest of the farthest is answered busy
// instead.
//
// How near the failures were is asked again when an attempt comes to its turn (the recheck
// given at construction): a flood's first attempts, sent before any of it failed, go behind at
// their turn once one has (or, finding no room there, are answered busy), rather than keep a
// person waiting behind them.
//
// An attempt waits at most its longest wait (kLongestWait): when that runs out before its turn
// came, it is answered busy then, by a sweep of its own, not at its turn.
//
// Nothing here depends on whether the login exists: an attempt for a login that names no
// usable account waits in its line like any other and at its turn is checked against the hash
// of a random password, so its answer, its time and its chance of "busy" are those of a wrong
// password. The threads bound what that costs.
//
// Safe to use from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrane::auth {

class Signins {
 public:
  static constexpr int kLaneThreads = 2;
  static constexpr std::size_t kNameWaiting = 8;
  static constexpr std::size_t kLoginWaiting = 32;
  static constexpr std::size_t kLaneWaiting = 256;
  static constexpr std::chrono::seconds kLongestWait{10};

  enum class Verdict { match, mismatch, busy };
  struct Outcome {
    Verdict verdict = Verdict::mismatch;
    // For busy: how long the asker should wait before trying again.
    std::chrono::seconds retry{0};
  };
  struct Attempt {
    // As typed; lines compare it without regard to case.
    std::string login;
    // The account's stored hash; none when the login names no usable account.
    std::optional<std::string> hash;
    std::string password;
    // Whether the address (or its network) failed a sign-in lately.
    bool failing = false;
    // The sender's network (auth/limiter.hpp, Limiter::Network); a login's attempts from one
    // network wait in a line of their own.
    std::string network;
    // Whether that network, or the wider one around it, failed a sign-in lately, however
    // seldom (Limiter::NetworkFailed).
    bool network_failed = false;
    // The sender's address as the limiter keys it (Limiter::Key), for the recheck and for its
    // wider network.
    std::string from;
    // Whether the failure was in that network itself, not only in the wider one around it.
    bool network_itself_failed = false;
    // How many sign-ins that network asked for lately (Limiter::NetworkTries).
    std::uint32_t network_tries = 0;
  };
  // How near to an attempt's sender sign-ins failed by now, as Limiter::Nearness tells it
  // (asked under this object's lock: must be quick and must not call back into it). An attempt
  // that comes out nearer than it was goes behind.
  using Recheck = std::function<int(const Attempt&)>;
  // Called once with the outcome: at once (in Submit's caller) when the attempt is refused as
  // busy, else later on one of the threads. Must be quick and must not call Submit.
  using Done = std::function<void(Outcome)>;

  // longest: how long an attempt may wait for its turn (shorter in tests); recheck: none asks
  // nothing again.
  explicit Signins(std::chrono::steady_clock::duration longest = kLongestWait,
                   Recheck recheck = nullptr);
  // Answers every attempt still waiting as busy and ends the threads (after the checks
  // running now).
  ~Signins();
  Signins(const Signins&) = delete;
  Signins& operator=(const Signins&) = delete;

  // Queues an attempt; done gets its outcome.
  void Submit(Attempt attempt, Done done);
  // Submit, waiting for the outcome in the caller's thread (for callers that may wait).
  Outcome Check(Attempt attempt);

  // The wait a busy answer names.
  static std::chrono::seconds BusyRetry();

  // Attempts waiting in a lane now (for tests and self readings).
  std::size_t Waiting(bool failing) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    Attempt attempt;
    Done done;
    Clock::time_point since;
    std::uint64_t seq = 0;  // the order of Submit
    std::string login;      // as lines compare it
    std::string wider;      // the sender's wider network (its line in the middle kind)
  };
  // The attempts of one login from one network (in the middle kind, one wider network), oldest
  // first. queued: the line has its place
  // in its login's turns (it may have been emptied since, by the sweep or to make room, and is
  // then dropped at its turn).
  struct Line {
    std::deque<Job> jobs;
    bool queued = false;
  };
  // A login's lines by network, the networks in turn, and how many attempts wait in all;
  // queued as for Line.
  struct Login {
    std::unordered_map<std::string, Line> lines;
    std::deque<std::string> turns;
    std::size_t waiting = 0;
    bool queued = false;
  };
  // The attempts of one kind (by how near failures were): the logins, those that had nothing
  // waiting when they came, and those that had a turn already.
  struct Kind {
    std::unordered_map<std::string, Login> logins;
    std::deque<std::string> fresh, turns;
    std::size_t waiting = 0;
  };
  // Where an attempt waits, by age, for the sweep.
  struct Aged {
    Clock::time_point since;
    std::uint64_t seq;
    std::string login, network, wider;
  };
  // The kinds, nearest failures last.
  enum : int { kClearKind, kWiderKind, kNetworkKind, kKinds };
  struct Lane {
    // All guarded by mu_: the kinds; every attempt that waits, oldest first; how many wait in
    // all.
    Kind kinds[kKinds];
    std::deque<Aged> ages;
    std::size_t waiting = 0;
    std::condition_variable_any ready;
  };

  void serve(std::stop_token stop, Lane& lane, bool failing);
  void sweep(std::stop_token stop);
  // Takes the next attempt of the lane by the turns; none when nothing waits. Attempts that
  // found no room behind when rechecked go to refused, to be answered busy.
  std::optional<Job> next_locked(Lane& lane, std::vector<Done>& refused);
  // Whether a goes before b in a line of the middle kind: its network asked for fewer sign-ins
  // lately, or as many and it came later.
  static bool before(const Job& a, const Job& b);
  // The line of a job in the kind k.
  static const std::string& line_of(const Job& job, int k);
  // Whether a login's line holds all it may.
  static bool full_locked(const Kind& kind, const std::string& login, const std::string& line);
  // Whether a login's line, and the login, have room in the kind k for one more (in the middle
  // kind a full line has: its oldest makes room).
  static bool room_locked(const Kind& kind, int k, const std::string& login,
                          const std::string& line);
  // Queues a job in the kind k (room_locked first); the done of the attempt that made room, if
  // one did.
  static std::optional<Done> queue_locked(Kind& kind, int k, Job job);
  // Takes the kind's next attempt by the turns; none when nothing waits.
  static std::optional<Job> take_locked(Kind& kind, int k);
  // Removes the attempts whose longest wait ran out by now, their dones to be answered busy.
  void expire_locked(Lane& lane, Clock::time_point now, std::vector<Done>& late) const;
  // Makes room for an attempt of the kind k by taking out the youngest of the farthest kind
  // after it; its done, or none.
  static std::optional<Done> evict_locked(Lane& lane, int k);
  Outcome check(const Attempt& a, bool failing) const;

  const Clock::duration longest_;
  const Recheck recheck_;
  std::string decoy_;  // set before the threads start, then only read
  mutable std::mutex mu_;
  Lane clean_, failing_;
  std::uint64_t seq_ = 0;             // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::condition_variable_any aged_;  // the sweep waits on it for the next attempt to expire
  std::vector<std::jthread> threads_;
};

}  // namespace kestrane::auth
