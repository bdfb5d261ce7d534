// Sign-in checks under a flood: attempts wait in lines of their own login, the lines take turns,
// senders that failed lately wait apart, full lines answer busy at once, and nothing tells an
// existing login from an unknown one.
#include "auth/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.hpp"
#include "support/time.hpp"

namespace kestrane::auth {
namespace {

using namespace std::chrono_literals;
using Verdict = Signins::Verdict;

class SigninsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HashPassword("correct horse 9");
    ASSERT_TRUE(made);
    hash = *made;
    signins = std::make_unique<Signins>(kPatient);
  }
  // Holds every hashing slot of the process: the checks wait (a known one up to kKnownWait).
  void hold(int n = kHashSlots, Asker who = Asker::account) {
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<HashSlot>(who));
      ASSERT_TRUE(*held.back());
    }
  }
  Signins::Attempt attempt(const std::string& login, bool exists, const std::string& password,
                           bool failing = false) {
    Signins::Attempt a;
    a.login = login;
    if (exists) a.hash = hash;
    a.password = password;
    a.failing = failing;
    return a;
  }

  // The outcomes of submitted attempts, in the order they came.
  struct Log {
    std::mutex mu;
    std::vector<std::pair<std::string, Signins::Outcome>> got;  // guarded by mu
    Signins::Done note(std::string what) {
      return [this, what](Signins::Outcome o) {
        std::lock_guard lock(mu);
        got.emplace_back(what, o);
      };
    }
    std::size_t size() {
      std::lock_guard lock(mu);
      return got.size();
    }
    // The place of the first outcome of `what`, and the outcome.
    std::pair<std::size_t, Signins::Outcome> find(const std::string& what) {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].first == what) return {i, got[i].second};
      }
      return {got.size(), {}};
    }
    // How many outcomes of `flood` that a check gave (not busy) came before the first of
    // `what`. An attempt that waited past the longest wait is answered busy at once, without a
    // check, so such answers may overtake a check that began before them.
    std::size_t checkedBefore(const std::string& what, const std::string& flood) {
      std::lock_guard lock(mu);
      std::size_t n = 0;
      for (const auto& [who, o] : got) {
        if (who == what) break;
        if (who == flood && o.verdict != Verdict::busy) ++n;
      }
      return n;
    }
  };

  // Gives each of the lane's threads an attempt, which waits for a slot while they are held.
  bool occupyThreads(Log& log) {
    for (int i = 0; i < Signins::kLaneThreads; ++i) {
      signins->Submit(attempt("blocker", true, "wrong"), log.note("blocker"));
    }
    return support::eventually([&] { return signins->Waiting(false) == 0; }, kPatient);
  }

  // Ends the checker before the log it writes to, also when an assertion leaves early: held
  // first, so that its threads finish their checks.
  struct Ends {
    SigninsTest& t;
    ~Ends() {
      t.held.clear();
      t.signins.reset();
    }
  };

  // A longest wait no check here comes near, however slow the machine: the tests of order and
  // turns must not see "busy" for a wait that ran out on a busy machine under the sanitizers.
  static constexpr std::chrono::minutes kPatient{10};

  std::string hash;
  std::unique_ptr<Signins> signins;
  std::vector<std::unique_ptr<HashSlot>> held;
};

// A flood over two logins fills their lines; a person's login, and an unknown one, wait only for
// the checks running, not behind the flood, and neither is refused.
TEST_F(SigninsTest, LinesTakeTurnsAndAFloodedLoginDelaysOthersOneTurn) {
  hold();
  Log log;
  // The lane's threads take an attempt each before the flood comes, and wait for a slot: a
  // thread free meanwhile could empty a flooded line and make it new again at its next
  // attempt.
  ASSERT_TRUE(occupyThreads(log));
  for (int i = 0; i < static_cast<int>(Signins::kNameWaiting); ++i) {
    for (const char* login : {"flood1", "flood2"}) {
      signins->Submit(attempt(login, true, "wrong"), log.note("flood"));
    }
  }
  const std::size_t flood = 2 * Signins::kNameWaiting;
  ASSERT_EQ(signins->Waiting(false), flood);
  signins->Submit(attempt("Admin", true, "correct horse 9"), log.note("admin"));
  signins->Submit(attempt("nobody", false, "x"), log.note("nobody"));
  held.clear();
  const std::size_t all = Signins::kLaneThreads + flood + 2;
  ASSERT_TRUE(support::eventually([&] { return log.size() == all; }, kPatient));
  // Taken in turn: one turn of each flooded line, then the two logins that had nothing
  // waiting, and the rest of the flood after them. Answers come as checks end, so the other
  // thread's next checks may end first.
  const std::size_t most = 2 + Signins::kLaneThreads;
  EXPECT_LE(log.checkedBefore("admin", "flood"), most);
  EXPECT_LE(log.checkedBefore("nobody", "flood"), most);
  EXPECT_EQ(log.find("admin").second.verdict, Verdict::match);
  EXPECT_EQ(log.find("nobody").second.verdict, Verdict::mismatch);
  EXPECT_EQ(log.find("flood").second.verdict, Verdict::mismatch);
}

// A flood of one login from fresh addresses of a few networks fills that login's lines of
// those networks; the person whose login it is, signing in from another network, waits for the
// checks running only and gets in. The login's lines together stay bounded: a flood spread over
// many networks is refused busy past kLoginWaiting, and other logins still get in.
TEST_F(SigninsTest, AFloodedPersonGetsInFromAnotherNetwork) {
  hold();
  Log log;
  const Ends ends{*this};
  const auto from = [&](const std::string& login, const std::string& password,
                        const std::string& network) {
    auto a = attempt(login, true, password);
    a.network = network;
    return a;
  };
  // The threads take their checks first, so the line then fills to the last place.
  for (int i = 0; i < Signins::kLaneThreads; ++i) {
    signins->Submit(from("dave", "wrong", "203.0.113.0/24"), log.note("flood"));
  }
  ASSERT_TRUE(support::eventually([&] { return signins->Waiting(false) == 0; }, kPatient));
  for (std::size_t i = 0; i < Signins::kNameWaiting; ++i) {
    signins->Submit(from("dave", "wrong", "203.0.113.0/24"), log.note("flood"));
  }
  ASSERT_TRUE(support::eventually([&] { return signins->Waiting(false) == Signins::kNameWaiting; },
                                  kPatient));
  // The flood's line is full: one more from its network is refused at once.
  signins->Submit(from("dave", "wrong", "203.0.113.0/24"), log.note("refused"));
  const auto [refused_at, refused] = log.find("refused");
  ASSERT_LT(refused_at, log.size());
  EXPECT_EQ(refused.verdict, Verdict::busy);
  signins->Submit(from("Dave", "correct horse 9", "198.51.100.0/24"), log.note("dave"));
  held.clear();
  ASSERT_TRUE(support::eventually(
      [&] { return log.size() == Signins::kNameWaiting + Signins::kLaneThreads + 2; }, kPatient));
  EXPECT_EQ(log.find("dave").second.verdict, Verdict::match);
  // After the checks the threads held and one turn of the flood's line; the other thread's
  // next check may end first.
  EXPECT_LE(log.checkedBefore("dave", "flood"), Signins::kLaneThreads + 2);

  // Spread over many networks, a login's lines hold kLoginWaiting in all.
  hold();
  log.got.clear();
  for (int i = 0; i < Signins::kLaneThreads; ++i) {
    signins->Submit(from("blocker", "wrong", ""), log.note("blocker"));
  }
  ASSERT_TRUE(support::eventually([&] { return signins->Waiting(false) == 0; }, kPatient));
  for (std::size_t i = 0; i < Signins::kLoginWaiting; ++i) {
    signins->Submit(from("dave", "wrong", "10.0." + std::to_string(i) + ".0/24"),
                    log.note("spread"));
  }
  // Answered in Submit, so already noted.
  signins->Submit(from("dave", "wrong", "10.1.0.0/24"), log.note("past"));
  const auto [past_at, past] = log.find("past");
  ASSERT_LT(past_at, log.size());
  EXPECT_EQ(past.verdict, Verdict::busy);
  signins->Submit(from("admin", "correct horse 9", "10.1.0.0/24"), log.note("admin"));
  held.clear();
  ASSERT_TRUE(support::eventually(
      [&] { return log.size() == Signins::kLoginWaiting + Signins::kLaneThreads + 2; }, kPatient));
  EXPECT_EQ(log.find("admin").second.verdict, Verdict::match);
}

// A person whose login is flooded from networks that failed lately, among other flooded
// logins, goes before the whole flood from a network without failures: behind the checks
// running only. With the lane full of the flood, the person's attempt takes the place of the
// flood's youngest, which is answered busy.
TEST_F(SigninsTest, AFloodedPersonFromANetworkWithoutFailuresGoesFirst) {
  hold();
  Log log;
  const Ends ends{*this};
  const auto from = [&](const std::string& login, const std::string& password, int network,
                        bool failed) {
    auto a = attempt(login, true, password);
    a.network = "10.0." + std::to_string(network) + ".0/24";
    a.network_failed = failed;
    return a;
  };
  for (int i = 0; i < Signins::kLaneThreads; ++i) {
    signins->Submit(from("blocker", "wrong", 255, true), log.note("blocker"));
  }
  ASSERT_TRUE(support::eventually([&] { return signins->Waiting(false) == 0; }, kPatient));
  // Flooded logins, each attempt from a network of its own, to the lane's bound.
  const std::size_t logins = Signins::kLaneWaiting / Signins::kLoginWaiting;
  for (std::size_t i = 0; i < Signins::kLoginWaiting; ++i) {
    for (std::size_t n = 0; n < logins; ++n) {
      const std::string login = n == 0 ? "dave" : "flood" + std::to_string(n);
      signins->Submit(from(login, "wrong", static_cast<int>(i), true), log.note("flood"));
    }
  }
  ASSERT_EQ(signins->Waiting(false), Signins::kLaneWaiting);
  ASSERT_EQ(log.size(), 0u);
  signins->Submit(from("Dave", "correct horse 9", 201, false), log.note("person"));
  // The flood's youngest made room and was answered at once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.got[0].first, "flood");
  EXPECT_EQ(log.got[0].second.verdict, Verdict::busy);
  log.got.clear();
  held.clear();
  ASSERT_TRUE(support::eventually([&] { return log.find("person").first < log.size(); }, kPatient));
  EXPECT_EQ(log.find("person").second.verdict, Verdict::match);
  // The other thread's check may end first.
  EXPECT_LE(log.checkedBefore("person", "flood"), static_cast<std::size_t>(Signins::kLaneThreads));
}

// A flood of one login from many fresh /24s of a /16 that failed lately, with two other logins
// flooded alike: the person whose login it is, signing in from a /24 of that /16 without
// failures, is checked after the checks running and at most one turn of each other login, not
// behind every /24 of the flood; nor is the person pushed out by a flood that keeps coming,
// each of whose /24s asks for many sign-ins.
TEST_F(SigninsTest, AFloodedPersonInsideTheFloodsWiderNetworkGetsInWithinAFewTurns) {
  for (const bool flood_after : {false, true}) {
    signins = std::make_unique<Signins>(kPatient);
    hold();
    Log log;
    const Ends ends{*this};
    const auto from = [&](const std::string& login, const std::string& password, int net,
                          const std::string& wider, std::uint32_t tries) {
      auto a = attempt(login, true, password);
      a.from = wider + std::to_string(net) + ".7";
      a.network = wider + std::to_string(net) + ".0/24";
      a.network_failed = true;  // the /16 around it failed; the /24 itself did not
      a.network_tries = tries;
      return a;
    };
    ASSERT_TRUE(occupyThreads(log));
    const auto person = [&] {
      signins->Submit(from("Dave", "correct horse 9", 200, "10.77.", flood_after ? 1 : 0),
                      log.note("person"));
    };
    if (flood_after) person();
    // Each login's flood from a /16 of its own, dave's from the person's.
    const struct {
      const char* login;
      const char* wider;
    } floods[] = {{"dave", "10.77."}, {"erin", "10.78."}, {"finn", "10.79."}};
    for (int i = 0; i < 24; ++i) {
      for (const auto& f : floods) {
        signins->Submit(from(f.login, "wrong", i, f.wider, flood_after ? 40 : 0),
                        log.note("flood"));
      }
    }
    if (!flood_after) person();
    held.clear();
    ASSERT_TRUE(
        support::eventually([&] { return log.find("person").first < log.size(); }, kPatient));
    EXPECT_EQ(log.find("person").second.verdict, Verdict::match) << flood_after;
    // The checks running, one turn of each other flooded login; the other thread's next check
    // may end first.
    EXPECT_LE(log.checkedBefore("person", "flood"),
              static_cast<std::size_t>(Signins::kLaneThreads) + std::size(floods))
        << flood_after;
  }
}

// A flood's first attempts, sent before any of it failed, go behind a person from a network
// without failures at their turn, once their networks failed (or are refused, when the login's
// attempts from networks with failures fill their bound already): the person is not kept
// waiting behind them.
TEST_F(SigninsTest, AFloodThatFailedSinceItCameGoesBehindAtItsTurn) {
  for (const bool behind_full : {false, true}) {
    std::atomic<bool> flood_failed{false};
    signins = std::make_unique<Signins>(kPatient, [&](const Signins::Attempt& a) {
      return flood_failed.load() && a.network.starts_with("10.");
    });
    hold();
    Log log;
    const Ends ends{*this};
    ASSERT_TRUE(occupyThreads(log));
    const auto flood = [&](const char* login, const std::string& network, bool failed) {
      auto a = attempt(login, true, "wrong");
      a.network = network;
      a.network_failed = failed;
      signins->Submit(std::move(a), log.note("flood"));
    };
    for (std::size_t i = 0; behind_full && i < Signins::kLoginWaiting; ++i) {
      flood("dave", "10.1." + std::to_string(i) + ".0/24", true);
    }
    for (int i = 0; i < 8; ++i) {
      for (const char* login : {"dave", "erin", "finn"}) {
        flood(login, "10.0." + std::to_string(i) + ".0/24", false);
      }
    }
    ASSERT_EQ(log.size(), 0u) << behind_full;
    flood_failed = true;
    auto person = attempt("dave", true, "correct horse 9");
    person.network = "192.0.2.0/24";
    signins->Submit(std::move(person), log.note("person"));
    held.clear();
    ASSERT_TRUE(
        support::eventually([&] { return log.find("person").first < log.size(); }, kPatient));
    EXPECT_EQ(log.find("person").second.verdict, Verdict::match) << behind_full;
    // The other thread's check may end first.
    EXPECT_LE(log.checkedBefore("person", "flood"), static_cast<std::size_t>(Signins::kLaneThreads))
        << behind_full;
  }
}

// An attempt whose longest wait runs out before its turn is answered busy then, while the
// checks ahead of it still wait for a hashing slot, not once a thread is free for it.
TEST_F(SigninsTest, AnAttemptIsAnsweredBusyWhenItsWaitRunsOut) {
  // Far shorter than a check's own wait for a slot (kKnownWait).
  signins = std::make_unique<Signins>(std::chrono::milliseconds(200));
  hold();
  Log log;
  const Ends ends{*this};
  ASSERT_TRUE(occupyThreads(log));
  const struct {
    const char* login;
    bool exists;
  } cases[] = {{"admin", true}, {"nobody", false}};
  for (const auto& c : cases) signins->Submit(attempt(c.login, c.exists, "x"), log.note(c.login));
  ASSERT_TRUE(support::eventually([&] { return log.size() >= 2; }, kPatient));
  held.clear();
  // Answered before the checks ahead of them, which end only once the slots are free.
  for (const auto& c : cases) {
    const auto [at, got] = log.find(c.login);
    EXPECT_LT(at, 2u) << c.login;
    EXPECT_EQ(got.verdict, Verdict::busy) << c.login;
  }
  EXPECT_EQ(signins->Waiting(false), 0u);
}

// A full line, and a full lane, answer busy at once, alike for existing and unknown logins;
// the checker's end answers what still waits.
TEST_F(SigninsTest, FullLinesAnswerBusyAtOnceWhateverTheLogin) {
  hold();
  Log log;
  // The lane's threads take one attempt each and wait for a slot.
  ASSERT_TRUE(occupyThreads(log));
  const struct {
    const char* login;
    bool exists;
  } cases[] = {{"admin", true}, {"nobody", false}};
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < Signins::kNameWaiting; ++i) {
      signins->Submit(attempt(c.login, c.exists, "wrong"), log.note(c.login));
    }
    EXPECT_EQ(log.size(), 0u) << c.login;
    signins->Submit(attempt(c.login, c.exists, "wrong"), log.note(c.login));
    ASSERT_EQ(log.size(), 1u) << c.login;
    EXPECT_EQ(log.got[0].second.verdict, Verdict::busy) << c.login;
    EXPECT_EQ(log.got[0].second.retry, Signins::BusyRetry()) << c.login;
    log.got.clear();
  }
  // The lane's bound, over many logins.
  for (std::size_t i = 2 * Signins::kNameWaiting; i < Signins::kLaneWaiting; ++i) {
    signins->Submit(attempt("l" + std::to_string(i), false, "x"), log.note("many"));
  }
  EXPECT_EQ(log.size(), 0u);
  signins->Submit(attempt("one more", true, "correct horse 9"), log.note("more"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.got[0].second.verdict, Verdict::busy);
  // Every attempt is answered once: by a check, or by the checker's end.
  log.got.clear();
  held.clear();
  signins.reset();
  EXPECT_EQ(log.size(), Signins::kLaneWaiting + Signins::kLaneThreads);
}

// An unknown login costs a hash as a wrong password does, also for a checker made while every
// hashing slot was busy (its stand-in hash could not be made then).
TEST_F(SigninsTest, AnUnknownLoginCostsAHash) {
  for (const bool busy_at_start : {false, true}) {
    if (busy_at_start) {
      hold();
      signins = std::make_unique<Signins>(kPatient);
      held.clear();
    }
    const auto before = hashLoad().done;
    EXPECT_EQ(signins->Check(attempt("nobody", false, "x")).verdict, Verdict::mismatch);
    EXPECT_EQ(hashLoad().done, before + 1) << busy_at_start;
  }
}

// Senders that failed lately wait apart: with their lane stuck, a person from a clean address
// still gets in, six at once for one login too.
TEST_F(SigninsTest, FailingSendersWaitApart) {
  hold(kAnonymousSlots, Asker::anonymous);
  Log log;
  for (int i = 0; i < 40; ++i) {
    signins->Submit(attempt("admin", i % 2 == 0, "wrong", true), log.note("crowd"));
  }
  std::vector<std::future<Signins::Outcome>> six;
  for (int i = 0; i < 6; ++i) {
    six.push_back(std::async(std::launch::async, [&] {
      return signins->Check(attempt("admin", true, "correct horse 9"));
    }));
  }
  for (auto& g : six) EXPECT_EQ(g.get().verdict, Verdict::match);
  held.clear();
  ASSERT_TRUE(support::eventually([&] { return log.size() == 40; }, kPatient));
}

// Under a flood of wrong passwords for existing logins, probes of an existing login and of an
// unknown one, taken in turn in one run, wait alike and are alike never refused. How long a
// probe waited is counted in the hashes that ran meanwhile, its own among them, which the
// machine's load does not change: the checks running when it came, at most one more begun
// beside it, and its own (a stand-in for the unknown login).
TEST_F(SigninsTest, ExistingAndUnknownLoginsTakeAlikeUnderAFlood) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> flood;
  for (int i = 0; i < 6; ++i) {
    flood.emplace_back([&, i] {
      const std::string login = "flood" + std::to_string(i % 3);
      while (!stop) (void)signins->Check(attempt(login, true, "wrong"));
    });
  }
  ASSERT_TRUE(support::eventually([&] { return signins->Waiting(false) >= 3; }, kPatient));
  std::vector<std::int64_t> known, unknown;
  int busy = 0;
  for (int i = 0; i < 12; ++i) {
    const bool exists = i % 2 == 0;
    const auto before = hashLoad().done;
    const auto got = signins->Check(attempt(exists ? "admin" : "nobody", exists, "wrong"));
    if (got.verdict == Verdict::busy) ++busy;
    (exists ? known : unknown).push_back(hashLoad().done - before);
  }
  stop = true;
  flood.clear();
  EXPECT_EQ(busy, 0);
  const auto median = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // A probe that waited behind the flood's lines would see them checked first.
  const auto most = static_cast<std::int64_t>(Signins::kLaneThreads) + 2;
  EXPECT_LE(median(known), most) << "hashes while a known login waited";
  EXPECT_LE(median(unknown), most) << "hashes while an unknown login waited";
  EXPECT_GE(median(unknown), 1) << "an unknown login costs a hash";
}

}  // namespace
}  // namespace kestrane::auth
