// The ping check: its arithmetic as tables, real echoes to 127.0.0.2 and ::1 over a raw
// socket, and scripted peers inside a network namespace of the test's own (made for one
// thread) where the kernel's own echo answers are switched off and an in-test responder
// answers, drops, repeats stale replies or forges identifiers. The unprivileged datagram path
// runs there too, with the thread's CAP_NET_RAW dropped.
#include "checks/ping.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "checks/probe_codec.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace net = platform::net;

Options ping_opts() {
  Options o;
  o.Own = {*IP::parse("127.0.0.1"), *IP::parse("::1")};
  o.Allow = [](const IP& ip) { return ip == *IP::parse("127.0.0.2"); };
  o.Timeout = 2s;
  return o;
}

TEST(PingCheck, Percent) {
  // The share is cut to one decimal, not rounded: 2/3 is 66.66...% and gives 66.6%, and 0.0005 is
  // 0.05% and gives 0%. A zero decimal is left off, so 0.5 reads 50%.
  for (const auto& [share, text] : std::vector<std::pair<double, std::string>>{{1.0 / 3, "33.3%"},
                                                                               {0.5, "50%"},
                                                                               {0, "0%"},
                                                                               {1, "100%"},
                                                                               {2.0 / 3, "66.6%"},
                                                                               {0.0005, "0%"},
                                                                               {0.25, "25%"},
                                                                               {0.999, "99.9%"}}) {
    EXPECT_EQ(percent(share), text) << share;
  }
}

TEST(PingCheck, BurstStatistics) {
  // The input is out of order on purpose. Sorted it is 10, 20, 30, 40 ms, and with an even count
  // the median is the upper of the two middle values, 30 ms, not their mean of 25 ms.
  PingStats four = burst_stats(4, {40ms, 10ms, 30ms, 20ms});
  EXPECT_EQ(four.Median, 30ms);
  EXPECT_EQ(four.Avg, 25ms);
  EXPECT_EQ(four.Min, 10ms);
  EXPECT_EQ(four.Max, 40ms);
  EXPECT_EQ(four.Loss, 0);

  // With no replies there is nothing to average or pick from: the times stay zero and the loss is
  // a full 1.
  PingStats none = burst_stats(3, {});
  EXPECT_EQ(none.Sent, 3);
  EXPECT_EQ(none.Received, 0);
  EXPECT_EQ(none.Loss, 1);
  EXPECT_EQ(none.Median.count(), 0);

  PingStats odd = burst_stats(3, {3ns, 1ns, 2ns});
  EXPECT_EQ(odd.Avg, 2ns);
  // Times are written as whole nanoseconds and the loss as an uncut double. With two replies the
  // median is again the upper one, 20.
  EXPECT_EQ(ping_json(burst_stats(3, {10ns, 20ns})),
            R"({"sent":3,"received":2,"loss":0.3333333333333333,"min":10,"avg":15,)"
            R"("median":20,"max":20})");
}

TEST(PingCheck, Judgement) {
  struct Case {
    std::string name;
    PingStats s;
    double loss_warn;
    base::Duration slow;
    std::string status, cls, error;
  };
  // A loss of 1/3 is above a tolerance of 0 and below one of 0.5. A slow limit of 0ns switches the
  // slowness test off, which is why a 2 ms median passes in the first row. In the slow row the
  // median of 1 ms and 30 ms is 30 ms, over the 20 ms limit.
  for (const Case& c : std::vector<Case>{
           {"all back", burst_stats(3, {1ms, 2ms, 3ms}), 0, 0ns, "ok", "", ""},
           {"one lost, none tolerated", burst_stats(3, {1ms, 2ms}), 0, 0ns, "degraded", "",
            "loss 33.3%"},
           {"one lost, half tolerated", burst_stats(3, {1ms, 2ms}), 0.5, 0ns, "ok", "", ""},
           {"one lost, half tolerated, slow median", burst_stats(3, {1ms, 30ms}), 0.5, 20ms,
            "degraded", "", "slow: 30ms"},
           {"nothing back", burst_stats(3, {}), 0, 0ns, "down", "timeout", "no reply"},
       }) {
    SCOPED_TRACE(c.name);
    Result r;
    judge_ping(r, c.s, c.loss_warn, c.slow);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ErrorClass, c.cls);
    EXPECT_EQ(r.Error, c.error);
    // Both time fields carry the median, so they are zero when nothing came back.
    EXPECT_EQ(r.RTT, c.s.Median);
    EXPECT_EQ(r.Total, c.s.Median);
    auto extra = json::parse(r.Extra);
    EXPECT_EQ(extra["ping"]["sent"], 3);
    EXPECT_EQ(extra["ping"]["loss"].get<double>(), c.s.Loss);
  }
}

TEST(PingCheck, IdentifierWrapsAfter65535) {
  int first = nextID();
  int prev = first;
  bool wrapped = false;
  // 65536 steps run through the whole 16-bit range once, so 65535 turns up as prev exactly once
  // whatever the first value was, and the last identifier equals the first. The counter is shared
  // by the process, so nothing else may draw identifiers during the loop.
  for (int i = 0; i < 65536; ++i) {
    int id = nextID();
    if (prev == 65535) {
      EXPECT_EQ(id, 0);
      wrapped = true;
    } else {
      EXPECT_EQ(id, prev + 1);
    }
    prev = id;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(prev, (first + 65536) % 65536);
}

TEST(PingCheck, KeyAndDecoding) {
  // Fields left at their defaults stay out of the key, and durations go in as nanoseconds: 100 ms
  // becomes 100000000.
  EXPECT_EQ(PingParams{.Host = "h"}.Key(), R"(ping:{"host":"h"})");
  EXPECT_EQ(
      (PingParams{.Host = "h", .Family = 4, .Count = 5, .Gap = 100ms, .LossWarn = 0.25}).Key(),
      R"(ping:{"host":"h","family":4,"count":5,"gap":100000000,"loss_warn":0.25})");
  auto p = DecodePingParams(R"({"host":"h","gap":5000000,"loss_warn":0.5,"count":4})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Gap, 5ms);
  EXPECT_EQ(p->LossWarn, 0.5);
  // A gap must be a number of nanoseconds; a duration in text form refuses the whole object.
  EXPECT_FALSE(DecodePingParams(R"({"host":"h","gap":"1s"})").has_value());
}

TEST(PingCheck, RealEchoesOverARawSocket) {
  // Count is left at its default, which the statistics below show to be 3.
  auto out = Ping(base::Context::background(), ping_opts(),
                  PingParams{.Host = "127.0.0.2", .Gap = 20ms}, base::now());
  ASSERT_EQ(out.size(), 1u);
  const Result& r = out[0];
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_GT(r.RTT.count(), 0);
  EXPECT_EQ(r.RTT, r.Total);
  EXPECT_EQ(r.Address, "127.0.0.2");
  auto stats = json::parse(r.Extra)["ping"];
  EXPECT_EQ(stats["sent"], 3);
  EXPECT_EQ(stats["received"], 3);
  EXPECT_EQ(stats["loss"], 0);

  // Burst takes an address directly and gets no Options, so ::1 can be used here although
  // ping_opts lists it as an own address.
  auto v6 = Burst(base::Context::background(), *IP::parse("::1"), 2, 10ms, 1s);
  ASSERT_TRUE(v6.has_value()) << v6.error().text;
  EXPECT_EQ(v6->Received, 2);
}

TEST(PingCheck, RunDeadlineCountsUnsentRequestsAsLost) {
  // Requests 200 ms apart under a 300 ms deadline leave room for about two of the five. Sent still
  // says 5, so two replies would give a loss of 3/5 = 0.6. Timing varies, hence the bounds instead
  // of an exact count.
  auto ctx = base::Context::background().with_timeout(300ms);
  auto s = Burst(ctx, *IP::parse("127.0.0.2"), 5, 200ms, 1s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Sent, 5);
  EXPECT_GE(s->Received, 1);
  EXPECT_LT(s->Received, 5);
  EXPECT_DOUBLE_EQ(s->Loss, static_cast<double>(5 - s->Received) / 5);
}

// ---- scripted peers in a network namespace ----

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs body on a thread of its own inside a fresh network namespace with loopback up and the
// kernel's own echo answers off.
void in_netns(const std::function<void()>& body) {
  // unshare moves only the calling thread, so the rest of the test process keeps its own network.
  // A failed ASSERT returns from this lambda alone and skips body. Threads that body starts
  // inherit the namespace.
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // A new namespace starts with loopback down. The current flags are read first so that IFF_UP
    // is added to them instead of replacing them.
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);
    // /proc/sys/net shows the namespace of the thread that opens it, so this has to follow
    // unshare; before it, the write would change the host's setting.
    write_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
    body();
  });
  t.join();
}

// Drops CAP_NET_RAW from the calling thread only.
void drop_net_raw() {
  // Pid 0 means the calling thread. Version 3 of the interface splits the capabilities over two
  // 32-bit blocks, hence the array of two; CAP_NET_RAW lies in the first.
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &head, data), 0);
  data[0].effective &= ~(1u << CAP_NET_RAW);
  // The bit must leave the permitted set too, or the thread could simply raise it again.
  data[0].permitted &= ~(1u << CAP_NET_RAW);
  ASSERT_EQ(::syscall(SYS_capset, &head, data), 0);
}

// An echo responder on a raw socket of the namespace: for each request it sends the replies
// that script gives (each with an optional delay before it).
struct Reply {
  base::Duration delay{};
  int seq_shift = 0;  // reply with another sequence number
  int id_shift = 0;   // reply with another identifier
};
// Opens its socket in the constructor, before the thread starts, so requests sent once
// construction is done find it listening. It must be built before drop_net_raw, since it insists
// on a raw socket.
class Responder {
 public:
  using Script = std::function<std::vector<Reply>(int seq)>;
  explicit Responder(Script script) : script_(std::move(script)) {
    auto s = net::IcmpSocket::open(false);
    if (!s || !s->raw()) throw std::runtime_error("responder needs a raw socket");
    sock_ = std::move(*s);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  int requests() const { return requests_.load(); }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      IP from;
      // The 50 ms limit lets the loop look at the stop token regularly; an unbounded wait would
      // hang the destructor when no more requests come.
      auto got = sock_.receive(base::Context::background().with_timeout(50ms), &from);
      if (!got) continue;
      auto e = net::decode_echo(*got, false);
      // A raw socket can also be handed the replies that this responder sends over loopback.
      // Without the type test it would answer its own answers.
      if (!e || e->type != net::kEchoRequest4) continue;
      // Counted before the script is asked, so requests that the script leaves unanswered count as
      // well.
      ++requests_;
      for (const Reply& r : script_(e->seq)) {
        // Sleeping here holds up the loop, so the delays within one script add up and later
        // requests wait.
        std::this_thread::sleep_for(r.delay);
        net::IcmpEcho reply = *e;
        reply.type = net::kEchoReply4;
        // The cast wraps at 16 bits: sequence number 0 shifted by -1 goes out as 65535.
        reply.seq = static_cast<uint16_t>(e->seq + r.seq_shift);
        reply.id = static_cast<uint16_t>(e->id + r.id_shift);
        (void)sock_.send_to(from, net::encode_echo(reply, false));
      }
    }
  }
  Script script_;
  net::IcmpSocket sock_;
  std::atomic<int> requests_{0};
  // Declared last so that it is destroyed first: the jthread asks for a stop and joins while the
  // script, socket and counter that run() uses still exist.
  std::jthread thread_;
};

Result ping_once(PingParams p, base::Duration run_timeout = 1s) {
  Options o = ping_opts();
  o.Timeout = run_timeout;
  auto out = Ping(base::Context::background(), o, std::move(p), base::now());
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Result{} : out[0];
}

TEST(PingCheck, LossAndSilenceFromAScriptedPeer) {
  in_netns([] {
    // An empty list leaves sequence number 1 unanswered, while a default Reply echoes the request
    // unchanged. One of three is lost, which reads as 33.3%.
    Responder drop_second(
        [](int seq) { return seq == 1 ? std::vector<Reply>{} : std::vector<Reply>{Reply{}}; });
    // Each reply is awaited up to 3 s; the run's 5 s leave room for the lost one.
    Result lossy = ping_once(PingParams{.Host = "127.0.0.2", .Gap = 20ms}, 5s);
    EXPECT_EQ(lossy.Status, "degraded");
    EXPECT_EQ(lossy.Error, "loss 33.3%");
    EXPECT_EQ(lossy.ErrorClass, "");
    auto stats = json::parse(lossy.Extra)["ping"];
    EXPECT_EQ(stats["received"], 2);
    EXPECT_EQ(drop_second.requests(), 3);

    Result tolerated = ping_once(PingParams{.Host = "127.0.0.2", .Gap = 20ms, .LossWarn = 0.5}, 5s);
    EXPECT_EQ(tolerated.Status, "ok");
  });
  in_netns([] {
    // No Responder exists here and the kernel's answers are off, so the requests meet silence and
    // the run ends at ping_once's one-second limit.
    Result silent = ping_once(PingParams{.Host = "127.0.0.2", .Count = 2, .Gap = 20ms});
    EXPECT_EQ(silent.Status, "down");
    EXPECT_EQ(silent.ErrorClass, "timeout");
    EXPECT_EQ(silent.Error, "no reply");
    auto stats = json::parse(silent.Extra)["ping"];
    EXPECT_EQ(stats["sent"], 2);
    EXPECT_EQ(stats["received"], 0);
    EXPECT_EQ(stats["loss"], 1);
    EXPECT_EQ(silent.RTT.count(), 0);
  });
}

TEST(PingCheck, StaleAndForeignRepliesAreSkipped) {
  in_netns([] {
    // A late reply to an earlier request and a reply carrying another burst's identifier come
    // first; the real reply only 150 ms later.
    Responder tricky([](int) {
      return std::vector<Reply>{{0ms, -1, 0}, {0ms, 0, 7}, {150ms, 0, 0}};
    });
    auto s = Burst(base::Context::background(), *IP::parse("127.0.0.2"), 2, 10ms, 1s);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Received, 2);
    // Both decoys arrive at once, so taking either as the answer would give a minimum far below
    // 150 ms.
    EXPECT_GE(s->Min, 150ms);
  });
}

TEST(PingCheck, UnprivilegedDatagramSocket) {
  in_netns([] {
    Responder answer([](int) { return std::vector<Reply>{Reply{}}; });
    // The range 0 to 0 admits group 0 alone to ICMP datagram sockets, so the test has to run with
    // that group.
    write_file("/proc/sys/net/ipv4/ping_group_range", "0 0");
    drop_net_raw();
    auto conn = newPinger(false);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    // Confirms that the fallback was taken; otherwise the good result below would say nothing
    // about the datagram path.
    EXPECT_FALSE(conn->raw);
    Result r = ping_once(PingParams{.Host = "127.0.0.2", .Gap = 20ms});
    EXPECT_EQ(r.Status, "ok") << r.Error;
    EXPECT_EQ(json::parse(r.Extra)["ping"]["received"], 3);
  });
}

TEST(PingCheck, NoICMPSocketAllowed) {
  in_netns([] {
    // A range whose low end is above its high end holds no group, so the datagram path is closed
    // along with the raw one.
    write_file("/proc/sys/net/ipv4/ping_group_range", "1 0");
    drop_net_raw();
    Result r = ping_once(PingParams{.Host = "127.0.0.2"});
    // Failing to open a socket says nothing about the host, so the status is unknown and not down.
    // The address was already resolved by then, but no burst ran to fill Extra.
    EXPECT_EQ(r.Status, "unknown");
    EXPECT_EQ(r.ErrorClass, "protocol");
    EXPECT_EQ(r.Error, "icmp: not permitted (needs CAP_NET_RAW or net.ipv4.ping_group_range)");
    EXPECT_EQ(r.Address, "127.0.0.2");
    EXPECT_EQ(r.Extra, "");
  });
}

TEST(PingCheck, ResolutionFailures) {
  Result refused = ping_once(PingParams{.Host = "10.1.2.3"});
  EXPECT_EQ(refused.Status, "down");
  EXPECT_EQ(refused.ErrorClass, "ssrf");
  EXPECT_EQ(refused.Error, "address 10.1.2.3 refused: private, local or reserved");
  // An IPv4 literal cannot satisfy a demand for IPv6, which is classed as a resolution failure.
  Result wrong_family = ping_once(PingParams{.Host = "127.0.0.2", .Family = 6});
  EXPECT_EQ(wrong_family.ErrorClass, "dns");
  EXPECT_TRUE(wrong_family.Problems.empty());
}

TEST(PingCheck, EchoMessages) {
  net::IcmpEcho e{net::kEchoRequest4, 0, 0x1234, 7, "qnkfxmjp-znuihyln..."};
  std::string wire = net::encode_echo(e, false);
  // 8 bytes of ICMP header and 20 of payload.
  ASSERT_EQ(wire.size(), 28u);
  EXPECT_EQ(net::inet_checksum(wire), 0);  // a message with its checksum sums to zero
  auto back = net::decode_echo(wire, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_EQ(back->seq, 7);
  EXPECT_EQ(back->data, e.data);
  std::string v6 = net::encode_echo({net::kEchoRequest6, 0, 1, 2, "x"}, true);
  EXPECT_EQ(v6[2], 0);  // the kernel sums ICMPv6
  EXPECT_EQ(v6[3], 0);
  EXPECT_FALSE(net::decode_echo("short", false).has_value());
  // A complete 8-byte message of type 3, which is no echo. The explicit length matters: the
  // literal alone would end at its first zero byte and be refused merely for being 2 bytes long.
  EXPECT_FALSE(net::decode_echo(std::string("\x03\x01\0\0\0\0\0\0", 8), false).has_value());
}

}  // namespace
}  // namespace kestrane::checks
