// check_driver: runs one check kind once and prints its results as JSON.
//
//   check_driver http URL '{"follow":1,"keyword":"hello"}' [--allow=IP]... [--resolver=H:P]...
//                [--timeout=MS] [--slow=MS] [--max-body=N]
//   check_driver tls HOST '{"port":8443}' [...]
//
// The machine's loopback addresses count as its own; --allow opens the guard for one address
// the way an inventory host's declared address does.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checks/codec.hpp"
#include "checks/http.hpp"
#include "checks/tls.hpp"

using namespace kestrane;

namespace {

void print(const checks::Result& r) {
  auto j = nlohmann::ordered_json::parse(checks::ResultJSON(r));
  j["problems"] = r.Problems;
  std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

int usage() {
  std::cerr << "usage: check_driver http|tls URL|HOST JSON [--allow=IP] [--resolver=HOST:PORT] "
               "[--timeout=MS] [--slow=MS] [--max-body=N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string kind = argv[1], target = argv[2], params = argv[3];
  checks::Options o;
  o.Own = {*platform::net::IP::parse("127.0.0.1"), *platform::net::IP::parse("::1")};
  std::vector<platform::net::IP> allowed;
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
  auto ctx = base::Context::background();
  auto now = base::now();
  if (kind == "http") {
    auto p = checks::DecodeHTTPParams(params);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 2;
    }
    p->URL = target;
    auto outs = checks::runGuarded("http", now, [&] { return checks::HTTP(ctx, o, *p, now); });
    for (const auto& out : outs) print(out.Result);
    return 0;
  }
  if (kind == "tls") {
    auto p = checks::DecodeTLSParams(params);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 2;
    }
    p->Host = target;
    auto results = checks::runGuarded("tls", now, [&] { return checks::TLS(ctx, o, *p, now); });
    for (const auto& r : results) print(r);
    return 0;
  }
  return usage();
}
