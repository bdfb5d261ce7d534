// What the channel kinds share inside the package: the strict configuration reader, the
// outbound HTTP request with its address pinning, and the constructors New dispatches to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/notify.hpp"

namespace kestrane::notify::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets a header, its name canonicalised, replacing any earlier value of that name. Control
// characters in the value become blanks so that no value can end the header early.
void set_header(Headers& h, std::string_view name, std::string_view value);

// One outbound HTTP request. The host is resolved once (and vetted when the client has a
// guard) and the connection pinned to that address. Errors carry "<Method> \"<url>\": cause"
// with the URL scrubbed; an answer of 300 or more is "HTTP %d".
base::Result<void> send_http(const base::Context& ctx, const Client& client,
                             std::string_view method, const std::string& url, Headers headers,
                             std::string body);

// send_http with a JSON body and the two standard headers (Content-Type, User-Agent) set
// before the extra ones.
base::Result<void> send_json(const base::Context& ctx, const Client& client,
                             std::string_view method, const std::string& url, const Headers& extra,
                             std::string body);

// The address a connection to host may use: a literal as it is, else the first address the
// client's resolver gives; refused when the client's guard refuses it.
platform::net::NetResult<platform::net::IP> pick_address(const base::Context& ctx,
                                                         const Client& client,
                                                         std::string_view host);

// The text without its trailing "/" characters.
std::string trim_slashes(std::string_view s);

// A strict reader of one channel configuration object: keys that the record does not define
// are refused, and a value of the wrong type is refused naming its key, never its value.
class Fields {
 public:
  // Parses the first JSON value of the text; it must be an object whose keys are all known.
  static base::Result<Fields> parse(std::string_view text, std::vector<std::string> known);
  ~Fields();
  Fields(Fields&&) noexcept;
  Fields& operator=(Fields&&) noexcept;

  base::Result<void> str(const std::string& key, std::string* out) const;
  base::Result<void> integer(const std::string& key, int64_t* out) const;
  base::Result<void> strings(const std::string& key, std::vector<std::string>* out) const;
  // An object of strings, in the order written.
  base::Result<void> object(const std::string& key, Headers* out) const;

 private:
  struct Doc;
  explicit Fields(std::unique_ptr<Doc> d);
  std::unique_ptr<Doc> d_;
};

base::Result<std::unique_ptr<Notifier>> new_discord(const Fields& f, Client c);
base::Result<std::unique_ptr<Notifier>> new_matrix(const Fields& f, Client c);
base::Result<std::unique_ptr<Notifier>> new_mattermost(const Fields& f, Client c);
base::Result<std::unique_ptr<Notifier>> new_email(const Fields& f, const Mail& mail, Client c);
base::Result<std::unique_ptr<Notifier>> new_webhook(const Fields& f, Client c);
base::Result<std::unique_ptr<Notifier>> new_ntfy(const Fields& f, Client c);

// The JSON a Discord channel posts for a message (the channel must be a Discord one).
std::string discord_body(const Notifier& n, const Message& m);

// The known keys of each kind's record, in record order.
const std::vector<std::string>& keys_of(std::string_view kind);

// One SMTP conversation: the envelope, then the message bytes. guarded says whether the
// client's guard applies to the relay (a channel's own relay) or not (the service's).
base::Result<void> smtp_send(const base::Context& ctx, const Mail& relay,
                             const std::vector<std::string>& to, std::string_view message,
                             const Client& client, bool guarded);

}  // namespace kestrane::notify::detail
