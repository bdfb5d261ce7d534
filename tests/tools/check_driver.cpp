// check_driver: runs one check kind once and prints its results as JSON.
//
//   check_driver http URL '{"follow":1,"keyword":"hello"}' [--allow=IP]... [--resolver=H:P]...
//                [--timeout=MS] [--slow=MS] [--max-body=N]
//   check_driver tls HOST '{"port":8443}' [...]
//   check_driver dns NAME|- '{"all_ns":true}' [--dns-root=IP]... [--dns-port=N] [...]
//
// The dns kind prints its one result row, then the outcome's JSON on a second line;
// --dns-root and --dns-port point the walk at a fake root (the test tree's hook).
//
// The machine's loopback addresses count as its own; --allow opens the guard for one address
// the way an inventory host's declared address does.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checks/codec.hpp"
#include "checks/dns.hpp"
#include "checks/http.hpp"
#include "checks/tls.hpp"
#include "peers/dns_roots.hpp"

using namespace kestrane;

namespace {

void print(const checks::Result& r) {
  auto j = nlohmann::ordered_json::parse(checks::ResultJSON(r));
  j["problems"] = r.Problems;
  std::cout << j.dump() << "\n";
}

int usage() {
  std::cerr << "usage: check_driver http|tls|dns URL|HOST|NAME JSON [--allow=IP] "
               "[--resolver=HOST:PORT] [--timeout=MS] [--slow=MS] [--max-body=N] "
               "[--dns-root=IP] [--dns-port=N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string kind = argv[1], target = argv[2], params = argv[3];
  checks::Options o;
  o.Own = {*platform::net::IP::parse("127.0.0.1"), *platform::net::IP::parse("::1")};
  std::vector<platform::net::IP> allowed;
  std::vector<std::string> dns_roots;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto value = a.substr(a.find('=') + 1);
    if (a.starts_with("--allow=")) {
      auto ip = platform::net::IP::parse(value);
      if (!ip) return usage();
      allowed.push_back(ip->unmap());
    } else if (a.starts_with("--resolver=")) {
      o.Resolvers.push_back(value);
    } else if (a.starts_with("--timeout=")) {
      o.Timeout = std::chrono::milliseconds(std::stoll(value));
    } else if (a.starts_with("--slow=")) {
      o.Slow = std::chrono::milliseconds(std::stoll(value));
    } else if (a.starts_with("--max-body=")) {
      o.MaxBody = std::stoll(value);
    } else if (a.starts_with("--dns-root=")) {
      dns_roots.push_back(value);
    } else if (a.starts_with("--dns-port=")) {
      peers::dns_roots().Port = static_cast<uint16_t>(std::stoi(value));
    } else {
      return usage();
    }
  }
  o.Allow = [allowed](const platform::net::IP& ip) {
    for (const auto& a : allowed) {
      if (a == ip.unmap()) return true;
    }
    return false;
  };
  if (!dns_roots.empty()) peers::dns_roots().Servers = dns_roots;
  auto ctx = base::Context::background();
  auto now = base::now();
  if (kind == "http") {
    auto p = checks::DecodeHTTPParams(params);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 2;
    }
    p->URL = target;
    for (const auto& out : checks::HTTP(ctx, o, *p, now)) print(out.Result);
    return 0;
  }
  if (kind == "tls") {
    auto p = checks::DecodeTLSParams(params);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 2;
    }
    p->Host = target;
    for (const auto& r : checks::TLS(ctx, o, *p, now)) print(r);
    return 0;
  }
  if (kind == "dns") {
    auto p = checks::DecodeDNSParams(params);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 2;
    }
    if (target != "-") p->Name = target;
    auto out = checks::DNS(ctx, o, *p, now);
    print(out.Result);
    std::cout << checks::DNSOutcomeJSON(out) << "\n";
    return 0;
  }
  return usage();
}
