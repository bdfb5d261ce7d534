// A webhook channel as the service keeps and uses it: the configuration sealed in the store,
// opened only to build the channel, and the signature the receiver can check.
#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "peers/http_receiver.hpp"
#include "peers/temp_dir.hpp"
#include "platform/crypto/crypto.hpp"
#include "secrets/key.hpp"
#include "store/channels.hpp"
#include "store/scope.hpp"
#include "store/store.hpp"

namespace kestrane::notify {
namespace {

// Follows one secret through its whole life: sealed, stored, read back, opened, then used to sign
// a request that the receiver can verify.
TEST(SealedChannel, StoredSealedOpenedOnlyToSend) {
  peers::TempDir dir;
  auto key = secrets::New(std::string(32, '\x2a'));
  ASSERT_TRUE(key);
  auto s = store::Open(dir.path());
  ASSERT_TRUE(s) << s.error().message();
  peers::HttpReceiver r;

  const std::string config = R"({"url":")" + r.url("/in/hook-path") + R"(","secret":"s3"})";
  auto sealed = key->Seal(config);
  ASSERT_TRUE(sealed);
  store::Channel c;
  c.Kind = "webhook";
  c.Name = "signed";
  c.Config = *sealed;
  auto put = store::PutChannel(**s, store::Global(), 0, c, base::now());
  ASSERT_TRUE(put) << put.error().message();
  // SQL instr counts positions from 1 and gives 0 when the text does not occur, so 0 means the
  // column holds no readable "s3".
  auto none = (*s)->main().db().query("SELECT instr(config, 's3') FROM channels").one<int64_t>();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(store::ChannelJSON(put->channel).find("s3"), std::string::npos);

  // Reads the row back instead of reusing the local sealed value, so the rest of the test depends
  // on what the store kept.
  auto stored = store::ChannelByID(**s, store::Global(), put->channel.ID);
  ASSERT_TRUE(stored);
  auto opened = key->Open(stored->Config);
  ASSERT_TRUE(opened);
  auto n = New(stored->Kind, *opened, Mail{});
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_TRUE((*n)->Send(base::Context::background().with_timeout(std::chrono::seconds(10)),
                         Message{.Kind = "test", .Severity = "ok", .Title = "hello"}));
  auto got = r.requests();
  ASSERT_EQ(got.size(), 1u);
  // The HMAC is recomputed over the received body with the plain secret, so it matches only if
  // sealing, storing and opening returned "s3" unchanged.
  EXPECT_EQ(got[0].header("X-Kestrane-Signature"),
            "sha256=" + platform::hex_encode(platform::hmac_sha256("s3", got[0].body)));
  (void)(*s)->Close();
}

}  // namespace
}  // namespace kestrane::notify
