// The panel client: one pinned, vetted GET per call, its answer decoded into panel records.
#include "engine/provision/plesk.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/url/url.hpp"

namespace kestrane::engine::plesk {

namespace net = platform::net;
using base::Result;

namespace {

// Fetches JSON lists from the panel and decodes them into records. Clients, Domains and
// ClientDomains each make one call to get, which vets the address, sends the key, follows a few
// redirects and returns parsed JSON or an error. list_of then runs a decoder over each element;
// the field readers throw on a wrong type, and list_of turns that into an error naming the path.
// The client keeps no state between calls. This limit counts the redirects followed within one
// call.
constexpr int kPanelRedirects = 5;
constexpr const char* kPlainRefused = "plesk: https is needed to send the key";

bool panel_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Removes every copy of the key from a text that may have picked it up (it never should). A
// key of any content, "k" or "<key>" itself, is scrubbed in one pass.
std::string without_key(const std::string& text, const std::string& key) {
  return base::replace_all(text, key, "<key>");
}

// Field readers: a missing key or null is the zero value; another type fails the decode.
void read_int(const nlohmann::json& o, const char* key, std::int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  // A number written with a fraction, such as 3.0, is refused as well, not rounded.
  if (!it->is_number_integer())
    throw std::invalid_argument(fmt::format("{}: a whole number is expected", key));
  out = it->get<std::int64_t>();
}
void read_text(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("{}: a string is expected", key));
  out = it->get<std::string>();
}
void read_flag(const nlohmann::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if (!it->is_boolean()) throw std::invalid_argument(fmt::format("{}: a boolean is expected", key));
  out = it->get<bool>();
}
// Hands back its argument, so it can stand inside a loop or an initialiser; the reference lives
// only as long as the value passed in.
const nlohmann::json& need_array(const nlohmann::json& v) {
  if (!v.is_array()) throw std::invalid_argument("a JSON array is expected");
  return v;
}
const nlohmann::json& need_object(const nlohmann::json& v) {
  if (!v.is_object()) throw std::invalid_argument("a JSON object is expected");
  return v;
}

Domain domain_of(const nlohmann::json& v) {
  const auto& o = need_object(v);
  Domain d;
  read_int(o, "id", d.ID);
  read_text(o, "name", d.Name);
  read_text(o, "ascii_name", d.ASCIIName);
  read_text(o, "hosting_type", d.HostingType);
  read_int(o, "base_domain_id", d.BaseDomainID);
  // No "aliases" key, or null, means no aliases. One malformed alias fails the whole list, not
  // just its domain.
  if (auto it = o.find("aliases"); it != o.end() && !it->is_null()) {
    for (const auto& av : need_array(*it)) {
      const auto& ao = need_object(av);
      Alias a;
      read_int(ao, "id", a.ID);
      read_text(ao, "name", a.Name);
      read_text(ao, "ascii_name", a.ASCIIName);
      read_flag(ao, "web", a.Web);
      d.Aliases.push_back(std::move(a));
    }
  }
  return d;
}

// Decodes a list answer with `one` per element; a failure names the path.
template <class T, class F>
Result<std::vector<T>> list_of(const Result<nlohmann::json>& got, std::string_view path, F one) {
  // Passed on unchanged, since get has already worded the failure.
  if (!got) return base::fail(got.error());
  std::vector<T> out;
  try {
    for (const auto& v : need_array(*got)) out.push_back(one(v));
  } catch (const std::exception& e) {
    return base::fail(fmt::format("plesk: {}: {}", path, base::cut_text(e.what())));
  }
  return out;
}

}  // namespace

// Each round of the loop vets and sends one request; the round ends in a followed redirect or a
// return. Everything about the destination is worked out again per round, because a redirect
// changes the URL.
Result<nlohmann::json> Client::get(const base::Context& ctx, std::string_view path) const {
  const std::string p(path);
  // Checked before anything is resolved or sent, as a line break would end the header early and
  // let the rest of the key pass as further headers.
  for (char c : APIKey) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return base::fail(base::ErrKind::invalid,
                        "plesk: the API key holds a line break or NUL and is not sent");
    }
  }
  std::string url = BaseURL + "/api/v2" + p;
  auto first = platform::url::parse(url);
  if (!first) return base::fail(first.error());
  if (first->scheme != "https" && first->scheme != "http") {
    return base::fail(
        fmt::format("plesk: unsupported protocol scheme {}", base::quote(first->scheme)));
  }
  // Taken from the configured URL, not from the latest hop, so a chain of redirects cannot drift
  // away from the panel step by step.
  const std::string panel_host = first->host;
  const std::uint16_t panel_port = first->port_number();
  // One limit for the whole call, look-ups and redirects included: with 30 seconds, a first answer
  // after 20 leaves 10 for the next hop.
  base::Context limited = ctx.with_timeout(Timeout);
  for (int hop = 0;; ++hop) {
    auto parts = platform::url::parse(url);
    if (!parts) return base::fail(parts.error());
    if (parts->host.empty()) return base::fail("plesk: the panel's URL names no host");
    // "localhost" is this machine whatever a resolver says of it: it is taken to a loopback
    // address and only that is vetted. Over plain http the key goes to such an address alone,
    // however the URL got stored.
    const std::optional<net::IP> here = net::loopback_address(parts->host);
    if (parts->scheme == "http" && !here) return base::fail(base::ErrKind::invalid, kPlainRefused);
    // Starts as a refusal, so a client without a picker fails instead of connecting to an address
    // nobody vetted.
    net::NetResult<net::IP> ip = net::fault(net::FaultKind::refused, "no address picker");
    if (Pick) ip = Pick(limited, here ? here->text() : parts->host);
    // The key is removed before the text is cut. The other way round, a cut through the middle of
    // the key would leave a part that no longer matches.
    if (!ip) return base::fail(base::cut_text(without_key("plesk: " + ip.error().text, APIKey)));
    // The name was tested above; this tests the address the picker returned, which is the one
    // actually connected to.
    if (parts->scheme == "http" && !ip->is_loopback()) {
      return base::fail(base::ErrKind::invalid, kPlainRefused);
    }
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"X-API-Key", APIKey}, {"Accept", "application/json"}};
    // The connection goes to this vetted address, while the URL keeps the host's name.
    req.pin = *ip;
    req.keep_max = static_cast<size_t>(kAnswerLimit);
    req.read_max = kAnswerLimit;
    req.dialer = Dial;
    auto answer = net::http_exchange(limited, req);
    if (!answer) {
      // Timeout and cancellation keep their own kinds, so that a caller can tell them from a panel
      // that failed.
      base::ErrKind kind = answer.error().is(net::FaultKind::timeout)    ? base::ErrKind::deadline
                           : answer.error().is(net::FaultKind::canceled) ? base::ErrKind::canceled
                                                                         : base::ErrKind::other;
      return base::fail(kind, base::cut_text(without_key("plesk: " + answer.error().text, APIKey)));
    }
    std::string location = answer->header("Location");
    // Hops 0 to 4 may be followed, so a call makes at most six requests. A redirect that is not
    // followed drops through and is reported below by its status, such as "HTTP 302".
    if (panel_redirect(answer->status) && !location.empty() && hop < kPanelRedirects) {
      // Followed only where the key was meant to go: the same host and port, over https.
      auto next = parts->resolve(location);
      if (next && next->scheme == "https" && next->host == panel_host &&
          next->port_number() == panel_port) {
        url = next->string();
        continue;
      }
    }
    // Comes before the status is looked at, so a body that broke off is not parsed even under a
    // 200.
    if (answer->body_fault) {
      return base::fail(base::cut_text(
          without_key(fmt::format("plesk: {}: {}", p, answer->body_fault->text), APIKey)));
    }
    const std::string& body = answer->body;
    if (answer->status == 200) {
      // An answer of exactly the limit passes, one byte more does not. Tested before parsing, so
      // an oversized answer is reported as such and not as broken JSON.
      if (answer->read > kAnswerLimit) {
        return base::fail(
            fmt::format("plesk: {}: the answer is larger than {} bytes", p, kAnswerLimit));
      }
      // Measured on the raw text, so a document nested beyond the limit is refused before it is
      // built.
      if (base::json_depth(body) > base::kMaxJSONDepth) {
        return base::fail(fmt::format("plesk: {}: the answer nests too deep", p));
      }
      try {
        return nlohmann::json::parse(body);
      } catch (const std::exception& e) {
        // The reader's message quotes what it last read: an unterminated string of the
        // whole answer, say.
        return base::fail(
            fmt::format("plesk: {}: {}", p, base::cut_text(without_key(e.what(), APIKey))));
      }
    }
    // Any status but 200 is a failure, other 2xx codes included. The panel's own message is used
    // when there is one: a 403 with {"message":"Denied"} gives "plesk: /clients: Denied (HTTP
    // 403)".
    std::string message;
    if (base::json_depth(body) <= base::kMaxJSONDepth) {
      // Parses without exceptions: a body that is not JSON, such as an HTML error page, gives a
      // value that is no object, and the status alone is reported.
      auto v = nlohmann::json::parse(body, nullptr, false);
      if (v.is_object()) {
        if (auto it = v.find("message"); it != v.end() && it->is_string())
          message = it->get<std::string>();
      }
    }
    message = base::cut_text(without_key(std::move(message), APIKey));
    if (!message.empty()) {
      return base::fail(fmt::format("plesk: {}: {} (HTTP {})", p, message, answer->status));
    }
    return base::fail(fmt::format("plesk: {}: HTTP {}", p, answer->status));
  }
}

// Fields the panel leaves out stay "" or 0, and those not read here are ignored; one element of
// the wrong shape fails the whole list.
Result<std::vector<PanelClient>> Client::Clients(const base::Context& ctx) const {
  return list_of<PanelClient>(get(ctx, "/clients"), "/clients", [](const nlohmann::json& v) {
    const auto& o = need_object(v);
    PanelClient c;
    read_int(o, "id", c.ID);
    read_text(o, "login", c.Login);
    read_text(o, "type", c.Type);
    read_text(o, "name", c.Name);
    read_text(o, "company", c.Company);
    read_text(o, "email", c.Email);
    read_int(o, "status", c.Status);
    read_text(o, "owner_login", c.OwnerLogin);
    return c;
  });
}

Result<std::vector<Domain>> Client::Domains(const base::Context& ctx) const {
  return list_of<Domain>(get(ctx, "/domains"), "/domains", domain_of);
}

Result<std::vector<Domain>> Client::ClientDomains(const base::Context& ctx, std::int64_t id) const {
  // Built once and used for both the request and the error text, so that a failure names the
  // client it concerns.
  const std::string path = fmt::format("/clients/{}/domains", id);
  return list_of<Domain>(get(ctx, path), path, domain_of);
}

}  // namespace kestrane::engine::plesk
