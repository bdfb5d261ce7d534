/*
 * Publishes a message to an ntfy topic, with the lines as the HTTP body and the title, priority,
 * tag and link as headers. new_ntfy fills in the public server when none is configured and insists
 * on a topic; Send then derives everything else from the message and the fixed settings.
 */
#include "base/text.hpp"
#include "notify/internal.hpp"

namespace kestrane::notify::detail {

namespace {

constexpr std::string_view kPublicNtfy = kNtfyPublicServer;

// These are ntfy's short names for emoji. The tests run in the same order as in emoji(), so the
// symbol agrees with the other channels.
std::string tag(std::string_view kind, std::string_view severity) {
  if (kind == "recovery" || severity == "ok") return "white_check_mark";
  if (severity == "critical") return "rotating_light";
  if (severity == "down") return "red_circle";
  if (severity == "warning") return "warning";
  return "information_source";
}

class Ntfy final : public Notifier {
 public:
  Ntfy(std::string server, std::string topic, std::string token, int64_t priority, Client c)
      : server_(std::move(server)),
        topic_(std::move(topic)),
        token_(std::move(token)),
        priority_(priority),
        client_(std::move(c)) {}

  std::string Kind() const override { return "ntfy"; }

  // The channel's priority counts only when the message sets no urgency. With priority_ 2 and
  // Urgency 0 even a critical message goes out at 2; with Urgency 4 it goes out at 4.
  int priority(const Message& m) const {
    if (m.Urgency == 0 && priority_ >= 1 && priority_ <= 5) return static_cast<int>(priority_);
    return urgencyOf(m);
  }

  base::Result<void> Send(const base::Context& ctx, const Message& m) override {
    // The title travels only as a header, and the message's Links are not sent.
    std::string body = base::join(m.Lines, "\n");
    if (!m.URL.empty()) body += "\n" + m.URL;
    Headers h;
    // set_header turns control characters into blanks, so a title cannot add a header.
    set_header(h, "Title", m.Head());
    set_header(h, "Priority", std::to_string(priority(m)));
    set_header(h, "Tags", tag(m.Kind, m.Severity));
    set_header(h, "User-Agent", "Kestrane");
    // Click is the address ntfy opens when the notification is tapped.
    if (!m.URL.empty()) set_header(h, "Click", m.URL);
    if (!token_.empty()) set_header(h, "Authorization", "Bearer " + token_);
    // An empty value keeps the client library from adding a form content type of its own.
    h.emplace_back("Content-Type", "");
    return send_http(ctx, client_, "POST", trim_slashes(server_) + "/" + topic_, std::move(h),
                     std::move(body));
  }

 private:
  const std::string server_, topic_, token_;
  const int64_t priority_;
  const Client client_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> new_ntfy(const Fields& f, Client c) {
  std::string server, topic, token;
  // 0 stands for no priority. A number outside 1..5 is accepted here, and priority() then passes
  // over it.
  int64_t priority = 0;
  if (auto r = f.str("server", &server); !r) return base::fail(r.error());
  if (auto r = f.str("topic", &topic); !r) return base::fail(r.error());
  if (auto r = f.str("token", &token); !r) return base::fail(r.error());
  if (auto r = f.integer("priority", &priority); !r) return base::fail(r.error());
  if (server.empty()) server = kPublicNtfy;
  if (topic.empty()) return base::fail(base::ErrKind::invalid, "ntfy: a topic is required");
  return std::make_unique<Ntfy>(std::move(server), std::move(topic), std::move(token), priority,
                                std::move(c));
}

}  // namespace kestrane::notify::detail
