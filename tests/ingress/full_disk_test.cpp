// Agents on a full disk: an enrolment or a push the store cannot save is answered 503 with
// Retry-After and words naming what is full (the agent sends again later), never a 500 and
// never a refused join token; both are taken once space returns.
#include "ingress/fixture.hpp"
#include "store/frame/space.hpp"
#include "support/small_disk.hpp"

namespace kestrane::ingress::testing {
namespace {

class FullDiskIngress : public IngressTest {
 protected:
  void SetUp() override {
    // 48 MiB: the history reserve takes 32 MiB at the first start, the files the rest.
    if (!disk_.ok()) GTEST_SKIP() << "no small file system for the test: " << disk_.why();
    IngressTest::SetUp();
  }
  support::SmallTmpfs disk_{tmp_.path() / "state", 48};
};

TEST_F(FullDiskIngress, EnrolmentsAndPushesAreAnswered503UntilSpaceReturns) {
  const std::string cred = enrol("web1");
  const std::string join = joinToken("web2");
  const json enrolBody = {{"token", join}, {"name", "web2"}, {"version", "1.0"}};
  const json pushBody = {{"version", "1.0"}, {"interval", 60}};
  disk_.fill();
  for (const Reply& r : {push(cred, pushBody), call("POST", "/agent/v1/enrol", enrolBody.dump())}) {
    EXPECT_EQ(r.code, 503) << r.body;
    EXPECT_EQ(r.headers.get("Retry-After"), std::to_string(store::kDiskFullRetrySeconds));
    EXPECT_EQ(r.value().value("error", ""), store::kDiskFullWords) << r.body;
  }
  disk_.makeRoom();
  EXPECT_EQ(push(cred, pushBody).code, 200);
  EXPECT_EQ(call("POST", "/agent/v1/enrol", enrolBody.dump()).code, 201)
      << "the join token was not spent by the refused enrolment";
}

}  // namespace
}  // namespace kestrane::ingress::testing
