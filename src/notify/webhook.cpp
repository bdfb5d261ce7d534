/*
 * Builds a notifier that posts each message as one JSON document to a configured HTTP address.
 * new_webhook reads and checks the settings, so a Webhook it returns holds a URL with an accepted
 * prefix and headers that passed valid_header. Send then writes the document, sets the headers,
 * signs the body when a secret is configured and hands everything to send_http, whose result it
 * returns unchanged.
 */
#include "base/json.hpp"
#include "base/text.hpp"
#include "notify/internal.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::notify::detail {

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header a configuration may add: a token as its name, no line break or NUL in its value.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!token_char(c)) return false;
  }
  // The length 3 is given because a plain literal would end at its NUL, and that byte would then
  // go unchecked. An empty value passes.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class Webhook final : public Notifier {
 public:
  Webhook(std::string url, std::string secret, Headers headers, Client c)
      : url_(std::move(url)),
        secret_(std::move(secret)),
        headers_(std::move(headers)),
        client_(std::move(c)) {}

  std::string Kind() const override { return "webhook"; }

  static std::string document(const Message& m, base::Time sent) {
    base::JsonObject doc;
    doc.str("kind", m.Kind)
        .raw("lines", base::json_strings(m.Lines, true))
        .str("scope", m.Scope)
        .str("sent", base::rfc3339(sent))
        .str("severity", m.Severity)
        .str("text", m.Text())
        .str("title", m.Head())
        .str("url", m.URL)
        .num("urgency", urgencyOf(m));
    // A zero Since leaves out both fields, so a receiver must not count on them. The duration is
    // cut to whole seconds: 90.7 seconds is sent as 90.
    if (!base::is_zero(m.Since)) {
      doc.str("since", base::rfc3339(m.Since));
      doc.num("duration_seconds",
              std::chrono::duration_cast<std::chrono::seconds>(m.Duration).count());
    }
    return doc.text();
  }

  base::Result<void> Send(const base::Context& ctx, const Message& m) override {
    // These bytes are both the body and what the signature covers.
    std::string body = document(m, base::now());
    Headers h;
    set_header(h, "Content-Type", "application/json");
    set_header(h, "User-Agent", "Kestrane");
    // set_header replaces an entry of the same name, so a configured User-Agent wins over the one
    // above, while the signature, set last, wins over a configured one.
    for (const auto& [k, v] : headers_) set_header(h, k, v);
    if (!secret_.empty()) {
      set_header(h, "X-Kestrane-Signature",
                 "sha256=" + platform::hex_encode(platform::hmac_sha256(secret_, body)));
    }
    return send_http(ctx, client_, "POST", url_, std::move(h), std::move(body));
  }

 private:
  const std::string url_, secret_;
  const Headers headers_;
  const Client client_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> new_webhook(const Fields& f, Client c) {
  std::string url, secret;
  Headers headers;
  if (auto r = f.str("url", &url); !r) return base::fail(r.error());
  if (auto r = f.str("secret", &secret); !r) return base::fail(r.error());
  if (auto r = f.object("headers", &headers); !r) return base::fail(r.error());
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return base::fail(base::ErrKind::invalid, "webhook: url must be http(s)");
  }
  for (const auto& [k, v] : headers) {
    if (!valid_header(k, v)) {
      return base::fail(base::ErrKind::invalid, "webhook: invalid header " + base::quote(k));
    }
  }
  return std::make_unique<Webhook>(std::move(url), std::move(secret), std::move(headers),
                                   std::move(c));
}

}  // namespace kestrane::notify::detail
