// Changes asked for while the disk holding the state directory is full: every one is answered
// 503 with Retry-After and words naming what is full, never a 500 and never a success that
// saved nothing; the same changes succeed once space returns.
#include <vector>

#include "api/fixture.hpp"
#include "store/frame/space.hpp"
#include "store/history/reserve.hpp"
#include "support/small_disk.hpp"

namespace kestrane::api::testing {
namespace {

class FullDiskAPI : public APITest {
 protected:
  void SetUp() override {
    // 48 MiB: the history reserve takes 32 MiB at the first start, the files the rest.
    if (!disk_.ok()) GTEST_SKIP() << "no small file system for the test: " << disk_.why();
    APITest::SetUp();
  }
  support::SmallTmpfs disk_{tmp_.path() / "state", 48};
};

TEST_F(FullDiskAPI, ChangesAreRefusedWith503AndPlainWordsUntilSpaceReturns) {
  const std::string admin = token(store::Global());
  const auto as = [&](const std::string& method, const std::string& path, std::string body) {
    return call(method, "/api/v1" + path, {{"Authorization", "Bearer " + admin}}, std::move(body));
  };
  ASSERT_EQ(as("PUT", "/hosts/web1", "{}").code / 100, 2);
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"PUT", "/hosts/web2", "{}"},
      {"DELETE", "/hosts/web1", ""},
      {"POST", "/customers", R"({"name":"Acme"})"},
      {"PUT", "/groups/edge", "{}"},
      {"POST", "/tokens", R"({"label":"ci"})"},
  };
  disk_.fill();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply r = as(c.method, c.path, c.body);
    EXPECT_EQ(r.code, 503) << r.body;
    EXPECT_EQ(r.headers.get("Retry-After"), std::to_string(store::kDiskFullRetrySeconds));
    EXPECT_EQ(r.value().value("error", ""), store::kDiskFullWords) << r.body;
  }
  EXPECT_EQ(as("GET", "/hosts/web2", "").code, 404) << "nothing was saved";
  EXPECT_FALSE(base::is_zero(store::SpaceRefused(*st))) << "the store says it refused";

  disk_.makeRoom();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " after space returned");
    const Reply r = as(c.method, c.path, c.body);
    EXPECT_EQ(r.code / 100, 2) << r.body;
  }
  // What the history file owes is written as the engine's retry writes it.
  ASSERT_TRUE(store::SettleHistory(*st));
  EXPECT_TRUE(base::is_zero(store::SpaceRefused(*st))) << "a write taken again clears the refusal";
}

}  // namespace
}  // namespace kestrane::api::testing
