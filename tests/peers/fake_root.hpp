// FakeRoot: a private DNS tree on loopback, served by real servers the fixture starts itself
// with its own configuration in a temporary directory (never the system's services):
//
//   127.0.0.3  nsd, the root zone, delegating test. to 127.0.0.4
//   127.0.0.4  nsd, test., delegating a.test. to ns1/ns2.a.test. with glue and a DS
//   127.0.0.5  nsd, a.test. signed with dnssec-signzone (also on 127.0.0.6)
//   127.0.0.2  unbound resolving from that root, with a.test.'s key as its trust anchor
//
// Every server listens on one port picked free at start (port()), and the DNS check's walk is
// pointed at 127.0.0.3 on that port through dns_roots(). The servers are stopped, and the
// directory removed, when the value goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/dns_responder.hpp"
#include "peers/dns_roots.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::peers {

struct FakeRootOptions {
  bool wrong_ds = false;  // the parent's DS names the key but carries a wrong digest
  bool resolver = true;   // start unbound on 127.0.0.2
};

class FakeRoot {
 public:
  explicit FakeRoot(FakeRootOptions opt = {}) : opt_(opt) {
    port_ = free_dns_port({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
    sign();
    write_zones();
    start_nsd("root", {"127.0.0.3"}, ".", "root.zone");
    start_nsd("test", {"127.0.0.4"}, "test", "test.zone");
    start_nsd("a", {"127.0.0.5", "127.0.0.6"}, "a.test", "a.test.signed");
    for (const char* a : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) wait_ready(a);
    if (opt_.resolver) {
      start_unbound();
      wait_ready("127.0.0.2");
    }
    dns_roots() = checks::DNSRoots{{"127.0.0.3"}, port_, {}};
  }
  ~FakeRoot() {
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    dns_roots() = checks::DNSRoots{{"127.0.0.9"}, 9, {}};
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  uint16_t port() const { return port_; }
  std::string resolver() const { return "127.0.0.2:" + std::to_string(port_); }
  // a.test.'s DS record as the signer wrote it.
  const std::string& ds() const { return ds_; }
  const std::string& dir() const { return dir_path_; }

  // Serves a.test. with SOA serial `serial`, its NS records and their glue, and `records` (zone
  // file lines) in place of its usual ones, signed again with the same key; a.test.'s servers
  // and the resolver start afresh, so no answer of the old zone stays cached anywhere.
  void serve_a(unsigned serial, const std::string& records) {
    write_a(serial, records);
    sign_a();
    restart("a", [&] { start_nsd("a", {"127.0.0.5", "127.0.0.6"}, "a.test", "a.test.signed"); });
    for (const char* a : {"127.0.0.5", "127.0.0.6"}) wait_ready(a);
    if (opt_.resolver) {
      restart("unbound", [&] { start_unbound(); });
      wait_ready("127.0.0.2");
    }
  }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string one_line(std::string s) {
    for (char& c : s) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    return s;
  }

  void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fake root: failed: " + cmd);
  }

  void write_a(unsigned serial, const std::string& records) {
    dir_.write("a.test.zone", "$TTL 3600\na.test. IN SOA ns1.a.test. host.a.test. " +
                                  std::to_string(serial) + R"( 3600 600 86400 3600
a.test. IN NS ns1.a.test.
a.test. IN NS ns2.a.test.
ns1.a.test. IN A 127.0.0.5
ns2.a.test. IN A 127.0.0.6
)" + records);
  }

  void sign_a() {
    sh("cd " + dir_path_ + " && cat " + key_ + ".key >> a.test.zone && dnssec-signzone -q -z " +
       "-K . -d . -o a.test -f a.test.signed a.test.zone " + key_ + ".key > /dev/null");
  }

  void sign() {
    std::string d = dir_.path().string();
    dir_path_ = d;
    write_a(1, R"(a.test. IN A 192.0.2.10
a.test. IN AAAA 2001:db8::10
a.test. IN MX 10 mail.a.test.
a.test. IN TXT "v=spf1 include:spf.example.net -all"
mail.a.test. IN A 192.0.2.25
www.a.test. IN CNAME a.test.
alias.a.test. IN CNAME a.test.
)");
    sh("cd " + d + " && dnssec-keygen -q -K . -a ECDSAP256SHA256 -f KSK -n ZONE a.test > key.name");
    key_ = read(d + "/key.name");
    while (!key_.empty() && (key_.back() == '\n' || key_.back() == ' ')) key_.pop_back();
    sign_a();
    ds_ = read(d + "/dsset-a.test.");
    while (!ds_.empty() && ds_.back() == '\n') ds_.pop_back();
  }

  // Stops the server started under `tag` and starts it again with `start`.
  template <class Start>
  void restart(const std::string& tag, Start start) {
    const pid_t old = tags_.at(tag);
    ::kill(old, SIGTERM);
    ::waitpid(old, nullptr, 0);
    std::erase(pids_, old);
    start();
  }

  void write_zones() {
    std::string ds = ds_;
    if (opt_.wrong_ds) {
      // Flip the last digit of the digest: the key tag and algorithm still name the key.
      char& last = ds.back();
      last = last == '0' ? '1' : '0';
    }
    dir_.write("root.zone", R"($TTL 3600
. IN SOA ns.root. host.root. 1 3600 600 86400 3600
. IN NS ns.root.
ns.root. IN A 127.0.0.3
test. IN NS ns.test.
ns.test. IN A 127.0.0.4
)");
    dir_.write("test.zone", R"($TTL 3600
test. IN SOA ns.test. host.test. 1 3600 600 86400 3600
test. IN NS ns.test.
ns.test. IN A 127.0.0.4
a.test. IN NS ns1.a.test.
a.test. IN NS ns2.a.test.
ns1.a.test. IN A 127.0.0.5
ns2.a.test. IN A 127.0.0.6
)" + ds + "\n");
  }

  pid_t spawn(const std::string& tag, const std::vector<std::string>& argv,
              const std::string& log) {
    pid_t pid = ::fork();
    if (pid == 0) {
      FILE* f = std::freopen(log.c_str(), "a", stdout);
      (void)f;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fake root: fork failed");
    pids_.push_back(pid);
    tags_[tag] = pid;
    return pid;
  }

  void start_nsd(const std::string& tag, const std::vector<std::string>& addrs,
                 const std::string& zone, const std::string& file) {
    std::string d = dir_path_;
    std::string conf = "server:\n";
    for (const auto& a : addrs) conf += "  ip-address: " + a + "@" + std::to_string(port_) + "\n";
    conf += "  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" + d + "\"\n";
    conf += "  pidfile: \"" + d + "/nsd-" + tag + ".pid\"\n  database: \"\"\n";
    conf += "  xfrdfile: \"" + d + "/xfrd-" + tag + ".state\"\n";
    conf += "  zonelistfile: \"" + d + "/zones-" + tag + ".list\"\n";
    conf += "  xfrdir: \"" + d + "\"\n  logfile: \"" + d + "/nsd-" + tag + ".log\"\n";
    // No response rate limiting: load tests send far more than a real client would.
    conf += "  server-count: 1\n  verbosity: 1\n  rrl-ratelimit: 0\n";
    conf += "remote-control:\n  control-enable: no\n";
    conf += "zone:\n  name: \"" + zone + "\"\n  zonefile: \"" + file + "\"\n";
    std::string path = dir_.write("nsd-" + tag + ".conf", conf);
    spawn(tag, {"nsd", "-d", "-c", path}, d + "/nsd-" + tag + ".out");
  }

  void start_unbound() {
    std::string d = dir_path_;
    std::string p = std::to_string(port_);
    std::string conf = "server:\n  interface: 127.0.0.2@" + p + "\n  port: " + p + "\n";
    conf += "  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + d + "\"\n";
    conf += "  pidfile: \"" + d + "/unbound.pid\"\n  use-syslog: no\n";
    conf += "  logfile: \"" + d + "/unbound.log\"\n  do-daemonize: no\n";
    conf += "  do-not-query-localhost: no\n  access-control: 127.0.0.0/8 allow\n";
    conf += "  qname-minimisation: no\n  num-threads: 1\n  so-reuseport: no\n";
    conf += "  module-config: \"validator iterator\"\n";
    // test. is a special-use name unbound answers itself unless told otherwise.
    conf += "  local-zone: \"test.\" nodefault\n";
    conf += "  trust-anchor: \"" + one_line(ds_) + "\"\n";
    conf += "remote-control:\n  control-enable: no\n";
    conf += "stub-zone:\n  name: \".\"\n  stub-addr: 127.0.0.3@" + p + "\n";
    conf += "stub-zone:\n  name: \"test.\"\n  stub-addr: 127.0.0.4@" + p + "\n";
    conf += "stub-zone:\n  name: \"a.test.\"\n  stub-addr: 127.0.0.5@" + p + "\n";
    conf += "  stub-addr: 127.0.0.6@" + p + "\n";
    std::string path = dir_.write("unbound.conf", conf);
    spawn("unbound", {"unbound", "-d", "-c", path}, d + "/unbound.out");
  }

  // Sends a query for the root's SOA until any answer comes (a minute at most: the servers
  // start slowly on a busy machine).
  void wait_ready(const std::string& addr) {
    const std::string q("\x12\x34\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x06\x00\x01", 17);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      pollfd p{fd, POLLIN, 0};
      bool got = ::poll(&p, 1, 100) > 0 && (p.revents & POLLIN);
      char buf[512];
      if (got && ::recv(fd, buf, sizeof buf, 0) > 0) {
        ::close(fd);
        return;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("fake root: " + addr + " did not start (see " + dir_path_ + ")");
  }

  FakeRootOptions opt_;
  support::TempDir dir_;
  std::string dir_path_;
  uint16_t port_ = 0;
  std::string ds_;
  std::string key_;  // the base name of a.test.'s key files
  std::vector<pid_t> pids_;
  std::map<std::string, pid_t> tags_;  // the running server of each tag
};

}  // namespace kestrane::peers
