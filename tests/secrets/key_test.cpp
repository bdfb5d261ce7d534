// The sealing key: the key file, and sealing and opening values.
#include "secrets/key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/crypto.hpp"

namespace kestrane::secrets {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named after the process and the test, so that parallel
// test processes do not share key files. SetUp clears it but does not create it, which leaves Load
// to make the missing parents.
class KeyFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("kestrane-key-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory under the same process id and test name.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the permission and special bits and drops the file type, so the result
    // compares directly with values such as 0600.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(KeyFile, IsCreatedWhenMissingAndReadAfterwards) {
  // The umask can be read just by setting it, so it is set to 0 and put back at once. The modes
  // expected below depend on it: under 077, 0750 becomes 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  fs::path path = dir_ / "etc" / "kestrane" / "secret.key";

  auto k1 = Load(path.string());
  ASSERT_TRUE(k1) << k1.error().message();
  std::string text = read(path);
  // 32 bytes make 44 base64 characters, and the newline is the 45th.
  EXPECT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(platform::base64_std_decode(text.substr(0, 44))->size(), 32u);
  EXPECT_EQ(mode_of(path), 0600 & ~mask);
  EXPECT_EQ(mode_of(path.parent_path()), 0750 & ~mask);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0750 & ~mask);

  auto k2 = Load(path.string());
  ASSERT_TRUE(k2);
  // Keys are compared by use: what the first sealed the second must open, which shows that the
  // file gave back the same key.
  auto sealed = k1->Seal("mail password");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(k2->Open(*sealed).value(), "mail password");
  EXPECT_EQ(read(path), text);  // a second load leaves the file as it was
  // The key was written beside its name and moved in whole: nothing else is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(KeyFile, SurroundingWhiteSpaceIsIgnored) {
  std::string raw(32, '\x07');
  fs::path path = dir_ / "k";
  write(path, "\n  \t" + platform::base64_std(raw) + "  \n\n");
  auto k = Load(path.string());
  ASSERT_TRUE(k) << k.error().message();
  auto same = New(raw);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Open(*k->Seal("x")).value(), "x");
}

TEST_F(KeyFile, AMalformedFileIsRefusedAndLeftAlone) {
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot tell
  // them apart; the decoded size has to be checked.
  for (const std::string& text :
       {platform::base64_std(std::string(31, 'a')), platform::base64_std(std::string(33, 'a')),
        std::string("not base64 at all!")}) {
    SCOPED_TRACE(text);
    fs::path path = dir_ / "bad.key";
    write(path, text);
    auto k = Load(path.string());
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(),
              "secrets: " + path.string() + " does not hold a 32-byte base64 key");
    // The refused file must keep its contents: replacing it with a new key would make values
    // sealed under the old one impossible to open.
    EXPECT_EQ(read(path), text);
  }
}

TEST_F(KeyFile, AnEmptyFileIsRefusedAsHoldingNoKey) {
  // An empty file is not treated like a missing one, for which Load would create a key.
  for (const std::string& text : {std::string(""), std::string("   \n")}) {
    fs::path path = dir_ / "empty.key";
    write(path, text);
    auto k = Load(path.string());
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "secrets: " + path.string() +
                                       " is empty: it holds no key (remove it to make a new one)");
    EXPECT_EQ(read(path), text);
  }
}

TEST_F(KeyFile, AnUnreadableLocationFails) {
  // A regular file stands where a directory is needed, so the path fails even for root, whom
  // permission bits would not stop.
  write(dir_ / "file", "x");
  auto k = Load((dir_ / "file" / "secret.key").string());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message().rfind("secrets: ", 0), 0u) << k.error().message();
}

Key fresh_key() {
  auto raw = platform::random_bytes(32);
  return New(*raw).value();
}

TEST(Seal, RoundTripsAndIsFreshEachTime) {
  Key k = fresh_key();
  for (const std::string& plain :
       {std::string(), std::string("x"), std::string(1000, 'z'), std::string("\0\xff binary", 9)}) {
    auto a = k.Seal(plain);
    auto b = k.Seal(plain);
    ASSERT_TRUE(a && b);
    // Sealing adds a fixed 28 bytes whatever the length, so even the empty string gives a 28-byte
    // value.
    EXPECT_EQ(a->size(), plain.size() + 28);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(k.Open(*a).value(), plain);
    EXPECT_EQ(k.Open(*b).value(), plain);
  }
}

TEST(Seal, TamperingAndOtherKeysAreDetected) {
  Key k = fresh_key();
  auto sealed = k.Seal("the connector's api key").value();
  const std::string refused = "secrets: cannot open: wrong key or corrupt value";
  // Flipping the lowest and the highest bit of every byte covers the 28 added bytes as well as the
  // text, so no part of a sealed value may go unchecked.
  for (size_t i = 0; i < sealed.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string t = sealed;
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      auto r = k.Open(t);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().message(), refused);
    }
  }
  EXPECT_EQ(k.Open(sealed.substr(0, sealed.size() - 1)).error().message(), refused);
  // Twelve bytes pass the length check and then fail to open, while eleven are reported as too
  // short.
  EXPECT_EQ(k.Open(sealed.substr(0, 12)).error().message(), refused);
  EXPECT_EQ(k.Open(sealed.substr(0, 11)).error().message(), "secrets: sealed value too short");
  EXPECT_EQ(k.Open("").error().message(), "secrets: sealed value too short");
  EXPECT_EQ(fresh_key().Open(sealed).error().message(), refused);
}

TEST(Seal, TextForm) {
  Key k = fresh_key();
  auto text = k.SealText("hunter22");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("sealed:", 0), 0u);
  // The prefix takes 7 characters; the rest decodes to 8 bytes of text plus the 28 that sealing
  // adds.
  EXPECT_EQ(platform::base64_std_decode(text->substr(7))->size(), 8u + 28u);
  EXPECT_EQ(k.OpenText(*text).value(), "hunter22");
  // Text without the prefix comes back unchanged, so plain values keep working. With the prefix it
  // must decode and open, or the call fails.
  EXPECT_EQ(k.OpenText("typed in the file").value(), "typed in the file");
  EXPECT_FALSE(k.OpenText("sealed:!!!"));
  EXPECT_FALSE(fresh_key().OpenText(*text));
}

TEST(Seal, KeysOfOtherSizesAreRefused) {
  EXPECT_FALSE(New(std::string(31, 'a')));
  EXPECT_FALSE(New(std::string(33, 'a')));
  // A default-constructed Key holds no usable key, and Seal reports an error instead of sealing
  // with it.
  EXPECT_FALSE(Key().Seal("x"));
}

}  // namespace
}  // namespace kestrane::secrets
