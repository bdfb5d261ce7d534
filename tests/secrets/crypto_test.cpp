// The shared crypto helpers: digests, HMACs, codecs, comparison, randomness.
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace kestrane::platform {
namespace {

TEST(Crypto, DigestsMatchKnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The raw digest has 32 bytes, against 64 characters in hex.
  EXPECT_EQ(sha256("abc").size(), 32u);
  // RFC 4231 test case 2 and its HMAC-SHA1 counterpart (RFC 2202).
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_encode(hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // An empty key is accepted and still gives a full-length result.
  EXPECT_EQ(hmac_sha256("", "x").size(), 32u);
}

TEST(Crypto, Base64StandardAndURL) {
  struct Case {
    std::string raw, std, url;
  };
  // The last row splits into the six-bit values 62, 63, 63, 62, the two digits in which the
  // alphabets differ: + and / against - and _.
  for (const auto& c : std::initializer_list<Case>{{"", "", ""},
                                                   {"f", "Zg==", "Zg"},
                                                   {"fo", "Zm8=", "Zm8"},
                                                   {"foo", "Zm9v", "Zm9v"},
                                                   {"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(base64_std(c.raw), c.std);
    EXPECT_EQ(base64_url_raw(c.raw), c.url);
    EXPECT_EQ(base64_std_decode(c.std).value(), c.raw);
    EXPECT_EQ(base64_url_raw_decode(c.url).value(), c.raw);
  }
  // Line breaks inside the text are skipped, while the space in "Zm 9v" below is refused.
  EXPECT_EQ(base64_std_decode("Zm9v\r\nYmFy").value(), "foobar");
  // These cover missing, short and surplus padding, the URL alphabet, data after padding, and a
  // lone digit, whose six bits cannot fill a byte.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zm 9v", "-__-", "Zg==Zg==", "A"}) {
    EXPECT_FALSE(base64_std_decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "+//+", "A"}) EXPECT_FALSE(base64_url_raw_decode(bad)) << bad;
}

TEST(Crypto, HexAndComparison) {
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff").value(), std::string("\x00\xab\xff", 3));
  // An odd number of digits is refused, as are characters that are not hex digits.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("same", "same"));
  EXPECT_FALSE(constant_time_equal("same", "sane"));
  EXPECT_FALSE(constant_time_equal("same", "same!"));
}

TEST(Crypto, RandomBytes) {
  auto a = random_bytes(24);
  auto b = random_bytes(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_hex(24).value().size(), 48u);
  // Asking for zero bytes succeeds with an empty string rather than failing.
  EXPECT_TRUE(random_bytes(0).value().empty());
}

}  // namespace
}  // namespace kestrane::platform
