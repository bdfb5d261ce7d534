// Signins: how the console checks the password of a sign-in that anybody may send, so that a
// flood of anonymous senders from many addresses neither takes the console's request workers,
// nor shuts real people out, nor learns which logins exist.
//
// Attempts are checked by a few threads of this object's own, never on the thread of the
// request that asked: the request hands its attempt over (Submit) and waits without a thread
// (http::ResponseWriter::defer) until its answer is called back. Attempts wait in one of two
// lanes, each with kLaneThreads threads: one for addresses without recent failures, one for
// addresses (or networks) that failed lately (auth/limiter.hpp), so that senders who keep
// failing wait among themselves. Within a lane every login (compared without regard to case)
// has a line of its own for each network the attempts come from, and the lines take turns, one
// attempt each; a login that had nothing waiting goes before the lines that have had a turn
// already, so that a flood that keeps a few logins' lines full delays another login by the
// check running now only, and the login's own person signing in from another network by one
// turn of the lines waiting. A line holds at most
// kNameWaiting attempts, a login's lines kLoginWaiting and a lane kLaneWaiting; one more is
// answered busy at once, and so is one that waited longer than kLongestWait.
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
  };
  // Called once with the outcome: at once (in Submit's caller) when the attempt is refused as
  // busy, else later on one of the checking threads. Must be quick and must not call Submit.
  using Done = std::function<void(Outcome)>;

  Signins();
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
  struct Job {
    Attempt attempt;
    Done done;
    std::chrono::steady_clock::time_point since;
    std::string login;  // as lines compare it
  };
  struct Lane {
    // Guarded by mu_: the lines, by login and network, and how many wait for each login.
    std::unordered_map<std::string, std::deque<Job>> lines;
    std::unordered_map<std::string, std::size_t> per_login;
    // Guarded by mu_: the lines that hold attempts, those not served since they were empty
    // first.
    std::deque<std::string> fresh, turns;
    std::size_t waiting = 0;  // guarded by mu_
    std::condition_variable_any ready;
  };

  void serve(std::stop_token stop, Lane& lane, bool failing);
  Outcome check(const Attempt& a, bool failing) const;

  std::string decoy_;  // set before the threads start, then only read
  mutable std::mutex mu_;
  Lane clean_, failing_;
  bool stopping_ = false;  // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace kestrane::auth
