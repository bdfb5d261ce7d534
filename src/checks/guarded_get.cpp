/*
 * Runs a GET as a loop of single exchanges. Each turn parses the current URL, checks its scheme
 * and host, resolves the host and connects to the address found, so a redirect target passes the
 * same tests as the first URL. A failure before the headers ends the loop with that hop's URL in
 * its text, while a body failure travels inside the answer.
 */
#include "checks/guarded_get.hpp"

#include "base/text.hpp"
#include "platform/url/url.hpp"

namespace kestrane::checks {

namespace net = platform::net;

namespace {

std::unexpected<Failure> hop_fault(const std::string& url, Failure f) {
  f.text = "Get " + base::quote(url) + ": " + f.text;
  return std::unexpected(std::move(f));
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Looks for the canonical spelling, so stored names must be canonical to match. The first match
// wins, and an absent header looks the same as an empty one.
std::string GetAnswer::header(std::string_view name) const {
  std::string want = net::canonical_header(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

Outcome<GetAnswer> guarded_get(const base::Context& ctx, const Options& o, const GetRequest& req) {
  std::string current = req.url;
  for (int redirects = 0;; ++redirects) {
    auto parts = platform::url::parse(current);
    if (!parts) return hop_fault(current, Failure{FaultKind::protocol, parts.error().message()});
    bool allowed = parts->scheme == "https" || (!req.https_only && parts->scheme == "http");
    if (!allowed) {
      return hop_fault(current, Failure{FaultKind::protocol, "unsupported protocol scheme " +
                                                                 base::quote(parts->scheme)});
    }
    if (parts->host.empty())
      return hop_fault(current, Failure{FaultKind::protocol, "missing host"});
    auto addrs = resolve(ctx, o, parts->host, 0);
    if (!addrs) return hop_fault(current, addrs.error());
    net::HttpRequest hr;
    hr.url = current;
    hr.headers = req.headers;
    // Pinned to the address resolve just returned, since a second lookup could give a different
    // one.
    hr.pin = addrs->front().Addr;
    hr.skip_redirect_body = true;
    hr.keep_max = req.limit;
    hr.read_max = static_cast<int64_t>(req.limit);
    hr.dialer = o.Dialer;
    auto got = net::http_exchange(ctx, hr);
    if (!got) return hop_fault(current, got.error());
    std::string location = got->header("Location");
    // A redirect status without a Location falls through and is handed back as the final answer.
    if (is_redirect(got->status) && !location.empty()) {
      // With max_redirects at 10, ten redirects are followed and an eleventh fails, so at most
      // eleven requests go out.
      if (redirects >= req.max_redirects) {
        return hop_fault(
            current, Failure{FaultKind::protocol,
                             "stopped after " + std::to_string(req.max_redirects) + " redirects"});
      }
      auto next = platform::url::resolve(current, location);
      if (!next) return hop_fault(current, Failure{FaultKind::protocol, next.error().message()});
      current = *next;
      continue;
    }
    GetAnswer a;
    if (got->body_fault) {
      a.body_fault = got->body_fault;
      a.body_fault->text = "read " + base::quote(current) + ": " + a.body_fault->text;
    }
    a.status = got->status;
    a.headers = std::move(got->headers);
    a.body = std::move(got->body);
    a.url = current;
    return a;
  }
}

}  // namespace kestrane::checks
