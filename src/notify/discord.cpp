/*
 * Turns a notification into a Discord webhook message and posts it as JSON. new_discord reads and
 * checks the settings, then hands them to a sender that keeps them constant; Send builds a body
 * from them for each message. discord_body gives the same body without sending it.
 */
#include "base/json.hpp"
#include "base/text.hpp"
#include "notify/internal.hpp"

namespace kestrane::notify::detail {

namespace {

// Each value is 0xRRGGBB, sent as a plain number: 0x2EB85C goes out as 3061852. An unlisted
// severity gets the grey at the end.
int colour(std::string_view severity) {
  if (severity == "ok") return 0x2EB85C;
  if (severity == "down") return 0xE03C3C;
  if (severity == "warning") return 0xE0A020;
  if (severity == "critical") return 0x9B111E;
  return 0x5A6B7B;
}

class Discord final : public Notifier {
 public:
  Discord(std::string webhook, std::string username, std::string mention, int64_t mention_from,
          Client c)
      : webhook_(std::move(webhook)),
        username_(std::move(username)),
        mention_(std::move(mention)),
        mention_from_(mention_from),
        client_(std::move(c)) {}

  std::string Kind() const override { return "discord"; }

  base::Result<void> Send(const base::Context& ctx, const Message& m) override {
    return send_json(ctx, client_, "POST", webhook_, {}, body(m));
  }

  std::string body(const Message& m) const {
    std::string description = base::join(m.Lines, "\n");
    if (!m.Links.empty()) {
      std::vector<std::string> links;
      // Discord renders this Markdown form as a clickable label.
      for (const auto& l : m.Links) links.push_back("[" + l.Text + "](" + l.URL + ")");
      description += "\n\n" + base::join(links, " \u00B7 ");
    }
    base::JsonObject embed;
    embed.str("title", emoji(m.Kind, m.Severity) + " " + m.Head())
        .str("description", description)
        .num("color", colour(m.Severity));
    if (!m.URL.empty()) embed.str("url", m.URL);
    if (!base::is_zero(m.Since)) embed.str("timestamp", base::rfc3339(m.Since));

    base::JsonObject doc;
    // The embed is already JSON text, so it goes in raw; Discord expects a list even for one
    // embed.
    doc.raw("embeds", "[" + embed.text() + "]");
    if (!username_.empty()) doc.str("username", username_);
    // A level that ValidUrgency refuses, or one above 5, falls back to 4: urgency 4 then mentions
    // and urgency 3 does not.
    int threshold = ValidUrgency(static_cast<int>(mention_from_)) && mention_from_ <= 5
                        ? static_cast<int>(mention_from_)
                        : 4;
    if (!mention_.empty() && (m.Kind == "open" || m.Kind == "reminder") &&
        urgencyOf(m) >= threshold) {
      // The mention goes in content because Discord does not notify anyone for mentions inside an
      // embed.
      doc.str("content", mention_);
    }
    return doc.text();
  }

 private:
  const std::string webhook_, username_, mention_;
  const int64_t mention_from_;
  const Client client_;
};

}  // namespace

std::string discord_body(const Notifier& n, const Message& m) {
  // Throws std::bad_cast when n is another kind of notifier.
  return dynamic_cast<const Discord&>(n).body(m);
}

base::Result<std::unique_ptr<Notifier>> new_discord(const Fields& f, Client c) {
  std::string webhook, username, mention;
  int64_t mention_from = 0;
  if (auto r = f.str("webhook", &webhook); !r) return base::fail(r.error());
  if (auto r = f.str("username", &username); !r) return base::fail(r.error());
  if (auto r = f.str("mention", &mention); !r) return base::fail(r.error());
  if (auto r = f.integer("mention_from", &mention_from); !r) return base::fail(r.error());
  // The prefixes include the slash after the host, so a longer host name that merely starts the
  // same way does not match.
  if (!webhook.starts_with("https://discord.com/api/webhooks/") &&
      !webhook.starts_with("https://discordapp.com/api/webhooks/")) {
    return base::fail(base::ErrKind::invalid, "discord: webhook must be a Discord webhook URL");
  }
  // A level outside 1 to 5 is not an error: 7 is stored as 0, and body settles the threshold.
  if (mention_from < 1 || mention_from > 5) mention_from = 0;
  return std::make_unique<Discord>(std::move(webhook), std::move(username), std::move(mention),
                                   mention_from, std::move(c));
}

}  // namespace kestrane::notify::detail
