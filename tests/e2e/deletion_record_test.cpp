// Storage removals through the built service, stopped at a step as a crash would stop them:
// the test builds' hook (KESTRANE_TEST_DIE_AT) ends the process at the named step of a
// deletion. The service started again answers an audit trail that names every removal that
// happened, once, and none that did not.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/service.hpp"
#include "support/raw_http.hpp"

namespace kestrane::e2e {
namespace {

class DeletionRecord : public ServiceRun {
 protected:
  // Seeds host web1 with two empty results months (the start migrates them) and mints a
  // token.
  void SetUp() override {
    ServiceRun::SetUp();
    json spec;
    spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
    spec["secret_key"] = path("secret.key");
    seed(spec);
    ASSERT_FALSE(HasFailure());
    config_ = "listen: 127.0.0.1:0\nsecret_key: " + path("secret.key") + "\n";
    std::ofstream(path("kestrane.yaml")) << config_;
    const std::string minted = run(kestrane() + " token init -config '" + path("kestrane.yaml") +
                                   "' -state '" + path("db") + "'");
    token_ = minted.substr(0, minted.find('\n'));
    ASSERT_TRUE(token_.starts_with("kt_")) << minted;
    const auto id = rows("kestrane.db", "select id from hosts where name = 'web1'");
    ASSERT_EQ(id.size(), 1u);
    host_ = id[0];
    fs::create_directories(path("db/results/" + host_));
    for (const char* m : {"2025-12", "2026-01"}) std::ofstream(month(m));
  }

  std::string month(const std::string& key) const {
    return path("db/results/" + host_ + "/" + key + ".db");
  }

  // Starts the service, to end itself at the named step of a deletion when one is given.
  void startDyingAt(const std::string& step) {
    if (!step.empty()) ::setenv("KESTRANE_TEST_DIE_AT", step.c_str(), 1);
    start(config_);
    ::unsetenv("KESTRANE_TEST_DIE_AT");
    api_ = address();
    ASSERT_FALSE(api_.empty()) << logged();
  }
  // Waits for the service to end by itself; gives its exit status.
  int ended() {
    int ws = 0;
    const bool gone = eventually([&] { return ::waitpid(pid_, &ws, WNOHANG) == pid_; });
    if (!gone) return -1;
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

  // Sends a request; the answer, none when the service went away first.
  std::optional<support::HttpAnswer> call(const std::string& method, const std::string& target,
                                          const std::string& body = "") {
    // A busy machine may take the service a while to answer; the deletion must not be given
    // up on (and the request dropped) before it runs.
    support::RawClient c(api_, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    return c.request(method, target,
                     "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n",
                     body);
  }
  // Sends a removal until the service takes it. A reader the start runs (the engine's first
  // look at the newest results) may hold the month open a moment, which the service answers
  // 409 ("in use") as it should; an operator sends it again, as this does. Gives the last
  // answer, none when the service went away while taking it.
  std::optional<support::HttpAnswer> sendTaken(const std::string& method, const std::string& target,
                                               const std::string& body = "") {
    std::optional<support::HttpAnswer> answer;
    eventually([&] {
      answer = call(method, target, body);
      return !answer || answer->status != 409;
    });
    return answer;
  }
  // The audit events of an action, newest first, as the events route answers them.
  std::vector<json> audits(const std::string& action) {
    auto answer = call("GET", "/api/v1/events?audit=1");
    EXPECT_TRUE(answer && answer->status == 200);
    std::vector<json> out;
    if (!answer) return out;
    const json got = json::parse(answer->body, nullptr, false);
    for (const json& e : got.value("events", json::array())) {
      if (e.value("summary", "") == action) out.push_back(e);
    }
    return out;
  }

  std::string config_, token_, api_, host_;
};

TEST_F(DeletionRecord, AMonthRemovalStoppedBeforeItsRecordIsNamedAfterTheRestart) {
  startDyingAt("deleted");
  const auto answer =
      sendTaken("DELETE", "/api/v1/maintenance/months/2026-01?kind=results&host=web1");
  ASSERT_EQ(ended(), 86) << (answer ? answer->body : "") << logged();
  EXPECT_FALSE(fs::exists(month("2026-01")));
  EXPECT_TRUE(fs::exists(month("2025-12")));

  startDyingAt("");
  const auto removals = audits("data.drop_month");
  ASSERT_EQ(removals.size(), 1u);
  const json& data = removals[0]["data"];
  EXPECT_EQ(data.value("files", -1), 1) << data;
  EXPECT_EQ(data.value("month", ""), "2026-01") << data;
  EXPECT_EQ(data.value("interrupted", false), true) << data;
  EXPECT_EQ(removals[0].value("subject_id", 0), std::stoll(host_));
  EXPECT_EQ(stop(), 0);
}

TEST_F(DeletionRecord, AFlushStoppedBeforeItsDeleteClaimsNoRows) {
  // A first start migrates the month; its rows are then written beside the running service.
  startDyingAt("");
  ASSERT_TRUE(query(month("2025-12"),
                    "insert into results (target, ts, status) values (7, 1765800000000, 'ok'), "
                    "(7, 1765800060000, 'ok'), (7, 1765800120000, 'ok')"));
  EXPECT_EQ(stop(), 0);

  startDyingAt("journaled");
  const auto answer =
      sendTaken("POST", "/api/v1/maintenance/flush",
                R"({"kind":"results","host":"web1","from":"2025-12-01","to":"2026-01-01"})");
  ASSERT_EQ(ended(), 86) << (answer ? answer->body : "") << logged();

  startDyingAt("");
  EXPECT_EQ(rows("results/" + host_ + "/2025-12.db", "select count(*) from results"),
            std::vector<std::string>{"3"});
  const auto flushes = audits("data.flush");
  ASSERT_EQ(flushes.size(), 1u);
  const json& data = flushes[0]["data"];
  EXPECT_EQ(data.value("rows", -1), 0) << data;
  EXPECT_EQ(data.value("interrupted", false), true) << data;
  EXPECT_EQ(rows("history.db", "select count(*) from deletions"), std::vector<std::string>{"0"});
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace kestrane::e2e
