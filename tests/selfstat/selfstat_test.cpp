#include "selfstat/selfstat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace kestrane::selfstat {
namespace {

using namespace std::chrono_literals;

TEST(Selfstat, ParseStatSplitsAfterTheLastParenthesis) {
  // Fields from 3 on: state, ppid, ... utime (14) = 150, stime (15) = 50, threads (20) = 7,
  // rss pages (24) = 10.
  std::string stat =
      "42 (odd) name) (x) S 1 42 42 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 7 0 "
      "1000 123456 10 18446744073709551615";
  ProcStat p = ParseStat(stat, 100, 4096);
  EXPECT_EQ(p.cpu, 2s);
  EXPECT_EQ(p.threads, 7);
  EXPECT_EQ(p.rss, 40960);
  EXPECT_EQ(ParseStat("no parenthesis", 100, 4096).threads, 0);
  EXPECT_EQ(ParseStat("1 (short) S 1", 100, 4096).rss, 0);
}

TEST(Selfstat, ReadsTheProcess) {
  auto start = base::now();
  Reader r(start - 5s);
  ProcessReading first = r.Read(start);
  EXPECT_EQ(first.CPU, 0);
  EXPECT_EQ(first.GCPauseMs, 0);
  EXPECT_GE(first.Threads, 1);
  EXPECT_EQ(first.Tasks, first.Threads);
  EXPECT_GT(first.RSS, 0);
  EXPECT_GT(first.MemTotal, first.RSS);
  EXPECT_GE(first.CPUs, 1);
  EXPECT_GT(first.FDs, 2);  // standard streams at least
  EXPECT_EQ(first.Uptime, 5s);
  // Burn 50 ms of this process's CPU time (not of wall time: on a loaded machine 50 ms of
  // wall time may hold less than the one clock tick the kernel counts CPU in), then read
  // again one (pretended) second later.
  volatile uint64_t x = 0;
  const auto cpu_start = std::clock();
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::clock() - cpu_start < CLOCKS_PER_SEC / 20 &&
         std::chrono::steady_clock::now() < give_up) {
    x = x + 1;
  }
  ProcessReading second = r.Read(start + 1s);
  EXPECT_GT(second.CPU, 0);
  EXPECT_EQ(second.At, start + 1s);
}

TEST(Selfstat, ReadsStorage) {
  support::TempDir dir("self");
  std::filesystem::create_directories(dir.path() / "sub");
  std::ofstream(dir.path() / "a") << std::string(1000, 'a');
  std::ofstream(dir.path() / "sub" / "b") << std::string(24, 'b');
  StorageReading s = ReadStorage(dir.path().string());
  EXPECT_EQ(s.Err, "");
  EXPECT_EQ(s.DirBytes, 1024);  // the probe's own bytes are not counted
  EXPECT_GT(s.TotalBytes, 0);
  EXPECT_GT(s.FreeShare, 0);
  EXPECT_LE(s.FreeShare, 1);
  EXPECT_GE(s.WriteMs, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".write-probe"));

  StorageReading missing = ReadStorage((dir.path() / "none").string());
  EXPECT_EQ(missing.Err.rfind("statfs: ", 0), 0u) << missing.Err;
  EXPECT_EQ(missing.TotalBytes, 0);
  EXPECT_EQ(missing.DirBytes, 0);

  EXPECT_EQ(ReadStorage("").Err, "no state directory");

  if (::geteuid() != 0) {  // root writes anywhere
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    StorageReading ro = ReadStorage(dir.path().string());
    EXPECT_EQ(ro.Err.rfind("write: ", 0), 0u) << ro.Err;
    EXPECT_EQ(ro.WriteMs, 0);
    EXPECT_EQ(ro.DirBytes, 1024);
  }
}

}  // namespace
}  // namespace kestrane::selfstat
