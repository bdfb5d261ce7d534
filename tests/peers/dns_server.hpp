// DnsServer: a tiny in-test authoritative answerer over UDP on a loopback address. It knows a
// table of names (lower case, no trailing dot) with their addresses in answer order; names
// missing from the table get NXDOMAIN, and names marked silent get no answer at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::peers {

class DnsServer {
 public:
  DnsServer(std::string addr, std::map<std::string, std::vector<std::string>> names,
            std::set<std::string> silent = {})
      : addr_(std::move(addr)), names_(std::move(names)), silent_(std::move(silent)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("dns server: cannot bind " + addr_);
    }
    // The bind asked for port 0, so the kernel picked a free one; it is read back here for
    // server().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses the bound socket and the tables at once.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~DnsServer() {
    thread_.request_stop();
    // Joined before the close, so run() never polls or reads a closed descriptor.
    thread_.join();
    ::close(fd_);
  }

  // "127.0.0.3:5353"
  std::string server() const { return addr_ + ":" + std::to_string(port_); }
  // How many questions arrived.
  int asked() const { return asked_.load(); }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice a stop request while no packets come.
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[1500];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // The shortest question takes 17 bytes: 12 of header, 1 for an empty name, 4 for type and
      // class.
      if (n < 17) continue;
      // Counted before the lookup, so questions for silent names count too.
      ++asked_;
      std::string reply = answer(buf, static_cast<size_t>(n));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }

  std::string answer(const unsigned char* q, size_t n) {
    size_t i = 12;
    std::string name;
    // Each label is a length byte and its text: 1 "a" 4 "test" 0 gives "a.test", with i going 12,
    // 14, 19 and stopping on the zero byte.
    while (i < n && q[i] != 0) {
      size_t len = q[i];
      if (!name.empty()) name += '.';
      for (size_t k = 1; k <= len && i + k < n; ++k)
        name += static_cast<char>(std::tolower(q[i + k]));
      i += len + 1;
    }
    // The zero byte, type and class must all be there; for "a.test" the question ends at 19 + 5 =
    // 24.
    if (i + 5 > n) return "";
    size_t qend = i + 5;
    int qtype = (q[i + 1] << 8) | q[i + 2];
    if (silent_.count(name)) return "";
    auto it = names_.find(name);
    std::vector<std::string> rdata;
    // A known name without an address of the asked type leaves rdata empty, which gives NOERROR
    // with no answers, not NXDOMAIN.
    if (it != names_.end()) {
      for (const auto& a : it->second) {
        unsigned char b[16];
        if (qtype == 1 && inet_pton(AF_INET, a.c_str(), b) == 1)
          rdata.emplace_back(reinterpret_cast<char*>(b), 4);
        if (qtype == 28 && inet_pton(AF_INET6, a.c_str(), b) == 1)
          rdata.emplace_back(reinterpret_cast<char*>(b), 16);
      }
    }
    // Copying up to qend keeps the query's ID and question and drops any records after it, so the
    // counts are rewritten below.
    std::string r(reinterpret_cast<const char*>(q), qend);
    r[2] = static_cast<char>(0x84 | (q[2] & 0x01));              // QR, AA, RD copied
    r[3] = static_cast<char>(it == names_.end() ? 0x83 : 0x80);  // RA, NXDOMAIN or NOERROR
    r[4] = 0;
    r[5] = 1;
    r[6] = 0;
    r[7] = static_cast<char>(rdata.size());
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const auto& d : rdata) {
      // A compression pointer to offset 12, where the question's name starts.
      r += std::string("\xc0\x0c", 2);
      r += static_cast<char>(0);
      r += static_cast<char>(qtype);
      // Class IN and a TTL of 60 seconds; the explicit length keeps the zero bytes, at which a
      // plain literal would end.
      r += std::string("\x00\x01\x00\x00\x00\x3c", 6);
      r += static_cast<char>(0);
      r += static_cast<char>(d.size());
      r += d;
    }
    return r;
  }

  std::string addr_;
  std::map<std::string, std::vector<std::string>> names_;
  std::set<std::string> silent_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread increments it while the test reads it.
  std::atomic<int> asked_{0};
  std::jthread thread_;
};

}  // namespace kestrane::peers
