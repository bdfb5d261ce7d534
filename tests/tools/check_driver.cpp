// check_driver: runs one check kind once and prints its results as JSON.
//
//   check_driver http URL '{"follow":1,"keyword":"hello"}' [--allow=IP]... [--resolver=H:P]...
//                [--timeout=MS] [--slow=MS] [--max-body=N]
//   check_driver tls HOST '{"port":8443}' [...]
//   check_driver port HOST '{"port":25,"banner":"ESMTP"}' [...]
//   check_driver ping HOST '{"count":3}' [...]
//   check_driver mysql HOST '{"user":"monitor","password_sealed":"…"}' --key=FILE [...]
//   check_driver rdap DOMAIN '{}' [--bootstrap=https://…/dns.json] [...]
//   check_driver sitemap DOMAIN '{}' [...]
//   check_driver seal KEYFILE PASSWORD      (prints the sealed password for password_sealed)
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
#include "checks/probe_codec.hpp"
#include "checks/tls.hpp"
#include "peers/dns_roots.hpp"
#include "platform/crypto/crypto.hpp"
#include "secrets/key.hpp"

using namespace kestrane;

namespace {

// Parses the result's JSON back so that the problems can be added as one more key, with the
// ordered type keeping the keys in their order. The replace handler turns invalid UTF-8 into
// U+FFFD, where dump() would otherwise throw.
void print(const checks::Result& r) {
  auto j = nlohmann::ordered_json::parse(checks::ResultJSON(r));
  j["problems"] = r.Problems;
  std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

// Returns the exit code 2 so that callers can write "return usage()". Parameters that do not
// decode end with 2 as well, while a check that ran gives 0 whatever its results say.
int usage() {
  std::cerr
      << "usage: check_driver http|tls|dns|port|ping|mysql|rdap|sitemap URL|HOST|NAME|DOMAIN JSON "
         "[--allow=IP] [--resolver=HOST:PORT] [--timeout=MS] [--slow=MS] [--max-body=N] "
         "[--key=FILE] [--bootstrap=URL] [--dns-root=IP] [--dns-port=N]\n"
         "       check_driver seal KEYFILE PASSWORD\n";
  return 2;
}

// Decodes the parameters or says why not.
template <class T>
bool decoded(const base::Result<T>& p) {
  if (!p) std::cerr << p.error().message() << "\n";
  return p.has_value();
}

int seal(const std::string& key_file, const std::string& password) {
  auto key = secrets::Load(key_file);
  if (!key) {
    std::cerr << key.error().message() << "\n";
    return 2;
  }
  auto sealed = key->Seal(password);
  if (!sealed) {
    std::cerr << sealed.error().message() << "\n";
    return 2;
  }
  // Standard base64, the form the mysql branch decodes before it opens the password with the same
  // key.
  std::cout << platform::base64_std(*sealed) << "\n";
  return 0;
}

}  // namespace

// Reads the flags into the options and the DNS root settings first, then runs the branch for the
// kind. A branch decodes the JSON parameters, puts the command line's target over the matching
// field, runs the check and prints its results.
int main(int argc, char** argv) {
  // Comes before the general parsing because seal also has three arguments, and KEYFILE would
  // otherwise be taken as a target.
  if (argc == 4 && std::string(argv[1]) == "seal") return seal(argv[2], argv[3]);
  if (argc < 4) return usage();
  std::string kind = argv[1], target = argv[2], params = argv[3];
  std::string key_file, bootstrap;
  checks::Options o;
  o.Own = {*platform::net::IP::parse("127.0.0.1"), *platform::net::IP::parse("::1")};
  std::vector<platform::net::IP> allowed;
  std::vector<std::string> dns_roots;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    // Splits at the first '=', so a URL value may hold more of them. Without any '=', npos + 1
    // wraps to 0 and value is the whole argument, which does no harm since no prefix below matches
    // and usage() follows.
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
    } else if (a.starts_with("--key=")) {
      key_file = value;
    } else if (a.starts_with("--bootstrap=")) {
      bootstrap = value;
    } else if (a.starts_with("--dns-root=")) {
      dns_roots.push_back(value);
    } else if (a.starts_with("--dns-port=")) {
      // Set on the shared DNS root settings and not in o, so it applies even when no --dns-root is
      // given.
      peers::dns_roots().Port = static_cast<uint16_t>(std::stoi(value));
    } else {
      return usage();
    }
  }
  // Holds its own copy of the list, so it must be made after the flag loop has collected every
  // address. With no --allow it answers false for any address.
  o.Allow = [allowed](const platform::net::IP& ip) {
    for (const auto& a : allowed) {
      if (a == ip.unmap()) return true;
    }
    return false;
  };
  // Replaces the whole server list, and only when at least one --dns-root was given; otherwise the
  // list stays as it was.
  if (!dns_roots.empty()) peers::dns_roots().Servers = dns_roots;
  auto ctx = base::Context::background();
  // Taken once, so runGuarded and the check inside it work with the same time.
  auto now = base::now();
  if (kind == "http") {
    auto p = checks::DecodeHTTPParams(params);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 2;
    }
    // Set after decoding, so the command line's URL wins over one in the JSON.
    p->URL = target;
    auto outs = checks::runGuarded("http", now, [&] { return checks::HTTP(ctx, o, *p, now); });
    // An HTTP outcome carries more than its Result; only that part is printed.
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
  if (kind == "port") {
    auto p = checks::DecodeTCPParams(params);
    if (!decoded(p)) return 2;
    p->Host = target;
    for (const auto& r : checks::TCP(ctx, o, *p, now)) print(r);
    return 0;
  }
  if (kind == "ping") {
    auto p = checks::DecodePingParams(params);
    if (!decoded(p)) return 2;
    p->Host = target;
    for (const auto& r : checks::Ping(ctx, o, *p, now)) print(r);
    return 0;
  }
  if (kind == "mysql") {
    auto p = checks::DecodeMySQLParams(params);
    if (!decoded(p)) return 2;
    p->Host = target;
    checks::SealedOpener open;
    // Declared outside the if because open captures it by reference and is called later, inside
    // MySQLSealed; a key local to the block would be gone by then.
    std::optional<secrets::Key> key;
    if (!key_file.empty()) {
      auto loaded = secrets::Load(key_file);
      if (!loaded) {
        std::cerr << loaded.error().message() << "\n";
        return 2;
      }
      key = *loaded;
      // Undoes seal() in reverse order: base64 first, then the key. Without --key, open is never
      // assigned and goes to MySQLSealed empty.
      open = [&key](std::string_view sealed) -> base::Result<std::string> {
        auto raw = platform::base64_std_decode(sealed);
        if (!raw) return base::fail("illegal base64 data");
        return key->Open(*raw);
      };
    }
    for (const auto& r : checks::MySQLSealed(ctx, o, *p, now, open)) print(r);
    return 0;
  }
  if (kind == "rdap") {
    auto p = checks::DecodeRDAPParams(params);
    if (!decoded(p)) return 2;
    p->Domain = target;
    // The hook is called only when --bootstrap was given, and before RDAP() so that the check uses
    // the new address. A refused address ends the run with 2 and no check is made.
    if (!bootstrap.empty() && !checks::test_hooks::set_rdap_bootstrap(bootstrap)) {
      std::cerr << "the bootstrap address must be https\n";
      return 2;
    }
    for (const auto& r : checks::RDAP(ctx, o, *p, now)) print(r);
    return 0;
  }
  if (kind == "sitemap") {
    auto p = checks::DecodeSitemapParams(params);
    if (!decoded(p)) return 2;
    p->Domain = target;
    for (const auto& r : checks::Sitemap(ctx, o, *p, now)) print(r);
    return 0;
  }
  if (kind == "dns") {
    auto p = checks::DecodeDNSParams(params);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 2;
    }
    // A target of "-" leaves the name that came from the JSON parameters.
    if (target != "-") p->Name = target;
    auto out = checks::DNS(ctx, o, *p, now);
    // Two lines on standard output, in this order: the result row, then the whole outcome.
    print(out.Result);
    std::cout << checks::DNSOutcomeJSON(out) << "\n";
    return 0;
  }
  // An unknown kind gets here only after its flags were parsed; its JSON is never decoded.
  return usage();
}
