// The sign-in limiter: ten attempts per address in any minute, shared across source ports,
// and memory that does not keep addresses which stopped trying.
#include "auth/limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrane::auth {
namespace {

using namespace std::chrono_literals;

const base::Time t0 = base::from_unix(1'800'000'000);

TEST(Limiter, Keys) {
  const struct {
    std::string address, key;
  } cases[] = {
      {"192.0.2.7:51812", "192.0.2.7"},
      {"[2001:db8::7]:51812", "[2001:db8::]/64"},
      {"[2001:db8::7]", "[2001:db8::]/64"},
      {"[2001:db8:1:2:a:b:c:d]:443", "[2001:db8:1:2::]/64"},
      {"[2001:db8:1:3::1]:443", "[2001:db8:1:3::]/64"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"[not an address]:80", "[not an address]"},
      {"192.0.2.7", "192.0.2.7"},
      {":80", ":80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Limiter::Key(c.address), c.key) << c.address;
}

TEST(Limiter, TenAttemptsAMinutePerAddress) {
  Limiter l;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(l.Allow("192.0.2.7:" + std::to_string(40000 + i), t0 + i * 1s)) << i;
  }
  EXPECT_FALSE(l.Allow("192.0.2.7:50000", t0 + 10s));
  EXPECT_TRUE(l.Allow("192.0.2.8:50000", t0 + 10s));  // another address has its own budget
  // Refusals are not recorded and so do not extend the wait.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(l.Allow("192.0.2.7:1", t0 + 59s));
  EXPECT_TRUE(l.Allow("192.0.2.7:1", t0 + 60s));  // the first attempt has left the window
  EXPECT_FALSE(l.Allow("192.0.2.7:1", t0 + 60s + 500ms));
  EXPECT_TRUE(l.Allow("192.0.2.7:1", t0 + 61s));
}

// A host handed a /64 may use any of its addresses: they share one budget.
TEST(Limiter, OneSlash64IsOneClient) {
  Limiter l;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(l.Allow("[2001:db8:7:9::" + std::to_string(i + 1) + "]:443", t0)) << i;
  }
  EXPECT_FALSE(l.Allow("[2001:db8:7:9:ffff::42]:443", t0 + 1s));
  EXPECT_TRUE(l.Allow("[2001:db8:7:a::1]:443", t0 + 1s));  // the next /64 is another client
}

TEST(Limiter, AddressesThatStoppedTryingAreForgotten) {
  Limiter l;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(l.Allow("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1",
                        t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_LE(l.Tracked(), 5000u);
  EXPECT_TRUE(l.Allow("192.0.2.1:1", t0 + 2min));
  EXPECT_EQ(l.Tracked(), 1u);
  // An address still inside its window keeps its count through a sweep.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(l.Allow("192.0.2.1:1", t0 + 2min + 1s));
  EXPECT_TRUE(l.Allow("192.0.2.9:1", t0 + 3min + 500ms));  // sweeps: 60.5 s since the last
  EXPECT_EQ(l.Tracked(), 2u);
  EXPECT_TRUE(l.Allow("192.0.2.1:1", t0 + 3min + 500ms));  // nine of its ten still count
  EXPECT_FALSE(l.Allow("192.0.2.1:1", t0 + 3min + 600ms));
}

// A refusal names the real wait: until the oldest counted attempt leaves the minute.
TEST(Limiter, ARefusalSaysHowLongToWait) {
  Limiter l;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(l.Allow("192.0.2.7:1", t0 + i * 2s)) << i;
  const struct {
    base::Duration at, wait;
    std::string text;
  } cases[] = {
      {20s, 40s, "40 seconds"},
      {58s, 2s, "2 seconds"},
      {59s + 500ms, 500ms, "1 second"},
  };
  for (const auto& c : cases) {
    const base::Duration wait = l.Admit("192.0.2.7:2", t0 + c.at);
    EXPECT_EQ(wait, std::max<base::Duration>(c.wait, 1s)) << c.text;
    EXPECT_EQ(secondsText(wait), c.text);
  }
  EXPECT_EQ(l.Admit("192.0.2.7:2", t0 + 60s), base::Duration::zero());
}

TEST(Limiter, FailuresAreRememberedForAWhilePerAddress) {
  Limiter l;
  l.Failed("192.0.2.7:1", t0);
  l.Failed("[2001:db8::1]:1", t0);
  EXPECT_TRUE(l.Failing("192.0.2.7:9", t0 + 1s));
  EXPECT_TRUE(l.Failing("[2001:db8::ffff]:9", t0 + 1s));  // the same /64
  EXPECT_FALSE(l.Failing("192.0.2.8:9", t0 + 1s));
  EXPECT_FALSE(l.Failing("192.0.2.7:9", t0 + Limiter::kFailMemory));
  // A flood of failing addresses is remembered within a bound: past it the failures that
  // expired make room, and the others are kept while new ones are forgotten.
  for (std::size_t i = 0; i < Limiter::kFailing + 10; ++i) {
    l.Failed("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                 std::to_string(i & 255) + ":1",
             t0 + Limiter::kFailMemory + std::chrono::milliseconds(i));
  }
  EXPECT_TRUE(l.Failing("10.0.0.1:1", t0 + Limiter::kFailMemory + 1min));
}

// A sender who takes a fresh address for every guess fails from one network: a few failures
// of a /24 (IPv4) or /48 (IPv6) count against all of it for a while, and not against the next.
TEST(Limiter, ANetworkThatFailsRepeatedlyFailsAsAWhole) {
  const struct {
    const char* what;
    std::vector<std::string> failed;  // each once, in order
    const char* asked;
    bool failing;
  } cases[] = {
      {"three of a /24",
       {"198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1"},
       "198.51.100.200:5",
       true},
      {"two of a /24", {"198.51.100.1:1", "198.51.100.2:1"}, "198.51.100.200:5", false},
      {"the next /24",
       {"198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1"},
       "198.51.101.1:5",
       false},
      {"three /64s of a /48",
       {"[2001:db8:1:1::1]:1", "[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1"},
       "[2001:db8:1:ffff::9]:5",
       true},
      {"the next /48",
       {"[2001:db8:1:1::1]:1", "[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1"},
       "[2001:db8:2::9]:5",
       false},
      {"mapped IPv4 counts as IPv4",
       {"[::ffff:203.0.113.1]:1", "[::ffff:203.0.113.2]:1", "203.0.113.3:1"},
       "203.0.113.99:5",
       true},
  };
  for (const auto& c : cases) {
    Limiter l;
    for (const auto& a : c.failed) l.Failed(a, t0);
    EXPECT_EQ(l.Failing(c.asked, t0 + 1s), c.failing) << c.what;
    EXPECT_FALSE(l.Failing(c.asked, t0 + Limiter::kFailMemory)) << c.what;
  }
  // Refusals for a crowd mark no network that never failed, however many: the person refused
  // for others' flood is not pushed behind it. Once a network failed, they count toward it
  // (never toward the address refused).
  Limiter crowd;
  for (int i = 0; i < 50; ++i) crowd.Crowded("192.0.2.1:1", t0);
  EXPECT_FALSE(crowd.Failing("192.0.2.1:2", t0 + 1s));
  crowd.Failed("192.0.2.1:1", t0);
  EXPECT_FALSE(crowd.Failing("192.0.2.2:1", t0 + 1s));
  crowd.Crowded("192.0.2.2:1", t0);
  EXPECT_FALSE(crowd.Failing("192.0.2.200:1", t0 + 1s));
  crowd.Crowded("192.0.2.3:1", t0);
  EXPECT_TRUE(crowd.Failing("192.0.2.200:1", t0 + 1s));
  EXPECT_EQ(Limiter::Network("192.0.2.7"), "192.0.2.0/24");
  EXPECT_EQ(Limiter::Network(Limiter::Key("[2001:db8:aa:bb::7]:80")), "[2001:db8:aa::]/48");
  EXPECT_EQ(Limiter::Network("not an address"), "");
}

// One failure marks the address's network and the wider one around it, however seldom, for
// as long as failures are remembered, the network nearer than the rest of the wider one;
// other networks stay clear.
TEST(Limiter, OneFailureMarksTheNetworkAndTheWiderOneAroundIt) {
  Limiter l;
  l.Failed("192.0.2.7:1", t0);
  l.Failed("[2001:db8:1:2::9]:1", t0);
  const struct {
    const char* asked;
    bool failed;
    Limiter::Near near;
  } cases[] = {
      {"192.0.2.200:5", true, Limiter::kNetworkFailed},
      {"192.0.77.1:5", true, Limiter::kWiderFailed},
      {"192.1.2.7:5", false, Limiter::kClear},
      {"[2001:db8:1:ffff::1]:5", true, Limiter::kNetworkFailed},
      {"[2001:db8:ff::1]:5", true, Limiter::kWiderFailed},
      {"[2001:db9:1:2::9]:5", false, Limiter::kClear},
      {"not an address", false, Limiter::kClear},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.NetworkFailed(c.asked, t0 + 1s), c.failed) << c.asked;
    EXPECT_EQ(l.Nearness(c.asked, t0 + 1s), c.near) << c.asked;
    EXPECT_FALSE(l.NetworkFailed(c.asked, t0 + Limiter::kFailMemory)) << c.asked;
    EXPECT_EQ(l.Nearness(c.asked, t0 + Limiter::kFailMemory), Limiter::kClear) << c.asked;
  }
  EXPECT_EQ(Limiter::Wider("192.0.2.7"), "192.0.0.0/16");
  EXPECT_EQ(Limiter::Wider(Limiter::Key("[2001:db8:aa:bb::7]:80")), "[2001:db8::]/32");
  // A wider network's failure does not make the other networks in it fail as a network does.
  EXPECT_FALSE(l.Failing("192.0.77.1:5", t0 + 1s));
}

// The attempts of a network are counted together, apart from the next network's, and are
// forgotten two windows on.
TEST(Limiter, ANetworksAttemptsAreCountedTogetherForAWhile) {
  Limiter l;
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(l.Allow("198.51.100." + std::to_string(i) + ":1", t0));
  ASSERT_TRUE(l.Allow("198.51.101.1:1", t0));
  ASSERT_TRUE(l.Allow("[2001:db8:1:2::1]:1", t0));
  ASSERT_TRUE(l.Allow("[2001:db8:1:3::1]:1", t0));
  const struct {
    const char* asked;
    base::Duration later;
    std::uint32_t tries;
  } cases[] = {
      {"198.51.100.200:5", 1s, 30},
      {"198.51.101.9:5", 1s, 1},
      {"192.0.2.1:5", 1s, 0},
      {"[2001:db8:1:ff::1]:5", 1s, 2},
      {"198.51.100.200:5", Limiter::kWindow + 1s, 30},
      {"198.51.100.200:5", 2 * Limiter::kWindow, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.NetworkTries(c.asked, t0 + c.later), c.tries) << c.asked;
  }
  // A new window keeps the last one's count beside its own.
  ASSERT_TRUE(l.Allow("198.51.100.99:1", t0 + Limiter::kWindow + 1s));
  EXPECT_EQ(l.NetworkTries("198.51.100.1:1", t0 + Limiter::kWindow + 2s), 31u);
}

}  // namespace
}  // namespace kestrane::auth
