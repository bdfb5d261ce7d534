// DnsResponder: a small in-test DNS server over UDP and TCP on one loopback address and port,
// answering from a table the test writes in presentation text, so that a test can shape
// referrals, glue, disagreeing name servers, truncated, stalled and malformed answers.
//
// A question (lower-case name with trailing dot, type mnemonic) is looked up as "name TYPE",
// then as "name *" (any type), then as "* *"; no entry means NXDOMAIN with AA. Replies are
// built with ldns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// stdbool first: without it ldns defines true, false and bool as macros.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

namespace kestrane::peers {

struct DnsReply {
  int rcode = 0;
  bool aa = true;
  std::vector<std::string> answer, authority, additional;  // records in presentation text
  bool silent = false;                                     // never answer
  bool truncated = false;   // over UDP: TC set and no records; over TCP: the full reply
  bool tcp_silent = false;  // over TCP: accept, then never answer
  bool garbage = false;     // an answer with the right id that does not parse
};

// A port free on every given loopback address for both UDP and TCP. The servers that use it
// bind it themselves, on several addresses at once, so it cannot be a port-0 pick: it is drawn
// below the kernel's ephemeral range (32768 up by default), where no port-0 bind and no
// outgoing connection of a parallel test lands in between.
inline uint16_t free_dns_port(const std::vector<std::string>& addrs) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = static_cast<uint16_t>(12000 + rng() % 20000);
    bool ok = true;
    for (const auto& a : addrs) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ok = false;
        ::close(fd);
      }
    }
    if (ok) return port;
  }
  throw std::runtime_error("no free port");
}

class DnsResponder {
 public:
  DnsResponder(std::string addr, uint16_t port, std::map<std::string, DnsReply> table)
      : addr_(std::move(addr)), port_(port), table_(std::move(table)) {
    udp_ = open(SOCK_DGRAM);
    tcp_ = open(SOCK_STREAM);
    ::listen(tcp_, 16);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~DnsResponder() {
    thread_.request_stop();
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  std::string server() const { return addr_ + ":" + std::to_string(port_); }
  // Questions received, as "name TYPE" (UDP and TCP alike).
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int tcp_asked() const { return tcp_asked_.load(); }

 private:
  int open(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("dns responder: cannot bind " + server());
    }
    return fd;
  }

  void run(std::stop_token stop) {
    std::vector<int> stalled;
    while (!stop.stop_requested()) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        std::string buf(65535, '\0');
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) {
          buf.resize(static_cast<size_t>(n));
          auto reply = answer(buf, false);
          if (reply) {
            ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                     flen);
          }
        }
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++tcp_asked_;
        std::string q = read_framed(c);
        auto reply = q.empty() ? std::nullopt : answer(q, true);
        if (reply) {
          std::string framed;
          framed += static_cast<char>((reply->size() >> 8) & 0xff);
          framed += static_cast<char>(reply->size() & 0xff);
          framed += *reply;
          (void)!::write(c, framed.data(), framed.size());
          ::close(c);
        } else {
          stalled.push_back(c);  // held open without an answer until the server stops
        }
      }
    }
    for (int c : stalled) ::close(c);
  }

  static std::string read_framed(int c) {
    std::string data;
    char buf[4096];
    for (int rounds = 0; rounds < 100; ++rounds) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() >= 2) {
        size_t len = (static_cast<size_t>(static_cast<uint8_t>(data[0])) << 8) |
                     static_cast<uint8_t>(data[1]);
        if (data.size() >= len + 2) return data.substr(2, len);
      }
    }
    return "";
  }

  std::optional<std::string> answer(const std::string& wire, bool over_tcp) {
    ldns_pkt* q = nullptr;
    if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) !=
            LDNS_STATUS_OK ||
        !q) {
      return std::nullopt;
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    std::string name = owner;
    free(owner);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    char* type_text = ldns_rr_type2str(ldns_rr_get_type(question));
    std::string type = type_text;
    free(type_text);
    {
      std::lock_guard lock(mu_);
      asked_.push_back(name + " " + type);
    }
    DnsReply r;
    auto it = table_.find(name + " " + type);
    if (it == table_.end()) it = table_.find(name + " *");
    if (it == table_.end()) it = table_.find("* *");
    if (it != table_.end()) {
      r = it->second;
    } else {
      r.rcode = 3;
    }
    uint16_t id = ldns_pkt_id(q);
    if (r.silent || (over_tcp && r.tcp_silent)) {
      ldns_pkt_free(q);
      return std::nullopt;
    }
    if (r.garbage) {
      ldns_pkt_free(q);
      std::string g("\x00\x00\x84\x00\x00\x05\x00\x09", 8);
      g[0] = static_cast<char>(id >> 8);
      g[1] = static_cast<char>(id & 0xff);
      return g + std::string(12, '\x7f');
    }
    ldns_pkt* a = ldns_pkt_new();
    ldns_pkt_set_id(a, id);
    ldns_pkt_set_qr(a, true);
    ldns_pkt_set_aa(a, r.aa);
    ldns_pkt_set_rd(a, ldns_pkt_rd(q));
    ldns_pkt_set_rcode(a, static_cast<uint8_t>(r.rcode));
    ldns_pkt_push_rr(a, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
    bool cut = r.truncated && !over_tcp;
    if (cut) {
      ldns_pkt_set_tc(a, true);
    } else {
      auto push = [a](const std::vector<std::string>& rrs, ldns_pkt_section s) {
        for (const auto& text : rrs) {
          ldns_rr* rr = nullptr;
          if (ldns_rr_new_frm_str(&rr, text.c_str(), 3600, nullptr, nullptr) == LDNS_STATUS_OK) {
            ldns_pkt_push_rr(a, s, rr);
          }
        }
      };
      push(r.answer, LDNS_SECTION_ANSWER);
      push(r.authority, LDNS_SECTION_AUTHORITY);
      push(r.additional, LDNS_SECTION_ADDITIONAL);
    }
    uint8_t* out = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&out, a, &size);
    std::string reply(reinterpret_cast<char*>(out), size);
    free(out);
    ldns_pkt_free(a);
    ldns_pkt_free(q);
    return reply;
  }

  std::string addr_;
  uint16_t port_;
  std::map<std::string, DnsReply> table_;
  int udp_ = -1, tcp_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  std::atomic<int> tcp_asked_{0};
  std::jthread thread_;
};

}  // namespace kestrane::peers
