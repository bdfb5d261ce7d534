/*
 * Posts a message as Markdown to a Mattermost incoming webhook. new_mattermost checks only the
 * webhook's scheme, as channel and username are optional, and Send builds the text and JSON afresh
 * from settings that never change.
 */
#include "base/json.hpp"
#include "notify/internal.hpp"

namespace kestrane::notify::detail {

namespace {

class Mattermost final : public Notifier {
 public:
  Mattermost(std::string webhook, std::string channel, std::string username, Client c)
      : webhook_(std::move(webhook)),
        channel_(std::move(channel)),
        username_(std::move(username)),
        client_(std::move(c)) {}

  std::string Kind() const override { return "mattermost"; }

  base::Result<void> Send(const base::Context& ctx, const Message& m) override {
    // The title is bold, each line starts on a new row, and the links follow the last row, parted
    // by middle dots.
    std::string text = "**" + m.Head() + "**";
    for (const auto& l : m.Lines) text += "\n" + l;
    if (!m.URL.empty()) text += "\n[the incident](" + m.URL + ")";
    for (const auto& l : m.Links) text += " \u00B7 [" + l.Text + "](" + l.URL + ")";
    base::JsonObject doc;
    doc.str("text", text);
    // An unset channel is left out of the JSON rather than sent empty, so the webhook's own
    // channel applies; the username below is treated alike.
    if (!channel_.empty()) {
      std::string_view name = channel_;
      // One leading "#" is dropped, so "#ops" and "ops" name the same channel. The view points
      // into channel_, which outlives it.
      if (name.starts_with('#')) name.remove_prefix(1);
      doc.str("channel", name);
    }
    if (!username_.empty()) doc.str("username", username_);
    return send_json(ctx, client_, "POST", webhook_, {}, doc.text());
  }

 private:
  const std::string webhook_, channel_, username_;
  const Client client_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> new_mattermost(const Fields& f, Client c) {
  std::string webhook, channel, username;
  if (auto r = f.str("webhook", &webhook); !r) return base::fail(r.error());
  if (auto r = f.str("channel", &channel); !r) return base::fail(r.error());
  if (auto r = f.str("username", &username); !r) return base::fail(r.error());
  if (!webhook.starts_with("http://") && !webhook.starts_with("https://")) {
    return base::fail(base::ErrKind::invalid,
                      "mattermost: webhook must be the incoming webhook's URL");
  }
  return std::make_unique<Mattermost>(std::move(webhook), std::move(channel), std::move(username),
                                      std::move(c));
}

}  // namespace kestrane::notify::detail
