// panel_peer: the stand-in hosting panel run by hand, for trying connectors against a running
// service. It listens with HTTPS on 127.0.0.2 (port chosen by the system unless given), with a
// certificate from a test CA made at start, and serves the example panel: clients admin and
// acme, acme.test and shop.acme.test (with base acme.test).
//
//   panel_peer [--key K] [--port-file F] [--drop-shop] [--stall] [--status N --body B]
//              [--delay-ms N] [--oversize N] [--redirect URL] [--null]
//
// It prints the panel's URL and the CA file (point SSL_CERT_FILE at it) and runs until it is
// interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "peers/panel.hpp"
#include "peers/test_ca.hpp"
#include "support/temp_dir.hpp"

namespace {
volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace kestrane;
  std::string key = "s3cr3t-panel-key";
  std::string port_file;
  bool drop_shop = false;
  peers::PanelPeer::Knobs knobs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "panel_peer: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--key")
      key = next();
    else if (a == "--port-file")
      port_file = next();
    else if (a == "--drop-shop")
      drop_shop = true;
    else if (a == "--stall")
      knobs.stall = true;
    else if (a == "--status")
      knobs.status = std::atoi(next().c_str());
    else if (a == "--body")
      knobs.body = next();
    else if (a == "--delay-ms")
      knobs.delay = std::chrono::milliseconds(std::atoll(next().c_str()));
    else if (a == "--oversize")
      knobs.oversize = std::atoll(next().c_str());
    else if (a == "--redirect")
      knobs.redirect = next();
    else if (a == "--null")
      knobs.null = true;
    else {
      std::cerr << "panel_peer: unknown flag " << a << "\n";
      return 2;
    }
  }
  support::TempDir dir("panel-peer");
  peers::TestCA ca(dir);
  // A stable copy of the CA beside the working directory, since the temporary one goes at exit.
  const std::string ca_copy = "panel-ca.pem";
  std::filesystem::copy_file(ca.ca_file(), ca_copy,
                             std::filesystem::copy_options::overwrite_existing);
  peers::PanelPeer panel(ca.issue("panel", {.cn = "127.0.0.2", .ips = {"127.0.0.2"}}), key);
  panel.load_example();
  if (drop_shop) panel.drop_example_shop();
  panel.set_knobs(knobs);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cout << "panel " << panel.url() << "\nca " << std::filesystem::absolute(ca_copy).string()
            << std::endl;
  if (!port_file.empty()) std::ofstream(port_file) << panel.port() << "\n";
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
