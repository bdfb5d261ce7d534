// What the HTTP server tests share: a gate between a test and its handlers, and a fixture
// that starts a server on 127.0.0.1 port 0 with a router and a logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/http/server.hpp"
#include "support/raw_http.hpp"
#include "support/time.hpp"

namespace kestrane::platform::http {

// A one-shot signal between the test and a handler.
class Gate {
 public:
  // Notifies under the lock: a waiter that then ends the gate's life cannot do so while the
  // notification is still under way.
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using support::eventually;
using support::HttpAnswer;
using support::RawClient;

struct HttpServer : ::testing::Test {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::Logger logger{[this](std::string_view line) {
    std::lock_guard l(lines_mu);
    lines.emplace_back(line);
  }};
  Router router;
  ServerOptions opts;
  Mount mount;
  std::unique_ptr<Server> server;

  // Starts a server with the fixture's options and mount (serving `router`) plus extra mounts.
  void start(std::vector<Mount> extra = {}) {
    opts.address = "127.0.0.1:0";
    opts.logger = &logger;
    opts.base_headers.set("X-Kestrane-Build", "0.1.0+test");
    mount.router = router;
    extra.insert(extra.begin(), mount);
    server = std::make_unique<Server>(opts, std::move(extra));
    auto r = server->start();
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string addr() const { return server->address(); }
  // How many logged lines contain text.
  int logged(const std::string& text) {
    std::lock_guard l(lines_mu);
    int n = 0;
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  void TearDown() override {
    if (server) server->close();
  }
};

}  // namespace kestrane::platform::http
