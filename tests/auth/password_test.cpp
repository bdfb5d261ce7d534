// Argon2id password hashes: the encoded form, verification, malformed texts, and the share of
// the hashing anonymous callers may hold.
#include "auth/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace kestrane::auth {
namespace {

TEST(Password, HashesVerifyOnlyTheirOwnPassword) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);  // a fresh salt each time

  const auto parts = base::split(*a, "$");
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[1], "argon2id");
  EXPECT_EQ(parts[2], "v=19");
  EXPECT_EQ(parts[3], "m=65536,t=2,p=2");
  EXPECT_EQ(parts[4].size(), 22u);  // 16 bytes
  EXPECT_EQ(parts[5].size(), 43u);  // 32 bytes
  EXPECT_EQ(parts[4].find('='), std::string::npos);
  EXPECT_EQ(parts[5].find('='), std::string::npos);

  EXPECT_TRUE(VerifyPassword(*a, "correct horse"));
  EXPECT_TRUE(VerifyPassword(*b, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*a, "correct horsE"));
  EXPECT_FALSE(VerifyPassword(*a, ""));
}

// Hashes encoded by the library itself with other parameters than ours still verify.
TEST(Password, VerifiesHashesOfOtherParameters) {
  const std::string salt = "somesalt-16bytes";
  const struct {
    uint32_t t, m, p;
    std::size_t key_len;
  } cases[] = {{1, 1024, 1, 32}, {3, 4096, 4, 16}, {2, 65536, 1, 64}};
  for (const auto& c : cases) {
    const std::size_t len = argon2_encodedlen(c.t, c.m, c.p, static_cast<uint32_t>(salt.size()),
                                              static_cast<uint32_t>(c.key_len), Argon2_id);
    std::string encoded(len, '\0');
    ASSERT_EQ(argon2id_hash_encoded(c.t, c.m, c.p, "password", 8, salt.data(), salt.size(),
                                    c.key_len, encoded.data(), encoded.size()),
              ARGON2_OK);
    encoded.resize(encoded.find('\0'));
    EXPECT_TRUE(VerifyPassword(encoded, "password")) << encoded;
    EXPECT_FALSE(VerifyPassword(encoded, "passwore")) << encoded;
  }
}

TEST(Password, MalformedHashesNeverVerify) {
  auto good = HashPassword("pa55word!");
  ASSERT_TRUE(good);
  const auto p = base::split(*good, "$");
  auto with = [&](std::size_t i, std::string v) {
    auto q = p;
    q[i] = std::move(v);
    return base::join(q, "$");
  };
  const std::string cases[] = {
      "",
      "plain text",
      base::join({p[0], p[1], p[2], p[3], p[4]}, "$"),  // five parts
      *good + "$extra",                                 // seven parts
      with(1, "argon2i"),
      with(1, "ARGON2ID"),
      with(3, "m=65536,t=2"),
      with(3, "m=x,t=2,p=2"),
      with(3, "t=2,m=65536,p=2"),
      with(3, "m=65536,t=2,p=256"),     // parallelism is 8-bit
      with(3, "m=4294967296,t=2,p=2"),  // memory is 32-bit
      with(3, "m=-1,t=2,p=2"),
      with(3, "m=0,t=2,p=2"),
      with(3, "m=65536,t=0,p=2"),
      with(3, "m=65536,t=2,p=0"),
      with(4, p[4] + "=="),  // padded
      with(4, "not*base64"),
      with(5, ""),
      with(5, "%%%"),
  };
  for (const std::string& h : cases) EXPECT_FALSE(VerifyPassword(h, "pa55word!")) << h;
  EXPECT_TRUE(VerifyPassword(*good, "pa55word!"));
}

}  // namespace
}  // namespace kestrane::auth

namespace kestrane::auth {
namespace {

// Whoever sends sign-ins cannot hold the hashing that signed-in accounts need: anonymous
// callers get part of the slots, and an account still finds one while they hold all theirs.
TEST(Password, AnonymousCallersHoldOnlyPartOfTheHashing) {
  std::vector<std::unique_ptr<HashSlot>> anonymous;
  for (int i = 0; i < kHashSlots; ++i) {
    auto slot = std::make_unique<HashSlot>(Asker::anonymous);
    if (!*slot) break;
    anonymous.push_back(std::move(slot));
  }
  EXPECT_EQ(anonymous.size(), static_cast<std::size_t>(kAnonymousSlots));
  // An anonymous sign-in now finds the hashing busy; an account's own proof does not.
  auto refused = CheckPassword("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$a2V5a2V5a2V5a2V5", "x",
                               Asker::anonymous);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HashBusy(refused.error()));
  auto made = HashPassword("a signed-in account's new password");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(VerifyPassword(*made, "a signed-in account's new password"));
  anonymous.clear();
  EXPECT_TRUE(CheckPassword(*made, "a signed-in account's new password", Asker::anonymous));
}

}  // namespace
}  // namespace kestrane::auth
