// The hard stop: a handler that ignores its context while it holds a write transaction does
// not hold the process past the drain limit, and the process that then exits without closing
// the database loses nothing that was committed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads from fd until text shows up or the limit passes; returns everything read.
std::string read_until(int fd, const std::string& text, std::chrono::milliseconds limit) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The child: serves a route whose handler opens a write transaction, inserts a row and then
// never returns; on "stop" it shuts down with a short limit and exits as the service does
// when a handler is left running: without closing the database.
[[noreturn]] void child(const std::string& db, int out, int in) {
  auto say = [out](const std::string& s) { (void)!::write(out, s.data(), s.size()); };
  auto pool = sqlite::Pool::open(db);
  if (!pool) ::_exit(10);
  base::Logger log([&](std::string_view line) { say(std::string(line)); });
  Mount m;
  (void)m.router.handle("POST /stuck", [&](Request&, ResponseWriter&) {
    auto tx = (*pool)->begin();
    if (!tx || !tx->exec("INSERT INTO t(v) VALUES ('in flight')")) ::_exit(11);
    say("in-transaction\n");
    for (;;) std::this_thread::sleep_for(1s);  // ignores its context on purpose
  });
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.logger = &log;
  o.stop_grace = 200ms;
  Server s(o, std::vector<Mount>{m});
  if (!s.start()) ::_exit(12);
  say("addr=" + s.address() + "\n");
  char c = 0;
  if (::read(in, &c, 1) != 1) ::_exit(13);
  (void)s.shutdown(300ms);
  ::_exit(s.running_handlers() > 0 ? 3 : 4);
}

TEST(HttpServerStop, AStuckHandlerInAWriteTransactionLosesNoCommittedRow) {
  support::TempDir dir("http-stop");
  const std::string db = dir.file("t.db");
  {
    auto pool = sqlite::Pool::open(db);
    ASSERT_TRUE(pool) << pool.error().message();
    ASSERT_TRUE((*pool)->exec("CREATE TABLE t(v TEXT)"));
    ASSERT_TRUE((*pool)->exec("INSERT INTO t(v) VALUES ('committed')"));
    ASSERT_TRUE((*pool)->close());
  }
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    child(db, up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string said = read_until(up[0], "\n", 30s);
  auto at = said.find("addr=");
  ASSERT_NE(at, std::string::npos) << said;
  std::string addr = said.substr(at + 5, said.find('\n', at) - at - 5);

  support::RawClient c(addr);
  ASSERT_TRUE(c.send("POST /stuck HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  said += read_until(up[0], "in-transaction", 30s);
  ASSERT_NE(said.find("in-transaction"), std::string::npos) << said;

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(down[1], "s", 1), 1);
  said += read_until(up[0], "no such text", 10s);
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(up[0]);
  ::close(down[1]);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 3) << said;
  EXPECT_LT(took, 5s);
  EXPECT_NE(said.find("msg=\"handler still running after the drain limit: POST /stuck\""),
            std::string::npos)
      << said;
  EXPECT_TRUE(c.closed_by_peer());

  // The transaction in flight rolled back; the committed row is there and the file writable.
  auto pool = sqlite::Pool::open(db);
  ASSERT_TRUE(pool) << pool.error().message();
  auto rows = (*pool)->query("SELECT group_concat(v) FROM t").one<std::string>();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, "committed");
  EXPECT_TRUE((*pool)->exec("INSERT INTO t(v) VALUES ('after')"));
  ASSERT_TRUE((*pool)->close());
}

}  // namespace
}  // namespace kestrane::platform::http
