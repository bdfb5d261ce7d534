// notify_driver: sends one test message through a channel built from a kind and its JSON
// configuration, and prints "sent" or the error text.
//
//   notify_driver send <kind> <config-json> [--owned]
//       --owned applies the address guard, as for a channel that belongs to a customer.
//   notify_driver webhook-demo <secret> <body-file>
//       starts a receiver on 127.0.0.2, sends a signed webhook to it, writes the body it
//       received to <body-file> and prints the signature header, to be compared with
//       `openssl dgst -sha256 -hmac <secret> <body-file>`.
//   notify_driver starttls-refused-demo
//       starts a relay on 127.0.0.2 that offers STARTTLS and answers it "454", mails the test
//       message through it, and prints the outcome and whether the relay received a mail.
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "checks/ssrf.hpp"
#include "notify/notify.hpp"
#include "peers/http_receiver.hpp"
#include "peers/smtp_peer.hpp"

namespace {

using namespace kestrane;

notify::Message test_message() {
  return notify::Message{.Kind = "test",
                         .Severity = "ok",
                         .Title = "Kestrane test message",
                         .Lines = {"This is a test of the channel."},
                         .Scope = "core"};
}

int send(const std::string& kind, const std::string& config, bool owned) {
  notify::Client c;
  if (owned) {
    c.Guard = [](const platform::net::IP& ip) -> std::optional<std::string> {
      if (auto refusal = checks::Validate(ip, checks::Options{})) return refusal->text();
      return std::nullopt;
    };
  }
  auto n = notify::New(kind, config, notify::Mail{}, c);
  if (!n) {
    std::cout << "error: " << n.error().message() << "\n";
    return 1;
  }
  auto sent = (*n)->Send(base::Context::background().with_timeout(std::chrono::seconds(20)),
                         test_message());
  if (!sent) {
    std::cout << "error: " << sent.error().message() << "\n";
    return 1;
  }
  std::cout << "sent\n";
  return 0;
}

int webhook_demo(const std::string& secret, const std::string& body_file) {
  kestrane::peers::HttpReceiver r;
  std::string config = "{\"url\":\"" + r.url("/hook") + "\",\"secret\":\"" + secret + "\"}";
  if (int rc = send("webhook", config, false); rc != 0) return rc;
  auto got = r.requests();
  if (got.empty()) return 1;
  std::ofstream(body_file, std::ios::binary) << got[0].body;
  std::cout << "X-Kestrane-Signature: " << got[0].header("X-Kestrane-Signature") << "\n";
  return 0;
}

int starttls_refused_demo() {
  kestrane::peers::SmtpPeer relay(
      kestrane::peers::SmtpOptions{.starttls_refusal = "454 4.7.0 TLS not available\r\n"});
  const std::string config = R"({"to":["ops@example.org"],"smtp":"127.0.0.2:)" +
                             std::to_string(relay.port()) + R"(","from":"k@example.org"})";
  const int rc = send("email", config, false);
  // The relay records a conversation once it has closed.
  for (int i = 0; i < 100 && relay.sessions().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool mailed = false;
  for (const auto& s : relay.sessions()) mailed = mailed || !s.mail_from.empty();
  std::cout << "relay received a mail: " << (mailed ? "yes" : "no") << "\n";
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "send" && argc >= 4) {
    return send(argv[2], argv[3], argc > 4 && std::string(argv[4]) == "--owned");
  }
  if (verb == "webhook-demo" && argc == 4) return webhook_demo(argv[2], argv[3]);
  if (verb == "starttls-refused-demo" && argc == 2) return starttls_refused_demo();
  std::cerr << "usage: notify_driver send <kind> <config-json> [--owned]\n"
               "       notify_driver webhook-demo <secret> <body-file>\n"
               "       notify_driver starttls-refused-demo\n";
  return 2;
}
