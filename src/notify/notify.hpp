// Notification channels: the six kinds behind one interface, the message handed to them, the
// urgency scale with its defaults, and New, which builds a channel from its kind and its JSON
// configuration.
//
// The package knows nothing of the store, of sealing or of routing: the caller opens the
// sealed configuration, reads the relay settings and passes both in, together with a Client
// that says how connections are made. For a channel that belongs to a customer or to a person,
// the caller puts the address guard into the Client: every connection the channel makes (HTTP,
// or its own SMTP relay) then resolves its host once, has the address vetted, and is pinned to
// it.
//
// No error text of this package holds a channel's secret: transport failures have their URLs
// replaced by "<url>" (scrub), and configuration errors never echo configuration values.
//
// A built Notifier may be used from several threads at once; its only changing state is the
// Matrix transaction counter, which is atomic. Every other function here is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "platform/net/fault.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::notify {

// The SMTP relay settings; Configured() when both the server and the sender are set.
using Mail = config::Mail;

struct Link {
  std::string Text;
  std::string URL;
};

// One notification, passed by value.
struct Message {
  std::string Kind;      // "open", "changed", "recovery", "closed", "first", "reminder", "test"
  std::string Severity;  // "ok", "info", "warning", "down", "critical"
  std::string Title;     // one line
  std::vector<std::string> Lines;
  std::string URL;  // the incident's page; may be empty
  std::vector<Link> Links;
  std::string Scope;   // "core", "host" or "site"
  int Urgency = 0;     // 1..5; anything else means the level is derived from kind and severity
  base::Time Since{};  // when what is reported began; zero = none
  std::chrono::nanoseconds Duration{};

  // The title, with "[TEST] " before it for a test.
  std::string Head() const;
  // Head, each line, the URL and each link ("text: url"), each ended by a line feed.
  std::string Text() const;
};

// A channel's own levels by urgency key; only levels 1..5 take effect.
using Urgency = std::map<std::string, int>;

// "critical", "down", "warning", "info", "recovery", "test".
const std::vector<std::string>& UrgencyKeys();
// "discord", "matrix", "mattermost", "email", "webhook", "ntfy".
const std::vector<std::string>& Kinds();
// The server an ntfy channel posts to when its configuration names none.
inline constexpr std::string_view kNtfyPublicServer = "https://ntfy.sh";
// The urgency key of a message: "test" and "recovery" by kind first, then "recovery" for
// severity "ok", the severity itself for down, info, warning and critical, else "warning".
std::string UrgencyKey(std::string_view kind, std::string_view severity);
// The built-in level of a key; 3 for a key it does not know.
int DefaultUrgency(std::string_view key);
bool ValidUrgency(int level);
// The channel's level for the key of kind and severity when 1..5, else the default.
int Level(const Urgency& u, std::string_view kind, std::string_view severity);
// The message's Urgency when 1..5, else the default of its key.
int urgencyOf(const Message& m);
// UrgencyKeys joined by ", ".
std::string joinKeys();
// The symbol titles and subjects begin with.
std::string emoji(std::string_view kind, std::string_view severity);

// The error with each URL in its text, together with its closing quote when it is quoted,
// replaced by "<url>"; an error without a URL comes back unchanged.
base::Error scrub(const base::Error& err);

// How a channel reaches the network.
struct Client {
  // The whole-request limit of each HTTP send.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(15);
  // The address guard for channels that belong to someone: the refusal text for an address
  // that may not be reached ("address 10.0.0.1 refused: private, local or reserved"), none
  // when it may. Empty: every address may be reached.
  std::function<std::optional<std::string>(const platform::net::IP&)> Guard;
  // Resolves a host name; empty means the system's name servers. Never asked about
  // "localhost", which is 127.0.0.1 whatever a resolver would say.
  std::function<platform::net::NetResult<std::vector<platform::net::IP>>(const base::Context&,
                                                                         std::string_view)>
      Resolve;
  // Replaces the platform's dialer (tests map well-known ports to their peers).
  platform::net::Dialer Dial;
};

// A built channel.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // The kind word.
  virtual std::string Kind() const = 0;
  // Delivers one message; nothing is retried.
  virtual base::Result<void> Send(const base::Context& ctx, const Message& m) = 0;
};

// Builds and validates a channel. Errors, in the order they are tested: "unknown channel kind
// <quoted kind> (known: …)", "empty configuration", "configuration: …", then the kind's own
// tests.
base::Result<std::unique_ptr<Notifier>> New(std::string_view kind, std::string_view config,
                                            const Mail& mail, Client client = {});

// Mails a plain text through a relay: "mail is not configured: set mail.smtp and mail.from"
// before any connection when the relay is not configured. The conversation ends at the
// context's deadline (60 s when it has none). Guard, Resolve and Dial of the client apply to
// the relay's connection.
base::Result<void> SendPlain(const base::Context& ctx, const Mail& relay,
                             const std::vector<std::string>& to, std::string_view subject,
                             std::string_view body, const Client& client = {});

// The header text as it goes into a mail: unchanged when it is plain printable ASCII, else
// one unfolded "=?utf-8?B?…?=" word of the whole text (control characters force it, so a
// line break can never start a header of its own).
std::string mimeHeader(std::string_view text);
// "X-Priority: 1\r\nImportance: high\r\n" for 4 and 5, the low pair for 1 and 2, else "".
std::string importance(int urgency);
// The date as mail headers write it, in the process's local zone: "Sat, 01 Mar 2025 09:05:09
// +0100".
std::string mail_date(base::Time t);

}  // namespace kestrane::notify
