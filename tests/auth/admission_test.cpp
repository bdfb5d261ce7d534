// Sign-in checks under an anonymous flood: known sign-ins keep slots of their own, unknown
// logins cost no hash, and the answers do not tell which logins exist.
#include "auth/admission.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/password.hpp"

namespace kestrane::auth {
namespace {

using Verdict = Signins::Verdict;

class SigninsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HashPassword("correct horse 9");
    ASSERT_TRUE(made);
    hash = *made;
    auto decoy = HashPassword("a random password nobody knows");
    ASSERT_TRUE(decoy);
    signins = std::make_unique<Signins>(*decoy);
  }
  // Holds every anonymous slot, as a flood's hashing does.
  void flood() {
    while (static_cast<int>(held.size()) < kAnonymousSlots) {
      held.push_back(std::make_unique<HashSlot>(Asker::anonymous));
      ASSERT_TRUE(*held.back());
    }
  }

  std::string hash;
  std::unique_ptr<Signins> signins;
  std::vector<std::unique_ptr<HashSlot>> held;
};

TEST_F(SigninsTest, UnderAFloodKnownSigninsGetThroughAndTheAnswersDoNotTellLoginsApart) {
  flood();
  const std::optional<std::string> exists = hash, unknown = std::nullopt;
  const struct {
    const char* what;
    const std::optional<std::string>& hash;
    const char* password;
    bool failing;
    Verdict want;
  } cases[] = {
      {"existing login, right password", exists, "correct horse 9", false, Verdict::match},
      {"existing login, wrong password", exists, "wrong", false, Verdict::mismatch},
      {"unknown login", unknown, "wrong", false, Verdict::mismatch},
      // An address that failed lately is in the crowd, whether or not the login exists.
      {"existing login from a failing address", exists, "correct horse 9", true, Verdict::busy},
      {"unknown login from a failing address", unknown, "wrong", true, Verdict::busy},
  };
  for (const auto& c : cases) {
    const auto before = hashLoad().done;
    const Signins::Outcome got = signins->Check("Admin", c.hash, c.password, c.failing);
    EXPECT_EQ(got.verdict, c.want) << c.what;
    if (c.want == Verdict::busy) {
      EXPECT_EQ(got.retry, Signins::BusyRetry()) << c.what;
    }
    // An unknown login from a clean address runs no hash: a flood of them costs no memory.
    if (!c.hash && !c.failing) {
      EXPECT_EQ(hashLoad().done, before) << c.what;
    }
  }
  held.clear();
  EXPECT_EQ(signins->Check("admin", hash, "correct horse 9", true).verdict, Verdict::match);
}

// Six sign-ins of one login at once from one address, under the flood: each waits its turn and
// none is refused.
TEST_F(SigninsTest, SixAtOnceForOneLoginAllGetIn) {
  flood();
  std::vector<std::future<Signins::Outcome>> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(std::async(std::launch::async, [&] {
      return signins->Check("admin", hash, "correct horse 9", false);
    }));
  }
  for (auto& g : got) EXPECT_EQ(g.get().verdict, Verdict::match);
}

}  // namespace
}  // namespace kestrane::auth
