// Argon2id password hashes: the encoded form, verification, and malformed texts.
#include "auth/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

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
